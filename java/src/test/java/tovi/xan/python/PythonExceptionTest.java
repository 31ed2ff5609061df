// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;

import java.util.List;
import java.util.function.Function;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The exceptions' accessors and message; no native code. */
class PythonExceptionTest {
    private static final String TRACEBACK = "Traceback (most recent call last):\n"
            + "  File \"model.py\", line 3, in score\n"
            + "ValueError: bad age\n";

    /** Each exception type by its constructor. */
    private static final List<Function<String[], PythonException>> KINDS = List.of(
            a -> new PythonException(a[0], a[1], a[2]),
            a -> new PythonImportException(a[0], a[1], a[2]),
            a -> new PythonAttributeException(a[0], a[1], a[2]),
            a -> new ValueConversionException(a[0], a[1], a[2]));

    @Test
    void everyKindCarriesTypeMessageAndTraceback() {
        for (Function<String[], PythonException> kind : KINDS) {
            PythonException e = kind.apply(new String[] {"mymodel.ScoringError", "bad age", TRACEBACK});
            assertInstanceOf(RuntimeException.class, e);
            assertEquals("mymodel.ScoringError", e.pythonType());
            assertEquals("bad age", e.pythonMessage());
            assertEquals(TRACEBACK, e.pythonTraceback(), "the traceback is kept as given");
            assertEquals("mymodel.ScoringError: bad age\n" + TRACEBACK.stripTrailing(),
                    e.getMessage(), e.getClass().getName());
        }
    }

    @ParameterizedTest(name = "[{index}] {0} / {1} / {2}")
    @CsvSource(value = {
        "ValueError | bad age | ''          | ValueError: bad age",
        "KeyError   | ''      | ''          | KeyError",
        "KeyError   | ''      | tb\\n       | KeyError\\ntb",
        "OSError    | x       | a\\nb\\n\\n    | OSError: x\\na\\nb",
    }, delimiter = '|')
    void theMessageLeavesOutWhatIsEmpty(String type, String message, String traceback,
            String expected) {
        PythonException e = new PythonException(type, unescape(message), unescape(traceback));
        assertEquals(unescape(expected), e.getMessage());
        assertEquals(unescape(message), e.pythonMessage());
        assertEquals(unescape(traceback), e.pythonTraceback());
    }

    private static String unescape(String text) {
        return text.replace("\\n", "\n");
    }
}
