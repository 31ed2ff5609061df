// SPDX-License-Identifier: Apache-2.0
package xan.api;

import java.lang.management.ManagementFactory;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.RuntimeConfig;
import tovi.xan.python.ValueConversionException;

/**
 * The "parallel" case: calls that give the interpreter lock back run at once, on the caller's
 * threads and on call threads; a lone caller keeps one call thread; results as primitive arrays
 * and their refusals. In a venv with numpy (venv not null) also numpy's results, and a large
 * matrix that crosses in one copy.
 */
final class Parallel {
    private static final String MODEL = "api_model";

    private Parallel() {}

    static void run(Path dir, Path venv, List<String> failures) throws Exception {
        boolean numpy = venv != null;
        for (int callThreads : new int[] {0, 8}) {
            try (PythonRuntime python = PythonRuntime.start(config(dir, venv, callThreads))) {
                overlap(python, "callThreads " + callThreads, failures);
                if (callThreads == 0) {
                    results(python, numpy, failures);
                    if (numpy) {
                        matrixIn(python, failures);
                    }
                }
            }
        }
        try (PythonRuntime python = PythonRuntime.start(config(dir, venv, 4))) {
            PythonFunction threadId = python.function(MODEL, "thread_id");
            Set<Object> ids = new HashSet<>();
            for (int i = 0; i < 200; ++i) {
                ids.add(threadId.invoke());
            }
            if (ids.size() != 1) {
                failures.add("a lone caller's calls ran on " + ids.size() + " call threads, not 1");
            }
        }
    }

    private static RuntimeConfig config(Path dir, Path venv, int callThreads) {
        RuntimeConfig.Builder config = RuntimeConfig.builder()
                .moduleDirectory(dir.resolve("pkgs"))
                .callThreads(callThreads, RuntimeConfig.DEFAULT_STACK_BYTES);
        if (venv != null) {
            config.virtualEnvironment(venv);
        }
        return config.build();
    }

    // Eight threads, each calling nap(0.2) once: more than one must be asleep at a time.
    private static void overlap(PythonRuntime python, String what, List<String> failures)
            throws Exception {
        PythonFunction nap = python.function(MODEL, "nap");
        python.function(MODEL, "most_asleep").invoke();
        ExecutorService threads = Executors.newFixedThreadPool(8);
        try {
            Future<?>[] calls = new Future<?>[8];
            for (int t = 0; t < calls.length; ++t) {
                calls[t] = threads.submit(() -> nap.invoke(0.2));
            }
            for (Future<?> call : calls) {
                call.get();
            }
        } finally {
            threads.shutdown();
        }
        long most = (Long) python.function(MODEL, "most_asleep").invoke();
        if (most < 2) {
            failures.add(what + ": sleeping calls ran one at a time (most asleep at once: "
                    + most + ")");
        }
    }

    /** One returning() case: what results(name) gives, asked as type; expected or refused. */
    private static final class ResultCase {
        final String name;
        final Class<?> type;
        final Object expected;  // null: refused with a message containing `refusal`
        final String refusal;

        ResultCase(String name, Class<?> type, Object expected, String refusal) {
            this.name = name;
            this.type = type;
            this.expected = expected;
            this.refusal = refusal;
        }
    }

