// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_TESTS_SERVICE_STARTED_INTERPRETER_H
#define XANPY_TESTS_SERVICE_STARTED_INTERPRETER_H

#include <Python.h>
#include <gtest/gtest.h>

#include <string>

#include "py/py_ref.h"
#include "xanpy.h"

namespace xantest {

// The interpreter started (trace lines off) with its lock held by no thread,
// as a service has it; stopped at the end. Cases enter Python through the
// call guard.
class StartedInterpreter : public testing::Test {
 protected:
  void SetUp() override {
    py_setTrace(0);
    ASSERT_EQ(py_initialize(), 1);
  }
  void TearDown() override { EXPECT_EQ(py_finalize(), 0); }
};

// Runs statements in __main__; true when they ran (else the error is
// printed). The lock is held.
inline bool run(const std::string& statements) { return PyRun_SimpleString(statements.c_str()) == 0; }

// str() of an expression evaluated in __main__, or "error: <expression>" when
// it raises (printed). The lock is held.
inline std::string eval(const std::string& expression) {
  PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));  // borrowed
  xanpy::PyRef result = xanpy::PyRef::steal(PyRun_String(expression.c_str(), Py_eval_input, globals, globals));
  xanpy::PyRef text = xanpy::PyRef::steal(result ? PyObject_Str(result.get()) : nullptr);
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Print();
    return "error: " + expression;
  }
  return utf8;
}

}  // namespace xantest

#endif  // XANPY_TESTS_SERVICE_STARTED_INTERPRETER_H
