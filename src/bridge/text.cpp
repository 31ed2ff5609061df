// SPDX-License-Identifier: Apache-2.0
#include "bridge/text.h"

#include <limits>

namespace xanpy {
namespace {

constexpr bool is_high_surrogate(Py_UCS4 unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool is_low_surrogate(Py_UCS4 unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

constexpr Py_ssize_t kMaxJavaLength = std::numeric_limits<jsize>::max();

// Calls `visit` with each code point of the UTF-16 units. A leading U+FEFF or
// U+FFFE is text.
template <typename Visit>
void for_each_code_point(const jchar* units, jsize length, Visit visit) {
  for (jsize i = 0; i < length; ++i) {
    Py_UCS4 code_point = units[i];
    if (is_high_surrogate(code_point) && i + 1 < length && is_low_surrogate(units[i + 1])) {
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    visit(code_point);
  }
}

}  // namespace

// Built directly rather than through a codec: no error handler is looked up,
// so a failed allocation is always a MemoryError.
PyRef str_from_utf16(const jchar* units, jsize length) {
  Py_ssize_t count = 0;
  Py_UCS4 max_char = 0;
  for_each_code_point(units, length, [&](Py_UCS4 code_point) {
    ++count;
    if (code_point > max_char) max_char = code_point;
  });
  PyRef str = PyRef::steal(PyUnicode_New(count, max_char));
  if (!str) return {};
  const int kind = PyUnicode_KIND(str.get());
  void* data = PyUnicode_DATA(str.get());
  Py_ssize_t index = 0;
  for_each_code_point(
      units, length, [&](Py_UCS4 code_point) { PyUnicode_WRITE(kind, data, index++, code_point); });
  return str;
}

PyRef read_java_string(JNIEnv* env, jstring text, RegionBuffer<jchar>& units) {
  const jsize length = env->GetStringLength(text);
  jchar* data = units.reserve(length);
  if (data == nullptr) {
    PyErr_NoMemory();
    return {};
  }
  env->GetStringRegion(text, 0, length, data);
  if (env->ExceptionCheck()) return {};
  return str_from_utf16(data, length);
}

Utf16Status utf16_of(PyObject* text, std::vector<jchar>& scratch, const jchar** units,
                     jsize* count) {
  if (PyUnicode_READY(text) != 0) return Utf16Status::not_ready;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  const void* data = PyUnicode_DATA(text);
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_2BYTE_KIND:
      // UCS-2 code points are UTF-16 code units as they stand, lone surrogates too.
      if (length > kMaxJavaLength) return Utf16Status::too_long;
      *units = static_cast<const jchar*>(data);
      *count = static_cast<jsize>(length);
      return Utf16Status::ok;
    case PyUnicode_1BYTE_KIND: {
      if (length > kMaxJavaLength) return Utf16Status::too_long;
      const auto* latin1 = static_cast<const Py_UCS1*>(data);
      scratch.resize(static_cast<size_t>(length));
      for (Py_ssize_t i = 0; i < length; ++i) scratch[static_cast<size_t>(i)] = latin1[i];
      break;
    }
    default: {  // PyUnicode_4BYTE_KIND
      const auto* code_points = static_cast<const Py_UCS4*>(data);
      Py_ssize_t needed = length;
      for (Py_ssize_t i = 0; i < length; ++i) needed += code_points[i] > 0xFFFF;
      if (needed > kMaxJavaLength) return Utf16Status::too_long;
      scratch.resize(static_cast<size_t>(needed));
      size_t at = 0;
      for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = code_points[i];
        if (c > 0xFFFF) {
          scratch[at++] = static_cast<jchar>(0xD800 + ((c - 0x10000) >> 10));
          scratch[at++] = static_cast<jchar>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
          scratch[at++] = static_cast<jchar>(c);
        }
      }
      break;
    }
  }
  *units = scratch.data();
  *count = static_cast<jsize>(scratch.size());
  return Utf16Status::ok;
}

jstring new_java_string(JNIEnv* env, const jchar* units, jsize count) {
  static const jchar kNoUnits[1] = {0};
  return env->NewString(count == 0 ? kNoUnits : units, count);
}

}  // namespace xanpy
