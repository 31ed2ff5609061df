// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.List;
import java.util.Objects;
import java.util.concurrent.Callable;
import tovi.xan.model.common.Environment;
import java.util.function.BiConsumer;

/**
 * The embedded Python interpreter, started with a {@link RuntimeConfig} and stopped by {@link
 * #close()}; use it with try-with-resources. The interpreter is process-wide, so one runtime is
 * open in a JVM at a time.
 *
 * <p>Thread-safe. {@link #function(String, String)} finds a Python function once; calling it
 * through the returned {@link PythonFunction} is cheap from any number of threads. {@link
 * #close()} refuses new calls, waits for those in flight and stops the interpreter; after it,
 * every call of this runtime's functions fails with {@code IllegalStateException}.
 *
 * <p>With {@link RuntimeConfig#interpreters()} above 1 (pool mode, CPython 3.13) the runtime
 * runs that many interpreters beside the main one, each with its own interpreter lock, and
 * each call runs on a free one, so calls from several threads run in parallel. Each
 * interpreter imports the modules it is asked for by itself: module-level state is per
 * interpreter, and no Python object passes from one to another. Extension modules that cannot
 * live in several interpreters (numpy and what is built on it, most compiled wheels) cannot be
 * imported there: {@link #function(String, String)} throws {@link PythonImportException}
 * naming the module and saying to use one interpreter.
 */
public final class PythonRuntime implements AutoCloseable {
    private static final Object LIFECYCLE = new Object();
    /** How long close(Duration) waits at least for the calls it interrupted. */
    private static final long INTERRUPTED_CALLS_NANOS = 100_000_000L;
    /** The runtime not yet closed, if any; guarded by LIFECYCLE. */
    private static PythonRuntime open;

    private final RuntimeConfig config;
    private final long epoch;
    private final String pythonVersion;
    private final CallThreads callThreads;  // null: calls run on the caller's thread
    private volatile boolean closed;
    /** Asynchronous calls, batching handles and the count of calls in flight. */
    private final AsyncCalls asyncCalls;
    private final CallStatsTable calls = new CallStatsTable();
    private RuntimeMBean.Registration mbean;  // guarded by LIFECYCLE
    private PythonOutput output;  // null: Python's output goes where it goes without a runtime
    /** Run the calls of threads whose stack is too small; made at the first such call. */
    private final Object roomyLock = new Object();
    private volatile CallThreads roomyThreads;  // set under roomyLock

    private PythonRuntime(RuntimeConfig config, long epoch, String pythonVersion) {
        this.config = config;
        this.epoch = epoch;
        this.pythonVersion = pythonVersion;
        this.callThreads = config.callThreads() > 0
                ? new CallThreads(config.callThreads(), config.callThreadStackBytes(), epoch,
                        config.interpreters() == 1)
                : null;
        this.asyncCalls = new AsyncCalls(Math.max(config.interpreters(), config.callThreads()),
                config.callThreadStackBytes());
    }

    /**
     * Starts the interpreter with the default configuration.
     *
     * @return the running runtime
     * @throws IllegalStateException when a runtime is open in this JVM already, or the
     *     interpreter does not start
     */
    public static PythonRuntime start() {
        return start(RuntimeConfig.builder().build());
    }

