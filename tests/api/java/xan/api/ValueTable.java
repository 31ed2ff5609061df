// SPDX-License-Identifier: Apache-2.0
package xan.api;

import java.math.BigDecimal;
import java.math.BigInteger;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.function.Supplier;
import java.util.stream.Stream;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.RuntimeConfig;
import tovi.xan.python.ValueConversionException;
import xan.test.values.Show;

/**
 * The value mapping of PythonFunction, row by row, both directions and nested; its errors; and
 * runtimes in a virtual environment. Python's view of a value is xan_values.show's rendering,
 * Java's is Show's: both name every type, so a Long never passes for an Integer.
 */
final class ValueTable {
    private static final String MODEL = "api_model";

    private ValueTable() {}

    /** A Java value, how Python sees it, and how it comes back from Python as it is. */
    private static final class Row {
        final String name;
        final Object java;
        final String python;
        final String back;

        Row(String name, Object java, String python, String back) {
            this.name = name;
            this.java = java;
            this.python = python;
            this.back = back;
        }
    }

    private static Map<Object, Object> mapOf(Object... entries) {
        Map<Object, Object> map = new LinkedHashMap<>();
        for (int i = 0; i < entries.length; i += 2) {
            map.put(entries[i], entries[i + 1]);
        }
        return map;
    }

    // Every row of the mapping, with primitive arrays as lists (the default).
    private static final Row[] TO_PYTHON = {
        new Row("null", null, "None", "null"),
        new Row("Boolean", true, "True", "true"),
        new Row("Byte", (byte) -128, "-128", "-128L"),
        new Row("Short", (short) 32767, "32767", "32767L"),
        new Row("Integer", Integer.MIN_VALUE, "-2147483648", "-2147483648L"),
        new Row("Long", Long.MAX_VALUE, "9223372036854775807", "9223372036854775807L"),
        new Row("BigInteger in 64 bits", BigInteger.valueOf(-5), "-5", "-5L"),
        new Row("BigInteger beyond", BigInteger.TWO.pow(64).negate(), "-18446744073709551616",
                "BigInteger(-18446744073709551616)"),
        new Row("Float", 0.1f, "0x1.99999a0000000p-4", "0.10000000149011612d"),
        new Row("Double", -0.0, "-0x0.0p+0", "-0.0d"),
        new Row("Double NaN", Double.NaN, "nan", "NaNd"),
        new Row("BigDecimal", new BigDecimal("-1.2300E-7"), "Decimal(-1.2300E-7)",
                "BigDecimal(-1.2300E-7)"),
        new Row("Character", '\u00e9', "str('\\xe9')", "\"\\u00e9\""),
        new Row("String", "a\u0000\ud83d\ude00\udc00z", "str('a\\x00\\U0001f600\\udc00z')",
                "\"a\\u0000\\ud83d\\ude00\\udc00z\""),
        new Row("byte[]", new byte[] {-128, 0, 127}, "bytes(b'\\x80\\x00\\x7f')",
                "byte[]{(byte)-128, (byte)0, (byte)127}"),
        new Row("boolean[]", new boolean[] {true, false}, "list[True, False]",
                "ArrayList[true, false]"),
        new Row("short[]", new short[] {-32768, 2}, "list[-32768, 2]", "ArrayList[-32768L, 2L]"),
        new Row("int[]", new int[] {7, -1}, "list[7, -1]", "ArrayList[7L, -1L]"),
        new Row("long[]", new long[] {Long.MIN_VALUE}, "list[-9223372036854775808]",
                "ArrayList[-9223372036854775808L]"),
        new Row("float[]", new float[] {0.5f}, "list[0x1.0000000000000p-1]", "ArrayList[0.5d]"),
        new Row("double[]", new double[] {1.5, Double.NEGATIVE_INFINITY},
                "list[0x1.8000000000000p+0, -inf]", "ArrayList[1.5d, -Infinityd]"),
        new Row("double[][]", new double[][] {{1.5}, {}, null},
                "list[list[0x1.8000000000000p+0], list[], None]",
                "ArrayList[ArrayList[1.5d], ArrayList[], null]"),
        new Row("int[][]", new int[][] {{1, 2}}, "list[list[1, 2]]",
                "ArrayList[ArrayList[1L, 2L]]"),
        new Row("List", List.of(1L, "a"), "list[1, str('a')]", "ArrayList[1L, \"a\"]"),
        new Row("Collection", new ArrayDeque<>(List.of("x", "y")), "list[str('x'), str('y')]",
                "ArrayList[\"x\", \"y\"]"),
        new Row("Object[]", new Object[] {1, null, 2.5}, "list[1, None, 0x1.4000000000000p+1]",
                "ArrayList[1L, null, 2.5d]"),
        new Row("Set", new TreeSet<>(Set.of(2, 1)), "set{1, 2}", "HashSet{1L, 2L}"),
        new Row("Map with keys of any kind", mapOf(1, "x", List.of(1, "k"), true, null, 0.5),
                "{1: str('x'), None: 0x1.0000000000000p-1, tuple[1, str('k')]: True}",
                "HashMap{1L=\"x\", ArrayList[1L, \"k\"]=true, null=0.5d}"),
        new Row("Map nested", mapOf("rows", List.of(mapOf("x", new double[] {0.5}))),
                "{str('rows'): list[{str('x'): list[0x1.0000000000000p-1]}]}",
                "HashMap{\"rows\"=ArrayList[HashMap{\"x\"=ArrayList[0.5d]}]}"),
    };

