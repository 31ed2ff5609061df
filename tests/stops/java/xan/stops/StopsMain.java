// SPDX-License-Identifier: Apache-2.0
package xan.stops;

import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.Supplier;
import tovi.xan.model.common.Environment;
import tovi.xan.python.CallCounts;
import tovi.xan.python.CallOutcome;
import tovi.xan.python.PythonException;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonInterruptedException;
import tovi.xan.python.PythonObject;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.PythonTimeoutException;
import tovi.xan.python.RuntimeConfig;
import xan.test.CaseRunner;
import xan.test.CaseRunner.Body;

/**
 * Launcher cases of stops inside calls, interrupts, deadlines and bounded stops; the case name
 * is the first argument, the model directory the system property xan.stops.model. Prints one
 * "FAIL ..." line per mismatch and "ok CASE" when all held; exits 1 on any mismatch.
 */
public final class StopsMain {
    private static final String MODEL = "stops_model";
    private static final Path DIR = Path.of(System.getProperty("xan.stops.model", "."));
    /** How long a case waits for something that should take milliseconds before it fails. */
    private static final long PATIENCE_SECONDS = 60;
    private static final List<String> failures = new ArrayList<>();

    private StopsMain() {}

    public static void main(String[] args) throws Exception {
        Map<String, Body> cases = new HashMap<>();
        cases.put("stop-inside-call", () -> {
            stopInsideCall(config(0, 1));
            stopInsideCall(config(2, 1));
        });
        cases.put("stop-inside-pooled-call", () -> {
            stopInsideCall(config(0, 2));
            // No pool left behind: the next start in pool mode runs.
            try (PythonRuntime python = PythonRuntime.start(config(0, 2))) {
                expect("a call after the restart", echo(python), "ok");
            }
        });
        cases.put("interrupts", () -> {
            interrupts(config(0, 1));
            interrupts(config(2, 1));
        });
        cases.put("timeouts", () -> {
            timeouts(config(0, 1));
            timeouts(config(2, 1));
            queuedPastTheDeadline();
            deadlinesAsCallsEnd(config(0, 1));
        });
        cases.put("bounded-close", StopsMain::boundedClose);
        cases.put("pooled-interrupts", () -> {
            interrupts(config(0, 2));
            interrupts(config(2, 2));
        });
        cases.put("pooled-timeouts", () -> {
            timeouts(config(0, 2));
            deadlinesAsCallsEnd(config(0, 2));
        });
        cases.put("pooled-bounded-close", StopsMain::pooledBoundedClose);
        cases.put("object-interrupts", () -> {
            objectInterrupts(config(0, 1));
            objectInterrupts(config(2, 1));
        });
        cases.put("pooled-object-interrupts", () -> objectInterrupts(config(0, 2)));
        CaseRunner.run(cases, args[0], failures);
    }

    private static RuntimeConfig config(int callThreads, int interpreters) {
        RuntimeConfig.Builder builder = RuntimeConfig.builder().moduleDirectory(DIR)
                .interpreters(interpreters);
        if (callThreads > 0) {
            builder.callThreads(callThreads, RuntimeConfig.DEFAULT_STACK_BYTES);
        }
        return builder.build();
    }

    private static String label(RuntimeConfig config) {
        return (config.callThreads() > 0 ? "call threads" : "caller's thread")
                + (config.interpreters() > 1 ? ", pool" : "");
    }

    private static Object echo(PythonRuntime python) {
        Map<String, Object> args = new HashMap<>();
        args.put("value", "ok");
        return python.function(MODEL, "echo").call(args).get("value");
    }

    private static Map<String, Object> seconds(double seconds) {
        Map<String, Object> args = new HashMap<>();
        args.put("seconds", seconds);
        return args;
    }

    // ---- stops from Java code that a conversion runs, inside the call

    /** A map whose entrySet() (read by the conversion, inside the call) runs a stop first. */
    private static final class StoppingMap extends HashMap<String, Object> {
        private static final long serialVersionUID = 1L;
        private final transient Supplier<Object> stop;
        transient Object outcome;

        StoppingMap(Supplier<Object> stop) {
            this.stop = stop;
            put("value", "kept");
        }

