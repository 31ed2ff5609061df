// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.lang.reflect.Array;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Iterator;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Executor;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.Condition;
import java.util.concurrent.locks.ReentrantLock;

/**
 * Gathers single-row calls from many threads into calls of one batch function, made by {@link
 * PythonFunction#batching(BatchPolicy)}: most of a model's cost is per call, so one call of 64
 * rows costs little more than one of a single row.
 *
 * <p>The batch function takes a list of rows and returns a list (or tuple, or 1-D array) with
 * one item per row, in order. {@link #call(Map)}'s rows reach it as a list of dicts; {@link
 * #invoke(double[])}'s rows, all of one length in a batch, as one {@code double[n][k]}: a list
 * of lists, or a 2-D numpy array when the handle was made from {@link
 * PythonFunction#withNumpyArrays()}. Each caller gets its own item. An item that is an
 * exception instance is thrown to that caller alone, as a {@link PythonException} with the
 * exception's type and message; a batch function that raises fails every call of that batch
 * with its {@code PythonException}; a result that is no list or array, or of another length,
 * fails them all with a {@link ValueConversionException} that says so.
 *
 * <p>When a batch is sent is the {@link BatchPolicy}'s: when it is full, when its oldest call
 * has waited the policy's {@code maxWait}, or at once when the runtime has room for it. A
 * lone synchronous caller runs its batch of one on its own thread and pays no wait. Batches
 * run one at a time, or in pool mode up to one per interpreter at once, on this handle's own
 * threads, with the stack size of the runtime's call threads ({@link
 * RuntimeConfig#callThreadStackBytes()}), or from there on the call threads where it has them.
 *
 * <p>Thread-safe: call it from any number of threads. A row must not change until its call is
 * over. A synchronous caller that is interrupted goes on waiting for its row's result (a batch
 * in flight cannot be abandoned) and keeps its interrupt flag. {@link #close()} ends the
 * handle; the runtime's close ends it too. Either fails the calls still waiting with {@code
 * IllegalStateException}; a batch in flight completes.
 */
public final class BatchingFunction implements AutoCloseable {
    /** The key of the calls whose rows are maps; a row of doubles is keyed by its length. */
    private static final Object MAPS = new Object();

    private final PythonFunction function;  // exception items come back as PythonExceptions
    private final BatchPolicy policy;
    private final AsyncCalls calls;
    private final long maxWaitNanos;
    private final int maxInFlight;
    private final String label;
    private final Thread[] workers;

    private final ReentrantLock lock = new ReentrantLock();
    /** Signalled when a worker may have a batch to send. */
    private final Condition ready = lock.newCondition();
    /** The calls not yet sent, oldest first; guarded by lock. */
    private final ArrayDeque<Call<?>> queue = new ArrayDeque<>();
    /** Batches sent and not yet landed (see run()); guarded by lock. */
    private int inFlight;
    /** Why calls are refused, null while open; guarded by lock. */
    private String closedBecause;
    /** Completes asynchronous batches' futures, once there was one; guarded by lock. */
    private ThreadPoolExecutor completer;

    /** Starts {@code maxInFlight} threads of {@code stackBytes} each, which run the batches. */
    BatchingFunction(PythonFunction function, BatchPolicy policy, AsyncCalls calls,
            int maxInFlight, long stackBytes) {
        this.function = function;
        this.policy = policy;
        this.calls = calls;
        this.maxWaitNanos = saturatedNanos(policy);
        this.maxInFlight = Math.max(1, maxInFlight);
        this.label = function.module() + "." + function.name();
        calls.register(this);
        workers = new Thread[this.maxInFlight];
        for (int i = 0; i < workers.length; ++i) {
            workers[i] = new Thread(null, this::work, "xanpy-batch-" + label + "-" + (i + 1),
                    stackBytes);
            workers[i].setDaemon(true);
            workers[i].start();
        }
    }

    /**
     * Calls the batch function with this row among a batch of rows, as {@link
     * PythonFunction#call} would with the row alone, and returns this row's item.
     *
     * @param row the row, which reaches Python as a dict in the batch's list
     * @return a new {@code HashMap} of this row's item, a dict
     * @throws PythonException when the batch function raises, or returns an exception instance
     *     for this row
     * @throws ValueConversionException when a row has no mapping, the result is no list of one
     *     item per row, or this row's item is no dict with {@code str} keys
     * @throws java.util.concurrent.RejectedExecutionException when {@link
     *     BatchPolicy#maxQueued()} calls wait already
     * @throws IllegalStateException when this handle or the runtime is closed
     */
    public Map<String, Object> call(Map<String, ?> row) {
        return awaitDelivery(submit(Objects.requireNonNull(row, "row"), MAPS, true));
    }

