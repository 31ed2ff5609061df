// SPDX-License-Identifier: Apache-2.0
package xan.test.values;

import java.lang.reflect.Array;
import java.math.BigDecimal;
import java.math.BigInteger;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collection;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * What a Java value must come back as from a trip to Python and back, by the value mapping alone:
 * boxed integers as Long (BigInteger beyond 64 bits), Float as Double, Character as String,
 * lists, collections and Object[] as ArrayList, sets as HashSet, maps as HashMap; a primitive
 * array as itself when numpy arrays are asked for (a T[][] with equal, non-null rows too; any
 * other T[][] as an ArrayList of its rows), else as an ArrayList of its boxed items, which also
 * holds for keys and set items, which Python must hash.
 */
public final class Expected {
    private Expected() {}

    public static Object afterRoundTrip(Object value, boolean numpy) {
        return expected(value, numpy, false);
    }

    private static Object expected(Object value, boolean numpy, boolean hashed) {
        if (value == null || value instanceof Boolean || value instanceof Double || value instanceof String
                || value instanceof BigDecimal || value instanceof byte[]) {
            return value;
        }
        if (value instanceof Byte || value instanceof Short || value instanceof Integer || value instanceof Long) {
            return ((Number) value).longValue();
        }
        if (value instanceof BigInteger) {
            BigInteger big = (BigInteger) value;
            return big.bitLength() < 64 ? (Object) big.longValue() : big;
        }
        if (value instanceof Float) return (double) (Float) value;
        if (value instanceof Character) return value.toString();
        Class<?> type = value.getClass();
        if (type.isArray() && type.getComponentType().isPrimitive()) {
            if (numpy && !hashed) return value;
            List<Object> items = new ArrayList<>();
            for (int i = 0; i < Array.getLength(value); ++i) items.add(expected(Array.get(value, i), numpy, hashed));
            return items;
        }
        if (type.isArray() && type.getComponentType().isArray()
                && type.getComponentType().getComponentType().isPrimitive()
                && type.getComponentType() != byte[].class && numpy && !hashed && rectangular((Object[]) value)) {
            return value;
        }
        if (value instanceof Object[] || value instanceof Collection && !(value instanceof Set)) {
            Iterable<?> items = value instanceof Object[] ? Arrays.asList((Object[]) value) : (Collection<?>) value;
            List<Object> list = new ArrayList<>();
            for (Object item : items) list.add(expected(item, numpy, hashed));
            return list;
        }
        if (value instanceof Set) {
            Set<Object> set = new HashSet<>();
            for (Object item : (Set<?>) value) set.add(expected(item, numpy, true));
            return set;
        }
        if (value instanceof Map) {
            Map<Object, Object> map = new HashMap<>();
            for (Map.Entry<?, ?> entry : ((Map<?, ?>) value).entrySet()) {
                map.put(expected(entry.getKey(), numpy, true), expected(entry.getValue(), numpy, false));
            }
            return map;
        }
        return "<no mapping for " + type.getName() + ">";
    }

    private static boolean rectangular(Object[] rows) {
        for (Object row : rows) {
            if (row == null || Array.getLength(row) != Array.getLength(rows[0])) return false;
        }
        return true;
    }
}
