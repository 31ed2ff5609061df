// SPDX-License-Identifier: Apache-2.0
package xan.abuse;

import java.time.Duration;
import java.util.AbstractMap;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.Set;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.Function;
import tovi.xan.model.common.Environment;
import tovi.xan.python.PythonException;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonInterruptedException;
import tovi.xan.python.PythonRuntime;

/**
 * Stops where they do not belong: close(), close(Duration) and Environment.jniRelease() from
 * Java code that a call runs (callbacks, a conversion's entrySet() and toArray(), a callback
 * on a Python thread of the call), and closes from many threads at once while calls of every
 * kind are in flight.
 */
final class StopAbuse {
    private StopAbuse() {}

    /** Tries every stop from inside a call; each must be refused and leave the runtime up. */
    static void stopsRefused(PythonRuntime python, String where) {
        try {
            python.close();
            Abuse.fail(where + ": close() inside a call returned");
        } catch (IllegalStateException expected) {
            // refused
        }
        for (Duration d : new Duration[] {Duration.ZERO, Duration.ofMillis(5), Duration.ofSeconds(1)}) {
            try {
                boolean stopped = python.close(d);
                Abuse.fail(where + ": close(" + d + ") inside a call returned " + stopped);
            } catch (IllegalStateException expected) {
                // refused
            }
        }
        int released = Environment.jniRelease();
        Abuse.check(released == -2, where + ": jniRelease() inside a call returned " + released);
        Abuse.check(python.running(), where + ": runtime not running after refused stops");
    }

    /** A map whose entrySet(), which the conversion calls, tries to stop the runtime. */
    static final class StoppingMap extends AbstractMap<String, Object> {
        private final PythonRuntime python;
        private final Map<String, Object> inner = new HashMap<>();

        StoppingMap(PythonRuntime python, long x) {
            this.python = python;
            inner.put("x", x);
        }

        @Override
        public Set<Map.Entry<String, Object>> entrySet() {
            stopsRefused(python, "entrySet");
            return inner.entrySet();
        }
    }

    /** A list whose toArray(), which the conversion calls, tries to stop the runtime. */
    static final class StoppingList extends ArrayList<Object> {
        private static final long serialVersionUID = 1L;
        private final transient PythonRuntime python;

        StoppingList(PythonRuntime python, int n) {
            this.python = python;
            for (int i = 0; i < n; i++) {
                add((long) i);
            }
        }

        @Override
        public Object[] toArray() {
            stopsRefused(python, "toArray");
            return super.toArray();
        }
    }

    static void insideCalls(int interpreters) {
        for (int life = 0; life < 2; life++) {
            PythonRuntime python = Abuse.start(interpreters);
            PythonFunction callBack = python.function("abuse_model", "call_back");
            PythonFunction len = python.function("builtins", "len");
            PythonFunction callBackLen = python.function("abuse_model", "call_back_len");
            PythonFunction twice = python.function("abuse_model", "twice_plus_one");
            Function<Object, Object> stopper = x -> {
                stopsRefused(python, "callback");
                return (Long) x + 1;
            };
            List<Thread> threads = new ArrayList<>();
            long[] stacks = {Abuse.MIB, 16 * Abuse.MIB};
            for (int k = 0; k < 6; k++) {
                final int id = k;
                threads.add(Abuse.thread("stopper-" + k, stacks[k % 2], () -> {
                    for (long n = 0; n < 15; n++) {
                        switch ((int) ((n + id) % 5)) {
                            case 0:
                                Abuse.checkValue(callBack.invoke(stopper, n), n + 1, "callback");
                                break;
                            case 1:
                                Abuse.checkValue(len.invoke(new StoppingList(python, (int) n)), n,
                                        "toArray");
                                break;
                            case 2:
                                Abuse.checkValue(len.invoke(new StoppingMap(python, n)), 1,
                                        "entrySet");
                                break;
                            case 3:
                                Abuse.checkValue(callBackLen.invoke(
                                        (Function<Object, Object>) x -> new StoppingList(python, 3),
                                        n), 3, "a callback's result converted");
                                break;
                            default:
                                Abuse.checkValue(twice.invoke(n), 2 * n + 1, "plain call");
                        }
                    }
                }));
            }
            Abuse.joinAll(threads, 120);
            Abuse.checkValue(twice.invoke(20L), 41, "call after the refused stops");
            Abuse.within(30, "close after refused stops", python::close);
            Abuse.check(!python.running(), "running after close");
        }
    }

