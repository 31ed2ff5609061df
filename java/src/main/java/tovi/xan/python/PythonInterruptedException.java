// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

/**
 * A call whose Python code was interrupted because its calling Java thread was interrupted
 * ({@link Thread#interrupt()}) while the call ran, or was interrupted already when the call
 * began, or because {@link PythonRuntime#close(java.time.Duration)} gave up waiting for it. The
 * Python code raised {@code xanpy.Interrupted} (a {@code KeyboardInterrupt}) at its next
 * bytecode; the type, message and traceback are those of the exception that ended the call.
 * The calling thread's interrupt status is set when this is thrown for its interrupt.
 *
 * <p>Python code inside a C function that does not return to Python (a long numpy or
 * scikit-learn computation, a blocking read, a wait on a lock) sees the interrupt only once that
 * function returns; {@code time.sleep} ends early.
 */
public class PythonInterruptedException extends PythonException {
    private static final long serialVersionUID = 1L;

    /**
     * Makes the exception for one interrupted call.
     *
     * @param pythonType the Python exception's class, e.g. {@code xanpy.Interrupted}
     * @param pythonMessage {@code str()} of the exception, possibly empty
     * @param pythonTraceback the traceback as Python prints it, or empty when there is none
     */
    public PythonInterruptedException(String pythonType, String pythonMessage,
            String pythonTraceback) {
        super(pythonType, pythonMessage, pythonTraceback);
    }
}
