// SPDX-License-Identifier: Apache-2.0
package xan.bench;

import java.nio.file.Path;
import java.util.function.Function;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonObject;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.RuntimeConfig;

/**
 * The Java side of bench/object_bench.cpp: one small step (x * 2.0) as a module function
 * through {@link PythonFunction#invoke}, as a method of a held object through {@link
 * PythonObject#callMethod} and {@link PythonObject#invokeMethod}, and through a Java callback
 * that Python calls.
 */
public final class ObjectBench {
    private static PythonRuntime runtime;
    private static PythonFunction score;
    private static PythonObject module;
    private static PythonObject model;
    private static PythonObject bound;
    private static final Function<Object, Object> IDENTITY = v -> v;
    private static volatile Object sink;

    private ObjectBench() {}

    /** Starts a runtime with {@code dir} (bench/model) as a module directory. */
    public static void start(String dir) {
        runtime = PythonRuntime.start(RuntimeConfig.builder().moduleDirectory(Path.of(dir))
                .build());
        score = runtime.function("bench_objects", "score");
        module = runtime.importModule("bench_objects");
        model = module.callMethod("Model", 2.0);
        bound = model.getAttr("score");
    }

    /** Nanoseconds of n calls of score(x) through PythonFunction.invoke. */
    public static long functionNanos(int n) {
        long started = System.nanoTime();
        for (int i = 0; i < n; ++i) {
            sink = score.invoke((double) i);
        }
        return System.nanoTime() - started;
    }

    /** Nanoseconds of n calls of model.score(x).toJava(). */
    public static long methodNanos(int n) {
        long started = System.nanoTime();
        for (int i = 0; i < n; ++i) {
            sink = model.callMethod("score", (double) i).toJava();
        }
        return System.nanoTime() - started;
    }

    /** Nanoseconds of n calls of model.invokeMethod("score", x). */
    public static long invokeNanos(int n) {
        long started = System.nanoTime();
        for (int i = 0; i < n; ++i) {
            sink = model.invokeMethod("score", (double) i);
        }
        return System.nanoTime() - started;
    }

    /** Nanoseconds of n calls of the bound method model.score, held: call(x).toJava(). */
    public static long boundNanos(int n) {
        long started = System.nanoTime();
        for (int i = 0; i < n; ++i) {
            sink = bound.call((double) i).toJava();
        }
        return System.nanoTime() - started;
    }

    /**
     * Nanoseconds of n calls of apply(f, x), which calls the Java function f back: each call
     * goes to Python and back to Java.
     */
    public static long callbackNanos(int n) {
        long started = System.nanoTime();
        for (int i = 0; i < n; ++i) {
            sink = module.invokeMethod("apply", IDENTITY, (double) i);
        }
        return System.nanoTime() - started;
    }
}
