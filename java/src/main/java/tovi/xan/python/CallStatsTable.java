// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.function.BiConsumer;

/**
 * A runtime's call counters, one {@link CallStats} per module and function name, and the
 * listeners told of each new one. Thread-safe; the lock is taken only when a name is new or a
 * listener is added, never on the call path.
 */
final class CallStatsTable {
    private final ConcurrentHashMap<String, CallStats> byName = new ConcurrentHashMap<>();
    private final List<CallStats> inOrder = new CopyOnWriteArrayList<>();
    /** Guarded by this. */
    private final List<BiConsumer<String, String>> listeners = new ArrayList<>();

    /**
     * The counters of {@code module}'s {@code name}, made at the first request, which then
     * tells every listener (on this thread, without the lock; what one throws goes on here).
     */
    CallStats of(String module, String name) {
        String key = module + '\0' + name;
        CallStats stats = byName.get(key);
        if (stats != null) {
            return stats;
        }
        List<BiConsumer<String, String>> told;
        synchronized (this) {
            stats = byName.get(key);
            if (stats != null) {
                return stats;
            }
            stats = new CallStats(module, name);
            byName.put(key, stats);
            inOrder.add(stats);
            told = List.copyOf(listeners);
        }
        for (BiConsumer<String, String> listener : told) {
            listener.accept(module, name);
        }
        return stats;
    }

    /** Adds {@code listener} and tells it at once of the names known so far, in their order. */
    void addListener(BiConsumer<String, String> listener) {
        List<CallStats> known;
        synchronized (this) {
            listeners.add(listener);
            known = List.copyOf(inOrder);
        }
        for (CallStats stats : known) {
            listener.accept(stats.module(), stats.name());
        }
    }

    /** Every function's counters now, in the order of their names' first requests. */
    List<FunctionMetrics> snapshot() {
        List<FunctionMetrics> functions = new ArrayList<>(inOrder.size());
        for (CallStats stats : inOrder) {
            functions.add(new FunctionMetrics(stats.module(), stats.name(), stats.snapshot()));
        }
        return functions;
    }
}
