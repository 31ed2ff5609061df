// SPDX-License-Identifier: Apache-2.0
package tovi.xan.flink;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

import org.apache.flink.runtime.jobmaster.JobResult;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.condition.EnabledIfSystemProperty;
import org.junit.jupiter.api.io.TempDir;

import tovi.xan.examples.flink.Applicant;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonRuntime;

/**
 * Records/s of the example job at parallelism 1, 2 and 4 beside the same scoring in a plain
 * Java loop through the Java API. Not a test: {@code scripts/test-flink.sh --bench} runs it
 * (-Dxanpy.flink.bench=RECORDS) and prints the table.
 */
@EnabledIfSystemProperty(named = "xanpy.flink.bench", matches = "\\d+")
class ThroughputReport {
    private static final long RECORDS = Long.getLong("xanpy.flink.bench", 200_000);
    private static final PythonModel DEMO = PythonModel.of("risk_adapter", "score", ExampleRun.MODEL_DIRS);

    @TempDir
    Path temp;

    @Test
    void report() throws Exception {
        List<String> rows = new ArrayList<>();
        try (PythonRuntime runtime = PythonRuntime.start(DEMO.runtimeConfig())) {
            PythonFunction score = runtime.function(DEMO.module(), DEMO.function());
            loop(score, RECORDS / 10);
            long start = System.nanoTime();
            loop(score, RECORDS);
            double seconds = (System.nanoTime() - start) / 1e9;
            rows.add(String.format("| plain Java loop, 1 thread | %,.0f |", RECORDS / seconds));
        }

        Path jar = JobJar.write(temp.resolve("scoring-job.jar"));
        try (TestCluster cluster = new TestCluster(true, 4)) {
            run(cluster, jar, 4, RECORDS / 10, "warm-up");
            for (int parallelism : new int[] {1, 2, 4}) {
                JobResult result = run(cluster, jar, parallelism, RECORDS, "p" + parallelism);
                rows.add(String.format("| Flink MiniCluster, parallelism %d | %,.0f |", parallelism,
                        RECORDS * 1000.0 / result.getNetRuntime()));
            }
        }
        System.out.println("\n" + RECORDS + " applicants, risk_adapter.score\n| run | records/s |\n|---|---|");
        rows.forEach(System.out::println);
    }

    private static void loop(PythonFunction score, long records) {
        for (long id = 0; id < records; id++) {
            score.call(Applicant.generate(id).features());
        }
    }

    private JobResult run(TestCluster cluster, Path jar, int parallelism, long records, String name)
            throws Exception {
        ExampleRun run = new ExampleRun(temp.resolve(name), records);
        JobResult result = cluster.await(cluster.submit(jar, parallelism, run.args(parallelism, false)));
        if (!result.isSuccess()) {
            throw new IllegalStateException(TestCluster.failure(result));
        }
        return result;
    }
}
