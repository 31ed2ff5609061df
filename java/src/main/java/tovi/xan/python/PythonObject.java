// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.lang.ref.Cleaner;
import java.lang.ref.Reference;
import java.lang.reflect.Proxy;
import java.time.Duration;
import java.util.Arrays;
import java.util.Objects;
import java.util.concurrent.Callable;

/**
 * A Python object held from Java: a module from {@link PythonRuntime#importModule(String)}, a
 * value from {@link PythonRuntime#eval(String)}, or what a method, attribute or call of another
 * object gives. It holds one reference to the object; {@link #close()} drops it, and a handle
 * that becomes unreachable without being closed has it dropped for it later, by a thread of the
 * library's that takes the interpreter lock (never by the garbage collector's threads).
 *
 * <pre>{@code
 * PythonObject model = python.importModule("my_model").callMethod("Model", 2.0);
 * Object y = model.callMethod("predict", rows).toJava();
 * model.callMethod("fit", x, Kwargs.of("epochs", 3));
 * }</pre>
 *
 * <p>Arguments cross by the value mapping of {@link PythonFunction}; a trailing {@link Kwargs}
 * gives keyword arguments; a {@code PythonObject} argument passes its own object; a Java
 * {@code Function}, {@code BiFunction}, {@code Supplier}, {@code Consumer}, {@code Runnable} or
 * {@code Callable} passes a Python callable that runs it (see the package documentation).
 * Results stay Python objects until {@link #toJava()} converts them.
 *
 * <p>Thread-safe: any thread may use a handle, and calls take turns inside Python as those of
 * {@link PythonFunction} do. Once the handle is closed every method but {@link #close()} and
 * {@link #toString()} throws {@code IllegalStateException}, as all do once its runtime is
 * closed. A handle passed as an argument must stay open until that call returns.
 *
 * <p>Calls on an object are interrupted as those of {@link PythonFunction} are: {@link
 * Thread#interrupt()} of the calling thread, or the deadline of a handle from {@link
 * #withTimeout(Duration)}, raises {@code xanpy.Interrupted} in its Python code at the next
 * bytecode, and the call throws {@link PythonInterruptedException} or {@link
 * PythonTimeoutException} (a thread interrupted already gets the first at once). {@link
 * #callMethod}, {@link #invokeMethod}, {@link #call} and {@link #invoke} are counted in {@link
 * PythonRuntime#metrics()} by module and name: a module's function under the module's name
 * (with the calls of {@link PythonRuntime#function(String, String)} of the same function), any
 * other object's method under its type's module and qualified name (e.g. {@code
 * my_model.Model}, {@code predict}), a call of the object itself as {@code __call__}. A handle
 * learns its type's name at the first such call on it (one step into Python).
 *
 * <p>In pool mode ({@link RuntimeConfig#interpreters()} above 1) an object belongs to the
 * interpreter that made it: the calls on it, and on what they return, run there, one at a time,
 * while other interpreters serve other calls. It can be passed to calls on objects of the same
 * interpreter only (not to another's, nor to a {@link PythonFunction}, which may run anywhere).
 */
public final class PythonObject implements AutoCloseable {
    private static final Cleaner CLEANER = Cleaner.create(task -> {
        Thread thread = new Thread(task, "xanpy-object-cleaner");
        thread.setDaemon(true);
        return thread;
    });
    private static final int CLOSED = Integer.MIN_VALUE;
    private static final VarHandle STATE;

    static {
        try {
            STATE = MethodHandles.lookup().findVarHandle(PythonObject.class, "state", int.class);
        } catch (ReflectiveOperationException e) {
            throw new ExceptionInInitializerError(e);
        }
    }

    private final PythonRuntime runtime;
    /** The runtime's epoch (read by the natives). */
    final long epoch;
    /** The native handle (read by the natives too), valid until released; 0: none. */
    final long address;
    /** Without a native handle, the Java value of a plain value (read by the natives too). */
    final Object value;
    /** The calls using the handle now; CLOSED set once closed (read by the natives too). */
    private volatile int state;
    private final Cleaner.Cleanable cleanable;  // null without a native handle
    /** The deadline of each call after its start, in nanoseconds; 0: none. */
    private final long timeoutNanos;
    /** The module part of the metrics' names of calls on it; null until its first call. */
    private volatile String metricsModule;
    /** The counters of the method called last on this handle; null: none yet. */
    private volatile MethodStats lastStats;

