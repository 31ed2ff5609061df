// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_JAVA_VALUE_MAPPING_H
#define XANPY_JAVA_VALUE_MAPPING_H

#include <Python.h>
#include <jni.h>

#include <cstdint>

#include "bridge/values.h"
#include "jni/local_ref.h"
#include "py/py_ref.h"

namespace xanpy {

// The options that NativeCalls' flags ask for (1: primitive arrays as numpy
// arrays; 2: exception instances among a result list's items as
// PythonException objects), the converted value named
// `root_name` in messages ("args", "args[2]", "result"; static or outliving
// the conversion).
ValueOptions value_options(int32_t flags, const char* root_name);

// The one place where the Java API turns Java values into Python values, and
// the one where it turns Python values into Java values: the bridge's value
// mapping (bridge/values.h). The calling thread holds the interpreter lock and
// owns env; no Java exception is pending and no Python error set on entry.

// A new reference to the Python value of `value` (borrowed; null gives None;
// a FlatMatrix, which PythonFunction makes of a matrix argument, gives what
// the matrix itself gives).
// Empty with exactly one of a Python error set (TypeError naming the path for
// a value with no mapping, a cycle, nesting too deep; an error of numpy or
// decimal) or a Java exception pending (the value's own code, the JVM's).
PyRef python_value(JNIEnv* env, jobject value, const ValueOptions& options);

// The Java value of `value` (borrowed) into *out, a new local reference (null
// for None). False with *out empty and exactly one of a Python error set or a
// Java exception pending, as python_value says.
[[nodiscard]] bool java_value(JNIEnv* env, PyObject* value, const ValueOptions& options,
                              LocalRef<jobject>* out);

}  // namespace xanpy

#endif  // XANPY_JAVA_VALUE_MAPPING_H