    /**
     * {@link #call(Map)} whose result comes as a future, completed on this handle's thread or
     * the policy's {@link BatchPolicy#executor()}. Cancelling the future before its batch is
     * sent takes the call out of the batch.
     *
     * @param row the row, which reaches Python as a dict in the batch's list
     * @return the future of this row's item; it fails as {@link #call(Map)} throws
     * @throws java.util.concurrent.RejectedExecutionException when {@link
     *     BatchPolicy#maxQueued()} calls wait already
     * @throws IllegalStateException when this handle or the runtime is closed
     */
    public CompletableFuture<Map<String, Object>> callAsync(Map<String, ?> row) {
        return submit(Objects.requireNonNull(row, "row"), MAPS, false);
    }

    /**
     * Calls the batch function with this row among a batch of rows of the same length, which
     * reach it as one {@code double[n][k]}, and returns this row's item.
     *
     * @param row the row's values; rows of other lengths go in other batches
     * @return this row's item: a {@code Double} for an item of a list of floats or of a 1-D
     *     float64 array, else as the value mapping gives it
     * @throws PythonException when the batch function raises, or returns an exception instance
     *     for this row
     * @throws ValueConversionException when the result is no list or array of one item per row
     * @throws java.util.concurrent.RejectedExecutionException when {@link
     *     BatchPolicy#maxQueued()} calls wait already
     * @throws IllegalStateException when this handle or the runtime is closed
     */
    public Object invoke(double[] row) {
        return awaitDelivery(submit(Objects.requireNonNull(row, "row"), row.length, true));
    }

    /**
     * {@link #invoke(double[])} whose result comes as a future, completed as {@link
     * #callAsync(Map)}'s.
     *
     * @param row the row's values
     * @return the future of this row's item; it fails as {@link #invoke(double[])} throws
     * @throws java.util.concurrent.RejectedExecutionException when {@link
     *     BatchPolicy#maxQueued()} calls wait already
     * @throws IllegalStateException when this handle or the runtime is closed
     */
    public CompletableFuture<Object> invokeAsync(double[] row) {
        return submit(Objects.requireNonNull(row, "row"), row.length, false);
    }

    /**
     * The policy this handle batches by.
     *
     * @return the policy
     */
    public BatchPolicy policy() {
        return policy;
    }

    /**
     * Ends this handle: new calls are refused, the calls still waiting fail with {@code
     * IllegalStateException}, and its threads end once their batch in flight is done.
     * Idempotent; the function it was made of stays usable.
     */
    @Override
    public void close() {
        end("the BatchingFunction of " + label + " is closed");
        calls.unregister(this);
    }

    @Override
    public String toString() {
        return "BatchingFunction[" + label + ", " + policy + "]";
    }

    /** Wakes the threads that wait to send a batch: the runtime may have room now. */
    void wake() {
        lock.lock();
        try {
            ready.signalAll();
        } finally {
            lock.unlock();
        }
    }

    /** Refuses calls from now on for {@code reason}, failing those that wait. */
    void end(String reason) {
        List<Call<?>> waiting;
        lock.lock();
        try {
            if (closedBecause != null) {
                return;
            }
            closedBecause = reason;
            waiting = new ArrayList<>(queue);
            queue.clear();
            ready.signalAll();
            if (completer != null) {
                completer.shutdown();  // after the completions handed to it
            }
        } finally {
            lock.unlock();
        }
        for (Call<?> call : waiting) {
            call.completeExceptionally(new IllegalStateException(reason));
        }
    }

    // ---- gathering

