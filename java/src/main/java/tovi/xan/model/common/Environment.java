// SPDX-License-Identifier: Apache-2.0
package tovi.xan.model.common;

/**
 * Starts, queries and stops the Python interpreter that libxanpy embeds in this process: the
 * low-level entry for native callers of the library's C functions.
 *
 * <p>Java code that calls Python uses {@link tovi.xan.python.PythonRuntime} instead, which starts
 * and stops the interpreter itself; do not mix the two in one process. Start it once and stop it
 * once; the application serialises {@code jniInit} and {@code jniRelease} with each other and
 * with calls in flight.
 */
public final class Environment {
    static {
        System.loadLibrary("xanpy");
    }

    private Environment() {}

    /**
     * Starts the interpreter.
     *
     * @return 1 when it runs (also when it ran already), 0 when it failed
     */
    public static native int jniInit();

    /**
     * Tells whether the interpreter runs.
     *
     * @return 1 while the interpreter runs, else 0
     */
    public static native int jniIsInit();

    /**
     * Stops the interpreter.
     *
     * @return 0 on success or when none ran, -1 when flushing output failed
     */
    public static native int jniRelease();
}
