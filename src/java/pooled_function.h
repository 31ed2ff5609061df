// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_JAVA_POOLED_FUNCTION_H
#define XANPY_JAVA_POOLED_FUNCTION_H

#include <Python.h>

#include "java/function_handle.h"

namespace xanpy {

// The Java API's functions in pool mode (RuntimeConfig.interpreters > 1):
// a handle keeps the function's module and attribute names, never a Python
// object; each call resolves them in the interpreter that serves it.

// The callable `handle` names, in the interpreter of the calling thread's
// entered PooledCall: imported and looked up there on first use, cached by
// the pool until it stops. Borrowed; nullptr with a Python error set and
// *import_failed telling whether the import failed (true) or the attribute
// was missing or not callable (false).
PyObject* pooled_callable(const FunctionHandle& handle, bool* import_failed);

}  // namespace xanpy

#endif  // XANPY_JAVA_POOLED_FUNCTION_H
