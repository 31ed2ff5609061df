// SPDX-License-Identifier: Apache-2.0
package xan.test.faults;

/**
 * Holds the Java heap full, so that the next allocations fail, and gives it back bit by bit.
 * The chunks are a linked list, so holding more never needs a larger array.
 */
public final class Ballast {
    private Ballast() {}

    private static final class Chunk {
        final Chunk next;
        final byte[] bytes;

        Chunk(Chunk next, int size) {
            this.next = next;
            this.bytes = new byte[size];
        }
    }

    private static Chunk top;
    private static long held;

    /**
     * Fills the heap so that not even a 16-byte chunk fits, the newest {@code fine} bytes of it
     * in 256-byte chunks, which release() then gives back one at a time. Returns the bytes held.
     */
    public static long fill(int fine) {
        add(1 << 20);
        add(1 << 16);
        add(1 << 12);
        release(fine);
        add(256);
        add(64);
        add(16);
        return held;
    }

    // Adds chunks of `size` bytes until one does not fit.
    private static void add(int size) {
        try {
            for (;;) {
                top = new Chunk(top, size);
                held += size;
            }
        } catch (OutOfMemoryError full) {
            // the heap holds no more of this size
        }
    }

    /** Drops the newest chunks, at least {@code bytes} of them. Returns the bytes still held. */
    public static long release(int bytes) {
        for (long freed = 0; top != null && freed < bytes; top = top.next) {
            freed += top.bytes.length;
            held -= top.bytes.length;
        }
        return held;
    }

    /** Drops every chunk. */
    public static void releaseAll() {
        top = null;
        held = 0;
    }
}
