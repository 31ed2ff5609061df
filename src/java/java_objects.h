// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_JAVA_JAVA_OBJECTS_H
#define XANPY_JAVA_JAVA_OBJECTS_H

#include <Python.h>
#include <jni.h>

namespace xanpy {

// Java objects that the value mapping passes to Python as themselves rather
// than as values: a tovi.xan.python.PythonObject gives the Python object it
// holds, and a java.util.function.Function, BiFunction, Supplier, Consumer,
// java.lang.Runnable (but no Thread) or java.util.concurrent.Callable gives a Python callable
// that runs it, the interpreter lock given up meanwhile. A Java exception
// thrown there is raised in Python as an exception of a class named after the
// Java one (e.g. java.lang.IllegalStateException, a subclass of Exception;
// of BaseException for a java.lang.Error) with its message, and carries the
// Java exception object along.

// Looks up the classes and methods used here, once per JVM, and keeps the
// JavaVM. False with the Java exception pending. ObjectCalls.initIds' thread.
bool load_java_object_classes(JNIEnv* env);

// ValueOptions::other_java_value for the Java API: the Python value of
// `value` (one of the kinds above) as a new reference; nullptr with a Python
// error set (a closed PythonObject, one of another runtime or of another
// interpreter of the pool) or a Java
// exception pending; nullptr with *declined set for any other object, or
// before the classes are loaded. The interpreter lock is held (of the main
// interpreter or of one of the pool); env is the calling thread's.
PyObject* other_java_value(JNIEnv* env, jobject value, bool* declined);

// When the pending Python error is the exception a Java callable raised for a
// Java exception, throws that Java exception, clears the Python error and
// returns true; otherwise changes nothing and returns false. The interpreter
// lock is held; no Java exception is pending.
bool rethrow_java_exception(JNIEnv* env);

}  // namespace xanpy

#endif  // XANPY_JAVA_JAVA_OBJECTS_H
