// SPDX-License-Identifier: Apache-2.0
package xan.api;

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.BiFunction;
import java.util.function.Consumer;
import java.util.function.Function;
import java.util.function.Supplier;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import tovi.xan.python.Kwargs;
import tovi.xan.python.PythonAttributeException;
import tovi.xan.python.PythonException;
import tovi.xan.python.PythonImportException;
import tovi.xan.python.PythonObject;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.RuntimeConfig;
import tovi.xan.python.ValueConversionException;
import xan.test.CaseRunner;
import xan.test.CaseRunner.Body;

/**
 * Launcher cases of Python objects, Java callables and output capture; the case name is the
 * first argument, the fixture directory (tests/api) the system property xan.api.dir. Prints one
 * "FAIL ..." line per mismatch and "ok CASE" when all held; exits 1 on any mismatch.
 */
public final class ObjectsMain {
    private static final String MODULE = "api_objects";
    private static final Path DIR = Path.of(System.getProperty("xan.api.dir", "."));
    private static final List<String> failures = new ArrayList<>();

    private ObjectsMain() {}

    interface Value {
        Object get() throws Exception;
    }

    /** One row of a table: what it is, what to run, what it must give. */
    static final class Row {
        final String name;
        final Value actual;
        final Object expected;

        Row(String name, Value actual, Object expected) {
            this.name = name;
            this.actual = actual;
            this.expected = expected;
        }
    }

    static Row row(String name, Value actual, Object expected) {
        return new Row(name, actual, expected);
    }

    /** What a row expects when it throws: the exception's class and a part of its message. */
    static final class Throws {
        final Class<? extends Throwable> type;
        final String part;

        Throws(Class<? extends Throwable> type, String part) {
            this.type = type;
            this.part = part;
        }
    }

    static Throws throwing(Class<? extends Throwable> type, String part) {
        return new Throws(type, part);
    }

    /** A scorer that the model object backs. */
    public interface Scorer {
        double score(double x);

        int count();

        String label();

        PythonObject itself();

        default String twice() {
            return label() + label();
        }
    }

    public static void main(String[] args) throws Exception {
        Map<String, Body> cases = new HashMap<>();
        cases.put("objects", () -> withRuntime(modelConfig(), ObjectsMain::objects));
        cases.put("callbacks", () -> withRuntime(modelConfig(), ObjectsMain::callbacks));
        cases.put("output", ObjectsMain::output);
        cases.put("release", () -> withRuntime(modelConfig(), ObjectsMain::release));
        cases.put("threads", () -> withRuntime(modelConfig(), ObjectsMain::threads));
        cases.put("threads-on-call-threads", () -> withRuntime(RuntimeConfig.builder()
                .moduleDirectory(DIR.resolve("pkgs"))
                .callThreads(2, RuntimeConfig.DEFAULT_STACK_BYTES).build(), ObjectsMain::threads));
        // One call thread: a callback's own calls into Python must not wait for it.
        cases.put("callbacks-on-call-threads", () -> withRuntime(RuntimeConfig.builder()
                .moduleDirectory(DIR.resolve("pkgs"))
                .callThreads(1, RuntimeConfig.DEFAULT_STACK_BYTES).build(),
                ObjectsMain::callbacks));
        cases.put("after-close", ObjectsMain::afterClose);
        cases.put("pool", ObjectsMain::pool);
        CaseRunner.run(cases, args[0], failures);
    }

    interface WithRuntime {
        void run(PythonRuntime python) throws Exception;
    }

    private static RuntimeConfig modelConfig() {
        return RuntimeConfig.builder().moduleDirectory(DIR.resolve("pkgs")).build();
    }

    private static void withRuntime(RuntimeConfig config, WithRuntime body) throws Exception {
        try (PythonRuntime python = PythonRuntime.start(config)) {
            body.run(python);
        }
    }

