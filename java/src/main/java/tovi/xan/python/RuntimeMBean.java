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
     * Registers {@code runtime}'s bean on a thread of its own, so that the start does not wait
     * for the platform MBean server (made at its first use: about 0.1 s). Where it cannot be
     * registered (no java.management, or the name taken, e.g. by a copy of this library in
     * another class loader) the runtime runs without it.
     *
     * @return what {@link Registration#close()} undoes at the runtime's close
     */
    static Registration register(PythonRuntime runtime) {
        Registration registration = new Registration(new RuntimeMBean(runtime));
        Thread thread = new Thread(registration::register, "xanpy-jmx");
        thread.setDaemon(true);
        thread.start();
        return registration;
    }

    /** One runtime's registration: made once, undone by close(), whichever comes first. */
    static final class Registration {
        private final RuntimeMBean bean;
        private MBeanServer server;  // guarded by this; non-null: registered
        private boolean closed;  // guarded by this

        private Registration(RuntimeMBean bean) {
            this.bean = bean;
        }

        private void register() {
            try {
                MBeanServer platform = ManagementFactory.getPlatformMBeanServer();
                synchronized (this) {
                    if (!closed) {
                        platform.registerMBean(bean, new ObjectName(NAME));
                        server = platform;
                    }
                }
            } catch (JMException | LinkageError | SecurityException e) {
                // The runtime runs without its MBean.
            }
        }

        /** Unregisters the bean, or keeps it from being registered. */
        synchronized void close() {
            closed = true;
            if (server == null) {
                return;
            }
            try {
                server.unregisterMBean(new ObjectName(NAME));
            } catch (JMException | SecurityException e) {
                // Gone already: nothing to undo.
            }
            server = null;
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
