package tovi.xan.python;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Objects;
import java.util.concurrent.Callable;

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
    /** The runtime not yet closed, if any; guarded by LIFECYCLE. */
    private static PythonRuntime open;

    private final RuntimeConfig config;
    private final long epoch;
    private final String pythonVersion;
    private final CallThreads callThreads;  // null: calls run on the caller's thread
    private volatile boolean closed;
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
     *     interpreter does not start, or the interpreter pool that the config asks for does not;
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
            if (config.interpreters() > 1) {
                startPool(paths, config.interpreters());
            }
            open = new PythonRuntime(config, epoch, NativeCalls.pythonVersion());
            return open;
        }
    }

    // Starts the pool beside the interpreter just started; a pool that does not start stops
    // the interpreter too.
    private static void startPool(String[] paths, int interpreters) {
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
        return new PythonFunction(this, module, name, new FunctionReference(address), 0);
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
     * tovi.xan.python}: at {@code INFO} the first time in a JVM, at {@code DEBUG} after.
     */
    @Override
    public void close() {
        synchronized (LIFECYCLE) {
            if (closed) {
                return;
            }
            closed = true;
            try {
                NativeCalls.stop();
                StopNotes.logHeld();
            } finally {
                if (open == this) {
                    open = null;
                }
                if (callThreads != null) {
                    callThreads.shutdown();
                }
                synchronized (roomyLock) {
                    if (roomyThreads != null) {
                        roomyThreads.shutdown();
                    }
                }
            }
        }
    }

    @Override
    public String toString() {
        return "PythonRuntime[Python " + pythonVersion + (running() ? ", running]" : ", closed]");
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

    /**
     * The call threads that run the calling thread's calls, or null when they run on it: the
     * configured ones, else, for a thread whose stack is below {@link
     * RuntimeConfig#MIN_STACK_BYTES} and that is not inside Python already, the runtime's own
     * (made at the first such call).
     */
    CallThreads callThreads() {
        if (callThreads != null || ThreadStacks.bigEnough()) {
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
