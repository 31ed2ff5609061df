package xan.e2e;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.function.Supplier;
import tovi.xan.model.common.Environment;
import tovi.xan.model.common.PythonException;
import tovi.xan.model.common.PythonModel;

/**
 * End-to-end cases of the example caller under the real launcher; the case name is the first
 * argument. Prints one "FAIL ..." line per mismatch and "ok CASE" when all held; exits 1 on any
 * mismatch.
 */
public final class CallerMain {
    private static final String MODEL = "e2e_model";
    private static final List<String> failures = new ArrayList<>();

    private CallerMain() {}

    public static void main(String[] args) throws Exception {
        Map<String, Body> cases = Map.of(
                "round-trip", () -> started(CallerMain::roundTrip),
                "failures", () -> started(CallerMain::pythonFailures),
                "java-exception", () -> started(CallerMain::javaExceptionPassedOn),
                "threads", () -> started(CallerMain::threads),
                "restart", CallerMain::restart);
        Body body = cases.get(args[0]);
        if (body == null) {
            throw new IllegalArgumentException("unknown case " + args[0]);
        }
        body.run();
        for (String failure : failures) {
            System.out.println("FAIL " + failure);
        }
        System.out.println(failures.isEmpty() ? "ok " + args[0] : "failed " + args[0]);
        System.exit(failures.isEmpty() ? 0 : 1);
    }

    interface Body {
        void run() throws Exception;
    }

    private static void started(Body body) throws Exception {
        expect("jniInit", Environment.jniInit(), 1);
        try {
            body.run();
        } finally {
            expect("jniRelease", Environment.jniRelease(), 0);
        }
    }

    // ---- every value kind, Java -> Python -> Java

    private static final class Kind {
        final String key;
        final Object java;     // the argument value
        final String python;   // what Python saw: "type repr"
        final Object back;     // what echo() gives back

        Kind(String key, Object java, String python, Object back) {
            this.key = key;
            this.java = java;
            this.python = python;
            this.back = back;
        }
    }

    private static final Kind[] KINDS = {
        new Kind("int", 7, "int 7", 7L),
        new Kind("int_min", Integer.MIN_VALUE, "int -2147483648", (long) Integer.MIN_VALUE),
        new Kind("int_max", Integer.MAX_VALUE, "int 2147483647", (long) Integer.MAX_VALUE),
        new Kind("double", 2.5, "float 2.5", 2.5),
        new Kind("nan", Double.NaN, "float nan", Double.NaN),
        new Kind("string", "h\u00e9llo \u20ac \ud83d\ude00", "str 'h\u00e9llo \u20ac \ud83d\ude00'",
                "h\u00e9llo \u20ac \ud83d\ude00"),
        new Kind("nul", "a\u0000b", "str 'a\\x00b'", "a\u0000b"),
        new Kind("empty_string", "", "str ''", ""),
        new Kind("true", true, "bool True", true),
        new Kind("false", false, "bool False", false),
        new Kind("char", 'A', "int 65", 65L),
        new Kind("char_max", '\uffff', "int 65535", 65535L),
        new Kind("doubles", new double[] {1.5, -2.0}, "list [1.5, -2.0]",
                new Double[] {1.5, -2.0}),
        new Kind("no_doubles", new double[0], "list []", new Double[0]),
        new Kind("ints", new int[] {1, -2}, "list [1, -2]", null),
        new Kind("double_matrix", new double[][] {{1.5}, {}, {2.0, 3.25}},
                "list [[1.5], [], [2.0, 3.25]]", new Double[][] {{1.5}, {}, {2.0, 3.25}}),
        new Kind("int_matrix", new int[][] {{1, 2}, {3}}, "list [[1, 2], [3]]", null),
        new Kind("null", null, "NoneType None", null),
    };

