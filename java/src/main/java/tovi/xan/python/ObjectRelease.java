// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.util.concurrent.Semaphore;

/**
 * The thread that drops the Python references of {@link PythonObject} handles that became
 * unreachable: the cleaner only queues them (it must never wait for the interpreter lock);
 * this thread takes the lock once for all that are queued.
 */
final class ObjectRelease {
    private static final Semaphore WORK = new Semaphore(0);
    private static Thread drainer;  // guarded by ObjectRelease.class

    private ObjectRelease() {}

    /** Has the queue drained soon. Any thread; never blocks. */
    static void wake() {
        synchronized (ObjectRelease.class) {
            if (drainer == null) {
                drainer = new Thread(ObjectRelease::drain, "xanpy-object-release");
                drainer.setDaemon(true);
                drainer.start();
            }
        }
        WORK.release();
    }

    private static void drain() {
        for (;;) {
            WORK.acquireUninterruptibly();
            WORK.drainPermits();
            ObjectCalls.drainReleases();
        }
    }
}
