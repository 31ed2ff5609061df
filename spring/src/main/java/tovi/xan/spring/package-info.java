// SPDX-License-Identifier: Apache-2.0
/**
 * Spring Boot auto-configuration of the embedded Python runtime: a {@link
 * tovi.xan.python.PythonRuntime} bean from the {@code xanpy.*} properties, and with Actuator the
 * health indicator {@code python} and the meters {@code xanpy.calls}, {@code
 * xanpy.calls.active} and {@code xanpy.wait}.
 */
package tovi.xan.spring;