    private static void results(PythonRuntime python, boolean numpy, List<String> failures) {
        PythonFunction made = python.function(MODEL, "results");
        ResultCase[] cases = {
            new ResultCase("floats", double[].class, new double[] {1.5, 2, 1}, null),
            new ResultCase("floats", float[].class, new float[] {1.5f, 2, 1}, null),
            new ResultCase("rows", double[][].class, new double[][] {{1, 2}, {3, 4.5}}, null),
            new ResultCase("ragged", double[][].class,
                    new double[][] {{1}, {}, null, {2, 3}}, null),
            new ResultCase("ints", long[].class, new long[] {1, -2, 1L << 40}, null),
            new ResultCase("ints", double[].class, new double[] {1, -2, 0x1p40}, null),
            new ResultCase("none", double[][].class, null, null),
            new ResultCase("ndarray", int[][].class, new int[][] {{0, 1, 2}, {3, 4, 5}}, null),
            new ResultCase("ndarray", double[][].class,
                    new double[][] {{0, 1, 2}, {3, 4, 5}}, null),
            new ResultCase("ndarray-row", double[].class, new double[] {0.5, 1.5}, null),
            new ResultCase("ndarray-rows", long[][].class, new long[][] {{1, 2}, {3, 4}}, null),
            new ResultCase("strided", double[][].class,
                    new double[][] {{0, 2}, {4, 6}, {8, 10}}, null),
            new ResultCase("text-item", double[][].class, null, "result[0][1]: str '2'"),
            new ResultCase("float-for-int", long[].class, null, "result[1]: float 2.5"),
            new ResultCase("too-big-for-int", int[].class, null, "out of int's range"),
            new ResultCase("flat-for-matrix", double[][].class, null, "result[0]: float"),
            new ResultCase("dict", double[].class, null, "result: dict is not a list"),
            new ResultCase("ndarray-3d", double[][].class, null, "3 dimensions, not 2"),
            new ResultCase("ndarray-float-for-long", long[].class, null, "float64"),
            new ResultCase("complex-item", double[].class, null, "is not a real number"),
            new ResultCase("long-mixed", double[].class, longMixed(), null),
            new ResultCase("long-mixed", float[].class, toFloats(longMixed()), null),
            new ResultCase("long-rows", double[][].class, null, "result[1][650]: str 'x'"),
            new ResultCase("long-ints", long[].class, longInts(), null),
            new ResultCase("long-ints", int[].class, null,
                    "result[900]: int 1099511627776 is out of int's range"),
            new ResultCase("big-rows", double[][].class, bigRows(0.5), null),
            new ResultCase("big-rows", float[][].class, toFloats(bigRows(0.5)), null),
            new ResultCase("big-rows-ints", long[][].class, toLongs(bigRows(1)), null),
            new ResultCase("big-rows-mixed", double[][].class, bigRowsMixed(), null),
            new ResultCase("big-rows-text", double[][].class, null, "result[500][7]: str 'x'"),
            new ResultCase("big-flat", double[].class, bigFlat(false), null),
            new ResultCase("big-flat", float[].class, toFloats(bigFlat(false)), null),
            new ResultCase("big-flat-mixed", double[].class, bigFlat(true), null),
            new ResultCase("big-flat-text", double[].class, null, "result[250000]: str 'x'"),
            new ResultCase("emptied-row", double[][].class, null,
                    "result[0]: list changed size while it was read"),
            new ResultCase("emptied-rows", double[][].class, null,
                    "result: list changed size while it was read"),
        };
        for (ResultCase c : cases) {
            if (!numpy && (c.name.startsWith("ndarray") || c.name.equals("strided"))) {
                continue;
            }
            String what = "results(" + c.name + ") as " + c.type.getSimpleName();
            try {
                Object got = made.returning(c.type).invoke(c.name);
                if (c.refusal != null) {
                    failures.add(what + ": not refused, gave " + Arrays.deepToString(
                            new Object[] {got}));
                } else if (!Arrays.deepEquals(new Object[] {got}, new Object[] {c.expected})) {
                    failures.add(what + ": " + Arrays.deepToString(new Object[] {got}) + " != "
                            + Arrays.deepToString(new Object[] {c.expected}));
                }
            } catch (ValueConversionException e) {
                if (c.refusal == null || !e.getMessage().contains(c.refusal)) {
                    failures.add(what + ": " + e);
                }
            }
        }
        try {
            made.returning(String[].class);
            failures.add("returning(String[].class) was taken");
        } catch (IllegalArgumentException expected) {
            // no such result kind
        }
    }

