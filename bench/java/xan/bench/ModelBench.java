// SPDX-License-Identifier: Apache-2.0
package xan.bench;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.RuntimeConfig;

/**
 * The Java side of bench/model_bench.cpp: scores examples/sklearn's cancer_model through the
 * API, one row per call (a HashMap of 30 Doubles) and in batches (a double[][] as a numpy
 * array, a double[] back), over the model's held-out rows in the order that
 * bench/model/model_rates.py takes them; runs that file's loops in the embedded interpreter;
 * and scores the batches through a bare binding, the least any JNI caller pays.
 */
public final class ModelBench {
    private static PythonRuntime runtime;
    private static PythonFunction scoreRow;
    private static PythonFunction scoreBatch;
    private static PythonFunction timeRows;
    private static PythonFunction timeBatches;
    private static List<HashMap<String, Object>> rows;
    private static double[][] heldOut;
    private static double[][][] batches;  // of batchNanos' last size, made once
    private static double[] bareItems;    // bareBatchNanos' rows, laid out flat
    private static volatile double sink;

    private ModelBench() {}

    /** Starts a runtime in {@code venv} with the model's and the loops' directories. */
    public static void start(String venv, String modelDir, String ratesDir, int callThreads) {
        runtime = PythonRuntime.start(RuntimeConfig.builder()
                .virtualEnvironment(Path.of(venv))
                .moduleDirectory(Path.of(modelDir))
                .moduleDirectory(Path.of(ratesDir))
                .callThreads(callThreads, RuntimeConfig.DEFAULT_STACK_BYTES)
                .build());
        scoreRow = runtime.function("cancer_model", "score_row");
        scoreBatch = runtime.function("cancer_model", "score_batch").withNumpyArrays();
        timeRows = runtime.function("model_rates", "time_rows");
        timeBatches = runtime.function("model_rates", "time_batches");
        if (rows == null) {
            List<String> names = new ArrayList<>();
            for (Object name : (List<?>) runtime.function("cancer_model", "feature_names")
                    .invoke()) {
                names.add((String) name);
            }
            heldOut = (double[][]) runtime.function("cancer_model", "rows").invoke();
            rows = new ArrayList<>();
            for (double[] row : heldOut) {
                HashMap<String, Object> features = new HashMap<>();
                for (int j = 0; j < row.length; ++j) {
                    features.put(names.get(j), row[j]);
                }
                rows.add(features);
            }
        }
    }

    public static void stop() {
        runtime.close();
    }

    /** Nanoseconds of n one-row calls on this thread. */
    public static long rowNanos(int n) {
        double total = 0;
        long start = System.nanoTime();
        for (int i = 0; i < n; ++i) {
            total += rowScore(i);
        }
        long nanos = System.nanoTime() - start;
        sink = total;
        return nanos;
    }

    /** Wall nanoseconds of n one-row calls shared by {@code threads} threads. */
    public static long rowNanosOnThreads(int threads, int n) throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(threads);
        try {
            List<Future<?>> workers = new ArrayList<>();
            long start = System.nanoTime();
            for (int t = 0; t < threads; ++t) {
                final int first = t;
                workers.add(pool.submit(() -> {
                    double total = 0;
                    for (int i = first; i < n; i += threads) {
                        total += rowScore(i);
                    }
                    sink = total;
                }));
            }
            for (Future<?> worker : workers) {
                worker.get();
            }
            return System.nanoTime() - start;
        } finally {
            pool.shutdown();
        }
    }

    /**
     * The score of the held-out row {@code i} (round), one call. A method of its own so that
     * the JIT compiles it early, also where the loop around it runs once per block.
     */
    private static double rowScore(int i) {
        return (Double) scoreRow.call(rows.get(i % rows.size())).get("malignant");
    }

    /** Nanoseconds of n calls of {@code size} rows each on this thread. */
    public static long batchNanos(int n, int size) {
        makeBatches(size);
        double total = 0;
        long start = System.nanoTime();
        for (int b = 0; b < n; ++b) {
            total += ((double[]) scoreBatch.invoke((Object) batches[b % batches.length]))[0];
        }
        long nanos = System.nanoTime() - start;
        sink = total;
        return nanos;
    }

    /**
     * Nanoseconds of n batches of {@code size} rows through {@link #bareBatch}, the rows laid
     * out in one kept array on this thread as the API lays them out.
     */
    public static long bareBatchNanos(int n, int size) {
        makeBatches(size);
        int columns = heldOut[0].length;
        if (bareItems == null || bareItems.length != size * columns) {
            bareItems = new double[size * columns];
        }
        double total = 0;
        long start = System.nanoTime();
        for (int b = 0; b < n; ++b) {
            double[][] rows = batches[b % batches.length];
            for (int r = 0; r < size; ++r) {
                System.arraycopy(rows[r], 0, bareItems, r * columns, columns);
            }
            double[] scores = bareBatch(bareItems, size, columns);
            if (scores == null) {
                throw new IllegalStateException("the bare binding failed");
            }
            total += scores[0];
        }
        long nanos = System.nanoTime() - start;
        sink = total;
        return nanos;
    }

    /**
     * cancer_model.score_batch of the rows laid out in {@code items}, through a binding written
     * for this one call (bench/model_bench.cpp registers it): the call guard, a numpy array
     * filled with one copy, the result's buffer copied out; no value mapping. Null on failure.
     */
    private static native double[] bareBatch(double[] items, int rows, int columns);

    private static void makeBatches(int size) {
        if (batches == null || batches[0].length != size) {
            batches = new double[heldOut.length][][];
            for (int b = 0; b < batches.length; ++b) {
                batches[b] = new double[size][];
                for (int j = 0; j < size; ++j) {
                    batches[b][j] = heldOut[(b * size + j) % heldOut.length];
                }
            }
        }
    }

    /** model_rates.time_rows(n) inside the embedded interpreter: Python alone. */
    public static long embeddedRowNanos(int n) {
        return (Long) timeRows.invoke(n);
    }

    /** model_rates.time_batches(n, size) inside the embedded interpreter. */
    public static long embeddedBatchNanos(int n, int size) {
        return (Long) timeBatches.invoke(n, size);
    }
}
