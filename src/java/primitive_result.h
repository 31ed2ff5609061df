// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_JAVA_PRIMITIVE_RESULT_H
#define XANPY_JAVA_PRIMITIVE_RESULT_H

#include <Python.h>
#include <jni.h>

#include <cstdint>

namespace xanpy {

// The bits of a call's flags that ask for a primitive array result
// (PythonFunction.returning): the element kind, and whether rows of them.
constexpr int32_t kResultKindShift = 8;
constexpr int32_t kResultKindMask = 0x7 << kResultKindShift;  // 0: the value mapping's result
constexpr int32_t kResultMatrix = 1 << 11;

// Whether `flags` ask for a primitive array result.
inline bool asks_primitive_result(int32_t flags) { return (flags & kResultKindMask) != 0; }

// `value` (a list or tuple of numbers, of such rows, or a numpy array) as the
// primitive array `flags` ask for: *out a new local reference, null for None.
// False with a TypeError set (naming where, under "result") when it does not
// convert, or with a Java exception pending. The interpreter lock is held.
bool primitive_result(JNIEnv* env, PyObject* value, int32_t flags, jobject* out);

}  // namespace xanpy

#endif  // XANPY_JAVA_PRIMITIVE_RESULT_H