    private static void check(List<Row> rows) {
        for (Row row : rows) {
            Object actual;
            try {
                actual = row.actual.get();
            } catch (Throwable e) {
                if (row.expected instanceof Throws) {
                    Throws expected = (Throws) row.expected;
                    String message = String.valueOf(e.getMessage());
                    if (e.getClass() != expected.type || !message.contains(expected.part)) {
                        failures.add(row.name + ": threw " + e + ", expected "
                                + expected.type.getName() + " with \"" + expected.part + "\"");
                    }
                } else {
                    failures.add(row.name + ": threw " + e);
                }
                continue;
            }
            if (row.expected instanceof Throws) {
                failures.add(row.name + ": gave " + actual + ", expected to throw "
                        + ((Throws) row.expected).type.getName());
            } else if (!Objects.deepEquals(actual, row.expected)) {
                failures.add(row.name + ": gave " + actual + " ("
                        + (actual == null ? "null" : actual.getClass().getName())
                        + "), expected " + row.expected);
            }
        }
    }

    private static void objects(PythonRuntime python) {
        PythonObject m = python.importModule(MODULE);
        PythonObject model = m.callMethod("Model", 2.0);
        PythonObject closed = m.callMethod("Model", 1.0);
        closed.close();
        closed.close();
        python.exec("x = 40 + 2");
        check(List.of(
                row("a method call", () -> model.callMethod("predict", List.of(1.0, 2.5)).toJava(),
                        List.of(2.0, 5.0)),
                row("an attribute", () -> model.getAttr("scale").toJava(), 2.0),
                row("a set attribute", () -> {
                    PythonObject other = m.callMethod("Model");
                    other.setAttr("scale", 3.0);
                    return other.callMethod("score", 2.0).toJava();
                }, 6.0),
                row("a new attribute", () -> {
                    model.setAttr("note", Map.of("k", 1));
                    return model.getAttr("note").toJava();
                }, Map.of("k", 1L)),
                row("str", model::toString, "Model(scale=2.0)"),
                row("str of a str", () -> python.eval("'tx'").toString(), "tx"),
                row("keywords", () -> m.callMethod("fit", "data", Kwargs.of("epochs", 3,
                        "verbose", false)).toJava(),
                        Map.of("x", "data", "epochs", 3L, "verbose", false)),
                row("keywords of a map, call", () -> m.getAttr("keywords").call(1, 2,
                        Kwargs.of(new LinkedHashMap<>(Map.of("d", 5)))).toJava(),
                        List.of(1L, 2L, 3L, 5L)),
                row("keyword-only", () -> m.getAttr("keywords").call(1, 2, Kwargs.of("c", 4))
                        .toJava(), List.of(1L, 2L, 4L, 4L)),
                row("no arguments", () -> model.callMethod("count").toJava(), 3L),
                row("invokeMethod", () -> model.invokeMethod("predict", List.of(1.0)),
                        List.of(2.0)),
                row("invoke", () -> m.getAttr("keywords").invoke(1, 2, Kwargs.of("c", 0)),
                        List.of(1L, 2L, 0L, 4L)),
                row("an instance attribute before the class's method", () -> {
                    PythonObject other = m.callMethod("Model");
                    other.setAttr("count", python.eval("lambda: 7"));
                    return other.invokeMethod("count");
                }, 7L),
                row("a plain result used as an object", () -> model.callMethod("label")
                        .callMethod("upper").toJava(), "MODEL"),
                row("a plain result passed back", () -> python.eval(
                        "lambda a: type(a) is float and a == 2.0").invoke(model.getAttr("scale")),
                        true),
                row("a method of a built-in object", () -> python.eval("[3, 1, 2]")
                        .invokeMethod("index", 2), 2L),
                row("an AttributeError inside a method", () -> python.eval(
                        "type('T', (), {'f': lambda self: self.missing})()").invokeMethod("f"),
                        throwing(PythonException.class, "missing")),
                row("None", () -> m.callMethod("caught", (Object) (Runnable) () -> { })
                        .toJava(), null),
                row("eval", () -> python.eval("x + 1").toJava(), 43L),
                row("exec defines", () -> {
                    python.exec("def twice(v):\n    return 2 * v\n");
                    return python.eval("twice").call(21).toJava();
                }, 42L),
                row("a module attribute of a submodule", () -> python.importModule("os.path")
                        .callMethod("basename", "/a/b.txt").toJava(), "b.txt"),
                row("an object passed back", () -> m.callMethod("same", model, model).toJava(),
                        true),
                row("an object in a list", () -> python.eval("lambda xs: xs[0].scale")
                        .call(List.of(model)).toJava(), 2.0),
                row("the object itself", () -> m.callMethod("same", model,
                        model.callMethod("itself")).toJava(), true),
                row("a proxy", () -> {
                    Scorer scorer = model.proxy(Scorer.class);
                    return List.of(scorer.score(1.5), scorer.count(), scorer.label(),
                            scorer.twice(), scorer.toString(),
                            m.callMethod("same", model, scorer.itself()).toJava());
                }, List.of(3.0, 3, "model", "modelmodel", "Model(scale=2.0)", true)),
                row("a proxy of a class", () -> model.proxy(String.class),
                        throwing(IllegalArgumentException.class, "not an interface")),
                row("a proxy's result of the wrong type",
                        () -> python.eval("type('T', (), {'count': lambda self: 'x'})()")
                                .proxy(Scorer.class).count(),
                        throwing(ValueConversionException.class, "count() returned")),
                row("a missing method", () -> model.callMethod("nope"),
                        throwing(PythonAttributeException.class, "nope")),
                row("a missing attribute", () -> model.getAttr("nope"),
                        throwing(PythonAttributeException.class, "nope")),
                row("a raising call", () -> m.callMethod("Model").callMethod("predict", 5),
                        throwing(PythonException.class, "not iterable")),
                row("the traceback", () -> {
                    try {
                        model.callMethod("predict", 5);
                        return "no exception";
                    } catch (PythonException e) {
                        return e.pythonType() + "|" + e.pythonTraceback().contains("predict");
                    }
                }, "TypeError|true"),
                row("a missing module", () -> python.importModule("no_such_module_here"),
                        throwing(PythonImportException.class, "no_such_module_here")),
                row("a syntax error", () -> python.eval("1 +"),
                        throwing(PythonException.class, "SyntaxError")),
                row("an exec error", () -> {
                    python.exec("raise KeyError('k')");
                    return null;
                }, throwing(PythonException.class, "KeyError")),
                row("an argument of no mapping", () -> model.callMethod("score", new Object()),
                        throwing(ValueConversionException.class, "args[0]")),
                row("an argument whose own code throws", () -> model.callMethod("predict",
                        new java.util.AbstractList<Object>() {
                            @Override
                            public Object get(int index) {
                                throw new IllegalStateException("boom at " + index);
                            }

                            @Override
                            public int size() {
                                return 1;
                            }
                        }), throwing(IllegalStateException.class, "boom at 0")),
                row("a result of no mapping", () -> model.toJava(),
                        throwing(ValueConversionException.class, "Model")),
                row("a Kwargs not last", () -> m.callMethod("fit", Kwargs.of("x", 1), 2),
                        throwing(ValueConversionException.class, "Kwargs")),
                row("odd Kwargs", () -> Kwargs.of("a"),
                        throwing(IllegalArgumentException.class, "pairs")),
                row("a closed handle's call", () -> closed.callMethod("count"),
                        throwing(IllegalStateException.class, "closed")),
                row("a closed handle's attribute", () -> closed.getAttr("scale"),
                        throwing(IllegalStateException.class, "closed")),
                row("a closed handle's toJava", closed::toJava,
                        throwing(IllegalStateException.class, "closed")),
                row("a closed handle passed", () -> m.callMethod("same", closed, closed),
                        throwing(ValueConversionException.class, "closed")),
                row("a closed handle's str", closed::toString, "PythonObject[closed]")));
    }

