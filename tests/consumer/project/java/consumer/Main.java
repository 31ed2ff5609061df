// SPDX-License-Identifier: Apache-2.0
package consumer;

import java.util.HashMap;
import tovi.xan.model.common.Environment;

/**
 * Starts the interpreter, scores one request with consumer_model through the
 * consumer's own glue (its path in the system property consumer.glue), stops.
 */
public final class Main {
    private Main() {}

    /** consumer_model.score(args), converted both ways by libxanpy. */
    private static native HashMap<String, Object> score(HashMap<String, Object> args);

    public static void main(String[] args) {
        if (Environment.jniInit() != 1) {
            throw new IllegalStateException("jniInit failed");
        }
        System.load(System.getProperty("consumer.glue"));
        HashMap<String, Object> request = new HashMap<>();
        request.put("caller", "java");
        request.put("values", new double[] {1.5, 2.5, 3.0});
        HashMap<String, Object> result = score(request);
        System.out.println("score: " + result.get("caller") + " total " + result.get("total")
                + " on CPython " + result.get("python"));
        if (Environment.jniRelease() != 0) {
            throw new IllegalStateException("jniRelease failed");
        }
    }
}
