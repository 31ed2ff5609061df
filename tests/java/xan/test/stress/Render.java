// SPDX-License-Identifier: Apache-2.0
package xan.test.stress;

import java.util.HashMap;
import java.util.Map;
import java.util.TreeMap;

/**
 * Renders what a Python -> Java conversion produced as one canonical line, so that a test can
 * compare it with a rendering of what it expects. Classes are exact, so a Long never passes for
 * an Integer nor a subclass for its base.
 *
 * <ul>
 *   <li>null: {@code n}; Boolean: {@code B1} or {@code B0}; Long: {@code L} and its decimal value;
 *   <li>Double: {@code D} and the 16 hex digits of its raw bits, or {@code Dnan} for any NaN;
 *   <li>String: {@code S"..."} holding 4 hex digits per UTF-16 code unit;
 *   <li>Double[]: {@code D[a,b]}; Double[][]: {@code DD[row,row]} (a null row is {@code n});
 *   <li>HashMap: {@code {key:value,...}}, keys rendered like values and sorted by that text;
 *   <li>any other class: {@code <class name>}.
 * </ul>
 */
public final class Render {
    private static final char[] HEX = "0123456789abcdef".toCharArray();

    private Render() {}

    public static String render(Object value) {
        StringBuilder out = new StringBuilder();
        append(out, value);
        return out.toString();
    }

    private static void append(StringBuilder out, Object value) {
        if (value == null) {
            out.append('n');
        } else if (value.getClass() == Boolean.class) {
            out.append((Boolean) value ? "B1" : "B0");
        } else if (value.getClass() == Long.class) {
            out.append('L').append((long) (Long) value);
        } else if (value.getClass() == Double.class) {
            double number = (Double) value;
            out.append('D');
            if (Double.isNaN(number)) {
                out.append("nan");
            } else {
                hex(out, Double.doubleToRawLongBits(number), 16);
            }
        } else if (value.getClass() == String.class) {
            String text = (String) value;
            out.append("S\"");
            for (int i = 0; i < text.length(); ++i) hex(out, text.charAt(i), 4);
            out.append('"');
        } else if (value.getClass() == Double[].class) {
            out.append('D');
            items(out, (Object[]) value);
        } else if (value.getClass() == Double[][].class) {
            out.append("DD");
            items(out, (Object[]) value);
        } else if (value.getClass() == HashMap.class) {
            TreeMap<String, String> sorted = new TreeMap<>();
            for (Map.Entry<?, ?> entry : ((Map<?, ?>) value).entrySet()) {
                sorted.put(render(entry.getKey()), render(entry.getValue()));
            }
            out.append('{');
            boolean first = true;
            for (Map.Entry<String, String> entry : sorted.entrySet()) {
                if (!first) out.append(',');
                first = false;
                out.append(entry.getKey()).append(':').append(entry.getValue());
            }
            out.append('}');
        } else {
            out.append('<').append(value.getClass().getName()).append('>');
        }
    }

    private static void items(StringBuilder out, Object[] items) {
        out.append('[');
        for (int i = 0; i < items.length; ++i) {
            if (i > 0) out.append(',');
            append(out, items[i]);
        }
        out.append(']');
    }

    private static void hex(StringBuilder out, long bits, int digits) {
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
            out.append(HEX[(int) (bits >>> shift) & 0xf]);
        }
    }
}