    private static void callbacks(PythonRuntime python) {
        PythonObject m = python.importModule(MODULE);
        IllegalStateException thrown = new IllegalStateException("no feature x");
        AtomicInteger ran = new AtomicInteger();
        List<Object> consumed = new ArrayList<>();
        check(List.of(
                row("a Function", () -> m.callMethod("apply",
                        (Function<Object, Object>) v -> ((Long) v) + 1, 41).toJava(), 42L),
                row("a BiFunction", () -> m.callMethod("apply",
                        (BiFunction<Object, Object, Object>) (a, b) -> a + "-" + b, "a", 2)
                        .toJava(), "a-2"),
                row("a Supplier", () -> m.callMethod("apply",
                        (Supplier<Object>) () -> List.of(1, 2)).toJava(), List.of(1L, 2L)),
                row("a Callable", () -> m.callMethod("apply",
                        (Callable<Object>) () -> "called").toJava(), "called"),
                row("a Consumer", () -> {
                    m.callMethod("apply", (Consumer<Object>) consumed::add, Map.of("k", 2.5));
                    return consumed;
                }, List.of(Map.of("k", 2.5))),
                row("a Runnable", () -> {
                    m.callMethod("apply", (Runnable) ran::incrementAndGet);
                    return ran.get();
                }, 1),
                row("a wrong argument count raises", () -> m.callMethod("apply",
                        (Function<Object, Object>) v -> v, 1, 2),
                        throwing(IllegalArgumentException.class, "takes 1 arguments, not 2")),
                row("a result object passed back", () -> {
                    PythonObject model = m.callMethod("Model", 4.0);
                    return m.callMethod("apply", (Supplier<Object>) () -> model)
                            .callMethod("score", 1.0).toJava();
                }, 4.0),
                row("an exception caught in Python", () -> m.callMethod("caught",
                        (Runnable) () -> {
                            throw new IllegalArgumentException("bad x");
                        }).toJava(),
                        List.of("java.lang.IllegalArgumentException", "bad x")),
                row("an exception uncaught is the same object", () -> {
                    try {
                        m.callMethod("apply", (Runnable) () -> {
                            throw thrown;
                        });
                        return "no exception";
                    } catch (IllegalStateException e) {
                        return e == thrown;
                    }
                }, true),
                row("an Error passes Python's except Exception", () -> {
                    AssertionError error = new AssertionError("invariant");
                    try {
                        m.invokeMethod("caught", (Runnable) () -> {
                            throw error;
                        });
                        return "caught in Python";
                    } catch (AssertionError e) {
                        return e == error;
                    }
                }, true),
                row("uncaught through PythonFunction", () -> {
                    try {
                        python.function(MODULE, "apply").invoke((Runnable) () -> {
                            throw thrown;
                        });
                        return "no exception";
                    } catch (IllegalStateException e) {
                        return e == thrown;
                    }
                }, true),
                row("a callable through PythonFunction", () -> python.function(MODULE, "apply")
                        .invoke((Function<Object, Object>) v -> v + "!", "hi"), "hi!"),
                row("a checked exception", () -> m.callMethod("caught", (Callable<Object>) () -> {
                    throw new java.io.IOException("disk");
                }).toJava(), List.of("java.io.IOException", "disk")),
                row("a callback that calls Python", () -> m.callMethod("apply",
                        (Function<Object, Object>) v -> m.callMethod("Model", v)
                                .callMethod("score", 2.0).toJava(), 1.5).toJava(), 3.0),
                row("a callback that imports and evaluates", () -> m.invokeMethod("apply",
                        (Supplier<Object>) () -> "" + python.importModule("os.path")
                                .invokeMethod("basename", "/x/y") + python.eval("'!'").toJava()),
                        "y!"),
                row("a callback from a Python thread", () -> m.callMethod("in_thread",
                        (Function<Object, Object>) v -> Thread.currentThread().isDaemon() + ":"
                                + v, 7).toJava(), "true:7"),
                row("callbacks from threads of Python's that end", () -> m.invokeMethod(
                        "in_threads", (Function<Object, Object>) v -> ((Long) v) * 2, 50),
                        evens(50)),
                row("a callback result of no mapping", () -> m.callMethod("caught",
                        (Supplier<Object>) Object::new).toJava(),
                        List.of("builtins.TypeError", "result: java.lang.Object is not convertible")),
                row("keywords to a callback", () -> python.eval("lambda f: f(x=1)")
                        .call((Function<Object, Object>) v -> v),
                        throwing(PythonException.class, "keyword"))));
        // Another thread's call runs to its end while a callback waits for it. With a single
        // call thread that thread is the one waiting, so this runs with none or several.
        if (python.config().callThreads() != 1) {
            check(List.of(
                    row("the interpreter lock given up in a callback", () -> m.invokeMethod("apply",
                        (Supplier<Object>) () -> {
                            // Another thread's call runs to its end while this callback waits.
                            ExecutorService other = Executors.newSingleThreadExecutor();
                            try {
                                return other.submit(() -> m.invokeMethod("keywords", 1, 2))
                                        .get(20, java.util.concurrent.TimeUnit.SECONDS);
                            } catch (Exception e) {
                                return e.toString();
                            } finally {
                                other.shutdown();
                            }
                        }), List.of(1L, 2L, 3L, 4L))));
        }
    }

