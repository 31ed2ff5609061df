// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.lang.ref.Reference;
import java.time.Duration;
import java.util.Map;
import java.util.Objects;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.Executor;

/**
 * A Python callable found once by {@link PythonRuntime#function(String, String)}: its module
 * imported, the attribute looked up, the callable kept.
 *
 * <p>Thread-safe and cheap to call from many threads at once; the calls take turns inside Python
 * while they hold the interpreter lock (those that give it back, in a sleep, I/O or native
 * code such as numpy's or a model runtime's, run at the same time), or run in parallel on the
 * interpreters of a runtime in pool mode ({@link
 * RuntimeConfig#interpreters()}), each resolving the function on its interpreter at its first
 * call there.
 * A map or array passed in is read during the call and must not change meanwhile. Once the
 * runtime is closed, every call fails with {@code IllegalStateException}.
 *
 * <p>Python runs on the stack of the thread that runs the call. A call from a thread whose stack
 * is smaller than {@link RuntimeConfig#MIN_STACK_BYTES} (Java's default of 1 MiB is) is handed
 * to a thread of the runtime with {@link RuntimeConfig#DEFAULT_STACK_BYTES} and waited for,
 * which costs a few microseconds; threads made with 4 MiB or more ({@code -Xss4m}, or {@code
 * new Thread(group, task, name, 4L << 20)}) run their calls themselves.
 *
 * <p>The arguments are read, and the result built, inside the call with the interpreter lock
 * held: Java code that a conversion runs ({@code entrySet()}, {@code iterator()} or {@code
 * toArray()} of the caller's own maps and collections, their {@code size()}, a {@code
 * BigDecimal}'s {@code toString()}) runs with that lock, so no other thread runs Python
 * meanwhile. Such code should be quick, and must not wait for another thread that calls
 * Python (that thread waits for the lock: a deadlock).
 *
 * <p>Values cross both ways, nested to any depth, as the package documentation details:
 * <table>
 * <caption>The value mapping in short</caption>
 * <tr><th>Java</th><th>Python</th><th>back to Java</th></tr>
 * <tr><td>{@code null}, {@code Boolean}</td><td>{@code None}, {@code bool}</td><td>the
 * same</td></tr>
 * <tr><td>{@code Byte}, {@code Short}, {@code Integer}, {@code Long}, {@code BigInteger}</td>
 * <td>{@code int}</td><td>{@code Long} (beyond 64 bits {@code BigInteger})</td></tr>
 * <tr><td>{@code Float}, {@code Double}</td><td>{@code float}</td><td>{@code Double}</td></tr>
 * <tr><td>{@code BigDecimal}</td><td>{@code decimal.Decimal}</td><td>{@code
 * BigDecimal}</td></tr>
 * <tr><td>{@code Character}, {@code String}</td><td>{@code str}</td><td>{@code
 * String}</td></tr>
 * <tr><td>{@code byte[]}</td><td>{@code bytes}</td><td>{@code byte[]}</td></tr>
 * <tr><td>{@code double[]}, {@code int[]}, ... and {@code T[][]}</td><td>{@code list}, or a
 * numpy array with {@link #withNumpyArrays()}</td><td>from a numpy array: {@code double[]},
 * {@code double[][]}, ...</td></tr>
 * <tr><td>{@code List}, {@code Collection}, {@code Object[]}</td><td>{@code list}</td><td>{@code
 * ArrayList}</td></tr>
 * <tr><td>{@code Set}</td><td>{@code set}</td><td>{@code HashSet}</td></tr>
 * <tr><td>{@code Map}</td><td>{@code dict}</td><td>{@code HashMap}</td></tr>
 * </table>
 * Anything else fails with {@link ValueConversionException}, naming where the value sat.
 *
 * <p>{@link Thread#interrupt()} of a thread inside a call, or the deadline of a handle made by
 * {@link #withTimeout(java.time.Duration)}, interrupts the Python code at its next bytecode (a
 * {@code time.sleep} or a wait on a {@code threading} condition, event or queue wakes first);
 * the call throws {@link PythonInterruptedException} or {@link PythonTimeoutException}. C code
 * that does not return to Python (a long numpy computation, a blocking read, a plain lock's
 * {@code acquire()}) is interrupted only when it returns. Calls on the interpreter pool are not
 * interrupted.
 */
