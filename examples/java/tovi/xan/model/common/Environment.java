package tovi.xan.model.common;

/**
 * Starts, queries and stops the Python interpreter that libxanpy embeds in this process.
 *
 * <p>Start it once before the first {@link PythonModel} call and stop it once after the last;
 * the application serialises {@code jniInit} and {@code jniRelease} with each other and with
 * calls in flight.
 */
public final class Environment {
    static {
        System.loadLibrary("xanpy");
    }

    private Environment() {}

    /** Starts the interpreter; 1 when it runs (also when it ran already), 0 when it failed. */
    public static native int jniInit();

    /** 1 while the interpreter runs, else 0. */
    public static native int jniIsInit();

    /** Stops the interpreter; 0 on success or when none ran, -1 when flushing output failed. */
    public static native int jniRelease();
}
