// SPDX-License-Identifier: Apache-2.0
package xan.abuse;

import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.concurrent.Phaser;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonInterruptedException;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.PythonTimeoutException;
import tovi.xan.python.RuntimeConfig;

/**
 * Thread.interrupt() storms at random moments against calls that sleep, spin, wait on a
 * lock or an event, block in C, catch the interrupt, or have just ended; then a quiet phase
 * in which no interrupt is sent and every call must return its value (an interrupt of the
 * storm must not leak into a later call). And deadlines of 1 ns to 50 ms on such calls.
 */
final class InterruptAbuse {
    private InterruptAbuse() {}

    static final String[] KINDS = {"quick", "sleep", "busy", "event", "condition", "select",
        "lock", "caught", "recurse"};

    /** The value kind(what, n, ...) returns when it ends normally (caught: either sign). */
    static boolean rightValue(String what, long n, Object v) {
        if (!(v instanceof Long)) {
            return false;
        }
        long x = (Long) v;
        return x == 2 * n + 1 || (what.equals("caught") && x == -(2 * n + 1));
    }

    static void storm(int interpreters, int callThreads) {
        RuntimeConfig.Builder b = Abuse.config();
        if (interpreters > 1) {
            b.interpreters(interpreters);
        }
        if (callThreads > 0) {
            b.callThreads(callThreads, RuntimeConfig.DEFAULT_STACK_BYTES);
        }
        PythonRuntime python = PythonRuntime.start(b.build());
        PythonFunction kind = python.function("abuse_model", "kind");
        int workers = 6;
        int phases = 6;
        Phaser phaser = new Phaser(workers + 1);
        AtomicLong interrupted = new AtomicLong();
        AtomicLong values = new AtomicLong();
        AtomicLong refusedAtOnce = new AtomicLong();
        Thread[] threads = new Thread[workers];
        long[] stacks = {Abuse.MIB, 16 * Abuse.MIB, 256 * Abuse.KIB};
        List<Thread> all = new ArrayList<>();
        AtomicBoolean storming = new AtomicBoolean(true);
        for (int k = 0; k < workers; k++) {
            final int id = k;
            threads[k] = Abuse.thread("target-" + k, stacks[k % 3], () -> {
                Random r = Abuse.random(100 + id);
                long n = 0;
                for (int phase = 0; phase < phases; phase++) {
                    while (storming.get()) {
                        String what = KINDS[r.nextInt(KINDS.length)];
                        double secs = r.nextBoolean() ? 0.2 : 0.01;
                        n++;
                        try {
                            Object v = kind.invoke(what, n, secs);
                            Abuse.check(rightValue(what, n, v), "storm " + what + " gave " + v);
                            values.incrementAndGet();
                        } catch (PythonInterruptedException e) {
                            Abuse.check(Thread.currentThread().isInterrupted(),
                                    "interrupt status not set again after " + what);
                            interrupted.incrementAndGet();
                        }
                        Thread.interrupted();
                    }
                    phaser.arriveAndAwaitAdvance();  // the storm has stopped
                    Thread.interrupted();
                    for (int q = 0; q < 15; q++) {
                        String what = KINDS[q % KINDS.length];
                        n++;
                        try {
                            Object v = kind.invoke(what, n, 0.005);
                            Abuse.check(rightValue(what, n, v) && (Long) v > 0,
                                    "quiet " + what + " gave " + v);
                        } catch (PythonInterruptedException e) {
                            Abuse.fail("phase " + phase + ": an interrupt leaked into a later "
                                    + what + " call: " + e.getMessage());
                            Thread.interrupted();
                        }
                    }
                    // Interrupted before the call: refused at once, status kept.
                    Thread.currentThread().interrupt();
                    try {
                        kind.invoke("quick", n, 0.0);
                        if (interpreters == 1) {
                            Abuse.fail("a call with the interrupt status set ran");
                        }
                    } catch (PythonInterruptedException e) {
                        Abuse.check(Thread.currentThread().isInterrupted(),
                                "status cleared by the refusal");
                        refusedAtOnce.incrementAndGet();
                    }
                    Thread.interrupted();
                    phaser.arriveAndAwaitAdvance();  // the next storm may start
                }
            });
            all.add(threads[k]);
        }
        all.add(Abuse.thread("stormer", Abuse.MIB, () -> {
            Random r = Abuse.random(7);
            for (int phase = 0; phase < phases; phase++) {
                long end = System.nanoTime() + 600_000_000L;
                while (System.nanoTime() < end) {
                    threads[r.nextInt(workers)].interrupt();
                    long pause = r.nextInt(3000);
                    if (pause > 0) {
                        java.util.concurrent.locks.LockSupport.parkNanos(pause * 1000);
                    }
                }
                storming.set(false);
                phaser.arriveAndAwaitAdvance();  // the targets stopped calling
                storming.set(true);
                phaser.arriveAndAwaitAdvance();  // their quiet phase is over
            }
        }));
        Abuse.joinAll(all, 90);
        System.out.println("values=" + values.get() + " interrupted=" + interrupted.get()
                + " refusedAtOnce=" + refusedAtOnce.get());
        Abuse.check(interpreters > 1 || interrupted.get() > 0, "no call was interrupted");
        boolean[] stopped = {false};
        Abuse.within(30, "close(5 s) after the storm",
                () -> stopped[0] = python.close(Duration.ofSeconds(5)));
        System.out.println("stopped=" + stopped[0]);
    }

