package tovi.xan.model.common;

/** Test-only declaration of the library's three natives. */
public final class Environment {
    static {
        System.loadLibrary("xanpy");
    }

    private Environment() {}

    public static native int jniInit();

    public static native int jniIsInit();

    public static native int jniRelease();
}