    private static List<Long> evens(int count) {
        List<Long> evens = new ArrayList<>();
        for (long i = 0; i < count; ++i) {
            evens.add(2 * i);
        }
        return evens;
    }

    private static void output() throws Exception {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        ByteArrayOutputStream err = new ByteArrayOutputStream();
        List<String> records = new ArrayList<>();
        Logger root = Logger.getLogger("");
        root.setLevel(Level.INFO);
        Handler handler = new Handler() {
            @Override
            public void publish(LogRecord record) {
                records.add(record.getLoggerName() + "|" + record.getLevel() + "|"
                        + record.getMessage().split("\n")[0]
                        + (record.getMessage().contains("ValueError: bad row") ? "|traceback" : ""));
            }

            @Override
            public void flush() {}

            @Override
            public void close() {}
        };
        root.addHandler(handler);
        RuntimeConfig config = RuntimeConfig.builder().moduleDirectory(DIR.resolve("pkgs"))
                .stdout(out).stderr(err).pythonLogging(true).build();
        try (PythonRuntime python = PythonRuntime.start(config)) {
            PythonObject m = python.importModule(MODULE);
            check(List.of(
                    row("stdout", () -> {
                        m.callMethod("speak", "héllo 😀");
                        return out.toString(StandardCharsets.UTF_8);
                    }, "héllo 😀\nbytes\n"),
                    row("stderr", () -> err.toString(StandardCharsets.UTF_8),
                            "to stderr: héllo 😀\n"),
                    row("print without newline, flush", () -> {
                        out.reset();
                        python.exec("print('part', end='')");
                        python.flush();
                        return out.toString(StandardCharsets.UTF_8);
                    }, "part"),
                    row("log records", () -> {
                        m.callMethod("log");
                        return records;
                    }, List.of("api_objects.train|INFO|epoch 3",
                            "api_objects|SEVERE|failed|traceback"))));
        }
        // Put back at the close: nothing more reaches the streams.
        try (PythonRuntime python = PythonRuntime.start(modelConfig())) {
            out.reset();
            python.exec("print('elsewhere')");
            check(List.of(row("output after the close", () -> out.size(), 0)));
        }
    }

