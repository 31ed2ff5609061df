// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.util.concurrent.atomic.LongAdder;

/**
 * The live counters of one function's calls (shared by every handle of the same module and
 * name): striped adders, so that calls on many threads neither lock nor contend on one word.
 * A call costs four adds when it succeeds: started, its outcome, the wait, the time inside.
 * The total time of the successful calls is what remains of wait plus inside once the failed
 * calls' times are taken off, so it needs no adder of its own.
 */
final class CallStats {
    private static final CallOutcome[] OUTCOMES = CallOutcome.values();

    private final String module;
    private final String name;
    private final LongAdder started = new LongAdder();
    private final LongAdder[] ended = adders();
    private final LongAdder[] failedNanos = adders();  // the SUCCESS slot stays 0
    private final LongAdder waitNanos = new LongAdder();
    private final LongAdder pythonNanos = new LongAdder();

    CallStats(String module, String name) {
        this.module = module;
        this.name = name;
    }

    String module() {
        return module;
    }

    String name() {
        return name;
    }

    /** Counts a call in; returns the time it asks to enter Python. */
    long start() {
        started.increment();
        return System.nanoTime();
    }

    /**
     * Counts a call out: it asked at {@code asked}, got in at {@code entered} (0, or a time
     * outside the call, when it never got in: all of it counts as waiting) and ended at
     * {@code left}, with {@code outcome}.
     */
    void finish(CallOutcome outcome, long asked, long entered, long left) {
        ended[outcome.ordinal()].increment();
        if (outcome != CallOutcome.SUCCESS) {
            failedNanos[outcome.ordinal()].add(left - asked);
        }
        if (entered >= asked && entered <= left) {
            waitNanos.add(entered - asked);
            pythonNanos.add(left - entered);
        } else {
            waitNanos.add(left - asked);
        }
    }

    /** The counters now. Calls that end meanwhile may show in some counts and not yet in others. */
    CallCounts snapshot() {
        long[] calls = new long[OUTCOMES.length];
        long[] nanos = new long[OUTCOMES.length];
        long failed = 0;
        long finished = 0;
        for (int i = 0; i < OUTCOMES.length; ++i) {
            calls[i] = ended[i].sum();
            nanos[i] = failedNanos[i].sum();
            failed += nanos[i];
            finished += calls[i];
        }
        long wait = waitNanos.sum();
        long python = pythonNanos.sum();
        nanos[CallOutcome.SUCCESS.ordinal()] = Math.max(0, wait + python - failed);
        // Read after the ends, so that a call counted out is counted in too.
        long inFlight = Math.max(0, started.sum() - finished);
        return new CallCounts(calls, nanos, inFlight, wait, python);
    }

    private static LongAdder[] adders() {
        LongAdder[] adders = new LongAdder[OUTCOMES.length];
        for (int i = 0; i < adders.length; ++i) {
            adders[i] = new LongAdder();
        }
        return adders;
    }
}
