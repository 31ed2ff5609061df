// xanpy: embeds CPython in a Java process and converts values through JNI.
//
// Load the library with System.loadLibrary("xanpy"). Start the interpreter once
// (py_initialize or Environment.jniInit), call into Python from any Java thread
// holding the interpreter lock (PyGILState_Ensure / PyGILState_Release), stop it
// once (py_finalize or Environment.jniRelease).
//
// Every function below except the lifecycle ones must be called by a thread
// that holds the interpreter lock while the interpreter runs.
#ifndef XANPY_H
#define XANPY_H

#include <Python.h>
#include <jni.h>

#include <cstdint>
#include <string>

#define XANPY_API extern "C" __attribute__((visibility("default")))

// ---- Interpreter lifecycle: no lock needed; callers serialise start and stop.

// Starts the interpreter and appends $XAN_PKGS to sys.path. Returns 1 when it
// runs with the interpreter lock held by no thread, 0 when the start failed.
// Returns 1 at once, touching nothing, when an interpreter already runs.
XANPY_API int32_t py_initialize();

// Returns 1 while the interpreter runs, else 0. Any thread, lock or not.
XANPY_API int32_t py_isInitialized();

// Stops the interpreter, taking the lock first when the calling thread lacks
// it. Returns 0 (also when nothing ran), or -1 when flushing output failed.
// A caller that held the lock must not release it afterwards.
XANPY_API int32_t py_finalize();

// The same three as natives of tovi.xan.model.common.Environment (static int
// methods); both JNI arguments are ignored.
XANPY_API jint JNICALL Java_tovi_xan_model_common_Environment_jniInit(JNIEnv* env, jclass cls);
XANPY_API jint JNICALL Java_tovi_xan_model_common_Environment_jniIsInit(JNIEnv* env, jclass cls);
XANPY_API jint JNICALL Java_tovi_xan_model_common_Environment_jniRelease(JNIEnv* env, jclass cls);

// ---- Module loader: the calling thread holds the interpreter lock.

// Returns the module named `module_name` (its whole byte string is the cache
// key), imported on first request and cached for the life of this interpreter.
// Borrowed reference; nullptr when the import failed (the error is printed to
// sys.stderr and cleared). The caller must share this library's std::string ABI.
XANPY_API PyObject* create_py_module(std::string module_name);

// ---- Java -> Python: the calling thread holds the interpreter lock; env is its own.

// Converts a java.util.HashMap (or a subclass) with String keys into a new
// dict. Values of kind Integer, Double, String, Boolean, Character, double[],
// int[], double[][] and int[][] convert; null values, and null rows of a
// matrix, become None; other kinds and non-String keys are left out. Returns
// a new reference, or nullptr with a Python error set: TypeError (null map, or
// not a java.util.HashMap), RuntimeError carrying the Java exception's
// toString() (the exception is cleared), MemoryError. No Java exception may be
// pending on entry.
XANPY_API PyObject* ConvertJhmapToPydict(JNIEnv* env, jobject map);

// Converts a double[][] into a new list of lists of floats; a null row becomes
// None. Returns a new reference, or nullptr with a Python error set, as above
// (TypeError: null, or not a double[][]).
XANPY_API PyObject* ConvertJdarrToPydarr(JNIEnv* env, jobjectArray matrix);

// ---- Python -> Java: the calling thread holds the interpreter lock; env is its own.

// Converts a dict (read only, borrowed) into a new java.util.HashMap local
// reference: bool -> Boolean, int -> Long (null outside 64 bits), float ->
// Double, str -> String (all of its UTF-16, surrogates included), float list
// -> Double[], list of float lists -> Double[][], dict -> HashMap, anything
// else -> null. A dict nested in itself, or more than 1000 maps deep, becomes
// null at that point. Entries whose keys are not str are left out; a non-dict
// gives an empty map. Returns nullptr with the Java exception left pending
// when Java fails (e.g. OutOfMemoryError). Leaves no Python error set.
XANPY_API jobject ConvertPydictToJhmap(JNIEnv* env, PyObject* dict);

#endif  // XANPY_H
