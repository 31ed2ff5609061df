// SPDX-License-Identifier: Apache-2.0
package tovi.xan.spring;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

import org.springframework.boot.context.properties.ConfigurationProperties;
import org.springframework.util.unit.DataSize;

import tovi.xan.python.RuntimeConfig;

/**
 * The {@code xanpy.*} properties the auto-configured {@link tovi.xan.python.PythonRuntime}
 * starts with, each one a setting of {@link RuntimeConfig.Builder}.
 */
@ConfigurationProperties("xanpy")
public class XanpyProperties {
    /** Directories appended to Python's sys.path, in order. */
    private List<Path> moduleDirectories = new ArrayList<>();

    /** A virtual environment (python -m venv) to run in; none: XANPY_VIRTUAL_ENV, if set. */
    private Path virtualEnvironment;

    /** The runtime's own threads that calls run on; 0 runs them on the callers' threads. */
    private int callThreads = 0;

    /** The stack size of each call thread (RuntimeConfig.DEFAULT_STACK_BYTES). */
    private DataSize callThreadStack = DataSize.ofMegabytes(16);

    /** Interpreters serving calls: 1, or above 1 for a pool (CPython 3.13). */
    private int interpreters = 1;

    /** Whether the library writes its trace lines on the console. */
    private boolean trace = false;

    /** Creates the properties with their defaults. */
    public XanpyProperties() {}

    /**
     * The module directories.
     *
     * @return the directories, in order
     */
    public List<Path> getModuleDirectories() {
        return moduleDirectories;
    }

    /**
     * Sets the module directories.
     *
     * @param moduleDirectories the directories, in order
     */
    public void setModuleDirectories(List<Path> moduleDirectories) {
        this.moduleDirectories = moduleDirectories;
    }

    /**
     * The virtual environment.
     *
     * @return its directory, or null for the default
     */
    public Path getVirtualEnvironment() {
        return virtualEnvironment;
    }

    /**
     * Sets the virtual environment.
     *
     * @param virtualEnvironment its directory, or null for the default
     */
    public void setVirtualEnvironment(Path virtualEnvironment) {
        this.virtualEnvironment = virtualEnvironment;
    }

    /**
     * The number of call threads.
     *
     * @return 0 or more
     */
    public int getCallThreads() {
        return callThreads;
    }

    /**
     * Sets the number of call threads.
     *
     * @param callThreads 0 or more
     */
    public void setCallThreads(int callThreads) {
        this.callThreads = callThreads;
    }

    /**
     * The call threads' stack size.
     *
     * @return the size
     */
    public DataSize getCallThreadStack() {
        return callThreadStack;
    }

    /**
     * Sets the call threads' stack size.
     *
     * @param callThreadStack the size, e.g. {@code 16MB}
     */
    public void setCallThreadStack(DataSize callThreadStack) {
        this.callThreadStack = callThreadStack;
    }

    /**
     * The number of interpreters.
     *
     * @return 1 or more
     */
    public int getInterpreters() {
        return interpreters;
    }

    /**
     * Sets the number of interpreters.
     *
     * @param interpreters 1 or more
     */
    public void setInterpreters(int interpreters) {
        this.interpreters = interpreters;
    }

    /**
     * Whether trace lines are on.
     *
     * @return whether they are written
     */
    public boolean isTrace() {
        return trace;
    }

    /**
     * Turns the trace lines on or off.
     *
     * @param trace whether to write them
     */
    public void setTrace(boolean trace) {
        this.trace = trace;
    }

    /**
     * The runtime's configuration from these properties.
     *
     * @return a new configuration
     * @throws IllegalArgumentException for a value the builder refuses (e.g. interpreters 0)
     */
    public RuntimeConfig toRuntimeConfig() {
        RuntimeConfig.Builder builder = RuntimeConfig.builder()
                .moduleDirectories(moduleDirectories)
                .trace(trace)
                .callThreads(callThreads, callThreadStack.toBytes())
                .interpreters(interpreters);
        if (virtualEnvironment != null) {
            builder.virtualEnvironment(virtualEnvironment);
        }
        // Python's log records in the application's logging: once RuntimeConfig.Builder takes a
        // switch for them, a property xanpy.python-logging passes it on here.
        return builder.build();
    }
}
