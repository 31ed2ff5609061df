// SPDX-License-Identifier: Apache-2.0
package xan.bench;

import java.nio.file.Path;
import java.util.HashMap;
import java.util.Map;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.ThreadPoolExecutor;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.RuntimeConfig;

/**
 * The Java side of bench/java_pool_bench.cpp: a runtime with a given number of interpreters,
 * the inputs, and calls of bench_scorer.score through the API timed from one or many threads.
 */
public final class PoolApiBench {
    private static final int INPUTS = 1024;
    /** The most threads a measurement uses; they live as long as the runtime. */
    private static final int MAX_THREADS = 8;

    private static PythonRuntime runtime;
    private static PythonFunction score;
    private static final HashMap<String, Object>[] inputs = makeInputs();
    private static ExecutorService workers;
    private static volatile double sink;

    private PoolApiBench() {}

    @SuppressWarnings("unchecked")
    private static HashMap<String, Object>[] makeInputs() {
        HashMap<String, Object>[] made = new HashMap[INPUTS];
        for (int i = 0; i < INPUTS; ++i) {
            made[i] = ApiBench.features(i);  // the inputs of java_api_bench
        }
        return made;
    }

    /** Starts a runtime with `interpreters` (1: the single interpreter) and its threads. */
    public static void start(String modelDir, int interpreters) {
        runtime = PythonRuntime.start(RuntimeConfig.builder().moduleDirectory(Path.of(modelDir))
                .interpreters(interpreters).build());
        score = runtime.function("bench_scorer", "score");
        ThreadPoolExecutor threads = (ThreadPoolExecutor) Executors.newFixedThreadPool(MAX_THREADS);
        threads.prestartAllCoreThreads();  // no measurement starts a thread
        workers = threads;
    }

    public static void stop() {
        workers.shutdown();
        runtime.close();
    }

    /** The median nanoseconds of n calls on this thread, one by one. */
    public static long medianLatency(int n) {
        long[] nanos = new long[n];
        double total = 0;
        for (int i = 0; i < n; ++i) {
            HashMap<String, Object> in = inputs[i % INPUTS];
            long start = System.nanoTime();
            Map<String, Object> out = score.call(in);
            nanos[i] = System.nanoTime() - start;
            total += (Double) out.get("score");
        }
        sink = total;
        java.util.Arrays.sort(nanos);
        return nanos[n / 2];
    }

    /**
     * Calls per second from `threads` (at most 8) started together, each calling until `millis`
     * have passed: what the runtime sustains, without the tail of threads that finish late.
     */
    public static double callsPerSecond(int threads, long millis) throws Exception {
        return Throughput.callsPerSecond(workers, threads, millis,
                first -> score.call(inputs[first]),  // a first call on a new interpreter
                i -> (Double) score.call(inputs[i % INPUTS]).get("score"));
    }
}