    // What results("long-mixed") gives as double[]: 1200 halves with 1 and 2^70 after the 600th.
    private static double[] longMixed() {
        double[] expected = new double[1202];
        for (int i = 0; i < 1200; ++i) {
            expected[i < 600 ? i : i + 2] = i * 0.5;
        }
        expected[600] = 1;
        expected[601] = 0x1p70;
        return expected;
    }

    // What results("big-rows") gives: 1100 rows of 512, row 9 of 40000, r * 1000 + c * step.
    private static double[][] bigRows(double step) {
        double[][] rows = new double[1100][];
        for (int r = 0; r < rows.length; ++r) {
            rows[r] = new double[r == 9 ? 40000 : 512];
            for (int c = 0; c < rows[r].length; ++c) {
                rows[r][c] = r * 1000 + c * step;
            }
        }
        return rows;
    }

    // bigRows(0.5) as results("big-rows-mixed") changes it: [200][5] converts to 2.5 after
    // it set [600][3] to -1, and [300][100] is True.
    private static double[][] bigRowsMixed() {
        double[][] rows = bigRows(0.5);
        rows[200][5] = 2.5;
        rows[300][100] = 1;
        rows[600][3] = -1;
        return rows;
    }

    // What results("big-flat") gives: 300000 halves; "big-flat-mixed" has 2.5 at 100000
    // (which set -1 at 200000 first) and True at 150000.
    private static double[] bigFlat(boolean mixed) {
        double[] items = new double[300000];
        for (int i = 0; i < items.length; ++i) {
            items[i] = i * 0.5;
        }
        if (mixed) {
            items[100000] = 2.5;
            items[150000] = 1;
            items[200000] = -1;
        }
        return items;
    }

    private static float[][] toFloats(double[][] rows) {
        float[][] floats = new float[rows.length][];
        for (int r = 0; r < rows.length; ++r) {
            floats[r] = toFloats(rows[r]);
        }
        return floats;
    }

    private static long[][] toLongs(double[][] rows) {
        long[][] longs = new long[rows.length][];
        for (int r = 0; r < rows.length; ++r) {
            longs[r] = new long[rows[r].length];
            for (int c = 0; c < rows[r].length; ++c) {
                longs[r][c] = (long) rows[r][c];
            }
        }
        return longs;
    }

    private static float[] toFloats(double[] values) {
        float[] floats = new float[values.length];
        for (int i = 0; i < values.length; ++i) {
            floats[i] = (float) values[i];
        }
        return floats;
    }

    // What results("long-ints") gives as long[]: -500 to 499, with 1 (True) and 2^40 in it.
    private static long[] longInts() {
        long[] expected = new long[1000];
        for (int i = 0; i < expected.length; ++i) {
            expected[i] = i - 500;
        }
        expected[800] = 1;
        expected[900] = 1L << 40;
        return expected;
    }

    // A 1000 x 1000 double matrix reaches numpy whole, and the call makes no copy of it on
    // the Java heap on its way (a flat copy would take 8 MB).
    private static void matrixIn(PythonRuntime python, List<String> failures) {
        double[][] matrix = new double[1000][1000];
        for (int r = 0; r < matrix.length; ++r) {
            Arrays.fill(matrix[r], r);
        }
        PythonFunction sum = python.function(MODEL, "matrix_sum").withNumpyArrays();
        sum.invoke((Object) new double[2][2]);  // the first call's own allocations
        com.sun.management.ThreadMXBean memory =
                (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();
        long before = memory.getThreadAllocatedBytes(Thread.currentThread().getId());
        Object got = sum.invoke((Object) matrix);
        long allocated = memory.getThreadAllocatedBytes(Thread.currentThread().getId()) - before;
        Object expected = List.of("ndarray", List.of(1000L, 1000L), 999.0 * 1000 * 1000 / 2);
        if (!expected.equals(got)) {
            failures.add("matrix in: " + got + " != " + expected);
        }
        if (allocated > (1 << 20)) {
            failures.add("matrix in: the call allocated " + allocated + " bytes on the Java heap");
        }
    }
}