    private static void roundTrip() {
        HashMap<String, Object> args = new HashMap<>();
        for (Kind kind : KINDS) {
            args.put(kind.key, kind.java);
        }
        // Kinds that do not cross are left out.
        args.put("long", 5L);
        args.put("nested_map", new HashMap<String, Object>());
        args.put("strings", new String[] {"a"});
        args.put(null, 1);

        HashMap<String, Object> seen = PythonModel.call(MODEL, "describe", args);
        HashMap<String, Object> back = PythonModel.call(MODEL, "echo", args);
        for (Kind kind : KINDS) {
            expect("Python's view of " + kind.key, seen.get(kind.key), kind.python);
            expectValue("echo of " + kind.key, back, kind.key, kind.back);
        }
        expect("keys Python saw", new HashSet<>(seen.keySet()), keysOf(KINDS));

        double[][] matrix = {{1.0, 2.5}, {}, null};
        HashMap<String, Object> seenMatrix = PythonModel.call(MODEL, "describe", args, matrix);
        expect("Python's view of a matrix", seenMatrix.get("<matrix>"),
                "list [[1.0, 2.5], [], None]");
        HashMap<String, Object> noArgs = new HashMap<>();
        HashMap<String, Object> backMatrix =
                PythonModel.call(MODEL, "echo", noArgs, new double[][] {{1.0, 2.5}, {-0.5}});
        expectValue("echo of a matrix", backMatrix, "<matrix>",
                new Double[][] {{1.0, 2.5}, {-0.5}});
        expectValue("echo of an empty matrix",
                PythonModel.call(MODEL, "echo", noArgs, new double[0][]), "<matrix>",
                new Double[0]);

        Map<String, Object> fromPython = PythonModel.call(MODEL, "python_values", noArgs);
        HashMap<String, Object> inner = new HashMap<>();
        inner.put("s", "x");
        HashMap<String, Object> nested = new HashMap<>();
        nested.put("k", 1.5);
        nested.put("z", null);
        nested.put("inner", inner);
        HashMap<String, Object> dictSub = new HashMap<>();
        dictSub.put("a", 1L);
        Object[][] expected = {
            {"true", true}, {"false", false},
            {"int", 7L}, {"negative", -5L}, {"int64_max", Long.MAX_VALUE},
            {"int64_min", Long.MIN_VALUE}, {"too_big", null},
            {"float", 2.5}, {"str", "h\u00e9llo \u20ac \ud83d\ude00"}, {"nul", "a\u0000b"},
            {"empty_str", ""},
            {"floats", new Double[] {1.5, -2.25}}, {"empty_list", new Double[0]},
            {"matrix", new Double[][] {{1.0, 2.0}, {3.0}}}, {"empty_row", new Double[][] {{}}},
            {"int_list", null}, {"mixed_list", null}, {"bool_list", null}, {"deep", null},
            {"ragged", null},
            {"none", null}, {"tuple", null}, {"set", null}, {"bytes", null},
            {"nested", nested},
            {"int_sub", 3L}, {"float_sub", 0.5}, {"str_sub", "s"},
            {"list_sub", new Double[] {4.0}}, {"dict_sub", dictSub},
        };
        for (Object[] row : expected) {
            expectValue("Python value " + row[0], fromPython, (String) row[0], row[1]);
        }
        expect("number of Python values", fromPython.size(), expected.length);
    }

    private static Set<String> keysOf(Kind[] kinds) {
        Set<String> keys = new HashSet<>();
        for (Kind kind : kinds) {
            keys.add(kind.key);
        }
        return keys;
    }

    // ---- every Python failure as a PythonException

    private static final class Failure {
        final String name;
        final Supplier<Object> call;
        final String type;
        final String message;
        final String[] traceback;  // pieces the traceback holds; empty: no traceback at all

        Failure(String name, Supplier<Object> call, String type, String message,
                String... traceback) {
            this.name = name;
            this.call = call;
            this.type = type;
            this.message = message;
            this.traceback = traceback;
        }
    }

    private static HashMap<String, Object> value(int v) {
        HashMap<String, Object> args = new HashMap<>();
        args.put("value", v);
        return args;
    }

    /** Refuses to be walked: the conversion into Python meets a Java exception. */
    static final class RefusingMap extends HashMap<String, Object> {
        private static final long serialVersionUID = 1L;

        @Override
        public Set<Map.Entry<String, Object>> entrySet() {
            throw new IllegalStateException("entrySet refused");
        }
    }

