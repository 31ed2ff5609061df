// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_TESTS_SUPPORT_PYTHON_TEST_H
#define XANPY_TESTS_SUPPORT_PYTHON_TEST_H

#include <Python.h>
#include <gtest/gtest.h>

#include <string>

#include "py/thread_state.h"

namespace xantest {

// The interpreter started through the library, its lock held by the test
// thread for the whole case. TearDown fails on a Python error left set, then
// stops the interpreter.
class PythonTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs statements in __main__; fails the test if they raise.
  void run_python(const std::string& source);
  // Evaluates an expression in __main__: a new reference, or nullptr (and a
  // test failure) when it raises.
  PyObject* eval_python(const std::string& expression);
  // The expression's value as a C++ long / bool / str (the test fails if the
  // evaluation raises).
  long eval_long(const std::string& expression);
  bool eval_bool(const std::string& expression);
  std::string eval_str(const std::string& expression);
  // ascii() of a Python object: shows types (1, 1.0, True) and escapes text.
  static std::string ascii(PyObject* value);

 private:
  PyGILState_STATE gil_state_{};
  bool started_ = false;
};

using xanpy::current_thread_state;

}  // namespace xantest

#endif  // XANPY_TESTS_SUPPORT_PYTHON_TEST_H
