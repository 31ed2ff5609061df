// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.lang.management.ManagementFactory;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import javax.management.MBeanServer;
import javax.management.ObjectName;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * PythonRuntime.metrics() and its MBean against the real library: counts from many threads add
 * up, by function and by outcome, with calls on the callers' threads and on call threads.
 */
class RuntimeMetricsTest {
    private static final Path MODULES = Path.of(System.getProperty("xanpy.test.modules"));
    private static final int THREADS = 8;
    private static final int ROUNDS = 300;

    private static RuntimeConfig config(int callThreads) {
        return config(callThreads, 1);
    }

    private static RuntimeConfig config(int callThreads, int interpreters) {
        RuntimeConfig.Builder builder = RuntimeConfig.builder().moduleDirectory(MODULES)
                .interpreters(interpreters);
        if (callThreads > 0) {
            builder.callThreads(callThreads, RuntimeConfig.DEFAULT_STACK_BYTES);
        }
        return builder.build();
    }

    // Skips a pool case where this CPython runs no pool (before 3.13).
    private static PythonRuntime startOrSkip(RuntimeConfig config) {
        try {
            return PythonRuntime.start(config);
        } catch (IllegalStateException e) {
            assumeFalse(config.interpreters() > 1
                    && String.valueOf(e.getMessage()).endsWith("use interpreters = 1"),
                    e.getMessage());
            throw e;
        }
    }

    // Each round of each thread: two successes, a Python error, a conversion error.
    @ParameterizedTest(name = "call threads: {0}, interpreters: {1}")
    @CsvSource({"0, 1", "2, 1", "0, 2", "8, 2"})
    void countsFromEightThreadsAddUp(int callThreads, int interpreters) throws Exception {
        RuntimeMetrics after;
        try (PythonRuntime python = startOrSkip(config(callThreads, interpreters))) {
            PythonFunction add = python.function("maven_fixture", "add");
            PythonFunction reject = python.function("maven_fixture", "reject");
            PythonFunction addAgain = python.function("maven_fixture", "add").withNumpyArrays();
            CountDownLatch go = new CountDownLatch(1);
            ExecutorService pool = Executors.newFixedThreadPool(THREADS);
            try {
                List<Future<?>> done = new ArrayList<>();
                for (int t = 0; t < THREADS; ++t) {
                    done.add(pool.submit(() -> {
                        go.await();
                        for (int i = 0; i < ROUNDS; ++i) {
                            assertEquals((long) i + 1, add.invoke(i, 1));
                            assertEquals("ab", addAgain.invoke("a", "b"));
                            assertThrows(PythonException.class, () -> reject.call(Map.of("age", -1)));
                            assertThrows(ValueConversionException.class,
                                    () -> add.invoke(new Object(), 1));
                        }
                        return null;
                    }));
                }
                go.countDown();
                for (Future<?> f : done) {
                    f.get(120, TimeUnit.SECONDS);
                }
            } finally {
                pool.shutdown();
            }
            after = python.metrics();
            assertTrue(after.running());
            assertEquals(callThreads, after.callThreads());
            assertEquals(interpreters, after.interpreters());
        }
        long n = (long) THREADS * ROUNDS;
        CallCounts adds = after.function("maven_fixture", "add");
        CallCounts rejects = after.function("maven_fixture", "reject");
        assertEquals(3 * n, adds.calls(), adds.toString());
        assertEquals(2 * n, adds.calls(CallOutcome.SUCCESS));
        assertEquals(n, adds.calls(CallOutcome.CONVERSION_ERROR));
        assertEquals(n, adds.failures());
        assertEquals(n, rejects.calls());
        assertEquals(n, rejects.calls(CallOutcome.PYTHON_ERROR));
        assertEquals(2, after.functions().size(), "one entry per module and name");

        CallCounts totals = after.totals();
        assertEquals(4 * n, totals.calls());
        assertEquals(2 * n, totals.failures());
        assertEquals(0, totals.inFlight());
        assertEquals(0, totals.calls(CallOutcome.REFUSED) + totals.calls(CallOutcome.ERROR));
        assertTrue(totals.pythonNanos() > 0 && totals.waitNanos() >= 0, totals.toString());
        long byOutcome = 0;
        for (CallOutcome outcome : CallOutcome.values()) {
            byOutcome += totals.nanos(outcome);
        }
        assertEquals(totals.waitNanos() + totals.pythonNanos(), byOutcome,
                "the outcomes' times are the calls' time");
        assertEquals(0, after.function("maven_fixture", "missing").calls());
    }

