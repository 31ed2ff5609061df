// SPDX-License-Identifier: Apache-2.0
package xan.test.values;

import java.math.BigDecimal;
import java.math.BigInteger;
import java.time.DayOfWeek;
import java.util.AbstractList;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.LinkedList;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.Set;
import java.util.TreeMap;
import java.util.TreeSet;

/** The Java values of the value tests, by name. */
public final class Rows {
    private Rows() {}

    /** The value called {@code name}; IllegalArgumentException for an unknown name. */
    public static Object make(String name) {
        switch (name) {
            case "null": return null;
            case "long[] in a list":
                return new ArrayList<>(List.of(new long[] {1L << 40, 1L << 41, 1L << 42}));
            case "Boolean true": return Boolean.TRUE;
            case "Boolean false": return Boolean.FALSE;
            case "Byte": return (byte) -128;
            case "Short": return (short) 32767;
            case "Integer": return Integer.MIN_VALUE;
            case "Long": return Long.MIN_VALUE;
            case "BigInteger in 64 bits": return BigInteger.valueOf(Long.MAX_VALUE);
            case "BigInteger 2**63": return BigInteger.ONE.shiftLeft(63);
            case "BigInteger beyond": return new BigInteger("-18446744073709551617");
            case "Float": return 0.1f;
            case "Double -0.0": return -0.0;
            case "Double NaN": return Double.NaN;
            case "Double infinity": return Double.NEGATIVE_INFINITY;
            case "BigDecimal": return new BigDecimal("-1.2300E-7");
            case "BigDecimal scale": return new BigDecimal("123.4500");
            case "BigDecimal huge exponent": return new BigDecimal("1E+2147483647");
            case "Character": return '\u00e9';
            case "Character surrogate": return '\ud800';
            case "String": return "a\u0000\ud83d\ude00\udc00z";
            case "String empty": return "";
            case "byte[]": return new byte[] {-128, 0, 127};
            case "boolean[]": return new boolean[] {true, false};
            case "short[]": return new short[] {Short.MIN_VALUE, 2};
            case "int[]": return new int[] {Integer.MAX_VALUE, -1};
            case "long[]": return new long[] {Long.MIN_VALUE, 0};
            case "float[]": return new float[] {0.5f, -0.0f, Float.MAX_VALUE};
            case "double[]": return new double[] {Double.POSITIVE_INFINITY, Double.MIN_VALUE};
            case "double[] empty": return new double[0];
            case "double[][]": return new double[][] {{1.5, 2.5}, {-3.0, 0.25}};
            case "double[][] ragged": return new double[][] {{1.5}, {}, null};
            case "double[][] no rows": return new double[0][];
            case "int[][] empty rows": return new int[3][0];
            case "long[][]": return new long[][] {{1, 2, 3}};
            case "boolean[][]": return new boolean[][] {{true}, {false}};
            case "byte[][]": return new byte[][] {{1}, null};
            case "double[][][]": return new double[][][] {{{1.0}}, {}};
            case "Object[]": return new Object[] {1L, "s", null};
            case "String[]": return new String[] {"a", "b"};
            case "Integer[][]": return new Integer[][] {{1}, {2, 3}};
            case "ArrayList": return new ArrayList<>(Arrays.asList(1, "x", null, 2.5));
            case "LinkedList": return new LinkedList<>(Arrays.asList((short) 1, 'c'));
            case "ArrayDeque": return new ArrayDeque<>(Arrays.asList("first", "second"));
            case "List.of": return List.of(List.of(), List.of(true));
            case "HashSet": return new HashSet<>(Arrays.asList("a", "b"));
            case "TreeSet": return new TreeSet<>(Arrays.asList(2, 1));
            case "Set of lists": return new HashSet<>(Arrays.asList(List.of(1L, 2L), List.of()));
            case "Set of sets": return Set.of(Set.of("x"));
            case "Set of int[]": return Set.of((Object) new int[] {1, 2});
            case "HashMap": return map("a", 1, "b", "x");
            case "TreeMap": return new TreeMap<>(map(2L, "y", 1L, "x"));
            case "LinkedHashMap": return new LinkedHashMap<>(map("z", 1.5f));
            case "Map with list keys": return map(List.of("k", 1L), true, List.of(), false);
            case "Map with set key": return map(Set.of(1), "one");
            case "Map with array key": return map(new long[] {1, 2}, null);
            case "Map with Boolean keys": return map(true, 1, false, 0);
            case "Map with null key": return map(null, null);
            case "Map nested": return map("rows", List.of(map("x", new double[] {0.5}), map("y", new int[][] {{1}})));
            case "Map shared": {
                Map<Object, Object> shared = map("v", 1);
                return new ArrayList<>(Arrays.asList(shared, shared, map("again", shared)));
            }
            case "list shared": {
                List<Object> shared = new ArrayList<>(List.of(1.0));
                return new Object[] {shared, shared};
            }
            case "every kind": return map("l", new ArrayList<>(Arrays.asList(1, "s\ud83d\ude00", 2.5f, null)),
                    "a", new int[] {1, 2}, "m", new double[][] {{0.5}, {1.5}}, "set", new HashSet<>(List.of("x")),
                    "bd", new BigDecimal("1.25"), "bi", BigInteger.TEN.pow(30), "b", new byte[] {1},
                    List.of(1L, 'c'), true);
            // No mapping.
            case "Optional": return map("rows", new ArrayList<>(Arrays.asList(1, 2, 3, Optional.empty())));
            case "char[]": return new char[] {'a'};
            case "enum": return DayOfWeek.MONDAY;
            case "Thread in a map": return map("k", Thread.currentThread());
            case "list in itself": {
                List<Object> list = new ArrayList<>();
                list.add(list);
                return list;
            }
            case "map in itself": {
                Map<Object, Object> outer = new HashMap<>();
                outer.put("inner", List.of(outer));
                return outer;
            }
            case "map as a set item": return Set.of(map("k", 1));
            case "map as a key": return map(map("k", 1), 1);
            case "keys equal in Python": return map(1, "Integer", 1L, "Long");
            case "keys true and 1": return new LinkedHashMap<>(map(true, "Boolean", 1, "Integer"));
            case "items equal in Python": return new LinkedHashSet<>(Arrays.asList(1.0, 1));
            case "deep lists": return deep(1001);
            case "deep lists at the bound": return deep(1000);
            case "toArray throws": return new AbstractList<Object>() {
                @Override public Object get(int index) { return null; }
                @Override public int size() { return 1; }
                @Override public Object[] toArray() { throw new IllegalStateException("toArray failed"); }
            };
            default: throw new IllegalArgumentException(name);
        }
    }

    /** Lists nested `depth` deep: [[[...[]...]]]. */
    static Object deep(int depth) {
        List<Object> list = new ArrayList<>();
        for (int i = 1; i < depth; ++i) {
            List<Object> outer = new ArrayList<>();
            outer.add(list);
            list = outer;
        }
        return list;
    }

    /** A HashMap of the given key, value pairs. */
    static Map<Object, Object> map(Object... pairs) {
        Map<Object, Object> map = new HashMap<>();
        for (int i = 0; i < pairs.length; i += 2) map.put(pairs[i], pairs[i + 1]);
        return map;
    }

}
