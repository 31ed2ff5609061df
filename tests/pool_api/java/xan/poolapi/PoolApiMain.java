// SPDX-License-Identifier: Apache-2.0
package xan.poolapi;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Callable;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.atomic.AtomicInteger;
import tovi.xan.python.PythonAttributeException;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonImportException;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.RuntimeConfig;
import xan.test.CaseRunner;
import xan.test.CaseRunner.Body;

/**
 * Launcher cases of the Java API in pool mode ({@code RuntimeConfig.interpreters > 1}); the case
 * name is the first argument. System properties: xan.pool.model (tests/pool/pkgs), xan.pool.ext
 * (the directory of the xan_ext test extension), xan.pool.site (a site-packages with numpy, or
 * empty). Prints one "FAIL ..." line per mismatch and "ok CASE" when all held.
 */
public final class PoolApiMain {
    private static final String MODEL = "xan_pool_model";
    private static final Path MODEL_DIR = Path.of(System.getProperty("xan.pool.model", "."));
    private static final List<String> failures = new ArrayList<>();

    // xan_pool_model.WEIGHTS: per label, one weight per feature, then the bias.
    private static final String[] FEATURES =
            {"age", "income", "debt_ratio", "late_payments", "years_at_address", "has_guarantor"};
    private static final String[] LABELS = {"approve", "review", "decline"};
    private static final double[][] WEIGHTS = {
        {0.02, 0.00001, -1.5, -0.4, 0.05, 0.8, 0.1},
        {-0.01, 0.000005, 0.7, 0.3, -0.02, -0.1, -0.2},
        {-0.03, -0.00002, 2.1, 0.6, -0.04, -0.9, 0.3},
    };

    private PoolApiMain() {}

    public static void main(String[] args) throws Exception {
        Map<String, Body> cases = new HashMap<>();
        cases.put("threads", () -> threads(config(4).build(), 16, 1500));
        // Call threads compose with the pool: each call thread enters an interpreter itself.
        cases.put("threads-on-call-threads", () -> threads(
                config(4).callThreads(4, RuntimeConfig.DEFAULT_STACK_BYTES).build(), 16, 500));
        cases.put("isolation", PoolApiMain::isolation);
        cases.put("refusals", PoolApiMain::refusals);
        cases.put("close-during-calls", PoolApiMain::closeDuringCalls);
        cases.put("restart", PoolApiMain::restart);
        cases.put("refused-start", PoolApiMain::refusedStart);
        CaseRunner.run(cases, args[0], failures);
    }

    private static RuntimeConfig.Builder config(int interpreters) {
        return RuntimeConfig.builder().moduleDirectory(MODEL_DIR).interpreters(interpreters);
    }

    // ---- many threads, many calls, every result right

    private static HashMap<String, Object> application(int i) {
        HashMap<String, Object> features = new HashMap<>();
        features.put("age", 20 + i % 50);
        features.put("income", 10_000.0 + 37.5 * i);
        features.put("debt_ratio", (i % 90) / 100.0);
        features.put("late_payments", i % 6);
        features.put("years_at_address", (double) (i % 20));
        features.put("has_guarantor", i % 3 == 0 ? 1 : 0);
        return features;
    }

    // What xan_pool_model.score computes (Python's float sum may round differently: see
    // scoredRight).
    private static Map<String, Object> expectedScore(Map<String, Object> features) {
        Map<String, Object> out = new HashMap<>();
        for (int label = 0; label < LABELS.length; ++label) {
            double sum = 0;
            for (int f = 0; f < FEATURES.length; ++f) {
                sum += WEIGHTS[label][f] * ((Number) features.get(FEATURES[f])).doubleValue();
            }
            out.put(LABELS[label], sum + WEIGHTS[label][FEATURES.length]);
        }
        return out;
    }

    // Whether `out` is the score of `in`: the same labels, each within rounding of Java's sum.
    private static boolean scoredRight(Map<String, Object> in, Map<String, Object> out) {
        Map<String, Object> expected = expectedScore(in);
        if (!out.keySet().equals(expected.keySet())) {
            return false;
        }
        for (String label : LABELS) {
            double want = (Double) expected.get(label);
            Object got = out.get(label);
            if (!(got instanceof Double)
                    || Math.abs((Double) got - want) > 1e-12 * Math.max(1, Math.abs(want))) {
                return false;
            }
        }
        return true;
    }