    /**
     * Starts the interpreter: turns the library's trace lines on or off as {@code config} says
     * (for the whole process, until something sets them again), runs it in the configured
     * virtual environment, and appends its module directories to {@code sys.path} (after
     * {@code XAN_PKGS}), each one not already there.
     *
     * <p>With {@link RuntimeConfig#interpreters()} N above 1 it then starts the pool of N
     * interpreters, each taking the module directories too. Where the pool cannot run (CPython
     * before 3.13, 3.12 included, or a debug build) the start fails with an {@code
     * IllegalStateException} whose message says why and ends "use interpreters = 1"; nothing
     * is left running.
     *
     * @param config how to start
     * @return the running runtime
     * @throws IllegalStateException when a runtime is open in this JVM already, the
     *     interpreter does not start, or the interpreter pool that the config asks for does not
     *     (in pool mode also while calls that an earlier runtime's {@link #close(Duration)} gave
     *     up on still run on the pool; the interpreter then keeps running for them);
     *     or when the interpreter runs already (kept after an earlier runtime, or started by
     *     other means) in another virtual environment than the one asked for, or in none; or
     *     when it first started in another one (CPython keeps the paths of its first start for
     *     the life of the process)
     * @throws IllegalArgumentException when a module directory is not a directory, or the
     *     virtual environment cannot serve: no {@code python -m venv} directory, or one made
     *     with another Python version or installation
     * @throws PythonException when Python fails to take the module directories
     */
    public static PythonRuntime start(RuntimeConfig config) {
        Objects.requireNonNull(config, "config");
        List<Path> dirs = config.moduleDirectories();
        String[] paths = new String[dirs.size()];
        for (int i = 0; i < paths.length; ++i) {
            if (!Files.isDirectory(dirs.get(i))) {
                throw new IllegalArgumentException("module directory " + dirs.get(i)
                        + " is not a directory");
            }
            paths[i] = dirs.get(i).toString();
        }
        synchronized (LIFECYCLE) {
            if (open != null) {
                throw new IllegalStateException(
                        "a PythonRuntime is open in this JVM already; close it first");
            }
            NativeCalls.setVirtualEnvironment(config.virtualEnvironment()
                    .map(venv -> venv.toString().getBytes(StandardCharsets.UTF_8)).orElse(null));
            long epoch = NativeCalls.start(paths, config.trace());
            CallWatch.prepare();
            if (config.interpreters() > 1) {
                startPool(paths, config.interpreters());
            }
            open = new PythonRuntime(config, epoch, NativeCalls.pythonVersion());
            open.mbean = RuntimeMBean.register(open);
            open.startOutput();
            return open;
        }
    }

    // Starts the pool beside the interpreter just started; a pool that does not start stops
    // the interpreter too.
    private static void startPool(String[] paths, int interpreters) {
        // The interpreter is kept for such calls: it must not stop under them either.
        if (!NativeCalls.stopIdlePool()) {
            throw new IllegalStateException("calls that an earlier runtime's close(Duration) gave"
                    + " up on still run on the interpreter pool; start in pool mode again once"
                    + " they have ended");
        }
        String refusal;
        try {
            refusal = NativeCalls.startPool(paths, interpreters);
        } catch (RuntimeException | Error e) {
            NativeCalls.stop();
            throw e;
        }
        if (refusal != null) {
            NativeCalls.stop();
            throw new IllegalStateException(refusal);
        }
    }

    /**
     * Tells whether calls can run: false once {@link #close()} began, or when the interpreter
     * was stopped by other means.
     *
     * @return whether this runtime runs
     */
    public boolean running() {
        return !closed && NativeCalls.isCurrent(epoch);
    }

    /**
     * Imports {@code module} (once per interpreter: later requests reuse it) and looks up the
     * callable {@code name} in it. In pool mode this happens on one interpreter of the pool now,
     * so that a failure shows here, and on each other one at its first call of the function.
     *
     * @param module a module name as Python's {@code import} takes it, e.g. {@code pkg.model}
     * @param name the name of a callable attribute of the module
     * @return a handle that calls it
     * @throws PythonImportException when the module cannot be imported
     * @throws PythonAttributeException when the module has no callable of that name
     * @throws IllegalStateException when this runtime is closed
     */
    public PythonFunction function(String module, String name) {
        Objects.requireNonNull(module, "module");
        Objects.requireNonNull(name, "name");
        if (closed) {
            throw new IllegalStateException("the PythonRuntime is closed");
        }
        boolean pooled = config.interpreters() > 1;
        long address = run(() -> NativeCalls.lookup(epoch, module, name, pooled));
        FunctionReference function = new FunctionReference(address);
        return new PythonFunction(this, module, name, function, 0, calls.of(module, name));
    }

