// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_PY_THREAD_STATE_H
#define XANPY_PY_THREAD_STATE_H

#include <Python.h>

namespace xanpy {

// The thread state current on the calling thread, or nullptr; never fatal,
// lock or not (PyThreadState_Get aborts where there is none).
inline PyThreadState* current_thread_state() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked();
#else
  return _PyThreadState_UncheckedGet();
#endif
}

}  // namespace xanpy

#endif  // XANPY_PY_THREAD_STATE_H
