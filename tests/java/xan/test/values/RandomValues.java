// SPDX-License-Identifier: Apache-2.0
package xan.test.values;

import java.math.BigDecimal;
import java.math.BigInteger;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Collection;
import java.util.Collections;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.LinkedList;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.SplittableRandom;
import java.util.TreeMap;
import java.util.TreeSet;
import java.util.function.Supplier;

/**
 * Random Java values over the whole of the value mapping, edge values favoured: every boxed
 * kind, BigInteger and BigDecimal of any size, text with U+0000, surrogate pairs and lone
 * surrogates, every primitive array and T[][] (ragged, null rows, no rows), Object[], lists,
 * collections, sets and maps of many classes, keys of one convertible kind per map, and
 * containers shared by several places. One generator per case, from the case's seed.
 */
public final class RandomValues {
    private final SplittableRandom random;
    private final List<Object> made = new ArrayList<>();  // containers to share again

    private RandomValues(long seed) {
        random = new SplittableRandom(seed);
    }

    /** A value nested at most {@code depth} containers deep. */
    public static Object make(long seed, int depth) {
        return new RandomValues(seed).value(depth);
    }

    private boolean chance(int percent) {
        return random.nextInt(100) < percent;
    }

    private Object value(int depth) {
        if (depth > 0 && !made.isEmpty() && chance(4)) return made.get(random.nextInt(made.size()));
        int choice = random.nextInt(depth > 0 ? 100 : 60);
        if (choice < 3) return null;
        if (choice < 6) return random.nextBoolean();
        if (choice < 9) return (byte) random.nextInt();
        if (choice < 12) return (short) random.nextInt();
        if (choice < 16) return (int) longValue();
        if (choice < 21) return longValue();
        if (choice < 24) return bigInteger();
        if (choice < 27) return (float) doubleValue();
        if (choice < 33) return doubleValue();
        if (choice < 36) return bigDecimal();
        if (choice < 39) return character();
        if (choice < 46) return text();
        if (choice < 49) return bytes();
        if (choice < 60) return primitiveArray();
        Object container;
        if (choice < 68) {
            container = matrix();
        } else if (choice < 76) {
            container = objectArray(depth - 1);
        } else if (choice < 86) {
            container = collection(depth - 1);
        } else if (choice < 91) {
            container = set();
        } else {
            container = map(depth - 1);
        }
        made.add(container);
        return container;
    }

    private long longValue() {
        final long[] edges = {Long.MIN_VALUE, Long.MIN_VALUE + 1, Integer.MIN_VALUE - 1L, Integer.MIN_VALUE,
            -1, 0, 1, Integer.MAX_VALUE, Integer.MAX_VALUE + 1L, (1L << 53) + 1, Long.MAX_VALUE};
        switch (random.nextInt(3)) {
            case 0: return edges[random.nextInt(edges.length)];
            case 1: return random.nextLong();
            default: return random.nextLong() >> random.nextInt(64);
        }
    }

    private double doubleValue() {
        final double[] edges = {0.0, -0.0, Double.POSITIVE_INFINITY, Double.NEGATIVE_INFINITY, Double.NaN,
            Double.MIN_VALUE, -Double.MIN_NORMAL, Double.MAX_VALUE, 0.1, 1.0, Float.MAX_VALUE, Float.MIN_VALUE};
        switch (random.nextInt(3)) {
            case 0: return edges[random.nextInt(edges.length)];
            case 1: return Double.longBitsToDouble(random.nextLong());
            default: return (random.nextInt(4001) - 2000) / 16.0;
        }
    }

    private BigInteger bigInteger() {
        if (chance(30)) {
            final String[] edges = {"9223372036854775807", "9223372036854775808", "-9223372036854775808",
                "-9223372036854775809", "18446744073709551616", "0"};
            return new BigInteger(edges[random.nextInt(edges.length)]);
        }
        BigInteger magnitude = new BigInteger(1 + random.nextInt(200), new java.util.Random(random.nextLong()));
        return random.nextBoolean() ? magnitude.negate() : magnitude;
    }

    private BigDecimal bigDecimal() {
        BigInteger unscaled = new BigInteger(random.nextInt(120), new java.util.Random(random.nextLong()));
        if (random.nextBoolean()) unscaled = unscaled.negate();
        int scale = chance(10) ? random.nextInt() / 2 : random.nextInt(-40, 41);
        return new BigDecimal(unscaled, scale);
    }

    private char character() {
        final char[] edges = {0, 0x7f, 0xe9, 0xd800, 0xdbff, 0xdc00, 0xdfff, 0xfeff, 0xffff};
        return chance(50) ? edges[random.nextInt(edges.length)] : (char) random.nextInt(0x10000);
    }

    private String text() {
        StringBuilder out = new StringBuilder();
        for (int n = random.nextInt(9); n > 0; --n) {
            switch (random.nextInt(6)) {
                case 0: out.append((char) (0x20 + random.nextInt(95))); break;
                case 1: out.append((char) random.nextInt(32)); break;
                case 2: out.append((char) (0x80 + random.nextInt(0x780))); break;
                case 3: out.appendCodePoint(0x10000 + random.nextInt(0x100000)); break;
                default: out.append(character()); break;
            }
        }
        return out.toString();
    }

