// SPDX-License-Identifier: Apache-2.0
package xan.bench;

import java.nio.file.Path;
import java.util.HashMap;
import java.util.Map;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.RuntimeConfig;

/**
 * The Java side of bench/java_api_bench.cpp: starts the runtime, holds the inputs, and times
 * calls of bench_scorer.score through the API.
 */
public final class ApiBench {
    private static final int INPUTS = 1024;

    private static PythonRuntime runtime;
    private static PythonFunction score;
    private static HashMap<String, Object>[] inputs;
    private static ExecutorService pool;
    private static volatile double sink;

    private ApiBench() {}

    /** Starts a runtime on this thread; callThreads 0 runs calls on their callers. */
    @SuppressWarnings("unchecked")
    public static void start(String modelDir, int callThreads) {
        runtime = PythonRuntime.start(RuntimeConfig.builder().moduleDirectory(Path.of(modelDir))
                .callThreads(callThreads, RuntimeConfig.DEFAULT_STACK_BYTES).build());
        score = runtime.function("bench_scorer", "score");
        if (inputs == null) {
            inputs = new HashMap[INPUTS];
            for (int i = 0; i < INPUTS; ++i) {
                inputs[i] = features(i);
            }
            pool = Executors.newSingleThreadExecutor();
        }
    }

    /** The i-th input of bench_scorer.score: six numbers, Integer and Double mixed. */
    static HashMap<String, Object> features(int i) {
        HashMap<String, Object> features = new HashMap<>();
        features.put("age", 21 + i % 50);                         // Integer
        features.put("income", 15_000.0 + 87.5 * i);              // Double
        features.put("debt_ratio", (i % 90) / 100.0);             // Double
        features.put("late_payments", i % 6);                     // Integer
        features.put("years", i % 20);                            // Integer
        features.put("utilisation", (i % 37) / 37.0);             // Double
        return features;
    }

    public static void stop() {
        runtime.close();
    }

    /** The inputs, one HashMap per call in turn. */
    public static Object[] inputs() {
        return inputs;
    }

    /** Times n calls on this thread, one by one, in nanoseconds. */
    public static long[] latencies(int n) {
        return latencies(n, false);
    }

    /** latencies through rawCall. */
    public static long[] rawLatencies(int n) {
        return latencies(n, true);
    }

    private static long[] latencies(int n, boolean raw) {
        long[] nanos = new long[n];
        double total = 0;
        for (int i = 0; i < n; ++i) {
            HashMap<String, Object> in = inputs[i % INPUTS];
            long start = System.nanoTime();
            Map<String, Object> out = oneCall(in, raw);
            nanos[i] = System.nanoTime() - start;
            total += (Double) out.get("score");
        }
        sink = total;
        return nanos;
    }

    /** latencies(n) on a pool thread (the same one each time). */
    public static long[] latenciesOnPool(int n) throws Exception {
        return pool.submit(() -> latencies(n)).get();
    }

    /**
     * The same work as score.call(args) without the call guard or the API: the lock taken with
     * PyGILState_Ensure around the conversions and the call (registered by the benchmark).
     */
    static native HashMap<String, Object> rawCall(HashMap<String, Object> args);

    /** The floor's loop inside a native method called from Java (registered by the benchmark). */
    public static native long[] floorInNative(int n);

    /**
     * Calls per second from `threads` threads started together, each calling until `millis` have
     * passed: what the runtime sustains, without the tail of threads that finish late.
     */
    public static double callsPerSecond(int threads, long millis) throws Exception {
        return callsPerSecond(threads, millis, false);
    }

    /** callsPerSecond through rawCall. */
    public static double rawCallsPerSecond(int threads, long millis) throws Exception {
        return callsPerSecond(threads, millis, true);
    }

    private static Map<String, Object> oneCall(HashMap<String, Object> in, boolean raw) {
        return raw ? rawCall(in) : score.call(in);
    }

    private static double callsPerSecond(int threads, long millis, boolean raw) throws Exception {
        ExecutorService workers = Executors.newFixedThreadPool(threads);
        try {
            return Throughput.callsPerSecond(workers, threads, millis, first -> {
                // Each thread's first call makes its Python thread state: not timed.
                score.call(inputs[first]);
                oneCall(inputs[first], raw);
            }, i -> (Double) oneCall(inputs[i % INPUTS], raw).get("score"));
        } finally {
            workers.shutdown();
        }
    }
}
