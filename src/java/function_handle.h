// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_JAVA_FUNCTION_HANDLE_H
#define XANPY_JAVA_FUNCTION_HANDLE_H

#include <Python.h>

#include <cstdint>
#include <string>

namespace xanpy {

// What a tovi.xan.python.PythonFunction points at (its address as a jlong):
// the callable, and the epoch of the runtime that found it. It owns one
// reference to `callable`, which may be used or dropped only inside the call
// guard while `epoch` is current; once the epoch has ended the object may
// belong to a finalised interpreter and is never touched again.
// A handle of a runtime in pool mode holds no callable (nullptr) but the
// names that each interpreter of the pool resolves it by (pooled_callable).
struct FunctionHandle {
  PyObject* callable = nullptr;
  uint64_t epoch = 0;
  std::u16string label;  // "module.name", for messages
  bool pooled = false;   // resolved by `module` and `name` on the interpreter of each call
  std::string module;    // UTF-8, for a pooled handle
  std::string name;      // UTF-8, for a pooled handle
};

}  // namespace xanpy

#endif  // XANPY_JAVA_FUNCTION_HANDLE_H
