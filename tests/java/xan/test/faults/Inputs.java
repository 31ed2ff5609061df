// SPDX-License-Identifier: Apache-2.0
package xan.test.faults;

import java.util.HashMap;
import java.util.Map;
import java.util.TreeMap;

/** Inputs for the fault and bad-input tests, built on the Java side. */
public final class Inputs {
    private Inputs() {}

    /**
     * Puts one entry of every value kind into {@code map}, among them texts that need exact
     * UTF-16, null rows, a null value, kinds that are left out, and keys that are null or not
     * Strings. Returns {@code map}.
     */
    public static Map<Object, Object> everyKind(Map<Object, Object> map) {
        map.put("int", 7);
        map.put("int big", 100000);
        map.put("int min", Integer.MIN_VALUE);
        map.put("double", 2.5);
        map.put("nan", Double.NaN);
        map.put("ascii", "x");
        map.put("empty", "");
        map.put("text", "caf\u00e9 \u20ac \ud83d\ude00");
        map.put("lone", "\ud800x\u0000");
        map.put("true", true);
        map.put("false", false);
        map.put("char", 'A');
        map.put("char max", '\uffff');
        map.put("doubles", new double[] {1.5, -2.0});
        map.put("ints", new int[] {1, -2, 100000});
        map.put("matrix", new double[][] {{1.5}, null, {}, {2.0, 3.25}});
        map.put("int matrix", new int[][] {{1, 2}, null, {3}});
        map.put("null", null);
        map.put("long", 7L);
        map.put("nested", new HashMap<Object, Object>());
        map.put("booleans", new boolean[] {true});
        map.put("\ud83d\ude00 key", 1);
        map.put(null, 1);
        map.put(5, "an Integer key");
        return map;
    }

    /** The throwable that the fault tests call {@code name}. */
    public static Throwable throwable(String name) {
        switch (name) {
            case "unchecked":
                return new IllegalStateException("walk failed");
            case "checked":
                return new java.io.IOException("disk gone");
            case "error":
                return new StackOverflowError();
            case "out of memory":
                return new OutOfMemoryError("simulated");
            case "no message":
                return new IllegalStateException();
            case "text":
                return new IllegalStateException("a\u0000b \ud800 \ud83d\ude00 caf\u00e9");
            case "long message":
                return new IllegalStateException("x".repeat(100000));
            case "toString gives null":
                return new ThrowingMap.Unnamed();
            default:
                throw new IllegalArgumentException("no throwable named " + name);
        }
    }

    /** The input the bad-input table calls {@code name}; null for "null". */
    public static Object make(String name) {
        switch (name) {
            case "null":
                return null;
            case "TreeMap":
                return new TreeMap<>(Map.of("k", 1));
            case "String":
                return "not a map";
            case "double[]":
                return new double[] {1.0};
            case "double[][]":
                return new double[][] {{1.0}};
            case "int[][]":
                return new int[][] {{1}};
            case "Double[][]":
                return new Double[][] {{1.0}};
            case "Object[] of double[]":
                return new Object[] {new double[] {1.0}};
            case "HashMap":
                return new HashMap<>(Map.of("k", 1));
            case "null rows":
                return new double[][] {null, {1.5}, null};
            case "ragged":
                return new double[][] {{1.5, -2.0, 1e300}, {}, null, {0.5}};
            case "no rows":
                return new double[0][];
            case "null and non-String keys": {
                HashMap<Object, Object> map = new HashMap<>();
                map.put(null, 1);
                map.put(5, 2);
                map.put('c', 3);
                map.put(new double[] {1.0}, 4);
                map.put("ok", 5);
                return map;
            }
            case "null values": {
                HashMap<Object, Object> map = new HashMap<>();
                map.put("a", null);
                map.put("b", null);
                return map;
            }
            case "unsupported classes": {
                HashMap<Object, Object> map = new HashMap<>();
                map.put("Long", 1L);
                map.put("Short", (short) 1);
                map.put("Byte", (byte) 1);
                map.put("Float", 1.0f);
                map.put("HashMap", new HashMap<>());
                map.put("TreeMap", new TreeMap<>());
                map.put("boolean[]", new boolean[] {true});
                map.put("long[]", new long[] {1});
                map.put("float[]", new float[] {1});
                map.put("Double[]", new Double[] {1.0});
                map.put("Double[][]", new Double[][] {{1.0}});
                map.put("String[]", new String[] {"a"});
                map.put("double[][][]", new double[][][] {{{1.0}}});
                map.put("int[][][]", new int[][][] {{{1}}});
                map.put("Object", new Object());
                map.put("ok", 1);
                return map;
            }
            case "lone surrogates": {
                HashMap<Object, Object> map = new HashMap<>();
                map.put("\ud800", "\udc00");
                map.put("x\udbff", "\udfff\ud800");
                map.put("\u0000", "\ufeff\u0000");
                return map;
            }
            case "null rows as a value":
                return new HashMap<>(
                        Map.of("m", new double[][] {null, {1.0}}, "n", new int[][] {null}));
            case "changed during the walk":
                return new SelfModifyingMap(Map.of("a", 1, "b", 2, "c", 3));
            default:
                throw new IllegalArgumentException("no input named " + name);
        }
    }
}