    /** What a worker may see while the runtime is being closed under it. */
    static boolean expectedDuringClose(RuntimeException e) {
        if (e instanceof PythonInterruptedException) {
            Thread.interrupted();  // close(Duration) interrupted the call: not ours to keep
            return true;
        }
        return e instanceof IllegalStateException;
    }

    static void closeRace(int interpreters) {
        String[] kinds = {"quick", "sleep", "busy", "event", "condition", "select", "lock",
            "caught", "recurse", "callback"};
        for (int cycle = 0; cycle < 5; cycle++) {
            Random random = Abuse.random(cycle);
            PythonRuntime python = Abuse.start(interpreters);
            PythonFunction kind = python.function("abuse_model", "kind");
            PythonFunction callBack = python.function("abuse_model", "call_back");
            AtomicInteger calls = new AtomicInteger();
            AtomicInteger ended = new AtomicInteger();
            List<Thread> workers = new ArrayList<>();
            long[] stacks = {Abuse.MIB, 16 * Abuse.MIB};
            for (int k = 0; k < 8; k++) {
                final int id = k;
                final long seed = random.nextLong();
                workers.add(Abuse.thread("worker-" + k, stacks[k % 2], () -> {
                    Random r = new Random(seed);
                    for (long n = 0;; n++) {
                        String what = kinds[r.nextInt(kinds.length)];
                        double secs = r.nextInt(4) == 0 ? 2.0 : 0.02;
                        try {
                            calls.incrementAndGet();
                            Object v = what.equals("callback")
                                    ? callBack.invoke((Function<Object, Object>) x -> (Long) x + 1, n)
                                    : kind.invoke(what, n, secs);
                            long expected = what.equals("callback") ? n + 1 : 2 * n + 1;
                            if (what.equals("caught") && v instanceof Long && (Long) v < 0) {
                                expected = -expected;
                            }
                            Abuse.checkValue(v, expected, "worker " + id + " " + what);
                        } catch (RuntimeException e) {
                            if (!expectedDuringClose(e)) {
                                Abuse.fail("worker " + id + " " + what + ": " + e);
                            }
                            if (e instanceof IllegalStateException) {
                                ended.incrementAndGet();
                                return;
                            }
                        }
                    }
                }));
            }
            Abuse.sleep(100 + random.nextInt(400));
            AtomicReference<String> results = new AtomicReference<>("");
            List<Thread> closers = new ArrayList<>();
            for (int k = 0; k < 4; k++) {
                final int choice = random.nextInt(4);
                closers.add(Abuse.thread("closer-" + k, Abuse.MIB, () -> {
                    String r;
                    switch (choice) {
                        case 0:
                            python.close();
                            r = "close()";
                            break;
                        case 1:
                            r = "ZERO:" + python.close(Duration.ZERO);
                            break;
                        case 2:
                            r = "10ms:" + python.close(Duration.ofMillis(10));
                            break;
                        default:
                            r = "1s:" + python.close(Duration.ofSeconds(1));
                    }
                    results.accumulateAndGet(r, (a, b) -> a + " " + b);
                }));
            }
            Abuse.joinAll(closers, 30);
            Abuse.joinAll(workers, 30);
            Abuse.check(!python.running(), "running after the closes");
            try {
                kind.invoke("quick", 1L, 0.0);
                Abuse.fail("a call after close ran");
            } catch (IllegalStateException expected) {
                // closed
            } catch (PythonException e) {
                Abuse.fail("a call after close: " + e);
            }
            System.out.println("cycle " + cycle + " calls=" + calls.get() + " closes:"
                    + results.get());
        }
        PythonRuntime again = Abuse.start(interpreters);
        Abuse.checkValue(again.function("abuse_model", "twice_plus_one").invoke(4L), 9,
                "call after the last restart");
        again.close();
    }