    // Primitive arrays as numpy arrays: they come back as the same arrays.
    private static final Row[] TO_NUMPY = {
        new Row("boolean[]", new boolean[] {true, false}, "ndarray[bool[2]]list[True, False]",
                "boolean[]{true, false}"),
        new Row("short[]", new short[] {-32768, 2}, "ndarray[int16[2]]list[-32768, 2]",
                "short[]{(short)-32768, (short)2}"),
        new Row("int[]", new int[] {7, -1}, "ndarray[int32[2]]list[7, -1]",
                "int[]{(int)7, (int)-1}"),
        new Row("long[]", new long[] {Long.MIN_VALUE},
                "ndarray[int64[1]]list[-9223372036854775808]",
                "long[]{-9223372036854775808L}"),
        new Row("float[]", new float[] {0.5f}, "ndarray[float32[1]]list[0x1.0000000000000p-1]",
                "float[]{0.5f}"),
        new Row("double[]", new double[] {1.5, Double.NEGATIVE_INFINITY},
                "ndarray[float64[2]]list[0x1.8000000000000p+0, -inf]",
                "double[]{1.5d, -Infinityd}"),
        new Row("double[][]", new double[][] {{1.5, 2.0}, {-3.0, 0.25}},
                "ndarray[float64[2, 2]]list[list[0x1.8000000000000p+0, 0x1.0000000000000p+1], "
                        + "list[-0x1.8000000000000p+1, 0x1.0000000000000p-2]]",
                "double[][]{double[]{1.5d, 2.0d}, double[]{-3.0d, 0.25d}}"),
        // Top-level matrices of equal rows go over laid out flat, the others row by row.
        new Row("int[][]", new int[][] {{7, -1}, {0, 2}},
                "ndarray[int32[2, 2]]list[list[7, -1], list[0, 2]]",
                "int[][]{int[]{(int)7, (int)-1}, int[]{(int)0, (int)2}}"),
        new Row("boolean[][]", new boolean[][] {{true}, {false}},
                "ndarray[bool[2, 1]]list[list[True], list[False]]",
                "boolean[][]{boolean[]{true}, boolean[]{false}}"),
        new Row("short[][], float[][], long[][]",
                List.of(new short[][] {{-32768, 2}}, new float[][] {{0.5f}},
                        new long[][] {{Long.MIN_VALUE}}),
                "list[ndarray[int16[1, 2]]list[list[-32768, 2]], "
                        + "ndarray[float32[1, 1]]list[list[0x1.0000000000000p-1]], "
                        + "ndarray[int64[1, 1]]list[list[-9223372036854775808]]]",
                "ArrayList[short[][]{short[]{(short)-32768, (short)2}}, "
                        + "float[][]{float[]{0.5f}}, long[][]{long[]{-9223372036854775808L}}]"),
        new Row("double[][] of no rows", new double[0][], "ndarray[float64[0, 0]]list[]",
                "double[][]{}"),
        new Row("long[][] of empty rows", new long[2][0],
                "ndarray[int64[2, 0]]list[list[], list[]]", "long[][]{long[]{}, long[]{}}"),
        new Row("double[][] with a null row", new double[][] {{1.5}, null},
                "list[ndarray[float64[1]]list[0x1.8000000000000p+0], None]",
                "ArrayList[double[]{1.5d}, null]"),
        new Row("double[][] ragged", new double[][] {{1.5}, {}},
                "list[ndarray[float64[1]]list[0x1.8000000000000p+0], ndarray[float64[0]]list[]]",
                "ArrayList[double[]{1.5d}, double[]{}]"),
        new Row("Map nested", mapOf("rows", List.of((Object) new int[][] {{1}})),
                "{str('rows'): list[ndarray[int32[1, 1]]list[list[1]]]}",
                "HashMap{\"rows\"=ArrayList[int[][]{int[]{(int)1}}]}"),
    };

