// SPDX-License-Identifier: Apache-2.0
package tovi.xan.model.common;

/** The interpreter's start and stop: natives that libxanpy defines. */
public final class Environment {
    static {
        System.loadLibrary("xanpy");
    }

    private Environment() {}

    /** Starts the interpreter; 1 when it runs, 0 when it failed. */
    public static native int jniInit();

    /** 1 while the interpreter runs, else 0. */
    public static native int jniIsInit();

    /** Stops the interpreter; 0 on success, -1 when flushing output failed. */
    public static native int jniRelease();
}
