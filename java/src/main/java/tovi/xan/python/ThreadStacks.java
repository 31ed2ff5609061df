// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

/**
 * Whether the calling thread's stack is big enough for a call: Python runs on the stack of the
 * thread that calls it, where an overflow ends the JVM at once. Each thread's answer is found
 * once (a native call) and kept for it.
 */
final class ThreadStacks {
    private static final ThreadLocal<Boolean> BIG_ENOUGH = ThreadLocal.withInitial(
            () -> NativeCalls.threadStackBytes() >= RuntimeConfig.MIN_STACK_BYTES);

    private ThreadStacks() {}

    /** Whether the calling thread's stack holds at least {@link RuntimeConfig#MIN_STACK_BYTES}. */
    static boolean bigEnough() {
        return BIG_ENOUGH.get();
    }
}