        @Override
        public Set<Map.Entry<String, Object>> entrySet() {
            if (outcome == null) {
                try {
                    outcome = stop.get();
                } catch (RuntimeException e) {
                    outcome = e;
                }
            }
            return super.entrySet();
        }
    }

    private static void stopInsideCall(RuntimeConfig config) {
        String where = label(config);
        try (PythonRuntime python = PythonRuntime.start(config)) {
            PythonFunction echo = python.function(MODEL, "echo");
            Map<String, Supplier<Object>> stops = new HashMap<>();
            stops.put("close()", () -> {
                python.close();
                return "closed";
            });
            stops.put("close(Duration)", () -> python.close(Duration.ofSeconds(1)));
            stops.put("Environment.jniRelease()", Environment::jniRelease);
            for (Map.Entry<String, Supplier<Object>> stop : stops.entrySet()) {
                String what = stop.getKey() + " inside a call, " + where;
                StoppingMap args = new StoppingMap(stop.getValue());
                Object result = echo.invoke(args);
                Object outcome = args.outcome;
                if (stop.getKey().startsWith("close")) {
                    expect(what + ": refused", outcome instanceof IllegalStateException, true);
                } else {
                    expect(what + ": its result", outcome, -2);
                }
                expect(what + ": the call's result", result instanceof Map
                        ? ((Map<?, ?>) result).get("value") : result, "kept");
                expect(what + ": still running", python.running(), true);
                expect(what + ": a call after it", echo(python), "ok");
                // The same stop from a Java callable that a Python thread of the call runs:
                // the call waits for that thread, so the stop must not wait for the call.
                Supplier<Object> onThread = () -> {
                    try {
                        Object r = stop.getValue().get();
                        return r instanceof Integer ? r : "ran";
                    } catch (IllegalStateException e) {
                        return "refused";
                    }
                };
                Object fromThread = python.function(MODEL, "call_on_thread").invoke(onThread);
                expect(stop.getKey() + " from a Python thread of a call, " + where, fromThread,
                        stop.getKey().startsWith("close") ? "refused" : (Object) (-2L));
                expect(what + ": still running after the Python thread's", python.running(),
                        true);
            }
        }
        expect("the close after the refusals, " + where, Environment.jniIsInit(), 0);
    }

    // ---- Thread.interrupt() of a thread inside a call

    /**
     * Runs {@code call} on a thread of its own; what it returned or threw, and its flag; then,
     * the flag cleared, {@code next} (if given) on the same thread, and what that gave.
     */
    private static final class Caller {
        final AtomicReference<Object> outcome = new AtomicReference<>();
        final AtomicReference<Object> nextOutcome = new AtomicReference<>();
        volatile boolean interruptedAfter;
        final Thread thread;

        Caller(Supplier<Object> call) {
            this(call, null);
        }

        Caller(Supplier<Object> call, Supplier<Object> next) {
            thread = new Thread(() -> {
                Object result = outcomeOf(call);
                interruptedAfter = Thread.currentThread().isInterrupted();
                if (next != null) {
                    Thread.interrupted();
                    nextOutcome.set(outcomeOf(next));
                }
                outcome.set(result);
            });
            thread.start();
        }

        private static Object outcomeOf(Supplier<Object> call) {
            try {
                return call.get();
            } catch (RuntimeException e) {
                return e;
            }
        }

        Object await(String what) throws InterruptedException {
            thread.join(TimeUnit.SECONDS.toMillis(PATIENCE_SECONDS));
            if (thread.isAlive()) {
                failures.add(what + ": the call did not end");
            }
            return outcome.get();
        }
    }

    /** Which Python functions an interrupt ends, with their argument. */
    private static final Object[][] INTERRUPTIBLE = {
        {"spin", new HashMap<String, Object>()},
        {"nap", seconds(600)},  // beyond PATIENCE_SECONDS: a sleep that does not wake fails
        {"wait_event", new HashMap<String, Object>()},
        {"wait_queue", new HashMap<String, Object>()},
    };

