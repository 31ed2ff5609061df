// SPDX-License-Identifier: Apache-2.0
package xan.abuse;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.Function;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonRuntime;

/**
 * faulthandler enabled, disabled and re-enabled by Python (inside calls and from Python's own
 * threads) while Java threads fault on purpose: implicit NullPointerExceptions (SIGSEGV),
 * integer division by zero (SIGFPE), stack overflows (the guard pages) and GC storms.
 * Each fault must stay an ordinary Java exception, before, during and after the interpreter's
 * life.
 */
final class SignalAbuse {
    private SignalAbuse() {}

    static volatile Object nothing;
    static volatile int zero;
    static final AtomicLong FAULTS = new AtomicLong();

    /** One round of faults the JVM turns into exceptions through its signal handlers. */
    static void faultOnce(int i) {
        try {
            nothing.hashCode();
            Abuse.fail("no NullPointerException");
        } catch (NullPointerException e) {
            FAULTS.incrementAndGet();
        }
        try {
            int q = i / zero;
            Abuse.fail("no ArithmeticException: " + q);
        } catch (ArithmeticException e) {
            FAULTS.incrementAndGet();
        }
        if (i % 512 == 0) {
            try {
                deep(0);
            } catch (StackOverflowError e) {
                FAULTS.incrementAndGet();
            }
        }
        if (i % 2048 == 0) {
            System.gc();
        }
    }

    private static int deep(int n) {
        return deep(n + 1) + 1;
    }

    /** Java threads that fault for {@code seconds}. */
    static List<Thread> faulters(int count, double seconds) {
        List<Thread> threads = new ArrayList<>();
        for (int k = 0; k < count; k++) {
            threads.add(Abuse.thread("faulter-" + k, Abuse.MIB, () -> {
                int[] i = {0};
                Abuse.loopFor(seconds, () -> {
                    faultOnce(i[0]++);
                    return true;
                });
            }));
        }
        return threads;
    }

    static void faulthandlerStorm() {
        for (int life = 0; life < 2; life++) {
            stormOneLife(life);
            // The interpreter is gone (or kept): the JVM's handlers must still be there.
            List<Thread> after = faulters(3, 0.5);
            Abuse.joinAll(after, 30);
        }
        Abuse.check(FAULTS.get() > 100, "faults counted: " + FAULTS.get());
    }

    private static void stormOneLife(int life) {
        PythonRuntime python = Abuse.start(1);
        PythonFunction enable = python.function("abuse_model", "enable_faulthandler");
        PythonFunction toggle = python.function("abuse_model", "toggle_faulthandler");
        PythonFunction spin = python.function("abuse_model", "spin");
        PythonFunction callBack = python.function("abuse_model", "call_back");
        Abuse.check(Boolean.TRUE.equals(enable.invoke(false)), "faulthandler enabled on main");
        List<Thread> threads = new ArrayList<>(faulters(4, 3.0));
        Function<Object, Object> faultingCallback = x -> {
            for (int i = 0; i < 20; i++) {
                faultOnce(i);
            }
            return (Long) x + 1;
        };
        long[] stacks = {Abuse.MIB, 16 * Abuse.MIB, 256 * Abuse.KIB};
        for (int k = 0; k < 3; k++) {
            final int id = k;
            threads.add(Abuse.thread("caller-" + k, stacks[k], () -> {
                long[] i = {0};
                Abuse.loopFor(3.0, () -> {
                    long n = i[0]++;
                    switch ((int) (n % 4)) {
                        case 0:
                            Abuse.check(Boolean.TRUE.equals(toggle.invoke(5)), "toggle");
                            break;
                        case 1:
                            Abuse.check(Boolean.TRUE.equals(enable.invoke(true)),
                                    "enable from a Python thread");
                            break;
                        case 2:
                            Abuse.check(((Long) spin.invoke(0.01)) > 0, "spin");
                            break;
                        default:
                            Abuse.checkValue(callBack.invoke(faultingCallback, n), n + 1,
                                    "callback " + id);
                    }
                    return true;
                });
            }));
        }
        Abuse.joinAll(threads, 60);
        boolean[] closed = {false};
        Abuse.within(30, "close after the storm", () -> closed[0] = python.close(
                java.time.Duration.ofSeconds(20)));
        System.out.println("life " + life + " stopped=" + closed[0] + " faults=" + FAULTS.get());
    }
}
