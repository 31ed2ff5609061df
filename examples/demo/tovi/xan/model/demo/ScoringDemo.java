// SPDX-License-Identifier: Apache-2.0
package tovi.xan.model.demo;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.TreeMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import tovi.xan.python.PythonException;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.RuntimeConfig;

/**
 * Scores a batch of loan applications with the Python model {@code risk_scorer} from several
 * Java threads at once, through the xanpy jar alone.
 *
 * <p>Usage: {@code ScoringDemo [--models DIR] [--requests N] [--threads T] [--interpreters I]};
 * DIR holds {@code risk_scorer.py} (default {@code examples/model}). With I &gt; 1 (CPython 3.13)
 * the batch is scored once more on a runtime of I interpreters, and the two throughputs are
 * printed side by side.
 */
public final class ScoringDemo {
    private static final String MODULE = "risk_scorer";
    private static final String FUNCTION = "score";

    // One row per decision (approve, review, decline), one column per feature plus the bias.
    private static final double[][] WEIGHTS = {
        {0.20, 0.90, -1.10, -1.30, 0.40, 0.50, 0.30},
        {0.05, 0.10, 0.20, 0.30, -0.05, 0.10, 0.00},
        {-0.25, -0.80, 1.20, 1.40, -0.30, -0.60, -0.40},
    };

    private ScoringDemo() {}

    public static void main(String[] args) throws Exception {
        Path models = Path.of("examples", "model");
        int requests = 20_000;
        int threads = 8;
        int interpreters = 1;
        for (int i = 0; i + 1 < args.length; i += 2) {
            switch (args[i]) {
                case "--models":
                    models = Path.of(args[i + 1]);
                    break;
                case "--requests":
                    requests = Integer.parseInt(args[i + 1]);
                    break;
                case "--threads":
                    threads = Integer.parseInt(args[i + 1]);
                    break;
                case "--interpreters":
                    interpreters = Integer.parseInt(args[i + 1]);
                    break;
                default:
                    throw new IllegalArgumentException("unknown option " + args[i]);
            }
        }

        say("== starting the Python interpreter (models in " + models + ")");
        RuntimeConfig config = RuntimeConfig.builder().moduleDirectory(models).build();
        int status;
        double single;
        try (PythonRuntime python = PythonRuntime.start(config)) {
            say("Python " + python.pythonVersion() + " running");
            say("== first call: imports " + MODULE + " and scores one application");
            PythonFunction score = python.function(MODULE, FUNCTION);
            show(application(0), score(score, application(0)));
            single = scoreBatch(score, requests, threads);
            status = showFailingCall(score);
            say("== stopping the interpreter");
        }
        say("stopped");
        if (status == 0 && interpreters > 1) {
            status = scoreOnPool(models, requests, threads, interpreters, single);
        }
        System.exit(status);
    }

    // The same batch on a runtime of `interpreters`, each with its own interpreter lock, and
    // its throughput beside the single interpreter's.
    private static int scoreOnPool(Path models, int requests, int threads, int interpreters,
            double single) throws Exception {
        say("== starting " + interpreters + " interpreters, each with its own lock");
        RuntimeConfig config = RuntimeConfig.builder().moduleDirectory(models)
                .interpreters(interpreters).build();
        double pooled;
        try (PythonRuntime python = PythonRuntime.start(config)) {
            pooled = scoreBatch(python.function(MODULE, FUNCTION), requests, threads);
            say("== stopping the interpreters");
        } catch (IllegalStateException e) {
            say("the pool did not start: " + e.getMessage());
            return 1;
        }
        say(String.format("throughput: 1 interpreter %.0f requests/s, %d interpreters %.0f "
                + "requests/s (%.2fx), %d threads, %d cores", single, interpreters, pooled,
                pooled / single, threads, Runtime.getRuntime().availableProcessors()));
        return 0;
    }

    // score(features, weights): the model's dict as a map.
    @SuppressWarnings("unchecked")
    private static Map<String, Object> score(PythonFunction score, Map<String, Object> features) {
        return (Map<String, Object>) score.invoke(features, WEIGHTS);
    }

    // Scores `requests` applications from `threads` threads; returns the requests per second.
    private static double scoreBatch(PythonFunction score, int requests, int threads)
            throws Exception {
        say("== scoring " + requests + " applications from " + threads + " Java threads");
        List<Map<String, Object>> applications = new ArrayList<>(requests);
        for (int i = 0; i < requests; ++i) {
            applications.add(application(i));
        }
        @SuppressWarnings("unchecked")
        Map<String, Object>[] results = new Map[requests];
        ExecutorService pool = Executors.newFixedThreadPool(threads);
        List<Future<?>> workers = new ArrayList<>();
        long start = System.nanoTime();
        for (int t = 0; t < threads; ++t) {
            final int first = t;
            final int stride = threads;
            workers.add(pool.submit(() -> {
                for (int i = first; i < results.length; i += stride) {
                    results[i] = score(score, applications.get(i));
                }
            }));
        }
        for (Future<?> worker : workers) {
            worker.get();
        }
        double seconds = (System.nanoTime() - start) / 1e9;
        pool.shutdown();

        Map<String, Integer> decisions = new TreeMap<>();
        for (Map<String, Object> result : results) {
            decisions.merge((String) result.get("label"), 1, Integer::sum);
        }
        for (int i : new int[] {1, requests / 2, requests - 1}) {
            show(applications.get(i), results[i]);
        }
        say("decisions: " + decisions);
        say(String.format("summary: %d requests, %d threads, %.3f s wall, %.0f requests/s",
                requests, threads, seconds, requests / seconds));
        return requests / seconds;
    }

    private static int showFailingCall(PythonFunction score) {
        say("== a failing call: an application without 'income'");
        Map<String, Object> incomplete = application(7);
        incomplete.remove("income");
        try {
            score(score, incomplete);
            say("no exception: the model accepted an incomplete application");
            return 1;
        } catch (PythonException e) {
            say("caught " + e.getClass().getName() + " (Python type " + e.pythonType() + "):");
            say(e.getMessage());
            return 0;
        }
    }

    // A reproducible application: the same index always gives the same values.
    private static Map<String, Object> application(int index) {
        Random random = new Random(index);
        HashMap<String, Object> features = new HashMap<>();
        features.put("request_id", String.format("app-%05d", index));
        features.put("age", 21 + random.nextInt(50));
        features.put("income", Math.round(15_000 + random.nextDouble() * 90_000) * 1.0);
        features.put("debt_ratio", Math.round(random.nextDouble() * 90) / 100.0);
        features.put("late_payments", random.nextInt(6));
        features.put("years_at_address", random.nextInt(20));
        features.put("has_guarantor", random.nextInt(4) == 0);
        return features;
    }

    private static void show(Map<String, Object> application, Map<String, Object> result) {
        @SuppressWarnings("unchecked")
        Map<String, Object> metadata = (Map<String, Object>) result.get("metadata");
        say(String.format("%s age=%s income=%.0f debt_ratio=%s late=%s -> %s (score %.3f)",
                application.get("request_id"), application.get("age"), application.get("income"),
                application.get("debt_ratio"), application.get("late_payments"),
                result.get("label"), (Double) result.get("score")));
        say("    contributions " + result.get("contributions")
                + ", probabilities " + new TreeMap<>((Map<?, ?>) metadata.get("probabilities"))
                + ", model " + metadata.get("model") + " v" + metadata.get("version"));
    }

    private static void say(String line) {
        System.out.println(line);
        System.out.flush();
    }
}
