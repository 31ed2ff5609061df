// SPDX-License-Identifier: Apache-2.0
package tovi.xan.spring;

import io.micrometer.core.instrument.MeterRegistry;

import org.springframework.boot.autoconfigure.AutoConfiguration;
import org.springframework.boot.autoconfigure.condition.ConditionalOnBean;
import org.springframework.boot.autoconfigure.condition.ConditionalOnClass;
import org.springframework.boot.autoconfigure.condition.ConditionalOnMissingBean;
import org.springframework.context.annotation.Bean;

import tovi.xan.python.PythonRuntime;

/**
 * With Micrometer present, the runtime's meters ({@link PythonMeterBinder}), bound by Spring
 * Boot to each meter registry.
 */
@AutoConfiguration(after = XanpyAutoConfiguration.class)
@ConditionalOnClass({MeterRegistry.class, PythonRuntime.class})
@ConditionalOnBean(PythonRuntime.class)
public class XanpyMetricsAutoConfiguration {
    /** Creates the configuration; Spring does. */
    public XanpyMetricsAutoConfiguration() {}

    /**
     * The meters of the runtime.
     *
     * @param runtime the runtime to measure
     * @return the binder
     */
    @Bean
    @ConditionalOnMissingBean
    public PythonMeterBinder pythonMeterBinder(PythonRuntime runtime) {
        return new PythonMeterBinder(runtime);
    }
}