    private static void pythonFailures() {
        Failure[] table = {
            new Failure("missing module", () -> PythonModel.call("e2e_no_such_module", "f", value(1)),
                    "ModuleNotFoundError", "No module named 'e2e_no_such_module'"),
            new Failure("module raising on import",
                    () -> PythonModel.call("e2e_broken", "f", value(1)),
                    "RuntimeError", "e2e_broken cannot load",
                    "Traceback (most recent call last):", "e2e_broken.py\", line 2, in <module>",
                    "RuntimeError: e2e_broken cannot load"),
            new Failure("missing function", () -> PythonModel.call(MODEL, "no_such", value(1)),
                    "AttributeError", "module 'e2e_model' has no attribute 'no_such'"),
            new Failure("not callable", () -> PythonModel.call(MODEL, "LIMIT", value(1)),
                    "TypeError", "e2e_model.LIMIT is int, not a function"),
            new Failure("model raises", () -> PythonModel.call(MODEL, "fail", value(42)),
                    "e2e_model.ModelError", "bad input: 42",
                    "Traceback (most recent call last):", "e2e_model.py\", line ", ", in fail",
                    ", in _check", "raise ModelError(", "e2e_model.ModelError: bad input: 42"),
            new Failure("model raises, matrix variant",
                    () -> PythonModel.call(MODEL, "fail", value(7), new double[][] {{1.0}}),
                    "TypeError", "fail() takes 1 positional argument but 2 were given"),
            new Failure("chained exception", () -> PythonModel.call(MODEL, "fail_chained", value(0)),
                    "RuntimeError", "lookup failed",
                    "KeyError: 'missing'", "During handling of the above exception",
                    "RuntimeError: lookup failed"),
            new Failure("non-ASCII message",
                    () -> PythonModel.call(MODEL, "fail_unicode", value(0)),
                    "ValueError", "\u00fcn\u00efcode \ud83d\ude00", "in fail_unicode"),
            new Failure("SystemExit stays in Python",
                    () -> PythonModel.call(MODEL, "fail_exit", value(0)),
                    "SystemExit", "3", "in fail_exit"),
            new Failure("list result", () -> PythonModel.call(MODEL, "returns_list", value(0)),
                    "TypeError", "e2e_model.returns_list returned list, not a dict"),
            new Failure("None result", () -> PythonModel.call(MODEL, "returns_none", value(0)),
                    "TypeError", "e2e_model.returns_none returned NoneType, not a dict"),
            new Failure("Java exception while converting the arguments",
                    () -> PythonModel.call(MODEL, "echo", new RefusingMap()),
                    "RuntimeError", "java.lang.IllegalStateException: entrySet refused"),
            new Failure("module name without UTF-8 form",
                    () -> PythonModel.call("e2e_\ud800", "f", value(1)),
                    "UnicodeEncodeError",
                    "'utf-8' codec can't encode character '\\ud800' in position 4: "
                            + "surrogates not allowed"),
        };
        for (Failure f : table) {
            try {
                Object result = f.call.get();
                failures.add(f.name + ": no exception, got " + result);
            } catch (PythonException e) {
                expect(f.name + ": type", e.getPythonType(), f.type);
                expect(f.name + ": message", e.getPythonMessage(), f.message);
                String head = f.message.isEmpty() ? f.type : f.type + ": " + f.message;
                expect(f.name + ": getMessage() starts with type and message",
                        e.getMessage().startsWith(head), true);
                if (f.traceback.length == 0) {
                    expect(f.name + ": traceback", e.getPythonTraceback(), "");
                }
                for (String piece : f.traceback) {
                    if (!e.getMessage().contains(piece)) {
                        failures.add(f.name + ": traceback lacks <" + piece + ">: "
                                + e.getMessage());
                    }
                }
            }
            // Nothing is left set: the next call works.
            expectValue(f.name + ": next call", PythonModel.call(MODEL, "echo", value(5)), "value",
                    5L);
        }
        // A failed import is not cached: it fails again the same way.
        for (int i = 0; i < 2; ++i) {
            try {
                PythonModel.call("e2e_broken", "f", value(1));
                failures.add("second import of e2e_broken: no exception");
            } catch (PythonException e) {
                expect("import again: message", e.getPythonMessage(), "e2e_broken cannot load");
            }
        }
    }

    // ---- a Java exception from a conversion arrives as itself

    private static void javaExceptionPassedOn() {
        HashMap<String, Object> args = new HashMap<>();
        args.put("n", 8_000_000);  // 8M Doubles: far beyond the small heap this case runs with
        try {
            PythonModel.call(MODEL, "huge", args);
            failures.add("huge result: no exception");
        } catch (OutOfMemoryError e) {
            System.out.println("caught " + e);
        }
        expectValue("call after the OutOfMemoryError", PythonModel.call(MODEL, "echo", value(5)),
                "value", 5L);
    }

    // ---- 8 threads x 1,000 calls, every hundredth one failing in Python

