// SPDX-License-Identifier: Apache-2.0
package tovi.xan.spring;

import org.springframework.boot.health.contributor.Health;
import org.springframework.boot.health.contributor.HealthIndicator;

import tovi.xan.python.PythonRuntime;

/**
 * The health of a {@link PythonRuntime}: UP while it runs, with its Python version, virtual
 * environment and interpreters; DOWN once it was closed (or its interpreter stopped by other
 * means). Asks nothing of Python, so a busy interpreter does not hold the check up.
 */
public class PythonHealthIndicator implements HealthIndicator {
    private final PythonRuntime runtime;

    /**
     * Watches {@code runtime}.
     *
     * @param runtime the runtime whose health this reports
     */
    public PythonHealthIndicator(PythonRuntime runtime) {
        this.runtime = runtime;
    }

    @Override
    public Health health() {
        Health.Builder health = runtime.running() ? Health.up() : Health.down();
        return health.withDetail("version", runtime.pythonVersion())
                .withDetail("virtualEnvironment", runtime.config().virtualEnvironment()
                        .map(Object::toString).orElse("none"))
                .withDetail("interpreters", runtime.config().interpreters())
                .build();
    }
}
