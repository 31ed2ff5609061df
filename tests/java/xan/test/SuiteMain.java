// SPDX-License-Identifier: Apache-2.0
package xan.test;

import tovi.xan.model.common.Environment;

/**
 * Runs one pytest command (the arguments) inside the embedded interpreter, the
 * way a service hosts a model: started, run and stopped on a Java thread of
 * its own with a 64 MiB stack (OpenBLAS and deep recursion outgrow Java's
 * default one). Exits with pytest's code.
 */
public final class SuiteMain {
    private SuiteMain() {}

    public static void main(String[] args) throws Exception {
        final int[] exit = {-1};
        Thread pytest = new Thread(null, () -> {
            System.out.println("init=" + Environment.jniInit());
            exit[0] = Native.runPytest(args);
            System.out.println("release=" + Environment.jniRelease());
            System.out.flush();
        }, "pytest", 64L << 20);
        pytest.start();
        pytest.join();
        System.out.println("pytest exit=" + exit[0]);
        System.exit(exit[0] < 0 ? 99 : exit[0]);
    }
}
