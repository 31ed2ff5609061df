// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_BRIDGE_VALUES_H
#define XANPY_BRIDGE_VALUES_H

// The value mapping of the Java API, both directions, nested to any depth:
//
//   Java                          Python                     back to Java
//   null                          None                       null
//   Boolean                       bool                       Boolean
//   Byte, Short, Integer, Long,   int                        Long (beyond 64 bits: BigInteger)
//     BigInteger
//   Float, Double                 float                      Double
//   BigDecimal                    decimal.Decimal            BigDecimal
//   Character, String             str                        String
//   byte[]                        bytes                      byte[] (bytearray too)
//   boolean[], short[], int[],    list; with numpy_arrays    numpy arrays and array.array of a
//     long[], float[], double[]     an ndarray of the dtype    numeric dtype: the primitive array
//   T[][] of those                list of lists (or 2-D)     2-D C-contiguous ndarray: T[][]
//                                                            numpy scalars: their boxed kind
//   List, Collection, Object[]    list                       ArrayList (tuple too)
//   Set                           set                        HashSet (frozenset too)
//   Map                           dict                       HashMap
//
// Anything else is an error naming where the value sat, as are cycles and
// nesting past the bound. A container (map, collection, Object[], dict, list,
// ...) reached twice converts once and is shared; a Java primitive array, or
// a T[][] of a primitive T, holds no container and is copied at each place. A
// Java key or set element becomes something hashable: a List a tuple, a Set a
// frozenset, a primitive array a tuple.
#include <Python.h>
#include <jni.h>

namespace xanpy {

// Containers nest at most this deep unless the options say otherwise.
inline constexpr int kDefaultMaxValueDepth = 1000;

// How one conversion runs.
struct ValueOptions {
  // Java -> Python: boolean[], short[], int[], long[], float[] and double[]
  // become numpy arrays of the same dtype (a T[][] with equal, non-null rows a
  // 2-D one), each copied in one step, when numpy imports; lists otherwise.
  bool numpy_arrays = false;
  // The value's name in error messages: "args" gives "args['rows'][3]: ...".
  // Not copied: it must outlive the call.
  const char* root_name = "value";
  // Containers nest at most this deep (at least 1); deeper is an error.
  int max_depth = kDefaultMaxValueDepth;
  // Python -> Java: when set, an item of a root list or tuple that is an
  // exception instance becomes what this returns for it (a new local
  // reference, or nullptr with a Java exception pending) instead of an error.
  // Runs with the interpreter lock held and leaves no Python error set.
  jobject (*exception_item)(JNIEnv* env, PyObject* exception) = nullptr;
  // Java -> Python: asked for a Java object of no class above before it is
  // refused. Returns a new reference; or nullptr with a Python error set or a
  // Java exception pending; or nullptr with *declined set: no mapping.
  PyObject* (*other_java_value)(JNIEnv* env, jobject value, bool* declined) = nullptr;
};

// Converts a Java value (the caller keeps its reference; null gives None) into
// a new Python reference. nullptr on failure, with exactly one of:
// - a Python error set, no Java exception pending: TypeError naming the path
//   for a value with no mapping, a cycle, nesting past max_depth, or keys that
//   become equal in Python; MemoryError; an error raised by numpy or decimal;
// - a Java exception pending, no Python error set: thrown by a method of the
//   value itself (e.g. a collection's toArray) or by the JVM (e.g.
//   OutOfMemoryError).
// The calling thread holds the interpreter lock; env is its own; no Java
// exception is pending on entry. No local reference is left behind.
PyObject* to_python_value(JNIEnv* env, jobject value, const ValueOptions& options);

// Converts each item of `values` (an Object[]) as to_python_value does, all in
// one walk, so that an object reached from several items converts once and
// the results share it: a new tuple, or nullptr on a failure as
// to_python_value reports it, its path starting at "<root_name>[i]".
PyObject* to_python_values(JNIEnv* env, jobjectArray values, const ValueOptions& options);

// Converts a T[][] of a primitive T other than byte, laid out as `rows` rows
// of `columns` items one after another at the start of `items` (a T[] of at
// least rows * columns; the caller keeps its reference), into what that T[][]
// of equal rows converts to: a 2-D ndarray of T's dtype with numpy_arrays
// (when numpy imports), else a list of row lists. A caller that has the
// matrix's items in one array saves reading it row by row. Fails as
// to_python_value does; a TypeError also when `items` is no such array or is
// too short.
PyObject* to_python_matrix(JNIEnv* env, jarray items, jint rows, jint columns,
                           const ValueOptions& options);

// Converts a Python value (borrowed) into a Java value. True with *out a new
// local reference, nullptr for None. False with *out nullptr and exactly one of:
// - a Python error set, no Java exception pending: TypeError naming the path
//   for a value with no mapping, a cycle, nesting past max_depth, or keys that
//   become equal in Java; RuntimeError naming the path for a list or dict
//   that Python code run by the walk changed; MemoryError; an error raised by
//   numpy or decimal;
// - a Java exception pending, no Python error set (e.g. OutOfMemoryError).
// The calling thread holds the interpreter lock; env is its own; no Java
// exception is pending and no Python error set on entry.
[[nodiscard]] bool to_java_value(JNIEnv* env, PyObject* value, const ValueOptions& options,
                                 jobject* out);

}  // namespace xanpy

#endif  // XANPY_BRIDGE_VALUES_H
