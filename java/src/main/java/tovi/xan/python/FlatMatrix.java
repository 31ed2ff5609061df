// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.lang.reflect.Array;

/**
 * A primitive matrix ({@code double[][]}, {@code int[][]}, ...) with all its rows there and of
 * one length, laid out row after row in one array of its items: the natives copy it into a 2-D
 * numpy array in one step, instead of reading it row by row with several JNI calls for each.
 *
 * <p>Only matrices of up to {@link #KEPT_BYTES} are laid out: for a larger one the JNI calls per
 * row cost little beside its copy, and the natives copy each row straight into the numpy array,
 * so that its items are copied once, not twice.
 *
 * <p>Each thread keeps one such array of up to {@link #KEPT_BYTES} for its calls, so that a
 * service scoring batches makes no garbage for them and the copy stays in the cache. A call
 * takes it for its first matrix and gives it back when it is over; a matrix that finds it
 * taken (the call's second, or one of a call made while converting another) or too small gets
 * an array of its own.
 */
final class FlatMatrix {
    /** The largest array a thread keeps. */
    static final int KEPT_BYTES = 64 * 1024;

    /** Holds a thread's kept array: null while one of its calls has it, or before its first. */
    private static final class Kept {
        Object items;
    }

    private static final ThreadLocal<Kept> KEPT = ThreadLocal.withInitial(Kept::new);

    /**
     * The items, row after row, then (in a kept array) whatever the array held before: a
     * boolean[], short[], int[], long[], float[] or double[] of at least rows * columns.
     */
    final Object items;
    final int rows;
    final int columns;
    /**
     * Where {@link #done} keeps {@link #items} for the thread's next calls; null when they are
     * too large to keep.
     */
    private final Kept keeper;

    private FlatMatrix(Object items, int rows, int columns, Kept keeper) {
        this.items = items;
        this.rows = rows;
        this.columns = columns;
        this.keeper = keeper;
    }

    /**
     * {@code args} with each matrix among them laid out flat (a new array), or {@code args} itself
     * when there is none. The arguments themselves are not changed. A new array goes to {@link
     * #done} once the call is over.
     */
    static Object[] flattened(Object[] args) {
        Object[] out = args;
        for (int i = 0; i < args.length; ++i) {
            FlatMatrix flat = of(args[i]);
            if (flat != null) {
                if (out == args) {
                    out = args.clone();
                }
                out[i] = flat;
            }
        }
        return out;
    }

    /** Gives the thread's kept array back from {@code flattened}'s matrices. */
    static void done(Object[] flattened) {
        for (Object arg : flattened) {
            if (arg instanceof FlatMatrix && ((FlatMatrix) arg).keeper != null) {
                ((FlatMatrix) arg).keeper.items = ((FlatMatrix) arg).items;
            }
        }
    }

    /**
     * {@code value} laid out flat; null when it is no matrix of boolean, short, int, long, float
     * or double, or a row is null or of another length than the first (the natives then read it
     * row by row, as a list where the rows differ), or its items take more than {@link
     * #KEPT_BYTES} (the natives read it row by row into the numpy array).
     */
    static FlatMatrix of(Object value) {
        if (value instanceof double[][]) {
            return ofDoubles((double[][]) value);
        }
        if (!(value instanceof Object[])) {
            return null;
        }
        Class<?> item = value.getClass().getComponentType().getComponentType();
        if (item == null || !item.isPrimitive() || item == byte.class || item == char.class) {
            return null;
        }
        Object[] rows = (Object[]) value;
        int columns = rows.length == 0 || rows[0] == null ? 0 : Array.getLength(rows[0]);
        for (Object row : rows) {
            if (row == null || Array.getLength(row) != columns) {
                return null;
            }
        }
        return laidOut(rows, columns, item);
    }

    /** {@link #of} for the commonest matrix, without reflection: half the time. */
    private static FlatMatrix ofDoubles(double[][] rows) {
        int columns = rows.length == 0 || rows[0] == null ? 0 : rows[0].length;
        for (double[] row : rows) {
            if (row == null || row.length != columns) {
                return null;
            }
        }
        return laidOut(rows, columns, double.class);
    }

    /**
     * {@code rows}, each an array of {@code columns} items of {@code item} (checked by the
     * caller), laid out in one array; null when they take more than {@link #KEPT_BYTES}.
     */
    private static FlatMatrix laidOut(Object[] rows, int columns, Class<?> item) {
        long count = (long) rows.length * columns;
        if (count * bytes(item) > KEPT_BYTES) {
            return null;
        }
        Kept keeper = KEPT.get();
        Object items = itemsFor(item, count, keeper);
        if (items instanceof double[]) {
            // Typed, so that each row's copy is the JIT's own, not the generic one that checks
            // both arrays' types first: the commonest matrix's layout in 60% of the time.
            double[] doubles = (double[]) items;
            for (int r = 0; r < rows.length; ++r) {
                System.arraycopy((double[]) rows[r], 0, doubles, r * columns, columns);
            }
        } else {
            for (int r = 0; r < rows.length; ++r) {
                System.arraycopy(rows[r], 0, items, r * columns, columns);
            }
        }
        return new FlatMatrix(items, rows.length, columns, keeper);
    }

    /**
     * An array for {@code count} items of {@code item}: the kept one of {@code keeper} (may be
     * null) when there is one and it fits, else a new one. With a keeper, the array is taken
     * until {@link #done} keeps the matrix's array there for the thread's next calls.
     */
    private static Object itemsFor(Class<?> item, long count, Kept keeper) {
        Object items = keeper == null ? null : keeper.items;
        if (items == null || items.getClass().getComponentType() != item
                || Array.getLength(items) < count) {
            items = Array.newInstance(item, (int) count);
        }
        if (keeper != null) {
            keeper.items = null;
        }
        return items;
    }

    private static long bytes(Class<?> item) {
        return item == double.class || item == long.class ? 8
                : item == int.class || item == float.class ? 4
                : item == short.class ? 2 : 1;
    }
}
