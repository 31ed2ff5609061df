// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.LockSupport;

/**
 * Watches the Python calls that Java threads are in, and interrupts a call whose caller was
 * interrupted ({@link Thread#interrupt()}), whose deadline passed, or that a bounded stop gives
 * up on: the Python code then raises {@code xanpy.Interrupted} (a {@code KeyboardInterrupt}) at
 * its next bytecode, and the Java call throws {@link PythonInterruptedException} or {@link
 * PythonTimeoutException}.
 *
 * <p>Java has no callback for an interrupt, so one daemon thread looks at the calls in flight
 * every {@link #PERIOD_NANOS}, and parks while none has been for a second. A call costs two
 * volatile writes and a compare-and-set on a record of its thread's own. Each thread that runs
 * Python calls has one {@link Running} record, in which the call's state is one number: the
 * call's sequence number and its phase, so that the watcher can tell a call it decided to
 * interrupt from the next one on the same thread.
 *
 * <p>A call on an interpreter of the pool is interrupted from inside that interpreter, whose
 * lock its call may keep for long in C code: the watcher hands it to that interpreter's
 * {@link PoolInterrupters} thread, which waits for the lock, so that neither the watcher nor
 * the calls on other interpreters wait for it. Code other than the caller cancels a running
 * call with {@link #interruptCallOn(Thread)} (the thread that runs it, or waits for it on a
 * call thread), or, for a call run on another thread through {@link #run} with a {@link
 * Request}, with {@link Request#interrupt()}, which also keeps a call that has not begun from
 * running.
 */
final class CallWatch {
    /** How often the watcher looks at the calls in flight. */
    static final long PERIOD_NANOS = TimeUnit.MILLISECONDS.toNanos(10);
    /** Scans without a call in flight after which the watcher parks until a call begins. */
    private static final int IDLE_SCANS = 100;

    /** Phases of a record's state (its low two bits). */
    private static final long IDLE = 0;
    private static final long IN_CALL = 1;
    private static final long DELIVERED = 2;

    /** Why a call was interrupted. */
    static final int NONE = 0;
    static final int INTERRUPTED = 1;
    static final int TIMED_OUT = 2;

    private static final ThreadLocal<Running> CURRENT =
            ThreadLocal.withInitial(CallWatch::register);
    private static final Object REGISTRY = new Object();
    /** Every live thread's record; replaced, never changed; guarded by REGISTRY for writes. */
    private static volatile Running[] records = new Running[0];
    private static Thread watcher;  // guarded by REGISTRY
    /** Set by the watcher before it parks for good; a call that begins wakes it. */
    private static volatile boolean watcherParked;

    static {
        NativeCalls.isCurrent(0);  // loads the library, as the natives below need
    }

    private CallWatch() {}

    /** A caller's side of a call that runs on a call thread (a call thread's call may be one). */
    static class Request {
        final boolean timed;
        final long deadline;
        /** Whether the caller was interrupted while it waited. */
        volatile boolean interrupted;

        Request(boolean timed, long deadline) {
            this.timed = timed;
            this.deadline = deadline;
        }

        /**
         * Interrupts the call: called by the waiting caller when it is interrupted, or by
         * {@link #interruptCallOn} for it. A call that has not begun will not run.
         */
        void interrupt() {
            interrupted = true;
            wakeWatcher();
        }
    }

    /** The calls of one thread that runs Python calls. */
    static final class Running {
        final Thread thread;
        /** A virtual thread's calls may run on another carrier thread each. */
        final boolean virtual;
        /** The Python thread id of the call's OS thread; written before state. */
        long pythonThreadId;
        /** Sequence number times 4 plus the phase. */
        final AtomicLong state = new AtomicLong();
        /** Nesting depth; the owner thread's only. */
        int depth;
        /** The request of the call this thread waits for on a call thread; null: none. */
        volatile Request waitingOn;
        /** The call's deadline (System.nanoTime()), when timed; written before state. */
        long deadline;
        boolean timed;
        /** The caller's side when the call runs on a call thread, else null; ditto. */
        Request request;
        /** Whether the call runs on the interpreter pool; ditto. */
        boolean pooled;
        /** The state of a pooled call whose interrupt a {@link PoolInterrupters} thread is
         *  sending; 0: none. One at a time, so that the watcher does not queue it again
         *  while that thread waits for the interpreter's lock. */
        volatile long poolAsked;
        /** Why the watcher interrupted the call; written before the DELIVERED phase. */
        int reason;
        /** The state of the call that others asked to interrupt ({@link #interruptCallOn}, a
         *  bounded stop), so that the ask never reaches a later call; 0: none. */
        volatile long askedFor;

