package tovi.xan.model.common;

import java.util.HashMap;
import java.util.Objects;

/**
 * Calls a function of a Python module found on {@code XAN_PKGS} and returns the dict it gives
 * back as a {@code HashMap}. Safe to use from any number of threads at once; the calls take
 * turns on the interpreter lock.
 *
 * <p>Argument values that cross: {@code Integer}, {@code Double}, {@code String},
 * {@code Boolean}, {@code Character} (as its code unit), {@code double[]}, {@code int[]},
 * {@code double[][]}, {@code int[][]}, and null (as None); entries of other kinds are left out.
 * Result values: bool as {@code Boolean}, int as {@code Long}, float as {@code Double}, str as
 * {@code String}, a list of floats as {@code Double[]}, a list of float lists as
 * {@code Double[][]}, a dict as a nested {@code HashMap}; anything else arrives as null.
 *
 * <p>Every Python error arrives as a {@link PythonException}. A Java error raised while the
 * result is built (e.g. {@code OutOfMemoryError}) arrives as itself.
 */
public final class PythonModel {
    static {
        System.loadLibrary("xanpy_caller");
    }

    private PythonModel() {}

    /**
     * Returns {@code module.function(args)}, which must be a dict.
     *
     * @throws IllegalStateException when the interpreter does not run
     * @throws PythonException for every Python error
     */
    public static HashMap<String, Object> call(
            String module, String function, HashMap<String, Object> args) {
        return invoke(
                Objects.requireNonNull(module, "module"),
                Objects.requireNonNull(function, "function"),
                Objects.requireNonNull(args, "args"),
                null);
    }

    /**
     * Returns {@code module.function(args, matrix)}, the matrix passed as a list of lists of
     * floats (a null row as None); the result must be a dict.
     *
     * @throws IllegalStateException when the interpreter does not run
     * @throws PythonException for every Python error
     */
    public static HashMap<String, Object> call(
            String module, String function, HashMap<String, Object> args, double[][] matrix) {
        return invoke(
                Objects.requireNonNull(module, "module"),
                Objects.requireNonNull(function, "function"),
                Objects.requireNonNull(args, "args"),
                Objects.requireNonNull(matrix, "matrix"));
    }

    // matrix null: the function is called with args alone.
    private static native HashMap<String, Object> invoke(
            String module, String function, HashMap<String, Object> args, double[][] matrix);
}
