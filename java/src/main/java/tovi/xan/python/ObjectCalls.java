// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

/**
 * The natives of {@link PythonObject}, in libxanpy. Each takes the epoch of the runtime the
 * object belongs to and throws IllegalStateException once it has ended; the object addresses
 * are handles that {@link #queueRelease} frees, kept valid by the caller across each call.
 */
final class ObjectCalls {
    static {
        System.loadLibrary("xanpy");
        initIds();
    }

    private ObjectCalls() {}

    /** Makes sure the natives are ready: loading this class does it. */
    static void load() {}

    /** Looks up the classes and methods the natives use; throws what the JVM threw. */
    private static native void initIds();

    /** {@code import module}: its handle; throws PythonImportException. */
    static native long importModule(long epoch, String module);

    /**
     * Runs code in {@code __main__}: statements (returns 0) or an expression (its value, handed
     * back as by {@link #call}).
     */
    static native long run(long epoch, String code, boolean eval, Object[] out);

    /**
     * {@code object.name}, handed back as by {@link #call}; throws PythonAttributeException for
     * an AttributeError. Each object is a handle, or 0 and the Java value of a plain value.
     */
    static native long getAttr(long epoch, long object, Object value, String name,
            int nameHash, Object[] out);

    /** {@code object.name = newValue}. */
    static native void setAttr(long epoch, long object, Object value, String name,
            Object newValue);

    /**
     * {@code object.method(*args, **kwargs)}, or {@code object(...)} for a null method; names
     * null for no keyword arguments; {@code methodHash} is {@code method.hashCode()} (0 for
     * no method). The result's handle; or 0 for a plain value ({@code
     * None}, {@code bool}, {@code int}, {@code float}, {@code str}), its Java value in {@code
     * out[0]}.
     */
    static native long call(long epoch, long object, Object value, String method,
            int methodHash, Object[] args, String[] names, Object[] values, Object[] out);

    /** {@link #call}, the result's Java value; throws ValueConversionException for it. */
    static native Object invoke(long epoch, long object, Object value, String method,
            int methodHash, Object[] args, String[] names, Object[] values);

    /** The object's Java value; throws ValueConversionException. */
    static native Object toJava(long epoch, long object);

    /** {@code str(object)}. */
    static native String str(long epoch, long object, Object value);

    /** A new handle of the object of handle {@code object} (not 0). */
    static native long share(long epoch, long object);

    /** The module and qualified name of the object's type, e.g. {@code my_model.Model}. */
    static native String typeName(long epoch, long object, Object value);

    /**
     * Hands a handle no longer used to the release queue, without waiting for the interpreter
     * lock. True when the queue was empty: the caller then has it drained.
     */
    static native boolean queueRelease(long object);

    /** Drops the queued references under the interpreter lock, if Python runs. */
    static native void drainReleases();
}