    /** A Python expression, the Java value it gives, and how that value goes back to Python. */
    private static final String[][] FROM_PYTHON = {
        {"(1, 'a')", "ArrayList[1L, \"a\"]", "list[1, str('a')]"},
        {"frozenset({1})", "HashSet{1L}", "set{1}"},
        {"bytearray(b'\\x01')", "byte[]{(byte)1}", "bytes(b'\\x01')"},
        {"2**64", "BigInteger(18446744073709551616)", "18446744073709551616"},
        {"-2**63", "-9223372036854775808L", "-9223372036854775808"},
        {"decimal.Decimal('1.50')", "BigDecimal(1.50)", "Decimal(1.50)"},
        {"array.array('d', [0.5])", "double[]{0.5d}", "list[0x1.0000000000000p-1]"},
        {"array.array('i', [1, -2])", "int[]{(int)1, (int)-2}", "list[1, -2]"},
        {"[1, None, [True]]", "ArrayList[1L, null, ArrayList[true]]", "list[1, None, list[True]]"},
        {"{1: 'x', (2,): {'y': None}}", "HashMap{1L=\"x\", ArrayList[2L]=HashMap{\"y\"=null}}",
            "{1: str('x'), tuple[2]: {str('y'): None}}"},
        {"collections.OrderedDict(a=1)", "HashMap{\"a\"=1L}", "{str('a'): 1}"},
        {"'\\U0001F600'", "\"\\ud83d\\ude00\"", "str('\\U0001f600')"},
    };

    private static final String[][] FROM_NUMPY = {
        {"numpy.int64(5)", "5L", "5"},
        {"numpy.array([2.5])[0]", "2.5d", "0x1.4000000000000p+1"},
        {"numpy.float32(0.5)", "0.5f", "0x1.0000000000000p-1"},
        {"numpy.array([[1, 2]], dtype=numpy.int64)", "long[][]{long[]{1L, 2L}}",
            "ndarray[int64[1, 2]]list[list[1, 2]]"},
        {"numpy.array([True])", "boolean[]{true}", "ndarray[bool[1]]list[True]"},
        {"{'scores': numpy.array([0.25, 0.75])}", "HashMap{\"scores\"=double[]{0.25d, 0.75d}}",
            "{str('scores'): ndarray[float64[2]]list[0x1.0000000000000p-2, 0x1.8000000000000p-1]}"},
    };

    /** The table, lists by default or numpy arrays, each row alone and all nested. */
    static void run(PythonRuntime python, boolean numpy, List<String> failures) {
        PythonFunction show = handle(python, "show_value", numpy);
        PythonFunction echo = handle(python, "echo_value", numpy);
        PythonFunction echoMap = handle(python, "echo", numpy);
        PythonFunction fromPython = handle(python, "python_value", numpy);
        Row[] rows = numpy ? TO_NUMPY : TO_PYTHON;
        Map<String, Object> all = new LinkedHashMap<>();
        List<Object> values = new ArrayList<>();
        List<String> backs = new ArrayList<>();
        for (Row row : rows) {
            expect(failures, row.name + ": Python's view", show.invoke(row.java), row.python);
            Object back = echo.invoke(row.java);
            expect(failures, row.name + ": back", Show.show(back), row.back);
            // What came back goes in again as the same value.
            expect(failures, row.name + ": back again", Show.show(echo.invoke(back)), row.back);
            all.put(row.name, row.java);
            values.add(row.java);
            backs.add(row.back);
        }
        Map<String, Object> mapBack = echoMap.call(all);
        for (Row row : rows) {
            expect(failures, row.name + ": in call()'s map", Show.show(mapBack.get(row.name)),
                    row.back);
        }
        expect(failures, "all rows in one list", Show.show(echo.invoke(values)),
                "ArrayList[" + String.join(", ", backs) + "]");
        for (String[] row : numpy ? FROM_NUMPY : FROM_PYTHON) {
            Object java = fromPython.invoke(row[0]);
            expect(failures, row[0] + ": in Java", Show.show(java), row[1]);
            expect(failures, row[0] + ": back in Python", show.invoke(java), row[2]);
        }
    }

