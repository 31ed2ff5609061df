// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.time.Duration;
import java.util.Objects;
import java.util.Optional;
import java.util.concurrent.Executor;

/**
 * When a {@link BatchingFunction} sends the calls it gathers to its batch function: a batch goes
 * as soon as it holds {@link #maxBatch()} calls, or its oldest call has waited {@link
 * #maxWait()}, or at once when the runtime has room for it (no batch of the handle in flight and
 * no other call running, or in pool mode a free interpreter), so that a lone caller pays no
 * wait. At most {@link #maxQueued()} calls wait to be sent; a call beyond that is refused.
 *
 * <p>Immutable and thread-safe; the {@code with...} methods return new policies.
 */
public final class BatchPolicy {
    /** Calls that may wait, per call of a full batch, unless {@link #withMaxQueued} says. */
    private static final int DEFAULT_QUEUED_BATCHES = 64;

    private final int maxBatch;
    private final Duration maxWait;
    private final int maxQueued;
    private final Executor executor;  // null: completed on the runtime's threads

    private BatchPolicy(int maxBatch, Duration maxWait, int maxQueued, Executor executor) {
        this.maxBatch = maxBatch;
        this.maxWait = maxWait;
        this.maxQueued = maxQueued;
        this.executor = executor;
    }

    /**
     * A policy of batches of at most {@code maxBatch} calls, each call waiting at most {@code
     * maxWait} for its batch to be sent, and up to {@code 64 * maxBatch} calls waiting.
     *
     * @param maxBatch the most calls in one batch, at least 1
     * @param maxWait how long the oldest call of a batch waits for more at most; zero sends
     *     every call at once
     * @return the policy
     * @throws IllegalArgumentException when {@code maxBatch} is below 1 or {@code maxWait} is
     *     negative
     */
    public static BatchPolicy of(int maxBatch, Duration maxWait) {
        Objects.requireNonNull(maxWait, "maxWait");
        if (maxBatch < 1) {
            throw new IllegalArgumentException("maxBatch is " + maxBatch + ": at least 1");
        }
        if (maxWait.isNegative()) {
            throw new IllegalArgumentException("maxWait is negative: " + maxWait);
        }
        long queued = (long) maxBatch * DEFAULT_QUEUED_BATCHES;
        return new BatchPolicy(maxBatch, maxWait, (int) Math.min(Integer.MAX_VALUE, queued), null);
    }

    /**
     * This policy with another bound on the calls that wait to be sent. A call that finds that
     * many waiting is refused with {@link java.util.concurrent.RejectedExecutionException}.
     *
     * @param maxQueued the most calls that wait, at least 1
     * @return a new policy
     * @throws IllegalArgumentException when {@code maxQueued} is below 1
     */
    public BatchPolicy withMaxQueued(int maxQueued) {
        if (maxQueued < 1) {
            throw new IllegalArgumentException("maxQueued is " + maxQueued + ": at least 1");
        }
        return new BatchPolicy(maxBatch, maxWait, maxQueued, executor);
    }

    /**
     * This policy with the futures of {@link BatchingFunction#callAsync} and {@link
     * BatchingFunction#invokeAsync} completed on {@code executor}, one task per call, instead of
     * on the thread that ran the batch. The synchronous calls return on their own thread either
     * way.
     *
     * @param executor where the futures complete
     * @return a new policy
     */
    public BatchPolicy withExecutor(Executor executor) {
        return new BatchPolicy(maxBatch, maxWait, maxQueued,
                Objects.requireNonNull(executor, "executor"));
    }

    /**
     * The most calls in one batch.
     *
     * @return at least 1
     */
    public int maxBatch() {
        return maxBatch;
    }

    /**
     * How long the oldest call of a batch waits for more calls at most, before the batch is
     * sent (and may then wait for its turn on the interpreter).
     *
     * @return a non-negative duration
     */
    public Duration maxWait() {
        return maxWait;
    }

    /**
     * The most calls that wait to be sent.
     *
     * @return at least 1
     */
    public int maxQueued() {
        return maxQueued;
    }

    /**
     * Where the asynchronous calls' futures complete.
     *
     * @return the executor, or empty for the thread that ran the batch
     */
    public Optional<Executor> executor() {
        return Optional.ofNullable(executor);
    }

    @Override
    public String toString() {
        return "BatchPolicy[maxBatch " + maxBatch + ", maxWait " + maxWait + ", maxQueued "
                + maxQueued + (executor != null ? ", on " + executor + "]" : "]");
    }
}
