#ifndef XANPY_EXAMPLES_GLUE_PY_OWNED_H
#define XANPY_EXAMPLES_GLUE_PY_OWNED_H

#include <Python.h>

#include <utility>

namespace xancaller {

// Owns one new Python reference (or nullptr) and drops it on scope exit.
// Move-only; the owner holds the interpreter lock whenever it is destroyed.
class PyOwned {
 public:
  explicit PyOwned(PyObject* new_ref = nullptr) noexcept : obj_(new_ref) {}
  ~PyOwned() { Py_XDECREF(obj_); }
  PyOwned(PyOwned&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyOwned& operator=(PyOwned&& other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }
  PyOwned(const PyOwned&) = delete;
  PyOwned& operator=(const PyOwned&) = delete;

  // A reference of our own to a borrowed object.
  static PyOwned share(PyObject* borrowed) noexcept {
    Py_XINCREF(borrowed);
    return PyOwned(borrowed);
  }

  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

 private:
  PyObject* obj_;
};

}  // namespace xancaller

#endif  // XANPY_EXAMPLES_GLUE_PY_OWNED_H
