// SPDX-License-Identifier: Apache-2.0
import java.nio.file.Path;
import java.util.Map;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonObject;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.RuntimeConfig;

/**
 * The smallest program that uses xanpy: holds a hello_model.Model across calls, then calls the
 * function hello_model.predict.
 */
public class Hello {
    public static void main(String[] args) {
        Path models = Path.of(args.length > 0 ? args[0] : ".");  // where hello_model.py is
        RuntimeConfig config = RuntimeConfig.builder().moduleDirectory(models).build();
        try (PythonRuntime python = PythonRuntime.start(config)) {
            // A model object: made once, held, called as often as needed.
            try (PythonObject model = python.importModule("hello_model").callMethod("Model", 2.0)) {
                for (double x : new double[] {1.0, 2.5}) {
                    System.out.print("y=" + model.invokeMethod("predict", x) + " ");
                }
                System.out.println("calls=" + model.getAttr("calls"));
            }
            // A module-level function: a map in, a map out.
            PythonFunction predict = python.function("hello_model", "predict");
            Map<String, Object> result = predict.call(Map.of("name", "Ada", "x", 2.5));
            System.out.println("greeting=" + result.get("greeting") + " y=" + result.get("y"));
        }
    }
}
