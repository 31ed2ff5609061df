// SPDX-License-Identifier: Apache-2.0
package tovi.xan.spring;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.concurrent.atomic.AtomicReference;

import io.micrometer.core.instrument.MeterRegistry;
import io.micrometer.core.instrument.simple.SimpleMeterRegistry;

import org.junit.jupiter.api.Test;
import org.springframework.boot.autoconfigure.AutoConfigurations;
import org.springframework.boot.health.contributor.Health;
import org.springframework.boot.health.contributor.HealthIndicator;
import org.springframework.boot.health.contributor.Status;
import org.springframework.boot.micrometer.metrics.autoconfigure.MetricsAutoConfiguration;
import org.springframework.boot.test.context.FilteredClassLoader;
import org.springframework.boot.test.context.runner.ApplicationContextRunner;
import org.springframework.context.SmartLifecycle;
import org.springframework.context.annotation.Bean;
import org.springframework.context.annotation.Configuration;

import tovi.xan.python.PythonRuntime;
import tovi.xan.python.RuntimeConfig;

/**
 * The starter's beans over a context's life, each case in a context of its own (one runtime
 * per JVM: each closes before the next starts): the runtime starts with the context and closes
 * with it, the health goes DOWN then, a runtime of the application's own wins, and without
 * Actuator's classes the starter adds only the runtime.
 */
class XanpyLifecycleTest {
    private static final Path MODULES = Path.of(System.getProperty("xanpy.test.modules"));

    private final ApplicationContextRunner contexts = new ApplicationContextRunner()
            .withConfiguration(AutoConfigurations.of(XanpyAutoConfiguration.class,
                    XanpyHealthAutoConfiguration.class, XanpyMetricsAutoConfiguration.class,
                    MetricsAutoConfiguration.class))
            .withPropertyValues("xanpy.module-directories=" + MODULES)
            .withBean(SimpleMeterRegistry.class);

    /**
     * A lifecycle bean as the web server is (Spring Boot stops the server in this phase): notes
     * whether the runtime still ran when it was stopped.
     */
    static final class StopWatcher implements SmartLifecycle {
        private final PythonRuntime runtime;
        private volatile boolean running;
        volatile Boolean runtimeRanAtStop;

        StopWatcher(PythonRuntime runtime) {
            this.runtime = runtime;
        }

        @Override
        public void start() {
            running = true;
        }

        @Override
        public void stop() {
            runtimeRanAtStop = runtime.running();
            running = false;
        }

        @Override
        public boolean isRunning() {
            return running;
        }
    }

    /** The watcher as a bean of the application. */
    @Configuration(proxyBeanMethods = false)
    static class Watched {
        @Bean
        StopWatcher stopWatcher(PythonRuntime runtime) {
            return new StopWatcher(runtime);
        }
    }

    @Test
    void theRuntimeClosesWithTheContextAndTheHealthGoesDown() {
        AtomicReference<PythonRuntime> runtime = new AtomicReference<>();
        AtomicReference<HealthIndicator> indicator = new AtomicReference<>();
        AtomicReference<StopWatcher> watcher = new AtomicReference<>();
        contexts.withUserConfiguration(Watched.class).run(context -> {
            watcher.set(context.getBean(StopWatcher.class));
            runtime.set(context.getBean(PythonRuntime.class));
            indicator.set(context.getBean("pythonHealthIndicator", HealthIndicator.class));
            assertTrue(runtime.get().running());
            assertEquals(Status.UP, indicator.get().health().getStatus());
            assertEquals(3L, runtime.get().function("spring_fixture", "add").invoke(1, 2));
            assertEquals(1L, (long) context.getBean(MeterRegistry.class).get("xanpy.calls")
                    .tag("outcome", "success").functionTimer().count());
        });
        assertFalse(runtime.get().running(), "the context's close closes the runtime");
        assertEquals(Boolean.TRUE, watcher.get().runtimeRanAtStop,
                "the runtime runs until the lifecycle beans (the web server) have stopped");
        Health down = indicator.get().health();
        assertEquals(Status.DOWN, down.getStatus());
        assertEquals(runtime.get().pythonVersion(), down.getDetails().get("version"));
    }

    /** An application that makes its own runtime. */
    @Configuration(proxyBeanMethods = false)
    static class OwnRuntime {
        @Bean(destroyMethod = "close")
        PythonRuntime myRuntime() {
            return PythonRuntime.start(RuntimeConfig.builder().moduleDirectory(MODULES).build());
        }
    }

    @Test
    void theApplicationsOwnRuntimeWins() {
        contexts.withUserConfiguration(OwnRuntime.class)
                .withPropertyValues("xanpy.call-threads=2")
                .run(context -> {
                    assertEquals(1, context.getBeansOfType(PythonRuntime.class).size());
                    PythonRuntime own = context.getBean("myRuntime", PythonRuntime.class);
                    assertEquals(0, own.config().callThreads(), "not the properties' runtime");
                    assertSame(own, context.getBean(PythonRuntime.class));
                    assertTrue(context.containsBean("pythonHealthIndicator"));
                    assertTrue(context.containsBean("pythonMeterBinder"));
                });
    }

    @Test
    void withoutActuatorsClassesOnlyTheRuntime() {
        contexts.withClassLoader(new FilteredClassLoader(HealthIndicator.class, MeterRegistry.class))
                .run(context -> {
                    assertTrue(context.getBean(PythonRuntime.class).running());
                    assertFalse(context.containsBean("pythonHealthIndicator"));
                    assertFalse(context.containsBean("pythonMeterBinder"));
                });
    }

    @Test
    void aRefusedConfigurationFailsTheStart() {
        contexts.withPropertyValues("xanpy.interpreters=0").run(context -> {
            assertTrue(context.getStartupFailure() != null, "interpreters=0 must not start");
        });
    }
}
