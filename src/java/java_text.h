// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_JAVA_JAVA_TEXT_H
#define XANPY_JAVA_JAVA_TEXT_H

#include <Python.h>
#include <jni.h>

#include <functional>
#include <string>

#include "py/py_ref.h"

namespace xanpy {

// Text between Java and Python as UTF-16, so that U+0000, characters beyond
// U+FFFF and lone surrogates survive. The calling thread owns env.

// A new str of the String's UTF-16 units (a non-null String). Empty with a
// Java exception pending or a Python error set. The interpreter lock is held.
PyRef python_text(JNIEnv* env, jstring text);

// Calls `each` with a borrowed str of each String of `strings` (none null), in
// order. False when `each` returns false (its failure left as it was), or with a
// Java exception pending or a Python error set by a conversion. The lock is held.
bool each_python_text(JNIEnv* env, jobjectArray strings,
                      const std::function<bool(PyObject* text)>& each);

// A new String local reference of `text`, or nullptr with a Java exception
// pending. No lock needed.
jstring java_text(JNIEnv* env, const std::u16string& text);

// The UTF-16 of an ASCII text.
std::u16string utf16_of_ascii(const char* text);

// The UTF-16 of a UTF-8 text (a path, a message of the host); each byte that
// starts no valid sequence becomes U+FFFD. No lock needed.
std::u16string utf16_of_host_utf8(const std::string& text);

}  // namespace xanpy

#endif  // XANPY_JAVA_JAVA_TEXT_H
