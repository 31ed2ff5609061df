// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.lang.management.ManagementFactory;
import java.util.LinkedHashMap;
import java.util.Map;
import javax.management.JMException;
import javax.management.MBeanServer;
import javax.management.ObjectName;

/** The open runtime's {@link PythonRuntimeMXBean}, each figure read from a new snapshot. */
final class RuntimeMBean implements PythonRuntimeMXBean {
    /** The name it is registered under. */
    static final String NAME = "tovi.xan.python:type=PythonRuntime";

    private final PythonRuntime runtime;

    private RuntimeMBean(PythonRuntime runtime) {
        this.runtime = runtime;
    }

    /**
     * Registers {@code runtime}'s bean; returns its name for {@link #unregister}, or null where
     * it could not be registered (no java.management, or the name taken, e.g. by a copy of this
     * library in another class loader): the runtime runs without it.
     */
    static ObjectName register(PythonRuntime runtime) {
        try {
            ObjectName name = new ObjectName(NAME);
            ManagementFactory.getPlatformMBeanServer().registerMBean(new RuntimeMBean(runtime), name);
            return name;
        } catch (JMException | LinkageError | SecurityException e) {
            return null;
        }
    }

    /** Unregisters the bean that {@link #register} registered under {@code name}, if any. */
    static void unregister(ObjectName name) {
        if (name == null) {
            return;
        }
        try {
            MBeanServer server = ManagementFactory.getPlatformMBeanServer();
            server.unregisterMBean(name);
        } catch (JMException | LinkageError | SecurityException e) {
            // Gone already: nothing to undo.
        }
    }

    @Override
    public boolean isRunning() {
        return runtime.running();
    }

    @Override
    public String getPythonVersion() {
        return runtime.pythonVersion();
    }

    @Override
    public int getInterpreters() {
        return runtime.metrics().interpreters();
    }

    @Override
    public int getCallThreads() {
        return runtime.metrics().callThreads();
    }

    @Override
    public long getCalls() {
        return runtime.metrics().totals().calls();
    }

    @Override
    public long getFailures() {
        return runtime.metrics().totals().failures();
    }

    @Override
    public Map<String, Long> getCallsByOutcome() {
        CallCounts totals = runtime.metrics().totals();
        Map<String, Long> byOutcome = new LinkedHashMap<>();
        for (CallOutcome outcome : CallOutcome.values()) {
            byOutcome.put(outcome.tag(), totals.calls(outcome));
        }
        return byOutcome;
    }

    @Override
    public Map<String, Long> getCallsByFunction() {
        Map<String, Long> byFunction = new LinkedHashMap<>();
        for (FunctionMetrics function : runtime.metrics().functions()) {
            byFunction.put(function.module() + ":" + function.name(), function.counts().calls());
        }
        return byFunction;
    }

    @Override
    public long getCallsInFlight() {
        return runtime.metrics().totals().inFlight();
    }

    @Override
    public long getWaitNanos() {
        return runtime.metrics().totals().waitNanos();
    }

    @Override
    public long getPythonNanos() {
        return runtime.metrics().totals().pythonNanos();
    }
}
