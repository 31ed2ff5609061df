// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.lang.invoke.MethodHandles;
import java.lang.reflect.InvocationHandler;
import java.lang.reflect.Method;

/** The handler behind {@link PythonObject#proxy(Class)}: each method calls its namesake. */
final class PythonProxy implements InvocationHandler {
    private final PythonObject target;

    PythonProxy(PythonObject target) {
        this.target = target;
    }

    @Override
    public Object invoke(Object proxy, Method method, Object[] args) throws Throwable {
        if (method.getDeclaringClass() == Object.class) {
            switch (method.getName()) {
                case "equals":
                    return proxy == args[0];
                case "hashCode":
                    return System.identityHashCode(proxy);
                default:
                    return target.toString();
            }
        }
        if (method.isDefault()) {
            Class<?> declaring = method.getDeclaringClass();
            return MethodHandles.privateLookupIn(declaring, MethodHandles.lookup())
                    .unreflectSpecial(method, declaring).bindTo(proxy)
                    .invokeWithArguments(args == null ? new Object[0] : args);
        }
        Object[] given = args == null ? new Object[0] : args;
        Class<?> type = method.getReturnType();
        if (type == PythonObject.class) {
            return target.callMethod(method.getName(), given);
        }
        Object result = target.invokeMethod(method.getName(), given);
        return type == void.class ? null : adapted(method, result, type);
    }

    // The value as the method's return type takes it: numbers converted between Java's
    // kinds, the rest as they are when they fit.
    private static Object adapted(Method method, Object value, Class<?> type) {
        Class<?> boxed = boxed(type);
        if (value == null) {
            if (!type.isPrimitive()) {
                return null;
            }
        } else if (boxed.isInstance(value)) {
            return value;
        } else if (value instanceof Number && Number.class.isAssignableFrom(boxed)) {
            Number number = (Number) value;
            if (boxed == Integer.class) {
                return number.intValue();
            } else if (boxed == Long.class) {
                return number.longValue();
            } else if (boxed == Double.class) {
                return number.doubleValue();
            } else if (boxed == Float.class) {
                return number.floatValue();
            } else if (boxed == Short.class) {
                return number.shortValue();
            } else if (boxed == Byte.class) {
                return number.byteValue();
            }
        } else if (boxed == Character.class && value instanceof String
                && ((String) value).length() == 1) {
            return ((String) value).charAt(0);
        }
        throw new ValueConversionException("TypeError", method.getName() + "() returned "
                + (value == null ? "None" : value.getClass().getName()) + ", not "
                + type.getName(), "");
    }

    private static Class<?> boxed(Class<?> type) {
        if (!type.isPrimitive()) {
            return type;
        }
        if (type == int.class) {
            return Integer.class;
        } else if (type == long.class) {
            return Long.class;
        } else if (type == double.class) {
            return Double.class;
        } else if (type == boolean.class) {
            return Boolean.class;
        } else if (type == float.class) {
            return Float.class;
        } else if (type == short.class) {
            return Short.class;
        } else if (type == byte.class) {
            return Byte.class;
        }
        return Character.class;
    }
}