public final class PythonFunction {
    private final PythonRuntime runtime;
    private final String module;
    private final String name;
    private final FunctionReference function;
    private final int flags;
    /** The deadline of each call after its start, in nanoseconds; 0: none. */
    private final long timeoutNanos;
    /** The counts of the function's calls, shared by every handle to it. */
    private final CallStats stats;

    PythonFunction(PythonRuntime runtime, String module, String name, FunctionReference function,
            int flags, CallStats stats) {
        this(runtime, module, name, function, flags, 0, stats);
    }

    private PythonFunction(PythonRuntime runtime, String module, String name,
            FunctionReference function, int flags, long timeoutNanos, CallStats stats) {
        this.runtime = runtime;
        this.module = module;
        this.name = name;
        this.function = function;
        this.flags = flags;
        this.timeoutNanos = timeoutNanos;
        this.stats = stats;
    }

    /**
     * Calls the function with one dict argument and returns the dict it gives back. Calls whose
     * maps have the same keys in the same order (a service's rows) may get the same {@code str}
     * objects as the dict's keys, made once.
     *
     * @param args the argument, whose entries become the dict's (any {@code Map}; its entries
     *     are read once, in its own order; keys and values converted by the mapping)
     * @return a new {@code HashMap} with the result's entries
     * @throws PythonException when the function raises
     * @throws ValueConversionException when an entry has no mapping, or the function returns
     *     no dict, or one with a key that is no {@code str}, or a value with no mapping
     * @throws IllegalStateException when the runtime is closed
     * @throws PythonInterruptedException when the calling thread is interrupted during the
     *     call, or was before it
     * @throws PythonTimeoutException when this handle's deadline passed during the call
     */
    public Map<String, Object> call(Map<String, ?> args) {
        Objects.requireNonNull(args, "args");
        runtime.asyncCalls().started();
        try {
            return watched(() -> callHere(args));
        } finally {
            runtime.asyncCalls().ended();
        }
    }

    /**
     * Calls the function with positional arguments and returns its result.
     *
     * @param args the arguments, each converted on its own; a null array passes one None
     * @return the result's Java counterpart, null for None
     * @throws PythonException when the function raises
     * @throws ValueConversionException when an argument or the result has no mapping
     * @throws IllegalStateException when the runtime is closed
     * @throws PythonInterruptedException when the calling thread is interrupted during the
     *     call, or was before it
     * @throws PythonTimeoutException when this handle's deadline passed during the call
     */
    public Object invoke(Object... args) {
        Object[] values = args == null ? new Object[] {null} : args;
        // Laid out on the caller's thread, not inside a call thread's turn.
        Object[] ready = (flags & NativeCalls.NUMPY_ARRAYS) != 0
                ? FlatMatrix.flattened(values) : values;
        runtime.asyncCalls().started();
        try {
            return watched(() -> invokeHere(ready));
        } finally {
            runtime.asyncCalls().ended();
            if (ready != values) {
                FlatMatrix.done(ready);  // the call is over, on a call thread too
            }
        }
    }

    /**
     * A handle to the same callable whose calls pass primitive arrays ({@code double[]}, {@code
     * int[]} and the others, and their matrices) as numpy arrays of the same dtype instead of
     * lists, each copied in one step. numpy must import in the interpreter (e.g. from the
     * runtime's virtual environment); where it does not, the arrays pass as lists. A matrix
     * argument of {@link #invoke} of up to 64 KiB with equal rows is first laid out in one array
     * on the calling thread (each calling thread keeps one such array for its next calls); a
     * larger one is copied row by row straight into its numpy array, each item once.
     *
     * @return a new handle; this one is unchanged
     */
    public PythonFunction withNumpyArrays() {
        return new PythonFunction(runtime, module, name, function,
                flags | NativeCalls.NUMPY_ARRAYS, timeoutNanos, stats);
    }

