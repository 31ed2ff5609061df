// SPDX-License-Identifier: Apache-2.0
#include "java/flat_map.h"

#include <cstring>

#include "bridge/python_kinds.h"
#include "bridge/text.h"
#include "jni/region_buffer.h"

namespace xanpy {
namespace {

// The kinds of FlatMap.java.
enum Kind : jbyte { kNull = 0, kFalse = 1, kTrue = 2, kIntegral = 3, kReal = 4, kText = 5 };

// Copies the first `count` elements of `array` into `buffer`; nullptr with a
// Python error set or a Java exception pending.
template <typename T, typename Array, typename Read>
const T* region(JNIEnv* env, Array array, jsize count, RegionBuffer<T>& buffer, Read read) {
  if (env->GetArrayLength(array) < count) {
    PyErr_SetString(PyExc_ValueError, "a flat map's arrays are shorter than its entries");
    return nullptr;
  }
  T* data = buffer.reserve(count);
  if (data == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  (env->*read)(array, 0, count, data);
  return env->ExceptionCheck() ? nullptr : data;
}

// An entry's value as its kind says (a text value is text[from, to)). A new
// reference, or empty with a Python error set.
PyRef value_of(jbyte kind, jlong number, const jchar* text, jint from, jint to) {
  switch (kind) {
    case kNull: return PyRef::borrow(Py_None);
    case kFalse: return PyRef::borrow(Py_False);
    case kTrue: return PyRef::borrow(Py_True);
    case kIntegral: return PyRef::steal(PyLong_FromLongLong(number));
    case kReal: {
      double real = 0;
      std::memcpy(&real, &number, sizeof real);
      return PyRef::steal(PyFloat_FromDouble(real));
    }
    case kText: return str_from_utf16(text + from, to - from);
    default:
      PyErr_Format(PyExc_ValueError, "a flat map's value of unknown kind %d", kind);
      return {};
  }
}

}  // namespace

PyRef dict_of_flat_map(JNIEnv* env, const FlatMapArrays& map) {
  const jsize count = map.count;
  RegionBuffer<jbyte> kind_buffer;
  RegionBuffer<jlong> number_buffer;
  RegionBuffer<jint> end_buffer;
  RegionBuffer<jchar> text_buffer;
  const jbyte* kinds = region(env, map.kinds, count, kind_buffer, &JNIEnv::GetByteArrayRegion);
  if (kinds == nullptr) return {};
  const jlong* numbers =
      region(env, map.numbers, count, number_buffer, &JNIEnv::GetLongArrayRegion);
  if (numbers == nullptr) return {};
  jsize pieces = count;
  for (jsize i = 0; i < count; ++i) pieces += kinds[i] == kText ? 1 : 0;
  const jint* ends = region(env, map.ends, pieces, end_buffer, &JNIEnv::GetIntArrayRegion);
  if (ends == nullptr) return {};
  const jint length = pieces > 0 ? ends[pieces - 1] : 0;
  const jchar* text = region(env, map.text, length, text_buffer, &JNIEnv::GetCharArrayRegion);
  if (text == nullptr) return {};

  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  jint from = 0;
  jsize piece = 0;
  for (jsize i = 0; i < count; ++i) {
    const jint key_end = ends[piece++];
    const jint value_end = kinds[i] == kText ? ends[piece++] : key_end;
    if (key_end < from || value_end < key_end || value_end > length) {
      PyErr_SetString(PyExc_ValueError, "a flat map's text ends out of order");
      return {};
    }
    PyRef key = key_str(i, text + from, key_end - from);
    if (!key) return {};
    PyRef value = value_of(kinds[i], numbers[i], text, key_end, value_end);
    if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return {};
    from = value_end;
  }
  return dict;
}

}  // namespace xanpy
