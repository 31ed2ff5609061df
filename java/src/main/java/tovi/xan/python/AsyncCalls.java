// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.Callable;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.Executor;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.LongAdder;

/**
 * What a runtime keeps for the calls that do not return on their caller's thread: the threads
 * that run {@link PythonFunction#callAsync} and {@link PythonFunction#invokeAsync}, the
 * batching handles made of its functions, and the count of calls in flight that tells those
 * handles whether the runtime is idle. {@link #close()}, run by the runtime's close, fails what
 * waits with {@code IllegalStateException} and lets the threads end. Thread-safe.
 */
final class AsyncCalls {
    /** Why calls of a closed runtime fail. */
    static final String CLOSED = "the PythonRuntime is closed";
    /** How long an idle thread of the runtime's asynchronous calls lives on. */
    private static final long IDLE_SECONDS = 10;

    private final int threads;
    private final long stackBytes;
    private final LongAdder inFlight = new LongAdder();
    private final AtomicInteger waitingForRoom = new AtomicInteger();
    private final Object lock = new Object();
    /** Open batching handles; guarded by lock. */
    private final Set<BatchingFunction> batchers = new LinkedHashSet<>();
    /** Made at the first asynchronous call; guarded by lock. */
    private ThreadPoolExecutor executor;
    private boolean closed;  // guarded by lock

    /**
     * {@code threads}: how many plain asynchronous calls run at once, at least 1, each on a
     * thread of {@code stackBytes}.
     */
    AsyncCalls(int threads, long stackBytes) {
        this.threads = Math.max(1, threads);
        this.stackBytes = stackBytes;
    }

    /** A call of one of the runtime's functions begins; {@link #ended()} follows it. */
    void started() {
        inFlight.increment();
    }

    /** A call that {@link #started()} is over: batches that wait for room may go. */
    void ended() {
        inFlight.decrement();
        if (waitingForRoom.get() > 0) {
            List<BatchingFunction> open;
            synchronized (lock) {
                open = new ArrayList<>(batchers);
            }
            for (BatchingFunction batcher : open) {
                batcher.wake();
            }
        }
    }

    /**
     * A batching thread waits for the runtime to have room for its batch; {@link
     * #roomFound()} follows. Meanwhile the end of every call wakes the batching handles.
     */
    void waitForRoom() {
        waitingForRoom.incrementAndGet();
    }

    /** A batching thread that {@link #waitForRoom() waited} goes on. */
    void roomFound() {
        waitingForRoom.decrementAndGet();
    }

    /** The calls of the runtime's functions in flight, batches included. */
    long inFlight() {
        return inFlight.sum();
    }

    /**
     * Runs {@code call} on {@code on}, or on the runtime's threads when it is null, and returns
     * its future. Cancelling the future before the call began keeps it from running.
     *
     * @throws IllegalStateException when the runtime is closed
     * @throws java.util.concurrent.RejectedExecutionException when {@code on} refuses the task
     */
    <T> CompletableFuture<T> submit(Callable<T> call, Executor on) {
        AsyncCall<T> task = new AsyncCall<>(call, this);
        if (on != null) {
            requireOpen();
            on.execute(task);
            return task;
        }
        synchronized (lock) {
            requireOpen();
            if (executor == null) {
                executor = new ThreadPoolExecutor(threads, threads, IDLE_SECONDS, TimeUnit.SECONDS,
                        new LinkedBlockingQueue<>(), named("xanpy-async-", stackBytes));
                executor.allowCoreThreadTimeOut(true);
            }
            executor.execute(task);
        }
        return task;
    }

    /**
     * Adds a batching handle, ended by {@link #close()}.
     *
     * @throws IllegalStateException when the runtime is closed
     */
    void register(BatchingFunction batcher) {
        synchronized (lock) {
            requireOpen();
            batchers.add(batcher);
        }
    }

    /** Forgets a batching handle that closed by itself. */
    void unregister(BatchingFunction batcher) {
        synchronized (lock) {
            batchers.remove(batcher);
        }
    }

    /**
     * Refuses new asynchronous calls and batching handles; fails the calls that wait with
     * {@code IllegalStateException}; lets the threads end once their call in flight is over.
     * Idempotent.
     */
    void close() {
        List<BatchingFunction> closing;
        List<Runnable> waiting = new ArrayList<>();
        synchronized (lock) {
            if (closed) {
                return;
            }
            closed = true;
            closing = new ArrayList<>(batchers);
            batchers.clear();
            if (executor != null) {
                executor.getQueue().drainTo(waiting);
                executor.shutdown();
            }
        }
        for (BatchingFunction batcher : closing) {
            batcher.end(CLOSED);
        }
        for (Runnable task : waiting) {
            ((AsyncCall<?>) task).completeExceptionally(new IllegalStateException(CLOSED));
        }
    }

    /**
     * Where a future whose call runs already is cancelled: the Python call running on {@code
     * runner} is interrupted (its caller sees {@link PythonInterruptedException}, which the
     * cancelled future drops). The caller makes sure that {@code runner} still runs that call.
     */
    static void interruptRunning(Thread runner) {
        CallWatch.interruptCallOn(runner);
    }

    private void requireOpen() {
        synchronized (lock) {
            if (closed) {
                throw new IllegalStateException(CLOSED);
            }
        }
    }

    private void dequeue(AsyncCall<?> task) {
        synchronized (lock) {
            if (executor != null) {
                executor.remove(task);
            }
        }
    }

    /**
     * A factory of daemon threads named {@code prefix} and a number, of {@code stackBytes}
     * each (0: the JVM's default).
     */
    static ThreadFactory named(String prefix, long stackBytes) {
        AtomicInteger count = new AtomicInteger();
        return body -> {
            Thread thread = new Thread(null, body, prefix + count.incrementAndGet(), stackBytes);
            thread.setDaemon(true);
            return thread;
        };
    }

    /** A call and its future: cancelled before it began, it never runs. */
    private static final class AsyncCall<T> extends CompletableFuture<T> implements Runnable {
        private final Callable<T> body;
        private final AsyncCalls owner;
        private volatile Thread runner;  // while it runs

        AsyncCall(Callable<T> body, AsyncCalls owner) {
            this.body = body;
            this.owner = owner;
        }

        @Override
        public void run() {
            if (isDone()) {
                return;  // cancelled, or failed by the runtime's close
            }
            runner = Thread.currentThread();
            try {
                complete(body.call());
            } catch (Throwable e) {
                completeExceptionally(e);
            } finally {
                synchronized (this) {
                    runner = null;  // a cancel from now on interrupts nothing
                }
            }
        }

        @Override
        public boolean cancel(boolean mayInterruptIfRunning) {
            boolean cancelled = super.cancel(mayInterruptIfRunning);
            if (cancelled) {
                owner.dequeue(this);
                synchronized (this) {  // the runner cannot move on to another call meanwhile
                    Thread running = runner;
                    if (running != null) {
                        interruptRunning(running);
                    }
                }
            }
            return cancelled;
        }
    }
}
