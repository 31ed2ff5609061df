// SPDX-License-Identifier: Apache-2.0
package tovi.xan.flink;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

import org.apache.flink.streaming.api.datastream.AsyncDataStream;
import org.apache.flink.streaming.api.datastream.DataStream;
import org.apache.flink.streaming.api.environment.StreamExecutionEnvironment;
import org.apache.flink.util.CloseableIterator;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

import tovi.xan.examples.flink.Applicant;
import tovi.xan.examples.flink.Decision;

/** PythonAsyncFunction in Flink's async I/O operator, batched and not, in a local job. */
class AsyncScoringTest {
    private static final long RECORDS = 600;

    @TempDir
    Path temp;

    @AfterEach
    void noLeaseLeft() {
        assertEquals(0, SharedRuntime.openLeases(), "a case left a lease open");
    }

    /** Scores applicants into decisions, as the example's map function does. */
    static final class ScoreAsync extends PythonAsyncFunction<Applicant, Decision> {
        private static final long serialVersionUID = 1L;

        ScoreAsync(PythonModel model) {
            super(model);
        }

        @Override
        protected Map<String, ?> arguments(Applicant applicant) {
            return applicant.features();
        }

        @Override
        protected Decision result(Applicant applicant, Map<String, Object> result) {
            return new Decision(applicant.id, (String) result.get("label"),
                    ((Number) result.get("score")).doubleValue());
        }
    }

    private static List<Decision> run(PythonModel model) throws Exception {
        StreamExecutionEnvironment env = StreamExecutionEnvironment.createLocalEnvironment(2);
        DataStream<Applicant> applicants = env.fromSequence(0, RECORDS - 1)
                .map(Applicant::generate).returns(Applicant.class);
        DataStream<Decision> decisions = AsyncDataStream.unorderedWait(applicants,
                new ScoreAsync(model), 60, TimeUnit.SECONDS, 64);
        List<Decision> out = new ArrayList<>();
        CloseableIterator<Decision> it = decisions.executeAndCollect();
        try {
            it.forEachRemaining(out::add);
        } finally {
            it.close();
        }
        return out;
    }

    private static void check(List<Decision> got, Map<Long, Decision> expected) {
        assertEquals(RECORDS, got.size(), "decisions");
        for (Decision d : got) {
            Decision want = expected.get(d.id);
            assertEquals(want.label, d.label, "label of " + d.id);
            assertEquals(want.score, d.score, 0.0, "score of " + d.id);
        }
    }

    @Test
    void batchedAndUnbatchedRecordsGetTheirOwnScores() throws Exception {
        Path dir = Files.createDirectories(temp.resolve("batch"));
        try (InputStream module = getClass().getResourceAsStream("/batch/batch_adapter.py")) {
            Files.copy(module, dir.resolve("batch_adapter.py"));
        }
        List<Path> dirs = new ArrayList<>(ExampleRun.MODEL_DIRS);
        dirs.add(dir);
        Map<Long, Decision> expected = PlainPython.score("risk_adapter", "score",
                ExampleRun.MODEL_DIRS, RECORDS);
        PythonModel plain = PythonModel.of("batch_adapter", "score", dirs);
        PythonModel batched = plain
                .withBatching("score_batch", 32, Duration.ofMillis(20));
        // A lease of the test's own keeps the runtime, and the module's record of batches.
        try (SharedRuntime.Lease held = SharedRuntime.acquire(batched.runtimeConfig())) {
            check(run(batched), expected);
            long largest = (Long) held.function("batch_adapter", "largest_batch").invoke();
            assertTrue(largest > 1 && largest <= 32, "largest batch " + largest);
            check(run(plain), expected);
        }
    }
}
