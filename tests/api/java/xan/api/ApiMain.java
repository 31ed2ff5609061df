// SPDX-License-Identifier: Apache-2.0
package xan.api;

import java.math.BigDecimal;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.Set;
import java.util.TreeMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Supplier;
import tovi.xan.model.common.Environment;
import tovi.xan.python.PythonAttributeException;
import tovi.xan.python.PythonException;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonImportException;
import tovi.xan.python.PythonInterruptedException;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.RuntimeConfig;
import tovi.xan.python.ValueConversionException;
import xan.test.CaseRunner;
import xan.test.CaseRunner.Body;

/**
 * Launcher cases of the Java API, using only its jar; the case name is the first argument, the
 * fixture directory (tests/api) the system property xan.api.dir. Prints one "FAIL ..." line per
 * mismatch and "ok CASE" when all held; exits 1 on any mismatch.
 */
public final class ApiMain {
    private static final String MODEL = "api_model";
    private static final List<String> failures = new ArrayList<>();
    private static final Path DIR = Path.of(System.getProperty("xan.api.dir", "."));

    private ApiMain() {}

    public static void main(String[] args) throws Exception {
        Map<String, Body> cases = new HashMap<>();
        cases.put("lifecycle", ApiMain::lifecycle);
        RuntimeConfig valuesConfig = RuntimeConfig.builder().moduleDirectory(DIR.resolve("pkgs"))
                .moduleDirectory(DIR.resolve("../pkgs")).build();
        cases.put("values", () -> {
            try (PythonRuntime python = PythonRuntime.start(valuesConfig)) {
                ValueTable.run(python, false, failures);
                ValueTable.flatMaps(python, failures);
                otherValues(python);
            }
        });
        cases.put("value-errors", () -> {
            try (PythonRuntime python = PythonRuntime.start(valuesConfig)) {
                ValueTable.errors(python, failures);
            }
        });
        Path venv = Path.of(System.getProperty("xan.api.venv", "venv"));
        cases.put("venv", () -> ValueTable.venv(DIR, venv,
                Path.of(System.getProperty("xan.api.python", "python3")), failures));
        cases.put("venv-refused", () -> ValueTable.venvRefused(DIR, venv, failures));
        cases.put("failures", () -> withModel(ApiMain::pythonFailures));
        cases.put("stacks", () -> StackCases.recursion(DIR.resolve("pkgs"), failures));
        cases.put("inside-python", () -> StackCases.insidePython(DIR.resolve("pkgs"), failures));
        cases.put("stacks-numpy", () -> StackCases.numpy(RuntimeConfig.builder()
                .moduleDirectory(DIR.resolve("pkgs")).virtualEnvironment(venv).build(), failures));
        cases.put("java-exception", () -> withModel(ApiMain::javaExceptionPassedOn));
        cases.put("threads", () -> withModel(ApiMain::threads));
        // Many callers, two call threads: calls run in batches, one lock hand-over each.
        cases.put("threads-on-call-threads", () -> {
            try (PythonRuntime python = PythonRuntime.start(callThreadsConfig())) {
                threads(python);
            }
        });
        cases.put("after-close", ApiMain::afterClose);
        cases.put("close-during-calls", () -> closeDuringCalls(modelConfig(), CLOSED));
        cases.put("close-during-calls-on-call-threads",
                () -> closeDuringCalls(callThreadsConfig(), null));
        cases.put("module-dirs", ApiMain::moduleDirectories);
        cases.put("trace", () -> trace(args.length > 1 && args[1].equals("on")));
        cases.put("call-threads", ApiMain::callThreads);
        cases.put("release", () -> withModel(ApiMain::releasedHandles));
        cases.put("kept-interpreter", ApiMain::keptInterpreter);
        cases.put("stopped-by-environment", ApiMain::stoppedByEnvironment);
        cases.put("parallel", () -> Parallel.run(DIR,
                System.getProperty("xan.api.venv") != null ? venv : null, failures));
        cases.put("manifest", () -> withModel(python -> expectValue("a call",
                python.function(MODEL, "echo").call(value(5)), "value", 5L)));
        CaseRunner.run(cases, args[0], failures);
    }

    interface WithRuntime {
        void run(PythonRuntime python) throws Exception;
    }

    private static RuntimeConfig modelConfig() {
        return RuntimeConfig.builder().moduleDirectory(DIR.resolve("pkgs")).build();
    }

