// SPDX-License-Identifier: Apache-2.0
package tovi.xan.examples.sklearn;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.StringJoiner;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import tovi.xan.python.BatchPolicy;
import tovi.xan.python.BatchingFunction;
import tovi.xan.python.PythonException;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.RuntimeConfig;

/**
 * A Java service scoring rows with a scikit-learn model ({@code cancer_model.py}) from a
 * virtual environment, from several threads: one row per call (a map) and in batches (a {@code
 * double[][]} that arrives as a numpy array; the scores come back as a {@code double[]}), and one
 * row per call again through a {@code BatchingFunction} that sends the rows of all threads to
 * the batch function together. At the end it checks a sample of the scores against the same
 * model's in the venv's plain {@code python}.
 *
 * <p>Usage: {@code ModelDemo --venv DIR [--models DIR] [--requests N] [--threads T] [--batch
 * B]}; the venv has numpy and scikit-learn (scripts/setup.sh makes one), the models directory
 * holds {@code cancer_model.py} (default {@code examples/sklearn/model}).
 */
public final class ModelDemo {
    private static final String MODULE = "cancer_model";
    private static final int SAMPLE_ROWS = 24;
    private static final int SAMPLE_BATCHES = 3;
    /** Row against batch: different BLAS kernels sum in different orders (last bits). */
    private static final double SHAPE_TOLERANCE = 1e-12;

    private final Path venv;
    private final Path models;
    private final int requests;
    private final int threads;
    private final int batchSize;
    private List<String> names;
    private double[][] heldOut;
    private List<Map<String, Object>> rowMaps;

    private ModelDemo(Path venv, Path models, int requests, int threads, int batchSize) {
        this.venv = venv;
        this.models = models;
        this.requests = requests;
        this.threads = threads;
        this.batchSize = batchSize;
    }

    public static void main(String[] args) throws Exception {
        Path venv = Path.of("build", "venv");
        Path models = Path.of("examples", "sklearn", "model");
        int requests = 20_000;
        int threads = 8;
        int batchSize = 100;
        for (int i = 0; i < args.length; i += 2) {
            if (i + 1 == args.length) {
                throw new IllegalArgumentException("option " + args[i] + " needs a value");
            }
            switch (args[i]) {
                case "--venv":
                    venv = Path.of(args[i + 1]);
                    break;
                case "--models":
                    models = Path.of(args[i + 1]);
                    break;
                case "--requests":
                    requests = Integer.parseInt(args[i + 1]);
                    break;
                case "--threads":
                    threads = Integer.parseInt(args[i + 1]);
                    break;
                case "--batch":
                    batchSize = Integer.parseInt(args[i + 1]);
                    break;
                default:
                    throw new IllegalArgumentException("unknown option " + args[i]);
            }
        }
        System.exit(new ModelDemo(venv.toAbsolutePath(), models.toAbsolutePath(), requests,
                threads, batchSize).run());
    }

    private int run() throws Exception {
        say("== starting Python in the virtual environment " + venv);
        // OpenBLAS wants more stack than a Java thread's default 1 MiB: calls run on one call
        // thread of 16 MiB, which also serves many callers with fewer lock hand-overs.
        RuntimeConfig config = RuntimeConfig.builder()
                .virtualEnvironment(venv)
                .moduleDirectory(models)
                .callThreads(1, RuntimeConfig.DEFAULT_STACK_BYTES)
                .build();
        int status;
        try (PythonRuntime python = PythonRuntime.start(config)) {
            say("Python " + python.pythonVersion() + " running");
            say("== importing " + MODULE + ": scikit-learn trains the model on the breast-cancer"
                    + " data set it ships");
            long start = System.nanoTime();
            PythonFunction scoreRow = python.function(MODULE, "score_row");
            say(String.format("imported and trained in %.2f s", seconds(start)));
            loadRows(python);
            PythonFunction scoreBatch = python.function(MODULE, "score_batch").withNumpyArrays();

            Map<String, Object> first = scoreRow.call(rowMaps.get(0));
            say("first row: " + names.get(0) + "=" + heldOut[0][0] + ", " + names.get(1) + "="
                    + heldOut[0][1] + ", ... -> " + first);

            double[] rowScores = scoreRows(scoreRow);
            double[] batchScores = scoreBatches(scoreBatch);
            double[] batchedScores = scoreRowsBatched(scoreBatch);
            say(accuracy(python, rowScores));
            status = checkAgainstPlainPython(rowScores, batchScores);
            status |= checkBatched(rowScores, batchedScores);
            if (status == 0) {
                status = showFailingCall(scoreRow);
            }
            say("== stopping the interpreter");
        }
        say("stopped");
        return status;
    }

    // The held-out rows (a numpy array: double[][]) and the maps that score_row takes.
    private void loadRows(PythonRuntime python) {
        names = new ArrayList<>();
        for (Object name : (List<?>) python.function(MODULE, "feature_names").invoke()) {
            names.add((String) name);
        }
        heldOut = (double[][]) python.function(MODULE, "rows").invoke();
        rowMaps = new ArrayList<>(heldOut.length);
        for (double[] row : heldOut) {
            HashMap<String, Object> features = new HashMap<>();
            for (int j = 0; j < row.length; ++j) {
                features.put(names.get(j), row[j]);
            }
            rowMaps.add(features);
        }
        say(heldOut.length + " held-out rows of " + names.size() + " features, which the model"
                + " never saw");
    }

