#include "host/python_error.h"

#include <Python.h>

#include "py/py_ref.h"

namespace xanpy {

void print_python_error() {
  if (!PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyErr_Print();
    return;
  }
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type);
  PyRef owned_value = PyRef::steal(value);
  PyRef owned_traceback = PyRef::steal(traceback);
  if (owned_value && owned_traceback) PyException_SetTraceback(value, traceback);
  PySys_SetObject("last_type", type != nullptr ? type : Py_None);
  PySys_SetObject("last_value", value != nullptr ? value : Py_None);
  PySys_SetObject("last_traceback", traceback != nullptr ? traceback : Py_None);
  PyErr_Display(type, value, traceback);
  PyErr_Clear();
}

}  // namespace xanpy
