// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

/**
 * The module has no callable attribute of the name asked for: {@code AttributeError} when it
 * lacks one, {@code TypeError} when the attribute is not callable.
 */
public class PythonAttributeException extends PythonException {
    private static final long serialVersionUID = 1L;

    /**
     * Makes the exception.
     *
     * @param pythonType the Python exception's class name
     * @param pythonMessage {@code str()} of the exception, possibly empty
     * @param pythonTraceback the formatted traceback, or empty
     */
    public PythonAttributeException(
            String pythonType, String pythonMessage, String pythonTraceback) {
        super(pythonType, pythonMessage, pythonTraceback);
    }
}
