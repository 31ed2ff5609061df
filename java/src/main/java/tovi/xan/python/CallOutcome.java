// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.util.Locale;

/** How a call of a {@link PythonFunction} ended, as {@link CallCounts} counts it. */
public enum CallOutcome {
    /** The call returned a result. */
    SUCCESS,
    /** The Python function raised ({@link PythonException}, not a conversion failure). */
    PYTHON_ERROR,
    /** A value had no mapping either way ({@link ValueConversionException}). */
    CONVERSION_ERROR,
    /** The runtime refused the call: it was closed ({@code IllegalStateException}). */
    REFUSED,
    /** Anything else the call threw, e.g. an {@code OutOfMemoryError}. */
    ERROR;

    private final String tag = name().toLowerCase(Locale.ROOT);

    /**
     * The outcome's name as a metrics tag takes it.
     *
     * @return e.g. {@code success}, {@code python_error}
     */
    public String tag() {
        return tag;
    }

    /** The outcome of a call that threw {@code thrown}. */
    static CallOutcome of(Throwable thrown) {
        if (thrown instanceof ValueConversionException) {
            return CONVERSION_ERROR;
        }
        if (thrown instanceof PythonException) {
            return PYTHON_ERROR;
        }
        return thrown instanceof IllegalStateException ? REFUSED : ERROR;
    }
}
