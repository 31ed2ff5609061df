// SPDX-License-Identifier: Apache-2.0
package tovi.xan.flink;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.Map;

import org.apache.flink.api.common.JobID;
import org.apache.flink.runtime.jobmaster.JobResult;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

import tovi.xan.examples.flink.Decision;

/**
 * The set-up the Flink guide (docs/guide/flink.md) describes: the Java API and this module on the task
 * manager's class path, their packages parent-first; each job from its own fat jar, in its
 * own child-first class loader.
 */
class TwoJobsTest {
    private static final long RECORDS = 3000;
    private static Map<Long, Decision> expected;

    @TempDir
    Path temp;

    @BeforeAll
    static void scoreWithPlainPython() throws Exception {
        expected = PlainPython.score("risk_adapter", "score", ExampleRun.MODEL_DIRS, RECORDS);
    }

    private static void assertSucceeded(JobResult result) {
        assertTrue(result.isSuccess(), TestCluster.failure(result));
    }

    @Test
    void twoJobsShareOneRuntimeAndAThirdStartsItAgain() throws Exception {
        Path jar = JobJar.write(temp.resolve("scoring-job.jar"));
        ExampleRun first = new ExampleRun(temp.resolve("first"), RECORDS);
        ExampleRun second = new ExampleRun(temp.resolve("second"), RECORDS);
        ExampleRun third = new ExampleRun(temp.resolve("third"), RECORDS);
        try (TestCluster cluster = new TestCluster(true, 8)) {
            // Both at once: eight operator instances of two jobs on one runtime.
            JobID a = cluster.submit(jar, 4, first.args(4, true));
            JobID b = cluster.submit(jar, 4, second.args(4, true));
            assertSucceeded(cluster.await(a));
            assertSucceeded(cluster.await(b));
            first.check(expected);
            second.check(expected);
            assertEquals(0, SharedRuntime.openLeases(), "leases left after both jobs");

            assertSucceeded(cluster.await(cluster.submit(jar, 4, third.args(4, true))));
            third.check(expected);
            assertEquals(0, SharedRuntime.openLeases(), "leases left after the third job");
        }
    }
}
