// SPDX-License-Identifier: Apache-2.0
package xan.bench;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.function.IntConsumer;
import tovi.xan.python.BatchPolicy;
import tovi.xan.python.BatchingFunction;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.RuntimeConfig;

/**
 * The Java side of bench/batching_bench.cpp: examples/sklearn's cancer_model scored one row per
 * call from many threads, unbatched (a map per call to score_row, or a one-row matrix to
 * score_batch) and through a batching handle over score_batch (synchronous calls, and
 * asynchronous ones with a window of calls in flight per thread); one lone caller through
 * the handle and plainly; and the venv's plain python scoring batches, the floor.
 */
public final class BatchingBench {
    /** The policy of the guide's example: batches of up to 64, 2 ms at most. */
    static final BatchPolicy POLICY = BatchPolicy.of(64, Duration.ofMillis(2));

    private static PythonRuntime runtime;
    private static PythonFunction scoreRow;
    private static PythonFunction scoreBatch;
    private static PythonFunction stats;
    private static BatchingFunction scorer;
    private static double[][] heldOut;
    private static List<HashMap<String, Object>> rowMaps;
    private static long[] latencies = new long[0];
    private static Process plain;
    private static Writer toPlain;
    private static BufferedReader fromPlain;
    private static volatile double sink;

    private BatchingBench() {}

    /** Starts the runtime in {@code venv}; the plain python is started by its first loop. */
    public static void start(String venv, String modelDir, String benchModelDir) {
        runtime = PythonRuntime.start(RuntimeConfig.builder().virtualEnvironment(Path.of(venv))
                .moduleDirectory(Path.of(modelDir)).moduleDirectory(Path.of(benchModelDir))
                .build());
        scoreRow = runtime.function("cancer_model", "score_row");
        scoreBatch = runtime.function("cancer_model", "score_batch").withNumpyArrays();
        stats = runtime.function("batch_timing", "stats");
        scorer = runtime.function("batch_timing", "score_batch").withNumpyArrays()
                .batching(POLICY);
        heldOut = (double[][]) runtime.function("cancer_model", "rows").invoke();
        List<?> names = (List<?>) runtime.function("cancer_model", "feature_names").invoke();
        rowMaps = new ArrayList<>();
        for (double[] row : heldOut) {
            HashMap<String, Object> features = new HashMap<>();
            for (int j = 0; j < row.length; ++j) {
                features.put((String) names.get(j), row[j]);
            }
            rowMaps.add(features);
        }
    }

    /** Closes the runtime and ends the plain python. */
    public static void stop() throws Exception {
        runtime.close();
        if (plain != null) {
            toPlain.close();
            plain.waitFor();
        }
    }

    /** Kinds of one-row call. */
    static final int ROW_MAP = 0;   // score_row(dict) -> dict, unbatched
    static final int ROW_MATRIX = 1;  // score_batch(1 x 30) -> 1 score, unbatched
    static final int BATCHED = 2;  // the batching handle, synchronous

    private static double score(int kind, int i) {
        switch (kind) {
            case ROW_MAP:
                return (Double) scoreRow.call(rowMaps.get(i % rowMaps.size())).get("malignant");
            case ROW_MATRIX:
                return ((double[]) scoreBatch.invoke(
                        (Object) new double[][] {heldOut[i % heldOut.length]}))[0];
            default:
                return (Double) scorer.invoke(heldOut[i % heldOut.length]);
        }
    }

    /**
     * Wall nanoseconds of {@code calls} one-row calls of {@code kind} on each of {@code
     * threads} threads started together; each call's latency is kept for {@link
     * #latencyPercentile}.
     */
    public static long threadsNanos(int threads, int calls, int kind) throws Exception {
        long[][] each = new long[threads][calls];
        long nanos = onThreads(threads, thread -> {
            double total = 0;
            for (int i = 0; i < calls; ++i) {
                long begin = System.nanoTime();
                total += score(kind, thread * 17 + i);
                each[thread][i] = System.nanoTime() - begin;
            }
            sink = total;
        });
        latencies = Arrays.stream(each).flatMapToLong(Arrays::stream).sorted().toArray();
        return nanos;
    }