        Running(Thread thread, long pythonThreadId) {
            this.thread = thread;
            this.virtual = thread.getClass().getName().equals("java.lang.VirtualThread");
            this.pythonThreadId = pythonThreadId;
        }
    }

    /** A body of a call: what runs inside Python. */
    interface Body<T> {
        T call();
    }

    /**
     * Runs {@code body} on this thread as a watched call of a caller that is this thread
     * ({@code request} null) or waits for it on another ({@code request} its side), with a
     * deadline when {@code timed}; {@code pooled} when it runs on the interpreter pool. A call
     * that its caller's interrupt or its deadline ends throws {@link PythonInterruptedException}
     * or {@link PythonTimeoutException}; a caller interrupted before the call began gets the
     * first at once, a call whose deadline passed before it began the second.
     */
    static <T> T run(Request request, boolean pooled, boolean timed, long deadline,
            Body<T> body) {
        if (request != null ? request.interrupted : Thread.currentThread().isInterrupted()) {
            throw notBegun();
        }
        if (timed && System.nanoTime() - deadline >= 0) {  // it waited for a call thread
            throw notBegunInTime();
        }
        Running running = enter(request, pooled, timed, deadline);
        T result;
        try {
            result = body.call();
        } catch (PythonException e) {
            throw translated(leave(running), e);
        } catch (RuntimeException | Error e) {
            leave(running);
            throw e;
        }
        leave(running);
        return result;
    }

    /** Throws {@link PythonInterruptedException} when this thread's interrupt status is set. */
    static void checkNotInterrupted() {
        if (Thread.currentThread().isInterrupted()) {
            throw notBegun();
        }
    }

    /**
     * Interrupts the Python call that {@code thread} runs (or waits for on a call thread), if
     * any: its Python code raises at its next bytecode and the call throws {@link
     * PythonInterruptedException}. For the cancellation of a call by others than its caller.
     *
     * @return whether {@code thread} was inside a watched call
     */
    static boolean interruptCallOn(Thread thread) {
        for (Running running : records) {
            if (running.thread == thread) {
                Request waiting = running.waitingOn;
                if (waiting != null) {  // its call runs, or waits to run, on a call thread
                    waiting.interrupt();
                    return true;
                }
                return ask(running);
            }
        }
        return false;
    }

    /** The calling thread's record, made at its first use. */
    static Running current() {
        return CURRENT.get();
    }

    /** Asks for an interrupt of every call in flight; returns whether there was any. */
    static boolean interruptAll() {
        boolean any = false;
        for (Running running : records) {
            any |= ask(running);
        }
        return any;
    }

    /**
     * Waits until no watched call is in flight, at most until {@code deadline}
     * (System.nanoTime()). Returns whether none is.
     */
    static boolean awaitNoCalls(long deadline) {
        for (;;) {
            boolean any = false;
            for (Running running : records) {
                any |= phase(running.state.get()) != IDLE;
            }
            if (!any) {
                return true;
            }
            long left = deadline - System.nanoTime();
            if (left <= 0) {
                return false;
            }
            LockSupport.parkNanos(Math.min(left, TimeUnit.MILLISECONDS.toNanos(1)));
        }
    }

    private static boolean ask(Running running) {
        long state = running.state.get();
        if (phase(state) != IN_CALL) {
            return phase(state) != IDLE;
        }
        running.askedFor = state;
        wakeWatcher();
        return true;
    }