    /**
     * A handle to the same callable whose calls have a deadline: a call still running {@code
     * timeout} after it began (waiting for its turn included) is interrupted as an interrupt
     * of its thread would (see {@link PythonInterruptedException}) and throws {@link
     * PythonTimeoutException}. The deadline is checked about every 10 ms. Python code inside C
     * code that does not return to Python meanwhile is interrupted only when that returns; a
     * call that catches the interrupt and returns a value returns it.
     *
     * @param timeout how long each call may run, above zero
     * @return a new handle; this one is unchanged
     * @throws IllegalArgumentException when {@code timeout} is zero or negative
     * @throws UnsupportedOperationException in pool mode ({@link RuntimeConfig#interpreters()}
     *     above 1), where calls cannot be interrupted
     */
    public PythonFunction withTimeout(Duration timeout) {
        Objects.requireNonNull(timeout, "timeout");
        if (timeout.isNegative() || timeout.isZero()) {
            throw new IllegalArgumentException("the timeout must be above zero: " + timeout);
        }
        if (runtime.config().interpreters() > 1) {
            throw new UnsupportedOperationException(
                    "calls on the interpreter pool cannot be interrupted; use interpreters = 1");
        }
        long nanos;
        try {
            nanos = timeout.toNanos();
        } catch (ArithmeticException e) {
            nanos = Long.MAX_VALUE / 2;  // centuries: no deadline in practice, no overflow
        }
        return new PythonFunction(runtime, module, name, function, flags,
                Math.min(nanos, Long.MAX_VALUE / 2), stats);
    }

    // ---- results as primitive arrays

    /** The classes {@link #returning} takes, in the order of their kind's code (1 up). */
    private static final Class<?>[] RESULT_ITEMS = {double.class, float.class, long.class,
        int.class};

    /**
     * A handle to the same callable whose {@link #invoke} results come back as {@code type}, a
     * primitive array or matrix, instead of by the value mapping: a list or tuple of numbers, or
     * a 1-D numpy array, as {@code double[]}; a list or tuple of such rows, or a 2-D numpy array,
     * as {@code double[][]} (rows of a list may differ in length; a None row is a null one).
     * None comes back as null. A numpy array is converted as its {@code astype} would, as long
     * as its dtype is of the same kind or a lesser one (ints to {@code double[]}, not floats to
     * {@code long[]}). {@link #call} is not affected.
     *
     * <pre>{@code
     * double[][] scores = model.returning(double[][].class).invoke(rows);
     * }</pre>
     *
     * <p>A result that does not convert (another type, an item that is no number, an int out of
     * range, a numpy array with another number of dimensions) makes the call throw {@link
     * ValueConversionException}, naming where the item sat, e.g. {@code result[3][1]}.
     *
     * @param type {@code double[]}, {@code float[]}, {@code long[]} or {@code int[]}, or a
     *     matrix of one of them ({@code double[][].class}, ...)
     * @param <T> the array type
     * @return a new handle that casts its results to {@code type}; this one is unchanged
     * @throws IllegalArgumentException for any other class
     */
    public <T> Returning<T> returning(Class<T> type) {
        Objects.requireNonNull(type, "type");
        Class<?> item = type.getComponentType();
        int matrix = 0;
        if (item != null && item.isArray()) {
            item = item.getComponentType();
            matrix = NativeCalls.RESULT_MATRIX;
        }
        for (int kind = 1; kind <= RESULT_ITEMS.length; ++kind) {
            if (RESULT_ITEMS[kind - 1] == item) {
                int asked = (flags & ~(NativeCalls.RESULT_KIND_MASK | NativeCalls.RESULT_MATRIX))
                        | (kind << NativeCalls.RESULT_KIND_SHIFT) | matrix;
                return new Returning<>(type, new PythonFunction(runtime, module, name, function,
                        asked, timeoutNanos, stats));
            }
        }
        throw new IllegalArgumentException("returning: " + type.getTypeName()
                + " is none of double[], float[], long[], int[] or their matrices");
    }

