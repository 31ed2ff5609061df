// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.util.ArrayDeque;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.FutureTask;
import java.util.concurrent.atomic.AtomicInteger;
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
 * thread polls the queue for {@link #IDLE_SPIN_NANOS} after its last call, and a caller watches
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
 */
final class CallThreads {
    /** Calls one entry into Python runs at most, so that a waiting stop is not held up long. */
    private static final int BATCH = 64;
    /** Put on the queue by shutdown(): each thread that takes it puts it back and ends. */
    private static final FutureTask<Void> STOP = new FutureTask<>(() -> null);
    /** How long an idle call thread polls the queue before it parks. */
    private static final long IDLE_SPIN_NANOS = 50_000;
    /** How long a caller watches for its result before it parks. */
    private static final long RESULT_SPIN_NANOS = 100_000;

    private final long epoch;
    private final boolean batching;
    private final boolean idleSpin;
    /** Callers that may spin for their result at once; 0: none. */
    private final int maxSpinners;
    private final AtomicInteger spinners = new AtomicInteger();
    /** Guards {@link #idle}, {@link #queue} and the hand-over of {@link #shutdown}. */
    private final Object lock = new Object();
    /** The idle call threads, the one idle last at the end. */
    private final ArrayDeque<Worker> idle = new ArrayDeque<>();
    /** Calls that found every call thread busy, in order of arrival. */
    private final ArrayDeque<FutureTask<?>> queue = new ArrayDeque<>();
    private volatile boolean shutdown;
    /** The call thread this thread is (null on other threads). */
    private final ThreadLocal<Worker> self = new ThreadLocal<>();

    /** One call thread: the slot a call is handed to it in, and whether it is parked. */
    private static final class Worker {
        final Thread thread;
        /** The next call to run; set by a caller only while the thread is idle. */
        volatile FutureTask<?> slot;
        /** Set by the thread before it parks: a caller that fills the slot then unparks it. */
        volatile boolean parked;
        /** Whether its current call made it idle already (read and written by the thread). */
        boolean released;

        Worker(Thread thread) {
            this.thread = thread;
        }
    }

    /** A call whose call thread counts itself idle just before the result is set. */
    private final class Call<T> extends FutureTask<T> {
        Call(Callable<T> task) {
            super(task);
        }

        @Override
        protected void set(T value) {
            becomeIdle();
            super.set(value);
        }

        @Override
        protected void setException(Throwable thrown) {
            becomeIdle();
            super.setException(thrown);
        }
    }

    /** Starts {@code count} threads; {@code batching} runs waiting calls in one entry. */
    CallThreads(int count, long stackBytes, long epoch, boolean batching) {
        this.epoch = epoch;
        this.batching = batching;
        int processors = Runtime.getRuntime().availableProcessors();
        this.idleSpin = processors > 1;
        this.maxSpinners = Math.max(0, processors - count);
        for (int i = 1; i <= count; ++i) {
            Worker[] made = new Worker[1];
            Thread thread = new Thread(null, () -> work(made[0]), "xanpy-call-" + i, stackBytes);
            made[0] = new Worker(thread);
            thread.setDaemon(true);
            synchronized (lock) {
                idle.addLast(made[0]);
            }
            thread.start();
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
        return run(task, null);
    }

    /**
     * {@link #run(Callable)} for a watched call: when the caller is interrupted, a task still
     * queued is dropped (throwing {@link PythonInterruptedException}), else {@code request}
     * hears of it, once; past the request's deadline a task still queued is dropped too.
     */
    <T> T run(Callable<T> task, CallWatch.Request request) {
        if (shutdown) {
            throw new IllegalStateException("the PythonRuntime is closed");
        }
        FutureTask<T> future = new Call<>(task);
        if (!dispatch(future)) {
            throw new IllegalStateException("the PythonRuntime is closed");
        }
        spinUntilDone(future);
        boolean interrupted = false;
        try {
            for (;;) {
                try {
                    return request == null ? future.get() : request.await(future, queue);
                } catch (InterruptedException e) {
                    boolean first = !interrupted;
                    interrupted = true;
                    if (request != null && first) {
                        if (queue.remove(future)) {
                            throw CallWatch.notBegun();
                        }
                        request.interrupt();
                    }
                } catch (ExecutionException e) {
                    throw rethrow(e.getCause(), "a call thread failed");
                }
            }
        } finally {
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
        }
    }

    /** Refuses new tasks; those queued still run (and are refused by the stopped runtime). */
    void shutdown() {
        synchronized (lock) {
            shutdown = true;
            for (Worker worker : idle) {
                hand(worker, STOP);
            }
            idle.clear();
        }
    }

    // Hands `task` to the idle call thread that became idle last, or queues it when all are
    // busy. False (nothing done) once shutdown() ran.
    private boolean dispatch(FutureTask<?> task) {
        Worker worker;
        synchronized (lock) {
            if (shutdown) {
                return false;
            }
            worker = idle.pollLast();
            if (worker == null) {
                queue.addLast(task);
                return true;
            }
        }
        hand(worker, task);
        return true;
    }

    // Puts `task` in the slot of `worker`, which is out of the idle list, waking it if parked.
    private static void hand(Worker worker, FutureTask<?> task) {
        worker.slot = task;
        if (worker.parked) {
            LockSupport.unpark(worker.thread);
        }
    }

    // On a call thread whose call is about to set its result: it takes the next queued call
    // into its slot, or joins the idle list (or, after shutdown(), is given STOP). Called inside
    // a Call's set, which runs on a call thread only.
    private void becomeIdle() {
        Worker me = self.get();
        if (me != null && !me.released) {
            release(me);
        }
    }

    // `me` (the calling call thread) takes the next queued call or joins the idle list.
    private void release(Worker me) {
        me.released = true;
        synchronized (lock) {
            FutureTask<?> next = queue.pollFirst();
            if (next != null) {
                me.slot = next;
            } else if (shutdown) {
                me.slot = STOP;
            } else {
                idle.addLast(me);
            }
        }
    }

    private void work(Worker me) {
        self.set(me);
        for (;;) {
            FutureTask<?> first = nextTask(me);
            if (first == STOP) {
                return;
            }
            try {
                // A call alone runs through its own entry into Python; the calls handed over
                // meanwhile share one.
                runOne(me, first);
                FutureTask<?> next = me.slot;
                if (next != null && next != STOP) {
                    me.slot = null;
                    if (batching) {
                        NativeCalls.runBatch(epoch, () -> runHanded(me, next));
                    } else {
                        runHanded(me, next);
                    }
                }
            } catch (RuntimeException | Error e) {
                // Thrown outside any task (each task keeps its own for its caller), e.g. an
                // OutOfMemoryError: the thread goes on serving.
            }
        }
    }

    // The call handed to `me`: its slot polled for IDLE_SPIN_NANOS, then waited for parked.
    private FutureTask<?> nextTask(Worker me) {
        if (idleSpin) {
            long start = System.nanoTime();
            do {
                FutureTask<?> task = me.slot;
                if (task != null) {
                    me.slot = null;
                    return task;
                }
                Thread.onSpinWait();
            } while (System.nanoTime() - start < IDLE_SPIN_NANOS);
        }
        me.parked = true;
        FutureTask<?> task;
        while ((task = me.slot) == null) {
            LockSupport.park(this);
            Thread.interrupted();  // only shutdown() ends a call thread
        }
        me.parked = false;
        me.slot = null;
        return task;
    }

    // Returns once `future` is done or RESULT_SPIN_NANOS have passed; at once when maxSpinners
    // callers spin already.
    private void spinUntilDone(FutureTask<?> future) {
        if (spinners.incrementAndGet() <= maxSpinners) {
            long start = System.nanoTime();
            while (!future.isDone() && System.nanoTime() - start < RESULT_SPIN_NANOS) {
                Thread.onSpinWait();
            }
        }
        spinners.decrementAndGet();
    }

    // Runs `first`, then each call handed to `me` meanwhile, up to BATCH calls in all (more
    // stay in its slot for the next entry). Tasks catch what they throw: nothing escapes.
    private void runHanded(Worker me, FutureTask<?> first) {
        runOne(me, first);
        for (int done = 1; done < BATCH; ++done) {
            FutureTask<?> next = me.slot;
            if (next == null || next == STOP) {
                return;
            }
            me.slot = null;
            runOne(me, next);
        }
    }

    // Runs `task` on `me`, which is idle again afterwards even when the task set no result
    // (it was cancelled before it ran).
    private void runOne(Worker me, FutureTask<?> task) {
        me.released = false;
        try {
            task.run();
        } finally {
            if (!me.released) {
                release(me);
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
