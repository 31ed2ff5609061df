// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

/**
 * A Python error raised by a call, with the Python exception's type, message and traceback.
 *
 * <p>{@link #getMessage()} reads {@code Type: message}, followed by the traceback when there is
 * one. Subclasses say what failed where the caller may want to act differently.
 */
public class PythonException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    /** The Python exception's class name. */
    private final String pythonType;
    /** {@code str()} of the Python exception. */
    private final String pythonMessage;
    /** The formatted traceback, or empty. */
    private final String pythonTraceback;

    /**
     * Makes the exception for one Python error.
     *
     * @param pythonType the Python exception's class, e.g. {@code ValueError} or {@code
     *     mymodel.ScoringError}
     * @param pythonMessage {@code str()} of the exception, possibly empty
     * @param pythonTraceback the traceback as Python prints it, or empty when there is none
     */
    public PythonException(String pythonType, String pythonMessage, String pythonTraceback) {
        super(describe(pythonType, pythonMessage, pythonTraceback));
        this.pythonType = pythonType;
        this.pythonMessage = pythonMessage;
        this.pythonTraceback = pythonTraceback;
    }

    /**
     * The Python exception's class: its name for built-in ones ({@code ValueError}), else
     * qualified by its module ({@code mymodel.ScoringError}).
     *
     * @return the type name
     */
    public String pythonType() {
        return pythonType;
    }

    /**
     * The Python exception's message.
     *
     * @return {@code str()} of the exception, possibly empty
     */
    public String pythonMessage() {
        return pythonMessage;
    }

    /**
     * The traceback as Python prints it, chained exceptions included.
     *
     * @return the formatted traceback, or empty when the error came without one
     */
    public String pythonTraceback() {
        return pythonTraceback;
    }

    private static String describe(String type, String message, String traceback) {
        StringBuilder text = new StringBuilder(String.valueOf(type));
        if (message != null && !message.isEmpty()) {
            text.append(": ").append(message);
        }
        if (traceback != null && !traceback.isEmpty()) {
            text.append('\n').append(traceback.stripTrailing());
        }
        return text.toString();
    }
}
