// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.util.Arrays;
import java.util.Map;

/**
 * A map of String keys to flat values (null, Boolean, Character, String, and the boxed
 * primitive numbers), as a feature map usually is, laid out in four arrays: the natives then
 * read the whole map in four bulk copies instead of a dozen JNI calls per entry. The dict made
 * from it is the one the value mapping makes from the map itself.
 */
final class FlatMap {
    static final byte NULL = 0;
    static final byte FALSE = 1;
    static final byte TRUE = 2;
    /** Byte, Short, Integer, Long: {@link #numbers} holds the value. */
    static final byte INTEGRAL = 3;
    /** Float, Double: {@link #numbers} holds the raw bits of the double value. */
    static final byte REAL = 4;
    /** String, Character: the value's text follows its key's in {@link #text}. */
    static final byte TEXT = 5;

    /** The most UTF-16 units one array of text holds here. */
    private static final int MAX_TEXT = Integer.MAX_VALUE - 8;

    /** Entries laid out, in the map's iteration order. */
    final int count;
    /** The keys' UTF-16 units and those of TEXT values, entry by entry. */
    final char[] text;
    /** Where each piece of {@link #text} ends: the key's, then for TEXT the value's. */
    final int[] ends;
    /** By entry, as its kind says. */
    final long[] numbers;
    /** By entry: NULL ... TEXT. */
    final byte[] kinds;

    private FlatMap(int count, char[] text, int[] ends, long[] numbers, byte[] kinds) {
        this.count = count;
        this.text = text;
        this.ends = ends;
        this.numbers = numbers;
        this.kinds = kinds;
    }

    /**
     * The map laid out, or null when a key is no String or a value is not flat (the natives
     * then read the map itself). Iterates the map once.
     */
    static FlatMap of(Map<?, ?> map) {
        final int size = map.size();
        char[] text = new char[16 * size];
        int[] ends = new int[2 * size];
        long[] numbers = new long[size];
        byte[] kinds = new byte[size];
        int count = 0;
        int used = 0;
        int piece = 0;
        for (Map.Entry<?, ?> entry : map.entrySet()) {
            if (count == size || !(entry.getKey() instanceof String)) {
                return null;  // grew meanwhile, or a key the natives must look at
            }
            Object value = entry.getValue();
            String valueText = null;
            byte kind;
            long number = 0;
            if (value == null) {
                kind = NULL;
            } else if (value instanceof Double || value instanceof Float) {
                kind = REAL;
                number = Double.doubleToRawLongBits(((Number) value).doubleValue());
            } else if (value instanceof Integer || value instanceof Long || value instanceof Short
                    || value instanceof Byte) {
                kind = INTEGRAL;
                number = ((Number) value).longValue();
            } else if (value instanceof Boolean) {
                kind = (Boolean) value ? TRUE : FALSE;
            } else if (value instanceof String) {
                kind = TEXT;
                valueText = (String) value;
            } else if (value instanceof Character) {
                kind = TEXT;
                valueText = String.valueOf((char) (Character) value);
            } else {
                return null;
            }
            String key = (String) entry.getKey();
            long needed = (long) used + key.length()
                    + (valueText != null ? valueText.length() : 0);
            if (needed > MAX_TEXT) {
                return null;
            }
            if (needed > text.length) {
                text = Arrays.copyOf(text, (int) Math.min(MAX_TEXT, Math.max(needed, 2L * text.length)));
            }
            key.getChars(0, key.length(), text, used);
            used += key.length();
            ends[piece++] = used;
            if (valueText != null) {
                valueText.getChars(0, valueText.length(), text, used);
                used += valueText.length();
                ends[piece++] = used;
            }
            numbers[count] = number;
            kinds[count] = kind;
            ++count;
        }
        return new FlatMap(count, text, ends, numbers, kinds);
    }
}