    private <T> Call<T> submit(Object row, Object key, boolean waited) {
        Call<T> call = new Call<>(this, row, key, waited);
        boolean runHere = false;
        lock.lock();
        try {
            if (closedBecause != null) {
                throw new IllegalStateException(closedBecause);
            }
            if (waited && ((queue.isEmpty() && roomNow()) || isWorker())) {
                // A lone caller runs its batch of one where it stands; so does a caller on a
                // worker (a completion that calls again), which would otherwise wait for itself.
                ++inFlight;
                call.sent = true;
                runHere = true;
            } else {
                if (queue.size() >= policy.maxQueued()) {
                    throw new RejectedExecutionException("the BatchingFunction of " + label
                            + " has " + queue.size() + " calls waiting, its policy's maxQueued:"
                            + " the batch function does not keep up; retry later or shed load");
                }
                call.queuedAt = System.nanoTime();
                boolean wasEmpty = queue.isEmpty();
                queue.add(call);
                if (wasEmpty || queue.size() >= policy.maxBatch() || roomNow()) {
                    ready.signal();
                }
            }
        } finally {
            lock.unlock();
        }
        if (runHere) {
            List<Call<?>> batch = new ArrayList<>(1);
            batch.add(call);
            run(batch, true);
        }
        return call;
    }

    // Whether the runtime has room for a batch now: fewer batches of this handle in flight,
    // and fewer calls of the runtime's functions, than the batches it may run at once. The
    // caller holds lock.
    private boolean roomNow() {
        return inFlight < maxInFlight && calls.inFlight() < maxInFlight;
    }

    private boolean isWorker() {
        Thread current = Thread.currentThread();
        for (Thread worker : workers) {
            if (worker == current) {
                return true;
            }
        }
        return false;
    }

    private void work() {
        lock.lock();
        try {
            for (;;) {
                if (closedBecause != null) {
                    return;
                }
                Call<?> oldest = queue.peek();
                if (oldest == null || inFlight >= maxInFlight) {
                    ready.awaitUninterruptibly();
                    continue;
                }
                long left = maxWaitNanos - (System.nanoTime() - oldest.queuedAt);
                if (left > 0 && queue.size() < policy.maxBatch() && !roomNow()) {
                    calls.waitForRoom();
                    try {
                        if (!roomNow()) {  // a call that ended meanwhile woke no one
                            awaitNanos(left);
                        }
                    } finally {
                        calls.roomFound();
                    }
                    continue;
                }
                List<Call<?>> batch = take(oldest.key);
                if (batch.isEmpty()) {
                    continue;  // all of them were cancelled
                }
                ++inFlight;
                lock.unlock();
                Delivery delivery = null;
                try {
                    delivery = run(batch, false);
                } finally {
                    lock.lock();
                }
                if (delivery != null) {
                    awaitDelivery(delivery);
                }
            }
        } finally {
            lock.unlock();
        }
    }

    private void awaitNanos(long nanos) {
        try {
            ready.awaitNanos(nanos);
        } catch (InterruptedException e) {
            // Only end() stops a worker.
        }
    }

    // Takes up to maxBatch waiting calls with `key`, oldest first. The caller holds lock.
    private List<Call<?>> take(Object key) {
        List<Call<?>> batch = new ArrayList<>(Math.min(queue.size(), policy.maxBatch()));
        for (Iterator<Call<?>> it = queue.iterator();
                it.hasNext() && batch.size() < policy.maxBatch();) {
            Call<?> call = it.next();
            if (call.isDone()) {
                it.remove();  // cancelled just now: its cancel() finds it gone
            } else if (call.key.equals(key)) {
                it.remove();
                call.sent = true;
                batch.add(call);
            }
        }
        return batch;
    }

    /** Takes a call that was cancelled before its batch was sent out of the queue. */
    private void cancelled(Call<?> call) {
        lock.lock();
        try {
            if (!call.sent) {
                queue.remove(call);
                return;
            }
        } finally {
            lock.unlock();
        }
        List<Call<?>> batch = call.batch;
        if (batch == null) {
            return;
        }
        // Under the batch's monitor its runner cannot move on to another batch meanwhile.
        synchronized (batch) {
            Thread runner = call.runner;
            if (runner != null && batch.stream().allMatch(Call::isDone)) {
                AsyncCalls.interruptRunning(runner);  // the whole batch was cancelled
            }
        }
    }

    // ---- one batch

