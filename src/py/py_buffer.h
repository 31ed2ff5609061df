// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_PY_PY_BUFFER_H
#define XANPY_PY_PY_BUFFER_H

#include <Python.h>

namespace xanpy {

// A buffer-protocol view of one object (PyObject_GetBuffer), released on scope
// exit. Check ok() after construction: false means the object refused the
// request, with its Python error set. The holder holds the interpreter lock
// for the object's whole life. Not copyable or movable: Py_buffer may point
// into itself.
class PyBuffer {
 public:
  PyBuffer(PyObject* exporter, int flags) noexcept
      : ok_(PyObject_GetBuffer(exporter, &view_, flags) == 0) {}
  ~PyBuffer() {
    if (ok_) PyBuffer_Release(&view_);
  }
  PyBuffer(const PyBuffer&) = delete;
  PyBuffer& operator=(const PyBuffer&) = delete;

  bool ok() const noexcept { return ok_; }
  // Valid while ok() and this object lives.
  const Py_buffer& view() const noexcept { return view_; }

 private:
  Py_buffer view_{};
  bool ok_;
};

}  // namespace xanpy

#endif  // XANPY_PY_PY_BUFFER_H