    // Request i scores held-out row i % n, one row per call, from all threads at once.
    private double[] scoreRows(PythonFunction scoreRow) throws Exception {
        say("== scoring " + requests + " rows one per call (a map each) from " + threads
                + " Java threads");
        double[] scores = new double[requests];
        long start = System.nanoTime();
        parallel(requests, i -> {
            Object score = scoreRow.call(rowMaps.get(i % rowMaps.size())).get("malignant");
            scores[i] = (Double) score;
        });
        report("one row per call", requests, requests, seconds(start));
        return scores;
    }

    // Batch b holds held-out rows b*B, b*B+1, ... modulo n: a double[B][30] per call.
    private double[] scoreBatches(PythonFunction scoreBatch) throws Exception {
        int batches = (requests + batchSize - 1) / batchSize;
        say("== scoring " + batches * batchSize + " rows in " + batches + " batches of "
                + batchSize + " (double[][] in, double[] out) from " + threads + " Java threads");
        double[] scores = new double[batches * batchSize];
        long start = System.nanoTime();
        parallel(batches, b -> {
            double[] batch = (double[]) scoreBatch.invoke((Object) batchRows(b));
            System.arraycopy(batch, 0, scores, b * batchSize, batchSize);
        });
        report("batches of " + batchSize, batches, scores.length, seconds(start));
        return scores;
    }

    // Request i scores held-out row i % n, one row per call as in scoreRows, but through a
    // BatchingFunction: the rows that threads send meanwhile go to score_batch together.
    private double[] scoreRowsBatched(PythonFunction scoreBatch) throws Exception {
        say("== scoring " + requests + " rows one per call (a double[] each) through a"
                + " BatchingFunction over score_batch from " + threads + " Java threads");
        double[] scores = new double[requests];
        long start = System.nanoTime();
        try (BatchingFunction scorer = scoreBatch.batching(
                BatchPolicy.of(64, Duration.ofMillis(2)))) {
            parallel(requests, i -> {
                scores[i] = (Double) scorer.invoke(heldOut[i % heldOut.length]);
            });
        }
        report("one row per call, batched", requests, requests, seconds(start));
        return scores;
    }

    // A row's score through the batching handle is its score in some batch: the same as its
    // one-row score to SHAPE_TOLERANCE.
    private static int checkBatched(double[] rowScores, double[] batchedScores) {
        double widest = 0;
        int outside = 0;
        for (int i = 0; i < Math.min(rowScores.length, batchedScores.length); ++i) {
            double gap = Math.abs(rowScores[i] - batchedScores[i]);
            widest = Math.max(widest, gap);
            outside += gap <= SHAPE_TOLERANCE ? 0 : 1;
        }
        say(String.format("one-row scores against the batched calls' scores: widest gap %.3g: %s",
                widest, outside == 0 ? "within" : outside + " outside"));
        return outside == 0 ? 0 : 1;
    }

    private double[][] batchRows(int b) {
        double[][] rows = new double[batchSize][];
        for (int j = 0; j < batchSize; ++j) {
            rows[j] = heldOut[(b * batchSize + j) % heldOut.length];
        }
        return rows;
    }

    // The share of held-out rows whose one-row score falls on the side of their true label.
    private String accuracy(PythonRuntime python, double[] rowScores) {
        long[] labels = (long[]) python.function(MODULE, "labels").invoke();
        int rows = Math.min(labels.length, rowScores.length);
        int right = 0;
        for (int i = 0; i < rows; ++i) {
            right += (rowScores[i] >= 0.5 ? 1 : 0) == labels[i] ? 1 : 0;
        }
        return String.format("accuracy on the %d held-out rows: %.4f", rows,
                right / (double) rows);
    }