    /**
     * A function whose results come back as one primitive array type ({@link
     * PythonFunction#returning}). Thread-safe, like the function it was made from.
     *
     * @param <T> the array type, e.g. {@code double[][]}
     */
    public static final class Returning<T> {
        private final Class<T> type;
        private final PythonFunction function;

        private Returning(Class<T> type, PythonFunction function) {
            this.type = type;
            this.function = function;
        }

        /**
         * Calls the function with positional arguments, as {@link PythonFunction#invoke} does.
         *
         * @param args the arguments, each converted on its own; a null array passes one None
         * @return the result as the array type asked for; null for None
         * @throws PythonException when the function raises
         * @throws ValueConversionException when an argument has no mapping or the result does
         *     not convert to the array type
         * @throws IllegalStateException when the runtime is closed
         */
        public T invoke(Object... args) {
            return type.cast(function.invoke(args));
        }

        /**
         * The same, with primitive arrays passed as numpy arrays ({@link
         * PythonFunction#withNumpyArrays}).
         *
         * @return a new handle; this one is unchanged
         */
        public Returning<T> withNumpyArrays() {
            return new Returning<>(type, function.withNumpyArrays());
        }

        /**
         * The function these calls go to, with the value mapping's results.
         *
         * @return a handle without the result type
         */
        public PythonFunction function() {
            PythonFunction f = function;
            return new PythonFunction(f.runtime, f.module, f.name, f.function,
                    f.flags & ~(NativeCalls.RESULT_KIND_MASK | NativeCalls.RESULT_MATRIX),
                    f.timeoutNanos, f.stats);
        }

        @Override
        public String toString() {
            return function + " returning " + type.getTypeName();
        }
    }

    // ---- asynchronous and batched calls

    /**
     * {@link #call(Map)} on one of the runtime's threads (with the stack size of its call
     * threads); the future completes there. The map
     * must not change until the future is done. Cancelling the future before the call began
     * keeps it from running; cancelling it later interrupts the Python call (see {@link
     * PythonInterruptedException}).
     *
     * @param args the argument, as {@link #call(Map)} takes it
     * @return the future of the result; it fails as {@link #call(Map)} throws
     * @throws IllegalStateException when the runtime is closed
     */
    public CompletableFuture<Map<String, Object>> callAsync(Map<String, ?> args) {
        return callAsync(args, null);
    }

    /**
     * {@link #call(Map)} on {@code executor}'s thread; the future completes there.
     *
     * @param args the argument, as {@link #call(Map)} takes it
     * @param executor where the call runs and its future completes; null: on the runtime's
     *     threads, as {@link #callAsync(Map)}
     * @return the future of the result; it fails as {@link #call(Map)} throws
     * @throws IllegalStateException when the runtime is closed
     * @throws java.util.concurrent.RejectedExecutionException when the executor refuses it
     */
    public CompletableFuture<Map<String, Object>> callAsync(Map<String, ?> args,
            Executor executor) {
        Objects.requireNonNull(args, "args");
        return runtime.asyncCalls().submit(() -> call(args), executor);
    }

    /**
     * {@link #invoke(Object...)} on one of the runtime's threads; the future completes there.
     * The arguments must not change until the future is done. Cancelling the future before the
     * call began keeps it from running.
     *
     * @param args the arguments, as {@link #invoke(Object...)} takes them
     * @return the future of the result; it fails as {@link #invoke(Object...)} throws
     * @throws IllegalStateException when the runtime is closed
     */
    public CompletableFuture<Object> invokeAsync(Object... args) {
        return invokeAsync((Executor) null, args);
    }

    /**
     * {@link #invoke(Object...)} on {@code executor}'s thread; the future completes there. The
     * first argument of this method is always the executor, never one of the function's.
     *
     * @param executor where the call runs and its future completes; null: on the runtime's
     *     threads
     * @param args the arguments, as {@link #invoke(Object...)} takes them
     * @return the future of the result; it fails as {@link #invoke(Object...)} throws
     * @throws IllegalStateException when the runtime is closed
     * @throws java.util.concurrent.RejectedExecutionException when the executor refuses it
     */
    public CompletableFuture<Object> invokeAsync(Executor executor, Object... args) {
        Object[] values = args == null ? new Object[] {null} : args.clone();
        return runtime.asyncCalls().submit(() -> invoke(values), executor);
    }

