package tovi.xan.python;

import java.util.concurrent.Callable;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.FutureTask;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.atomic.AtomicInteger;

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
    private final LinkedBlockingQueue<FutureTask<?>> queue = new LinkedBlockingQueue<>();
    private volatile boolean shutdown;

    /** Starts {@code count} threads; {@code batching} runs waiting calls in one entry. */
    CallThreads(int count, long stackBytes, long epoch, boolean batching) {
        this.epoch = epoch;
        this.batching = batching;
        int processors = Runtime.getRuntime().availableProcessors();
        this.idleSpin = processors > 1;
        this.maxSpinners = Math.max(0, processors - count);
        for (int i = 1; i <= count; ++i) {
            Thread thread = new Thread(null, this::work, "xanpy-call-" + i, stackBytes);
            thread.setDaemon(true);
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
        FutureTask<T> future = new FutureTask<>(task);
        queue.add(future);
        if (shutdown && queue.remove(future)) {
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
                    throw rethrow(e.getCause());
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
        shutdown = true;
        queue.add(STOP);
    }

    private void work() {
        for (;;) {
            FutureTask<?> first;
            try {
                first = nextTask();
            } catch (InterruptedException e) {
                continue;  // only shutdown() ends a call thread
            }
            if (first == STOP) {
                queue.add(STOP);
                return;
            }
            try {
                if (batching) {
                    NativeCalls.runBatch(epoch, () -> runQueued(first));
                } else {
                    first.run();
                }
            } catch (RuntimeException | Error e) {
                // Thrown outside any task (each task keeps its own for its caller), e.g. an
                // OutOfMemoryError while polling: the thread goes on serving.
            }
        }
    }

    // The next task on the queue: polled for IDLE_SPIN_NANOS, then waited for.
    private FutureTask<?> nextTask() throws InterruptedException {
        if (idleSpin) {
            long start = System.nanoTime();
            do {
                FutureTask<?> task = queue.poll();
                if (task != null) {
                    return task;
                }
                Thread.onSpinWait();
            } while (System.nanoTime() - start < IDLE_SPIN_NANOS);
        }
        return queue.take();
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

    // Runs `first`, then whatever else waits, up to BATCH calls in all. Tasks catch what they
    // throw: nothing escapes.
    private void runQueued(FutureTask<?> first) {
        first.run();
        for (int done = 1; done < BATCH; ++done) {
            FutureTask<?> next = queue.poll();
            if (next == null) {
                return;
            }
            if (next == STOP) {
                queue.add(STOP);
                return;
            }
            next.run();
        }
    }

    private static RuntimeException rethrow(Throwable cause) {
        if (cause instanceof RuntimeException) {
            throw (RuntimeException) cause;
        }
        if (cause instanceof Error) {
            throw (Error) cause;
        }
        throw new IllegalStateException("a call thread failed", cause);
    }
}