    /**
     * call() lays a map of String keys to flat values out in arrays: Python must see the same
     * dict as through the general conversion (invoke), for every flat kind and odd key texts,
     * and for a map with one value that is not flat.
     */
    static void flatMaps(PythonRuntime python, List<String> failures) {
        PythonFunction showArgs = python.function(MODEL, "show_args");
        PythonFunction show = python.function(MODEL, "show_value");
        Map<String, Object> flat = new LinkedHashMap<>();
        for (Row row : TO_PYTHON) {
            Object v = row.java;
            if (v == null || v instanceof Boolean || v instanceof Character || v instanceof String
                    || (v instanceof Number && !(v instanceof BigInteger)
                            && !(v instanceof BigDecimal))) {
                flat.put(row.name, v);
            }
        }
        flat.put("", Double.longBitsToDouble(0x7ff8_0000_dead_beefL));  // a NaN with a payload
        flat.put("\ud83d\ude00 \udc00", "");
        flat.put("long key ".repeat(40), Long.MIN_VALUE);
        expect(failures, "an empty map through call()", showArgs.call(Map.of()).get("shown"),
                "{}");
        expect(failures, "one entry through call()", showArgs.call(Map.of("a", 1)).get("shown"),
                "{str('a'): 1}");
        expect(failures, "a flat map through call()", showArgs.call(flat).get("shown"),
                show.invoke(flat));
        flat.put("nested", List.of(1));
        expect(failures, "a map not flat through call()", showArgs.call(flat).get("shown"),
                show.invoke(flat));
        // Keys made for a position are taken again only for the same text there: maps whose
        // keys differ, or move, from call to call, past the positions kept too.
        List<Map<String, Object>> turns = new ArrayList<>();
        for (String odd : new String[] {"e", "\u00e9", "\u20ac", "\ud83d\ude00", "\ud83d", "ee", ""}) {
            Map<String, Object> map = new LinkedHashMap<>();
            for (int i = 0; i < 80; ++i) {
                map.put(i == 3 || i == 70 ? odd + i : "k" + i, i);
            }
            turns.add(map);
            turns.add(Map.of(odd, 1.5));
        }
        for (int pass = 0; pass < 2; ++pass) {
            for (Map<String, Object> map : turns) {
                String first = map.keySet().iterator().next();
                expect(failures, "keys in turn (" + first + ", pass " + pass + ")",
                        showArgs.call(map).get("shown"), show.invoke(map));
            }
        }
    }

    private static PythonFunction handle(PythonRuntime python, String name, boolean numpy) {
        PythonFunction function = python.function(MODEL, name);
        return numpy ? function.withNumpyArrays() : function;
    }

    /** A list whose own code throws while it is read. */
    static final class RefusingList extends ArrayList<Object> {
        private static final long serialVersionUID = 1L;

        @Override
        public Object[] toArray() {
            throw new IllegalStateException("toArray refused");
        }
    }

