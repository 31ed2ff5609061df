// SPDX-License-Identifier: Apache-2.0
#include "host/python_error.h"

#include <Python.h>

#include "py/fetched_error.h"
#include "py/py_ref.h"

namespace xanpy {

void print_python_error() {
  FetchedError error;
  PyObject* type = error.type();
  PyObject* value = error.value();
  PyObject* traceback = error.traceback();
  // The traceback that was fetched is the one to show, none included: the
  // import system takes its own frames out of it (all of them for a module
  // that is not found) but not out of the exception's __traceback__, as
  // PyErr_Print also knows.
  if (value != nullptr) PyException_SetTraceback(value, traceback != nullptr ? traceback : Py_None);
  // Printed, not raised: a SystemExit does not end the process (the JVM's),
  // and nothing is kept in sys.last_*, whose traceback would keep every frame
  // of the failed code, and all it allocated, alive until the next error.
  PyErr_Display(type, value, traceback);
  PyErr_Clear();
}

bool run_statements(const char* source) {
  PyRef globals = PyRef::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) {
    print_python_error();
    return false;
  }
  PyRef result = PyRef::steal(PyRun_String(source, Py_file_input, globals.get(), globals.get()));
  if (!result) {
    print_python_error();
    return false;
  }
  return true;
}

}  // namespace xanpy