    /**
     * The version of the embedded CPython.
     *
     * @return e.g. {@code 3.7.16}
     */
    public String pythonVersion() {
        return pythonVersion;
    }

    /**
     * The configuration this runtime started with.
     *
     * @return the configuration
     */
    public RuntimeConfig config() {
        return config;
    }

    /**
     * Stops the interpreter: refuses new calls, waits for the calls in flight (on every
     * interpreter of the pool, in pool mode, which then ends), then finalises Python. Idempotent. When finalising would leave the process unable to start Python again
     * (an extension module such as numpy was imported, or Python threads still run), the
     * interpreter keeps running with its modules, and a later runtime reuses it; this runtime is
     * closed either way. Why it keeps running goes to the {@link System.Logger} named {@code
     * tovi.xan.python}: at {@code INFO} the first time in a JVM, at {@code DEBUG} after. Asynchronous calls and
     * calls of {@link BatchingFunction}s that still wait to run fail with {@code
     * IllegalStateException}, and the batching handles' threads end.
     *
     * <p>A call that never returns holds the close up for as long; {@link #close(Duration)}
     * bounds the wait.
     *
     * @throws IllegalStateException when called on a thread that is inside a call into Python
     *     (Java code that a conversion runs, for instance), or from a Java callable that Python
     *     called on any thread (a Python thread of a call too): its own call could never finish.
     *     Nothing changes then, and the runtime stays usable.
     */
    @Override
    public void close() {
        if (!closed) {
            refuseInsideCall();
        }
        synchronized (LIFECYCLE) {
            if (closed) {
                return;
            }
            beginClose();
            try {
                stop();
            } finally {
                endClose();
            }
        }
    }

    // The first steps of a close: Python's output put back, new calls refused, the calls
    // waiting for a thread or a batch failed. The caller holds LIFECYCLE.
    private void beginClose() {
        stopOutput();
        closed = true;
        asyncCalls.close();
        mbean.close();
    }

    // Stops the interpreter, and logs why it keeps running if it does.
    private static void stop() {
        NativeCalls.stop();
        StopNotes.logHeld();
    }

    // The last steps of a close, whether the stop succeeded or not. The caller holds LIFECYCLE.
    private void endClose() {
        if (open == this) {
            open = null;
        }
        shutdownThreads();
    }

    // Ends the call threads, configured and made for small stacks. The caller holds LIFECYCLE.
    private void shutdownThreads() {
        if (callThreads != null) {
            callThreads.shutdown();
        }
        synchronized (roomyLock) {
            if (roomyThreads != null) {
                roomyThreads.shutdown();
            }
        }
    }

    /**
     * Stops the interpreter as {@link #close()} does, waiting at most {@code timeout} for the
     * calls in flight: those still running then are interrupted as {@link
     * PythonInterruptedException} says, and given as long again to end (at least 100 ms). When
     * they have, the interpreter stops (or keeps running where {@link #close()} says it does);
     * when some have not (C code that does not return to Python), the interpreter keeps
     * running with them, and a later runtime reuses it. This runtime is closed either way.
     * Calls on the interpreter pool are interrupted the same way; when one does not end, the
     * pool keeps running too, and no runtime in pool mode can start until it ends.
     *
     * @param timeout how long to wait for the calls in flight before they are interrupted;
     *     zero interrupts them at once and waits 100 ms for them
     * @return whether the interpreter stopped: false when calls did not end in time, when the
     *     interpreter keeps running for the reasons {@link #close()} gives, or when this
     *     runtime was closed already and an interpreter runs
     * @throws IllegalArgumentException when {@code timeout} is negative
     * @throws IllegalStateException when called on a thread inside a call into Python, as
     *     {@link #close()} is
     */
    public boolean close(Duration timeout) {
        Objects.requireNonNull(timeout, "timeout");
        if (timeout.isNegative()) {
            throw new IllegalArgumentException("the timeout is negative: " + timeout);
        }
        long nanos;
        try {
            nanos = timeout.toNanos();
        } catch (ArithmeticException e) {
            nanos = Long.MAX_VALUE / 2;
        }
        nanos = Math.min(nanos, Long.MAX_VALUE / 2);
        if (!closed) {
            refuseInsideCall();
        }
        synchronized (LIFECYCLE) {
            if (!closed) {
                beginClose();
                try {
                    CallWatch.endEpoch();
                    boolean ended = CallWatch.awaitNoCalls(System.nanoTime() + nanos);
                    if (!ended) {
                        CallWatch.interruptAll();
                        ended = CallWatch.awaitNoCalls(System.nanoTime()
                                + Math.max(nanos, INTERRUPTED_CALLS_NANOS));
                    }
                    if (ended) {
                        stop();
                    }
                } finally {
                    endClose();
                }
            }
            return Environment.jniIsInit() == 0;
        }
    }

