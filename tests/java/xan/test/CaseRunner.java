// SPDX-License-Identifier: Apache-2.0
package xan.test;

import java.util.List;
import java.util.Map;

/**
 * The verdict of a launcher test's main: it runs the case its first argument names, then prints
 * one "FAIL ..." line per failure and "ok CASE" (exit status 0) or "failed CASE" (status 1).
 */
public final class CaseRunner {
    private CaseRunner() {}

    /** One case's checks; they add what did not hold to the main's failures. */
    public interface Body {
        void run() throws Exception;
    }

    /** The case {@code name} of {@code cases}; an unknown name is an IllegalArgumentException. */
    public static <T> T named(Map<String, T> cases, String name) {
        T body = cases.get(name);
        if (body == null) {
            throw new IllegalArgumentException("unknown case " + name);
        }
        return body;
    }

    /** Runs case {@code name} of {@code cases}, then prints its verdict and exits. */
    public static void run(Map<String, Body> cases, String name, List<String> failures)
            throws Exception {
        named(cases, name).run();
        finish(name, failures);
    }

    /** Prints the verdict of case {@code name} on {@code failures} and exits with it. */
    public static void finish(String name, List<String> failures) {
        for (String failure : failures) {
            System.out.println("FAIL " + failure);
        }
        System.out.println(failures.isEmpty() ? "ok " + name : "failed " + name);
        System.exit(failures.isEmpty() ? 0 : 1);
    }
}
