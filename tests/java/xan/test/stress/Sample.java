// SPDX-License-Identifier: Apache-2.0
package xan.test.stress;

import java.util.HashMap;

/**
 * The values that the threads test sends each way, numbered by thread and step, so that every
 * result can be checked against the one request that made it.
 */
public final class Sample {
    private Sample() {}

    /** A map of every kind Java -> Python carries, plus a Long that it leaves out. */
    public static HashMap<String, Object> map(int thread, int step) {
        HashMap<String, Object> map = new HashMap<>();
        map.put("t", thread);
        map.put("i", step);
        map.put("x", step + 0.5);
        map.put("s", "t" + thread + "/" + step + "\u0000\uD83D\uDE00");
        map.put("b", step % 2 == 0);
        map.put("c", (char) (0xFFFF - step % 100));
        map.put("d", new double[] {thread, -step});
        map.put("n", new int[] {step, thread});
        map.put("m", new double[][] {{step}, {}, {thread + 0.25}});
        map.put("k", new int[][] {{thread}, null});
        map.put("z", null);
        map.put("l", (long) step);
        return map;
    }

    /** A matrix for ConvertJdarrToPydarr: {{thread, step}, {}, {step + 0.125}}. */
    public static double[][] matrix(int thread, int step) {
        return new double[][] {{thread, step}, {}, {step + 0.125}};
    }

    /**
     * Null when {@code map} is what the Python dict made for (thread, step) must arrive as; else
     * both renderings. The dict is {'t': thread, 'i': step, 'big': -2**62 - step, 'x': step + 0.5,
     * 's': 't<thread>/<step>' + U+0000 + U+1F600, 'ok': step % 2 == 0, 'l': [thread, step / 4]
     * (floats), 'm': [[step], [], [0.5, -1.5]] (floats), 'd': {'t': thread, 'none': None}}.
     */
    public static String check(Object map, int thread, int step) {
        HashMap<String, Object> expected = new HashMap<>();
        expected.put("t", (long) thread);
        expected.put("i", (long) step);
        expected.put("big", -(1L << 62) - step);
        expected.put("x", step + 0.5);
        expected.put("s", "t" + thread + "/" + step + "\u0000\uD83D\uDE00");
        expected.put("ok", step % 2 == 0);
        expected.put("l", new Double[] {(double) thread, step / 4.0});
        expected.put("m", new Double[][] {{(double) step}, {}, {0.5, -1.5}});
        HashMap<String, Object> nested = new HashMap<>();
        nested.put("t", (long) thread);
        nested.put("none", null);
        expected.put("d", nested);
        String want = Render.render(expected);
        String got = Render.render(map);
        return want.equals(got) ? null : "expected " + want + "\n     got " + got;
    }
}
