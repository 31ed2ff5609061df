// SPDX-License-Identifier: Apache-2.0
package consumer;

import java.nio.file.Path;
import java.util.Map;

import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.RuntimeConfig;

/** A Maven-built application that calls Python through the tovi.xan:xanpy dependency. */
public final class Greet {
    private Greet() {}

    /**
     * Prints what greeter.greet returns for one name.
     *
     * @param args the directory of greeter.py, then the name
     */
    public static void main(String[] args) {
        RuntimeConfig config = RuntimeConfig.builder().moduleDirectory(Path.of(args[0])).build();
        try (PythonRuntime python = PythonRuntime.start(config)) {
            PythonFunction greet = python.function("greeter", "greet");
            Map<String, Object> result = greet.call(Map.of("name", args[1], "x", 5));
            System.out.println(result.get("greeting") + " (" + result.get("letters") + " letters, "
                    + result.get("half") + ") from Python " + python.pythonVersion());
        }
    }
}
