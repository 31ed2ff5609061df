// SPDX-License-Identifier: Apache-2.0
package xan.bench;

import java.nio.file.Path;
import java.util.Arrays;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.atomic.AtomicLongArray;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.RuntimeConfig;

/**
 * The Java side of bench/parallel_bench.cpp: calls of bench/model/parallel_work.py from many
 * Java threads, through call threads, and large matrices both ways.
 */
public final class ParallelBench {
    private static PythonRuntime runtime;
    private static volatile double sink;

    private ParallelBench() {}

    /** Starts a runtime with {@code callThreads} call threads, in {@code venv} unless empty. */
    public static void start(String modelDir, int callThreads, String venv) {
        RuntimeConfig.Builder config = RuntimeConfig.builder().moduleDirectory(Path.of(modelDir))
                .callThreads(callThreads, RuntimeConfig.DEFAULT_STACK_BYTES);
        if (!venv.isEmpty()) {
            config.virtualEnvironment(Path.of(venv));
        }
        runtime = PythonRuntime.start(config.build());
    }

    public static void stop() {
        runtime.close();
    }

    static PythonFunction work(String name) {
        return runtime.function("parallel_work", name);
    }

    /** parallel_work.name(argument) once; its result as a number. */
    public static double once(String name, Object argument) {
        return ((Number) work(name).invoke(argument)).doubleValue();
    }

    /** Calls per second of parallel_work.name(argument) from {@code threads} Java threads. */
    public static double javaRate(String name, Object argument, int threads, long millis)
            throws Exception {
        PythonFunction function = work(name);
        ExecutorService workers = Executors.newFixedThreadPool(threads);
        try {
            return Throughput.callsPerSecond(workers, threads, millis,
                    first -> function.invoke(argument), i -> {
                        Object result = function.invoke(argument);  // a number, or a vector
                        return result instanceof Number ? ((Number) result).doubleValue() : 1;
                    });
        } finally {
            workers.shutdown();
        }
    }

    /** The same from {@code threads} Python threads in the interpreter, no Java in between. */
    public static double pythonRate(String name, Object argument, int threads, long millis) {
        return ((Number) work("python_threads_rate").invoke(name, argument, threads,
                millis / 1000.0)).doubleValue();
    }

    /** Nanoseconds of each of n calls of parallel_work.name(argument) on this thread. */
    public static long[] latencies(String name, Object argument, int n) {
        PythonFunction function = work(name);
        long[] nanos = new long[n];
        double total = 0;
        for (int i = 0; i < n; ++i) {
            long start = System.nanoTime();
            total += ((Number) function.invoke(argument)).doubleValue();
            nanos[i] = System.nanoTime() - start;
        }
        sink = total;
        return nanos;
    }

    /**
     * Nanoseconds of each of n round trips between this thread and a thread of its own, both
     * spinning on one volatile long alone on its cache line (this thread writes odd numbers,
     * the other answers with the next even one): the least a hand-over and its result's way
     * back cost between the two cores the threads landed on, with nothing else exchanged.
     */
    public static long[] spinRoundTrips(int n) throws InterruptedException {
        AtomicLongArray line = new AtomicLongArray(17);  // the long at 8: 64 bytes either side
        Thread answering = new Thread(() -> {
            for (long i = 0; i < n; ++i) {
                while (line.get(8) != 2 * i + 1) {
                    Thread.onSpinWait();
                }
                line.set(8, 2 * i + 2);
            }
        });
        answering.setDaemon(true);
        answering.start();
        long[] nanos = new long[n];
        for (int i = 0; i < n; ++i) {
            long start = System.nanoTime();
            line.set(8, 2L * i + 1);
            while (line.get(8) != 2L * i + 2) {
                Thread.onSpinWait();
            }
            nanos[i] = System.nanoTime() - start;
        }
        answering.join();
        return nanos;
    }

    /**
     * Nanoseconds of each of n calls that bring a rows x columns list of floats to Java: as
     * {@code double[][]} when {@code primitive}, else as lists of Doubles.
     */
    public static long[] matrixOut(int rows, int columns, boolean primitive, int n) {
        PythonFunction function = work("floats");
        return timedOut(primitive ? returningMatrix(function) : function::invoke, rows, columns,
                n);
    }

    /** Nanoseconds of each of n calls that bring a list of count floats to Java as double[]. */
    public static long[] flatOut(int count, int n) {
        return timedOut(returning(work("flat"), double[].class), 1, count, n);
    }

    /** Nanoseconds of each of n calls that bring a rows x columns ndarray to Java. */
    public static long[] ndarrayOut(int rows, int columns, int n) {
        return timedOut(returningMatrix(work("ndarray")), rows, columns, n);
    }

    // n calls of asked(rows, columns), each timed; none when there is no such handle (null).
    private static long[] timedOut(Call asked, int rows, int columns, int n) {
        if (asked == null) {
            return new long[0];
        }
        long[] nanos = new long[n];
        double total = 0;
        for (int i = 0; i < n; ++i) {
            long start = System.nanoTime();
            Object out = asked.invoke(rows, columns);
            nanos[i] = System.nanoTime() - start;
            total += out instanceof double[] ? ((double[]) out)[columns - 1]
                    : out instanceof double[][] ? ((double[][]) out)[rows - 1][columns - 1]
                    : ((Number) ((java.util.List<?>) ((java.util.List<?>) out).get(rows - 1))
                            .get(columns - 1)).doubleValue();
        }
        sink = total;
        return nanos;
    }

    /** One call of a function, whatever its handle's type. */
    interface Call {
        Object invoke(Object... args);
    }

    // The handle that asks for double[][]; null on builds from before returning().
    private static Call returningMatrix(PythonFunction function) {
        return returning(function, double[][].class);
    }

    // The handle that asks for `type`; found by reflection, so that this class also
    // measures builds from before it (which then report no such rows). Null there.
    private static Call returning(PythonFunction function, Class<?> type) {
        try {
            Object handle = PythonFunction.class.getMethod("returning", Class.class)
                    .invoke(function, type);
            java.lang.reflect.Method invoke = handle.getClass().getMethod("invoke",
                    Object[].class);
            return args -> {
                try {
                    return invoke.invoke(handle, (Object) args);
                } catch (ReflectiveOperationException e) {
                    throw new IllegalStateException(e);
                }
            };
        } catch (ReflectiveOperationException e) {
            return null;
        }
    }

    /** Nanoseconds of each of n calls passing a double[rows][columns] to numpy. */
    public static long[] matrixIn(int rows, int columns, int n) {
        double[][] matrix = new double[rows][columns];
        for (double[] row : matrix) {
            Arrays.fill(row, 0.25);
        }
        PythonFunction function = work("shape").withNumpyArrays();
        long[] nanos = new long[n];
        for (int i = 0; i < n; ++i) {
            long start = System.nanoTime();
            function.invoke((Object) matrix);
            nanos[i] = System.nanoTime() - start;
        }
        return nanos;
    }

    /**
     * Loads the embedding model of {@code dir}, each call on {@code threads} onnxruntime
     * threads (0: its default); the length of an embedding.
     */
    public static int loadEmbedder(String dir, int threads) {
        return ((Number) work("load_embedder").invoke(dir, threads)).intValue();
    }
}
