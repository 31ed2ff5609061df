// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.nio.file.Files;
import java.io.OutputStream;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Objects;
import java.util.Optional;

/**
 * How a {@link PythonRuntime} starts: where modules are found, whether trace lines are written,
 * and where calls run. Immutable; made with {@link #builder()}.
 */
public final class RuntimeConfig {
    /** The stack size of each runtime call thread unless set: 16 MiB. */
    public static final long DEFAULT_STACK_BYTES = 16L << 20;

    /**
     * The smallest stack a thread that runs Python calls needs: 4 MiB. Measured on Linux
     * x86-64: recursion up to Python's default limit of 1000 through a C function ({@code
     * sorted(key=...)} calling back into Python) needs up to 1.8 MiB on CPython 3.7 and 3.0 MiB
     * on 3.13; numpy's {@code linalg.inv} with its own OpenBLAS threads needs over 2 MiB. A
     * call from a thread with a smaller stack (Java's default is 1 MiB) runs on a thread of the
     * runtime instead, and {@link Builder#callThreads(int, long)} takes no smaller size.
     */
    public static final long MIN_STACK_BYTES = 4L << 20;

    private final List<Path> moduleDirectories;
    private final boolean trace;
    private final int callThreads;
    private final long callThreadStackBytes;
    private final int interpreters;
    private final Path virtualEnvironment;
    // Where Python's output and log records go (null: where they go without a runtime).
    private final OutputStream stdout;
    private final OutputStream stderr;
    private final boolean pythonLogging;

    private RuntimeConfig(Builder builder) {
        this.moduleDirectories = Collections.unmodifiableList(new ArrayList<>(builder.directories));
        this.trace = builder.trace;
        this.callThreads = builder.callThreads;
        this.callThreadStackBytes = builder.stackBytes;
        this.interpreters = builder.interpreters;
        this.virtualEnvironment = builder.virtualEnvironment;
        this.stdout = builder.stdout;
        this.stderr = builder.stderr;
        this.pythonLogging = builder.pythonLogging;
    }

    /**
     * Starts a configuration with the defaults: no module directories, no trace, calls on the
     * caller's thread, one interpreter.
     *
     * @return a new builder
     */
    public static Builder builder() {
        return new Builder();
    }

    /**
     * The directories appended to Python's {@code sys.path} when the runtime starts, in order,
     * after the one that the environment variable {@code XAN_PKGS} names. Absolute paths.
     *
     * @return an unmodifiable list, empty by default
     */
    public List<Path> moduleDirectories() {
        return moduleDirectories;
    }

    /**
     * Whether the library writes its console trace lines ({@code py_initialize}, one line per
     * module request) on standard output while this runtime runs.
     *
     * @return false unless asked for
     */
    public boolean trace() {
        return trace;
    }

    /**
     * Where calls run: 0 for the calling thread, N &gt; 0 for N threads of the runtime.
     *
     * @return 0 by default
     */
    public int callThreads() {
        return callThreads;
    }

    /**
     * The stack size of each runtime call thread, used when {@link #callThreads()} is above 0.
     *
     * @return {@link #DEFAULT_STACK_BYTES} unless set
     */
    public long callThreadStackBytes() {
        return callThreadStackBytes;
    }

    /**
     * How many Python interpreters serve calls: 1 for the single interpreter, N &gt; 1 for a
     * pool of N (see {@link Builder#interpreters(int)}).
     *
     * @return 1 by default
     */
    public int interpreters() {
        return interpreters;
    }

    /**
     * A Python virtual environment ({@code python -m venv DIR}, made with the embedded CPython's
     * version) that the interpreter runs in, as that venv's {@code bin/python} does: its
     * site-packages (and what their {@code .pth} files add) on {@code sys.path}, {@code
     * sys.prefix} and {@code sys.executable} naming the venv. Empty: the one the environment
     * variable {@code XANPY_VIRTUAL_ENV} names, else none.
     *
     * @return empty by default
     */
    public Optional<Path> virtualEnvironment() {
        return Optional.ofNullable(virtualEnvironment);
    }

