// SPDX-License-Identifier: Apache-2.0
package xan.abuse;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Random;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.RuntimeConfig;

/**
 * What every scenario shares: the runtime's configuration from system properties, the
 * failures seen so far, and threads with a given stack that record what they throw.
 */
final class Abuse {
    static final Path MODEL = Path.of(System.getProperty("xan.abuse.model", "pkgs"));
    static final String VENV = System.getProperty("xan.abuse.venv", "");
    static final long SEED = Long.getLong("xan.abuse.seed", 1);
    static final long KIB = 1024;
    static final long MIB = 1024 * KIB;

    private static final List<String> FAILURES = Collections.synchronizedList(new ArrayList<>());

    private Abuse() {}

    /** A builder with the model directory and, when given and present, the virtual environment. */
    static RuntimeConfig.Builder config() {
        RuntimeConfig.Builder b = RuntimeConfig.builder().moduleDirectory(MODEL);
        if (!VENV.isEmpty() && Files.isDirectory(Path.of(VENV))) {
            b.virtualEnvironment(Path.of(VENV));
        }
        return b;
    }

    /** A runtime of {@code interpreters} (1: the single interpreter). */
    static PythonRuntime start(int interpreters) {
        RuntimeConfig.Builder b = config();
        if (interpreters > 1) {
            b.interpreters(interpreters);
        }
        return PythonRuntime.start(b.build());
    }

    static Random random(int salt) {
        return new Random(SEED * 7919 + salt);
    }

    static void fail(String what) {
        FAILURES.add(what);
        System.out.println("FAIL " + what);
    }

    static void check(boolean ok, String what) {
        if (!ok) {
            fail(what);
        }
    }

    static List<String> failures() {
        synchronized (FAILURES) {
            return new ArrayList<>(FAILURES);
        }
    }

    /** Checks that {@code v} is the Long {@code expected}. */
    static void checkValue(Object v, long expected, String what) {
        if (!(v instanceof Long) || (Long) v != expected) {
            fail(what + ": got " + v + " (" + (v == null ? "null" : v.getClass().getName())
                    + "), expected " + expected);
        }
    }

    /** Starts a thread of {@code stackBytes} whose uncaught throwable counts as a failure. */
    static Thread thread(String name, long stackBytes, Runnable body) {
        Thread t = new Thread(null, () -> {
            try {
                body.run();
            } catch (Throwable e) {
                fail(name + " threw " + e);
                e.printStackTrace(System.out);
            }
        }, name, stackBytes);
        t.start();
        return t;
    }

    /**
     * Waits up to {@code seconds} for the threads; one still running is a hang: its stack
     * and every thread's are printed and the JVM halts with status 3.
     */
    static void joinAll(List<Thread> threads, double seconds) {
        long end = System.nanoTime() + (long) (seconds * 1e9);
        for (Thread t : threads) {
            try {
                t.join(Math.max(1, TimeUnit.NANOSECONDS.toMillis(end - System.nanoTime())));
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            if (t.isAlive()) {
                hang("thread " + t.getName() + " did not end within " + seconds + " s");
            }
        }
    }

    /** Reports a hang with every thread's stack, and halts the JVM (Python may hold it). */
    static void hang(String what) {
        System.out.println("HANG " + what);
        Thread.getAllStackTraces().forEach((t, stack) -> {
            System.out.println("  thread " + t.getName() + " " + t.getState());
            for (StackTraceElement e : stack) {
                System.out.println("    at " + e);
            }
        });
        System.out.flush();
        nativeStacks("hang-native-stacks.txt");
        Runtime.getRuntime().halt(3);
    }

    /** Writes every native thread's stack to {@code file} with gdb, if there is one. */
    static void nativeStacks(String file) {
        try {
            new ProcessBuilder("timeout", "120", "gdb", "-p",
                    String.valueOf(ProcessHandle.current().pid()), "-batch", "-ex",
                    "thread apply all bt 40")
                    .redirectErrorStream(true)
                    .redirectOutput(new java.io.File(file))
                    .start()
                    .waitFor();
            System.out.println("native stacks in " + file);
        } catch (java.io.IOException | InterruptedException e) {
            System.out.println("no native stacks: " + e);
        }
    }

    /** Runs {@code step} until it returns false or {@code seconds} have passed. */
    static void loopFor(double seconds, BooleanSupplier step) {
        long end = System.nanoTime() + (long) (seconds * 1e9);
        while (System.nanoTime() < end && step.getAsBoolean()) {
            // step does the work
        }
    }

    static void sleep(long millis) {
        try {
            Thread.sleep(millis);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    /** Times {@code body} and fails when it takes longer than {@code seconds}. */
    static void within(double seconds, String what, Runnable body) {
        long t0 = System.nanoTime();
        body.run();
        double took = (System.nanoTime() - t0) / 1e9;
        check(took <= seconds, what + " took " + took + " s (bound " + seconds + " s)");
    }
}
