// SPDX-License-Identifier: Apache-2.0
package xan.test.faults;

import java.util.HashMap;
import java.util.Map;
import java.util.Set;

/** A HashMap whose entrySet() throws the given throwable, checked ones and errors included. */
public class ThrowingMap extends HashMap<Object, Object> {
    private final Throwable thrown;

    public ThrowingMap(Throwable thrown) {
        this.thrown = thrown;
    }

    /** A RuntimeException whose toString() gives null. */
    public static final class Unnamed extends RuntimeException {
        @Override
        public String toString() {
            return null;
        }
    }

    @Override
    public Set<Map.Entry<Object, Object>> entrySet() {
        throw ThrowingMap.<RuntimeException>sneaky(thrown);
    }

    // Throws any throwable from a method that declares none.
    @SuppressWarnings("unchecked")
    private static <T extends Throwable> T sneaky(Throwable thrown) throws T {
        throw (T) thrown;
    }
}
