// SPDX-License-Identifier: Apache-2.0
package xan.test.service;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import tovi.xan.model.common.Environment;
import xan.test.Native;

/** Launcher cases for the library inside a service; the case name is the first argument. */
public final class ServiceMain {
    private ServiceMain() {}

    static void say(String line) {
        System.out.println(line);
        System.out.flush();
    }

    /** Ends the JVM with a thread dump's worth of detail if the case takes longer than this. */
    static void watchdog(int seconds) {
        Thread dog = new Thread(() -> {
            try {
                Thread.sleep(seconds * 1000L);
            } catch (InterruptedException e) {
                return;
            }
            say("HANG: the case did not finish within " + seconds + " s");
            for (var entry : Thread.getAllStackTraces().entrySet()) {
                say("  " + entry.getKey().getName() + " " + Arrays.toString(entry.getValue()));
            }
            Runtime.getRuntime().halt(3);
        });
        dog.setDaemon(true);
        dog.start();
    }

    public static void main(String[] args) throws Exception {
        watchdog(90);
        switch (args[0]) {
            case "concurrent-start":
                concurrentStart(args[1], Integer.parseInt(args[2]));
                break;
            case "stop-during-calls":
                stopDuringCalls(args[1], Integer.parseInt(args[2]));
                break;
            case "daemon-thread":
                daemonThread();
                break;
            case "sigint":
                sigint();
                break;
            case "crash-handler":
                crashHandler(args[1]);
                break;
            case "faulthandler-under-load":
                faulthandlerUnderLoad();
                break;
            case "children":
                say("init=" + Environment.jniInit());
                say("fork=" + Native.guardedEval("__import__('xan_children').fork_and_terminate()"));
                say("pools=" + Native.guardedEval("__import__('xan_children').pools(" + args[1] + ")"));
                say("release=" + Environment.jniRelease());
                break;
            case "locale":
                say("init=" + Environment.jniInit());
                say("all=" + Native.guardedEval("__import__('locale').setlocale(__import__('locale').LC_ALL)"));
                say("release=" + Environment.jniRelease());
                break;
            default:
                throw new IllegalArgumentException("unknown case " + args[0]);
        }
    }

    /** Four threads start at once, each round; `mode` "check_first" asks jniIsInit first. */
    static void concurrentStart(String mode, int rounds) throws Exception {
        final boolean checkFirst = mode.equals("check_first");
        for (int round = 0; round < rounds; ++round) {
            final CyclicBarrier barrier = new CyclicBarrier(4);
            final int[] results = new int[4];
            List<Thread> threads = new ArrayList<>();
            for (int i = 0; i < 4; ++i) {
                final int slot = i;
                Thread t = new Thread(() -> {
                    try {
                        barrier.await();
                    } catch (Exception e) {
                        throw new IllegalStateException(e);
                    }
                    if (checkFirst) {
                        results[slot] = Environment.jniIsInit() == 0 ? Environment.jniInit() : 1;
                    } else {
                        results[slot] = Environment.jniInit();
                    }
                });
                threads.add(t);
                t.start();
            }
            for (Thread t : threads) t.join();
            // One interpreter: the start's bootstrap ran once.
            say("round " + round + " starts=" + Arrays.toString(results) + " entries="
                    + Native.guardedEval("sys.path.count(sdk_path)"));
            Environment.jniRelease();
        }
        say("done");
    }

    /**
     * Eight pool threads call in without pause while the interpreter stops (from the
     * starting thread or from a pool thread) and starts again, `rounds` times. One call
     * that sleeps in Python is in flight when each stop begins.
     */
    static void stopDuringCalls(String stopper, int rounds) throws Exception {
        final int threads = 8;
        ExecutorService pool = Executors.newFixedThreadPool(threads + 2);
        say("init=" + Environment.jniInit());
        for (int round = 0; round < rounds; ++round) {
            final AtomicBoolean done = new AtomicBoolean(false);
            final AtomicInteger ok = new AtomicInteger();
            final AtomicInteger refused = new AtomicInteger();
            final AtomicInteger failed = new AtomicInteger();
            final AtomicInteger okAfterRefusal = new AtomicInteger();
            List<Future<?>> callers = new ArrayList<>();
            for (int i = 0; i < threads; ++i) {
                callers.add(pool.submit(() -> {
                    boolean seenRefusal = false;
                    while (!done.get()) {
                        int result = Native.guardedExec("x = sum(range(2000))");
                        if (result == 0) {
                            ok.incrementAndGet();
                            if (seenRefusal) okAfterRefusal.incrementAndGet();
                        } else if (result == -1) {
                            refused.incrementAndGet();
                            seenRefusal = true;
                        } else {
                            failed.incrementAndGet();
                        }
                    }
                }));
            }
            // Python leaves a file behind as the long call's last act.
            final java.io.File marker = java.io.File.createTempFile("xan-long-call", ".done");
            marker.delete();
            final String markerPath = marker.getPath().replace("\\", "\\\\");
            Future<Integer> longCall = pool.submit(() -> Native.guardedExec(
                    "long_started = True\nimport time\ntime.sleep(0.3)\nopen('" + markerPath + "', 'w').close()"));
            while (!Native.guardedEval("globals().get('long_started', False)").equals("True")) {
                Thread.sleep(1);
            }
            int release;
            if (stopper.equals("pool")) {
                release = pool.submit(() -> Environment.jniRelease()).get();
            } else {
                release = Environment.jniRelease();
            }
            final boolean waited = marker.exists();
            marker.delete();
            final int isInit = Environment.jniIsInit();
            int longResult = longCall.get(30, TimeUnit.SECONDS);
            Thread.sleep(30);
            final int init = Environment.jniInit();
            Thread.sleep(30);
            done.set(true);
            for (Future<?> f : callers) f.get(30, TimeUnit.SECONDS);
            say("round " + round + " release=" + release + " isInit=" + isInit + " init=" + init
                    + " long=" + longResult + " waited=" + waited + " failed=" + failed.get()
                    + " refused=" + (refused.get() > 0) + " okAfterRestart=" + (okAfterRefusal.get() > 0)
                    + " ok=" + (ok.get() > 0));
        }
        say("release=" + Environment.jniRelease());
        pool.shutdown();
        say("done");
    }

