// SPDX-License-Identifier: Apache-2.0
package tovi.xan.flink;

import java.io.BufferedReader;
import java.io.BufferedWriter;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

import tovi.xan.examples.flink.Applicant;
import tovi.xan.examples.flink.Decision;

/**
 * The model scored by the plain python binary of the embedded CPython (the build's
 * XANPY_PYTHON_BINARY), outside any JVM: what every score of a job must equal.
 */
final class PlainPython {
    private static final String SCRIPT = String.join("\n",
            "import importlib, sys",
            "sys.path[:0] = sys.argv[3].split(':')",
            "score = getattr(importlib.import_module(sys.argv[1]), sys.argv[2])",
            "names = ('age', 'income', 'debt_ratio', 'late_payments', 'years_at_address', 'has_guarantor')",
            "kinds = (int, int, float, int, float, int)",
            "for line in sys.stdin:",
            "    fields = line.split()",
            "    features = {n: k(v) for n, k, v in zip(names, kinds, fields[1:])}",
            "    result = score(features)",
            "    print('%s,%s,%r' % (fields[0], result['label'], float(result['score'])))",
            "");

    private PlainPython() {
    }

    /** Returns the build tree the tests run against (-Dxanpy.build). */
    static Path build() {
        return Path.of(System.getProperty("xanpy.build"));
    }

    /** Returns the python binary the build embeds, from its CMakeCache.txt. */
    static Path binary() throws IOException {
        Pattern entry = Pattern.compile("^XANPY_PYTHON_BINARY:[A-Z]*=(.*)$");
        for (String line : Files.readAllLines(build().resolve("CMakeCache.txt"))) {
            Matcher m = entry.matcher(line);
            if (m.matches()) {
                return Path.of(m.group(1));
            }
        }
        throw new IllegalStateException("no XANPY_PYTHON_BINARY in " + build().resolve("CMakeCache.txt"));
    }

    /** Returns the decisions of applicants 0..records-1 by id; fails on any python error. */
    static Map<Long, Decision> score(String module, String function, List<Path> dirs, long records)
            throws IOException, InterruptedException {
        StringBuilder path = new StringBuilder();
        for (Path dir : dirs) {
            path.append(path.length() == 0 ? "" : File.pathSeparator).append(dir.toAbsolutePath());
        }
        Process python = new ProcessBuilder(binary().toString(), "-c", SCRIPT, module, function,
                path.toString()).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        CompletableFuture<Void> feed = CompletableFuture.runAsync(() -> {
            try (BufferedWriter in = new BufferedWriter(new OutputStreamWriter(
                    python.getOutputStream(), StandardCharsets.UTF_8))) {
                for (long id = 0; id < records; id++) {
                    Applicant a = Applicant.generate(id);
                    in.write(a.id + " " + a.age + " " + a.income + " " + a.debtRatio + " "
                            + a.latePayments + " " + a.yearsAtAddress + " " + a.hasGuarantor + "\n");
                }
            } catch (IOException e) {
                throw new IllegalStateException(e);
            }
        });
        Map<Long, Decision> decisions = new HashMap<>();
        try (BufferedReader out = new BufferedReader(new InputStreamReader(
                python.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line; (line = out.readLine()) != null; ) {
                Decision d = parse(line);
                decisions.put(d.id, d);
            }
        }
        feed.join();
        if (python.waitFor() != 0) {
            throw new IllegalStateException("python exited with " + python.exitValue());
        }
        return decisions;
    }

    /** Parses "id,label,score" as Decision.toString() and the script above write it. */
    static Decision parse(String line) {
        String[] fields = line.split(",");
        return new Decision(Long.parseLong(fields[0]), fields[1], Double.parseDouble(fields[2]));
    }
}
