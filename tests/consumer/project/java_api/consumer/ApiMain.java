// SPDX-License-Identifier: Apache-2.0
package consumer;

import java.nio.file.Paths;
import java.util.HashMap;
import java.util.Map;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.RuntimeConfig;

/** Scores one request with consumer_model through the installed Java API. */
public final class ApiMain {
    private ApiMain() {}

    public static void main(String[] args) {
        RuntimeConfig config = RuntimeConfig.builder().moduleDirectory(Paths.get(args[0])).build();
        try (PythonRuntime runtime = PythonRuntime.start(config)) {
            PythonFunction score = runtime.function("consumer_model", "score");
            Map<String, Object> request = new HashMap<>();
            request.put("caller", "java-api");
            request.put("values", new double[] {1.5, 2.5, 3.0});
            Map<String, Object> result = score.call(request);
            System.out.println("score: " + result.get("caller") + " total " + result.get("total")
                    + " on CPython " + runtime.pythonVersion());
        }
    }
}