    /** Values without a mapping, each failing with a message naming where it sat. */
    static void errors(PythonRuntime python, List<String> failures) {
        PythonFunction echo = python.function(MODEL, "echo");
        PythonFunction echoValue = python.function(MODEL, "echo_value");
        PythonFunction positional = python.function(MODEL, "positional");
        PythonFunction fromPython = python.function(MODEL, "python_value");
        List<Object> looped = new ArrayList<>();
        looped.add(looped);
        Object deep = "bottom";
        for (int i = 0; i < 1001; ++i) {
            deep = List.of(deep);
        }
        final Object deepest = deep;
        String deepPath = "[0]".repeat(12) + "...(976 more)..." + "[0]".repeat(12);
        Map<String, Supplier<Object>> calls = new LinkedHashMap<>();
        calls.put("api_model.echo: args['rows'][3]: java.util.Optional is not convertible",
                () -> echo.call(Map.of("rows", List.of(1, 2, 3, Optional.empty()))));
        calls.put("api_model.positional: args[1]: java.lang.Thread is not convertible",
                () -> positional.invoke(1, Thread.currentThread()));
        calls.put("api_model.echo_value: args[0]: char[] is not convertible",
                () -> echoValue.invoke((Object) new char[] {'x'}));
        calls.put("api_model.echo_value: args[0][0]: a cycle: this java.util.ArrayList is inside "
                + "itself", () -> echoValue.invoke(looped));
        calls.put("api_model.echo_value: args[0]" + deepPath + ": nested deeper than 1000 levels",
                () -> echoValue.invoke(deepest));
        calls.put("api_model.python_value: result['x']: complex is not convertible",
                () -> fromPython.invoke("{'x': 1j}"));
        calls.put("api_model.python_value: result[1]: a cycle: this list is inside itself",
                () -> fromPython.invoke("(lambda l: (l.append(0), l.append(l), l)[2])([])"));
        calls.put("api_model.python_value: result: Decimal('NaN') is not convertible: BigDecimal "
                + "has no NaN or infinity", () -> fromPython.invoke("decimal.Decimal('NaN')"));
        calls.put("api_model.int_keys: result<key 1>: int is not a str, as the keys of call()'s "
                + "result must be", () -> python.function(MODEL, "int_keys").call(Map.of()));
        for (Map.Entry<String, Supplier<Object>> c : calls.entrySet()) {
            try {
                Object result = c.getValue().get();
                failures.add(c.getKey() + ": no exception, got " + Show.show(result));
            } catch (ValueConversionException e) {
                expect(failures, "message", e.pythonMessage(), c.getKey());
                expect(failures, c.getKey() + ": type", e.pythonType(), "TypeError");
            } catch (RuntimeException e) {
                failures.add(c.getKey() + ": " + e);
            }
            expect(failures, c.getKey() + ": next call", Show.show(echoValue.invoke(5)), "5L");
        }
        // The value's own code throws while it is read: that exception, as it is.
        RefusingList refusing = new RefusingList();
        refusing.add(1);
        try {
            echo.call(Map.of("list", refusing));
            failures.add("refusing list: no exception");
        } catch (IllegalStateException e) {
            expect(failures, "refusing list: message", e.getMessage(), "toArray refused");
        }
    }

    // ---- virtual environments

    /** What `python` prints of api_model.venv_facts_text(). */
    private static String plainFacts(Path python, Path dir) throws Exception {
        Process process = new ProcessBuilder(python.toString(), "-c",
                "import sys; sys.path.insert(0, sys.argv[1]); import api_model; "
                        + "print(api_model.venv_facts_text())", dir.resolve("pkgs").toString())
                .redirectErrorStream(true).start();
        String out = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        process.waitFor();
        return out.trim();
    }

    private static RuntimeConfig venvConfig(Path dir, Path venv) {
        return RuntimeConfig.builder().moduleDirectory(dir.resolve("pkgs"))
                .moduleDirectory(dir.resolve("../pkgs")).virtualEnvironment(venv).build();
    }

    /** A runtime in the venv sees what its plain python sees; numpy arrays cross. */
    static void venv(Path dir, Path venv, Path basePython, List<String> failures)
            throws Exception {
        try (PythonRuntime python = PythonRuntime.start(venvConfig(dir, venv))) {
            expect(failures, "facts as the venv's python says",
                    python.function(MODEL, "venv_facts_text").invoke(),
                    plainFacts(venv.resolve("bin/python"), dir));
            run(python, true, failures);
            keptArrays(python, failures);
        }
        // numpy keeps the interpreter running: the same venv is taken again, another refused.
        try (PythonRuntime python = PythonRuntime.start(venvConfig(dir, venv))) {
            expect(failures, "again in the same venv", python.running(), true);
        }
        Path other = Files.createTempDirectory("xan-venv").resolve("other");
        Process made = new ProcessBuilder(basePython.toString(), "-m", "venv", "--without-pip",
                other.toString()).inheritIO().start();
        expect(failures, "another venv made", made.waitFor(), 0);
        expectRefused(failures, "another venv while the interpreter runs in one",
                IllegalStateException.class, venvConfig(dir, other),
                "virtual environment " + other + ": the interpreter runs already");
        deleteTree(other.getParent());
    }