    private byte[] bytes() {
        byte[] items = new byte[random.nextInt(7)];
        random.nextBytes(items);
        return items;
    }

    // One of boolean[], short[], int[], long[], float[], double[] of `length` items.
    private Object primitiveArray(int kind, int length) {
        switch (kind) {
            case 0: { boolean[] a = new boolean[length]; for (int i = 0; i < length; ++i) a[i] = random.nextBoolean(); return a; }
            case 1: { short[] a = new short[length]; for (int i = 0; i < length; ++i) a[i] = (short) longValue(); return a; }
            case 2: { int[] a = new int[length]; for (int i = 0; i < length; ++i) a[i] = (int) longValue(); return a; }
            case 3: { long[] a = new long[length]; for (int i = 0; i < length; ++i) a[i] = longValue(); return a; }
            case 4: { float[] a = new float[length]; for (int i = 0; i < length; ++i) a[i] = (float) doubleValue(); return a; }
            default: { double[] a = new double[length]; for (int i = 0; i < length; ++i) a[i] = doubleValue(); return a; }
        }
    }

    private Object primitiveArray() {
        return primitiveArray(random.nextInt(6), random.nextInt(7));
    }

    // A T[][] of a primitive T: rectangular half the time, else ragged with null rows.
    private Object matrix() {
        int kind = random.nextInt(7);
        int rows = random.nextInt(5);
        int columns = random.nextInt(5);
        boolean rectangular = chance(50);
        Object[] matrix;
        switch (kind) {
            case 0: matrix = new boolean[rows][]; break;
            case 1: matrix = new short[rows][]; break;
            case 2: matrix = new int[rows][]; break;
            case 3: matrix = new long[rows][]; break;
            case 4: matrix = new float[rows][]; break;
            case 5: matrix = new double[rows][]; break;
            default: matrix = new byte[rows][]; break;
        }
        for (int r = 0; r < rows; ++r) {
            if (!rectangular && chance(20)) continue;
            int length = rectangular ? columns : random.nextInt(5);
            matrix[r] = kind == 6 ? bytesOf(length) : primitiveArray(kind, length);
        }
        return matrix;
    }

    private byte[] bytesOf(int length) {
        byte[] items = new byte[length];
        random.nextBytes(items);
        return items;
    }

    private Object objectArray(int depth) {
        int length = random.nextInt(5);
        switch (random.nextInt(3)) {
            case 0: {
                String[] items = new String[length];
                for (int i = 0; i < length; ++i) items[i] = chance(10) ? null : text();
                return items;
            }
            case 1: {
                Long[][] items = new Long[length][];
                for (int i = 0; i < length; ++i) {
                    items[i] = new Long[random.nextInt(3)];
                    for (int k = 0; k < items[i].length; ++k) items[i][k] = longValue();
                }
                return items;
            }
            default: {
                Object[] items = new Object[length];
                for (int i = 0; i < length; ++i) items[i] = value(depth);
                return items;
            }
        }
    }

    private Collection<Object> collection(int depth) {
        int length = random.nextInt(6);
        List<Object> items = new ArrayList<>();
        for (int i = 0; i < length; ++i) items.add(value(depth));
        switch (random.nextInt(4)) {
            case 0: return items;
            case 1: return new LinkedList<>(items);
            case 2: return Collections.unmodifiableList(items);
            default: {
                items.removeIf(item -> item == null);  // an ArrayDeque holds no null
                return new ArrayDeque<>(items);
            }
        }
    }

    // Keys and set items of one kind, so that none two become equal in Python
    // (1 and 1L, "a" and 'a', 0.0 and -0.0 would).
    private Supplier<Object> keyKind() {
        switch (random.nextInt(8)) {
            case 0: return this::longValue;
            case 1: return () -> (int) longValue();
            case 2: return this::text;
            case 3: return this::character;
            case 4: return () -> { double d = doubleValue(); return d == 0 ? 0.0 : d; };
            case 5: return this::bigInteger;
            case 6: return () -> {
                List<Object> key = new ArrayList<>();
                for (int n = random.nextInt(3); n > 0; --n) key.add(longValue());
                return key;
            };
            default: return () -> {
                Set<Object> key = new HashSet<>();
                for (int n = random.nextInt(3); n > 0; --n) key.add(text());
                return key;
            };
        }
    }

    private Set<Object> set() {
        Supplier<Object> kind = keyKind();
        Set<Object> items = random.nextBoolean() ? new HashSet<>() : new LinkedHashSet<>();
        for (int n = random.nextInt(6); n > 0; --n) items.add(kind.get());
        if (chance(10)) items.add(null);
        return items;
    }

    private Map<Object, Object> map(int depth) {
        if (chance(20)) {
            Map<Object, Object> sorted = new TreeMap<>();
            for (int n = random.nextInt(6); n > 0; --n) sorted.put(text(), value(depth));
            return sorted;
        }
        Supplier<Object> kind = keyKind();
        Map<Object, Object> map = random.nextBoolean() ? new HashMap<>() : new LinkedHashMap<>();
        for (int n = random.nextInt(6); n > 0; --n) map.put(kind.get(), value(depth));
        if (chance(5)) map.put(null, value(depth));
        return map;
    }
}
