// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

/**
 * A value that has no mapping between Java and Python, e.g. a function given to {@code call} that
 * returns no dict; the message names the value ({@code args[2]}, {@code result}).
 */
public class ValueConversionException extends PythonException {
    private static final long serialVersionUID = 1L;

    /**
     * Makes the exception.
     *
     * @param pythonType the Python exception's class name
     * @param pythonMessage {@code str()} of the exception, possibly empty
     * @param pythonTraceback the formatted traceback, or empty
     */
    public ValueConversionException(
            String pythonType, String pythonMessage, String pythonTraceback) {
        super(pythonType, pythonMessage, pythonTraceback);
    }
}
