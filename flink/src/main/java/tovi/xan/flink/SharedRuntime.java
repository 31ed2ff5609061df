// SPDX-License-Identifier: Apache-2.0
package tovi.xan.flink;

import java.nio.file.Path;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Objects;
import java.util.Set;

import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.RuntimeConfig;

/**
 * The one Python runtime of this JVM, shared by every operator instance of every job that
 * scores through it (the interpreter is process-wide). Each user holds a {@link Lease}; the
 * first lease starts the runtime and closing the last one closes it, so a later job starts
 * it again.
 *
 * <p>The count lives in static fields: this class must be loaded by the task manager's own
 * class loader (the jar in Flink's {@code lib/}, {@code tovi.xan.flink.} among the
 * parent-first patterns). A copy in a job's child-first class loader would keep a count of
 * its own and load the native library a second time, which the JVM refuses.
 */
public final class SharedRuntime {
    private static final Object lock = new Object();
    private static PythonRuntime runtime;          // guarded by lock; null when no lease is open
    private static RuntimeConfig startedWith;      // guarded by lock
    private static final Set<Path> directories = new LinkedHashSet<>(); // on sys.path; lock
    private static int leases;                     // guarded by lock

    private SharedRuntime() {
    }

    /**
     * Returns a new lease on the JVM's runtime, starting it with {@code config} when none is
     * open. A runtime already open must have the same virtual environment, call threads and
     * interpreter count (IllegalStateException naming both otherwise); module directories it
     * lacks are appended to its sys.path. Start failures propagate and leave no lease open.
     * Any thread.
     */
    public static Lease acquire(RuntimeConfig config) {
        Objects.requireNonNull(config, "config");
        synchronized (lock) {
            if (runtime == null) {
                runtime = PythonRuntime.start(config);
                startedWith = config;
                directories.addAll(config.moduleDirectories());
            } else {
                requireRunning();
                requireCompatible(config);
                addDirectories(config.moduleDirectories());
            }
            leases++;
            return new Lease(runtime);
        }
    }

    /** Returns how many leases are open in this JVM (0: no runtime). */
    public static int openLeases() {
        synchronized (lock) {
            return leases;
        }
    }

    // The caller holds lock and leases > 0.
    private static void release() {
        if (--leases > 0) {
            return;
        }
        PythonRuntime closing = runtime;
        runtime = null;
        startedWith = null;
        directories.clear();
        closing.close();
    }

    // The caller holds lock and the runtime is set.
    private static void requireRunning() {
        if (!runtime.running()) {
            throw new IllegalStateException("the shared Python runtime was closed while "
                    + leases + " lease(s) held it: close leases, never the runtime itself");
        }
    }

    // The caller holds lock and the runtime is set.
    private static void requireCompatible(RuntimeConfig config) {
        if (!describe(config).equals(describe(startedWith))) {
            throw new IllegalStateException("the Python runtime of this JVM was started with "
                    + describe(startedWith) + "; this operator asks for " + describe(config)
                    + ": one JVM runs one interpreter, so jobs with other settings need task "
                    + "managers of their own");
        }
    }

    // The settings one interpreter cannot serve two ways; a stack size matters with call threads.
    private static String describe(RuntimeConfig config) {
        String threads = config.callThreads() == 0 ? "calls on the caller's thread"
                : config.callThreads() + " call thread(s) of " + config.callThreadStackBytes() + " bytes";
        return "virtual environment " + config.virtualEnvironment().map(Path::toString).orElse("none")
                + ", " + threads + ", " + config.interpreters() + " interpreter(s)";
    }

    // The caller holds lock and the runtime is running. site.addsitedir appends a directory
    // once, as the start does for the first job's directories.
    private static void addDirectories(List<Path> wanted) {
        PythonFunction addSiteDir = null;
        for (Path dir : wanted) {
            if (directories.contains(dir)) {
                continue;
            }
            if (addSiteDir == null) {
                addSiteDir = runtime.function("site", "addsitedir");
            }
            addSiteDir.invoke(dir.toString());
            directories.add(dir);
        }
    }

    /** One user's hold on the shared runtime; close it exactly when done (idempotent). */
    public static final class Lease implements AutoCloseable {
        private final PythonRuntime held;
        private boolean open = true; // guarded by lock

        private Lease(PythonRuntime held) {
            this.held = held;
        }

        /**
         * Returns a handle to {@code module.name}, imported through the process-wide module
         * cache (a module already imported by another job is that job's copy). Fails with the
         * Java API's exceptions; IllegalStateException after close.
         */
        public PythonFunction function(String module, String name) {
            synchronized (lock) {
                if (!open) {
                    throw new IllegalStateException("lease closed");
                }
            }
            return held.function(module, name);
        }

        /** Returns the embedded interpreter's version, e.g. "3.7.16". */
        public String pythonVersion() {
            return held.pythonVersion();
        }

        /** Gives the lease back; the last one open closes the runtime (waiting for calls). */
        @Override
        public void close() {
            synchronized (lock) {
                if (open) {
                    open = false;
                    release();
                }
            }
        }
    }
}
