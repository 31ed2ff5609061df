// SPDX-License-Identifier: Apache-2.0
package tovi.xan.flink;

import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;

import org.apache.flink.api.common.JobID;
import org.apache.flink.runtime.jobmaster.JobResult;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * What the parent-first patterns prevent: with the cluster's defaults each job's class loader
 * loads its own copy of the Java API from the job jar, and the copy of a second job running
 * beside the first cannot load libxanpy.so, which the first one's class loader holds.
 */
class WithoutParentFirstTest {
    @TempDir
    Path temp;

    @Test
    void secondJobCannotLoadTheNativeLibrary() throws Exception {
        Path jar = JobJar.write(temp.resolve("scoring-job.jar"));
        Path gate = Files.createDirectories(temp.resolve("gate"));
        try (InputStream model = getClass().getResourceAsStream("/gate/gated_model.py")) {
            Files.copy(model, gate.resolve("gated_model.py"));
        }
        try (TestCluster cluster = new TestCluster(false, 8)) {
            JobID first = cluster.submit(jar, 1, "--model-dir", gate.toString(), "--module",
                    "gated_model", "--records", "1", "--output", temp.resolve("first").toString());
            long deadline = System.nanoTime() + 60_000_000_000L;
            while (!Files.exists(gate.resolve("started")) && System.nanoTime() < deadline) {
                Thread.sleep(20);
            }
            assertTrue(Files.exists(gate.resolve("started")), "the first job never called its model");

            ExampleRun run = new ExampleRun(temp.resolve("second"), 100);
            JobResult second = cluster.await(cluster.submit(jar, 4, run.args(4, true)));
            Files.createFile(gate.resolve("release"));
            assertFalse(second.isSuccess(), "the second job ran with the Java API in its own class loader");
            String failure = TestCluster.failure(second);
            assertTrue(failure.contains("UnsatisfiedLinkError")
                    && failure.contains("already loaded in another classloader"), failure);

            JobResult firstResult = cluster.await(first);
            assertTrue(firstResult.isSuccess(), TestCluster.failure(firstResult));
        }
    }
}