    private PythonObject(PythonRuntime runtime, long address, Object value, long timeoutNanos,
            String metricsModule) {
        this.runtime = runtime;
        this.epoch = runtime.epoch();
        this.address = address;
        this.value = value;
        this.cleanable = address == 0 ? null : CLEANER.register(this, new Release(address));
        this.timeoutNanos = timeoutNanos;
        this.metricsModule = metricsModule;
    }

    /**
     * The object a native handed back: a native handle, or for a plain value ({@code None}, a
     * {@code bool}, {@code int}, {@code float} or {@code str}, which have nothing but their
     * value) 0 and its Java value in {@code out[0]}. Such a handle makes an equal Python
     * object again wherever it is used as one.
     */
    static PythonObject of(PythonRuntime runtime, long address, Object[] out) {
        return new PythonObject(runtime, address, address == 0 ? out[0] : null, 0, null);
    }

    /** A handle of the module {@code name}, which always has a native handle. */
    static PythonObject module(PythonRuntime runtime, long address, String name) {
        return new PythonObject(runtime, address, null, 0, name);
    }

    /**
     * Calls the attribute {@code name} of this object, e.g. a method, or a class or function of
     * a module: {@code object.name(*args, **kwargs)}.
     *
     * @param name the attribute's name
     * @param args the arguments, each converted by the value mapping; a {@link Kwargs} last
     *     gives keyword arguments
     * @return the result, a new handle (of {@code None} too)
     * @throws PythonAttributeException when the object has no such attribute
     * @throws PythonException when the call raises
     * @throws ValueConversionException when an argument has no mapping
     * @throws IllegalStateException when this handle or its runtime is closed
     * @throws PythonInterruptedException when the calling thread is interrupted during the
     *     call, or was before it
     * @throws PythonTimeoutException when this handle's deadline passed during the call
     */
    public PythonObject callMethod(String name, Object... args) {
        Objects.requireNonNull(name, "name");
        return callWith(name, args);
    }

    /**
     * Calls the attribute {@code name} of this object and converts its result: {@code
     * callMethod(name, args).toJava()} in one step, with no handle made for the result, as
     * {@link PythonFunction#invoke(Object...)} does for a module's function.
     *
     * @param name the attribute's name
     * @param args the arguments, as {@link #callMethod(String, Object...)} takes them
     * @return the result's Java counterpart, null for {@code None}
     * @throws PythonAttributeException when the object has no such attribute
     * @throws PythonException when the call raises
     * @throws ValueConversionException when an argument or the result has no mapping
     * @throws IllegalStateException when this handle or its runtime is closed
     * @throws PythonInterruptedException when the calling thread is interrupted during the
     *     call, or was before it
     * @throws PythonTimeoutException when this handle's deadline passed during the call
     */
    public Object invokeMethod(String name, Object... args) {
        Objects.requireNonNull(name, "name");
        return callHere(name, args, null);
    }

    /**
     * Calls this object and converts its result: {@code call(args).toJava()} in one step.
     *
     * @param args the arguments, as {@link #callMethod(String, Object...)} takes them
     * @return the result's Java counterpart, null for {@code None}
     * @throws PythonException when the call raises
     * @throws ValueConversionException when an argument or the result has no mapping
     * @throws IllegalStateException when this handle or its runtime is closed
     * @throws PythonInterruptedException when the calling thread is interrupted during the
     *     call, or was before it
     * @throws PythonTimeoutException when this handle's deadline passed during the call
     */
    public Object invoke(Object... args) {
        return callHere(null, args, null);
    }

    /**
     * Calls this object: {@code object(*args, **kwargs)}.
     *
     * @param args the arguments, as {@link #callMethod(String, Object...)} takes them
     * @return the result, a new handle
     * @throws PythonException when the call raises (a {@code TypeError} when the object is not
     *     callable)
     * @throws ValueConversionException when an argument has no mapping
     * @throws IllegalStateException when this handle or its runtime is closed
     * @throws PythonInterruptedException when the calling thread is interrupted during the
     *     call, or was before it
     * @throws PythonTimeoutException when this handle's deadline passed during the call
     */
    public PythonObject call(Object... args) {
        return callWith(null, args);
    }

