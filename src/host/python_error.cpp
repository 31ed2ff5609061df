#include "host/python_error.h"

#include <Python.h>

#include "py/fetched_error.h"

namespace xanpy {

void print_python_error() {
  if (!PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyErr_Print();
    return;
  }
  FetchedError error;
  PyObject* type = error.type();
  PyObject* value = error.value();
  PyObject* traceback = error.traceback();
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  PySys_SetObject("last_type", type != nullptr ? type : Py_None);
  PySys_SetObject("last_value", value != nullptr ? value : Py_None);
  PySys_SetObject("last_traceback", traceback != nullptr ? traceback : Py_None);
  PyErr_Display(type, value, traceback);
  PyErr_Clear();
}

}  // namespace xanpy
