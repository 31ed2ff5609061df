// SPDX-License-Identifier: Apache-2.0
package tovi.xan.spring;

import org.springframework.boot.autoconfigure.AutoConfiguration;
import org.springframework.boot.autoconfigure.condition.ConditionalOnClass;
import org.springframework.boot.autoconfigure.condition.ConditionalOnMissingBean;
import org.springframework.boot.context.properties.EnableConfigurationProperties;
import org.springframework.context.annotation.Bean;

import tovi.xan.python.PythonRuntime;

/**
 * A {@link PythonRuntime} bean started from the {@code xanpy.*} properties ({@link
 * XanpyProperties}) when the context starts, unless the application defines its own. The
 * context closes it when it shuts down: after the web server has stopped taking requests
 * (that happens in the lifecycle's stop phase, before the beans are destroyed), so the
 * requests still in flight finish their calls.
 */
@AutoConfiguration
@ConditionalOnClass(PythonRuntime.class)
@EnableConfigurationProperties(XanpyProperties.class)
public class XanpyAutoConfiguration {
    /** Creates the configuration; Spring does. */
    public XanpyAutoConfiguration() {}

    /**
     * The runtime, started now; the context closes it.
     *
     * @param properties the {@code xanpy.*} properties
     * @return the running runtime
     */
    @Bean(destroyMethod = "close")
    @ConditionalOnMissingBean
    public PythonRuntime pythonRuntime(XanpyProperties properties) {
        return PythonRuntime.start(properties.toRuntimeConfig());
    }
}
