// SPDX-License-Identifier: Apache-2.0
package tovi.xan.spring;

import java.util.concurrent.TimeUnit;

import io.micrometer.core.instrument.FunctionTimer;
import io.micrometer.core.instrument.Gauge;
import io.micrometer.core.instrument.MeterRegistry;
import io.micrometer.core.instrument.binder.MeterBinder;

import tovi.xan.python.CallCounts;
import tovi.xan.python.CallOutcome;
import tovi.xan.python.PythonRuntime;

/**
 * A {@link PythonRuntime}'s metrics as Micrometer meters, read from {@link
 * PythonRuntime#metrics()} when the registry publishes (nothing is added to the calls):
 * <ul>
 * <li>{@code xanpy.calls}: a function timer per function and outcome, tagged {@code module},
 * {@code function} and {@code outcome} ({@link CallOutcome#tag()}), counting the calls that
 * ended so and their total time (waiting included);
 * <li>{@code xanpy.calls.active}: a gauge of the calls in flight;
 * <li>{@code xanpy.wait}: a function timer of all calls and their time waiting to enter Python.
 * </ul>
 * The timers of a function are registered when the runtime first finds it.
 */
public class PythonMeterBinder implements MeterBinder {
    private final PythonRuntime runtime;

    /**
     * Binds {@code runtime}'s metrics.
     *
     * @param runtime the runtime to measure
     */
    public PythonMeterBinder(PythonRuntime runtime) {
        this.runtime = runtime;
    }

    @Override
    public void bindTo(MeterRegistry registry) {
        Gauge.builder("xanpy.calls.active", runtime, r -> r.metrics().totals().inFlight())
                .description("Calls of Python functions in flight")
                .register(registry);
        FunctionTimer.builder("xanpy.wait", runtime,
                        r -> r.metrics().totals().calls(),
                        r -> r.metrics().totals().waitNanos(), TimeUnit.NANOSECONDS)
                .description("Time the calls waited to enter Python")
                .register(registry);
        runtime.addFunctionListener((module, name) -> {
            for (CallOutcome outcome : CallOutcome.values()) {
                FunctionTimer.builder("xanpy.calls", runtime,
                                r -> counts(r, module, name).calls(outcome),
                                r -> counts(r, module, name).nanos(outcome),
                                TimeUnit.NANOSECONDS)
                        .tags("module", module, "function", name, "outcome", outcome.tag())
                        .description("Calls of a Python function by outcome")
                        .register(registry);
            }
        });
    }

    private static CallCounts counts(PythonRuntime runtime, String module, String name) {
        return runtime.metrics().function(module, name);
    }
}
