package tovi.xan.model.common;

/**
 * A Python error raised while calling a model: the import failed, the function is missing or
 * not callable, the function raised, its result was not a dict, or a value did not convert.
 *
 * <p>The message reads {@code Type: message}, followed by the Python traceback when the error
 * came with one.
 */
public class PythonException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    private final String pythonType;
    private final String pythonMessage;
    private final String pythonTraceback;

    /**
     * @param pythonType the exception's class, e.g. {@code ValueError} or {@code mymodel.Error}
     * @param pythonMessage {@code str()} of the exception, possibly empty
     * @param pythonTraceback the traceback as Python prints it, or empty when there was none
     */
    public PythonException(String pythonType, String pythonMessage, String pythonTraceback) {
        super(describe(pythonType, pythonMessage, pythonTraceback));
        this.pythonType = pythonType;
        this.pythonMessage = pythonMessage;
        this.pythonTraceback = pythonTraceback;
    }

    /** The Python exception's class name, qualified by its module unless built in. */
    public String getPythonType() {
        return pythonType;
    }

    /** {@code str()} of the Python exception. */
    public String getPythonMessage() {
        return pythonMessage;
    }

    /** The traceback text, chained exceptions included, or empty. */
    public String getPythonTraceback() {
        return pythonTraceback;
    }

    private static String describe(String type, String message, String traceback) {
        StringBuilder text = new StringBuilder(type);
        if (!message.isEmpty()) {
            text.append(": ").append(message);
        }
        if (!traceback.isEmpty()) {
            text.append('\n').append(traceback.stripTrailing());
        }
        return text.toString();
    }
}
