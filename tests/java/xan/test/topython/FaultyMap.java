// SPDX-License-Identifier: Apache-2.0
package xan.test.topython;

import java.util.AbstractSet;
import java.util.HashMap;
import java.util.Iterator;
import java.util.Map;
import java.util.Set;

/**
 * A HashMap whose entry-set view fails on demand. The method named by {@code method}
 * ("entrySet", "iterator", "hasNext", "next", "getKey" or "getValue") behaves for its first
 * {@code after} calls and then fails on every call, as {@code how} says:
 * "throw" throws {@code IllegalStateException("<method> failed")}, "throw-unprintable" throws
 * an exception whose toString() throws, "null" gives null (false for hasNext; next still
 * advances). With method "none" it is a pass-through subclass that still walks its own view.
 */
public class FaultyMap extends HashMap<Object, Object> {
    private final String method;
    private final int after;
    private final String how;
    private int calls;

    public FaultyMap(String method, int after, String how) {
        this.method = method;
        this.after = after;
        this.how = how;
    }

    /** An exception that cannot describe itself. */
    public static final class UnprintableException extends RuntimeException {
        @Override
        public String toString() {
            throw new IllegalStateException("toString failed");
        }
    }

    /** True when this call of {@code name} is to give null; throws when it is to throw. */
    private boolean fails(String name) {
        if (!name.equals(method) || calls++ < after) return false;
        switch (how) {
            case "throw":
                throw new IllegalStateException(name + " failed");
            case "throw-unprintable":
                throw new UnprintableException();
            case "null":
                return true;
            default:
                throw new IllegalArgumentException("unknown failure: " + how);
        }
    }

    @Override
    public Set<Map.Entry<Object, Object>> entrySet() {
        if (fails("entrySet")) return null;
        final Set<Map.Entry<Object, Object>> real = super.entrySet();
        return new AbstractSet<Map.Entry<Object, Object>>() {
            @Override
            public int size() {
                return real.size();
            }

            @Override
            public Iterator<Map.Entry<Object, Object>> iterator() {
                if (fails("iterator")) return null;
                return new Entries(real.iterator());
            }
        };
    }

    private final class Entries implements Iterator<Map.Entry<Object, Object>> {
        private final Iterator<Map.Entry<Object, Object>> real;

        Entries(Iterator<Map.Entry<Object, Object>> real) {
            this.real = real;
        }

        @Override
        public boolean hasNext() {
            return !fails("hasNext") && real.hasNext();
        }

        @Override
        public Map.Entry<Object, Object> next() {
            Map.Entry<Object, Object> entry = real.next();
            return fails("next") ? null : new Entry(entry);
        }
    }

    private final class Entry implements Map.Entry<Object, Object> {
        private final Map.Entry<Object, Object> real;

        Entry(Map.Entry<Object, Object> real) {
            this.real = real;
        }

        @Override
        public Object getKey() {
            return fails("getKey") ? null : real.getKey();
        }

        @Override
        public Object getValue() {
            return fails("getValue") ? null : real.getValue();
        }

        @Override
        public Object setValue(Object value) {
            throw new UnsupportedOperationException();
        }
    }
}
