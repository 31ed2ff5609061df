// SPDX-License-Identifier: Apache-2.0
package tovi.xan.flink;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;

import org.apache.flink.api.common.JobID;
import org.apache.flink.runtime.clusterframework.ApplicationStatus;
import org.apache.flink.runtime.jobmaster.JobResult;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * A job whose record's Python call would run for ten minutes is cancelled: the cancellation
 * interrupts the call, the job ends cancelled well before the call would have (the cluster
 * waits two minutes for it), its lease is given back, and the next job runs on the runtime.
 */
class CancelTest {
    @TempDir
    Path temp;

    @Test
    void cancellingAJobInterruptsItsPythonCall() throws Exception {
        Path jar = JobJar.write(temp.resolve("scoring-job.jar"));
        Path stuck = Files.createDirectories(temp.resolve("stuck"));
        try (InputStream model = getClass().getResourceAsStream("/stuck/stuck_model.py")) {
            Files.copy(model, stuck.resolve("stuck_model.py"));
        }
        try (TestCluster cluster = new TestCluster(true, 4)) {
            JobID job = cluster.submit(jar, 1, "--model-dir", stuck.toString(), "--module",
                    "stuck_model", "--records", "1", "--output", temp.resolve("out").toString());
            long deadline = System.nanoTime() + 60_000_000_000L;
            while (!Files.exists(stuck.resolve("started")) && System.nanoTime() < deadline) {
                Thread.sleep(20);
            }
            assertTrue(Files.exists(stuck.resolve("started")), "the job never called its model");
            cluster.cancel(job);
            JobResult result = cluster.await(job);
            assertEquals(ApplicationStatus.CANCELED, result.getApplicationStatus(),
                    TestCluster.failure(result));
            assertEquals(0, SharedRuntime.openLeases(), "leases left after the cancelled job");

            ExampleRun next = new ExampleRun(temp.resolve("next"), 100);
            JobResult after = cluster.await(cluster.submit(jar, 1, next.args(1, false)));
            assertTrue(after.isSuccess(), TestCluster.failure(after));
        }
    }
}
