// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.Objects;

/**
 * Keyword arguments of a Python call. Passed as the last argument of {@link
 * PythonObject#call(Object...)} or {@link PythonObject#callMethod(String, Object...)}, its
 * entries become the call's keyword arguments, in their order:
 *
 * <pre>{@code
 * model.callMethod("fit", x, Kwargs.of("epochs", 3, "verbose", false));  // fit(x, epochs=3, verbose=False)
 * }</pre>
 *
 * <p>Immutable and thread-safe; the values are converted by the value mapping at each call,
 * like positional arguments.
 */
public final class Kwargs {
    final String[] names;
    final Object[] values;

    private Kwargs(String[] names, Object[] values) {
        this.names = names;
        this.values = values;
    }

    /**
     * Keyword arguments from names and values one after another.
     *
     * @param namesAndValues {@code name1, value1, name2, value2, ...}: each name a non-null
     *     {@code String}, each value anything the value mapping takes
     * @return the keyword arguments
     * @throws IllegalArgumentException when the count is odd, a name is no {@code String}, or a
     *     name comes twice
     */
    public static Kwargs of(Object... namesAndValues) {
        Objects.requireNonNull(namesAndValues, "namesAndValues");
        if (namesAndValues.length % 2 != 0) {
            throw new IllegalArgumentException(
                    "Kwargs.of takes names and values in pairs, not " + namesAndValues.length
                    + " items");
        }
        Map<String, Object> entries = new LinkedHashMap<>();
        for (int i = 0; i < namesAndValues.length; i += 2) {
            Object name = namesAndValues[i];
            if (!(name instanceof String)) {
                throw new IllegalArgumentException("keyword name " + (i / 2) + " is "
                        + (name == null ? "null" : name.getClass().getName()) + ", not a String");
            }
            if (entries.containsKey(name)) {
                throw new IllegalArgumentException("keyword " + name + " given twice");
            }
            entries.put((String) name, namesAndValues[i + 1]);
        }
        return of(entries);
    }

    /**
     * Keyword arguments from the entries of a map, in its iteration order.
     *
     * @param entries the names (non-null) and values; read once, now
     * @return the keyword arguments
     */
    public static Kwargs of(Map<String, ?> entries) {
        Objects.requireNonNull(entries, "entries");
        String[] names = new String[entries.size()];
        Object[] values = new Object[names.length];
        int i = 0;
        for (Map.Entry<String, ?> entry : entries.entrySet()) {
            names[i] = Objects.requireNonNull(entry.getKey(), "a keyword name");
            values[i] = entry.getValue();
            ++i;
        }
        return new Kwargs(names, values);
    }

    /**
     * The keyword arguments as a map.
     *
     * @return an unmodifiable map of the names to the values, in order
     */
    public Map<String, Object> asMap() {
        Map<String, Object> map = new LinkedHashMap<>();
        for (int i = 0; i < names.length; ++i) {
            map.put(names[i], values[i]);
        }
        return Collections.unmodifiableMap(map);
    }

    @Override
    public String toString() {
        return "Kwargs" + asMap();
    }
}
