// SPDX-License-Identifier: Apache-2.0
package xan.abuse;

import java.util.ArrayList;
import java.util.List;
import tovi.xan.python.PythonException;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonRuntime;
import tovi.xan.python.RuntimeConfig;

/**
 * Calls from threads whose stacks are too small for the interpreter (256 KiB, 1 MiB, 2 MiB,
 * and the launcher's main thread): recursion up to the recursion limit, recursion through
 * sorted(key=...), recursion past the limit (a RecursionError, not a crash) and numpy's
 * linalg.inv with OpenBLAS threads; and call threads of sizes below the floor.
 */
final class StackAbuse {
    private StackAbuse() {}

    /** The deep work of one thread; all of it must run or fail as Python would. */
    static void deepWork(PythonRuntime python, String who, long seed) {
        PythonFunction nearLimit = python.function("abuse_model", "recurse_near_limit");
        PythonFunction sortedNear = python.function("abuse_model", "sorted_near_limit");
        PythonFunction pastLimit = python.function("abuse_model", "recurse_past_limit");
        PythonFunction recurse = python.function("abuse_model", "recurse");
        PythonFunction inv = python.function("abuse_model", "linalg_inv");
        Object depth = nearLimit.invoke(10L);
        Abuse.check(depth instanceof Long && (Long) depth > 900, who + ": near the limit " + depth);
        Object sorted = sortedNear.invoke(12L);
        Abuse.check(sorted instanceof Long && (Long) sorted > 240, who + ": sorted deep " + sorted);
        Abuse.checkValue(recurse.invoke(900L), 900, who + ": recurse(900)");
        try {
            pastLimit.invoke();
            Abuse.fail(who + ": recursion past the limit returned");
        } catch (PythonException e) {
            Abuse.check("RecursionError".equals(e.pythonType()), who + ": " + e.pythonType());
        }
        Object err = inv.invoke(200L, seed);
        Abuse.check(err == null || (err instanceof Double && (Double) err < 1e-8),
                who + ": linalg.inv error " + err);
    }

    static void smallStacks() {
        PythonRuntime python = Abuse.start(1);
        deepWork(python, "main", 0);
        long[] sizes = {256 * Abuse.KIB, Abuse.MIB, 2 * Abuse.MIB, 256 * Abuse.KIB, Abuse.MIB,
            RuntimeConfig.MIN_STACK_BYTES};
        for (int round = 0; round < 2; round++) {
            List<Thread> threads = new ArrayList<>();
            for (int k = 0; k < sizes.length; k++) {
                final long size = sizes[k];
                final long seed = Abuse.SEED + k + round;
                threads.add(Abuse.thread("stack-" + (size / Abuse.KIB) + "k-" + k, size,
                        () -> deepWork(python, size / Abuse.KIB + " KiB", seed)));
            }
            Abuse.joinAll(threads, 120);
        }
        Abuse.within(30, "close", python::close);
    }

    static void callThreadSizes() {
        long[] below = {1, 64 * Abuse.KIB, 256 * Abuse.KIB, 512 * Abuse.KIB, Abuse.MIB,
            RuntimeConfig.MIN_STACK_BYTES - 1};
        for (long size : below) {
            try {
                RuntimeConfig.builder().callThreads(2, size);
                Abuse.fail("callThreads(2, " + size + ") accepted");
            } catch (IllegalArgumentException e) {
                Abuse.check(e.getMessage().contains(String.valueOf(RuntimeConfig.MIN_STACK_BYTES)),
                        "refusal names the floor: " + e.getMessage());
            }
        }
        // The floor itself, and no call threads with a small size (calls from small threads
        // are then handed to the runtime's own).
        RuntimeConfig[] configs = {
            Abuse.config().callThreads(2, RuntimeConfig.MIN_STACK_BYTES).build(),
            Abuse.config().callThreads(0, 256 * Abuse.KIB).build(),
            Abuse.config().callThreads(1, RuntimeConfig.MIN_STACK_BYTES).build()};
        for (RuntimeConfig config : configs) {
            PythonRuntime python = PythonRuntime.start(config);
            List<Thread> threads = new ArrayList<>();
            for (int k = 0; k < 4; k++) {
                final int id = k;
                threads.add(Abuse.thread("small-" + k, 256 * Abuse.KIB,
                        () -> deepWork(python, config + " caller " + id, id)));
            }
            Abuse.joinAll(threads, 120);
            Abuse.within(30, "close", python::close);
        }
    }
}