    // Calls the batch function with `batch`'s rows and completes each call. The batch stays in
    // flight until its synchronous callers have their results (or as long again as it ran, at
    // most maxWait, for callers slow to wake): callers that call again meanwhile join the next
    // batch instead of the first going alone. Returns what the caller waits for before the
    // batch has landed, or null when it has. `inline`: the batch is the caller's own, run on
    // its thread. Any thread; the caller holds no lock.
    private Delivery run(List<Call<?>> batch, boolean inline) {
        Thread current = Thread.currentThread();
        int waiting = 0;
        for (Call<?> call : batch) {
            call.batch = batch;
            call.runner = current;
            waiting += call.waited && !inline ? 1 : 0;
        }
        long start = System.nanoTime();
        Object result = null;
        Throwable failure = null;
        try {
            result = function.invoke(rows(batch));
        } catch (RuntimeException | Error e) {
            failure = e;
        } finally {
            synchronized (batch) {
                for (Call<?> call : batch) {
                    call.runner = null;  // a cancel from now on interrupts nothing
                }
            }
        }
        if (failure == null) {
            failure = checkLength(result, batch.size());
        }
        if (waiting == 0 && !inline && batch.size() > 1 && policy.executor().isEmpty()) {
            // Only futures to complete: the next batch need not wait for that.
            landed(false);
            Object items = result;
            Throwable failed = failure;
            Runnable completion = () -> complete(batch, items, failed, null);
            try {
                completer().execute(completion);
            } catch (RejectedExecutionException e) {
                completion.run();  // ended meanwhile: complete them here
            }
            return null;
        }
        long now = System.nanoTime();
        Delivery delivery = waiting > 0
                ? new Delivery(waiting, now + Math.min(now - start, maxWaitNanos)) : null;
        try {
            complete(batch, result, failure, delivery);
        } finally {
            if (delivery == null) {
                landed(false);
            }
        }
        return delivery;
    }

    // Completes each call of `batch` with its item of `result`, or with `failure`.
    private void complete(List<Call<?>> batch, Object result, Throwable failure,
            Delivery delivery) {
        for (int i = 0; i < batch.size(); ++i) {
            Call<?> call = batch.get(i);
            call.delivery = delivery;
            try {
                if (failure != null) {
                    finish(call, null, failure);
                } else {
                    item(call, result, i);
                }
            } catch (RuntimeException | Error e) {
                call.completeExceptionally(e);  // e.g. OutOfMemoryError: no caller waits forever
            }
        }
    }

    // The thread that completes the futures of batches of asynchronous calls, made at first use;
    // once the handle has ended, the calling thread.
    private Executor completer() {
        lock.lock();
        try {
            if (closedBecause != null) {
                return Runnable::run;
            }
            if (completer == null) {
                completer = new ThreadPoolExecutor(1, 1, 0, TimeUnit.SECONDS,
                        new LinkedBlockingQueue<>(), AsyncCalls.named("xanpy-batch-" + label
                                + "-completions-", 0));
            }
            return completer;
        } finally {
            lock.unlock();
        }
    }

    // Waits until `delivery`'s callers have their results or its deadline passed, then lands
    // its batch if they have not. The caller holds lock.
    private void awaitDelivery(Delivery delivery) {
        long left;
        while (delivery.undelivered.get() > 0
                && (left = delivery.deadline - System.nanoTime()) > 0) {
            awaitNanos(left);
        }
        if (delivery.undelivered.getAndSet(-1) > 0) {
            --inFlight;  // the slow callers' results wait for them
        }
    }

    // A batch is no longer in flight. `awaited`: its worker may wait for it to land.
    private void landed(boolean awaited) {
        lock.lock();
        try {
            --inFlight;
            if (awaited) {
                ready.signalAll();
            } else if (!queue.isEmpty()) {
                ready.signal();
            }
        } finally {
            lock.unlock();
        }
    }

    // The batch function's one argument: a list of the maps, or a matrix of the rows.
    private static Object rows(List<Call<?>> batch) {
        if (batch.get(0).key == MAPS) {
            List<Object> maps = new ArrayList<>(batch.size());
            for (Call<?> call : batch) {
                maps.add(call.row);
            }
            return maps;
        }
        double[][] matrix = new double[batch.size()][];
        for (int i = 0; i < matrix.length; ++i) {
            matrix[i] = (double[]) batch.get(i).row;
        }
        return matrix;
    }

    // Null when `result` has one item per call, else the failure of every call.
    private Throwable checkLength(Object result, int calls) {
        int length;
        if (result instanceof List) {
            length = ((List<?>) result).size();
        } else if (result != null && result.getClass().isArray()) {
            length = Array.getLength(result);
        } else {
            return new ValueConversionException("TypeError", label + ": result: "
                    + (result == null ? "None" : "a " + result.getClass().getName())
                    + " is not a list or array of one item per call (" + calls + ")", "");
        }
        if (length != calls) {
            return new ValueConversionException("ValueError", label + ": result: " + length
                    + " items for a batch of " + calls + " calls: a batch function returns one"
                    + " item per call, in order", "");
        }
        return null;
    }