    private static RuntimeConfig callThreadsConfig() {
        return RuntimeConfig.builder().moduleDirectory(DIR.resolve("pkgs"))
                .callThreads(2, RuntimeConfig.DEFAULT_STACK_BYTES).build();
    }

    private static void withModel(WithRuntime body) throws Exception {
        try (PythonRuntime python = PythonRuntime.start(modelConfig())) {
            body.run(python);
        }
    }

    private static HashMap<String, Object> value(Object v) {
        HashMap<String, Object> args = new HashMap<>();
        args.put("value", v);
        return args;
    }

    // ---- start, query, close, start again

    private static void lifecycle() throws Exception {
        PythonRuntime kept;
        try (PythonRuntime python = PythonRuntime.start(modelConfig())) {
            kept = python;
            expect("running while open", python.running(), true);
            expect("pythonVersion() is platform.python_version()", python.pythonVersion(),
                    python.function(MODEL, "version").invoke());
            try {
                PythonRuntime.start();
                failures.add("a second open runtime started");
            } catch (IllegalStateException e) {
                expect("second start: message", e.getMessage(),
                        "a PythonRuntime is open in this JVM already; close it first");
            }
        }
        expect("running after close", kept.running(), false);
        kept.close();  // idempotent
        // A new interpreter imports afresh: the module's counter starts again.
        for (int round = 1; round <= 2; ++round) {
            try (PythonRuntime python = PythonRuntime.start(modelConfig())) {
                PythonFunction count = python.function(MODEL, "count");
                expectValue("round " + round + ": first call", count.call(value(0)), "calls", 1L);
                ExecutorService other = Executors.newSingleThreadExecutor();
                expectValue("round " + round + ": call from another thread",
                        other.submit(() -> count.call(value(0))).get(), "calls", 2L);
                other.shutdown();
                // decimal's type is found anew in each interpreter, not kept from the last.
                expect("round " + round + ": a BigDecimal both ways",
                        python.function(MODEL, "echo_value").invoke(new BigDecimal("2.50")),
                        new BigDecimal("2.50"));
            }
        }
        try (PythonRuntime python = PythonRuntime.start()) {
            expect("default config: running", python.running(), true);
        }
    }

    // ---- invoke's arguments, call's maps

    private static void otherValues(PythonRuntime python) {
        PythonFunction describe = python.function(MODEL, "describe");
        PythonFunction echo = python.function(MODEL, "echo");
        PythonFunction positional = python.function(MODEL, "positional");
        expect("invoke: no arguments", positional.invoke(), "");
        expect("invoke: three arguments", positional.invoke(1, "a", new double[] {1.0}),
                "int str list");
        expect("invoke: a null array is one None", positional.invoke((Object[]) null),
                "NoneType");
        // An object passed (or reached) more than once in one call converts once.
        Map<String, Object> shared = new HashMap<>(Map.of("k", 1));
        List<Object> sharedList = new ArrayList<>(List.of(2.5));
        Object[][] sameObjects = {
            {"a map twice", new Object[] {shared, shared}, "same"},
            {"a list three times", new Object[] {sharedList, sharedList, sharedList}, "same same"},
            {"a map, then a list holding it", new Object[] {shared, List.of(shared)}, "same"},
            {"a map, then a map holding it", new Object[] {shared, Map.of("m", shared)}, "same"},
            {"a map and an equal copy", new Object[] {shared, new HashMap<>(shared)}, "other"},
        };
        PythonFunction identities = python.function(MODEL, "identities");
        for (Object[] c : sameObjects) {
            expect("invoke: " + c[0], identities.invoke((Object[]) c[1]), c[2]);
            expect("invoke with numpy arrays: " + c[0],
                    identities.withNumpyArrays().invoke((Object[]) c[1]), c[2]);
        }
        expect("invoke: a matrix beside the map",
                describe.invoke(value(1), new double[][] {{1.0, 2.5}, {}, null}),
                Map.of("<matrix>", "list [[1.0, 2.5], [], None]", "value", "int 1"));
        // numpy asked for where it does not import (no venv): matrices go as lists, the
        // top-level ones laid out flat.
        expect("numpy does not import outside the venv",
                python.function(MODEL, "imports").invoke("numpy"), false);
        PythonFunction showNumpy = python.function(MODEL, "show_value").withNumpyArrays();
        expect("a matrix as lists where numpy does not import",
                showNumpy.invoke((Object) new int[][] {{7, -1}, {0, 2}}),
                "list[list[7, -1], list[0, 2]]");
        expect("empty rows as lists where numpy does not import",
                showNumpy.invoke((Object) new double[2][0]), "list[list[], list[]]");
        // Any Map, read in its own order; a subclass's own code runs.
        Map<String, Object> ordered = new LinkedHashMap<>();
        for (String key : new String[] {"z", "a", "m", "b"}) {
            ordered.put(key, 1);
        }
        PythonFunction keyOrder = python.function(MODEL, "key_order");
        expectValue("LinkedHashMap order", keyOrder.call(ordered), "keys", "z,a,m,b");
        expectValue("TreeMap order", keyOrder.call(new TreeMap<>(ordered)), "keys", "a,b,m,z");
        expectValue("Map.of", echo.call(Map.of("value", 3)), "value", 3L);
        expectValue("a HashMap subclass", echo.call(new HashMap<String, Object>(value(4)) {
            private static final long serialVersionUID = 1L;
        }), "value", 4L);
        expect("call: the result is a HashMap", echo.call(Map.of()).getClass(), HashMap.class);
    }

