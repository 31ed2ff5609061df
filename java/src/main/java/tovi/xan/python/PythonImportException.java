// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.util.List;

/**
 * The module of a function could not be imported: it is missing, or raised while it ran (the
 * Python type says which, e.g. {@code ModuleNotFoundError}). For a missing module the exception
 * names the directories searched ({@link #searchPath()}), and {@link #getMessage()} lists them
 * after its first line.
 */
public class PythonImportException extends PythonException {
    private static final long serialVersionUID = 1L;

    /** The sys.path entries searched, in order; empty when not known. */
    private final List<String> searchPath;

    /**
     * Makes the exception.
     *
     * @param pythonType the Python exception's class name
     * @param pythonMessage {@code str()} of the exception, possibly empty
     * @param pythonTraceback the formatted traceback, or empty
     */
    public PythonImportException(
            String pythonType, String pythonMessage, String pythonTraceback) {
        this(pythonType, pythonMessage, pythonTraceback, List.of());
    }

    /**
     * Makes the exception for a module that was looked for in {@code searchPath}.
     *
     * @param pythonType the Python exception's class name
     * @param pythonMessage {@code str()} of the exception, possibly empty
     * @param pythonTraceback the formatted traceback, or empty
     * @param searchPath the entries of Python's {@code sys.path} when the import failed, in
     *     order (none null)
     */
    public PythonImportException(String pythonType, String pythonMessage,
            String pythonTraceback, List<String> searchPath) {
        super(pythonType, pythonMessage, pythonTraceback);
        this.searchPath = List.copyOf(searchPath);
    }

    // The natives' way in.
    private PythonImportException(String pythonType, String pythonMessage,
            String pythonTraceback, String[] searchPath) {
        this(pythonType, pythonMessage, pythonTraceback, List.of(searchPath));
    }

    /**
     * The directories Python searched for the module: its {@code sys.path} at the failed
     * import ({@code ""} is the working directory). Add one with {@link
     * RuntimeConfig.Builder#moduleDirectory(java.nio.file.Path)}, or install the package in
     * the runtime's virtual environment.
     *
     * @return an unmodifiable list, empty when the module raised as it ran
     */
    public List<String> searchPath() {
        return searchPath;
    }

    /**
     * {@code Type: message}, then for a missing module a line naming the directories searched,
     * then the traceback when there is one.
     *
     * @return the description
     */
    @Override
    public String getMessage() {
        String text = super.getMessage();
        if (searchPath.isEmpty()) {
            return text;
        }
        int end = text.indexOf('\n');
        String searched = "\nsys.path searched, in order: " + String.join(", ", searchPath);
        return end < 0 ? text + searched : text.substring(0, end) + searched + text.substring(end);
    }
}