    // A close from inside a call of this thread would finalise Python under the call's frames.
    private static void refuseInsideCall() {
        if (CallWatch.insideCall()) {
            throw new IllegalStateException("close() inside a call into Python on this thread "
                    + "(Java code run by a conversion?): the call could never finish");
        }
    }

    /**
     * Imports a module (as Python's {@code import} statement does: once, later requests get
     * the same module) and returns it as an object, whose attributes and functions {@link
     * PythonObject#getAttr(String)} and {@link PythonObject#callMethod(String, Object...)}
     * reach.
     *
     * <p>In pool mode the module is imported on one interpreter of the pool, which then serves
     * every call on it and on the objects that come from it; other interpreters' calls go on in
     * parallel.
     *
     * @param module a module name as Python's {@code import} takes it, e.g. {@code pkg.model}
     * @return a new handle of the module
     * @throws PythonImportException when the module cannot be imported
     * @throws IllegalStateException when this runtime is closed
     */
    public PythonObject importModule(String module) {
        Objects.requireNonNull(module, "module");
        return PythonObject.module(this, run(() -> ObjectCalls.importModule(epoch, module)),
                module);
    }

    /**
     * Runs Python statements in the runtime's {@code __main__} module, whose names later
     * {@link #exec(String)} and {@link #eval(String)} calls see (in pool mode that of the
     * pool's first interpreter).
     *
     * @param code the statements, e.g. {@code "x = 40 + 2"}
     * @throws PythonException when they fail to compile or raise
     * @throws IllegalStateException when this runtime is closed
     */
    public void exec(String code) {
        Objects.requireNonNull(code, "code");
        run(() -> ObjectCalls.run(epoch, code, false, null));
    }

    /**
     * Evaluates a Python expression in the runtime's {@code __main__} module (in pool mode
     * that of the pool's first interpreter).
     *
     * @param expression the expression, e.g. {@code "x + 1"}
     * @return its value, a new handle
     * @throws PythonException when it fails to compile or raises
     * @throws IllegalStateException when this runtime is closed
     */
    public PythonObject eval(String expression) {
        Objects.requireNonNull(expression, "expression");
        Object[] out = new Object[1];
        return PythonObject.of(this,
                run(() -> ObjectCalls.run(epoch, expression, true, out)), out);
    }

    /**
     * Flushes Python's {@code sys.stdout} and {@code sys.stderr}, so that what Python code
     * buffered (in a stream of its own it put there) is written out.
     *
     * @throws PythonException when a flush raises
     * @throws IllegalStateException when this runtime is closed
     */
    public void flush() {
        if (output != null) {
            output.flush();
            return;
        }
        eval("[s.flush() for s in (__import__('sys').stdout, __import__('sys').stderr)"
                + " if s is not None]").close();
    }

    /** Whether {@link #close()} began: a quick check, the natives check the epoch too. */
    boolean closedForObjects() {
        return closed;
    }

    /** The epoch of this runtime, for the natives of its objects. */
    long epoch() {
        return epoch;
    }

    // Puts Python's output where the config says; a failure closes the runtime.
    private void startOutput() {
        try {
            ObjectCalls.load();
            output = PythonOutput.install(this, config);
        } catch (RuntimeException | Error e) {
            close();
            throw e;
        }
    }