    static void timeouts() {
        PythonRuntime python = Abuse.start(1);
        PythonFunction kind = python.function("abuse_model", "kind");
        for (Duration bad : new Duration[] {Duration.ZERO, Duration.ofNanos(-1)}) {
            try {
                kind.withTimeout(bad);
                Abuse.fail("withTimeout(" + bad + ") accepted");
            } catch (IllegalArgumentException expected) {
                // refused
            }
        }
        Duration[] deadlines = {Duration.ofNanos(1), Duration.ofMillis(1), Duration.ofMillis(5),
            Duration.ofMillis(50)};
        PythonFunction[] handles = new PythonFunction[deadlines.length];
        for (int i = 0; i < deadlines.length; i++) {
            handles[i] = kind.withTimeout(deadlines[i]);
        }
        AtomicLong timedOut = new AtomicLong();
        List<Thread> threads = new ArrayList<>();
        long[] stacks = {Abuse.MIB, 16 * Abuse.MIB};
        for (int k = 0; k < 6; k++) {
            final int id = k;
            threads.add(Abuse.thread("deadline-" + k, stacks[k % 2], () -> {
                Random r = Abuse.random(200 + id);
                long[] n = {0};
                Abuse.loopFor(4.0, () -> {
                    String what = KINDS[r.nextInt(KINDS.length)];
                    int d = r.nextInt(handles.length);
                    boolean long_ = r.nextBoolean();
                    double secs = long_ ? 1.0 : 0.0005;
                    long i = ++n[0];
                    long t0 = System.nanoTime();
                    try {
                        Object v = handles[d].invoke(what, i, secs);
                        Abuse.check(rightValue(what, i, v), "deadline " + what + " gave " + v);
                        boolean interruptible = !what.equals("select") && !what.equals("lock")
                                && !what.equals("caught") && !what.equals("quick")
                                && !what.equals("recurse");
                        if (long_ && interruptible) {
                            Abuse.fail(what + "(1 s) under a " + deadlines[d] + " deadline returned");
                        }
                    } catch (PythonTimeoutException e) {
                        timedOut.incrementAndGet();
                        Abuse.check(!Thread.currentThread().isInterrupted(),
                                "a timeout set the interrupt status");
                        double took = (System.nanoTime() - t0) / 1e9;
                        Abuse.check(took < (long_ ? 0.9 : 0.5) || what.equals("select")
                                || what.equals("lock"), what + " timed out after " + took + " s");
                    } catch (PythonInterruptedException e) {
                        Abuse.fail("a deadline gave a plain interrupt: " + e);
                    }
                    // The plain handle never times out, whatever the others did before.
                    Abuse.check(rightValue("quick", i, kind.invoke("quick", i, 0.0)),
                            "plain call after a deadline");
                    return true;
                });
            }));
        }
        Abuse.joinAll(threads, 120);
        System.out.println("timedOut=" + timedOut.get());
        Abuse.check(timedOut.get() > 0, "no deadline fired");
        Abuse.within(30, "close", python::close);
    }

    /**
     * The smallest form of the storm: one thread in short time.sleep calls, interrupted again
     * and again, while another thread's pure-Python loop holds the interpreter lock, so that
     * a sleep that has just ended waits for the lock when an interrupt comes.
     */
    static void sleeperInterrupts() {
        PythonRuntime python = Abuse.start(1);
        PythonFunction kind = python.function("abuse_model", "kind");
        AtomicBoolean done = new AtomicBoolean();
        AtomicLong interrupted = new AtomicLong();
        Thread target = Abuse.thread("sleeper", 16 * Abuse.MIB, () -> {
            long[] n = {0};
            Abuse.loopFor(5.0, () -> {
                long i = ++n[0];
                try {
                    Abuse.check(rightValue("sleep", i, kind.invoke("sleep", i, 0.002)), "sleep");
                } catch (PythonInterruptedException e) {
                    interrupted.incrementAndGet();
                }
                Thread.interrupted();
                return true;
            });
            done.set(true);
        });
        Thread spinner = Abuse.thread("spinner", 16 * Abuse.MIB, () -> {
            long[] n = {0};
            while (!done.get()) {
                long i = ++n[0];
                Abuse.check(rightValue("busy", i, kind.invoke("busy", i, 0.05)), "busy");
            }
        });
        Thread stormer = Abuse.thread("interrupter", Abuse.MIB, () -> {
            Random r = Abuse.random(11);
            while (!done.get()) {
                target.interrupt();
                java.util.concurrent.locks.LockSupport.parkNanos(r.nextInt(200_000));
            }
        });
        Abuse.joinAll(List.of(target, spinner, stormer), 30);
        System.out.println("interrupted=" + interrupted.get());
        Abuse.within(30, "close", python::close);
    }

