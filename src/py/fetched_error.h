// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_PY_FETCHED_ERROR_H
#define XANPY_PY_FETCHED_ERROR_H

#include <Python.h>

#include "py/py_ref.h"

namespace xanpy {

// Takes the pending Python error (clearing it) and owns its normalised type,
// value and traceback; each is empty when absent. The holder holds the
// interpreter lock for the whole life of the object.
class FetchedError {
 public:
  FetchedError() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    type_ = PyRef::steal(type);
    value_ = PyRef::steal(value);
    traceback_ = PyRef::steal(traceback);
  }
  FetchedError(const FetchedError&) = delete;
  FetchedError& operator=(const FetchedError&) = delete;

  // Borrowed; valid while this object lives.
  PyObject* type() const noexcept { return type_.get(); }
  PyObject* value() const noexcept { return value_.get(); }
  PyObject* traceback() const noexcept { return traceback_.get(); }

  // Sets the error pending again, handing it its references; this object is
  // empty after.
  void restore() noexcept {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
  }

 private:
  PyRef type_;
  PyRef value_;
  PyRef traceback_;
};

}  // namespace xanpy

#endif  // XANPY_PY_FETCHED_ERROR_H
