// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_JAVA_OBJECT_HANDLE_H
#define XANPY_JAVA_OBJECT_HANDLE_H

#include <Python.h>

#include <cstdint>

namespace xanpy {

// What a tovi.xan.python.PythonObject points at (its address as a jlong): one
// reference to `object`, made while `epoch` was current. The reference may be
// used or dropped only inside the call guard while `epoch` is current; once
// the epoch has ended the object may belong to a finalised interpreter and is
// never touched again. The Java side keeps the handle alive while a call uses
// it and frees it once (ObjectCalls.queueRelease). In pool mode the object
// belongs to interpreter `interpreter` of the pool, and is touched only in a
// PooledCall on that one.
struct ObjectHandle {
  PyObject* object = nullptr;
  uint64_t epoch = 0;
  int interpreter = -1;  // of the pool; -1: the main interpreter
};

}  // namespace xanpy

#endif  // XANPY_JAVA_OBJECT_HANDLE_H