    /**
     * Reads an attribute: {@code object.name}.
     *
     * @param name the attribute's name
     * @return its value, a new handle
     * @throws PythonAttributeException when the object has no such attribute
     * @throws PythonException when reading it raises something else
     * @throws IllegalStateException when this handle or its runtime is closed
     * @throws PythonInterruptedException when the calling thread is interrupted meanwhile
     */
    public PythonObject getAttr(String name) {
        Objects.requireNonNull(name, "name");
        Object[] out = new Object[1];
        long result = watched(() -> ObjectCalls.getAttr(epoch, address, value, name,
                name.hashCode(), out));
        return of(runtime, result, out);
    }

    /**
     * Sets an attribute: {@code object.name = value}.
     *
     * @param name the attribute's name
     * @param value its new value, converted by the value mapping
     * @throws PythonAttributeException when the object takes no such attribute
     * @throws PythonException when setting it raises something else
     * @throws ValueConversionException when the value has no mapping
     * @throws IllegalStateException when this handle or its runtime is closed
     * @throws PythonInterruptedException when the calling thread is interrupted meanwhile
     */
    public void setAttr(String name, Object value) {
        Objects.requireNonNull(name, "name");
        watched(() -> {
            ObjectCalls.setAttr(epoch, address, this.value, name, value);
            return null;
        });
    }

    /**
     * Converts the object by the value mapping of {@link PythonFunction}.
     *
     * @return its Java counterpart, null for {@code None}
     * @throws ValueConversionException when the object (or something in it) has no mapping
     * @throws IllegalStateException when this handle or its runtime is closed
     * @throws PythonInterruptedException when the calling thread is interrupted meanwhile
     */
    public Object toJava() {
        if (address == 0) {
            if (state < 0) {
                throw new IllegalStateException("the PythonObject is closed");
            }
            if (runtime.closedForObjects()) {
                throw new IllegalStateException("the PythonRuntime is closed");
            }
            return value;
        }
        return watched(() -> ObjectCalls.toJava(epoch, address));
    }

    /**
     * A new handle to the same object whose calls have a deadline: a call (of any method of
     * the handle but {@link #toString()}) still running {@code timeout} after it began is
     * interrupted as {@link PythonFunction#withTimeout(Duration)} says and throws {@link
     * PythonTimeoutException}. The handles are closed each on its own; the objects their
     * calls return have no deadline.
     *
     * @param timeout how long each call may run, above zero
     * @return a new handle
     * @throws IllegalArgumentException when {@code timeout} is zero or negative
     * @throws IllegalStateException when this handle or its runtime is closed
     */
    public PythonObject withTimeout(Duration timeout) {
        long nanos = WatchedCalls.timeoutNanos(timeout);
        if (address == 0) {
            toJava();  // refused when closed, as below
            return new PythonObject(runtime, 0, value, nanos, metricsModule);
        }
        long shared = use(() -> ObjectCalls.share(epoch, address));
        return new PythonObject(runtime, shared, null, nanos, metricsModule);
    }

    /**
     * A Java implementation of {@code type} whose methods call the methods of the same names
     * of this object: {@code proxy.score(x)} is {@code callMethod("score", x)}, its result
     * converted by {@link #toJava()} to the method's return type (a number of another Java
     * type is converted, e.g. a Python {@code int} for an {@code int} method; a method
     * returning {@code PythonObject} gets the result's handle; a {@code void} one ignores it).
     * Default methods run their own code; {@code toString} is this object's, {@code equals} and
     * {@code hashCode} those of the proxy's identity. The proxy keeps this handle open.
     *
     * @param <T> the interface
     * @param type an interface visible from its own class loader
     * @return the proxy
     * @throws IllegalArgumentException when {@code type} is no interface
     */
    public <T> T proxy(Class<T> type) {
        Objects.requireNonNull(type, "type");
        if (!type.isInterface()) {
            throw new IllegalArgumentException(type.getName() + " is not an interface");
        }
        return type.cast(Proxy.newProxyInstance(type.getClassLoader(), new Class<?>[] {type},
                new PythonProxy(this)));
    }

    /**
     * Drops the reference to the Python object, at once when no call of another thread uses
     * this handle, else when the last one returns. Idempotent; a no-op after the runtime's
     * close (the object went with it).
     */
    @Override
    public void close() {
        for (;;) {
            int s = state;
            if (s < 0) {
                return;
            }
            if (STATE.compareAndSet(this, s, s | CLOSED)) {
                if (s == 0) {
                    release();
                }
                return;
            }
        }
    }

