// SPDX-License-Identifier: Apache-2.0
package xan.test.faults;

import java.util.AbstractSet;
import java.util.HashMap;
import java.util.Iterator;
import java.util.Map;
import java.util.Set;

/**
 * A HashMap that puts a new entry into itself each time its entry iterator hands one out, so
 * that HashMap's own iterator throws ConcurrentModificationException at the next step, as it
 * does when another thread changes the map.
 */
public class SelfModifyingMap extends HashMap<Object, Object> {
    public SelfModifyingMap(Map<?, ?> entries) {
        super(entries);
    }

    @Override
    public Set<Map.Entry<Object, Object>> entrySet() {
        final Set<Map.Entry<Object, Object>> real = super.entrySet();
        return new AbstractSet<Map.Entry<Object, Object>>() {
            @Override
            public int size() {
                return real.size();
            }

            @Override
            public Iterator<Map.Entry<Object, Object>> iterator() {
                final Iterator<Map.Entry<Object, Object>> entries = real.iterator();
                return new Iterator<Map.Entry<Object, Object>>() {
                    @Override
                    public boolean hasNext() {
                        return entries.hasNext();
                    }

                    @Override
                    public Map.Entry<Object, Object> next() {
                        Map.Entry<Object, Object> entry = entries.next();
                        put("added " + size(), 0);
                        return entry;
                    }
                };
            }
        };
    }
}
