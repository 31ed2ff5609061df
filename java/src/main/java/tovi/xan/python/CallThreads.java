// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.ArrayDeque;
import java.util.concurrent.Callable;
import java.util.concurrent.atomic.AtomicIntegerArray;
import java.util.concurrent.locks.LockSupport;

/**
 * The runtime's own threads that calls run on, each with the stack size the config asks for.
 *
 * <p>With one interpreter, a call thread that finds several calls waiting runs them one after
 * another inside one entry into Python ({@link NativeCalls#runBatch}), so that callers on many
 * threads cost one hand-over of the interpreter lock per batch instead of one per call. In pool
 * mode each call enters an interpreter of the pool by itself (the main interpreter's lock would
 * only be in the way), so the call threads run in parallel.
 *
 * <p>Waking a parked thread on another core takes tens of microseconds on a virtual machine
 * (about 25 on the one this was measured on), twice per call: as long as a short model call.
 * So with more than one processor both sides spin a little before they park: an idle call
 * thread polls its slot for {@link #IDLE_SPIN_NANOS} after its last call, and a caller watches
 * for its result for {@link #RESULT_SPIN_NANOS}, as long as the spinning callers and the call
 * threads together leave no more threads running than there are processors (spinners on a
 * busy processor only hold up the thread they wait for). Either costs at most that much
 * processor time per call, outside Python and without any lock held.
 *
 * <p>A call goes to the idle call thread that became idle last, straight into its own slot:
 * with few callers the same one or two threads serve them, still spinning (no wake-up), while
 * the others park and stay parked. A call thread counts as idle from the moment its call's
 * result is set, before its caller can make the next call. Only when every call thread is busy
 * does a call wait on the shared queue, which a call thread empties before it is idle again.
 *
 * <p>Between two spinning threads on different cores the hand-over's cost is the cache lines
 * that travel, 0.1 to 0.2 us each on a virtual machine, so the path of a call that finds its
 * thread idle takes no lock and touches few of them: the caller claims the call thread with one
 * compare-and-set on its slot, which then holds the call itself (one object with all the call
 * needs); the call thread makes itself idle with a plain ordered store and then writes the
 * outcome, its entry time (read from memory, not by a native call) and the state into that
 * object, which the caller watches; neither side unparks the other unless it parked. What the
 * caller changes on every call (the count of spinning callers) lies on a cache line of its
 * own, and the call thread takes the queue's lock after a call only while a caller queues or
 * a call waits: beside each other, the two had cost one more line's trip per call.
 */
final class CallThreads {
    /** Calls one entry into Python runs at most, so that a waiting stop is not held up long. */
    private static final int BATCH = 64;
    /** How long an idle call thread polls its slot before it parks. */
    private static final long IDLE_SPIN_NANOS = 50_000;
    /** How long a caller watches for its result before it parks. */
    private static final long RESULT_SPIN_NANOS = 100_000;
    /** Spin rounds between two reads of the clock. */
    private static final int SPINS_PER_CLOCK = 8;
    /** The index of a padded counter's int: a cache line's worth of ints on either side. */
    private static final int PADDED_AT = 16;

    /** A slot's value while its call thread is idle: a caller may claim it. */
    private static final Object IDLE = new Object();
    /** Handed to an idle call thread to look at the queue: a call was queued meanwhile. */
    private static final Object POLL = new Object();
    /** Handed to each idle call thread by shutdown(): it runs what is queued and ends. */
    private static final Object STOP = new Object();
    /**
     * What a call thread puts in its slot as it takes a call: the slot's cache line is then
     * its own while the call runs, and making itself idle at the end costs no wait for it.
     */
    private static final Object BUSY = new Object();

    private static final VarHandle SLOT;
    private static final VarHandle LAST_IDLE;

    static {
        try {
            MethodHandles.Lookup lookup = MethodHandles.lookup();
            SLOT = lookup.findVarHandle(Worker.class, "slot", Object.class);
            LAST_IDLE = lookup.findVarHandle(CallThreads.class, "lastIdle", Worker.class);
        } catch (ReflectiveOperationException e) {
            throw new ExceptionInInitializerError(e);
        }
    }

