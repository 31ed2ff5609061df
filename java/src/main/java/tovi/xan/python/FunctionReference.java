// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.lang.ref.Cleaner;

/**
 * Owns one native function handle (the callable's Python reference) and releases it once no
 * {@link PythonFunction} can reach it. Callers keep this object reachable across each native
 * call that uses {@link #address} ({@code Reference.reachabilityFence}).
 */
final class FunctionReference {
    private static final Cleaner CLEANER = Cleaner.create();

    /** The native handle, valid while this object is reachable. */
    final long address;

    FunctionReference(long address) {
        this.address = address;
        CLEANER.register(this, new Release(address));
    }

    /** Holds the address only: a cleaning action must not reach its object. */
    private static final class Release implements Runnable {
        private final long address;

        Release(long address) {
            this.address = address;
        }

        @Override
        public void run() {
            NativeCalls.release(address);
        }
    }
}