    /**
     * A handle that gathers single-row calls from many threads into calls of this function,
     * which takes a list of rows and returns one item per row (see {@link BatchingFunction}).
     * It has threads of its own until it or the runtime is closed.
     *
     * @param policy when a batch is sent
     * @return the batching handle
     * @throws IllegalStateException when the runtime is closed
     */
    public BatchingFunction batching(BatchPolicy policy) {
        Objects.requireNonNull(policy, "policy");
        return new BatchingFunction(withFlags(NativeCalls.EXCEPTION_ITEMS), policy,
                runtime.asyncCalls(), runtime.config().interpreters(),
                runtime.config().callThreadStackBytes());
    }

    /** A handle to the same callable whose calls also pass {@code more} flags. */
    PythonFunction withFlags(int more) {
        return new PythonFunction(runtime, module, name, function, flags | more, timeoutNanos,
                stats);
    }

    /**
     * The module this function was found in.
     *
     * @return the module name as given
     */
    public String module() {
        return module;
    }

    /**
     * The function's name in its module.
     *
     * @return the attribute name as given
     */
    public String name() {
        return name;
    }

    @Override
    public String toString() {
        return "PythonFunction[" + module + "." + name
                + (timeoutNanos != 0 ? ", timeout " + Duration.ofNanos(timeoutNanos) : "") + "]";
    }

    // Runs `body` where this runtime's calls run (here, or on a call thread), watched for
    // interrupts and the deadline (calls on the interpreter pool only counted in flight), and
    // counted in the function's metrics with the time it waited to get into Python and the
    // time inside. The path on this thread makes no object per call.
    private <T> T watched(CallWatch.Body<T> body) {
        CallThreads threads = runtime.callThreads();
        boolean pooled = runtime.config().interpreters() > 1;
        boolean timed = timeoutNanos != 0;
        long deadline = timed ? System.nanoTime() + timeoutNanos : 0;
        long asked = stats.start();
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
                Handed<T> call = new Handed<>(pooled, timed, deadline, body);
                try {
                    result = threads.run(call);
                } finally {
                    entered = call.entered();
                }
            }
            outcome = CallOutcome.SUCCESS;
            return result;
        } catch (RuntimeException | Error e) {
            outcome = CallOutcome.of(e);
            throw e;
        } finally {
            stats.finish(outcome, asked, entered, System.nanoTime());
        }
    }

    /**
     * A watched call for a call thread, its own request: what CallWatch.run takes in one
     * object.
     */
    private static final class Handed<T> extends CallThreads.Call<T> {
        private final boolean pooled;
        private final CallWatch.Body<T> body;

        Handed(boolean pooled, boolean timed, long deadline, CallWatch.Body<T> body) {
            super(timed, deadline);
            this.pooled = pooled;
            this.body = body;
        }

        @Override
        T call() {
            return CallWatch.run(this, pooled, timed, deadline, body);
        }
    }

    private Map<String, Object> callHere(Map<String, ?> args) {
        FlatMap flat = FlatMap.of(args);
        try {
            if (flat != null) {
                return NativeCalls.callFlat(function.address, flat.count, flat.text, flat.ends,
                        flat.numbers, flat.kinds, flags);
            }
            return NativeCalls.call(function.address, args, flags);
        } finally {
            Reference.reachabilityFence(function);
        }
    }

    private Object invokeHere(Object[] args) {
        try {
            if (args.length == 1 && args[0] instanceof FlatMatrix) {
                FlatMatrix matrix = (FlatMatrix) args[0];
                return NativeCalls.invokeMatrix(function.address, matrix.items, matrix.rows,
                        matrix.columns, flags);
            }
            return NativeCalls.invoke(function.address, args, flags);
        } finally {
            Reference.reachabilityFence(function);
        }
    }
}