    // ---- every failure as its exception

    private static final class Failure {
        final String name;
        final Supplier<Object> call;
        final Class<? extends RuntimeException> thrown;
        final String type;
        final String message;
        final String[] traceback;  // pieces the traceback holds; empty: no traceback at all

        Failure(String name, Supplier<Object> call, Class<? extends RuntimeException> thrown,
                String type, String message, String... traceback) {
            this.name = name;
            this.call = call;
            this.thrown = thrown;
            this.type = type;
            this.message = message;
            this.traceback = traceback;
        }
    }

    /** Refuses to be read: its own code throws while the arguments are copied. */
    static final class RefusingMap extends HashMap<String, Object> {
        private static final long serialVersionUID = 1L;

        @Override
        public Set<Map.Entry<String, Object>> entrySet() {
            throw new IllegalStateException("entrySet refused");
        }
    }

    private static void pythonFailures(PythonRuntime python) {
        PythonFunction echo = python.function(MODEL, "echo");
        PythonFunction fail = python.function(MODEL, "fail");
        Failure[] table = {
            new Failure("missing module", () -> python.function("api_no_such_module", "f"),
                    PythonImportException.class, "ModuleNotFoundError",
                    "No module named 'api_no_such_module'"),
            new Failure("module raising on import", () -> python.function("api_broken", "f"),
                    PythonImportException.class, "RuntimeError", "api_broken cannot load",
                    "Traceback (most recent call last):", "api_broken.py\", line 3, in <module>",
                    "RuntimeError: api_broken cannot load"),
            new Failure("module name without UTF-8 form", () -> python.function("api_\ud800", "f"),
                    PythonImportException.class, "UnicodeEncodeError",
                    "'utf-8' codec can't encode character '\\ud800' in position 4: "
                            + "surrogates not allowed"),
            new Failure("missing function", () -> python.function(MODEL, "no_such"),
                    PythonAttributeException.class, "AttributeError",
                    "module 'api_model' has no attribute 'no_such'"),
            new Failure("not callable", () -> python.function(MODEL, "LIMIT"),
                    PythonAttributeException.class, "TypeError",
                    "api_model.LIMIT is int, not callable"),
            new Failure("model raises", () -> fail.call(value(42)), PythonException.class,
                    "api_model.ModelError", "bad input: 42",
                    "Traceback (most recent call last):", "api_model.py\", line ", ", in fail",
                    ", in _check", "raise ModelError(", "api_model.ModelError: bad input: 42"),
            new Failure("wrong arity", () -> fail.invoke(value(7), 1.0), PythonException.class,
                    "TypeError", "fail() takes 1 positional argument but 2 were given"),
            new Failure("model raises on a matrix laid out flat",
                    () -> fail.withNumpyArrays().invoke((Object) new double[][] {{0.5}}),
                    PythonException.class, "TypeError",
                    "list indices must be integers or slices, not str",
                    "Traceback (most recent call last):", ", in _check"),
            new Failure("chained exception",
                    () -> python.function(MODEL, "fail_chained").call(value(0)),
                    PythonException.class, "RuntimeError", "lookup failed",
                    "KeyError: 'missing'", "During handling of the above exception",
                    "RuntimeError: lookup failed"),
            new Failure("non-ASCII message",
                    () -> python.function(MODEL, "fail_unicode").call(value(0)),
                    PythonException.class, "ValueError", "\u00fcn\u00efcode \ud83d\ude00",
                    "in fail_unicode"),
            new Failure("SystemExit stays in Python",
                    () -> python.function(MODEL, "fail_exit").call(value(0)),
                    PythonException.class, "SystemExit", "3", "in fail_exit"),
            new Failure("list result", () -> python.function(MODEL, "returns_list").call(value(0)),
                    ValueConversionException.class, "TypeError",
                    "api_model.returns_list: returned list, not a dict"),
            new Failure("None result", () -> python.function(MODEL, "returns_none").call(value(0)),
                    ValueConversionException.class, "TypeError",
                    "api_model.returns_none: returned NoneType, not a dict"),
            new Failure("argument without a mapping",
                    () -> python.function(MODEL, "positional").invoke(1, Optional.of(2)),
                    ValueConversionException.class, "TypeError",
                    "api_model.positional: args[1]: java.util.Optional is not convertible"),
            new Failure("result without a mapping",
                    () -> python.function(MODEL, "returns_object").invoke(),
                    ValueConversionException.class, "TypeError",
                    "api_model.returns_object: result: object is not convertible"),
        };
        for (Failure f : table) {
            try {
                Object result = f.call.get();
                failures.add(f.name + ": no exception, got " + result);
            } catch (PythonException e) {
                expect(f.name + ": class", e.getClass(), f.thrown);
                expect(f.name + ": type", e.pythonType(), f.type);
                expect(f.name + ": message", e.pythonMessage(), f.message);
                expect(f.name + ": getMessage() starts with type and message",
                        e.getMessage().startsWith(f.type + ": " + f.message), true);
                if (f.traceback.length == 0) {
                    expect(f.name + ": traceback", e.pythonTraceback(), "");
                }
                for (String piece : f.traceback) {
                    if (!e.pythonTraceback().contains(piece) || !e.getMessage().contains(piece)) {
                        failures.add(f.name + ": traceback lacks <" + piece + ">: "
                                + e.getMessage());
                    }
                }
            }
            // Nothing is left set: the next call works.
            expectValue(f.name + ": next call", echo.call(value(5)), "value", 5L);
        }
        // A failed import is not cached: it fails again the same way.
        for (int i = 0; i < 2; ++i) {
            try {
                python.function("api_broken", "f");
                failures.add("second import of api_broken: no exception");
            } catch (PythonImportException e) {
                expect("import again: message", e.pythonMessage(), "api_broken cannot load");
            }
        }
        // The caller's own map throws while it is read: that exception, as it is.
        RefusingMap refusing = new RefusingMap();
        refusing.put("a", 1);
        try {
            echo.call(refusing);
            failures.add("refusing map: no exception");
        } catch (IllegalStateException e) {
            expect("refusing map: message", e.getMessage(), "entrySet refused");
        }
        expectThrows("null args", NullPointerException.class, () -> echo.call(null));
    }