    /**
     * A thread lays matrices out in an array it keeps for its next calls: a smaller matrix after
     * a larger one, two in one call, and calls on another thread meanwhile show their own items.
     */
    static void keptArrays(PythonRuntime python, List<String> failures) throws Exception {
        PythonFunction show = handle(python, "show_value", true);
        PythonFunction showValues = handle(python, "show_values", true);
        String large = "ndarray[int32[3, 2]]list[list[1, 2], list[3, 4], list[5, 6]]";
        String small = "ndarray[int32[1, 2]]list[list[7, 8]]";
        int[][] largeMatrix = {{1, 2}, {3, 4}, {5, 6}};
        int[][] smallMatrix = {{7, 8}};
        expect(failures, "a matrix", show.invoke((Object) largeMatrix), large);
        expect(failures, "a smaller matrix next", show.invoke((Object) smallMatrix), small);
        expect(failures, "two matrices in one call",
                showValues.invoke(largeMatrix, smallMatrix, largeMatrix),
                List.of(large, small, large));
        ExecutorService other = Executors.newSingleThreadExecutor();
        try {
            expect(failures, "a matrix on another thread",
                    other.submit(() -> show.invoke((Object) smallMatrix)).get(), small);
        } finally {
            other.shutdown();
        }
        expect(failures, "the larger matrix again", show.invoke((Object) largeMatrix), large);
    }

    private static void deleteTree(Path root) throws Exception {
        try (Stream<Path> paths = Files.walk(root)) {
            for (Path path : (Iterable<Path>) paths.sorted(Comparator.reverseOrder())::iterator) {
                Files.delete(path);
            }
        }
    }

    /** A venv of another Python version is refused; a venv after a start in none too. */
    static void venvRefused(Path dir, Path venv, List<String> failures) throws Exception {
        Path fake = Files.createTempDirectory("xan-venv").resolve("py399");
        Files.createDirectories(fake.resolve("lib/python3.99/site-packages"));
        Files.createDirectories(fake.resolve("bin"));
        Files.createSymbolicLink(fake.resolve("bin/python"), Path.of("/bin/true"));
        Files.writeString(fake.resolve("pyvenv.cfg"), "home = /usr/bin\nversion = 3.99.1\n");
        expectRefused(failures, "a venv of Python 3.99", IllegalArgumentException.class,
                venvConfig(dir, fake), "3.99");
        deleteTree(fake.getParent());
        // Nothing is left of the refusal: a start without a venv runs.
        try (PythonRuntime python = PythonRuntime.start(
                RuntimeConfig.builder().moduleDirectory(dir.resolve("pkgs")).build())) {
            expect(failures, "no venv after the refusal", python.running(), true);
        }
        expectRefused(failures, "a venv after a start in none", IllegalStateException.class,
                venvConfig(dir, venv), "virtual environment " + venv + ":");
    }

    private static void expectRefused(List<String> failures, String what,
            Class<? extends RuntimeException> thrown, RuntimeConfig config, String message) {
        try (PythonRuntime python = PythonRuntime.start(config)) {
            failures.add(what + ": started");
        } catch (RuntimeException e) {
            expect(failures, what + ": class", e.getClass(), thrown);
            if (e.getMessage() == null || !e.getMessage().contains(message)) {
                failures.add(what + ": message <" + e.getMessage() + "> lacks <" + message + ">");
            }
            System.out.println(what + ": " + e);
        }
    }

    private static void expect(List<String> failures, String what, Object actual,
            Object expected) {
        if (actual == null ? expected != null : !actual.equals(expected)) {
            failures.add(what + ": got <" + actual + ">, expected <" + expected + ">");
        }
    }
}
