// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

/**
 * The calls of one Python function, by its module and name (every {@link PythonFunction}
 * handle of them together, {@link PythonFunction#withNumpyArrays()} ones included), at one
 * moment: immutable.
 */
public final class FunctionMetrics {
    private final String module;
    private final String name;
    private final CallCounts counts;

    FunctionMetrics(String module, String name, CallCounts counts) {
        this.module = module;
        this.name = name;
        this.counts = counts;
    }

    /**
     * The module the function was found in.
     *
     * @return the module name, as {@link PythonRuntime#function(String, String)} was given it
     */
    public String module() {
        return module;
    }

    /**
     * The function's name in its module.
     *
     * @return the attribute name
     */
    public String name() {
        return name;
    }

    /**
     * The function's calls.
     *
     * @return their counts and times
     */
    public CallCounts counts() {
        return counts;
    }

    @Override
    public String toString() {
        return "FunctionMetrics[" + module + "." + name + ", " + counts + "]";
    }
}
