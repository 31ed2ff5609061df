// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

/**
 * A call of a handle made by {@link PythonFunction#withTimeout(java.time.Duration)} whose
 * deadline passed: its Python code was interrupted as {@link PythonInterruptedException} says,
 * and the calling thread's interrupt status is left as it was.
 */
public class PythonTimeoutException extends PythonException {
    private static final long serialVersionUID = 1L;

    /**
     * Makes the exception for one call past its deadline.
     *
     * @param pythonType the Python exception's class, e.g. {@code xanpy.Interrupted}
     * @param pythonMessage {@code str()} of the exception, possibly empty
     * @param pythonTraceback the traceback as Python prints it, or empty when there is none
     */
    public PythonTimeoutException(String pythonType, String pythonMessage,
            String pythonTraceback) {
        super(pythonType, pythonMessage, pythonTraceback);
    }
}
