// SPDX-License-Identifier: Apache-2.0
package tovi.xan.flink;

import java.util.Collections;
import java.util.Map;
import java.util.Objects;
import java.util.concurrent.CompletableFuture;

import org.apache.flink.api.common.functions.OpenContext;
import org.apache.flink.streaming.api.functions.async.ResultFuture;
import org.apache.flink.streaming.api.functions.async.RichAsyncFunction;

import tovi.xan.python.BatchingFunction;
import tovi.xan.python.PythonFunction;

/**
 * Scores records through Python for Flink's async I/O operator ({@code
 * AsyncDataStream.orderedWait} or {@code unorderedWait}), which keeps many records of a subtask
 * in flight at once. With {@link PythonModel#withBatching} the records in flight are gathered
 * into calls of the model's batch function ({@code f(list of dicts) -> list}); without it each
 * record is one asynchronous call of {@code f(dict) -> dict} on the runtime's threads. {@link
 * #open} takes a lease on the task manager's shared runtime, {@link #close} gives it back.
 * Subclasses say how a record becomes the function's argument and how its result becomes the
 * output record.
 *
 * <p>A record whose row fails (an exception item of the batch, or the function raising) fails
 * through its result future, as the operator expects: the job fails unless the operator is
 * told to retry.
 */
public abstract class PythonAsyncFunction<IN, OUT> extends RichAsyncFunction<IN, OUT> {
    private static final long serialVersionUID = 1L;

    private final PythonModel model;
    private transient SharedRuntime.Lease lease;     // null before open() and after close()
    private transient PythonFunction function;       // without batching
    private transient BatchingFunction batching;     // with batching

    protected PythonAsyncFunction(PythonModel model) {
        this.model = Objects.requireNonNull(model, "model");
    }

    /** Returns the dict the function gets for {@code record}; values as the Java API maps them. */
    protected abstract Map<String, ?> arguments(IN record);

    /** Returns the output record for {@code record} and the function's {@code result}. */
    protected abstract OUT result(IN record, Map<String, Object> result);

    /** The model this function scores with. */
    public PythonModel model() {
        return model;
    }

    @Override
    public void open(OpenContext context) {
        lease = SharedRuntime.acquire(model.runtimeConfig());
        if (model.batchFunction().isPresent()) {
            batching = lease.function(model.module(), model.batchFunction().get())
                    .batching(model.batchPolicy().get());
        } else {
            function = lease.function(model.module(), model.function());
        }
    }

    @Override
    public void asyncInvoke(IN record, ResultFuture<OUT> resultFuture) {
        Map<String, ?> args = arguments(record);
        CompletableFuture<Map<String, Object>> future;
        try {
            future = batching != null ? batching.callAsync(args) : function.callAsync(args);
        } catch (RuntimeException e) {
            resultFuture.completeExceptionally(e);  // refused: closed, or the queue is full
            return;
        }
        future.whenComplete((result, failure) -> {
            if (failure != null) {
                resultFuture.completeExceptionally(failure);
                return;
            }
            OUT out;
            try {
                out = result(record, result);
            } catch (RuntimeException e) {
                resultFuture.completeExceptionally(e);
                return;
            }
            resultFuture.complete(Collections.singletonList(out));
        });
    }

    // Flink calls close() after a failed open() too: only what was made is ended.
    @Override
    public void close() {
        function = null;
        if (batching != null) {
            batching.close();
            batching = null;
        }
        if (lease != null) {
            SharedRuntime.Lease closing = lease;
            lease = null;
            closing.close();
        }
    }
}