    /** A model leaves a daemon thread running, one that keeps taking the lock; stop; start; use. */
    static void daemonThread() {
        say("init=" + Environment.jniInit());
        say("thread=" + Native.guardedExec(
                "import threading, time\n"
                + "def spin():\n"
                + "    while True:\n"
                + "        time.sleep(0.001)\n"
                + "threading.Thread(target=spin, name='xan-daemon', daemon=True).start()"));
        say("release=" + Environment.jniRelease());
        say("isInit=" + Environment.jniIsInit());
        say("init=" + Environment.jniInit());
        say("use=" + Native.guardedEval("sum(range(10))"));
        say("release=" + Environment.jniRelease());
        say("done");
    }

    /** A model imports subprocess (and so signal); then SIGINT to this process. */
    static void sigint() throws Exception {
        say("init=" + Environment.jniInit());
        say("import=" + Native.guardedExec("import subprocess"));
        new ProcessBuilder("kill", "-INT", Long.toString(ProcessHandle.current().pid()))
                .start().waitFor();
        Thread.sleep(5000);
        say("survived SIGINT");
    }

    /** Ordinary NullPointerExceptions, which HotSpot makes from SIGSEGV; the count caught. */
    static int nullPointers() {
        int caught = 0;
        for (int i = 0; i < 200_000; ++i) {
            int[] array = (i % 2 == 0) ? null : new int[1];
            try {
                caught += array.length - 1;
            } catch (NullPointerException e) {
                ++caught;
            }
        }
        return caught;
    }

    /** A guarded call replaces a crash handler of the JVM; the JVM must go on as before. */
    static void crashHandler(String how) throws Exception {
        say("init=" + Environment.jniInit());
        String statements;
        switch (how) {
            case "faulthandler":
                statements = "import faulthandler\nfaulthandler.disable()\nfaulthandler.enable()";
                break;
            case "signal":
                statements = "import signal\nsignal.signal(signal.SIGSEGV, lambda *a: None)";
                break;
            case "register":
                statements = "import faulthandler, signal\nfaulthandler.unregister(signal.SIGQUIT)\n"
                        + "faulthandler.register(signal.SIGQUIT)";
                break;
            default:
                throw new IllegalArgumentException(how);
        }
        for (int round = 0; round < 2; ++round) {
            say("replace=" + Native.guardedExec(statements));
            if (how.equals("register")) {
                // The JVM's SIGQUIT handler prints a thread dump on stdout and goes on.
                new ProcessBuilder("kill", "-QUIT", Long.toString(ProcessHandle.current().pid()))
                        .start().waitFor();
                Thread.sleep(1000);
            }
            say("caught=" + nullPointers());
        }
        say("release=" + Environment.jniRelease());
        say("done");
    }

    /**
     * Python enables faulthandler (in a call, and on a Python thread of its own) while another
     * Java thread makes NullPointerExceptions and collects garbage without pause, and after.
     */
    static void faulthandlerUnderLoad() throws Exception {
        say("init=" + Environment.jniInit());
        AtomicBoolean going = new AtomicBoolean(true);
        AtomicInteger rounds = new AtomicInteger();
        Thread load = new Thread(() -> {
            while (going.get()) {
                nullPointers();
                System.gc();
                rounds.incrementAndGet();
            }
        });
        load.start();
        String[] statements = {
            "import faulthandler\nfaulthandler.enable()",
            "import faulthandler\nfaulthandler.disable()\nfaulthandler.enable(all_threads=True)",
            // Enabled on a thread of Python's own, outside any call.
            "import faulthandler, threading\nfaulthandler.disable()\n"
                    + "t = threading.Thread(target=faulthandler.enable)\nt.start()\nt.join()",
            // Stays inside Python a while after enabling it.
            "import faulthandler, time\nfaulthandler.enable()\nend = time.time() + 0.3\n"
                    + "while time.time() < end: pass",
        };
        int failed = 0;
        for (int round = 0; round < 5; ++round) {
            for (String code : statements) {
                failed += Native.guardedExec(code) == 0 ? 0 : 1;
            }
        }
        say("failed=" + failed);
        say("enabled=" + Native.guardedEval("__import__('faulthandler').is_enabled()"));
        while (rounds.get() < 20) {
            Thread.sleep(10);
        }
        going.set(false);
        load.join();
        say("after=" + nullPointers());
        System.gc();
        say("release=" + Environment.jniRelease());
        say("done");
    }
}
