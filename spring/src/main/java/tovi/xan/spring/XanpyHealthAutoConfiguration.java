// SPDX-License-Identifier: Apache-2.0
package tovi.xan.spring;

import org.springframework.boot.autoconfigure.AutoConfiguration;
import org.springframework.boot.autoconfigure.condition.ConditionalOnBean;
import org.springframework.boot.autoconfigure.condition.ConditionalOnClass;
import org.springframework.boot.autoconfigure.condition.ConditionalOnMissingBean;
import org.springframework.boot.health.autoconfigure.contributor.ConditionalOnEnabledHealthIndicator;
import org.springframework.boot.health.contributor.HealthIndicator;
import org.springframework.context.annotation.Bean;

import tovi.xan.python.PythonRuntime;

/**
 * With Spring Boot's health support present (Actuator), the health indicator {@code python}
 * ({@link PythonHealthIndicator}); {@code management.health.python.enabled=false} turns it off.
 */
@AutoConfiguration(after = XanpyAutoConfiguration.class)
@ConditionalOnClass({HealthIndicator.class, PythonRuntime.class})
@ConditionalOnBean(PythonRuntime.class)
@ConditionalOnEnabledHealthIndicator("python")
public class XanpyHealthAutoConfiguration {
    /** Creates the configuration; Spring does. */
    public XanpyHealthAutoConfiguration() {}

    /**
     * The indicator, named {@code python} after its bean.
     *
     * @param runtime the runtime to watch
     * @return the indicator
     */
    @Bean
    @ConditionalOnMissingBean(name = "pythonHealthIndicator")
    public PythonHealthIndicator pythonHealthIndicator(PythonRuntime runtime) {
        return new PythonHealthIndicator(runtime);
    }
}