    private final long epoch;
    private final boolean batching;
    private final boolean idleSpin;
    /** Callers that may spin for their result at once; 0: none. */
    private final int maxSpinners;
    /**
     * Callers spinning now: the int at {@link #PADDED_AT}, with a cache line's worth of the
     * array's own ints on either side, so that it shares its line with nothing else. Each call
     * changes it twice on the caller's core; beside the lock, which a call thread took after
     * each call, it cost one line's trip between the two cores on each call's way back.
     */
    private final AtomicIntegerArray spinners = new AtomicIntegerArray(2 * PADDED_AT + 1);
    /**
     * Callers between finding every call thread busy and having queued their call, at {@link
     * #PADDED_AT} alike: call threads read it after each call.
     */
    private final AtomicIntegerArray queueing = new AtomicIntegerArray(2 * PADDED_AT + 1);
    private final Worker[] workers;
    /** The call thread that became idle last (it may be busy again by now); null at first. */
    private volatile Worker lastIdle;
    /** Guards {@link #queue}, and {@link #shutdown}'s hand-over against queueing. */
    private final Object lock = new Object();
    /** Calls that found every call thread busy, in order of arrival. */
    private final ArrayDeque<Call<?>> queue = new ArrayDeque<>();
    /** The queue's length, written under the lock, read by call threads without it. */
    private volatile int queued;
    private volatile boolean shutdown;

    /** One call thread: the slot a call is handed to it in, and whether it is parked. */
    private static final class Worker {
        final Thread thread;
        /**
         * IDLE while idle; a caller replaces that with its Call (or POLL, or STOP) by a
         * compare-and-set, the thread then with BUSY, and only the thread sets IDLE again.
         */
        volatile Object slot = IDLE;
        /** Set by the thread before it parks: a caller that fills the slot then unparks it. */
        volatile boolean parked;
        /** When the thread last became idle (System.nanoTime()); the thread's own, read racily. */
        long idleSince;

        Worker(Thread thread) {
            this.thread = thread;
        }
    }

    /**
     * What a call thread keeps for itself while it serves, made on it: apart from its {@link
     * Worker}, whose cache line callers read and write.
     */
    private static final class Serving {
        final Worker worker;
        /** The next call of the current batch. */
        Call<?> pending;
        /** Runs the calls of a batch from {@link #pending} on. */
        final Runnable batch;
        /** The thread's entry time, read here after each call; null: read by a native call. */
        final ByteBuffer entry;

        Serving(CallThreads threads, Worker worker, ByteBuffer entry) {
            this.worker = worker;
            this.batch = () -> threads.runBatch(this);
            this.entry = entry;
        }
    }

    /**
     * A call to run on a call thread, and its outcome once run: made by the caller, run by a
     * call thread ({@link #call()}), read by the caller after {@link CallThreads#run(Call)}
     * returned or threw. A subclass holds what the call needs itself, so that the call thread
     * finds it in one object.
     *
     * @param <T> the call's result type
     */
    abstract static class Call<T> extends CallWatch.Request {
        private static final int WAITING = 0;
        private static final int DONE = 1;

        /** The caller's side of a watched call (this call itself, or another), else null. */
        private final CallWatch.Request request;
        /** The outcome; written by the call thread before {@link #state} says DONE. */
        private Object value;
        private Throwable thrown;
        private long entered;
        /** WAITING (0) as made: no volatile write on the caller's way to the hand-over. */
        private volatile int state;
        /** The caller, once it parks for the outcome; the call thread then unparks it. */
        private volatile Thread waiter;

        /** A call, watched with {@code request} unless that is null. */
        Call(CallWatch.Request request) {
            super(false, 0);
            this.request = request;
        }

        /**
         * A watched call that is its own request (one object less to hand over), with {@code
         * deadline} when {@code timed}.
         */
        Call(boolean timed, long deadline) {
            super(timed, deadline);
            this.request = this;
        }

        /** What runs on the call thread. */
        abstract T call() throws Exception;

        /** The caller's side of a watched call, or null. */
        final CallWatch.Request request() {
            return request;
        }

        /**
         * When the call got into Python, as {@link NativeCalls#takeEnteredNanos} tells it on
         * the call thread right after it; 0 when it did not, or did not run.
         */
        final long entered() {
            return entered;
        }

