// SPDX-License-Identifier: Apache-2.0
package tovi.xan.spring;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.TimeUnit;

import io.micrometer.core.instrument.FunctionTimer;
import io.micrometer.core.instrument.MeterRegistry;
import io.micrometer.core.instrument.simple.SimpleMeterRegistry;

import org.junit.jupiter.api.Test;
import org.springframework.beans.factory.annotation.Autowired;
import org.springframework.boot.autoconfigure.EnableAutoConfiguration;
import org.springframework.boot.health.contributor.Health;
import org.springframework.boot.health.contributor.Status;
import org.springframework.boot.health.registry.HealthContributorRegistry;
import org.springframework.boot.test.context.SpringBootTest;
import org.springframework.context.annotation.Bean;
import org.springframework.context.annotation.Configuration;
import org.springframework.test.annotation.DirtiesContext;
import org.springframework.util.unit.DataSize;

import tovi.xan.python.PythonException;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.ValueConversionException;

/**
 * The starter in a Spring Boot context with Actuator, against the real libxanpy.so: the
 * properties bind, the bean calls Python, the health indicator and the meters see the calls.
 * The context is closed after the class (one runtime per JVM).
 */
@SpringBootTest(classes = XanpyStarterTest.App.class, properties = {
        "xanpy.module-directories=${xanpy.test.modules}",
        "xanpy.call-threads=1",
        "xanpy.call-thread-stack=8MB",
        "xanpy.trace=false",
        "xanpy.interpreters=1"})
@DirtiesContext
class XanpyStarterTest {
    /** The application: auto-configuration and an in-memory meter registry. */
    @Configuration(proxyBeanMethods = false)
    @EnableAutoConfiguration
    static class App {
        @Bean
        SimpleMeterRegistry meterRegistry() {
            return new SimpleMeterRegistry();
        }
    }

    @Autowired
    private XanpyProperties properties;
    @Autowired
    private PythonRuntime python;
    @Autowired
    private MeterRegistry meters;
    @Autowired
    private HealthContributorRegistry health;

    @Test
    void thePropertiesBindAndTheRuntimeTakesThem() {
        Path modules = Path.of(System.getProperty("xanpy.test.modules"));
        assertEquals(List.of(modules), properties.getModuleDirectories());
        assertEquals(DataSize.ofMegabytes(8), properties.getCallThreadStack());
        assertEquals(1, python.config().callThreads());
        assertEquals(8L << 20, python.config().callThreadStackBytes());
        assertEquals(List.of(modules.toAbsolutePath().normalize()),
                python.config().moduleDirectories());
        assertFalse(python.config().trace());
        assertTrue(python.running());
    }

    @Test
    void theMetersCountCallsAndFailures() {
        PythonFunction add = python.function("spring_fixture", "add");
        PythonFunction reject = python.function("spring_fixture", "reject");
        for (int i = 0; i < 5; ++i) {
            assertEquals((long) i + 2, add.invoke(i, 2));
        }
        assertThrows(ValueConversionException.class, () -> add.invoke(new Object(), 2));
        assertThrows(PythonException.class, () -> reject.invoke("no"));
        assertThrows(PythonException.class, () -> reject.invoke("never"));

        // outcome tag -> calls, for each function
        Object[][] expected = {
                {"add", "success", 5L}, {"add", "conversion_error", 1L},
                {"add", "python_error", 0L}, {"reject", "python_error", 2L},
                {"reject", "success", 0L}};
        for (Object[] row : expected) {
            FunctionTimer timer = meters.get("xanpy.calls").tag("module", "spring_fixture")
                    .tag("function", (String) row[0]).tag("outcome", (String) row[1])
                    .functionTimer();
            assertEquals((long) row[2], (long) timer.count(), String.join(" ", row[0] + "",
                    row[1] + ""));
            assertEquals((long) row[2] > 0, timer.totalTime(TimeUnit.NANOSECONDS) > 0);
        }
        FunctionTimer wait = meters.get("xanpy.wait").functionTimer();
        assertTrue(wait.count() >= 8, "xanpy.wait counts every call: " + wait.count());
        assertEquals(0.0, meters.get("xanpy.calls.active").gauge().value());
    }

    @Test
    void theHealthIndicatorIsNamedPythonAndUp() {
        assertNotNull(health.getContributor("python"));
        Health up = ((PythonHealthIndicator) health.getContributor("python")).health();
        assertEquals(Status.UP, up.getStatus());
        assertEquals(python.pythonVersion(), up.getDetails().get("version"));
        assertEquals("none", up.getDetails().get("virtualEnvironment"));
    }
}