    private static void expectScore(String what, Map<String, Object> in, Map<String, Object> out) {
        if (!scoredRight(in, out)) {
            synchronized (failures) {
                failures.add(what + ": got <" + out + ">, expected <" + expectedScore(in) + ">");
            }
        }
    }

    private static void threads(RuntimeConfig config, int threads, int calls) throws Exception {
        try (PythonRuntime python = PythonRuntime.start(config)) {
            PythonFunction score = python.function(MODEL, "score");
            AtomicInteger wrong = new AtomicInteger();
            List<Callable<Void>> work = new ArrayList<>();
            for (int t = 0; t < threads; ++t) {
                final int thread = t;
                work.add(() -> {
                    for (int i = 0; i < calls; ++i) {
                        HashMap<String, Object> in = application(thread * calls + i);
                        Map<String, Object> out = score.call(in);
                        if (!scoredRight(in, out) && wrong.getAndIncrement() == 0) {
                            synchronized (failures) {
                                failures.add("thread " + thread + " call " + i + ": " + out
                                        + ", expected " + expectedScore(in));
                            }
                        }
                    }
                    return null;
                });
            }
            runAll(work);
            expect("wrong results", wrong.get(), 0);
        }
    }

    // ---- each interpreter has its own modules

    private static void isolation() throws Exception {
        try (PythonRuntime python = PythonRuntime.start(config(2).build())) {
            PythonFunction spin = python.function(MODEL, "spin");
            // Two calls at once hold both interpreters: each counts its own first call; the
            // next two calls find each thread's interpreter free again.
            for (long round = 1; round <= 2; ++round) {
                CyclicBarrier together = new CyclicBarrier(2);
                List<Callable<Object>> pair = new ArrayList<>();
                for (int t = 0; t < 2; ++t) {
                    pair.add(() -> {
                        together.await();
                        return spin.invoke(0.3);
                    });
                }
                expect("round " + round + ": each interpreter's count", runAll(pair),
                        List.of(round, round));
            }
        }
    }

    // ---- modules that cannot live in a sub-interpreter, and other lookup failures

    private static void refusals() throws Exception {
        RuntimeConfig.Builder builder = config(2).moduleDirectory(
                Path.of(System.getProperty("xan.pool.ext")));
        String site = System.getProperty("xan.pool.site", "");
        if (!site.isEmpty()) {
            builder.moduleDirectory(Path.of(site));
        }
        try (PythonRuntime python = PythonRuntime.start(builder.build())) {
            expectRefused(python, "xan_ext", "answer", "xan_ext");
            expectRefused(python, "xan_pool_uses_ext", "answer", "xan_ext");
            if (!site.isEmpty()) {
                expectRefused(python, "numpy", "zeros", "numpy");
            }
            try {
                python.function("xan_no_such_module", "f");
                failures.add("a missing module: no exception");
            } catch (PythonImportException e) {
                expect("a missing module: type", e.pythonType(), "ModuleNotFoundError");
            }
            try {
                python.function(MODEL, "no_such_function");
                failures.add("a missing function: no exception");
            } catch (PythonAttributeException e) {
                expect("a missing function: type", e.pythonType(), "AttributeError");
            }
            try {
                python.function(MODEL, "FEATURES");
                failures.add("not callable: no exception");
            } catch (PythonAttributeException e) {
                expect("not callable: type", e.pythonType(), "TypeError");
            }
            // The runtime goes on serving after the refusals.
            Map<String, Object> in = application(3);
            expectScore("a call after the refusals", in, python.function(MODEL, "score").call(in));
        }
    }

    private static void expectRefused(PythonRuntime python, String module, String name,
            String extension) {
        for (int attempt = 1; attempt <= 2; ++attempt) {
            String what = module + " (attempt " + attempt + ")";
            try {
                python.function(module, name);
                failures.add(what + ": no exception");
            } catch (PythonImportException e) {
                String message = e.pythonMessage();
                String start = "cannot import '" + module + "' in an interpreter of the pool";
                if (!message.contains(start)
                        || !message.contains("extension module " + extension)
                        || !message.contains("interpreters = 1")) {
                    failures.add(what + ": message " + message);
                }
            }
        }
    }

    // ---- close while calls run on every interpreter

    private static final String CLOSED =
            "the PythonRuntime is closed (or its interpreter was stopped by other means)";