    private static void threads() throws Exception {
        final int threads = 8;
        final int calls = 1_000;
        ExecutorService pool = Executors.newFixedThreadPool(threads);
        List<Future<List<String>>> workers = new ArrayList<>();
        for (int t = 0; t < threads; ++t) {
            final int thread = t;
            workers.add(pool.submit(() -> {
                List<String> wrong = new ArrayList<>();
                for (int i = 0; i < calls; ++i) {
                    HashMap<String, Object> args = new HashMap<>();
                    args.put("thread", thread);
                    args.put("i", i);
                    args.put("x", thread * 0.5);
                    if (i % 100 == 99) {
                        try {
                            PythonModel.call(MODEL, "fail", value(i));
                            wrong.add("thread " + thread + " call " + i + ": no exception");
                        } catch (PythonException e) {
                            if (!e.getPythonMessage().equals("bad input: " + i)) {
                                wrong.add("thread " + thread + " call " + i + ": " + e);
                            }
                        }
                        continue;
                    }
                    double[][] matrix = {{i, 1.0}, {2.0}};
                    HashMap<String, Object> r = i % 2 == 0
                            ? PythonModel.call(MODEL, "step", args, matrix)
                            : PythonModel.call(MODEL, "step", args);
                    double sum = thread * 0.5 + (i % 2 == 0 ? i + 3.0 : 0.0);
                    if (!Long.valueOf(thread).equals(r.get("thread"))
                            || !Long.valueOf(i).equals(r.get("i"))
                            || !Double.valueOf(sum).equals(r.get("sum"))
                            || !("t" + thread + "-" + i).equals(r.get("tag"))) {
                        wrong.add("thread " + thread + " call " + i + ": " + r);
                    }
                }
                return wrong;
            }));
        }
        for (Future<List<String>> worker : workers) {
            failures.addAll(worker.get());
        }
        pool.shutdown();
    }

    // ---- start, calls, stop, start again, calls

    private static void restart() throws Exception {
        expectNotRunning("before the first start");
        ExecutorService other = Executors.newSingleThreadExecutor();
        for (int round = 1; round <= 2; ++round) {
            expect("round " + round + ": jniInit", Environment.jniInit(), 1);
            // A fresh interpreter imports the module afresh: its counter starts again.
            expectValue("round " + round + ": first call", PythonModel.call(MODEL, "count", value(0)),
                    "calls", 1L);
            expectValue("round " + round + ": call from another thread",
                    other.submit(() -> PythonModel.call(MODEL, "count", value(0))).get(),
                    "calls", 2L);
            expect("round " + round + ": jniRelease", Environment.jniRelease(), 0);
            expectNotRunning("after stop " + round);
        }
        other.shutdown();
    }

    private static void expectNotRunning(String when) {
        try {
            PythonModel.call(MODEL, "count", value(0));
            failures.add(when + ": a call succeeded without an interpreter");
        } catch (IllegalStateException e) {
            expect(when + ": message", e.getMessage(),
                    "the Python interpreter is not running: call Environment.jniInit() first");
        }
    }

    // ---- checks

    private static void expect(String what, Object actual, Object expected) {
        if (!same(actual, expected)) {
            failures.add(what + ": got <" + show(actual) + ">, expected <" + show(expected) + ">");
        }
    }

    private static void expectValue(String what, Map<String, Object> map, String key,
            Object expected) {
        if (!map.containsKey(key)) {
            failures.add(what + ": no key " + key + " in " + map.keySet());
            return;
        }
        expect(what, map.get(key), expected);
    }

    // Equal values of the same class, arrays element by element.
    private static boolean same(Object a, Object b) {
        if (a == null || b == null) {
            return a == b;
        }
        if (a.getClass() != b.getClass()) {
            return false;
        }
        if (a instanceof Object[]) {
            Object[] x = (Object[]) a;
            Object[] y = (Object[]) b;
            if (x.length != y.length) {
                return false;
            }
            for (int i = 0; i < x.length; ++i) {
                if (!same(x[i], y[i])) {
                    return false;
                }
            }
            return true;
        }
        if (a instanceof Map) {
            Map<?, ?> x = (Map<?, ?>) a;
            Map<?, ?> y = (Map<?, ?>) b;
            if (!x.keySet().equals(y.keySet())) {
                return false;
            }
            for (Object key : x.keySet()) {
                if (!same(x.get(key), y.get(key))) {
                    return false;
                }
            }
            return true;
        }
        return a.equals(b);
    }

    private static String show(Object value) {
        if (value instanceof Object[]) {
            return value.getClass().getSimpleName() + Arrays.deepToString((Object[]) value);
        }
        return value == null ? "null" : value.getClass().getSimpleName() + " " + value;
    }
}
