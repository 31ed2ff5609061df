// SPDX-License-Identifier: Apache-2.0
/**
 * Calls Python functions from Java: CPython runs inside this JVM process, embedded by the native
 * library {@code libxanpy.so}.
 *
 * <pre>{@code
 * RuntimeConfig config = RuntimeConfig.builder().moduleDirectory(Path.of("models")).build();
 * try (PythonRuntime python = PythonRuntime.start(config)) {
 *     PythonFunction score = python.function("risk_scorer", "score");
 *     Map<String, Object> result = score.call(Map.of("age", 42, "income", 52000.0));
 * }
 * }</pre>
 *
 * <h2>Running it</h2>
 * Put this library's jar on the class path and the directory of {@code libxanpy.so} on {@code
 * java.library.path} ({@code -Djava.library.path=...}); the native library finds libpython by
 * itself. From JDK 24 on, the JVM warns when a library is loaded without native access granted:
 * grant it with {@code --enable-native-access=ALL-UNNAMED} (class path) or {@code
 * --enable-native-access=tovi.xan.python} (module path), or, for an application started with
 * {@code java -jar}, with {@code Enable-Native-Access: ALL-UNNAMED} in the application jar's
 * manifest.
 *
 * <h2>Threads</h2>
 * {@link tovi.xan.python.PythonRuntime} and {@link tovi.xan.python.PythonFunction} are
 * thread-safe: any number of Java threads may call the same function at once. Python runs one
 * thread at a time (the interpreter lock), so calls from many threads take turns inside Python;
 * the conversions run under the lock too. Each Java thread that calls Python keeps one Python
 * thread state for its life, so repeated calls cost no set-up. By default a call runs on the
 * calling thread, whose stack must be deep enough for the Python code (deep recursion, numerical
 * libraries): Java's default of 1 MiB is often too small; give the runtime threads of its own
 * with {@link tovi.xan.python.RuntimeConfig.Builder#callThreads(int, long)} (16 MiB each by
 * default) or start the JVM with a larger {@code -Xss}. A call thread runs the calls it finds
 * waiting in one turn on the interpreter lock, which serves many callers better than each taking
 * the lock in turn. {@link
 * tovi.xan.python.PythonRuntime#close()} waits for the calls in flight and refuses new ones.
 *
 * <h2>Batching and asynchronous calls</h2>
 * {@link tovi.xan.python.PythonFunction#batching(tovi.xan.python.BatchPolicy)} makes a {@link
 * tovi.xan.python.BatchingFunction}: single-row calls from many threads are gathered into calls
 * of one batch function that takes a list of rows and returns one item per row, each caller
 * getting its own item. {@link tovi.xan.python.PythonFunction#callAsync(java.util.Map)} and
 * {@link tovi.xan.python.PythonFunction#invokeAsync(Object...)} return {@code
 * CompletableFuture}s completed on the runtime's threads or an {@code Executor} given.
 *
 * <h2>Pool mode</h2>
 * On CPython 3.13, {@link tovi.xan.python.RuntimeConfig.Builder#interpreters(int)} with N &gt; 1
 * runs N interpreters, each with a lock of its own, and every call on a free one: N threads
 * call Python in parallel. Each interpreter has its own modules (a module-level counter counts
 * the calls of its own interpreter) and converts the values of the calls it serves. Extension
 * modules that cannot live in several interpreters (numpy, scipy, scikit-learn, most compiled
 * wheels) fail to import there with {@link tovi.xan.python.PythonImportException}: run them with
 * one interpreter. On CPython before 3.13 the runtime refuses to start with N &gt; 1.
 *
 * <h2>Values</h2>
 * Values cross by one mapping, both ways and nested to any depth: the values of {@link
 * tovi.xan.python.PythonFunction#call(java.util.Map)}'s map and the arguments of {@link
 * tovi.xan.python.PythonFunction#invoke(Object...)} into Python, the results back.
 * <table>
 * <caption>The value mapping</caption>
 * <tr><th>Java</th><th>Python</th><th>back to Java</th></tr>
 * <tr><td>{@code null}</td><td>{@code None}</td><td>{@code null}</td></tr>
 * <tr><td>{@code Boolean}</td><td>{@code bool}</td><td>{@code Boolean}</td></tr>
 * <tr><td>{@code Byte}, {@code Short}, {@code Integer}, {@code Long}, {@code BigInteger}</td>
 * <td>{@code int}</td><td>{@code Long}; an {@code int} beyond 64 bits: {@code
 * BigInteger}</td></tr>
 * <tr><td>{@code Float}, {@code Double}</td><td>{@code float}</td><td>{@code Double}</td></tr>
 * <tr><td>{@code BigDecimal}</td><td>{@code decimal.Decimal}</td><td>{@code BigDecimal} (the
 * same digits and scale)</td></tr>
 * <tr><td>{@code Character}, {@code String} (every UTF-16 unit, U+0000 and lone surrogates
 * included)</td><td>{@code str}</td><td>{@code String}</td></tr>
 * <tr><td>{@code byte[]}</td><td>{@code bytes}</td><td>{@code byte[]} ({@code bytearray}
 * too)</td></tr>
 * <tr><td>{@code boolean[]}, {@code short[]}, {@code int[]}, {@code long[]}, {@code float[]},
 * {@code double[]}</td><td>{@code list}; with {@link
 * tovi.xan.python.PythonFunction#withNumpyArrays()} a numpy array of the same dtype, copied in
 * one step</td><td>numpy arrays and {@code array.array} of a numeric type: the primitive array
 * of that type (unsigned types widened, {@code float16} as {@code float[]}); numpy scalars:
 * their boxed kind</td></tr>
 * <tr><td>{@code double[][]} and the other {@code T[][]} of those</td><td>{@code list} of
 * lists (a null row as {@code None}); with numpy arrays a 2-D array when the rows are equally
 * long, else a list of 1-D arrays</td><td>a 2-D C-contiguous numpy array: {@code
 * T[][]}</td></tr>
 * <tr><td>{@code List}, any other {@code Collection}, {@code Object[]}</td><td>{@code
 * list}</td><td>{@code ArrayList} ({@code tuple} too)</td></tr>
 * <tr><td>{@code Set}</td><td>{@code set}</td><td>{@code HashSet} ({@code frozenset}
 * too)</td></tr>
 * <tr><td>{@code Map} with keys of any kind above</td><td>{@code dict} (a {@code List} key as
 * a {@code tuple}, a {@code Set} key as a {@code frozenset})</td><td>{@code HashMap}, keys
 * converted the same way</td></tr>
 * <tr><td>anything else</td><td>an error</td><td>an error</td></tr>
 * </table>
 * A value with no row, a container inside itself and nesting deeper than 1000 levels fail the
 * call with {@link tovi.xan.python.ValueConversionException}, whose message names the function
 * and where the value sat: {@code risk.score: args['rows'][3]: java.util.Optional is not
 * convertible}, {@code risk.score: result['x']: complex is not convertible}. A container met
 * twice in one value converts once and is shared on the other side. The result of {@code call}
 * must be a {@code dict} whose keys are all {@code str}. A map or array passed in is read during
 * the call; a map's and a collection's own methods run as they are read.
 *
 * <h2>Objects and Java callables</h2>
 * {@link tovi.xan.python.PythonRuntime#importModule(String)}, {@link
 * tovi.xan.python.PythonRuntime#eval(String)} and the methods of {@link
 * tovi.xan.python.PythonObject} keep Python objects in Python: a model loaded once, its methods
 * called with {@link tovi.xan.python.PythonObject#callMethod(String, Object...)} or {@link
 * tovi.xan.python.PythonObject#invokeMethod(String, Object...)}, keyword arguments in a trailing
 * {@link tovi.xan.python.Kwargs}. Beside the rows above, a {@code PythonObject} passed in arrives
 * as its own object, and a {@code Function}, {@code BiFunction}, {@code Supplier}, {@code
 * Consumer}, {@code Runnable} (no {@code Thread}) or {@code Callable} as a Python callable that
 * runs it; a Java exception it throws is raised in Python under the Java class's name and,
 * uncaught, ends the outer call as itself.
 *
 * <h2>Errors</h2>
 * Every Python error arrives as a {@link tovi.xan.python.PythonException} (unchecked) with the
 * Python type, message and traceback; {@link tovi.xan.python.PythonImportException} and {@link
 * tovi.xan.python.PythonAttributeException} say that a function could not be found. A Java
 * exception thrown while results are built (for example {@code OutOfMemoryError}), or by the
 * caller's own {@code Map} while its entries are read, arrives as itself. Calls on a closed
 * runtime fail with {@code IllegalStateException}.
 *
 * <h2>Interrupts and deadlines</h2>
 * {@link java.lang.Thread#interrupt()} of a thread inside a call (of a {@link
 * tovi.xan.python.PythonFunction} or on a {@link tovi.xan.python.PythonObject}, on the main
 * interpreter or one of the pool) interrupts its Python code at the next bytecode (waking
 * {@code time.sleep} and waits in {@code threading}), and the call throws {@link
 * tovi.xan.python.PythonInterruptedException};
 * {@link tovi.xan.python.PythonFunction#withTimeout(java.time.Duration)} and {@link
 * tovi.xan.python.PythonObject#withTimeout(java.time.Duration)} give a handle's calls a
 * deadline ({@link tovi.xan.python.PythonTimeoutException}), and
 * {@link tovi.xan.python.PythonRuntime#close(java.time.Duration)} bounds the wait of a stop.
 * C code that does not return to Python is interrupted only when it returns. Java code that runs inside a call (a {@code Map}'s
 * {@code entrySet()} that a conversion reads, with the interpreter lock held) cannot close the
 * runtime: {@code close()} there throws {@code IllegalStateException}.
 */
package tovi.xan.python;