    @Test
    void refusedCallsAndTheSnapshotAfterTheClose() {
        PythonRuntime closed;
        PythonFunction add;
        try (PythonRuntime python = PythonRuntime.start(config(0))) {
            add = python.function("maven_fixture", "add");
            assertEquals(3L, add.invoke(1, 2));
            closed = python;
        }
        assertThrows(IllegalStateException.class, () -> add.invoke(1, 2));
        RuntimeMetrics metrics = closed.metrics();
        assertFalse(metrics.running());
        CallCounts adds = metrics.function("maven_fixture", "add");
        assertEquals(1, adds.calls(CallOutcome.SUCCESS));
        assertEquals(1, adds.calls(CallOutcome.REFUSED));
        assertEquals(0, adds.inFlight());
    }

    @Test
    void aCallInsidePythonIsInFlight() throws Exception {
        try (PythonRuntime python = PythonRuntime.start(config(0))) {
            PythonFunction hold = python.function("maven_fixture", "hold");
            PythonFunction release = python.function("maven_fixture", "release");
            CompletableFuture<Object> held = CompletableFuture.supplyAsync(() -> hold.invoke());
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
            while (python.metrics().totals().inFlight() == 0 && System.nanoTime() < deadline) {
                Thread.sleep(1);
            }
            assertEquals(1, python.metrics().function("maven_fixture", "hold").inFlight());
            release.invoke();
            assertEquals(true, held.get(30, TimeUnit.SECONDS));
            CallCounts holds = python.metrics().function("maven_fixture", "hold");
            assertEquals(0, holds.inFlight());
            assertEquals(1, holds.calls());
        }
    }

    @Test
    void listenersHearOfEachFunctionOnce() {
        try (PythonRuntime python = PythonRuntime.start(config(0))) {
            python.function("maven_fixture", "add");
            List<String> heard = new ArrayList<>();
            python.addFunctionListener((module, name) -> heard.add(module + ":" + name));
            assertEquals(List.of("maven_fixture:add"), heard, "told of those found before");
            python.function("maven_fixture", "reject");
            python.function("maven_fixture", "add");
            python.function("maven_fixture", "reject").withNumpyArrays();
            assertThrows(PythonAttributeException.class,
                    () -> python.function("maven_fixture", "missing"));
            assertEquals(List.of("maven_fixture:add", "maven_fixture:reject"), heard);
        }
    }

    @Test
    void theMBeanLivesFromStartToClose() throws Exception {
        MBeanServer server = ManagementFactory.getPlatformMBeanServer();
        ObjectName name = new ObjectName("tovi.xan.python:type=PythonRuntime");
        assertFalse(server.isRegistered(name));
        try (PythonRuntime python = PythonRuntime.start(config(0))) {
            // Registered by a thread of its own, so as not to hold the start up.
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
            while (!server.isRegistered(name) && System.nanoTime() < deadline) {
                Thread.sleep(1);
            }
            assertTrue(server.isRegistered(name));
            PythonFunction add = python.function("maven_fixture", "add");
            add.invoke(1, 2);
            assertThrows(ValueConversionException.class, () -> add.invoke(new Object(), 1));
            assertEquals(true, server.getAttribute(name, "Running"));
            assertEquals(python.pythonVersion(), server.getAttribute(name, "PythonVersion"));
            assertEquals(2L, server.getAttribute(name, "Calls"));
            assertEquals(1L, server.getAttribute(name, "Failures"));
            assertEquals(0L, server.getAttribute(name, "CallsInFlight"));
            assertNotNull(server.getAttribute(name, "CallsByOutcome"));
            assertNotNull(server.getAttribute(name, "CallsByFunction"));
        }
        assertFalse(server.isRegistered(name));
    }
}
