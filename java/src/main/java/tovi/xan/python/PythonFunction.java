package tovi.xan.python;

import java.lang.ref.Reference;
import java.util.Map;
import java.util.Objects;
import java.util.concurrent.Callable;
import java.util.function.Supplier;

/**
 * A Python callable found once by {@link PythonRuntime#function(String, String)}: its module
 * imported, the attribute looked up, the callable kept.
 *
 * <p>Thread-safe and cheap to call from many threads at once; the calls take turns inside Python,
 * or run in parallel on the interpreters of a runtime in pool mode ({@link
 * RuntimeConfig#interpreters()}), each resolving the function on its interpreter at its first
 * call there.
 * A map or array passed in is read during the call and must not change meanwhile. Once the
 * runtime is closed, every call fails with {@code IllegalStateException}.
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
 */
public final class PythonFunction {
    private final PythonRuntime runtime;
    private final String module;
    private final String name;
    private final FunctionReference function;
    private final int flags;
    private final CallStats stats;

    PythonFunction(PythonRuntime runtime, String module, String name, FunctionReference function,
            int flags, CallStats stats) {
        this.runtime = runtime;
        this.module = module;
        this.name = name;
        this.function = function;
        this.flags = flags;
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
     */
    public Map<String, Object> call(Map<String, ?> args) {
        Objects.requireNonNull(args, "args");
        return counted(() -> callHere(args));
    }

    /**
     * Calls the function with positional arguments and returns its result.
     *
     * @param args the arguments, each converted on its own; a null array passes one None
     * @return the result's Java counterpart, null for None
     * @throws PythonException when the function raises
     * @throws ValueConversionException when an argument or the result has no mapping
     * @throws IllegalStateException when the runtime is closed
     */
    public Object invoke(Object... args) {
        Object[] values = args == null ? new Object[] {null} : args;
        // Laid out on the caller's thread, not inside a call thread's turn.
        Object[] ready = (flags & NativeCalls.NUMPY_ARRAYS) != 0
                ? FlatMatrix.flattened(values) : values;
        try {
            return counted(() -> invokeHere(ready));
        } finally {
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
     * argument of {@link #invoke} with equal rows is first laid out in one array on the calling
     * thread; each calling thread keeps one such array of up to 64 KiB for its next calls.
     *
     * @return a new handle; this one is unchanged
     */
    public PythonFunction withNumpyArrays() {
        return new PythonFunction(runtime, module, name, function,
                flags | NativeCalls.NUMPY_ARRAYS, stats);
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
        return "PythonFunction[" + module + "." + name + "]";
    }

    // Runs `call` where the runtime's calls run (here, or on a call thread), counted in the
    // function's metrics with the time it waited to get into Python and the time inside.
    private <T> T counted(Supplier<T> call) {
        CallThreads threads = runtime.callThreads();
        return threads == null ? countedHere(call) : countedOnCallThread(threads, call);
    }

    // counted() on this thread. Apart from the one for call threads so that it makes no
    // object per call (measured: a shared path with one costs a caller 1-2% more).
    private <T> T countedHere(Supplier<T> call) {
        long asked = stats.start();
        CallOutcome outcome = CallOutcome.ERROR;
        long entered = 0;
        try {
            T result;
            try {
                result = call.get();
            } finally {
                entered = NativeCalls.takeEnteredNanos();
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

    // counted() on a call thread, which notes when the call got into Python.
    private <T> T countedOnCallThread(CallThreads threads, Supplier<T> call) {
        long asked = stats.start();
        CallOutcome outcome = CallOutcome.ERROR;
        EnteredCall<T> task = new EnteredCall<>(call);
        try {
            T result = threads.run(task);
            outcome = CallOutcome.SUCCESS;
            return result;
        } catch (RuntimeException | Error e) {
            outcome = CallOutcome.of(e);
            throw e;
        } finally {
            stats.finish(outcome, asked, task.entered, System.nanoTime());
        }
    }

    /** A call for a call thread that notes when it got into Python, read after its result. */
    private static final class EnteredCall<T> implements Callable<T> {
        private final Supplier<T> call;
        long entered;  // written on the call thread before the result is set; 0: never got in

        EnteredCall(Supplier<T> call) {
            this.call = call;
        }

        @Override
        public T call() {
            try {
                return call.get();
            } finally {
                entered = NativeCalls.takeEnteredNanos();
            }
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