    // Scores of the same rows in the same call shapes must be bit-identical to plain Python's:
    // the same libraries compute them from the same doubles. A row's score alone and inside a
    // batch may differ in the last bits, so those two are compared to SHAPE_TOLERANCE.
    private int checkAgainstPlainPython(double[] rowScores, double[] batchScores)
            throws IOException, InterruptedException {
        StringJoiner rowList = new StringJoiner(",");
        List<Integer> sampleRows = new ArrayList<>();
        int scored = Math.min(heldOut.length, rowScores.length);
        for (int k = 0; k < SAMPLE_ROWS && k < scored; ++k) {
            int row = (int) ((long) k * scored / Math.min(SAMPLE_ROWS, scored));
            sampleRows.add(row);
            rowList.add(Integer.toString(row));
        }
        StringJoiner batchList = new StringJoiner(",");
        int batches = batchScores.length / batchSize;
        List<Integer> sampleBatches = new ArrayList<>();
        for (int k = 0; k < SAMPLE_BATCHES && k < batches; ++k) {
            int b = (int) ((long) k * (batches - 1) / Math.max(1, SAMPLE_BATCHES - 1));
            sampleBatches.add(b);
            batchList.add(b * batchSize + ":" + batchSize);
        }
        Path python = venv.resolve("bin").resolve("python");
        Path script = models.resolve(MODULE + ".py");
        say("== checking " + sampleRows.size() + " rows and " + sampleBatches.size()
                + " batches against plain Python: " + python + " " + script.getFileName());
        Map<String, Double> plain = plainScores(python, script, rowList.toString(),
                batchList.toString());

        int compared = 0;
        int mismatches = 0;
        for (int row : sampleRows) {
            compared += 1;
            mismatches += compare("row " + row, rowScores[row], plain.get("row " + row));
        }
        for (int b : sampleBatches) {
            for (int j = 0; j < batchSize; ++j) {
                compared += 1;
                mismatches += compare("batch " + b * batchSize + ":" + batchSize + " " + j,
                        batchScores[b * batchSize + j],
                        plain.get("batch " + b * batchSize + ":" + batchSize + " " + j));
            }
        }
        double widest = 0;
        int shapeMismatches = 0;
        for (int i = 0; i < Math.min(rowScores.length, batchScores.length); ++i) {
            double gap = Math.abs(rowScores[i] - batchScores[i]);
            widest = Math.max(widest, gap);
            if (!(gap <= SHAPE_TOLERANCE)) {
                shapeMismatches += 1;
            }
        }
        say(String.format("plain Python gave the same %d scores bit for bit: %s", compared,
                mismatches == 0 ? "yes" : "NO, " + mismatches + " differ"));
        say(String.format("one-row scores against batch scores of the same rows: widest gap %.3g"
                + " (tolerance %.0e: a row alone and in a batch take different BLAS paths): %s",
                widest, SHAPE_TOLERANCE, shapeMismatches == 0 ? "within" : shapeMismatches
                        + " outside"));
        return mismatches == 0 && shapeMismatches == 0 ? 0 : 1;
    }

    private static int compare(String what, double java, Double plain) {
        if (plain != null && Double.doubleToLongBits(plain) == Double.doubleToLongBits(java)) {
            return 0;
        }
        say("  mismatch at " + what + ": Java " + java + ", plain Python " + plain);
        return 1;
    }

    // Runs the module as a program in the venv's python: "row 5 0.123" and
    // "batch 0:100 7 0.456" lines, keyed here by all but the score.
    private static Map<String, Double> plainScores(Path python, Path script, String rows,
            String batches) throws IOException, InterruptedException {
        ProcessBuilder builder = new ProcessBuilder(python.toString(), "-B", script.toString(),
                "--rows", rows, "--batches", batches);
        builder.environment().remove("PYTHONPATH");
        builder.redirectErrorStream(true);
        Process process = builder.start();
        Map<String, Double> scores = new HashMap<>();
        List<String> other = new ArrayList<>();
        try (BufferedReader out = new BufferedReader(
                new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line; (line = out.readLine()) != null; ) {
                int last = line.lastIndexOf(' ');
                if ((line.startsWith("row ") || line.startsWith("batch ")) && last > 0) {
                    scores.put(line.substring(0, last), Double.valueOf(line.substring(last + 1)));
                } else {
                    other.add(line);
                }
            }
        }
        int exit = process.waitFor();
        if (exit != 0) {
            throw new IOException(python + " " + script + " exited with " + exit + ": "
                    + String.join("\n", other));
        }
        return scores;
    }

    private static int showFailingCall(PythonFunction scoreRow) {
        say("== a failing call: a row without 'mean radius'");
        try {
            scoreRow.call(Map.of("mean texture", 10.0));
            say("no exception: the model accepted an incomplete row");
            return 1;
        } catch (PythonException e) {
            say("caught " + e.getClass().getName() + " (Python type " + e.pythonType() + "): "
                    + e.pythonMessage());
            return 0;
        }
    }

    private interface Task {
        void run(int index) throws Exception;
    }

    // Runs task(0 .. count-1) on `threads` threads, thread t taking t, t+threads, ...
    private void parallel(int count, Task task) throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(threads);
        try {
            List<Future<?>> workers = new ArrayList<>();
            for (int t = 0; t < threads; ++t) {
                final int first = t;
                workers.add(pool.submit(() -> {
                    for (int i = first; i < count; i += threads) {
                        task.run(i);
                    }
                    return null;
                }));
            }
            for (Future<?> worker : workers) {
                worker.get();
            }
        } finally {
            pool.shutdown();
        }
    }

    private void report(String how, int calls, int rows, double seconds) {
        say(String.format("summary: %s: %d rows in %d calls, %d threads, %.3f s wall, %.0f rows/s",
                how, rows, calls, threads, seconds, rows / seconds));
    }

    private static double seconds(long startNanos) {
        return (System.nanoTime() - startNanos) / 1e9;
    }

    private static void say(String line) {
        System.out.println(line);
        System.out.flush();
    }
}