    private static void release(PythonRuntime python) throws Exception {
        PythonObject m = python.importModule(MODULE);
        final int count = 100_000;
        for (int i = 0; i < count; ++i) {
            m.callMethod("sentinel");  // dropped without close()
        }
        long deleted = 0;
        for (int round = 0; round < 600 && deleted < count; ++round) {
            System.gc();
            Thread.sleep(50);
            deleted = (Long) m.getAttr("deleted").toJava();
        }
        long closedDeleted = deleted;
        PythonObject kept = m.callMethod("sentinel");
        kept.close();
        long afterClose = (Long) m.getAttr("deleted").toJava();
        check(List.of(row("handles dropped", () -> closedDeleted, (long) count),
                row("a closed handle's object", () -> afterClose, (long) count + 1)));
    }

    private static void threads(PythonRuntime python) throws Exception {
        PythonObject m = python.importModule(MODULE);
        ExecutorService pool = Executors.newFixedThreadPool(8);
        List<Future<String>> results = new ArrayList<>();
        for (int t = 0; t < 8; ++t) {
            final double scale = t;
            results.add(pool.submit(() -> {
                for (int i = 0; i < 2000; ++i) {
                    PythonObject model = m.callMethod("Model", scale);
                    Object y = model.callMethod("score", i).toJava();
                    if (!Double.valueOf(scale * i).equals(y)) {
                        return "thread " + scale + " call " + i + " gave " + y;
                    }
                    if (i % 2 == 0) {
                        model.close();
                    }
                }
                return "";
            }));
        }
        pool.shutdown();
        List<String> problems = new ArrayList<>();
        for (Future<String> result : results) {
            if (!result.get().isEmpty()) {
                problems.add(result.get());
            }
        }
        check(List.of(row("8 threads", () -> problems, List.of())));
    }

