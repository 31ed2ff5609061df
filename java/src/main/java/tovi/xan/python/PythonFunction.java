package tovi.xan.python;

import java.lang.ref.Reference;
import java.util.Map;
import java.util.Objects;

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
 */
public final class PythonFunction {
    private final PythonRuntime runtime;
    private final String module;
    private final String name;
    private final FunctionReference function;
    private final int flags;

    PythonFunction(PythonRuntime runtime, String module, String name, FunctionReference function,
            int flags) {
        this.runtime = runtime;
        this.module = module;
        this.name = name;
        this.function = function;
        this.flags = flags;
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
        CallThreads threads = runtime.callThreads();
        return threads == null ? callHere(args) : threads.run(() -> callHere(args));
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
        CallThreads threads = runtime.callThreads();
        try {
            return threads == null ? invokeHere(ready) : threads.run(() -> invokeHere(ready));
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
                flags | NativeCalls.NUMPY_ARRAYS);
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
