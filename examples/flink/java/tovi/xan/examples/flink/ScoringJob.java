// SPDX-License-Identifier: Apache-2.0
package tovi.xan.examples.flink;

import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;

import org.apache.flink.api.common.JobExecutionResult;
import org.apache.flink.api.common.RuntimeExecutionMode;
import org.apache.flink.api.common.typeinfo.Types;
import org.apache.flink.streaming.api.datastream.DataStream;
import org.apache.flink.streaming.api.environment.StreamExecutionEnvironment;

import tovi.xan.flink.PythonModel;

/**
 * Scores generated applicants with a Python model and writes how many got each decision.
 *
 * <pre>
 *   --model-dir DIRS    module directories, separated by ':' (required)
 *   --module NAME       the model's module (risk_adapter)
 *   --function NAME     its score(features) -> {"label", "score"} function (score)
 *   --records N         applicants 0..N-1 (100000)
 *   --parallelism P     (4)
 *   --output DIR        counts-0.txt, and scores-*.txt with --scores (a new temporary directory)
 *   --scores            also write every applicant's decision
 *   --venv DIR          a python -m venv directory with the model's packages
 *   --call-threads N    run calls on N threads of the runtime (0: on the task threads)
 * </pre>
 * Run as a plain program it starts a local cluster of its own; with {@code flink run} it
 * goes to the cluster's task managers.
 */
public final class ScoringJob {
    private ScoringJob() {
    }

    public static void main(String[] args) throws Exception {
        Map<String, String> options = parse(args);
        String dirs = options.get("model-dir");
        if (dirs == null) {
            throw new IllegalArgumentException("--model-dir is required");
        }
        List<Path> moduleDirectories = new ArrayList<>();
        for (String dir : dirs.split(File.pathSeparator)) {
            moduleDirectories.add(Path.of(dir));
        }
        PythonModel model = PythonModel.of(options.getOrDefault("module", "risk_adapter"),
                options.getOrDefault("function", "score"), moduleDirectories);
        if (options.containsKey("venv")) {
            model = model.withVirtualEnvironment(Path.of(options.get("venv")));
        }
        if (options.containsKey("call-threads")) {
            model = model.withCallThreads(Integer.parseInt(options.get("call-threads")), 16L << 20);
        }
        long records = Long.parseLong(options.getOrDefault("records", "100000"));
        int parallelism = Integer.parseInt(options.getOrDefault("parallelism", "4"));
        Path output = options.containsKey("output") ? Path.of(options.get("output"))
                : Files.createTempDirectory("scoring-job");

        StreamExecutionEnvironment env = StreamExecutionEnvironment.getExecutionEnvironment();
        env.setRuntimeMode(RuntimeExecutionMode.BATCH);
        env.setParallelism(parallelism);
        define(env, model, records, output, options.containsKey("scores"));
        JobExecutionResult result = env.execute("score applicants");

        long millis = result.getNetRuntime();
        System.out.printf("%d applicants scored by %s at parallelism %d in %d ms (%.0f records/s)%n",
                records, model, parallelism, millis, records * 1000.0 / Math.max(millis, 1));
        try (Stream<String> lines = Files.lines(output.resolve("counts-0.txt"))) {
            lines.sorted().forEach(line -> System.out.println("  " + line.replace(',', '\t')));
        }
        System.out.println("output in " + output);
    }

    /**
     * Adds the job to {@code env}: applicants 0..records-1, scored by {@code model}, counted
     * per decision into output/counts-0.txt (and each decision into output/scores-*.txt).
     */
    public static void define(StreamExecutionEnvironment env, PythonModel model, long records,
                              Path output, boolean writeScores) {
        DataStream<Decision> decisions = env.fromSequence(0, records - 1).name("applicants")
                .map(Applicant::generate).name("generate")
                .map(new ScoreApplicant(model)).name("score");
        if (writeScores) {
            decisions.sinkTo(new TextFileSink<>(output, "scores")).name("scores");
        }
        decisions.map(decision -> new DecisionCount(decision.label, 1)).name("one")
                .keyBy(count -> count.label, Types.STRING)
                .reduce((a, b) -> new DecisionCount(a.label, a.count + b.count)).name("count")
                .sinkTo(new TextFileSink<>(output, "counts")).name("counts").setParallelism(1);
    }

    private static Map<String, String> parse(String[] args) {
        Map<String, String> options = new HashMap<>();
        for (int i = 0; i < args.length; i++) {
            if (!args[i].startsWith("--")) {
                throw new IllegalArgumentException("unexpected argument " + args[i]);
            }
            String key = args[i].substring(2);
            boolean flag = i + 1 == args.length || args[i + 1].startsWith("--");
            options.put(key, flag ? "" : args[++i]);
        }
        return options;
    }
}