    private static void afterClose() throws Exception {
        PythonObject model;
        PythonObject module;
        try (PythonRuntime python = PythonRuntime.start(modelConfig())) {
            module = python.importModule(MODULE);
            model = module.callMethod("Model", 2.0);
        }
        try (PythonRuntime python = PythonRuntime.start(modelConfig())) {
            PythonObject fresh = python.importModule(MODULE);
            check(List.of(
                    row("a call after the close", () -> model.callMethod("count"),
                            throwing(IllegalStateException.class, "closed")),
                    row("toJava after the close", module::toJava,
                            throwing(IllegalStateException.class, "closed")),
                    row("passed to the next runtime", () -> fresh.callMethod("same", model,
                            model), throwing(ValueConversionException.class, "closed")),
                    row("close after the close", () -> {
                        model.close();
                        return fresh.callMethod("Model", 1.0).callMethod("count").toJava();
                    }, 3L)));
        }
        check(List.of(row("a runtime's methods after its close", () -> {
            PythonRuntime python = PythonRuntime.start(modelConfig());
            python.close();
            return python.eval("1");
        }, throwing(IllegalStateException.class, "closed"))));
    }

    private static void pool() throws Exception {
        RuntimeConfig config = RuntimeConfig.builder().moduleDirectory(DIR.resolve("pkgs"))
                .interpreters(2).build();
        try (PythonRuntime python = PythonRuntime.start(config)) {
            PythonObject m = python.importModule(MODULE);
            PythonObject model = m.callMethod("Model", 2.0);
            // Another interpreter's module: imported while this one's is busy.
            ExecutorService busy = Executors.newSingleThreadExecutor();
            Future<?> pausing = busy.submit(() -> m.callMethod("pause", 1.0));
            Thread.sleep(200);
            PythonObject other = python.importModule(MODULE);
            pausing.get();
            busy.shutdown();
            python.exec("y = 6 * 7");
            check(List.of(
                    row("a method in the pool", () -> model.invokeMethod("predict", List.of(1.0)),
                            List.of(2.0)),
                    row("exec and eval share one __main__", () -> python.eval("y").toJava(), 42L),
                    row("two interpreters", () -> m.invokeMethod("interpreter")
                            .equals(other.invokeMethod("interpreter")), false),
                    row("an object passed in its interpreter", () -> m.invokeMethod("same",
                            model, model.callMethod("itself")), true),
                    row("an object passed to another interpreter", () -> other.invokeMethod(
                            "same", model, model),
                            throwing(ValueConversionException.class, "another interpreter")),
                    row("a callback in the pool", () -> m.invokeMethod("apply",
                            (Function<Object, Object>) v -> v + "!", "hi"), "hi!"),
                    row("an exception from a callback in the pool", () -> m.invokeMethod(
                            "caught", (Runnable) () -> {
                                throw new IllegalStateException("pooled");
                            }), List.of("java.lang.IllegalStateException", "pooled")),
                    row("handles dropped in the pool", () -> {
                        for (int i = 0; i < 1000; ++i) {
                            other.callMethod("sentinel");
                        }
                        long deleted = 0;
                        for (int round = 0; round < 400 && deleted < 1000; ++round) {
                            System.gc();
                            Thread.sleep(50);
                            deleted = (Long) other.getAttr("deleted").toJava();
                        }
                        return deleted;
                    }, 1000L),
                    row("8 threads on the pool's objects", () -> {
                        ExecutorService pool = Executors.newFixedThreadPool(8);
                        List<Future<Object>> results = new ArrayList<>();
                        for (int t = 0; t < 8; ++t) {
                            PythonObject target = t % 2 == 0 ? m : other;
                            results.add(pool.submit(() -> {
                                double sum = 0;
                                for (int i = 0; i < 500; ++i) {
                                    PythonObject made = target.callMethod("Model", 1.0);
                                    sum += (Double) made.invokeMethod("score", (double) i);
                                    made.close();
                                }
                                return sum;
                            }));
                        }
                        pool.shutdown();
                        List<Object> sums = new ArrayList<>();
                        for (Future<Object> result : results) {
                            sums.add(result.get());
                        }
                        return sums;
                    }, java.util.Collections.nCopies(8, 124750.0))));
        }
        check(List.of(row("output in pool mode", () -> PythonRuntime.start(RuntimeConfig
                .builder().interpreters(2).stdout(new ByteArrayOutputStream()).build()),
                throwing(IllegalStateException.class, "interpreters = 1"))));
    }
}
