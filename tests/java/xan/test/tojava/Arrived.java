// SPDX-License-Identifier: Apache-2.0
package xan.test.tojava;

import java.util.HashMap;
import java.util.Map;
import java.util.TreeMap;

/** Renders what a Python -> Java conversion produced, deterministically, for tests to compare. */
public final class Arrived {
    private Arrived() {}

    /**
     * One line for a converted value: null, true/false, 7L (Long), 2.5d (Double), "text" (String,
     * every code unit outside printable ASCII as \\uXXXX), [..] (a Double[] or Double[][]), {k=v, ..}
     * (a HashMap, keys sorted, escaped like strings but unquoted). Any other class shows as
     * <class name>, so a wrong type never passes for a right one.
     */
    public static String describe(Object value) {
        StringBuilder out = new StringBuilder();
        append(out, value);
        return out.toString();
    }

    /**
     * Follows `key` from map to nested map without recursion: "maps=N end=..." where N counts the
     * maps on the way and end describes the last map's value under key ("absent" if it has none).
     */
    public static String chain(Object value, String key) {
        int maps = 0;
        Object at = value;
        while (at != null && at.getClass() == HashMap.class) {
            Map<?, ?> map = (Map<?, ?>) at;
            ++maps;
            if (!map.containsKey(key)) return "maps=" + maps + " end=absent";
            at = map.get(key);
        }
        return "maps=" + maps + " end=" + describe(at);
    }

    /**
     * Follows keys "a" and "b" from map to nested map: "levels=N shared end=..." when at each of the
     * N levels both keys hold the very same map, "levels=N unshared" at the first level where they
     * hold two.
     */
    public static String dag(Object value) {
        int levels = 0;
        Object at = value;
        while (at != null && at.getClass() == HashMap.class && ((Map<?, ?>) at).containsKey("a")) {
            Map<?, ?> map = (Map<?, ?>) at;
            if (map.get("a") != map.get("b")) return "levels=" + levels + " unshared";
            at = map.get("a");
            ++levels;
        }
        return "levels=" + levels + " shared end=" + describe(at);
    }

    private static void append(StringBuilder out, Object value) {
        if (value == null) {
            out.append("null");
        } else if (value instanceof Boolean) {
            out.append(value);
        } else if (value instanceof Long) {
            out.append(value).append('L');
        } else if (value instanceof Double) {
            out.append(value).append('d');
        } else if (value instanceof String) {
            out.append('"');
            escape(out, (String) value);
            out.append('"');
        } else if (value.getClass() == Double[].class || value.getClass() == Double[][].class) {
            Object[] items = (Object[]) value;
            out.append('[');
            for (int i = 0; i < items.length; ++i) {
                if (i > 0) out.append(", ");
                append(out, items[i]);
            }
            out.append(']');
        } else if (value.getClass() == HashMap.class) {
            TreeMap<String, Object> sorted = new TreeMap<>();
            for (Map.Entry<?, ?> e : ((Map<?, ?>) value).entrySet()) {
                if (!(e.getKey() instanceof String)) {
                    out.append("<key of class ").append(e.getKey().getClass().getName()).append('>');
                    return;
                }
                sorted.put((String) e.getKey(), e.getValue());
            }
            out.append('{');
            boolean first = true;
            for (Map.Entry<String, Object> e : sorted.entrySet()) {
                if (!first) out.append(", ");
                first = false;
                escape(out, e.getKey());
                out.append('=');
                append(out, e.getValue());
            }
            out.append('}');
        } else {
            out.append('<').append(value.getClass().getName()).append('>');
        }
    }

    private static void escape(StringBuilder out, String text) {
        for (int i = 0; i < text.length(); ++i) {
            char c = text.charAt(i);
            if (c == '"' || c == '\\') {
                out.append('\\').append(c);
            } else if (c >= 0x20 && c < 0x7f) {
                out.append(c);
            } else {
                out.append(String.format("\\u%04x", (int) c));
            }
        }
    }
}
