// SPDX-License-Identifier: Apache-2.0
package xan.api;

import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.atomic.AtomicReference;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.RuntimeConfig;

/**
 * Calls from Java threads with Java's default 1 MiB stack, which is too small for the
 * interpreter, and call threads below the floor.
 */
final class StackCases {
    private static final String MODULE = "api_stacks";
    private static final long SMALL = 1L << 20;

    private StackCases() {}

    /** Runs {@code body} on a new thread with a stack of {@code bytes}; what it threw, or null. */
    static Throwable onThread(long bytes, Runnable body) throws InterruptedException {
        AtomicReference<Throwable> thrown = new AtomicReference<>();
        Thread thread = new Thread(null, () -> {
            try {
                body.run();
            } catch (RuntimeException | Error e) {
                thrown.set(e);
            }
        }, "small-stack", bytes);
        thread.start();
        thread.join();
        return thrown.get();
    }

    /** Deep recursion from 1 MiB threads; call threads at and below the floor. */
    static void recursion(Path pkgs, List<String> failures) throws Exception {
        RuntimeConfig config = RuntimeConfig.builder().moduleDirectory(pkgs).build();
        try (PythonRuntime python = PythonRuntime.start(config)) {
            PythonFunction untilLimit = python.function(MODULE, "until_limit");
            PythonFunction nested = python.function(MODULE, "nested");
            Object[] got = new Object[2];
            Throwable thrown = onThread(SMALL, () -> {
                for (int round = 0; round < 3; ++round) {
                    got[0] = untilLimit.invoke();
                    got[1] = nested.invoke(900);
                }
            });
            check(failures, "1 MiB thread: nothing thrown", thrown, null);
            check(failures, "1 MiB thread: recursion to the limit", got[0], "RecursionError");
            check(failures, "1 MiB thread: 900 frames", got[1], 900L);
        }
        try {
            RuntimeConfig.builder().callThreads(1, 512L << 10);
            failures.add("callThreads(1, 512 KiB) was taken");
        } catch (IllegalArgumentException e) {
            check(failures, "the refusal names the floor",
                    e.getMessage().contains(Long.toString(RuntimeConfig.MIN_STACK_BYTES)), true);
        }
        RuntimeConfig atFloor = RuntimeConfig.builder().moduleDirectory(pkgs)
                .callThreads(1, RuntimeConfig.MIN_STACK_BYTES).build();
        try (PythonRuntime python = PythonRuntime.start(atFloor)) {
            check(failures, "call thread at the floor: recursion to the limit",
                    python.function(MODULE, "until_limit").invoke(), "RecursionError");
            check(failures, "call thread at the floor: 900 frames",
                    python.function(MODULE, "nested").invoke(900), 900L);
        }
    }

    /**
     * A call from a 1 MiB thread that is inside Python already (Java code a native caller runs
     * with the interpreter lock held) runs there: another thread would wait for that lock.
     */
    static void insidePython(Path pkgs, List<String> failures) throws Exception {
        RuntimeConfig config = RuntimeConfig.builder().moduleDirectory(pkgs).build();
        try (PythonRuntime python = PythonRuntime.start(config)) {
            PythonFunction nested = python.function(MODULE, "nested");
            Object[] got = new Object[2];
            Throwable thrown = onThread(SMALL, () -> {
                got[0] = xan.test.Native.runInsideCall(() -> got[1] = nested.invoke(50));
            });
            check(failures, "inside Python: nothing thrown", thrown, null);
            check(failures, "inside Python: the guard let it in", got[0], 0);
            check(failures, "inside Python: the call ran", got[1], 50L);
        }
    }

    /** numpy's linalg.inv with OpenBLAS threads, called from 1 MiB threads. */
    static void numpy(RuntimeConfig config, List<String> failures) throws Exception {
        try (PythonRuntime python = PythonRuntime.start(config)) {
            PythonFunction inverse = python.function(MODULE, "inverse_sum");
            Object[] got = new Object[1];
            for (int thread = 0; thread < 3; ++thread) {
                Throwable thrown = onThread(SMALL, () -> {
                    for (int round = 0; round < 3; ++round) {
                        got[0] = inverse.invoke(200);
                    }
                });
                check(failures, "numpy on a 1 MiB thread: nothing thrown", thrown, null);
                check(failures, "numpy on a 1 MiB thread: inv(m) . m", got[0], 200L);
            }
        }
    }

    private static void check(List<String> failures, String what, Object actual,
            Object expected) {
        if (actual == null ? expected != null : !actual.equals(expected)) {
            failures.add(what + ": got <" + actual + ">, expected <" + expected + ">");
        }
    }
}
