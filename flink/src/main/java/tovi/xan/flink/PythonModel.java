// SPDX-License-Identifier: Apache-2.0
package tovi.xan.flink;

import java.io.Serializable;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Objects;
import java.util.Optional;

import tovi.xan.python.BatchPolicy;
import tovi.xan.python.RuntimeConfig;

/**
 * Which Python function a job scores through, and the runtime settings it needs: travels
 * with the job graph to every task manager, so it holds paths as strings. Immutable.
 */
public final class PythonModel implements Serializable {
    private static final long serialVersionUID = 1L;

    private final List<String> moduleDirectories;
    private final String module;
    private final String function;
    private final String virtualEnvironment; // null: the interpreter's own site-packages
    private final int callThreads;
    private final long callThreadStackBytes;
    private final Batching batching; // null: one call per record

    /** How the records are gathered into calls of a batch function. */
    private static final class Batching implements Serializable {
        private static final long serialVersionUID = 1L;

        final String function;
        final int maxBatch;
        final Duration maxWait;

        Batching(String function, int maxBatch, Duration maxWait) {
            BatchPolicy.of(maxBatch, maxWait);  // refuses what it would refuse, here and now
            this.function = Objects.requireNonNull(function, "batchFunction");
            this.maxBatch = maxBatch;
            this.maxWait = maxWait;
        }
    }

    private PythonModel(List<String> moduleDirectories, String module, String function,
                        String virtualEnvironment, int callThreads, long callThreadStackBytes,
                        Batching batching) {
        this.moduleDirectories = List.copyOf(moduleDirectories);
        this.module = Objects.requireNonNull(module, "module");
        this.function = Objects.requireNonNull(function, "function");
        this.virtualEnvironment = virtualEnvironment;
        this.callThreads = callThreads;
        this.callThreadStackBytes = callThreadStackBytes;
        this.batching = batching;
    }

    /**
     * Returns a model that calls {@code module.function(dict) -> dict}, importing the module
     * from the given directories (made absolute here: a task manager's working directory is
     * not the client's). Calls run on the task threads.
     */
    public static PythonModel of(String module, String function, List<Path> moduleDirectories) {
        List<String> dirs = new ArrayList<>();
        for (Path dir : moduleDirectories) {
            dirs.add(dir.toAbsolutePath().normalize().toString());
        }
        return new PythonModel(dirs, module, function, null, 0, 16L << 20, null);
    }

    /** Returns a copy whose runtime uses the packages of a {@code python -m venv} directory. */
    public PythonModel withVirtualEnvironment(Path venv) {
        return new PythonModel(moduleDirectories, module, function,
                venv.toAbsolutePath().normalize().toString(), callThreads, callThreadStackBytes,
                batching);
    }

    /**
     * Returns a copy whose calls run on {@code count} threads of the runtime with the given
     * stack size (0: on the task threads, which then need a large -Xss).
     */
    public PythonModel withCallThreads(int count, long stackBytes) {
        return new PythonModel(moduleDirectories, module, function, virtualEnvironment,
                count, stackBytes, batching);
    }

    /**
     * Returns a copy whose {@link PythonAsyncFunction} gathers the records of its subtask into
     * calls of {@code batchFunction(list of dicts) -> list}, one item per record in order (see
     * {@link tovi.xan.python.BatchingFunction}): a batch goes when it holds {@code maxBatch}
     * records, when its oldest waited {@code maxWait}, or at once when the runtime has room.
     * The async operator's capacity bounds the records in flight; give it at least {@code
     * maxBatch}.
     */
    public PythonModel withBatching(String batchFunction, int maxBatch, Duration maxWait) {
        return new PythonModel(moduleDirectories, module, function, virtualEnvironment,
                callThreads, callThreadStackBytes, new Batching(batchFunction, maxBatch, maxWait));
    }

    /** The batch function's name when the model scores in batches. */
    public Optional<String> batchFunction() {
        return Optional.ofNullable(batching).map(b -> b.function);
    }

    /** The batching policy of {@link #withBatching}; empty without batching. */
    public Optional<BatchPolicy> batchPolicy() {
        return Optional.ofNullable(batching).map(b -> BatchPolicy.of(b.maxBatch, b.maxWait));
    }

    /** The module holding the function, as Python imports it. */
    public String module() {
        return module;
    }

    /** The function's name in its module. */
    public String function() {
        return function;
    }

    /** Returns the settings of the runtime this model needs; a new object per call. */
    public RuntimeConfig runtimeConfig() {
        RuntimeConfig.Builder builder = RuntimeConfig.builder()
                .callThreads(callThreads, callThreadStackBytes);
        for (String dir : moduleDirectories) {
            builder.moduleDirectory(Path.of(dir));
        }
        Optional.ofNullable(virtualEnvironment).map(Path::of).ifPresent(builder::virtualEnvironment);
        return builder.build();
    }

    @Override
    public String toString() {
        return module + "." + (batching == null ? function
                : batching.function + " in batches of up to " + batching.maxBatch)
                + " from " + moduleDirectories;
    }
}