    /**
     * Python's {@code str()} of the object.
     *
     * @return the text, or a description of the handle when it (or its runtime) is closed or
     *     {@code str()} raises
     */
    @Override
    public String toString() {
        try {
            return use(() -> ObjectCalls.str(epoch, address, value));
        } catch (IllegalStateException | PythonException e) {
            return state < 0 ? "PythonObject[closed]" : "PythonObject[" + e.getMessage() + "]";
        }
    }

    private PythonObject callWith(String method, Object[] given) {
        Object[] out = new Object[1];
        return of(runtime, (Long) callHere(method, given, out), out);
    }

    // Calls; with `out` null converts the result (an Object), else hands it back as
    // ObjectCalls.call does (a Long). The lambda only where call threads run the calls.
    private Object callHere(String method, Object[] given, Object[] out) {
        Object[] args = given == null ? new Object[] {null} : given;
        String[] names = null;
        Object[] values = null;
        if (args.length > 0 && args[args.length - 1] instanceof Kwargs) {
            Kwargs kwargs = (Kwargs) args[args.length - 1];
            names = kwargs.names;
            values = kwargs.values;
            args = Arrays.copyOf(args, args.length - 1);
        }
        int hash = method == null ? 0 : method.hashCode();
        enter();
        try {
            Object[] positional = args;
            String[] keywordNames = names;
            Object[] keywordValues = values;
            return WatchedCalls.run(runtime, stats(method), timeoutNanos, () -> out == null
                    ? ObjectCalls.invoke(epoch, address, value, method, hash, positional,
                            keywordNames, keywordValues)
                    : (Object) ObjectCalls.call(epoch, address, value, method, hash, positional,
                            keywordNames, keywordValues, out));
        } finally {
            leave();
            Reference.reachabilityFence(this);
        }
    }

    // The counters of calls of `method` (null: the object itself) on this handle: one lookup
    // while the same method is called again, the type's name asked for once per handle.
    private CallStats stats(String method) {
        MethodStats last = lastStats;
        if (last != null && (last.method == method
                || (method != null && method.equals(last.method)))) {
            return last.stats;
        }
        String module = metricsModule;
        if (module == null) {
            module = use(() -> ObjectCalls.typeName(epoch, address, value));
            metricsModule = module;
        }
        last = new MethodStats(method,
                runtime.callStats().of(module, method == null ? "__call__" : method));
        lastStats = last;
        return last.stats;
    }

    /** A method's name (null: the object itself) and its counters. */
    private static final class MethodStats {
        final String method;
        final CallStats stats;

        MethodStats(String method, CallStats stats) {
            this.method = method;
            this.stats = stats;
        }
    }

    /** Runs {@code body} with the handle in use, as a watched call with this handle's deadline. */
    private <T> T watched(CallWatch.Body<T> body) {
        enter();
        try {
            return WatchedCalls.run(runtime, null, timeoutNanos, body);
        } finally {
            leave();
            Reference.reachabilityFence(this);
        }
    }

    /** Runs {@code task} with the handle in use, where the runtime's calls run. */
    private <T> T use(Callable<T> task) {
        enter();
        try {
            return runtime.run(task);
        } finally {
            leave();
            Reference.reachabilityFence(this);
        }
    }

    private void enter() {
        for (;;) {
            int s = state;
            if (s < 0) {
                throw new IllegalStateException("the PythonObject is closed");
            }
            if (STATE.compareAndSet(this, s, s + 1)) {
                return;
            }
        }
    }

    private void leave() {
        int s = (int) STATE.getAndAdd(this, -1) - 1;
        if (s == CLOSED) {
            release();  // closed while in use: the last call out drops it
        }
    }

    private void release() {
        if (cleanable != null) {
            cleanable.clean();
            ObjectCalls.drainReleases();
        }
    }

    /** Holds the address only: a cleaning action must not reach its object. */
    private static final class Release implements Runnable {
        private final long address;

        Release(long address) {
            this.address = address;
        }

        @Override
        public void run() {
            if (ObjectCalls.queueRelease(address)) {
                ObjectRelease.wake();
            }
        }
    }
}