    private static void interrupts(RuntimeConfig config) throws Exception {
        String where = label(config);
        try (PythonRuntime python = PythonRuntime.start(config)) {
            for (Object[] row : INTERRUPTIBLE) {
                String what = row[0] + ", " + where;
                @SuppressWarnings("unchecked")
                Map<String, Object> args = (Map<String, Object>) row[1];
                PythonFunction function = python.function(MODEL, (String) row[0]);
                Caller caller = new Caller(() -> function.call(args), () -> echo(python));
                Thread.sleep(300);  // inside Python by then, mostly; either way it must end
                caller.thread.interrupt();
                Object outcome = caller.await(what);
                expectInterrupted(what, outcome, PythonInterruptedException.class);
                expect(what + ": interrupt status set again", caller.interruptedAfter, true);
                expect(what + ": the next call on that thread", caller.nextOutcome.get(), "ok");
                expect(what + ": a call after it", echo(python), "ok");
            }

            // A cancelled asynchronous call that runs already is interrupted.
            PythonFunction spin = python.function(MODEL, "spin");
            Path spinning = newMarker();
            Map<String, Object> spinArgs = new HashMap<>();
            spinArgs.put("marker", spinning.toString());
            java.util.concurrent.CompletableFuture<Map<String, Object>> running =
                    spin.callAsync(spinArgs);
            awaitMarker(spinning);
            expect("cancel a running async call, " + where, running.cancel(true), true);
            long patience = System.nanoTime() + TimeUnit.SECONDS.toNanos(PATIENCE_SECONDS);
            while (python.metrics().function(MODEL, "spin").inFlight() > 0
                    && System.nanoTime() < patience) {
                Thread.sleep(10);
            }
            expect("the cancelled async call ended, " + where,
                    python.metrics().function(MODEL, "spin").inFlight(), 0L);

            // time.sleep called as the function itself: no bytecode of the call runs after the
            // interrupt wakes it, so the interrupt is left pending as the call ends. It must
            // not reach the next call on that thread.
            PythonFunction sleep = python.function("time", "sleep");
            Caller sleeper = new Caller(() -> sleep.invoke(600.0), () -> echo(python));
            Thread.sleep(300);
            sleeper.thread.interrupt();
            Object slept = sleeper.await("time.sleep itself, " + where);
            if (slept != null && !(slept instanceof PythonInterruptedException)) {
                failures.add("time.sleep itself, " + where + ": " + slept);
            }
            expect("time.sleep itself, " + where + ": the next call on that thread",
                    sleeper.nextOutcome.get(), "ok");

            // Python code that catches the interrupt returns its value; the flag stays set.
            PythonFunction caught = python.function(MODEL, "caught");
            Path marker = newMarker();
            Map<String, Object> markerArgs = new HashMap<>();
            markerArgs.put("marker", marker.toString());
            Caller catching = new Caller(() -> caught.call(markerArgs));
            awaitMarker(marker);
            catching.thread.interrupt();
            Object outcome = catching.await("caught, " + where);
            expect("caught, " + where + ": its result", outcome instanceof Map
                    ? ((Map<?, ?>) outcome).get("caught") : outcome, "xanpy.Interrupted");
            expect("caught, " + where + ": interrupt status", catching.interruptedAfter, true);

            // Interrupted before the call: refused at once, nothing of it runs.
            PythonFunction nap = python.function(MODEL, "nap");
            Caller early = new Caller(() -> {
                Thread.currentThread().interrupt();
                return nap.call(seconds(30));
            });
            expectInterrupted("interrupted before, " + where, early.await("interrupted before"),
                    PythonInterruptedException.class);
            expect("interrupted before, " + where + ": status", early.interruptedAfter, true);

            // The interruptible time.sleep takes and refuses what the standard one does.
            Map<String, Object> sleeps = python.function(MODEL, "sleep_errors")
                    .call(new HashMap<>());
            Object[][] sleepCases = {
                {"negative", "ValueError"}, {"nan", "ValueError"}, {"text", "TypeError"},
                {"huge", "OverflowError"}, {"zero", "None"}, {"short", "None"}, {"int", "None"},
            };
            for (Object[] c : sleepCases) {
                expect("time.sleep, " + c[0] + ", " + where, sleeps.get(c[0]), c[1]);
            }

            // Calls after all that see no interrupt that was left over.
            for (int i = 0; i < 50; ++i) {
                expect("call " + i + " afterwards, " + where, echo(python), "ok");
            }
        }
    }

