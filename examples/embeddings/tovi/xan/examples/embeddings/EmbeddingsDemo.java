// SPDX-License-Identifier: Apache-2.0
package tovi.xan.examples.embeddings;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.atomic.AtomicInteger;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.RuntimeConfig;

/**
 * A Java semantic-search service over a sentence-embedding model from the Hugging Face hub
 * ({@code semantic_search.py}: onnxruntime and tokenizers in a virtual environment). It embeds
 * a corpus of a few hundred sentences in batches, then answers queries from several threads:
 * Python embeds each query, Java ranks the corpus by cosine similarity. At the end it checks
 * every corpus and query embedding against those of the venv's plain {@code python}, byte for
 * byte.
 *
 * <p>Usage: {@code EmbeddingsDemo --venv DIR [--source NAME_OR_FOLDER] [--models DIR] [--queries
 * N] [--threads T] [--batch B]}. The model is a hub name (downloaded once into huggingface_hub's
 * cache, {@code HF_HOME}) or a folder holding {@code onnx/model.onnx} and {@code
 * tokenizer.json}; the models directory holds {@code semantic_search.py}.
 */
public final class EmbeddingsDemo {
    private static final String MODULE = "semantic_search";
    private static final int TOP = 3;
    /** ONNX kernels may want more stack than a Java thread's default. */
    private static final long STACK_BYTES = 16L << 20;

    private final Path venv;
    private final String model;
    private final Path models;
    private final int queryCount;
    private final int threads;
    private final int batchSize;
    private List<String> corpus;
    private List<String> corpusTopics;
    private float[][] corpusVectors;
    private List<String> queryTexts;
    private List<String> queryTopics;

    private EmbeddingsDemo(Path venv, String model, Path models, int queryCount, int threads,
            int batchSize) {
        this.venv = venv;
        this.model = model;
        this.models = models;
        this.queryCount = queryCount;
        this.threads = threads;
        this.batchSize = batchSize;
    }

    /**
     * Runs the demo; exits with 0 when Java's embeddings equal plain Python's.
     *
     * @param args the options above
     * @throws Exception when the demo cannot run
     */
    public static void main(String[] args) throws Exception {
        Path venv = Path.of("build", "venv-embeddings");
        String model = "Xenova/all-MiniLM-L6-v2";
        Path models = Path.of("examples", "embeddings", "model");
        int queries = 2000;
        int threads = 8;
        int batch = 32;
        for (int i = 0; i < args.length; i += 2) {
            if (i + 1 == args.length) {
                throw new IllegalArgumentException("option " + args[i] + " needs a value");
            }
            switch (args[i]) {
                case "--venv" -> venv = Path.of(args[i + 1]);
                case "--source" -> model = args[i + 1];
                case "--models" -> models = Path.of(args[i + 1]);
                case "--queries" -> queries = Integer.parseInt(args[i + 1]);
                case "--threads" -> threads = Integer.parseInt(args[i + 1]);
                case "--batch" -> batch = Integer.parseInt(args[i + 1]);
                default -> throw new IllegalArgumentException("unknown option " + args[i]);
            }
        }
        System.exit(new EmbeddingsDemo(venv.toAbsolutePath(), model, models.toAbsolutePath(),
                queries, threads, batch).run());
    }

    private int run() throws Exception {
        say("== starting Python in the virtual environment " + venv);
        RuntimeConfig config = RuntimeConfig.builder()
                .virtualEnvironment(venv)
                .moduleDirectory(models)
                .build();
        int status;
        try (PythonRuntime python = PythonRuntime.start(config)) {
            say("Python " + python.pythonVersion() + " running");
            say("== loading the model " + model);
            long start = System.nanoTime();
            String folder = (String) python.function(MODULE, "open_model").invoke(model);
            say(String.format("loaded from %s in %.2f s", folder, seconds(start)));
            PythonFunction embed = python.function(MODULE, "embed");
            loadTexts(python);
            embedCorpus(embed);
            Answers answers = answerQueries(embed);
            int onTopic = showTopHits(answers);
            boolean same = checkAgainstPlainPython(Path.of(folder), answers);
            say(String.format("summary: %d queries from %d threads in %.2f s: %.0f queries/s;"
                    + " top hit on topic for %d of %d queries; embeddings byte for byte as"
                    + " plain Python's: %s", queryCount, threads, answers.seconds,
                    queryCount / answers.seconds, onTopic, queryTexts.size(),
                    same ? "yes" : "NO"));
            status = same ? 0 : 1;
            say("== stopping the interpreter");
        }
        say("stopped");
        return status;
    }

