// SPDX-License-Identifier: Apache-2.0
#include "support/python_test.h"

#include "py/py_ref.h"
#include "xanpy.h"

namespace xantest {

void PythonTest::SetUp() {
  ASSERT_EQ(py_initialize(), 1);
  started_ = true;
  gil_state_ = PyGILState_Ensure();
}

void PythonTest::TearDown() {
  if (!started_) return;
  if (PyErr_Occurred()) {
    PyErr_Print();
    ADD_FAILURE() << "a Python error was left set";
  }
  PyGILState_Release(gil_state_);
  py_finalize();
}

void PythonTest::run_python(const std::string& source) {
  ASSERT_EQ(PyRun_SimpleString(source.c_str()), 0) << source;
}

PyObject* PythonTest::eval_python(const std::string& expression) {
  PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));  // borrowed
  PyObject* result = PyRun_String(expression.c_str(), Py_eval_input, globals, globals);
  if (result == nullptr) {
    PyErr_Print();
    ADD_FAILURE() << "Python raised evaluating: " << expression;
  }
  return result;
}

long PythonTest::eval_long(const std::string& expression) {
  xanpy::PyRef value = xanpy::PyRef::steal(eval_python(expression));
  return value ? PyLong_AsLong(value.get()) : -1;
}

bool PythonTest::eval_bool(const std::string& expression) {
  xanpy::PyRef value = xanpy::PyRef::steal(eval_python(expression));
  return value && PyObject_IsTrue(value.get()) == 1;
}

std::string PythonTest::eval_str(const std::string& expression) {
  xanpy::PyRef value = xanpy::PyRef::steal(eval_python(expression));
  xanpy::PyRef text = xanpy::PyRef::steal(value ? PyObject_Str(value.get()) : nullptr);
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  return utf8 != nullptr ? utf8 : "<error>";
}

std::string PythonTest::ascii(PyObject* value) {
  xanpy::PyRef text = xanpy::PyRef::steal(PyObject_ASCII(value));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<ascii() failed>";
  }
  return utf8;
}

}  // namespace xantest