    private static void expectInterrupted(String what, Object outcome,
            Class<? extends PythonException> expected) {
        if (outcome == null || outcome.getClass() != expected) {
            failures.add(what + ": expected " + expected.getSimpleName() + ", got " + outcome
                    + (outcome instanceof Throwable ? stack((Throwable) outcome) : ""));
            return;
        }
        PythonException e = (PythonException) outcome;
        if (!e.pythonType().equals("xanpy.Interrupted")) {
            failures.add(what + ": Python type " + e.pythonType());
        }
    }

    private static String stack(Throwable e) {
        StringBuilder text = new StringBuilder();
        for (StackTraceElement element : e.getStackTrace()) {
            text.append("\n    at ").append(element);
        }
        return text.toString();
    }

    // ---- deadlines

    private static void timeouts(RuntimeConfig config) throws Exception {
        String where = label(config);
        try (PythonRuntime python = PythonRuntime.start(config)) {
            for (Object[] row : INTERRUPTIBLE) {
                String what = "withTimeout, " + row[0] + ", " + where;
                @SuppressWarnings("unchecked")
                Map<String, Object> args = (Map<String, Object>) row[1];
                PythonFunction timed = python.function(MODEL, (String) row[0])
                        .withTimeout(Duration.ofMillis(200));
                Caller caller = new Caller(() -> timed.call(args));
                expectInterrupted(what, caller.await(what), PythonTimeoutException.class);
                expect(what + ": interrupt status", caller.interruptedAfter, false);
            }
            PythonFunction quick = python.function(MODEL, "echo")
                    .withTimeout(Duration.ofSeconds(30));
            Map<String, Object> args = new HashMap<>();
            args.put("value", "fast");
            for (int i = 0; i < 50; ++i) {
                expect("a quick call with a deadline " + i + ", " + where,
                        quick.call(args).get("value"), "fast");
            }
            PythonFunction nap = python.function(MODEL, "nap");
            expect("a short nap with a deadline, " + where,
                    nap.withTimeout(Duration.ofSeconds(30)).call(seconds(0.05)).get("slept"),
                    true);
            expectThrows("a zero timeout", IllegalArgumentException.class,
                    () -> nap.withTimeout(Duration.ZERO));
        }
    }

    // Deadlines that pass about as the calls end: each call returns or times out, and the next
    // call on the same thread never sees an interrupt that was meant for the one before.
    private static void deadlinesAsCallsEnd(RuntimeConfig config) {
        String where = label(config);
        try (PythonRuntime python = PythonRuntime.start(config)) {
            PythonFunction nap = python.function(MODEL, "nap")
                    .withTimeout(Duration.ofMillis(10));
            int timedOut = 0;
            for (int i = 0; i < 150; ++i) {
                double seconds = 0.005 + (i % 10) * 0.001;  // 5 to 14 ms, about the deadline
                try {
                    expect("a nap about as long as its deadline, " + where,
                            nap.call(seconds(seconds)).get("slept"), true);
                } catch (PythonTimeoutException e) {
                    ++timedOut;
                } catch (RuntimeException e) {
                    failures.add("a nap about as long as its deadline, " + where + ": " + e);
                }
                try {
                    expect("the call after nap " + i + ", " + where, echo(python), "ok");
                } catch (RuntimeException e) {
                    failures.add("the call after nap " + i + ", " + where + ": " + e
                            + stack(e));
                }
            }
            System.out.println(where + ": " + timedOut + " of 150 naps timed out");
        }
    }