    /** The exception of a call whose deadline passed before it began. */
    static PythonTimeoutException notBegunInTime() {
        return new PythonTimeoutException("xanpy.Interrupted",
                "the deadline passed before the call began", "");
    }

    /** The exception of a call whose caller was interrupted before it began. */
    static PythonInterruptedException notBegun() {
        return new PythonInterruptedException("xanpy.Interrupted",
                "the calling thread was interrupted before the call began", "");
    }

    private static RuntimeException translated(int reason, PythonException e) {
        if (reason == NONE) {
            return e;
        }
        PythonException replaced = reason == TIMED_OUT
                ? new PythonTimeoutException(e.pythonType(), e.pythonMessage(),
                        e.pythonTraceback())
                : new PythonInterruptedException(e.pythonType(), e.pythonMessage(),
                        e.pythonTraceback());
        replaced.initCause(e);
        return replaced;
    }

    private static long phase(long state) {
        return state & 3;
    }

    private static Running enter(Request request, boolean pooled, boolean timed,
            long deadline) {
        Running running = CURRENT.get();
        if (running.depth++ > 0) {
            return running;  // nested: the outermost call is the one watched
        }
        running.request = request;
        running.pooled = pooled;
        running.timed = timed;
        running.deadline = deadline;
        if (running.virtual) {
            running.pythonThreadId = pythonThreadId();  // the carrier it is pinned to now
        }
        long next = ((running.state.get() >>> 2) + 1) << 2;
        running.state.set(next | IN_CALL);
        if (watcherParked) {
            wakeWatcher();
        }
        return running;
    }

    /** Ends the call; returns why it was interrupted, or NONE. */
    private static int leave(Running running) {
        if (--running.depth > 0) {
            return NONE;
        }
        running.request = null;  // a call thread's call is its request: keep nothing of it
        for (;;) {
            long state = running.state.get();
            if (phase(state) == IN_CALL) {
                if (running.state.compareAndSet(state, state - IN_CALL)) {
                    return NONE;
                }
                continue;  // the watcher claimed it just now
            }
            // Claimed and sent under the interpreter lock: drop the interrupt should the
            // Python code have ended before raising it (a pooled call's end dropped it).
            int reason = running.reason;
            if (!running.pooled) {
                dropInterrupt(running.pythonThreadId);
            }
            running.state.set(state - DELIVERED);
            return reason;
        }
    }

    /**
     * Claims the call {@code state} names for an interrupt, unless it ended; called by the
     * native side of {@link #interrupt} with the interpreter lock held, so that a call either
     * ends unclaimed or is claimed with its interrupt sent.
     */
    static boolean claim(Running running, long state) {
        return running.state.compareAndSet(state, state - IN_CALL + DELIVERED);
    }

    private static Running register() {
        Running running = new Running(Thread.currentThread(), pythonThreadId());
        synchronized (REGISTRY) {
            Running[] now = records;
            Running[] grown = Arrays.copyOf(now, now.length + 1);
            grown[now.length] = running;
            records = grown;
            if (watcher == null) {
                watcher = new Thread(CallWatch::watch, "xanpy-call-watch");
                watcher.setDaemon(true);
                watcher.start();
            }
        }
        return running;
    }

    private static void wakeWatcher() {
        watcherParked = false;
        Thread thread;
        synchronized (REGISTRY) {
            thread = watcher;
        }
        LockSupport.unpark(thread);
    }

    private static void watch() {
        int idleScans = 0;
        for (;;) {
            if (scanQuietly()) {
                idleScans = 0;
            } else if (++idleScans >= IDLE_SCANS) {
                watcherParked = true;
                if (!scanQuietly()) {  // a call that began before the flag was set shows here
                    LockSupport.park();
                }
                watcherParked = false;
                idleScans = 0;
                continue;
            }
            LockSupport.parkNanos(PERIOD_NANOS);
        }
    }