        final boolean done() {
            return state == DONE;
        }

        // On the call thread: the outcome, then the state that makes it visible, then the
        // caller woken if it parked (read after the state's store: a caller that parks sees it).
        final void finish(Object result, Throwable failure, long enteredNanos) {
            value = result;
            thrown = failure;
            entered = enteredNanos;
            state = DONE;
            Thread parkedCaller = waiter;
            if (parkedCaller != null) {
                LockSupport.unpark(parkedCaller);
            }
        }

        @SuppressWarnings("unchecked")
        final T outcome() {
            if (thrown != null) {
                throw rethrow(thrown, "a call thread failed");
            }
            return (T) value;
        }
    }

    /** A call of a {@code Callable}. */
    private static final class Task<T> extends Call<T> {
        private final Callable<T> task;

        Task(Callable<T> task, CallWatch.Request request) {
            super(request);
            this.task = task;
        }

        @Override
        T call() throws Exception {
            return task.call();
        }
    }

    /** Starts {@code count} threads; {@code batching} runs waiting calls in one entry. */
    CallThreads(int count, long stackBytes, long epoch, boolean batching) {
        this.epoch = epoch;
        this.batching = batching;
        int processors = Runtime.getRuntime().availableProcessors();
        this.idleSpin = processors > 1;
        this.maxSpinners = Math.max(0, processors - count);
        this.workers = new Worker[count];
        for (int i = 0; i < count; ++i) {
            Worker[] made = new Worker[1];
            Thread thread = new Thread(null, () -> work(made[0]), "xanpy-call-" + (i + 1),
                    stackBytes);
            made[0] = new Worker(thread);
            thread.setDaemon(true);
            workers[i] = made[0];
        }
        for (Worker worker : workers) {
            worker.thread.start();
        }
    }

    /**
     * Runs {@code task} on a call thread and returns its result; what it throws is thrown here
     * as it is. Waits for the task even when the caller is interrupted (a call inside Python
     * cannot be abandoned) and then leaves the caller's interrupt flag set.
     *
     * @throws IllegalStateException once {@link #shutdown()} ran
     */
    <T> T run(Callable<T> task) {
        return run(new Task<>(task, null));
    }

    /**
     * {@link #run(Callable)} for a watched call: when the caller is interrupted, a task still
     * queued is dropped (throwing {@link PythonInterruptedException}), else {@code request}
     * hears of it, once; past the request's deadline a task still queued is dropped too.
     */
    <T> T run(Callable<T> task, CallWatch.Request request) {
        return run(new Task<>(task, request));
    }

    /**
     * Runs {@code call} on a call thread, as {@link #run(Callable, CallWatch.Request)} with
     * its own request; afterwards {@link Call#entered()} tells when it got into Python.
     */
    <T> T run(Call<T> call) {
        if (shutdown || !dispatch(call)) {
            throw new IllegalStateException("the PythonRuntime is closed");
        }
        if (!call.done()) {
            spinUntilDone(call);
            if (!call.done()) {
                awaitParked(call);
            }
        }
        return call.outcome();
    }

    /** Refuses new tasks; those queued still run (and are refused by the stopped runtime). */
    void shutdown() {
        synchronized (lock) {
            shutdown = true;
        }
        // A thread busy now sees the flag when its call ends.
        for (Worker worker : workers) {
            claim(worker, STOP);
        }
    }

    // Hands `call` to the idle call thread that became idle last, or queues it when all are
    // busy. False (nothing done) once shutdown() ran.
    private boolean dispatch(Call<?> call) {
        Worker last = lastIdle;
        if (last != null && claim(last, call)) {
            return true;
        }
        for (Worker idle; (idle = latestIdle()) != null;) {
            if (claim(idle, call)) {
                return true;
            }
        }
        queueing.incrementAndGet(PADDED_AT);
        try {
            synchronized (lock) {
                if (shutdown) {
                    return false;
                }
                queue.addLast(call);
                queued = queue.size();
            }
        } finally {
            queueing.decrementAndGet(PADDED_AT);
        }
        // A thread that became idle before it could see the call queued takes it now (one
        // that is busy looks at the queue when its call ends).
        for (Worker idle; (idle = latestIdle()) != null;) {
            if (claim(idle, POLL)) {
                break;
            }
        }
        return true;
    }

