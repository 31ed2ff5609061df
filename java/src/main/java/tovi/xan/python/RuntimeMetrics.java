// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.util.List;

/**
 * What a {@link PythonRuntime} has done, taken by {@link PythonRuntime#metrics()}: its calls
 * in all and by function, at one moment; immutable. The counts grow from the runtime's start
 * and stay readable after its close.
 */
public final class RuntimeMetrics {
    private final boolean running;
    private final int interpreters;
    private final int callThreads;
    private final CallCounts totals;
    private final List<FunctionMetrics> functions;

    RuntimeMetrics(boolean running, int interpreters, int callThreads,
            List<FunctionMetrics> functions) {
        this.running = running;
        this.interpreters = interpreters;
        this.callThreads = callThreads;
        this.functions = List.copyOf(functions);
        CallCounts sum = CallCounts.none();
        for (FunctionMetrics function : functions) {
            sum = sum.plus(function.counts());
        }
        this.totals = sum;
    }

    /**
     * Whether the runtime ran when the metrics were taken.
     *
     * @return false once it was closed
     */
    public boolean running() {
        return running;
    }

    /**
     * The interpreters that calls run on: 1, or the size of the pool
     * ({@link RuntimeConfig#interpreters()}).
     *
     * @return the number of interpreters
     */
    public int interpreters() {
        return interpreters;
    }

    /**
     * The runtime's own call threads ({@link RuntimeConfig#callThreads()}).
     *
     * @return their number; 0 when calls run on the callers' threads
     */
    public int callThreads() {
        return callThreads;
    }

    /**
     * All calls of the runtime's functions.
     *
     * @return their counts and times
     */
    public CallCounts totals() {
        return totals;
    }

    /**
     * The calls by function, one entry for each module and name that {@link
     * PythonRuntime#function(String, String)} found, in the order it first found them.
     *
     * @return an unmodifiable list
     */
    public List<FunctionMetrics> functions() {
        return functions;
    }

    /**
     * The calls of one function.
     *
     * @param module its module
     * @param name its name
     * @return their counts and times; all 0 when the function was never found
     */
    public CallCounts function(String module, String name) {
        for (FunctionMetrics function : functions) {
            if (function.module().equals(module) && function.name().equals(name)) {
                return function.counts();
            }
        }
        return CallCounts.none();
    }

    @Override
    public String toString() {
        return "RuntimeMetrics[" + (running ? "running" : "closed") + ", interpreters="
                + interpreters + ", " + totals + ", functions=" + functions.size() + "]";
    }
}