    // A call still waiting for the one call thread when its deadline passes is dropped.
    private static void queuedPastTheDeadline() throws Exception {
        try (PythonRuntime python = PythonRuntime.start(config(1, 1))) {
            PythonFunction spin = python.function(MODEL, "spin");
            PythonFunction timed = python.function(MODEL, "echo")
                    .withTimeout(Duration.ofMillis(200));
            // The one call thread spins; the calls of this thread would queue behind it, so
            // the spin says it began through a file.
            Path marker = newMarker();
            Map<String, Object> args = new HashMap<>();
            args.put("marker", marker.toString());
            Caller spinning = new Caller(() -> spin.call(args));
            awaitMarker(marker);
            Caller waiting = new Caller(() -> timed.call(new HashMap<>()));
            Object outcome = waiting.await("a call queued past its deadline");
            expect("a call queued past its deadline", outcome instanceof PythonTimeoutException,
                    true);
            expect("the spinning call still runs", spinning.thread.isAlive(), true);
            spinning.thread.interrupt();
            expectInterrupted("the spinning call", spinning.await("the spinning call"),
                    PythonInterruptedException.class);
        }
    }

    // ---- close(Duration)

    private static void boundedClose() throws Exception {
        // A plain close() waits for a spinning call; an interrupt of the caller lets it go on.
        PythonRuntime first = PythonRuntime.start(config(0, 1));
        PythonFunction spinFirst = first.function(MODEL, "spin");
        Caller spinningFirst = new Caller(() -> spinFirst.call(new HashMap<>()));
        awaitEntered(first, "spin", 1);
        Caller closing = new Caller(() -> {
            first.close();
            return "closed";
        });
        Thread.sleep(300);
        expect("close() waits for the spinning call", closing.thread.isAlive(), true);
        spinningFirst.thread.interrupt();
        expectInterrupted("the call close() waited for", spinningFirst.await("the spinning call"),
                PythonInterruptedException.class);
        expect("close() after the interrupt", closing.await("close()"), "closed");
        expect("interpreter stopped by close()", Environment.jniIsInit(), 0);

        // A call that an interrupt ends: the interpreter stops.
        PythonRuntime python = PythonRuntime.start(config(0, 1));
        PythonFunction spin = python.function(MODEL, "spin");
        Caller spinning = new Caller(() -> spin.call(new HashMap<>()));
        awaitEntered(python, "spin", 1);
        expect("close(1 s) with a spinning call", python.close(Duration.ofSeconds(1)), true);
        expectInterrupted("the spinning call", spinning.await("the spinning call"),
                PythonInterruptedException.class);
        expect("interpreter stopped", Environment.jniIsInit(), 0);
        expect("close(Duration) again", python.close(Duration.ZERO), true);

        // A call blocked in C: the close gives up on it and the interpreter keeps running.
        python = PythonRuntime.start(config(0, 1));
        PythonFunction stuck = python.function(MODEL, "stuck");
        Caller blocked = new Caller(() -> stuck.call(new HashMap<>()));
        awaitEntered(python, "stuck", 1);
        expect("close(200 ms) with a call blocked in C", python.close(Duration.ofMillis(200)),
                false);
        expect("interpreter still running", Environment.jniIsInit(), 1);
        expect("that runtime is closed", python.running(), false);
        expect("its call still blocked", blocked.thread.isAlive(), true);
        // A new runtime reuses the interpreter; letting the call go ends it, interrupted.
        try (PythonRuntime again = PythonRuntime.start(config(0, 1))) {
            again.function(MODEL, "release").call(new HashMap<>());
            expectInterrupted("the blocked call", blocked.await("the blocked call"),
                    PythonInterruptedException.class);
            expect("a call of the new runtime", echo(again), "ok");
        }
        expect("interpreter stopped at last", Environment.jniIsInit(), 0);
    }

