// SPDX-License-Identifier: Apache-2.0
package tovi.xan.flink;

import java.util.Map;
import java.util.Objects;

import org.apache.flink.api.common.functions.OpenContext;
import org.apache.flink.api.common.functions.RichMapFunction;

import tovi.xan.python.PythonFunction;

/**
 * Maps each record through a Python function {@code f(dict) -> dict}: {@link #open} takes a
 * lease on the task manager's shared runtime and looks the function up once, {@link #close}
 * gives the lease back. Subclasses say how a record becomes the function's argument and how
 * its result becomes the output record.
 *
 * <p>Calls from the slots of one task manager share one interpreter lock: parallelism beyond
 * one task manager's cores gains little for pure-Python models.
 *
 * <p>A cancelled task's thread is interrupted by Flink, and with it the record's Python call:
 * {@link #map} then throws {@link tovi.xan.python.PythonInterruptedException} as soon as the
 * Python code reaches its next bytecode (a {@code time.sleep} or a {@code threading} wait wakes
 * for it), instead of when the call would have ended; C code that does not return to Python
 * holds the cancellation up until it does.
 */
public abstract class PythonMapFunction<IN, OUT> extends RichMapFunction<IN, OUT> {
    private static final long serialVersionUID = 1L;

    private final PythonModel model;
    private transient SharedRuntime.Lease lease;     // null before open() and after close()
    private transient PythonFunction function;

    protected PythonMapFunction(PythonModel model) {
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
        function = lease.function(model.module(), model.function());
    }

    @Override
    public OUT map(IN record) {
        return result(record, function.call(arguments(record)));
    }

    // Flink calls close() after a failed open() too: only a lease taken is given back.
    @Override
    public void close() {
        function = null;
        if (lease != null) {
            SharedRuntime.Lease closing = lease;
            lease = null;
            closing.close();
        }
    }
}