    /**
     * Interrupts of a call that starts Python threads one after another: the interrupt is
     * the call's, and a thread it is starting must run its target (one that died at its
     * first bytecode prints "Unhandled exception in thread" on Python's stderr, and a call
     * waiting for it never ends).
     */
    static void threadStartInterrupts() {
        java.io.ByteArrayOutputStream err = new java.io.ByteArrayOutputStream();
        PythonRuntime python = PythonRuntime.start(Abuse.config()
                .stderr(new java.io.PrintStream(err, true)).build());
        PythonFunction starter = python.function("abuse_model", "start_threads");
        AtomicBoolean done = new AtomicBoolean();
        AtomicLong calls = new AtomicLong();
        Thread target = Abuse.thread("starter", 16 * Abuse.MIB, () -> {
            Abuse.loopFor(5.0, () -> {
                calls.incrementAndGet();
                try {
                    Object ran = starter.invoke(0.05);
                    Abuse.check(ran instanceof Long, "start_threads gave " + ran);
                } catch (PythonInterruptedException e) {
                    // the interrupt came between two statements of the handler
                }
                Thread.interrupted();
                return true;
            });
            done.set(true);
        });
        Thread stormer = Abuse.thread("interrupter", Abuse.MIB, () -> {
            Random r = Abuse.random(13);
            while (!done.get()) {
                target.interrupt();
                java.util.concurrent.locks.LockSupport.parkNanos(r.nextInt(2_000_000));
            }
        });
        Abuse.joinAll(List.of(target, stormer), 30);
        String text;
        synchronized (err) {
            text = err.toString(java.nio.charset.StandardCharsets.UTF_8);
        }
        Abuse.check(!text.contains("Interrupted"), "a thread the call started got its interrupt: "
                + text.substring(0, Math.min(400, text.length())).replace('\n', ' '));
        System.out.println("calls=" + calls.get());
        Abuse.within(30, "close", python::close);
    }

    /**
     * Many callers queued for one call thread, interrupted again and again or given a 1 ms
     * deadline: an interrupted or late caller takes its call off the queue while call threads
     * take calls from it and other callers add theirs; no call may be lost (a caller waiting
     * for a call that no call thread will run).
     */
    static void queuedCallInterrupts() {
        PythonRuntime python = PythonRuntime.start(Abuse.config()
                .callThreads(1, RuntimeConfig.DEFAULT_STACK_BYTES).build());
        PythonFunction kind = python.function("abuse_model", "kind");
        PythonFunction late = kind.withTimeout(Duration.ofMillis(1));
        AtomicBoolean done = new AtomicBoolean();
        AtomicLong ended = new AtomicLong();
        List<Thread> callers = new ArrayList<>();
        for (int k = 0; k < 8; k++) {
            final PythonFunction f = k % 2 == 0 ? kind : late;
            callers.add(Abuse.thread("queued-" + k, Abuse.MIB, () -> {
                long[] n = {0};
                Abuse.loopFor(5.0, () -> {
                    long i = ++n[0];
                    try {
                        Abuse.check(rightValue("busy", i, f.invoke("busy", i, 0.0005)), "busy");
                    } catch (PythonInterruptedException | PythonTimeoutException e) {
                        ended.incrementAndGet();
                    }
                    Thread.interrupted();
                    return true;
                });
            }));
        }
        Thread stormer = Abuse.thread("interrupter", Abuse.MIB, () -> {
            Random r = Abuse.random(17);
            while (!done.get()) {
                callers.get(2 * r.nextInt(4)).interrupt();
                java.util.concurrent.locks.LockSupport.parkNanos(r.nextInt(200_000));
            }
        });
        Abuse.joinAll(callers, 30);
        done.set(true);
        Abuse.joinAll(List.of(stormer), 10);
        System.out.println("ended early=" + ended.get());
        Abuse.within(30, "close", python::close);
    }
}
