// SPDX-License-Identifier: Apache-2.0
package tovi.xan.flink;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.File;
import java.io.IOException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;

import tovi.xan.examples.flink.Decision;

/** One run of the example job: its arguments, and the checks of what it wrote. */
final class ExampleRun {
    /** examples/flink/model (the adapter) and examples/model (the demo model). */
    static final List<Path> MODEL_DIRS = List.of(
            Path.of(System.getProperty("xanpy.examples"), "model"),
            Path.of(System.getProperty("xanpy.examples"), "..", "model").normalize());

    final Path output;
    final long records;

    ExampleRun(Path output, long records) {
        this.output = output;
        this.records = records;
    }

    /** The job's arguments: the demo model; with {@code scores}, every decision written. */
    String[] args(int parallelism, boolean scores) {
        StringBuilder dirs = new StringBuilder();
        for (Path dir : MODEL_DIRS) {
            dirs.append(dirs.length() == 0 ? "" : File.pathSeparator).append(dir);
        }
        List<String> args = new ArrayList<>(List.of("--model-dir", dirs.toString(),
                "--records", Long.toString(records), "--parallelism", Integer.toString(parallelism),
                "--output", output.toString()));
        if (scores) {
            args.add("--scores");
        }
        return args.toArray(new String[0]);
    }

    /**
     * Checks that every applicant got exactly the decision and score of {@code expected} (the
     * same double, not a close one), and that the counts add up to those decisions.
     */
    void check(Map<Long, Decision> expected) throws IOException {
        Map<Long, Decision> got = new HashMap<>();
        try (DirectoryStream<Path> files = Files.newDirectoryStream(output, "scores-*.txt")) {
            for (Path file : files) {
                for (String line : Files.readAllLines(file)) {
                    Decision d = PlainPython.parse(line);
                    if (got.put(d.id, d) != null) {
                        fail("applicant " + d.id + " scored twice in " + output);
                    }
                }
            }
        }
        assertEquals(records, got.size(), "decisions in " + output);
        Map<String, Long> tally = new TreeMap<>();
        for (long id = 0; id < records; id++) {
            Decision want = expected.get(id);
            Decision have = got.get(id);
            assertTrue(have != null, "no decision for applicant " + id);
            assertEquals(want.label, have.label, "label of applicant " + id);
            assertEquals(want.score, have.score, 0.0, "score of applicant " + id);
            tally.merge(want.label, 1L, Long::sum);
        }
        Map<String, Long> counts = new TreeMap<>();
        for (String line : Files.readAllLines(output.resolve("counts-0.txt"))) {
            String[] fields = line.split(",");
            counts.put(fields[0], Long.parseLong(fields[1]));
        }
        assertEquals(tally, counts, "counts per decision in " + output);
    }
}