    /**
     * The stream that takes what Python writes to {@code sys.stdout}, UTF-8 encoded. Empty:
     * Python writes to the process's standard output, as without a runtime.
     *
     * @return empty by default
     */
    public Optional<OutputStream> stdout() {
        return Optional.ofNullable(stdout);
    }

    /**
     * The stream that takes what Python writes to {@code sys.stderr} (tracebacks that Python
     * prints itself, warnings), UTF-8 encoded. Empty: the process's standard error.
     *
     * @return empty by default
     */
    public Optional<OutputStream> stderr() {
        return Optional.ofNullable(stderr);
    }

    /**
     * Whether the records of Python's {@code logging} go to {@link System.Logger}s.
     *
     * @return false by default
     */
    public boolean pythonLogging() {
        return pythonLogging;
    }

    @Override
    public String toString() {
        return "RuntimeConfig[moduleDirectories=" + moduleDirectories + ", trace=" + trace
                + ", callThreads=" + callThreads + ", callThreadStackBytes=" + callThreadStackBytes
                + ", interpreters=" + interpreters + ", virtualEnvironment="
                + virtualEnvironment().map(Path::toString).orElse("none") + "]";
    }

    /** Builds a {@link RuntimeConfig}; not thread-safe. */
    public static final class Builder {
        private final List<Path> directories = new ArrayList<>();
        private boolean trace;
        private int callThreads;
        private long stackBytes = DEFAULT_STACK_BYTES;
        private int interpreters = 1;
        private Path virtualEnvironment;
        private OutputStream stdout;
        private OutputStream stderr;
        private boolean pythonLogging;

        private Builder() {}

        /**
         * Adds a directory to look for modules in, after those added before. A relative path is
         * taken against the current working directory now. It must be a directory when {@link
         * #build()} runs.
         *
         * @param dir a directory of Python modules or packages
         * @return this builder
         */
        public Builder moduleDirectory(Path dir) {
            directories.add(Objects.requireNonNull(dir, "dir").toAbsolutePath().normalize());
            return this;
        }

        /**
         * Adds each of the directories, in order, as {@link #moduleDirectory(Path)} does.
         *
         * @param dirs directories of Python modules or packages
         * @return this builder
         */
        public Builder moduleDirectories(List<Path> dirs) {
            for (Path dir : Objects.requireNonNull(dirs, "dirs")) {
                moduleDirectory(dir);
            }
            return this;
        }

        /**
         * Turns the library's console trace lines on or off (off by default).
         *
         * @param on whether to write them
         * @return this builder
         */
        public Builder trace(boolean on) {
            this.trace = on;
            return this;
        }

        /**
         * Runs calls on threads of the runtime instead of the caller's: {@code count} threads,
         * each with a stack of {@code stackBytes}. A count of 0 runs them on the calling thread.
         *
         * <p>A call costs a hand-over to a call thread and back: a few microseconds while the
         * call thread and the caller spin for each other (with more than one processor, an idle
         * call thread for up to 50 microseconds, a caller for up to 100), tens of microseconds
         * once they have gone to sleep. A call thread that finds several calls waiting runs them
         * one after another in one turn on the interpreter lock, so many callers lose less to
         * the lock's hand-over between threads than they do calling on their own threads. One
         * call thread suits most services: Python runs one thread at a time anyway.
         *
         * @param count the number of call threads, 0 or more
         * @param stackBytes each thread's stack size, at least {@link RuntimeConfig#MIN_STACK_BYTES} (any
         *     size above 0 with a count of 0)
         * @return this builder
         * @throws IllegalArgumentException for a negative count, a stack size of 0 or less, or
         *     call threads with a stack below {@link RuntimeConfig#MIN_STACK_BYTES}
         */
        public Builder callThreads(int count, long stackBytes) {
            if (count < 0) {
                throw new IllegalArgumentException("callThreads: count " + count + " < 0");
            }
            if (stackBytes <= 0) {
                throw new IllegalArgumentException(
                        "callThreads: stackBytes " + stackBytes + " <= 0");
            }
            if (count > 0 && stackBytes < MIN_STACK_BYTES) {
                throw new IllegalArgumentException("callThreads: stackBytes " + stackBytes
                        + " is below the " + MIN_STACK_BYTES + " bytes (4 MiB) that Python calls"
                        + " need (RuntimeConfig.MIN_STACK_BYTES)");
            }
            this.callThreads = count;
            this.stackBytes = stackBytes;
            return this;
        }

