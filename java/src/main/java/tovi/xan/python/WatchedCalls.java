// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.time.Duration;
import java.util.Objects;

/**
 * The one path of the calls of {@link PythonFunction} and {@link PythonObject}: a call runs
 * where its runtime's calls run (on the calling thread, or on a call thread), watched by
 * {@link CallWatch} for interrupts and its deadline, and counted in its function's {@link
 * CallStats} with the time it waited to get into Python and the time inside. The path on the
 * calling thread makes no object per call.
 */
final class WatchedCalls {
    private WatchedCalls() {}

    /**
     * Runs {@code body} for {@code runtime} as a watched call with a deadline {@code
     * timeoutNanos} after now (0: none), counted in {@code stats} (null: not counted).
     */
    static <T> T run(PythonRuntime runtime, CallStats stats, long timeoutNanos,
            CallWatch.Body<T> body) {
        CallThreads threads = runtime.callThreads();
        boolean pooled = runtime.config().interpreters() > 1;
        boolean timed = timeoutNanos != 0;
        long deadline = timed ? System.nanoTime() + timeoutNanos : 0;
        long asked = stats != null ? stats.start() : 0;
        CallOutcome outcome = CallOutcome.ERROR;
        long entered = 0;
        try {
            T result;
            if (threads == null) {
                try {
                    result = CallWatch.run(null, pooled, timed, deadline, body);
                } finally {
                    entered = NativeCalls.takeEnteredNanos();
                }
            } else {
                CallWatch.checkNotInterrupted();
                Handed<T> call = new Handed<>(pooled, timed, deadline, body);
                // Where CallWatch.interruptCallOn(this thread) finds the call.
                CallWatch.Running caller = CallWatch.current();
                caller.waitingOn = call;
                try {
                    result = threads.run(call);
                } finally {
                    caller.waitingOn = null;
                    entered = call.entered();
                }
            }
            outcome = CallOutcome.SUCCESS;
            return result;
        } catch (RuntimeException | Error e) {
            outcome = CallOutcome.of(e);
            throw e;
        } finally {
            if (stats != null) {
                stats.finish(outcome, asked, entered, System.nanoTime());
            }
        }
    }

    /**
     * The nanoseconds of a handle's {@code timeout}, capped at centuries (no deadline in
     * practice, no overflow); throws IllegalArgumentException unless it is above zero.
     */
    static long timeoutNanos(Duration timeout) {
        Objects.requireNonNull(timeout, "timeout");
        if (timeout.isNegative() || timeout.isZero()) {
            throw new IllegalArgumentException("the timeout must be above zero: " + timeout);
        }
        try {
            return Math.min(timeout.toNanos(), Long.MAX_VALUE / 2);
        } catch (ArithmeticException e) {
            return Long.MAX_VALUE / 2;
        }
    }

    /**
     * A watched call for a call thread, its own request: what CallWatch.run takes in one
     * object.
     */
    private static final class Handed<T> extends CallThreads.Call<T> {
        private final boolean pooled;
        private final CallWatch.Body<T> body;

        Handed(boolean pooled, boolean timed, long deadline, CallWatch.Body<T> body) {
            super(timed, deadline);
            this.pooled = pooled;
            this.body = body;
        }

        @Override
        T call() {
            return CallWatch.run(this, pooled, timed, deadline, body);
        }
    }
}
