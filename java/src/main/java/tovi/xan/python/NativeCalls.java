// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.util.HashMap;
import java.util.Map;

/**
 * The natives of the Java API, in libxanpy. Loading this class loads the library and looks up,
 * once for this JVM, every class and method the natives use, so no native runs before that.
 */
final class NativeCalls {
    /** A call flag: primitive arrays go in as numpy arrays. */
    static final int NUMPY_ARRAYS = 1;
    /** A call flag: exception instances among a result list's items come back as {@link
     * PythonException} objects instead of failing the conversion. */
    static final int EXCEPTION_ITEMS = 2;

    /** The flags' bits that ask for a primitive array result: the element kind (1 to 4). */
    static final int RESULT_KIND_SHIFT = 8;
    static final int RESULT_KIND_MASK = 0x7 << RESULT_KIND_SHIFT;
    /** A flag with a result kind: rows of them (T[][]). */
    static final int RESULT_MATRIX = 1 << 11;

    static {
        try {
            System.loadLibrary("xanpy");
        } catch (UnsatisfiedLinkError e) {
            throw LibraryHint.explained(e);
        }
        initIds();
    }

    private NativeCalls() {}

    /** Looks up the classes and method IDs of the natives; throws what the JVM threw. */
    private static native void initIds();

    /**
     * Starts the interpreter (unless it runs), sets the trace switch, appends the directories
     * missing from {@code sys.path}. Returns the new runtime's epoch, never 0; throws
     * IllegalStateException when the interpreter does not start, PythonException when a
     * directory cannot be added.
     */
    static native long start(String[] moduleDirectories, boolean trace);

    /**
     * Chooses the virtual environment of the next start ({@code venv} its path's bytes; null
     * for the default, {@code XANPY_VIRTUAL_ENV}). While the interpreter runs, takes only the
     * venv it runs in. Throws IllegalArgumentException for a directory that cannot serve (no
     * venv, another Python version), IllegalStateException for a choice the process cannot
     * take now (the interpreter runs, or first ran, in another one or in none).
     */
    static native void setVirtualEnvironment(byte[] venv);

    /** Ends the current epoch and stops the interpreter, after the calls in flight. */
    static native void stop();

    /** Whether {@code epoch} is the running runtime's. */
    static native boolean isCurrent(long epoch);

    /** The embedded CPython's version, e.g. "3.7.16". */
    static native String pythonVersion();

    /**
     * Starts {@code count} interpreters beside the running one, each appending {@code
     * moduleDirectories} to its {@code sys.path}. Returns null when they run, else why not
     * (ending "use interpreters = 1" where this CPython cannot run a pool).
     */
    static native String startPool(String[] moduleDirectories, int count);

    /**
     * Stops an interpreter pool that an earlier runtime left running (its close gave up on calls
     * that did not end) once no call runs on it. True when no pool runs on return; false while
     * calls still run on it.
     */
    static native boolean stopIdlePool();

    /**
     * Imports {@code module} and looks up {@code name} in it; returns the address of a native
     * handle for {@link #release}: one that owns the callable, or for a {@code pooled} runtime
     * one that keeps the names and resolves them on the interpreter of each call (the lookup
     * itself runs on one of the pool's). Throws PythonImportException,
     * PythonAttributeException, or IllegalStateException when {@code epoch} has ended.
     */
    static native long lookup(long epoch, String module, String name, boolean pooled);

    /** Frees the handle, dropping its callable if the interpreter that made it still runs. */
    static native void release(long function);

    /**
     * Runs {@code batch} inside one entry into Python for {@code epoch}'s runtime: the calls it
     * makes on this thread skip the call guard of their own. When the epoch has ended, runs it
     * as it is (each call is then refused).
     */
    static native void runBatch(long epoch, Runnable batch);

    /** {@code function(args)} (a dict) as a map; throws as {@link PythonFunction#call} says. */
    static native HashMap<String, Object> call(long function, Map<String, ?> args, int flags);

    /** {@link #call} of a map that {@link FlatMap} laid out (its fields). */
    static native HashMap<String, Object> callFlat(long function, int count, char[] text,
            int[] ends, long[] numbers, byte[] kinds, int flags);

    /** {@code function(*args)} as a value; throws as {@link PythonFunction#invoke} says. */
    static native Object invoke(long function, Object[] args, int flags);

    /** {@link #invoke} of one matrix argument that {@link FlatMatrix} laid out (its fields). */
    static native Object invokeMatrix(long function, Object items, int rows, int columns,
            int flags);

    /**
     * When the calling thread's latest call got into Python, on {@link System#nanoTime()}'s
     * clock; 0 when none did since the last read. Each read forgets the value.
     */
    static native long takeEnteredNanos();

    /**
     * The memory that {@link #takeEnteredNanos} reads for the calling thread, 8 bytes in the
     * platform's order, for reads and writes on this thread alone while it lives.
     */
    static native java.nio.ByteBuffer enteredNanosBuffer();

    /** The calling thread's stack size in bytes; 0 when the system does not say. */
    static native long threadStackBytes();

    /**
     * The line that the last {@link #stop} on this thread held (why the interpreter keeps
     * running), or null; forgotten here.
     */
    static native String takeStopNote();

    /**
     * Whether the calling thread holds an interpreter's lock now: it runs Java code that Python
     * called, inside a call.
     */
    static native boolean inPython();
}
