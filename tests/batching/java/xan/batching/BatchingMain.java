// SPDX-License-Identifier: Apache-2.0
package xan.batching;

import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Set;
import java.util.concurrent.CancellationException;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CompletionException;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Executor;
import java.util.concurrent.Future;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import tovi.xan.python.BatchPolicy;
import tovi.xan.python.BatchingFunction;
import tovi.xan.python.PythonException;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.RuntimeConfig;
import tovi.xan.python.ValueConversionException;
import xan.test.CaseRunner;

/**
 * Launcher cases of batched and asynchronous calls, using only the API's jar; the case name is
 * the first argument, the fixture directory (tests/batching) the system property
 * xan.batching.dir. Prints one "FAIL ..." line per mismatch and "ok CASE" when all held.
 */
public final class BatchingMain {
    private static final String MODEL = "batch_model";
    private static final Path DIR = Path.of(System.getProperty("xan.batching.dir", "."));
    private static final List<String> failures = new ArrayList<>();
    private static final Duration LONG = Duration.ofSeconds(30);

    private BatchingMain() {}

    interface Body {
        void run(PythonRuntime python) throws Exception;
    }

    public static void main(String[] args) throws Exception {
        Map<String, Body> cases = new HashMap<>();
        cases.put("threads", BatchingMain::threads);
        cases.put("threads-on-call-threads", BatchingMain::threads);
        cases.put("row-errors", BatchingMain::rowErrors);
        cases.put("batch-failures", BatchingMain::batchFailures);
        cases.put("policy", BatchingMain::policy);
        cases.put("futures", BatchingMain::futures);
        cases.put("close", BatchingMain::closeWithQueuedCalls);
        cases.put("close-handle", BatchingMain::closeHandle);
        cases.put("sklearn", BatchingMain::sklearn);
        cases.put("pool", BatchingMain::pool);
        Body body = CaseRunner.named(cases, args[0]);
        RuntimeConfig.Builder config = RuntimeConfig.builder().moduleDirectory(DIR.resolve("pkgs"));
        switch (args[0]) {
            case "threads-on-call-threads":
                config.callThreads(2, RuntimeConfig.DEFAULT_STACK_BYTES);
                break;
            case "pool":
                config.interpreters(4);
                break;
            case "sklearn":
                config.virtualEnvironment(Path.of(System.getProperty("xan.batching.venv")))
                        .moduleDirectory(Path.of(System.getProperty("xan.batching.sklearn")));
                break;
            default:
                break;
        }
        try (PythonRuntime python = PythonRuntime.start(config.build())) {
            body.run(python);
        }
        CaseRunner.finish(args[0], failures);
    }

    // ---- checks

    private static void expect(String what, Object actual, Object expected) {
        if (!Objects.equals(actual, expected)) {
            failures.add(what + ": expected <" + expected + "> got <" + actual + ">");
        }
    }

    private static void check(String what, boolean held) {
        if (!held) {
            failures.add(what);
        }
    }

    /** Runs {@code body}, which must throw {@code type}; returns what it threw, or null. */
    private static <T extends Throwable> T thrown(String what, Class<T> type, Body body,
            PythonRuntime python) {
        try {
            body.run(python);
            failures.add(what + ": threw nothing");
        } catch (Throwable e) {
            if (type.isInstance(e)) {
                return type.cast(e);
            }
            failures.add(what + ": threw " + e);
        }
        return null;
    }

    /** What {@code future} failed with, unwrapped, or null when it did not fail. */
    private static Throwable failureOf(Future<?> future) throws InterruptedException {
        try {
            future.get(LONG.toSeconds(), TimeUnit.SECONDS);
            return null;
        } catch (ExecutionException e) {
            return e.getCause();
        } catch (java.util.concurrent.TimeoutException e) {
            return e;
        }
    }

    private static void expectPythonError(String what, Throwable error, String type,
            String message) {
        if (!(error instanceof PythonException) || error instanceof ValueConversionException) {
            failures.add(what + ": expected a PythonException, got " + error);
            return;
        }
        PythonException python = (PythonException) error;
        expect(what + ": type", python.pythonType(), type);
        expect(what + ": message", python.pythonMessage(), message);
    }

    private static Map<String, Object> id(long n) {
        Map<String, Object> row = new HashMap<>();
        row.put("id", n);
        return row;
    }

