// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.util.concurrent.Callable;
import java.util.function.BiFunction;
import java.util.function.Consumer;
import java.util.function.Function;
import java.util.function.Supplier;

/** Runs a Java callable that Python called, by the kind its argument count fits. */
final class JavaCallables {
    /** How deep the calling thread is in Java callables that Python called. */
    private static final ThreadLocal<int[]> DEPTH = ThreadLocal.withInitial(() -> new int[1]);

    private JavaCallables() {}

    /**
     * Whether the calling thread runs a Java callable for Python: it is inside a call already
     * (the interpreter lock given up), so its calls into Python run here, not on a call thread
     * that may be waiting for this very one.
     */
    static boolean inCallback() {
        return DEPTH.get()[0] > 0;
    }

    /**
     * Calls {@code target} with {@code args}: a {@code Function} or {@code Consumer} with one,
     * a {@code BiFunction} with two, a {@code Supplier}, {@code Callable} or {@code Runnable}
     * with none. Called by the natives with the interpreter lock given up.
     *
     * @throws IllegalArgumentException when no kind of the target takes that many arguments
     * @throws Exception what the target throws
     */
    static Object invoke(Object target, Object[] args) throws Exception {
        int[] depth = DEPTH.get();
        ++depth[0];
        try {
            return dispatch(target, args);
        } finally {
            --depth[0];
        }
    }

    @SuppressWarnings("unchecked")
    private static Object dispatch(Object target, Object[] args) throws Exception {
        switch (args.length) {
            case 0:
                if (target instanceof Supplier) {
                    return ((Supplier<Object>) target).get();
                }
                if (target instanceof Callable) {
                    return ((Callable<Object>) target).call();
                }
                if (target instanceof Runnable) {
                    ((Runnable) target).run();
                    return null;
                }
                break;
            case 1:
                if (target instanceof Function) {
                    return ((Function<Object, Object>) target).apply(args[0]);
                }
                if (target instanceof Consumer) {
                    ((Consumer<Object>) target).accept(args[0]);
                    return null;
                }
                break;
            case 2:
                if (target instanceof BiFunction) {
                    return ((BiFunction<Object, Object, Object>) target).apply(args[0], args[1]);
                }
                break;
            default:
                break;
        }
        throw new IllegalArgumentException("a Java " + kinds(target) + " takes " + arity(target)
                + " arguments, not " + args.length);
    }

    private static String kinds(Object target) {
        StringBuilder names = new StringBuilder();
        for (Class<?> kind : new Class<?>[] {Function.class, BiFunction.class, Supplier.class,
                Consumer.class, Runnable.class, Callable.class}) {
            if (kind.isInstance(target)) {
                names.append(names.length() == 0 ? "" : " and ").append(kind.getSimpleName());
            }
        }
        return names.toString();
    }

    private static String arity(Object target) {
        StringBuilder counts = new StringBuilder();
        if (target instanceof Supplier || target instanceof Callable || target instanceof Runnable) {
            counts.append('0');
        }
        if (target instanceof Function || target instanceof Consumer) {
            counts.append(counts.length() == 0 ? "" : " or ").append('1');
        }
        if (target instanceof BiFunction) {
            counts.append(counts.length() == 0 ? "" : " or ").append('2');
        }
        return counts.toString();
    }
}
