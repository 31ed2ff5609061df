// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.util.Arrays;

/**
 * Counts and times of a set of calls (one function's, or all of a runtime's) taken at one
 * moment: immutable. A call counts once it has ended, with its {@link CallOutcome}; until then
 * it is in flight. Times are in nanoseconds, summed over the ended calls: each call's time runs
 * from the moment it asks to enter Python (on the caller's thread, before any hand-over to a
 * call thread) to its end, and splits into the wait to enter (for a call thread, an
 * interpreter of the pool, the interpreter lock) and the time inside Python (converting the
 * values and running the function).
 */
public final class CallCounts {
    private static final CallCounts NONE = new CallCounts(
            new long[CallOutcome.values().length], new long[CallOutcome.values().length], 0, 0, 0);

    private final long[] calls;
    private final long[] nanos;
    private final long inFlight;
    private final long waitNanos;
    private final long pythonNanos;

    CallCounts(long[] calls, long[] nanos, long inFlight, long waitNanos, long pythonNanos) {
        this.calls = calls;
        this.nanos = nanos;
        this.inFlight = inFlight;
        this.waitNanos = waitNanos;
        this.pythonNanos = pythonNanos;
    }

    /** No calls at all. */
    static CallCounts none() {
        return NONE;
    }

    /** The sum of this and {@code other}. */
    CallCounts plus(CallCounts other) {
        long[] c = calls.clone();
        long[] n = nanos.clone();
        for (int i = 0; i < c.length; ++i) {
            c[i] += other.calls[i];
            n[i] += other.nanos[i];
        }
        return new CallCounts(c, n, inFlight + other.inFlight, waitNanos + other.waitNanos,
                pythonNanos + other.pythonNanos);
    }

    /**
     * The calls that ended, whatever their outcome.
     *
     * @return the number of calls
     */
    public long calls() {
        return Arrays.stream(calls).sum();
    }

    /**
     * The calls that ended with {@code outcome}.
     *
     * @param outcome how they ended
     * @return the number of calls
     */
    public long calls(CallOutcome outcome) {
        return calls[outcome.ordinal()];
    }

    /**
     * The calls that ended with any outcome but {@link CallOutcome#SUCCESS}.
     *
     * @return the number of failed calls
     */
    public long failures() {
        return calls() - calls(CallOutcome.SUCCESS);
    }

    /**
     * The total time of the calls that ended with {@code outcome}.
     *
     * @param outcome how they ended
     * @return nanoseconds
     */
    public long nanos(CallOutcome outcome) {
        return nanos[outcome.ordinal()];
    }

    /**
     * The calls begun and not yet ended: waiting to enter Python, or inside.
     *
     * @return the number of calls in flight
     */
    public long inFlight() {
        return inFlight;
    }

    /**
     * The time the ended calls waited to enter Python.
     *
     * @return nanoseconds
     */
    public long waitNanos() {
        return waitNanos;
    }

    /**
     * The time the ended calls spent inside Python.
     *
     * @return nanoseconds
     */
    public long pythonNanos() {
        return pythonNanos;
    }

    @Override
    public String toString() {
        return "CallCounts[calls=" + calls() + ", failures=" + failures() + ", inFlight="
                + inFlight + ", waitNanos=" + waitNanos + ", pythonNanos=" + pythonNanos + "]";
    }
}
