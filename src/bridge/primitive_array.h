// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_BRIDGE_PRIMITIVE_ARRAY_H
#define XANPY_BRIDGE_PRIMITIVE_ARRAY_H

// The JNI calls for each primitive array type, so that one template reads or
// writes any of them in bulk. Every call is made by the thread that owns env.
#include <Python.h>
#include <jni.h>

#include <cstring>

#include "jni/critical_array.h"
#include "jni/jdk_classes.h"

namespace xanpy {

// Bulk copies of large arrays: the JVM's region calls copy item by item,
// memcpy inside a critical region is several times faster. Each region spans
// at most kCriticalBytes, so a collection waits for one such memcpy at most;
// below kRegionBytes the region call is the cheaper (one JNI call, not three).
constexpr size_t kRegionBytes = 4096;
constexpr size_t kCriticalBytes = 256 * 1024;

// Runs copy(items, done, bytes) for each chunk of the `count` items from index
// `start` of `array`, `items` pointing at the chunk's first item inside a
// critical region, `done` items before it. Returns false when it copied
// nothing: the region call is cheaper, or the range is not the array's (the
// caller's region call then throws). True, too, with a Java exception pending
// when the JVM could not give the array.
template <typename Element, typename Copy>
bool copy_critical(JNIEnv* env, jarray array, jsize start, jsize count, jint release_mode,
                   Copy copy) {
  if (count < 0 || static_cast<size_t>(count) * sizeof(Element) < kRegionBytes) return false;
  const jsize length = env->GetArrayLength(array);
  if (start < 0 || start > length || count > length - start) return false;
  constexpr jsize kChunk = static_cast<jsize>(kCriticalBytes / sizeof(Element));
  for (jsize done = 0; done < count;) {
    const jsize step = count - done < kChunk ? count - done : kChunk;
    const CriticalArray<Element> pinned(env, array, release_mode);
    if (pinned.items() == nullptr) return true;  // out of memory: the exception is pending
    copy(pinned.items() + start + done, done, static_cast<size_t>(step) * sizeof(Element));
    done += step;
  }
  return true;
}

// The primitive element types that cross (char[] does not: it has no row).
enum class Primitive { boolean, byte, short_, int_, long_, float_, double_ };

template <Primitive P>
struct PrimitiveArray;

#define XANPY_PRIMITIVE_ARRAY(P, Element_, Array_, Name, dtype_, array_field, matrix_field)  \
  template <>                                                                                \
  struct PrimitiveArray<P> {                                                                 \
    using Element = Element_;                                                                \
    using Array = Array_;                                                                    \
    static constexpr Primitive kind = P;                                                     \
    /* numpy's name for the dtype of the same kind and width */                              \
    static constexpr const char* dtype = dtype_;                                             \
    static jclass array_class(const JdkClasses& jdk) { return jdk.array_field; }             \
    static jclass matrix_class(const JdkClasses& jdk) { return jdk.matrix_field; }           \
    static Array make(JNIEnv* env, jsize length) { return env->New##Name##Array(length); }   \
    static void get(JNIEnv* env, Array array, jsize start, jsize count, Element* out) {      \
      auto read = [out](Element* items, jsize done, size_t bytes) {                          \
        std::memcpy(out + done, items, bytes);                                               \
      };                                                                                     \
      if (copy_critical<Element>(env, array, start, count, JNI_ABORT, read)) return;         \
      env->Get##Name##ArrayRegion(array, start, count, out);                                 \
    }                                                                                        \
    static void set(JNIEnv* env, Array array, jsize start, jsize count, const Element* in) { \
      auto write = [in](Element* items, jsize done, size_t bytes) {                          \
        std::memcpy(items, in + done, bytes);                                                \
      };                                                                                     \
      if (copy_critical<Element>(env, array, start, count, 0, write)) return;                \
      env->Set##Name##ArrayRegion(array, start, count, in);                                  \
    }                                                                                        \
  };

XANPY_PRIMITIVE_ARRAY(Primitive::boolean, jboolean, jbooleanArray, Boolean, "bool", boolean_array,
                      boolean_matrix)
XANPY_PRIMITIVE_ARRAY(Primitive::byte, jbyte, jbyteArray, Byte, "int8", byte_array, byte_matrix)
XANPY_PRIMITIVE_ARRAY(Primitive::short_, jshort, jshortArray, Short, "int16", short_array,
                      short_matrix)
XANPY_PRIMITIVE_ARRAY(Primitive::int_, jint, jintArray, Int, "int32", int_array, int_matrix)
XANPY_PRIMITIVE_ARRAY(Primitive::long_, jlong, jlongArray, Long, "int64", long_array, long_matrix)
XANPY_PRIMITIVE_ARRAY(Primitive::float_, jfloat, jfloatArray, Float, "float32", float_array,
                      float_matrix)
XANPY_PRIMITIVE_ARRAY(Primitive::double_, jdouble, jdoubleArray, Double, "float64", double_array,
                      double_matrix)

#undef XANPY_PRIMITIVE_ARRAY

// A new Python number for one element: bool, int or float. nullptr with
// MemoryError set.
inline PyObject* python_item(jboolean value) { return PyBool_FromLong(value != JNI_FALSE); }
inline PyObject* python_item(jbyte value) { return PyLong_FromLong(value); }
inline PyObject* python_item(jshort value) { return PyLong_FromLong(value); }
inline PyObject* python_item(jint value) { return PyLong_FromLong(value); }
inline PyObject* python_item(jlong value) { return PyLong_FromLongLong(value); }
inline PyObject* python_item(jfloat value) { return PyFloat_FromDouble(value); }
inline PyObject* python_item(jdouble value) { return PyFloat_FromDouble(value); }

// Calls visit(PrimitiveArray<P>{}) for the runtime `primitive`; returns its result.
template <typename Visit>
auto visit_primitive(Primitive primitive, Visit visit) {
  switch (primitive) {
    case Primitive::boolean: return visit(PrimitiveArray<Primitive::boolean>{});
    case Primitive::byte: return visit(PrimitiveArray<Primitive::byte>{});
    case Primitive::short_: return visit(PrimitiveArray<Primitive::short_>{});
    case Primitive::int_: return visit(PrimitiveArray<Primitive::int_>{});
    case Primitive::long_: return visit(PrimitiveArray<Primitive::long_>{});
    case Primitive::float_: return visit(PrimitiveArray<Primitive::float_>{});
    case Primitive::double_: break;
  }
  return visit(PrimitiveArray<Primitive::double_>{});
}

}  // namespace xanpy

#endif  // XANPY_BRIDGE_PRIMITIVE_ARRAY_H