    // ---- a Java exception while the result is built arrives as itself

    private static void javaExceptionPassedOn(PythonRuntime python) {
        PythonFunction huge = python.function(MODEL, "huge");
        HashMap<String, Object> args = new HashMap<>();
        args.put("n", 8_000_000);  // 8M Doubles: far beyond the small heap this case runs with
        for (int i = 0; i < 2; ++i) {
            try {
                huge.call(args);
                failures.add("huge result: no exception");
            } catch (OutOfMemoryError e) {
                System.out.println("caught " + e);
            }
            expectValue("call after the OutOfMemoryError",
                    python.function(MODEL, "echo").call(value(5)), "value", 5L);
        }
    }

    // ---- 16 threads x 1,000 calls, every hundredth one failing in Python

    private static void threads(PythonRuntime python) throws Exception {
        final int threads = 16;
        final int calls = 1_000;
        PythonFunction step = python.function(MODEL, "step");
        PythonFunction fail = python.function(MODEL, "fail");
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
                            fail.call(value(i));
                            wrong.add("thread " + thread + " call " + i + ": no exception");
                        } catch (PythonException e) {
                            if (!e.pythonMessage().equals("bad input: " + i)) {
                                wrong.add("thread " + thread + " call " + i + ": " + e);
                            }
                        }
                        continue;
                    }
                    double[][] matrix = {{i, 1.0}, {2.0}};
                    @SuppressWarnings("unchecked")
                    Map<String, Object> r = i % 2 == 0
                            ? (Map<String, Object>) step.invoke(args, matrix)
                            : step.call(args);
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

    // ---- calls after close, and a handle of a closed runtime under a new one

    private static final String CLOSED =
            "the PythonRuntime is closed (or its interpreter was stopped by other means)";

    private static void expectClosed(String what, Supplier<Object> call, String message) {
        try {
            Object result = call.get();
            failures.add(what + ": succeeded after close, got " + result);
        } catch (IllegalStateException e) {
            expect(what + ": message", e.getMessage(), message);
        }
    }

    private static void afterClose() throws Exception {
        for (int threads : new int[] {0, 2}) {
            String mode = threads == 0 ? "caller's thread" : "call threads";
            RuntimeConfig config = RuntimeConfig.builder().moduleDirectory(DIR.resolve("pkgs"))
                    .callThreads(threads, RuntimeConfig.DEFAULT_STACK_BYTES).build();
            PythonFunction echo;
            PythonRuntime closed;
            try (PythonRuntime python = PythonRuntime.start(config)) {
                closed = python;
                echo = python.function(MODEL, "echo");
                expectValue(mode + ": before close", echo.call(value(1)), "value", 1L);
            }
            String callMessage = threads == 0 ? CLOSED : "the PythonRuntime is closed";
            expectClosed(mode + ": call", () -> echo.call(value(1)), callMessage);
            expectClosed(mode + ": invoke", () -> echo.invoke(value(1)), callMessage);
            expectClosed(mode + ": function()", () -> closed.function(MODEL, "echo"),
                    "the PythonRuntime is closed");
            // A new runtime runs a new interpreter: the old handle still fails.
            try (PythonRuntime python = PythonRuntime.start(config)) {
                expectClosed(mode + ": old handle, new runtime", () -> echo.call(value(1)),
                        callMessage);
                expectValue(mode + ": new handle, new runtime",
                        python.function(MODEL, "echo").call(value(2)), "value", 2L);
            }
        }
    }

    // ---- close while 8 threads call: calls in flight finish, the rest are refused

    // refusal: the message every refused call has; null: either message of a closed runtime
    // (a queued call is refused by the runtime, a new one by its call threads).
    private static void closeDuringCalls(RuntimeConfig config, String refusal) throws Exception {
        PythonRuntime python = PythonRuntime.start(config);
        PythonFunction slow = python.function(MODEL, "slow");
        PythonFunction echo = python.function(MODEL, "echo");
        final int threads = 8;
        AtomicInteger done = new AtomicInteger();
        AtomicInteger refused = new AtomicInteger();
        CountDownLatch started = new CountDownLatch(threads);
        ExecutorService pool = Executors.newFixedThreadPool(threads);
        List<Future<String>> workers = new ArrayList<>();
        for (int t = 0; t < threads; ++t) {
            final int thread = t;
            workers.add(pool.submit(() -> {
                started.countDown();
                for (int i = 0;; ++i) {
                    try {
                        if (thread == 0 && i == 0) {
                            slow.call(Map.of("seconds", 0.5));  // surely in flight at close
                        } else {
                            echo.call(value(i));
                        }
                        done.incrementAndGet();
                    } catch (IllegalStateException e) {
                        refused.incrementAndGet();
                        return e.getMessage();
                    }
                }
            }));
        }
        started.await();
        Thread.sleep(150);
        long before = System.nanoTime();
        python.close();
        double closeSeconds = (System.nanoTime() - before) / 1e9;
        for (Future<String> worker : workers) {
            String message = worker.get();
            if (refusal != null) {
                expect("refusal message", message, refusal);
            } else if (!message.equals(CLOSED) && !message.equals("the PythonRuntime is closed")) {
                failures.add("refusal message: " + message);
            }
        }
        pool.shutdown();
        expect("every thread was refused once", refused.get(), threads);
        if (done.get() < threads) {
            failures.add("too few calls before close: " + done.get());
        }
        // close() waited for the slow call that was in flight (0.5 s from its start).
        if (closeSeconds < 0.2) {
            failures.add("close returned after " + closeSeconds + " s, before the slow call");
        }
        expect("running after close", python.running(), false);
    }

    // ---- several module directories, each on sys.path once, after XAN_PKGS

    private static void moduleDirectories() throws Exception {
        Path a = DIR.resolve("pkgs_a");
        Path b = DIR.resolve("pkgs_b");
        RuntimeConfig config = RuntimeConfig.builder()
                .moduleDirectories(List.of(DIR.resolve("pkgs"), a))
                .moduleDirectory(b)
                .moduleDirectory(a)  // twice: on sys.path once
                .build();
        for (int round = 1; round <= 2; ++round) {
            try (PythonRuntime python = PythonRuntime.start(config)) {
                expectValue("round " + round + ": module of pkgs_a",
                        python.function("api_a", "where").call(Map.of()), "directory", "pkgs_a");
                expectValue("round " + round + ": package module of pkgs_b",
                        python.function("api_pkg.scorer", "where").call(Map.of()), "module",
                        "api_pkg.scorer");
                List<String> path = Arrays.asList(
                        ((String) python.function(MODEL, "sys_path").invoke()).split("\n"));
                List<String> ours = new ArrayList<>();
                for (String entry : path) {
                    if (entry.startsWith(DIR.toAbsolutePath().normalize().toString())
                            || entry.equals(System.getenv("XAN_PKGS"))) {
                        ours.add(entry);
                    }
                }
                expect("round " + round + ": sys.path entries, in order", ours, List.of(
                        System.getenv("XAN_PKGS"), DIR.resolve("pkgs").toAbsolutePath().normalize()
                                .toString(), a.toAbsolutePath().normalize().toString(),
                        b.toAbsolutePath().normalize().toString()));
            }
        }
        expectThrows("a missing directory", IllegalArgumentException.class,
                () -> PythonRuntime.start(RuntimeConfig.builder()
                        .moduleDirectory(DIR.resolve("no_such_directory")).build()));
    }

    // ---- a close that keeps the interpreter (an extension module was imported)

    private static void keptInterpreter() throws Exception {
        // XAN_PKGS names the test packages, with xan_ext: a single-phase extension module.
        Path ext = Path.of(System.getenv("XAN_PKGS"));
        RuntimeConfig config = RuntimeConfig.builder().moduleDirectory(DIR.resolve("pkgs"))
                .moduleDirectory(ext).build();
        PythonFunction oldAnswer;
        PythonFunction oldCount;
        try (PythonRuntime python = PythonRuntime.start(config)) {
            oldAnswer = python.function("xan_ext", "answer");
            oldCount = python.function(MODEL, "count");
            expect("first runtime: xan_ext.answer()", oldAnswer.invoke(), 42L);
            expectValue("first runtime: count", oldCount.call(value(0)), "calls", 1L);
        }
        try (PythonRuntime python = PythonRuntime.start(config)) {
            expectClosed("old handle, kept interpreter", () -> oldAnswer.invoke(), CLOSED);
            // The same interpreter: its modules (and their state) are still there.
            expectValue("second runtime: count goes on",
                    python.function(MODEL, "count").call(value(0)), "calls", 2L);
            String path = (String) python.function(MODEL, "sys_path").invoke();
            expect("second runtime: module directory on sys.path once",
                    path.split(java.util.regex.Pattern.quote(DIR.resolve("pkgs").toString()), -1)
                            .length - 1, 1);
        }
    }

    // ---- the interpreter stopped and started again behind the runtime's back

    private static void stoppedByEnvironment() throws Exception {
        try (PythonRuntime python = PythonRuntime.start(modelConfig())) {
            PythonFunction echo = python.function(MODEL, "echo");
            expectValue("before", echo.call(value(1)), "value", 1L);
            expect("jniRelease", Environment.jniRelease(), 0);
            expect("running after jniRelease", python.running(), false);
            expectClosed("call, no interpreter", () -> echo.call(value(1)), CLOSED);
            expect("jniInit", Environment.jniInit(), 1);
            // Its callable belonged to the interpreter that is gone.
            expectClosed("call, another interpreter", () -> echo.call(value(1)), CLOSED);
            expect("running under another interpreter", python.running(), false);
            expectClosed("function(), another interpreter", () -> python.function(MODEL, "echo"),
                    CLOSED);
        }
        expect("the close stopped the new interpreter", Environment.jniIsInit(), 0);
    }

    // ---- trace lines: none unless asked for (the C++ side reads stdout)

    private static void trace(boolean on) {
        RuntimeConfig config = RuntimeConfig.builder().moduleDirectory(DIR.resolve("pkgs"))
                .trace(on).build();
        try (PythonRuntime python = PythonRuntime.start(config)) {
            for (int i = 0; i < 3; ++i) {
                expectValue("call " + i, python.function(MODEL, "echo").call(value(i)), "value",
                        (long) i);
            }
        }
    }

    // ---- calls on the runtime's own threads, with their stack size

    private static void callThreads() throws Exception {
        RuntimeConfig config = RuntimeConfig.builder().moduleDirectory(DIR.resolve("pkgs"))
                .callThreads(2, 64L << 20).build();
        try (PythonRuntime python = PythonRuntime.start(config)) {
            PythonFunction threadId = python.function(MODEL, "thread_id");
            Set<Object> ids = new HashSet<>();
            for (int i = 0; i < 50; ++i) {
                ids.add(threadId.invoke());
            }
            if (ids.isEmpty() || ids.size() > 2) {
                failures.add("calls ran on " + ids.size() + " Python threads, not on 1 or 2");
            }
            // Far deeper than a 1 MiB Java stack allows.
            expect("deep recursion", python.function(MODEL, "recurse").invoke(30_000), 30_000L);
            // A caller interrupted already is refused at once, and keeps its interrupt.
            Thread.currentThread().interrupt();
            expectThrows("interrupted caller", PythonInterruptedException.class,
                    () -> python.function(MODEL, "slow").call(Map.of("seconds", 0.05)));
            expect("interrupt kept", Thread.interrupted(), true);
            // Exceptions arrive as they are.
            expectThrows("Python error on a call thread", PythonException.class,
                    () -> python.function(MODEL, "fail").call(value(1)));
            expectThrows("lookup on a call thread", PythonImportException.class,
                    () -> python.function("api_no_such_module", "f"));
        }
    }

    // ---- dropped handles give their callable back to Python

    private static void releasedHandles(PythonRuntime python) throws Exception {
        PythonFunction references = python.function(MODEL, "target_references");
        long before = (Long) references.invoke();
        List<PythonFunction> handles = new ArrayList<>();
        for (int i = 0; i < 200; ++i) {
            handles.add(python.function(MODEL, "target"));
        }
        expect("references while 200 handles live", (Long) references.invoke(), before + 200);
        expectValue("a call through one", handles.get(7).call(Map.of()), "ok", true);
        handles = null;
        long after = (Long) references.invoke();
        for (int i = 0; i < 100 && after > before; ++i) {
            System.gc();
            Thread.sleep(50);
            after = (Long) references.invoke();
        }
        expect("references to the callable once its handles are gone", after, before);
    }

    // ---- checks

    interface Call {
        void run() throws Exception;
    }

    private static void expectThrows(String what, Class<? extends Throwable> thrown, Call call) {
        try {
            call.run();
            failures.add(what + ": no exception");
        } catch (Throwable e) {
            if (!thrown.isInstance(e)) {
                failures.add(what + ": " + e + ", expected " + thrown.getName());
            }
        }
    }

    private static void expect(String what, Object actual, Object expected) {
        if (!same(actual, expected)) {
            failures.add(what + ": got <" + show(actual) + ">, expected <" + show(expected) + ">");
        }
    }

    private static void expectValue(String what, Map<String, Object> map, String key,
            Object expected) {
        expectValue(what, map, key, expected, false);
    }

    // anyValue: only that the key is there.
    private static void expectValue(String what, Map<String, Object> map, String key,
            Object expected, boolean anyValue) {
        if (!map.containsKey(key)) {
            failures.add(what + ": no key " + key + " in " + map.keySet());
            return;
        }
        if (!anyValue) {
            expect(what, map.get(key), expected);
        }
    }

    // Equal values of the same class, arrays element by element.
    private static boolean same(Object a, Object b) {
        if (a == null || b == null) {
            return a == b;
        }
        if (a instanceof List && b instanceof List) {
            return same(((List<?>) a).toArray(), ((List<?>) b).toArray());
        }
        if (a instanceof Map && b instanceof Map) {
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
        return a.equals(b);
    }

    private static String show(Object value) {
        if (value instanceof Object[]) {
            return value.getClass().getSimpleName() + Arrays.deepToString((Object[]) value);
        }
        return value == null ? "null" : value.getClass().getSimpleName() + " " + value;
    }
}
