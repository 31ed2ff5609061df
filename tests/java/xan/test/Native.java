// SPDX-License-Identifier: Apache-2.0
package xan.test;

/** Test-only glue that reaches Python from Java for the launcher cases. */
public final class Native {
    static {
        System.loadLibrary("xantestglue");
    }

    private Native() {}

    /** 1 when the module cache returned a module. */
    public static native int importModule(String name);

    /** str() of a Python expression in __main__, or "error". */
    public static native String eval(String expression);

    /** Runs statements in __main__; 0 on success. */
    public static native int exec(String statements);

    /** Runs statements in __main__ inside the call guard: 0 ran, 1 raised, -1 refused. */
    public static native int guardedExec(String statements);

    /** str() of a Python expression in __main__ inside the call guard, "error" or "refused". */
    public static native String guardedEval(String expression);

    /** pytest.main(args) inside the call guard: its exit code, or -1 when it could not run. */
    public static native int runPytest(String[] args);

    /**
     * Runs {@code body} inside the call guard, the interpreter lock held: 0 ran (what it threw
     * is thrown), -1 refused.
     */
    public static native int runInsideCall(Runnable body);

    /** Takes the interpreter lock, then stops the interpreter. */
    public static native int stopHoldingLock();
}
