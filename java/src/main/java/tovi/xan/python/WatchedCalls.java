// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.time.Duration;
import java.util.Objects;
import java.util.concurrent.Callable;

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
                CallWatch.Request request = new CallWatch.Request(timed, deadline);
                EnteredCall<T> task = new EnteredCall<>(
                        () -> CallWatch.run(request, pooled, timed, deadline, body));
                // Where CallWatch.interruptCallOn(this thread) finds the call.
                CallWatch.Running caller = CallWatch.current();
                caller.waitingOn = request;
                try {
                    result = threads.run(task, request);
                } finally {
                    caller.waitingOn = null;
                    entered = task.entered;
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

    /** A call for a call thread that notes when it got into Python, read after its result. */
    private static final class EnteredCall<T> implements Callable<T> {
        private final CallWatch.Body<T> call;
        volatile long entered;  // written on the call thread before the result; 0: never got in

        EnteredCall(CallWatch.Body<T> call) {
            this.call = call;
        }

        @Override
        public T call() {
            try {
                return call.call();
            } finally {
                entered = NativeCalls.takeEnteredNanos();
            }
        }
    }
}