    private static List<Long> sizes(PythonRuntime python) {
        List<Long> sizes = new ArrayList<>();
        for (Object size : (List<?>) python.function(MODEL, "sizes").invoke()) {
            sizes.add((Long) size);
        }
        return sizes;
    }

    private static void reset(PythonRuntime python) {
        python.function(MODEL, "reset").invoke();
    }

    /** A plain call that keeps the runtime busy, on a thread of its own. */
    private static final class Busy {
        private final PythonRuntime python;
        private final Thread thread;

        /**
         * Starts the call, which lasts until {@link #release()} or {@code seconds}, and
         * returns once it runs: batches then wait to be full or for maxWait.
         */
        Busy(PythonRuntime python, double seconds) throws InterruptedException {
            this.python = python;
            PythonFunction hold = python.function(MODEL, "hold");
            PythonFunction times = python.function(MODEL, "times");
            python.function(MODEL, "forget_hold").invoke();
            thread = new Thread(() -> hold.invoke(seconds), "busy");
            thread.start();
            while (!((Map<?, ?>) times.invoke()).containsKey("hold_start")) {
                Thread.sleep(5);
            }
        }

        /** Ends the call and waits for its thread. */
        void release() throws InterruptedException {
            python.function(MODEL, "release").invoke();
            thread.join();
        }

        /** Waits for the call to end by itself. */
        void join() throws InterruptedException {
            thread.join();
        }
    }

    /** Keeps the runtime busy until the result's {@link Busy#release()}. */
    private static Busy busy(PythonRuntime python) throws InterruptedException {
        return new Busy(python, 60);
    }

    private static double time(PythonRuntime python, String name) {
        return (Double) ((Map<?, ?>) python.function(MODEL, "times").invoke()).get(name);
    }

    private interface Caller {
        void call(int thread, int i);
    }

