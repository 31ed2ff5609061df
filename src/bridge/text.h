// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_BRIDGE_TEXT_H
#define XANPY_BRIDGE_TEXT_H

// Text crosses as UTF-16 both ways, so that U+0000, characters beyond U+FFFF
// and lone surrogates arrive as they left. The calling thread holds the
// interpreter lock; env is its own.
#include <Python.h>
#include <jni.h>

#include <vector>

#include "jni/region_buffer.h"
#include "py/py_ref.h"

namespace xanpy {

// A new str of exactly these UTF-16 units: a high surrogate followed by a low
// one is one code point, any other surrogate stands for itself. Empty with
// MemoryError set.
PyRef str_from_utf16(const jchar* units, jsize length);

// A new str of the UTF-16 units of `text` (a non-null String), read with one
// region copy into `units`. Empty with a Java exception pending or MemoryError
// set.
PyRef read_java_string(JNIEnv* env, jstring text, RegionBuffer<jchar>& units);

enum class Utf16Status {
  ok,
  too_long,   // more units than a Java String holds; no error set
  not_ready,  // a legacy str that could not be readied; its MemoryError is set
};

// The UTF-16 units of `text` (a str): *units points into the str itself or
// into `scratch`, valid until either changes; *count is their number.
Utf16Status utf16_of(PyObject* text, std::vector<jchar>& scratch, const jchar** units,
                     jsize* count);

// NewString of the units, which may be empty. nullptr with a Java exception
// pending when Java fails.
jstring new_java_string(JNIEnv* env, const jchar* units, jsize count);

}  // namespace xanpy

#endif  // XANPY_BRIDGE_TEXT_H