    // Pool mode: close(Duration) interrupts the calls still running on every interpreter.
    private static void pooledBoundedClose() throws Exception {
        PythonRuntime python = PythonRuntime.start(config(0, 2));
        PythonFunction spin = python.function(MODEL, "spin");
        List<Caller> spinning = new ArrayList<>();
        for (int i = 0; i < 2; ++i) {  // both interpreters busy
            Path marker = newMarker();
            Map<String, Object> args = new HashMap<>();
            args.put("marker", marker.toString());
            spinning.add(new Caller(() -> spin.call(args)));
            awaitMarker(marker);
        }
        expect("close(500 ms) with two spinning pooled calls",
                python.close(Duration.ofMillis(500)), true);
        for (Caller caller : spinning) {
            expectInterrupted("a spinning pooled call", caller.await("a spinning pooled call"),
                    PythonInterruptedException.class);
        }
        expect("interpreter stopped, pool mode", Environment.jniIsInit(), 0);
        try (PythonRuntime again = PythonRuntime.start(config(0, 2))) {
            expect("a pooled call after the bounded close", echo(again), "ok");
        }

        // A call blocked in C outlives the close: the pool keeps running with it, and a start
        // in pool mode is refused until it ends, then takes a new pool.
        python = PythonRuntime.start(config(0, 2));
        PythonFunction blocked = python.function(MODEL, "blocked_in_c");
        Path marker = newMarker();
        Map<String, Object> args = seconds(2);
        args.put("marker", marker.toString());
        Caller blocking = new Caller(() -> blocked.call(args));
        awaitMarker(marker);
        expect("close(100 ms) with a pooled call blocked in C",
                python.close(Duration.ofMillis(100)), false);
        expectThrows("a pool-mode start while that call runs", IllegalStateException.class,
                () -> PythonRuntime.start(config(0, 2)));
        expect("interpreter still running for that call", Environment.jniIsInit(), 1);
        expect("that call still blocked", blocking.thread.isAlive(), true);
        expectInterrupted("the call blocked in C", blocking.await("the call blocked in C"),
                PythonInterruptedException.class);
        try (PythonRuntime again = PythonRuntime.start(config(0, 2))) {
            expect("a pooled call once that call ended", echo(again), "ok");
        }
        expect("interpreter stopped at last, pool mode", Environment.jniIsInit(), 0);
    }

    // ---- calls on PythonObjects

    /** Calls on objects that never return by themselves; the object is a stops_model.Napper. */
    interface ObjectCall {
        Object run(PythonObject napper, PythonObject module);
    }

    private static final Object[][] OBJECT_CALLS = {
        {"callMethod(nap)", (ObjectCall) (n, m) -> n.callMethod("nap", 600.0)},
        {"invokeMethod(nap)", (ObjectCall) (n, m) -> n.invokeMethod("nap", 600.0)},
        {"invokeMethod(spin)", (ObjectCall) (n, m) -> n.invokeMethod("spin")},
        {"call", (ObjectCall) (n, m) -> n.call(600.0)},
        {"invoke", (ObjectCall) (n, m) -> n.invoke(600.0)},
        {"a module's invokeMethod(wait_event)",
            (ObjectCall) (n, m) -> m.invokeMethod("wait_event", new HashMap<>())},
        // Nested: Python calls Java back, which calls Python again (on the same interpreter).
        {"a nap nested in a Java callback",
            (ObjectCall) (n, m) -> m.invokeMethod("call_back",
                    (Supplier<Object>) () -> n.invokeMethod("nap", 600.0))},
    };