    /**
     * Stops from Java code that a Python thread of a call runs (a callable called from a
     * threading.Thread that the call joins, and the conversion of its result): each must be
     * refused as on the calling thread, since the call cannot end before that thread does.
     */
    static void insidePythonThread(int interpreters) {
        PythonRuntime python = Abuse.start(interpreters);
        PythonFunction inThread = python.function("abuse_model", "call_back_in_thread");
        String[] cases = {"close()", "close(ZERO)", "jniRelease()", "result's toArray()"};
        for (String c : cases) {
            Function<Object, Object> stop = x -> {
                switch (c) {
                    case "close()":
                        try {
                            python.close();
                            Abuse.fail(c + " on a Python thread returned");
                        } catch (IllegalStateException expected) {
                            // refused
                        }
                        break;
                    case "close(ZERO)":
                        try {
                            Abuse.fail(c + " on a Python thread returned "
                                    + python.close(Duration.ZERO));
                        } catch (IllegalStateException expected) {
                            // refused
                        }
                        break;
                    case "jniRelease()":
                        int r = Environment.jniRelease();
                        Abuse.check(r == -2, c + " on a Python thread returned " + r);
                        break;
                    default:
                        return new StoppingList(python, 2);
                }
                return (Long) x + 1;
            };
            long expected = c.startsWith("result") ? 2 : 8;
            Thread t = Abuse.thread("case " + c, 16 * Abuse.MIB, () -> {
                Object v = inThread.invoke(stop, 7L);
                if (c.startsWith("result")) {
                    v = v instanceof java.util.List ? (long) ((java.util.List<?>) v).size() : v;
                }
                Abuse.checkValue(v, expected, c + " on a Python thread: the call's value");
            });
            Abuse.joinAll(List.of(t), 20);
            Abuse.check(python.running(), c + " on a Python thread stopped the runtime");
            if (!python.running()) {
                return;
            }
        }
        Abuse.within(30, "close", python::close);
    }

    /**
     * A bounded close whose call does not end in time (calls on the pool are not
     * interrupted), then a start in the same mode once that call has ended: the runtime
     * must start, as it does after close() or in the single interpreter.
     */
    static void restartAfterBoundedClose(int interpreters) {
        for (int cycle = 0; cycle < 3; cycle++) {
            PythonRuntime python = Abuse.start(interpreters);
            PythonFunction kind = python.function("abuse_model", "kind");
            Thread caller = Abuse.thread("sleeper", 16 * Abuse.MIB, () -> {
                try {
                    Abuse.checkValue(kind.invoke("select", 1L, 1.0), 3, "the call under close");
                } catch (PythonInterruptedException e) {
                    Thread.interrupted();
                }
            });
            Abuse.sleep(200);
            boolean stopped = python.close(Duration.ZERO);
            Abuse.joinAll(List.of(caller), 30);
            System.out.println("cycle " + cycle + ": close(ZERO) stopped=" + stopped);
            try {
                PythonRuntime again = Abuse.start(interpreters);
                Abuse.checkValue(again.function("abuse_model", "twice_plus_one").invoke(5L), 11,
                        "a call after the restart");
                again.close();
            } catch (IllegalStateException e) {
                Abuse.fail("cycle " + cycle + ": the start after close(ZERO) returned " + stopped
                        + " failed: " + e.getMessage());
            }
        }
    }
}