    private static void closeDuringCalls() throws Exception {
        final int interpreters = 4;
        final int threads = 8;
        PythonRuntime python = PythonRuntime.start(config(interpreters).build());
        PythonFunction spin = python.function(MODEL, "spin");
        PythonFunction score = python.function(MODEL, "score");
        CyclicBarrier started = new CyclicBarrier(threads + 1);
        AtomicInteger slowDone = new AtomicInteger();
        ExecutorService pool = Executors.newFixedThreadPool(threads);
        List<Future<String>> workers = new ArrayList<>();
        for (int t = 0; t < threads; ++t) {
            final int thread = t;
            workers.add(pool.submit(() -> {
                started.await();
                for (int i = 0;; ++i) {
                    try {
                        if (thread < interpreters && i == 0) {
                            spin.invoke(0.5);  // one in flight on each interpreter at close
                            slowDone.incrementAndGet();
                        } else {
                            HashMap<String, Object> in = application(i);
                            expectScore("a result during the close", in, score.call(in));
                        }
                    } catch (IllegalStateException e) {
                        return e.getMessage();
                    }
                }
            }));
        }
        started.await();
        Thread.sleep(150);
        long before = System.nanoTime();
        python.close();
        double closeSeconds = (System.nanoTime() - before) / 1e9;
        for (Future<String> worker : workers) {
            String message = worker.get();
            if (!message.equals(CLOSED) && !message.equals("the PythonRuntime is closed")) {
                failures.add("refusal message: " + message);
            }
        }
        pool.shutdown();
        expect("slow calls finished, one per interpreter", slowDone.get(), interpreters);
        if (closeSeconds < 0.2) {
            failures.add("close returned after " + closeSeconds + " s, before the slow calls");
        }
        expect("running after close", python.running(), false);
        expectClosed("call after close", () -> score.call(application(1)));
        expectClosed("lookup after close", () -> python.function(MODEL, "score"));
    }

    private static void expectClosed(String what, Runnable call) {
        try {
            call.run();
            failures.add(what + ": no exception");
        } catch (IllegalStateException e) {
            // refused, as it must be
        }
    }

    // ---- start again, in pool mode and out of it

    private static void restart() throws Exception {
        int[] sizes = {2, 1, 3, 2};
        for (int round = 0; round < sizes.length; ++round) {
            try (PythonRuntime python = PythonRuntime.start(config(sizes[round]).build())) {
                // Fresh interpreters: the counter starts again.
                expect("round " + round + " (" + sizes[round] + " interpreters): first count",
                        python.function(MODEL, "count").invoke(), 1L);
                Map<String, Object> in = application(round);
                expectScore("round " + round + ": score", in,
                        python.function(MODEL, "score").call(in));
                expect("round " + round + ": a matrix laid out flat",
                        python.function("builtins", "len").withNumpyArrays()
                                .invoke((Object) new double[3][2]), 3L);
            }
        }
    }

    // ---- where the pool cannot run, start says so and leaves nothing running

    private static void refusedStart() throws Exception {
        try (PythonRuntime python = PythonRuntime.start(config(2).build())) {
            failures.add("started a pool on Python " + python.pythonVersion());
        } catch (IllegalStateException e) {
            String message = e.getMessage();
            if (!message.startsWith("an interpreter pool needs CPython 3.13 or later")
                    || !message.endsWith("use interpreters = 1")) {
                failures.add("refusal message: " + message);
            }
        }
        try (PythonRuntime python = PythonRuntime.start(config(1).build())) {
            expect("one interpreter after the refusal",
                    python.function(MODEL, "count").invoke(), 1L);
        }
    }

    // ---- helpers

    // Runs each task on a thread of its own, all at once; their results in order.
    private static <T> List<T> runAll(List<Callable<T>> tasks) throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(tasks.size());
        try {
            List<T> results = new ArrayList<>();
            for (Future<T> future : pool.invokeAll(tasks)) {
                results.add(future.get());
            }
            return results;
        } finally {
            pool.shutdown();
        }
    }

    private static void expect(String what, Object actual, Object expected) {
        if (actual == null ? expected != null : !actual.equals(expected)) {
            synchronized (failures) {
                failures.add(what + ": got <" + actual + ">, expected <" + expected + ">");
            }
        }
    }
}