    // Puts `handed` in the slot of `worker` if it is idle, waking it if parked.
    private static boolean claim(Worker worker, Object handed) {
        // Read first: a failed compare-and-set would take the line from the busy thread.
        if (worker.slot != IDLE || !SLOT.compareAndSet(worker, IDLE, handed)) {
            return false;
        }
        if (worker.parked) {
            LockSupport.unpark(worker.thread);
        }
        return true;
    }

    // The idle call thread that became idle last, or null when none is idle now.
    private Worker latestIdle() {
        Worker latest = null;
        for (Worker worker : workers) {
            if (worker.slot == IDLE && (latest == null || worker.idleSince - latest.idleSince > 0)) {
                latest = worker;
            }
        }
        return latest;
    }

    // The first queued call, taken off the queue; null when there is none.
    private Call<?> pollQueued() {
        synchronized (lock) {
            Call<?> first = queue.pollFirst();
            if (first != null) {
                queued = queue.size();
            }
            return first;
        }
    }

    // Takes `call` off the queue if it still waits there (it will never run then).
    private boolean unqueue(Call<?> call) {
        synchronized (lock) {
            if (!queue.remove(call)) {
                return false;
            }
            queued = queue.size();
            return true;
        }
    }

    private void work(Worker me) {
        ByteBuffer entry;
        try {
            entry = NativeCalls.enteredNanosBuffer().order(ByteOrder.nativeOrder());
        } catch (RuntimeException | Error e) {
            entry = null;  // no direct buffers here: the native call serves
        }
        Serving own = new Serving(this, me, entry);
        for (;;) {
            Object handed = nextHanded(me);
            SLOT.setRelease(me, BUSY);
            if (handed == STOP) {
                Call<?> left = pollQueued();
                while (left != null) {
                    left = runCall(own, left, true);  // the next one, taken off the queue
                }
                return;
            }
            Call<?> first = handed == POLL ? pollQueued() : (Call<?>) handed;
            if (first == null) {
                becomeIdle(me);  // another call thread took it first
                continue;
            }
            // A call alone runs through its own entry into Python; the calls queued meanwhile
            // share one.
            own.pending = runCall(own, first, false);
            while (own.pending != null) {
                try {
                    if (batching) {
                        NativeCalls.runBatch(epoch, own.batch);
                    } else {
                        runBatch(own);
                    }
                } catch (RuntimeException | Error e) {
                    // Thrown by the batch's entry, outside any call (each call keeps its own
                    // for its caller), e.g. an OutOfMemoryError: the calls left run each
                    // through its own entry.
                    runBatch(own);
                }
            }
        }
    }

    // Runs the calls of a batch from the pending one, up to BATCH of them (the next one then
    // stays pending for the next entry).
    private void runBatch(Serving own) {
        for (int done = 0; done < BATCH && own.pending != null; ++done) {
            own.pending = runCall(own, own.pending, false);
        }
    }

    // Runs `call` on `me` and hands its outcome back. Returns the next queued call, which `me`
    // runs next, or null with `me` idle: idle before the outcome is out, so that the caller's
    // next call finds it (unless `stopping`). Throws nothing.
    private Call<?> runCall(Serving own, Call<?> call, boolean stopping) {
        Worker me = own.worker;
        Object value = null;
        Throwable thrown = null;
        try {
            value = call.call();
        } catch (Throwable e) {
            thrown = e;
        }
        long entered = takeEntered(own);
        // Asked under the lock even when the queue is empty while a caller is queueing: it is
        // waited for, and its call joins this batch instead of waking this thread again for
        // an entry of its own (which costs callers on many threads a third of their rate).
        // With nobody queueing the lock is left alone: a lone caller's calls pay no atomic
        // operation here, on their way back.
        Call<?> next = queueing.get(PADDED_AT) != 0 || queued != 0 ? pollQueued() : null;
        if (next != null || stopping) {
            call.finish(value, thrown, entered);
            return next;
        }
        SLOT.setRelease(me, IDLE);
        if (lastIdle != me) {
            LAST_IDLE.setRelease(this, me);
        }
        call.finish(value, thrown, entered);
        recheck(me);
        return null;
    }