    private void loadTexts(PythonRuntime python) {
        corpus = new ArrayList<>();
        for (Object text : (List<?>) python.function(MODULE, "corpus").invoke()) {
            corpus.add((String) text);
        }
        queryTexts = new ArrayList<>();
        queryTopics = new ArrayList<>();
        for (Object query : (List<?>) python.function(MODULE, "queries").invoke()) {
            queryTexts.add((String) ((List<?>) query).get(0));
            queryTopics.add((String) ((List<?>) query).get(1));
        }
        PythonFunction topic = python.function(MODULE, "topic");
        corpusTopics = new ArrayList<>(corpus.size());
        for (int i = 0; i < corpus.size(); ++i) {
            corpusTopics.add((String) topic.invoke(i));
        }
    }


    // Batch b holds sentences b*B .. b*B+B-1: the batches plain Python embeds.
    private void embedCorpus(PythonFunction embed) throws Exception {
        int batches = (corpus.size() + batchSize - 1) / batchSize;
        say("== embedding " + corpus.size() + " sentences in " + batches + " batches of up to "
                + batchSize + " from " + threads + " Java threads");
        corpusVectors = new float[corpus.size()][];
        long start = System.nanoTime();
        parallel(batches, b -> {
            int from = b * batchSize;
            int to = Math.min(corpus.size(), from + batchSize);
            float[][] vectors = (float[][]) embed.invoke(corpus.subList(from, to));
            System.arraycopy(vectors, 0, corpusVectors, from, to - from);
        });
        say(String.format("%d vectors of %d floats in %.2f s", corpusVectors.length,
                corpusVectors[0].length, seconds(start)));
    }

    /** Each query's vector and ranked hits, and how long all queries took. */
    private static final class Answers {
        final float[][] vectors;
        final int[][] hits;
        final float[][] scores;
        double seconds;
        final AtomicInteger drifted = new AtomicInteger();

        Answers(int distinct) {
            vectors = new float[distinct][];
            hits = new int[distinct][];
            scores = new float[distinct][];
        }
    }

    // Query i asks example query i % n; the first answer of each is kept, and every later
    // answer of the same query must have the same vector bit for bit.
    private Answers answerQueries(PythonFunction embed) throws Exception {
        say("== answering " + queryCount + " queries from " + threads + " Java threads");
        int distinct = queryTexts.size();
        Answers answers = new Answers(distinct);
        Object[] locks = new Object[distinct];
        for (int q = 0; q < distinct; ++q) {
            locks[q] = new Object();
        }
        long start = System.nanoTime();
        parallel(queryCount, i -> {
            int q = i % distinct;
            float[] vector = ((float[][]) embed.invoke(List.of(queryTexts.get(q))))[0];
            float[] scores = new float[corpusVectors.length];
            for (int s = 0; s < corpusVectors.length; ++s) {
                scores[s] = dot(vector, corpusVectors[s]);
            }
            int[] top = top(scores);
            synchronized (locks[q]) {
                if (answers.vectors[q] == null) {
                    answers.vectors[q] = vector;
                    answers.hits[q] = top;
                    answers.scores[q] = scores;
                } else if (!sameBits(answers.vectors[q], vector)) {
                    answers.drifted.incrementAndGet();
                }
            }
        });
        answers.seconds = seconds(start);
        return answers;
    }

    private int showTopHits(Answers answers) {
        int onTopic = 0;
        for (int q = 0; q < queryTexts.size(); ++q) {
            say("query: " + queryTexts.get(q));
            for (int rank = 0; rank < TOP; ++rank) {
                int s = answers.hits[q][rank];
                say(String.format("  %.3f  %s  (%s)", answers.scores[q][s], corpus.get(s),
                        corpusTopics.get(s)));
            }
            onTopic += corpusTopics.get(answers.hits[q][0]).equals(queryTopics.get(q)) ? 1 : 0;
        }
        return onTopic;
    }