    private static void objectInterrupts(RuntimeConfig config) throws Exception {
        String where = "objects, " + label(config);
        try (PythonRuntime python = PythonRuntime.start(config)) {
            PythonObject module = python.importModule(MODEL);
            PythonObject napper = module.callMethod("Napper");
            for (Object[] row : OBJECT_CALLS) {
                String what = row[0] + ", " + where;
                ObjectCall call = (ObjectCall) row[1];
                Caller caller = new Caller(() -> call.run(napper, module),
                        () -> napper.invokeMethod("nap", 0.0));
                Thread.sleep(300);
                caller.thread.interrupt();
                expectInterrupted(what, caller.await(what), PythonInterruptedException.class);
                expect(what + ": interrupt status set again", caller.interruptedAfter, true);
                expect(what + ": the next call on that thread", caller.nextOutcome.get(),
                        "slept");
            }
            PythonObject timed = napper.withTimeout(Duration.ofMillis(200));
            PythonObject timedModule = module.withTimeout(Duration.ofMillis(200));
            for (Object[] row : OBJECT_CALLS) {
                String what = "withTimeout, " + row[0] + ", " + where;
                ObjectCall call = (ObjectCall) row[1];
                Caller caller = new Caller(() -> call.run(timed, timedModule));
                expectInterrupted(what, caller.await(what), PythonTimeoutException.class);
                expect(what + ": interrupt status", caller.interruptedAfter, false);
            }
            expect("a short call with a deadline, " + where, timed.invokeMethod("nap", 0.0),
                    "slept");
            timed.close();
            expect("the handle shared with a closed timed one, " + where,
                    napper.invokeMethod("nap", 0.0), "slept");
            Caller early = new Caller(() -> {
                Thread.currentThread().interrupt();
                return napper.invokeMethod("nap", 600.0);
            });
            expectInterrupted("an object call interrupted before, " + where,
                    early.await("interrupted before"), PythonInterruptedException.class);

            // Counted as the functions are: a module's under its name, an object's under its type.
            CallCounts napsBefore = python.metrics().function(MODEL + ".Napper", "nap");
            CallCounts callsBefore = python.metrics().function(MODEL + ".Napper", "__call__");
            CallCounts echoBefore = python.metrics().function(MODEL, "echo");
            for (int i = 0; i < 3; ++i) {
                napper.invokeMethod("nap", 0.0);
                napper.callMethod("nap", 0.0).close();
                napper.invoke(0.0);
            }
            Map<String, Object> args = new HashMap<>();
            args.put("value", "ok");
            module.invokeMethod("echo", args);
            echo(python);
            CallCounts naps = python.metrics().function(MODEL + ".Napper", "nap");
            CallCounts calls = python.metrics().function(MODEL + ".Napper", "__call__");
            CallCounts echoes = python.metrics().function(MODEL, "echo");
            expect("metrics: Napper.nap calls, " + where, naps.calls() - napsBefore.calls(), 6L);
            expect("metrics: Napper.nap successes, " + where,
                    naps.calls(CallOutcome.SUCCESS) - napsBefore.calls(CallOutcome.SUCCESS), 6L);
            expect("metrics: Napper() calls, " + where, calls.calls() - callsBefore.calls(), 3L);
            expect("metrics: echo by object and by function, " + where,
                    echoes.calls() - echoBefore.calls(), 2L);
            expect("metrics: interrupted object calls counted as failures, " + where,
                    napsBefore.failures() > 0, true);
        }
    }

    private static Path newMarker() throws java.io.IOException {
        Path marker = Files.createTempFile("xan-stops-", ".entered");
        Files.delete(marker);
        return marker;
    }

    // Waits until the Python code created `marker` (then deletes it).
    private static void awaitMarker(Path marker) throws Exception {
        long patience = System.nanoTime() + TimeUnit.SECONDS.toNanos(PATIENCE_SECONDS);
        while (!Files.exists(marker) && System.nanoTime() < patience) {
            Thread.sleep(10);
        }
        Files.deleteIfExists(marker);
    }

    // Waits until `count` calls of the runtime's interpreter reached the body of `name`.
    private static void awaitEntered(PythonRuntime python, String name, long count)
            throws InterruptedException {
        PythonFunction entered = python.function(MODEL, "entered");
        Map<String, Object> args = new HashMap<>();
        args.put("name", name);
        long patience = System.nanoTime() + TimeUnit.SECONDS.toNanos(PATIENCE_SECONDS);
        while ((Long) entered.call(args).get("count") < count && System.nanoTime() < patience) {
            Thread.sleep(10);
        }
    }

    // ---- checks

    interface Call {
        Object run();
    }

    private static void expectThrows(String what, Class<? extends Throwable> thrown, Call call) {
        try {
            call.run();
            failures.add(what + ": nothing thrown, expected " + thrown.getSimpleName());
        } catch (RuntimeException e) {
            if (!thrown.isInstance(e)) {
                failures.add(what + ": " + e + ", expected " + thrown.getSimpleName());
            }
        }
    }

    private static void expect(String what, Object actual, Object expected) {
        if (actual == null ? expected != null : !actual.equals(expected)) {
            failures.add(what + ": got " + actual + ", expected " + expected
                    + (actual instanceof Throwable ? stack((Throwable) actual) : ""));
        }
    }
}
