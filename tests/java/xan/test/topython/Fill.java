// SPDX-License-Identifier: Apache-2.0
package xan.test.topython;

import java.util.Map;

/** Large inputs built on the Java side, so that a test makes few JNI calls of its own. */
public final class Fill {
    private Fill() {}

    /**
     * Puts entries "k0" to "k(n-1)" into {@code map}; entry i holds, by i % 10: Integer i,
     * Double i + 0.5, String "s" + i, Boolean (i odd), Character (char) i, double[] {i, -i},
     * int[] {i}, double[][] {{i}, {}}, int[][] {{i, 1}}, null.
     */
    public static void mixed(Map<Object, Object> map, int n) {
        for (int i = 0; i < n; ++i) {
            Object value;
            switch (i % 10) {
                case 0: value = i; break;
                case 1: value = i + 0.5; break;
                case 2: value = "s" + i; break;
                case 3: value = (i & 1) == 1; break;
                case 4: value = (char) i; break;
                case 5: value = new double[] {i, -i}; break;
                case 6: value = new int[] {i}; break;
                case 7: value = new double[][] {{i}, {}}; break;
                case 8: value = new int[][] {{i, 1}}; break;
                default: value = null; break;
            }
            map.put("k" + i, value);
        }
    }

    /** A double[][] of {@code rows} rows of {@code columns} values, element [r][c] = r * columns + c. */
    public static double[][] matrix(int rows, int columns) {
        double[][] matrix = new double[rows][columns];
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < columns; ++c) matrix[r][c] = r * columns + c;
        }
        return matrix;
    }

    /** The map's keys in its iteration order. */
    public static Object[] keys(Map<Object, Object> map) {
        return map.keySet().toArray();
    }
}
