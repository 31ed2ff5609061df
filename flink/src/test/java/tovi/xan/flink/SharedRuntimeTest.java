// SPDX-License-Identifier: Apache-2.0
package tovi.xan.flink;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

import tovi.xan.examples.flink.Applicant;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.RuntimeConfig;

/** The lease count of the shared runtime, without Flink. */
class SharedRuntimeTest {
    private static final PythonModel DEMO = PythonModel.of("risk_adapter", "score", ExampleRun.MODEL_DIRS);

    @TempDir
    Path temp;

    @AfterEach
    void noLeaseLeft() {
        assertEquals(0, SharedRuntime.openLeases(), "a case left a lease open");
    }

    private static Object label(PythonFunction score) {
        return score.call(Applicant.generate(7).features()).get("label");
    }

    @Test
    void leasesShareOneRuntimeAndTheLastOneClosesIt() {
        SharedRuntime.Lease a = SharedRuntime.acquire(DEMO.runtimeConfig());
        SharedRuntime.Lease b = SharedRuntime.acquire(DEMO.runtimeConfig());
        PythonFunction fromA = a.function("risk_adapter", "score");
        PythonFunction fromB = b.function("risk_adapter", "score");
        Object want = label(fromA);
        assertEquals(2, SharedRuntime.openLeases());

        a.close();
        a.close();
        assertEquals(1, SharedRuntime.openLeases(), "a second close of one lease counted twice");
        assertEquals(want, label(fromB), "the runtime closed with a lease open");
        assertThrows(IllegalStateException.class, () -> a.function("risk_adapter", "score"));

        b.close();
        assertThrows(IllegalStateException.class, () -> label(fromB), "the last close left it running");

        try (SharedRuntime.Lease again = SharedRuntime.acquire(DEMO.runtimeConfig())) {
            assertEquals(want, label(again.function("risk_adapter", "score")), "after a restart");
        }
    }

    @Test
    void otherRuntimeSettingsAreRefusedWithoutTakingALease() {
        SharedRuntime.Lease held = SharedRuntime.acquire(DEMO.runtimeConfig());
        try {
            RuntimeConfig threads = DEMO.withCallThreads(2, 16L << 20).runtimeConfig();
            IllegalStateException e = assertThrows(IllegalStateException.class,
                    () -> SharedRuntime.acquire(threads));
            assertEquals(true, e.getMessage().contains("2 call thread(s)"), e.getMessage());
            assertEquals(1, SharedRuntime.openLeases());
        } finally {
            held.close();
        }
    }

    @Test
    void aLaterLeaseAddsItsModuleDirectory() throws Exception {
        Path later = Files.createDirectories(temp.resolve("later"));
        Files.writeString(later.resolve("later_model.py"),
                "def score(features):\n    return {'label': 'later', 'score': float(features['age'])}\n");
        SharedRuntime.Lease first = SharedRuntime.acquire(DEMO.runtimeConfig());
        try (SharedRuntime.Lease second = SharedRuntime.acquire(
                PythonModel.of("later_model", "score", List.of(later)).runtimeConfig())) {
            Map<String, Object> result = second.function("later_model", "score").call(Map.of("age", 41));
            assertEquals("later", result.get("label"));
            assertEquals(41.0, ((Number) result.get("score")).doubleValue());
        } finally {
            first.close();
        }
    }
}
