// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.util.Map;

/**
 * The management interface of the open {@link PythonRuntime}, registered with the platform
 * MBean server as {@code tovi.xan.python:type=PythonRuntime} from its start to its close: the
 * figures of {@link PythonRuntime#metrics()} for JMX clients (JConsole, an agent).
 */
public interface PythonRuntimeMXBean {
    /**
     * Whether the runtime runs.
     *
     * @return false once it was closed
     */
    boolean isRunning();

    /**
     * The embedded CPython's version.
     *
     * @return e.g. {@code 3.7.16}
     */
    String getPythonVersion();

    /**
     * The interpreters calls run on.
     *
     * @return 1, or the size of the pool
     */
    int getInterpreters();

    /**
     * The runtime's own call threads.
     *
     * @return their number; 0 when calls run on the callers' threads
     */
    int getCallThreads();

    /**
     * The calls that ended, whatever their outcome.
     *
     * @return the number of calls
     */
    long getCalls();

    /**
     * The calls that did not succeed.
     *
     * @return the number of failed calls
     */
    long getFailures();

    /**
     * The ended calls by {@link CallOutcome#tag()}.
     *
     * @return a map from each outcome's tag to its count
     */
    Map<String, Long> getCallsByOutcome();

    /**
     * The ended calls by function, each keyed {@code module:name}.
     *
     * @return a map from each function to its count
     */
    Map<String, Long> getCallsByFunction();

    /**
     * The calls begun and not yet ended.
     *
     * @return the number of calls in flight
     */
    long getCallsInFlight();

    /**
     * The time the ended calls waited to enter Python.
     *
     * @return nanoseconds
     */
    long getWaitNanos();

    /**
     * The time the ended calls spent inside Python.
     *
     * @return nanoseconds
     */
    long getPythonNanos();
}
