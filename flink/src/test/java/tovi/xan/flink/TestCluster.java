// SPDX-License-Identifier: Apache-2.0
package tovi.xan.flink;

import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

import org.apache.flink.api.common.JobID;
import org.apache.flink.client.program.PackagedProgram;
import org.apache.flink.client.program.PackagedProgramUtils;
import org.apache.flink.configuration.Configuration;
import org.apache.flink.configuration.CoreOptions;
import org.apache.flink.configuration.RestOptions;
import org.apache.flink.configuration.RestartStrategyOptions;
import org.apache.flink.runtime.jobgraph.JobGraph;
import org.apache.flink.runtime.jobmaster.JobResult;
import org.apache.flink.runtime.minicluster.MiniCluster;
import org.apache.flink.runtime.minicluster.MiniClusterConfiguration;

/**
 * A MiniCluster of one task manager that takes jobs as a session cluster does: each from its
 * jar through a PackagedProgram (main() in a child-first class loader of the client), the
 * job graph carrying the jar, so that the task manager loads the job's classes in a
 * child-first class loader of that job.
 */
final class TestCluster implements AutoCloseable {
    /** The patterns the Flink guide (docs/guide/flink.md) tells users to add. */
    static final List<String> PARENT_FIRST = List.of("tovi.xan.python.", "tovi.xan.flink.");

    private final Configuration configuration;
    private final MiniCluster cluster;

    /** Starts the cluster; with {@code parentFirst}, the patterns above are configured. */
    TestCluster(boolean parentFirst, int slots) throws Exception {
        configuration = new Configuration();
        configuration.set(RestartStrategyOptions.RESTART_STRATEGY, "none");
        // A port the system picks: the default, 8081, may be taken by another run.
        configuration.set(RestOptions.BIND_PORT, "0");
        if (parentFirst) {
            configuration.set(CoreOptions.ALWAYS_PARENT_FIRST_LOADER_PATTERNS_ADDITIONAL, PARENT_FIRST);
        }
        cluster = new MiniCluster(new MiniClusterConfiguration.Builder()
                .setConfiguration(configuration)
                .setNumTaskManagers(1)
                .setNumSlotsPerTaskManager(slots)
                .build());
        cluster.start();
    }

    /** Submits the jar's main class with {@code args}; returns once the cluster has the job. */
    JobID submit(Path jar, int parallelism, String... args) throws Exception {
        PackagedProgram program = PackagedProgram.newBuilder()
                .setJarFile(jar.toFile())
                .setConfiguration(configuration)
                .setArguments(args)
                .build();
        try {
            JobGraph graph = PackagedProgramUtils.createJobGraph(program, configuration, parallelism, false);
            return cluster.submitJob(graph).get(1, TimeUnit.MINUTES).getJobID();
        } finally {
            program.close();
        }
    }

    /** Waits up to two minutes for the job's end. */
    JobResult await(JobID job) throws Exception {
        return cluster.requestJobResult(job).get(2, TimeUnit.MINUTES);
    }

    /** Cancels the job; returns once the cluster has taken the request. */
    void cancel(JobID job) throws Exception {
        cluster.cancelJob(job).get(1, TimeUnit.MINUTES);
    }

    /** Returns the job's failure with its causes, as text ("" when it succeeded). */
    static String failure(JobResult result) {
        return result.getSerializedThrowable().map(t -> t.getFullStringifiedStackTrace()).orElse("");
    }

    @Override
    public void close() throws ExecutionException, TimeoutException {
        try {
            cluster.closeAsync().get(1, TimeUnit.MINUTES);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IllegalStateException("interrupted while the cluster shut down", e);
        }
    }
}