    // Completes `call` with item `index` of `result`: a PythonException item fails it alone.
    private void item(Call<?> call, Object result, int index) {
        Object item = result instanceof List ? ((List<?>) result).get(index)
                : Array.get(result, index);
        if (item instanceof PythonException) {
            finish(call, null, (PythonException) item);
        } else if (call.key == MAPS && !isDict(item)) {
            finish(call, null, new ValueConversionException("TypeError", label + ": result["
                    + index + "]: " + (item == null ? "None" : "a " + item.getClass().getName())
                    + " is not a dict with str keys", ""));
        } else {
            finish(call, item, null);
        }
    }

    private static boolean isDict(Object item) {
        if (!(item instanceof Map)) {
            return false;
        }
        for (Object key : ((Map<?, ?>) item).keySet()) {
            if (!(key instanceof String)) {
                return false;
            }
        }
        return true;
    }

    // A synchronous call's future completes here; an asynchronous one's on the policy's
    // executor when it has one.
    private void finish(Call<?> call, Object value, Throwable failure) {
        Executor executor = call.waited ? null : policy.executor().orElse(null);
        if (executor == null) {
            call.settle(value, failure);
            return;
        }
        try {
            executor.execute(() -> call.settle(value, failure));
        } catch (RuntimeException e) {
            call.completeExceptionally(e);  // the executor refused: shut down, say
        }
    }

    // ---- waiting

    // The result of a synchronous call, once its thread has it: the last caller of a batch to
    // get its result lands the batch, unless its worker did.
    private <T> T awaitDelivery(Call<T> call) {
        try {
            return await(call);
        } finally {
            Delivery delivery = call.delivery;
            if (delivery != null && delivery.undelivered.decrementAndGet() == 0) {
                landed(true);
            }
        }
    }

    private static <T> T await(CompletableFuture<T> future) {
        boolean interrupted = false;
        try {
            for (;;) {
                try {
                    return future.get();
                } catch (InterruptedException e) {
                    interrupted = true;  // a call in a batch cannot be abandoned
                } catch (ExecutionException e) {
                    throw CallThreads.rethrow(e.getCause(), "a batched call failed");
                }
            }
        } finally {
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
        }
    }

    private static long saturatedNanos(BatchPolicy policy) {
        try {
            return policy.maxWait().toNanos();
        } catch (ArithmeticException e) {
            return TimeUnit.DAYS.toNanos(365 * 100);
        }
    }

    /**
     * The synchronous callers of a batch that do not have their results yet; -1 once the batch
     * has landed without them.
     */
    private static final class Delivery {
        final AtomicInteger undelivered;
        /** When the batch lands without the callers still waking (System.nanoTime()). */
        final long deadline;

        Delivery(int callers, long deadline) {
            undelivered = new AtomicInteger(callers);
            this.deadline = deadline;
        }
    }

    /** One call and its future; cancelled before its batch is sent, it leaves the queue. */
    private static final class Call<T> extends CompletableFuture<T> {
        final BatchingFunction owner;
        final Object row;
        final Object key;
        /** A synchronous caller waits for it: it completes where its batch ran. */
        final boolean waited;
        long queuedAt;             // guarded by owner.lock
        boolean sent;              // guarded by owner.lock
        volatile List<Call<?>> batch;   // once sent
        volatile Thread runner;    // while its batch runs
        volatile Delivery delivery;  // set before it completes, when a caller waits for it

        Call(BatchingFunction owner, Object row, Object key, boolean waited) {
            this.owner = owner;
            this.row = row;
            this.key = key;
            this.waited = waited;
        }

        @SuppressWarnings("unchecked")
        void settle(Object value, Throwable failure) {
            if (failure != null) {
                completeExceptionally(failure);
            } else {
                complete((T) value);
            }
        }

        @Override
        public boolean cancel(boolean mayInterruptIfRunning) {
            boolean cancelled = super.cancel(mayInterruptIfRunning);
            if (cancelled) {
                owner.cancelled(this);
            }
            return cancelled;
        }
    }
}
