// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.util.concurrent.atomic.AtomicBoolean;

/**
 * Logs why a stop kept the interpreter running, through the {@link System.Logger} named {@code
 * tovi.xan.python}: at {@code INFO} the first time in this JVM, at {@code DEBUG} after (a
 * service that restarts its runtime often would otherwise repeat it at each close).
 */
final class StopNotes {
    private static final System.Logger LOGGER = System.getLogger("tovi.xan.python");
    private static final AtomicBoolean SAID = new AtomicBoolean();

    private StopNotes() {}

    /** Logs the note the last stop on this thread held, if any. */
    static void logHeld() {
        String note = NativeCalls.takeStopNote();
        if (note != null) {
            LOGGER.log(SAID.getAndSet(true) ? System.Logger.Level.DEBUG
                    : System.Logger.Level.INFO, note);
        }
    }
}