    // Puts Python's output back before the interpreter stops; a failure is no reason to
    // keep it running.
    private void stopOutput() {
        PythonOutput installed = output;
        output = null;
        if (installed != null && running()) {
            try {
                installed.uninstall();
            } catch (RuntimeException e) {
                System.err.println("xanpy: Python's output could not be put back: " + e);
            }
        }
    }

    @Override
    public String toString() {
        return "PythonRuntime[Python " + pythonVersion + (running() ? ", running]" : ", closed]");
    }

    /**
     * What this runtime has done so far: its calls in all and by function (counted since its
     * start, also after its close; calls on {@link PythonObject}s as that class says), and its
     * interpreters. Cheap enough to take often: a few
     * sums per function found. The same figures are on JMX as {@code
     * tovi.xan.python:type=PythonRuntime} ({@link PythonRuntimeMXBean}) while it is open.
     *
     * @return a snapshot
     */
    public RuntimeMetrics metrics() {
        return new RuntimeMetrics(running(), config.interpreters(), config.callThreads(),
                calls.snapshot());
    }

    /**
     * Tells {@code listener} the module and name of each function that {@link #function(String,
     * String)} finds for the first time, on the thread that found it, before the handle is
     * returned (and of each method name first called on a {@link PythonObject}, as {@link
     * PythonObject} says it is counted, before that call); and at once, on this thread, of those
     * found before. A monitoring system can so
     * register its meters for each function (reading {@link #metrics()} later). What the
     * listener throws goes on to the caller of {@code function} (or of this method).
     *
     * @param listener takes a module and a function name
     */
    public void addFunctionListener(BiConsumer<String, String> listener) {
        calls.addListener(Objects.requireNonNull(listener, "listener"));
    }

    /** The counters of this runtime's calls, by module and name. */
    CallStatsTable callStats() {
        return calls;
    }

    /** Runs {@code task} where this runtime's calls run: here, or on a call thread. */
    <T> T run(Callable<T> task) {
        CallThreads threads = callThreads();
        if (threads != null) {
            return threads.run(task);
        }
        try {
            return task.call();
        } catch (RuntimeException | Error e) {
            throw e;
        } catch (Exception e) {
            throw new IllegalStateException(e);
        }
    }

    /** The asynchronous calls and batching handles of this runtime. */
    AsyncCalls asyncCalls() {
        return asyncCalls;
    }

    /**
     * The call threads that run the calling thread's calls, or null when they run on it: the
     * configured ones, else, for a thread whose stack is below {@link
     * RuntimeConfig#MIN_STACK_BYTES} and that is not inside Python already, the runtime's own
     * (made at the first such call). Null inside a Java callable that Python called, whose
     * thread is in a call already.
     */
    CallThreads callThreads() {
        if (callThreads == null && ThreadStacks.bigEnough()) {
            return null;
        }
        if (JavaCallables.inCallback()) {
            return null;
        }
        if (callThreads != null) {
            return callThreads;
        }
        // A closed runtime's calls are refused before they reach Python: on the caller's
        // thread, as from any other. A thread inside Python (Java code that a call runs) keeps
        // the interpreter lock, which another thread would wait for in vain.
        return closed || NativeCalls.inPython() ? null : roomyThreads();
    }

    // One call thread per processor (or per interpreter of the pool, if more), each with the
    // default stack: a caller on a small stack hands its call over as a configured one does.
    // Null once closed.
    private CallThreads roomyThreads() {
        CallThreads made = roomyThreads;
        if (made != null) {
            return made;
        }
        synchronized (roomyLock) {
            if (roomyThreads == null) {
                if (closed) {
                    return null;  // close() shuts down only what it finds
                }
                int count = Math.max(Runtime.getRuntime().availableProcessors(),
                        config.interpreters());
                roomyThreads = new CallThreads(count, RuntimeConfig.DEFAULT_STACK_BYTES, epoch,
                        config.interpreters() == 1);
            }
            return roomyThreads;
        }
    }
}
