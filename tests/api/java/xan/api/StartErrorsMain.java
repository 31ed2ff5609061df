// SPDX-License-Identifier: Apache-2.0
package xan.api;

import java.nio.file.Path;
import tovi.xan.python.PythonImportException;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.RuntimeConfig;

/**
 * One failed start or import, as a user meets it: prints "thrown CLASS: MESSAGE" for what the
 * API threw (and where), "no exception" when nothing was thrown. Cases: {@code start}; {@code
 * venv DIR}; {@code module-dir DIR} (the configuration alone); {@code import DIR}.
 */
public final class StartErrorsMain {
    private StartErrorsMain() {}

    public static void main(String[] args) {
        String where = "at start";
        try {
            switch (args[0]) {
                case "start":
                    PythonRuntime.start().close();
                    break;
                case "venv":
                    PythonRuntime.start(RuntimeConfig.builder()
                            .virtualEnvironment(Path.of(args[1])).build()).close();
                    break;
                case "module-dir":
                    where = "at build";
                    RuntimeConfig.builder().moduleDirectory(Path.of(args[1])).build();
                    break;
                case "import":
                    try (PythonRuntime python = PythonRuntime.start(
                            RuntimeConfig.builder().moduleDirectory(Path.of(args[1])).build())) {
                        where = "at import";
                        try {
                            python.function("xan_no_such_module", "f");
                        } catch (PythonImportException e) {
                            System.out.println("search path names the module directory: "
                                    + e.searchPath().contains(args[1]));
                            throw e;
                        }
                    }
                    break;
                default:
                    throw new IllegalArgumentException("unknown case " + args[0]);
            }
            System.out.println("no exception");
            System.exit(1);
        } catch (RuntimeException | Error e) {
            System.out.println(where + ": thrown " + e.getClass().getName() + ": "
                    + e.getMessage());
        }
    }
}