    // Plain Python embeds the same batches and each query alone; every vector's bytes must
    // equal Java's: the same model computes them from the same texts.
    private boolean checkAgainstPlainPython(Path folder, Answers answers)
            throws IOException, InterruptedException {
        Path python = venv.resolve("bin").resolve("python");
        Path script = models.resolve(MODULE + ".py");
        say("== checking against plain Python: " + python + " " + script.getFileName());
        Map<String, String> plain = plainVectors(python, script, folder);
        int compared = 0;
        int mismatches = 0;
        for (int s = 0; s < corpusVectors.length; ++s) {
            compared += 1;
            mismatches += compare("corpus " + s, corpusVectors[s], plain);
        }
        for (int q = 0; q < answers.vectors.length; ++q) {
            compared += 1;
            mismatches += compare("query " + q, answers.vectors[q], plain);
        }
        say(String.format("plain Python gave the same %d embeddings byte for byte: %s",
                compared, mismatches == 0 ? "yes" : "NO, " + mismatches + " differ"));
        say(String.format("repeated queries gave the same embedding on every thread: %s",
                answers.drifted.get() == 0 ? "yes" : "NO, " + answers.drifted.get()
                        + " differ"));
        return mismatches == 0 && answers.drifted.get() == 0;
    }

    private static int compare(String what, float[] java, Map<String, String> plain) {
        String theirs = plain.get(what);
        String ours = hex(java);
        if (ours.equals(theirs)) {
            return 0;
        }
        say("  mismatch at " + what + ": Java " + ours.substring(0, 16) + "..., plain Python "
                + (theirs == null ? "none" : theirs.substring(0, Math.min(16, theirs.length()))
                        + "..."));
        return 1;
    }

    // Runs the module as a program in the venv's python (inheriting HF_HOME and the HF_HUB_*
    // settings): "corpus 5 <hex>" and "query 2 <hex>" lines, keyed by all but the hex.
    private Map<String, String> plainVectors(Path python, Path script, Path folder)
            throws IOException, InterruptedException {
        ProcessBuilder builder = new ProcessBuilder(python.toString(), "-B", script.toString(),
                "--model", folder.toString(), "--batch", Integer.toString(batchSize));
        builder.environment().remove("PYTHONPATH");
        builder.redirectErrorStream(true);
        Process process = builder.start();
        Map<String, String> vectors = new HashMap<>();
        List<String> other = new ArrayList<>();
        try (BufferedReader out = new BufferedReader(
                new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line; (line = out.readLine()) != null; ) {
                int last = line.lastIndexOf(' ');
                if ((line.startsWith("corpus ") || line.startsWith("query ")) && last > 0) {
                    vectors.put(line.substring(0, last), line.substring(last + 1));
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
        return vectors;
    }

    private static String hex(float[] vector) {
        ByteBuffer bytes = ByteBuffer.allocate(4 * vector.length).order(ByteOrder.LITTLE_ENDIAN);
        for (float value : vector) {
            bytes.putFloat(value);
        }
        return HexFormat.of().formatHex(bytes.array());
    }

    private static boolean sameBits(float[] a, float[] b) {
        if (a.length != b.length) {
            return false;
        }
        for (int i = 0; i < a.length; ++i) {
            if (Float.floatToRawIntBits(a[i]) != Float.floatToRawIntBits(b[i])) {
                return false;
            }
        }
        return true;
    }

    private static float dot(float[] a, float[] b) {
        float sum = 0;
        for (int i = 0; i < a.length; ++i) {
            sum += a[i] * b[i];
        }
        return sum;
    }

    // The indices of the TOP highest scores, highest first.
    private static int[] top(float[] scores) {
        int[] best = new int[TOP];
        Arrays.fill(best, -1);
        for (int s = 0; s < scores.length; ++s) {
            for (int rank = 0; rank < TOP; ++rank) {
                if (best[rank] < 0 || scores[s] > scores[best[rank]]) {
                    System.arraycopy(best, rank, best, rank + 1, TOP - rank - 1);
                    best[rank] = s;
                    break;
                }
            }
        }
        return best;
    }

    private interface Task {
        void run(int index) throws Exception;
    }

    // Runs task(0 .. count-1) on `threads` threads of STACK_BYTES, thread t taking t,
    // t+threads, ...
    private void parallel(int count, Task task) throws Exception {
        ThreadFactory factory = work -> {
            Thread thread = new Thread(null, work, "search", STACK_BYTES);
            thread.setDaemon(true);
            return thread;
        };
        ExecutorService pool = Executors.newFixedThreadPool(threads, factory);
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

    private static double seconds(long startNanos) {
        return (System.nanoTime() - startNanos) / 1e9;
    }

    private static void say(String line) {
        System.out.println(line);
        System.out.flush();
    }
}