    // scan(), going on after what it throws (an OutOfMemoryError, say) as after a busy scan.
    private static boolean scanQuietly() {
        try {
            return scan();
        } catch (RuntimeException | Error e) {
            return true;
        }
    }

    // Interrupts the calls due for it and forgets the records of threads that ended. Returns
    // whether any call was in flight.
    private static boolean scan() {
        boolean any = false;
        List<Running> ended = null;
        long now = System.nanoTime();
        for (Running running : records) {
            long state = running.state.get();
            if (phase(state) == IDLE) {
                if (!running.thread.isAlive()) {
                    if (ended == null) {
                        ended = new ArrayList<>();
                    }
                    ended.add(running);
                }
                continue;
            }
            any = true;
            if (phase(state) != IN_CALL) {
                continue;
            }
            int reason = dueReason(running, state, now);
            if (reason != NONE && running.pooled) {
                askPooled(running, state, reason);
            } else if (reason != NONE) {
                running.reason = reason;  // read once the claim is seen
                // Refused (-1) when a stop no longer lets it in: the next scan tries again.
                interrupt(running, running.pythonThreadId, state);
            }
        }
        if (ended != null) {
            forget(ended);
        }
        return any;
    }

    // Hands the interrupt of the pooled call `state` to its interpreter's interrupter, unless
    // one is on its way; a call that holds no interpreter yet (it waits for one) is asked again
    // by a later scan, as is one that the interrupter found elsewhere.
    private static void askPooled(Running running, long state, int reason) {
        if (running.poolAsked == state) {
            return;
        }
        long id = running.pythonThreadId;
        int interpreter = pooledInterpreter(id);
        if (interpreter < 0) {
            return;
        }
        running.reason = reason;  // read once the claim is seen
        running.poolAsked = state;
        PoolInterrupters.send(interpreter, () -> {
            if (interruptPooled(running, id, state, interpreter) != 1) {
                running.poolAsked = 0;
            }
        });
    }

    private static int dueReason(Running running, long state, long now) {
        Request request = running.request;
        boolean interrupted = request != null ? request.interrupted
                : running.thread.isInterrupted();
        if (interrupted || running.askedFor == state) {
            return INTERRUPTED;
        }
        return running.timed && now - running.deadline >= 0 ? TIMED_OUT : NONE;
    }

    private static void forget(List<Running> ended) {
        synchronized (REGISTRY) {
            List<Running> kept = new ArrayList<>();
            for (Running running : records) {
                if (!ended.contains(running)) {
                    kept.add(running);
                }
            }
            records = kept.toArray(new Running[0]);
        }
    }

    /** The calling thread's id in Python's thread states. */
    private static native long pythonThreadId();

    /**
     * Takes the interpreter lock and there, when {@link #claim} claims the call {@code state}
     * of {@code running}, sends an interrupt to its Python thread {@code id} in the main
     * interpreter.
     * Returns 1 when claimed, 0 when not (the call ended), -1 when no interpreter runs or a
     * stop no longer lets it in. Waits for the interpreter lock.
     */
    private static native int interrupt(Running running, long id, long state);

    /** The interpreter of the pool that the Python thread {@code id} is in a call on, or -1. */
    private static native int pooledInterpreter(long id);

    /**
     * Inside interpreter {@code interpreter} of the pool, under its lock, when the Python thread
     * {@code id} is in a call there and {@link #claim} claims the call {@code state} of {@code
     * running}, sends it an interrupt. Returns 1 when claimed, 0 when not, -1 when the thread is
     * in no call there or no pool runs. Waits for that interpreter's lock.
     */
    private static native int interruptPooled(Running running, long id, long state,
            int interpreter);

    /** Drops an interrupt sent to the Python thread {@code id} that it has not raised. */
    private static native void dropInterrupt(long id);

    /** Whether the calling thread is inside a call into Python. */
    static native boolean insideCall();

    /** Makes the running interpreter ready for interrupts (its exception, time.sleep). */
    static native void prepare();

    /** Ends the open runtime's epoch: its new calls are refused, those in flight go on. */
    static native void endEpoch();
}
