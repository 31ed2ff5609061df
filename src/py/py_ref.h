// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_PY_PY_REF_H
#define XANPY_PY_PY_REF_H

#include <Python.h>

#include <utility>

namespace xanpy {

// Owns one strong Python reference and drops it on scope exit. Move-only.
// The holder must hold the interpreter lock whenever a PyRef holding an object
// is destroyed or reset. A raw PyObject* elsewhere is always borrowed.
class PyRef {
 public:
  PyRef() noexcept = default;
  ~PyRef() { Py_XDECREF(obj_); }

  // Takes over a new reference (nullptr allowed: a failed API call).
  static PyRef steal(PyObject* obj) noexcept { return PyRef(obj); }
  // Takes a reference of its own to a borrowed object.
  static PyRef borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return PyRef(obj);
  }

  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(obj_);
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;

  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

  // Hands the reference to the caller (e.g. to PyList_SET_ITEM, which steals).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }

 private:
  explicit PyRef(PyObject* obj) noexcept : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

}  // namespace xanpy

#endif  // XANPY_PY_PY_REF_H