    /**
     * Wall nanoseconds of {@code calls} asynchronous one-row calls through the batching handle
     * on each of {@code threads} threads, each keeping up to {@code window} in flight.
     */
    public static long pipelinedNanos(int threads, int calls, int window) throws Exception {
        return onThreads(threads, thread -> {
            ArrayDeque<CompletableFuture<Object>> inFlight = new ArrayDeque<>();
            double total = 0;
            for (int i = 0; i < calls; ++i) {
                if (inFlight.size() == window) {
                    total += (Double) inFlight.poll().join();
                }
                inFlight.add(scorer.invokeAsync(heldOut[(thread * 17 + i) % heldOut.length]));
            }
            while (!inFlight.isEmpty()) {
                total += (Double) inFlight.poll().join();
            }
            sink = total;
        });
    }

    /** Wall nanoseconds of {@code body} run on {@code threads} threads started together. */
    private static long onThreads(int threads, IntConsumer body) throws InterruptedException {
        CountDownLatch start = new CountDownLatch(1);
        List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < threads; ++t) {
            int thread = t;
            workers.add(new Thread(() -> {
                awaitQuietly(start);
                body.accept(thread);
            }));
        }
        workers.forEach(Thread::start);
        long begin = System.nanoTime();
        start.countDown();
        for (Thread worker : workers) {
            worker.join();
        }
        return System.nanoTime() - begin;
    }

    /** The {@code permille}/1000 quantile of the last {@link #threadsNanos} run's latencies. */
    public static long latencyPercentile(int permille) {
        if (latencies.length == 0) {
            return 0;
        }
        return latencies[(int) Math.min(latencies.length - 1, (long) latencies.length * permille / 1000)];
    }

    /** Nanoseconds of n one-row calls of {@code kind} on this thread alone. */
    public static long loneNanos(int n, int kind) {
        double total = 0;
        long begin = System.nanoTime();
        for (int i = 0; i < n; ++i) {
            total += score(kind, i);
        }
        long nanos = System.nanoTime() - begin;
        sink = total;
        return nanos;
    }

    /**
     * The batches the handle sent since the last call: {batches, mean size, median nanoseconds
     * of the model's own call}.
     */
    public static double[] batchStats() {
        List<?> got = (List<?>) stats.invoke();
        return new double[] {((Number) got.get(0)).doubleValue(),
            ((Number) got.get(1)).doubleValue(), ((Number) got.get(2)).doubleValue()};
    }

    /**
     * Nanoseconds of n score_batch calls of {@code size} rows in the venv's plain python
     * (bench/model/model_rates.py's loop), one child process for the whole run.
     */
    public static long plainBatchNanos(String venv, String modelDir, String benchModelDir, int n,
            int size) throws Exception {
        if (plain == null) {
            ProcessBuilder builder = new ProcessBuilder(venv + "/bin/python", "-B",
                    benchModelDir + "/model_rates.py", "serve", "-1");
            builder.environment().put("PYTHONPATH", modelDir);
            builder.redirectError(ProcessBuilder.Redirect.INHERIT);
            plain = builder.start();
            toPlain = new OutputStreamWriter(plain.getOutputStream(), StandardCharsets.UTF_8);
            fromPlain = new BufferedReader(
                    new InputStreamReader(plain.getInputStream(), StandardCharsets.UTF_8));
        }
        toPlain.write("batch " + n + " " + size + "\n");
        toPlain.flush();
        String line = fromPlain.readLine();
        if (line == null) {
            throw new IllegalStateException("the plain python ended");
        }
        return Long.parseLong(line.trim());
    }

    private static void awaitQuietly(CountDownLatch latch) {
        try {
            latch.await();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