    /** Runs {@code calls} calls on each of 8 threads, started together; rethrows nothing. */
    private static void onThreads(int calls, Caller caller) throws InterruptedException {
        CountDownLatch start = new CountDownLatch(1);
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < 8; ++t) {
            int thread = t;
            threads.add(new Thread(() -> {
                try {
                    start.await();
                    for (int i = 0; i < calls; ++i) {
                        caller.call(thread, i);
                    }
                } catch (Throwable e) {
                    synchronized (failures) {
                        failures.add("thread " + thread + " threw " + e);
                    }
                }
            }));
        }
        threads.forEach(Thread::start);
        start.countDown();
        for (Thread thread : threads) {
            thread.join();
        }
    }

    // ---- cases

    // 8 threads, each row's own result back, through both kinds of rows; no batch above maxBatch.
    private static void threads(PythonRuntime python) throws Exception {
        int calls = 60;
        BatchPolicy policy = BatchPolicy.of(4, Duration.ofMillis(2));
        try (BatchingFunction twice = python.function(MODEL, "twice").batching(policy);
                BatchingFunction sums = python.function(MODEL, "sums").batching(policy)) {
            onThreads(calls, (t, i) -> {
                long n = t * 1000L + i;
                Map<String, Object> result = twice.call(id(n));
                synchronized (failures) {
                    expect("twice of row " + n, result, Map.of("id", n, "twice", 2 * n));
                }
                Object sum = sums.invoke(new double[] {t, i, 0.5});
                synchronized (failures) {
                    expect("sum of row " + t + "," + i, sum, t + i + 0.5);
                }
            });
        }
        List<Long> sizes = sizes(python);
        expect("rows in all batches", sizes.stream().mapToLong(Long::longValue).sum(),
                2L * 8 * calls);
        check("a batch above maxBatch 4: " + sizes, sizes.stream().allMatch(s -> s <= 4));
        // A row of another length goes in a batch of its own length.
        try (BatchingFunction sums = python.function(MODEL, "sums").batching(policy)) {
            CompletableFuture<Object> two = sums.invokeAsync(new double[] {1, 2});
            CompletableFuture<Object> three = sums.invokeAsync(new double[] {1, 2, 3});
            expect("a row of 2", two.get(), 3.0);
            expect("a row of 3", three.get(), 6.0);
        }
    }

    // Exception items fail their own caller; the rows beside them succeed.
    private static void rowErrors(PythonRuntime python) throws Exception {
        BatchPolicy policy = BatchPolicy.of(6, Duration.ofSeconds(20));
        try (BatchingFunction someFail = python.function(MODEL, "some_fail").batching(policy)) {
            Busy busy = busy(python);
            List<CompletableFuture<Map<String, Object>>> futures = new ArrayList<>();
            for (long n = 0; n < 6; ++n) {
                futures.add(someFail.callAsync(id(n)));
            }
            for (int n = 0; n < 6; ++n) {
                Throwable error = failureOf(futures.get(n));
                if (n % 3 == 0) {
                    expectPythonError("row " + n, error, "ValueError", "bad row " + n);
                } else if (n % 3 == 1) {
                    expectPythonError("row " + n, error, "KeyError", "'k" + n + "'");
                    check("row " + n + ": the raised KeyError's traceback",
                            error instanceof PythonException && ((PythonException) error)
                                    .pythonTraceback().contains("raise KeyError"));
                } else {
                    expect("row " + n, error, null);
                    expect("row " + n + " result", futures.get(n).get(), Map.of("id", (long) n));
                }
            }
            busy.release();
            expect("one batch of six", sizes(python), List.of(6L));
            // A lone synchronous caller gets its own error thrown.
            PythonException lone = thrown("lone row 3", PythonException.class,
                    p -> someFail.call(id(3)), python);
            if (lone != null) {
                expectPythonError("lone row 3", lone, "ValueError", "bad row 3");
            }
        }
        check("the handle's threads end, its completions' too", threadsEnd("xanpy-batch-"));
        // Plain calls keep their mapping: an exception instance has none.
        ValueConversionException plain = thrown("an exception in a plain result",
                ValueConversionException.class,
                p -> p.function(MODEL, "returns_exception").invoke(1), python);
        if (plain != null) {
            check("plain result: " + plain.getMessage(),
                    plain.getMessage().contains("is not convertible"));
        }
    }

    // A raising batch function, a short result, no list at all: every caller of the batch fails.
    private static void batchFailures(PythonRuntime python) throws Exception {
        BatchPolicy policy = BatchPolicy.of(3, Duration.ofSeconds(20));
        String[][] table = {
            // function, Java type expected, Python type, message fragment
            {"raising", "PythonException", "RuntimeError", "the model is down"},
            {"one_short", "ValueConversionException", "ValueError",
                "batch_model.one_short: result: 2 items for a batch of 3 calls"},
            {"not_a_list", "ValueConversionException", "TypeError",
                "batch_model.not_a_list: result: a java.lang.Long is not a list or array"},
        };
        for (String[] row : table) {
            try (BatchingFunction batched = python.function(MODEL, row[0]).batching(policy)) {
                Busy busy = busy(python);
                List<CompletableFuture<Map<String, Object>>> futures = new ArrayList<>();
                for (long n = 0; n < 3; ++n) {
                    futures.add(batched.callAsync(id(n)));
                }
                for (int n = 0; n < 3; ++n) {
                    Throwable error = failureOf(futures.get(n));
                    String what = row[0] + ", call " + n;
                    expect(what + ": exception", error == null ? null
                            : error.getClass().getSimpleName(), row[1]);
                    if (error instanceof PythonException) {
                        expect(what + ": Python type", ((PythonException) error).pythonType(),
                                row[2]);
                        check(what + ": message " + error.getMessage(),
                                ((PythonException) error).pythonMessage().contains(row[3]));
                    }
                }
                busy.release();
                // A lone caller, synchronously, the same way.
                Throwable lone = thrown(row[0] + ", lone", PythonException.class,
                        p -> batched.call(id(7)), python);
                expect(row[0] + ", lone: exception", lone == null ? null
                        : lone.getClass().getSimpleName(), row[1]);
            }
        }
    }

    // maxWait and maxBatch while the runtime is busy, the room rule, the queue's bound.
    private static void policy(PythonRuntime python) throws Exception {
        // The runtime busy: a lone call waits maxWait (100 ms), then goes all the same.
        try (BatchingFunction twice = python.function(MODEL, "twice")
                .batching(BatchPolicy.of(64, Duration.ofMillis(100)))) {
            reset(python);
            Busy busy = busy(python);
            Thread.sleep(200);
            double start = time(python, "hold_start");
            expect("after maxWait", twice.call(id(1)), Map.of("id", 1L, "twice", 2L));
            double first = time(python, "first_batch");
            check("waited maxWait: sent " + (first - start) + " s into the busy call",
                    first - start >= 0.2 + 0.09);
            busy.release();
        }
        // The runtime busy, maxWait 20 s: full batches go at once, the rest when the runtime
        // is idle again.
        try (BatchingFunction twice = python.function(MODEL, "twice")
                .batching(BatchPolicy.of(3, Duration.ofSeconds(20)))) {
            reset(python);
            Busy busy = busy(python);
            List<CompletableFuture<Map<String, Object>>> futures = new ArrayList<>();
            for (long n = 0; n < 7; ++n) {
                futures.add(twice.callAsync(id(n)));
            }
            for (int n = 0; n < 7; ++n) {
                if (n == 6) {
                    check("the last call waits for room", !futures.get(n).isDone());
                    busy.release();
                }
                expect("call " + n, futures.get(n).get(LONG.toSeconds(), TimeUnit.SECONDS),
                        Map.of("id", (long) n, "twice", 2L * n));
            }
            expect("batches of maxBatch, then the rest", sizes(python), List.of(3L, 3L, 1L));
        }
        // No batch in flight, the runtime idle: a call goes at once, whatever maxWait says.
        try (BatchingFunction twice = python.function(MODEL, "twice")
                .batching(BatchPolicy.of(64, Duration.ofSeconds(60)))) {
            CompletableFuture<Map<String, Object>> alone = twice.callAsync(id(5));
            expect("an asynchronous lone call", alone.get(10, TimeUnit.SECONDS),
                    Map.of("id", 5L, "twice", 10L));
            expect("a synchronous lone call", twice.call(id(6)), Map.of("id", 6L, "twice", 12L));
        }
        // The queue's bound: the call beyond it is refused, those before go on.
        try (BatchingFunction twice = python.function(MODEL, "twice")
                .batching(BatchPolicy.of(64, Duration.ofSeconds(20)).withMaxQueued(2))) {
            Busy busy = busy(python);
            CompletableFuture<Map<String, Object>> a = twice.callAsync(id(1));
            CompletableFuture<Map<String, Object>> b = twice.callAsync(id(2));
            RejectedExecutionException refused = thrown("beyond maxQueued",
                    RejectedExecutionException.class, p -> twice.callAsync(id(3)), python);
            if (refused != null) {
                check("refusal: " + refused.getMessage(),
                        refused.getMessage().contains("2 calls waiting, its policy's maxQueued"));
            }
            busy.release();
            expect("queued a", a.get(LONG.toSeconds(), TimeUnit.SECONDS).get("twice"), 2L);
            expect("queued b", b.get(LONG.toSeconds(), TimeUnit.SECONDS).get("twice"), 4L);
        }
        // Bad policies are refused where they are made.
        thrown("maxBatch 0", IllegalArgumentException.class,
                p -> BatchPolicy.of(0, Duration.ZERO), python);
        thrown("negative maxWait", IllegalArgumentException.class,
                p -> BatchPolicy.of(1, Duration.ofMillis(-1)), python);
        thrown("maxQueued 0", IllegalArgumentException.class,
                p -> BatchPolicy.of(1, Duration.ZERO).withMaxQueued(0), python);
    }

    /** An executor that runs each task on a new thread and counts them. */
    private static final class CountingExecutor implements Executor {
        final AtomicInteger tasks = new AtomicInteger();

        @Override
        public void execute(Runnable task) {
            tasks.incrementAndGet();
            new Thread(task, "counted").start();
        }
    }

    // Futures of batched and plain calls: completed, cancelled before they ran, on executors.
    private static void futures(PythonRuntime python) throws Exception {
        CountingExecutor completions = new CountingExecutor();
        try (BatchingFunction twice = python.function(MODEL, "twice").batching(
                BatchPolicy.of(64, Duration.ofSeconds(20)).withExecutor(completions))) {
            reset(python);
            Busy busy = busy(python);
            CompletableFuture<Map<String, Object>> first = twice.callAsync(id(1));
            CompletableFuture<Map<String, Object>> second = twice.callAsync(id(2));
            CompletableFuture<Map<String, Object>> third = twice.callAsync(id(3));
            expect("cancel before its batch", second.cancel(false), true);
            busy.release();
            expect("first", first.get(LONG.toSeconds(), TimeUnit.SECONDS).get("twice"), 2L);
            expect("third", third.get(LONG.toSeconds(), TimeUnit.SECONDS).get("twice"), 6L);
            check("second is cancelled", second.isCancelled());
            expect("the cancelled call left the batch", sizes(python), List.of(2L));
            // One task of the policy's executor per future completed. (Which thread runs a
            // dependent is not fixed: a thread woken from get() may run it too.)
            expect("completions on the policy's executor", completions.tasks.get(), 2);
        }
        PythonFunction counted = python.function(MODEL, "counted");
        PythonFunction echo = python.function(MODEL, "echo");
        expect("callAsync", echo.callAsync(id(8)).get(), Map.of("id", 8L));
        expect("invokeAsync", counted.invokeAsync(41L).get(), 41L);
        Throwable failed = failureOf(python.function(MODEL, "raising").invokeAsync(List.of()));
        expectPythonError("invokeAsync of a raising function", failed, "RuntimeError",
                "the model is down");
        // The runtime's threads take one call at a time here: the second waits and is cancelled.
        reset(python);
        python.function(MODEL, "forget_hold").invoke();
        CompletableFuture<Object> holding = python.function(MODEL, "hold").invokeAsync(60.0);
        while (!((Map<?, ?>) python.function(MODEL, "times").invoke()).containsKey("hold_start")) {
            Thread.sleep(5);
        }
        CompletableFuture<Object> never = counted.invokeAsync(1L);
        expect("cancel a waiting plain call", never.cancel(false), true);
        python.function(MODEL, "release").invoke();
        holding.get(LONG.toSeconds(), TimeUnit.SECONDS);
        expect("the cancelled plain call never ran", counted.invoke(0L), 0L);
        expect("runs counted", python.function(MODEL, "plain_calls").invoke(), 1L);
        try {
            never.join();
            failures.add("a cancelled future joined");
        } catch (CancellationException e) {
            // as it should
        }
        CountingExecutor executor = new CountingExecutor();
        expect("invokeAsync on an executor", counted.invokeAsync(executor, 7L).get(), 7L);
        expect("callAsync on an executor", echo.callAsync(id(4), executor).get(),
                Map.of("id", 4L));
        expect("calls run on the executor", executor.tasks.get(), 2);
    }

    private static boolean threadsEnd(String prefix) throws InterruptedException {
        for (int i = 0; i < 500; ++i) {
            boolean any = Thread.getAllStackTraces().keySet().stream()
                    .anyMatch(t -> t.getName().startsWith(prefix));
            if (!any) {
                return true;
            }
            Thread.sleep(10);
        }
        return false;
    }

    // The runtime's close fails what waits, ends the batching threads, refuses what follows.
    private static void closeWithQueuedCalls(PythonRuntime python) throws Exception {
        BatchingFunction twice = python.function(MODEL, "twice")
                .batching(BatchPolicy.of(64, Duration.ofSeconds(60)));
        PythonFunction counted = python.function(MODEL, "counted");
        // Busy for 2 s, which the close waits for: no release once it began.
        Busy busy = new Busy(python, 2.0);
        List<CompletableFuture<Map<String, Object>>> queued = new ArrayList<>();
        for (long n = 0; n < 5; ++n) {
            queued.add(twice.callAsync(id(n)));
        }
        CompletableFuture<Object> plainQueued = python.function(MODEL, "sleep").invokeAsync(2.0);
        CompletableFuture<Object> plainWaiting = counted.invokeAsync(1L);
        Throwable[] waiter = new Throwable[1];
        Thread synchronous = new Thread(() -> {
            try {
                twice.call(id(9));
            } catch (Throwable e) {
                waiter[0] = e;
            }
        });
        synchronous.start();
        Thread.sleep(100);
        python.close();
        for (int n = 0; n < 5; ++n) {
            Throwable error = failureOf(queued.get(n));
            check("queued call " + n + ": " + error, error instanceof IllegalStateException);
        }
        synchronous.join();
        check("a waiting synchronous call: " + waiter[0], waiter[0] instanceof IllegalStateException);
        check("a waiting plain asynchronous call",
                failureOf(plainWaiting) instanceof IllegalStateException);
        failureOf(plainQueued);  // it ran or was refused: either way it is over
        busy.join();
        check("the batching threads end", threadsEnd("xanpy-batch-"));
        thrown("callAsync after close", IllegalStateException.class,
                p -> twice.callAsync(id(1)), python);
        thrown("call after close", IllegalStateException.class, p -> twice.call(id(1)), python);
        thrown("batching after close", IllegalStateException.class,
                p -> counted.batching(BatchPolicy.of(2, Duration.ZERO)), python);
        thrown("invokeAsync after close", IllegalStateException.class,
                p -> counted.invokeAsync(1L), python);
    }

    // A handle's own close: its waiting calls fail, its threads end, the function stays usable.
    private static void closeHandle(PythonRuntime python) throws Exception {
        PythonFunction function = python.function(MODEL, "twice");
        BatchingFunction twice = function.batching(BatchPolicy.of(64, Duration.ofSeconds(60)));
        Busy busy = busy(python);
        CompletableFuture<Map<String, Object>> waiting = twice.callAsync(id(1));
        twice.close();
        twice.close();
        Throwable error = failureOf(waiting);
        check("a waiting call: " + error, error instanceof IllegalStateException
                && error.getMessage().contains("BatchingFunction of batch_model.twice is closed"));
        thrown("call after the handle's close", IllegalStateException.class,
                p -> twice.call(id(1)), python);
        busy.release();
        check("the handle's threads end", threadsEnd("xanpy-batch-"));
        try (BatchingFunction again = function.batching(BatchPolicy.of(2, Duration.ZERO))) {
            expect("a new handle", again.call(id(3)).get("twice"), 6L);
        }
    }

    // The scikit-learn demo model batched from 8 threads: each row's score is its own.
    private static void sklearn(PythonRuntime python) throws Exception {
        PythonFunction scoreBatch = python.function("cancer_model", "score_batch")
                .withNumpyArrays();
        double[][] rows = (double[][]) python.function("cancer_model", "rows").invoke();
        double[] expected = (double[]) scoreBatch.invoke((Object) rows);
        try (BatchingFunction scorer = scoreBatch.batching(
                BatchPolicy.of(64, Duration.ofMillis(2)))) {
            onThreads(3 * rows.length / 8, (t, i) -> {
                int row = (t * 131 + i) % rows.length;
                Object score = scorer.invoke(rows[row]);
                // The same rows scored in another batch may differ in the last bits.
                boolean close = score instanceof Double
                        && Math.abs((Double) score - expected[row]) <= 1e-12;
                if (!close) {
                    synchronized (failures) {
                        failures.add("row " + row + ": " + score + ", alone " + expected[row]);
                    }
                }
            });
            // A row of the wrong length: the model's own error, to that batch only.
            Throwable error = failureOf(scorer.invokeAsync(new double[] {1, 2}));
            check("a row of 2 features: " + error, error instanceof PythonException
                    && ((PythonException) error).pythonMessage().contains("30 features"));
        }
    }

    // Pool mode: batches run on several interpreters at once; every row gets its own item.
    private static void pool(PythonRuntime python) throws Exception {
        Set<Object> interpreters = new HashSet<>();
        try (BatchingFunction where = python.function(MODEL, "where")
                .batching(BatchPolicy.of(4, Duration.ofMillis(2)))) {
            onThreads(40, (t, i) -> {
                long n = t * 1000L + i;
                Map<String, Object> result = where.call(id(n));
                synchronized (failures) {
                    expect("row " + n, result.get("id"), n);
                    interpreters.add(result.get("interpreter"));
                }
            });
            List<CompletableFuture<Map<String, Object>>> futures = new ArrayList<>();
            for (long n = 0; n < 100; ++n) {
                futures.add(where.callAsync(id(n)));
            }
            for (int n = 0; n < 100; ++n) {
                try {
                    expect("async row " + n, futures.get(n).join().get("id"), (long) n);
                } catch (CompletionException e) {
                    failures.add("async row " + n + ": " + e.getCause());
                }
            }
        }
        check("batches ran on several interpreters: " + interpreters, interpreters.size() >= 2);
    }
}
