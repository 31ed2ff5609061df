// SPDX-License-Identifier: Apache-2.0
package xan.test.values;

import java.lang.reflect.Array;
import java.math.BigDecimal;
import java.math.BigInteger;
import java.util.ArrayList;
import java.util.Collection;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * Renders any value a conversion may give as one exact line, for tests to compare. Every class
 * shows, so a Long never passes for an Integer nor an ArrayList for a LinkedList: {@code null},
 * {@code true}, {@code (byte)5}, {@code (short)5}, {@code (int)5}, {@code 5L}, {@code
 * BigInteger(5)}, {@code 0.1f}, {@code -0.0d}, {@code BigDecimal(1.50)}, {@code 'x'}, {@code
 * "text"} (code units outside printable ASCII as \\uXXXX), {@code int[]{1, 2}}, {@code
 * String[]{"a"}}, {@code ArrayList[1L, 2L]}, {@code HashSet{...}} and {@code HashMap{k=v, ...}}
 * (items sorted by their rendering), {@code <class name>} for anything else.
 */
public final class Show {
    private Show() {}

    public static String show(Object value) {
        StringBuilder out = new StringBuilder();
        append(out, value);
        return out.toString();
    }

    private static void append(StringBuilder out, Object value) {
        if (value == null) {
            out.append("null");
        } else if (value instanceof Boolean) {
            out.append(value);
        } else if (value instanceof Byte) {
            out.append("(byte)").append(value);
        } else if (value instanceof Short) {
            out.append("(short)").append(value);
        } else if (value instanceof Integer) {
            out.append("(int)").append(value);
        } else if (value instanceof Long) {
            out.append(value).append('L');
        } else if (value instanceof Float) {
            out.append(value).append('f');
        } else if (value instanceof Double) {
            out.append(value).append('d');
        } else if (value instanceof BigInteger) {
            out.append("BigInteger(").append(value).append(')');
        } else if (value instanceof BigDecimal) {
            out.append("BigDecimal(").append(value).append(')');
        } else if (value instanceof Character) {
            out.append('\'');
            escape(out, value.toString());
            out.append('\'');
        } else if (value instanceof String) {
            out.append('"');
            escape(out, (String) value);
            out.append('"');
        } else if (value.getClass().isArray()) {
            out.append(value.getClass().getComponentType().getSimpleName()).append("[]{");
            for (int i = 0; i < Array.getLength(value); ++i) {
                if (i > 0) out.append(", ");
                append(out, Array.get(value, i));
            }
            out.append('}');
        } else if (value instanceof Map) {
            List<String> entries = new ArrayList<>();
            for (Map.Entry<?, ?> entry : ((Map<?, ?>) value).entrySet()) {
                entries.add(show(entry.getKey()) + "=" + show(entry.getValue()));
            }
            sorted(out, value, entries, '{', '}');
        } else if (value instanceof Collection) {
            List<String> items = new ArrayList<>();
            for (Object item : (Collection<?>) value) items.add(show(item));
            if (value instanceof Set) {
                sorted(out, value, items, '{', '}');
            } else {
                out.append(value.getClass().getSimpleName()).append('[').append(String.join(", ", items)).append(']');
            }
        } else {
            out.append('<').append(value.getClass().getName()).append('>');
        }
    }

    private static void sorted(StringBuilder out, Object value, List<String> items, char open, char close) {
        items.sort(null);
        out.append(value.getClass().getSimpleName()).append(open).append(String.join(", ", items)).append(close);
    }

    private static void escape(StringBuilder out, String text) {
        for (int i = 0; i < text.length(); ++i) {
            char c = text.charAt(i);
            if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"' && c != '\'') {
                out.append(c);
            } else {
                out.append(String.format("\\u%04x", (int) c));
            }
        }
    }
}
