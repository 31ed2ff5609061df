// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.util.Arrays;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;

/**
 * One daemon thread per interpreter of the pool that sends the interrupts of the calls on it.
 * Sending one takes that interpreter's lock, which the call may keep for as long as it runs C
 * code; each interpreter's sender waits for its own, so that the {@link CallWatch} watcher and
 * the interrupts of calls on other interpreters never wait for it. A sender ends after a second
 * without work.
 */
final class PoolInterrupters {
    private static final Object LOCK = new Object();
    /** By interpreter index, made at the first interrupt there; guarded by LOCK. */
    private static ThreadPoolExecutor[] senders = new ThreadPoolExecutor[0];

    private PoolInterrupters() {}

    /** Runs {@code task} on the sender of interpreter {@code interpreter}, after earlier ones. */
    static void send(int interpreter, Runnable task) {
        sender(interpreter).execute(task);
    }

    private static ThreadPoolExecutor sender(int interpreter) {
        synchronized (LOCK) {
            if (interpreter >= senders.length) {
                senders = Arrays.copyOf(senders, interpreter + 1);
            }
            ThreadPoolExecutor sender = senders[interpreter];
            if (sender == null) {
                sender = new ThreadPoolExecutor(1, 1, 1, TimeUnit.SECONDS,
                        new LinkedBlockingQueue<>(), task -> {
                            Thread thread = new Thread(task,
                                    "xanpy-pool-interrupt-" + interpreter);
                            thread.setDaemon(true);
                            return thread;
                        });
                sender.allowCoreThreadTimeOut(true);
                senders[interpreter] = sender;
            }
            return sender;
        }
    }
}
