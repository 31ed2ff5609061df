// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_BRIDGE_PYTHON_KINDS_H
#define XANPY_BRIDGE_PYTHON_KINDS_H

#include <Python.h>

#include "bridge/primitive_array.h"
#include "py/py_ref.h"

namespace xanpy {

// getattr(object, name): a new reference, or empty with the error set. The
// name is interned, as Python's own attribute names are: CPython 3.12 and
// later keep the name of each attribute looked up in a cache, which a fresh
// str per call would make hold a new object each time.
PyRef attribute(PyObject* object, const char* name);

// object.name(*args): a new reference, or empty with the error set.
template <typename... Args>
PyRef call_method(PyObject* object, const char* name, Args... args) {
  PyRef method = attribute(object, name);
  return PyRef::steal(method ? PyObject_CallFunctionObjArgs(method.get(), args..., nullptr)
                             : nullptr);
}

struct KeptKinds;

// A str of the UTF-16 `units`, as the key at `position` of a dict that a
// conversion fills. On the main interpreter the str made last time for that
// position is taken again when its text is the same (the maps a service sends
// have the same keys call after call), else a new one is made and kept there
// for the next time. A new reference, or empty with the error set. The
// interpreter lock is held.
PyRef key_str(jsize position, const jchar* units, jsize length);

// The types of the value mapping that live in modules (numpy, decimal,
// array), found at most once per conversion and only when a value needs them.
// On the main interpreter what was found is also kept for the conversions
// after it, until that interpreter is finalised: numpy's objects are then
// looked up once per run, not once per call. numpy is never a build
// dependency: it is reached through its Python API.
// Lives inside one conversion, on a thread holding the interpreter lock.
class PythonKinds {
 public:
  PythonKinds() = default;
  PythonKinds(const PythonKinds&) = delete;
  PythonKinds& operator=(const PythonKinds&) = delete;

  // Whether `value` is an instance of numpy.ndarray, numpy.generic,
  // decimal.Decimal or array.array. An instance can exist only once its module
  // is in sys.modules, so nothing is imported and no error is ever set.
  bool is_ndarray(PyObject* value) { return is_instance(value, numpy_array_); }
  bool is_numpy_scalar(PyObject* value) { return is_instance(value, numpy_scalar_); }
  bool is_decimal(PyObject* value) { return is_instance(value, decimal_); }
  bool is_array(PyObject* value) { return is_instance(value, array_); }

  enum class Numpy { ready, missing, failed };
  // Imports numpy for making arrays. missing: it cannot be imported (the
  // ImportError is cleared, arrays go as lists); failed: another error, left set.
  Numpy load_numpy();
  // numpy.empty(shape, dtype of `primitive`): a new C-contiguous array with
  // `ndim` (1 or 2) dimensions. Needs load_numpy() ready first. Empty with a
  // Python error set.
  PyRef new_ndarray(Primitive primitive, int ndim, Py_ssize_t rows, Py_ssize_t columns);
  // numpy.ascontiguousarray(value): a new reference, or empty with an error set.
  PyRef contiguous(PyObject* value);

  // decimal.Decimal(text), importing decimal if needed: a new reference, or
  // empty with a Python error set.
  PyRef new_decimal(PyObject* text);

 private:
  // A type attribute of a module in sys.modules, looked up once.
  struct ModuleType {
    const char* module;
    const char* name;
    int slot;  // in the kept objects' types
    bool looked_up = false;
    PyRef type;  // empty when the module is not loaded
  };
  bool is_instance(PyObject* value, ModuleType& kind);

  ModuleType numpy_array_{"numpy", "ndarray", 0};
  ModuleType numpy_scalar_{"numpy", "generic", 1};
  ModuleType decimal_{"decimal", "Decimal", 2};
  ModuleType array_{"array", "array", 3};

  PyRef numpy_;  // imported by load_numpy
  KeptKinds* numpy_kept_ = nullptr;  // what is kept with numpy_, when it is the kept numpy
  bool numpy_missing_ = false;
  PyRef empty_;
  PyRef dtypes_[7];  // by Primitive
  PyRef decimal_type_;
};

}  // namespace xanpy

#endif  // XANPY_BRIDGE_PYTHON_KINDS_H