        /**
         * Sets how many interpreters serve calls. 1 (the default) is the single interpreter.
         * N &gt; 1 is pool mode: N interpreters, each with its own interpreter lock, so that up
         * to N calls run in parallel; a thread keeps the interpreter of its previous call while
         * it is free. Each interpreter imports the modules that functions name on its own
         * (module-level state is per interpreter).
         *
         * <p>Pool mode needs a release build of CPython 3.13; elsewhere (3.12 and before) {@link
         * PythonRuntime#start(RuntimeConfig)} fails with {@code IllegalStateException}. Only
         * pure-Python modules and extension modules made for several interpreters (the standard
         * library's) import there: numpy, and what is built on it, fails with {@link
         * PythonImportException}.
         *
         * <p>With {@link #callThreads(int, long)} as well, calls run on the call threads, each
         * on a free interpreter: up to min(call threads, N) at once, so give N call threads.
         *
         * @param n the number of interpreters, 1 or more
         * @return this builder
         * @throws IllegalArgumentException when n is below 1
         */
        public Builder interpreters(int n) {
            if (n < 1) {
                throw new IllegalArgumentException("interpreters: " + n + " < 1");
            }
            this.interpreters = n;
            return this;
        }

        /**
         * Names the Python virtual environment to run in; {@link
         * PythonRuntime#start(RuntimeConfig)} refuses one of another Python version.
         *
         * @param venv the environment's directory
         * @return this builder
         */
        public Builder virtualEnvironment(Path venv) {
            this.virtualEnvironment =
                    Objects.requireNonNull(venv, "venv").toAbsolutePath().normalize();
            return this;
        }

        /**
         * Sends what Python writes to {@code sys.stdout} to {@code out}: each write of Python's
         * reaches it at once, encoded as UTF-8 (a lone surrogate as a backslash escape), and
         * {@code out} is flushed after it, so that nothing is held back when a call returns.
         * Writes from several Python threads reach it one at a time. Not in pool mode.
         *
         * @param out the stream; the runtime never closes it
         * @return this builder
         */
        public Builder stdout(OutputStream out) {
            this.stdout = Objects.requireNonNull(out, "out");
            return this;
        }

        /**
         * Sends what Python writes to {@code sys.stderr} to {@code err}, as {@link
         * #stdout(OutputStream)} does for {@code sys.stdout}.
         *
         * @param err the stream; the runtime never closes it
         * @return this builder
         */
        public Builder stderr(OutputStream err) {
            this.stderr = Objects.requireNonNull(err, "err");
            return this;
        }

        /**
         * Sends the records of Python's {@code logging} to {@link System.Logger}s: a handler
         * on Python's root logger passes each record to {@code System.getLogger(name)}, name
         * being the Python logger's ({@code "root"} for the root), its level mapped (below
         * {@code DEBUG}: {@code TRACE}; {@code DEBUG}, {@code INFO}, {@code WARNING} as
         * they are; {@code ERROR} and {@code CRITICAL}: {@code ERROR}) and the message
         * formatted with its arguments and any exception's traceback. Python's root logger
         * level is set to the lowest that Java's root logger ({@code System.getLogger("")})
         * takes at the start. Not in pool mode.
         *
         * @param on whether to send them
         * @return this builder
         */
        public Builder pythonLogging(boolean on) {
            this.pythonLogging = on;
            return this;
        }

        /**
         * Makes the configuration.
         *
         * @return a new immutable configuration
         * @throws IllegalArgumentException when a module directory is not a directory
         */
        public RuntimeConfig build() {
            for (Path dir : directories) {
                if (!Files.isDirectory(dir)) {
                    throw new IllegalArgumentException("module directory " + dir
                            + (Files.exists(dir) ? " is not a directory" : " does not exist")
                            + " (RuntimeConfig.Builder.moduleDirectory)");
                }
            }
            return new RuntimeConfig(this);
        }
    }
}