    // When the call that its thread just ran got into Python (0: it did not); forgotten here.
    private static long takeEntered(Serving own) {
        ByteBuffer entry = own.entry;
        if (entry == null) {
            return NativeCalls.takeEnteredNanos();
        }
        long entered = entry.getLong(0);
        if (entered != 0) {
            entry.putLong(0, 0);
        }
        return entered;
    }

    // `me` became idle; a call queued, or a stop, that it may have missed meanwhile is handed
    // to it now.
    private void becomeIdle(Worker me) {
        SLOT.setRelease(me, IDLE);
        recheck(me);
    }

    // For `me`, which made itself idle: a call queued or a stop begun before it was seen idle
    // would wait for nobody, so it hands itself POLL or STOP (unless a caller claimed it).
    // Callers queue, then look for idle threads; this thread became idle, then looks at the
    // queue: one of the two sees the other.
    private void recheck(Worker me) {
        VarHandle.fullFence();
        if (queued != 0) {
            SLOT.compareAndSet(me, IDLE, POLL);
        } else if (shutdown) {
            SLOT.compareAndSet(me, IDLE, STOP);
        }
    }

    // What is handed to `me`: its slot polled for IDLE_SPIN_NANOS, then waited for parked.
    private Object nextHanded(Worker me) {
        long start = System.nanoTime();
        me.idleSince = start;
        if (idleSpin) {
            int spins = 0;
            do {
                Object handed = me.slot;
                if (handed != IDLE) {
                    return handed;
                }
                Thread.onSpinWait();
            } while (++spins % SPINS_PER_CLOCK != 0 || System.nanoTime() - start < IDLE_SPIN_NANOS);
        }
        me.parked = true;
        Object handed;
        while ((handed = me.slot) == IDLE) {
            LockSupport.park(this);
            Thread.interrupted();  // only shutdown() ends a call thread
        }
        me.parked = false;
        return handed;
    }

    // Returns once `call` is done or RESULT_SPIN_NANOS have passed; at once when maxSpinners
    // callers spin already.
    private void spinUntilDone(Call<?> call) {
        if (spinners.incrementAndGet(PADDED_AT) <= maxSpinners) {
            long start = System.nanoTime();
            int spins = 0;
            while (!call.done() && (++spins % SPINS_PER_CLOCK != 0
                    || System.nanoTime() - start < RESULT_SPIN_NANOS)) {
                Thread.onSpinWait();
            }
        }
        spinners.decrementAndGet(PADDED_AT);
    }

    // Parks until `call` is done. An interrupt of the caller drops a watched call still queued
    // (PythonInterruptedException) or else reaches it through its request, once; past the
    // request's deadline a call still queued is dropped (PythonTimeoutException). The caller's
    // interrupt flag is set again at the end.
    private void awaitParked(Call<?> call) {
        CallWatch.Request request = call.request();
        boolean timed = request != null && request.timed;
        boolean interrupted = false;
        call.waiter = Thread.currentThread();
        try {
            while (!call.done()) {
                if (timed) {
                    long left = request.deadline - System.nanoTime();
                    if (left > 0) {
                        LockSupport.parkNanos(this, left);
                    } else {
                        if (unqueue(call)) {
                            throw CallWatch.notBegunInTime();
                        }
                        timed = false;  // it runs: the watcher ends it at the deadline
                    }
                } else {
                    LockSupport.park(this);
                }
                if (Thread.interrupted() && !interrupted) {
                    interrupted = true;
                    if (request != null) {
                        if (unqueue(call)) {
                            throw CallWatch.notBegun();
                        }
                        request.interrupt();
                    }
                }
            }
        } finally {
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
        }
    }

    /**
     * Throws what a task threw: as itself when unchecked, else wrapped with {@code what} in an
     * {@code IllegalStateException}. Declared to return one so that callers can {@code throw} it.
     */
    static RuntimeException rethrow(Throwable cause, String what) {
        if (cause instanceof RuntimeException) {
            throw (RuntimeException) cause;
        }
        if (cause instanceof Error) {
            throw (Error) cause;
        }
        throw new IllegalStateException(what, cause);
    }
}
