// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_JAVA_PYTHON_FAILURE_H
#define XANPY_JAVA_PYTHON_FAILURE_H

#include <Python.h>

#include <string>
#include <vector>

namespace xanpy {

// A Python error as the three texts of tovi.xan.python.PythonException, in
// UTF-16 so that any text reaches Java whole. Holds no Python object: it may
// outlive the interpreter lock.
struct PythonFailure {
  std::u16string type;       // "ValueError", "pkg.mod.Error"
  std::u16string message;    // str() of the exception
  std::u16string traceback;  // traceback.format_exception's text; empty without a traceback
  // For a module not found: the sys.path entries searched, in order.
  std::vector<std::u16string> searched;
};

// Describes the pending Python error and clears it (a SystemError stands in
// when none is set). The calling thread holds the interpreter lock; leaves no
// Python error set.
PythonFailure take_python_failure();

// Describes an exception instance (borrowed) that was not raised, or was
// raised and caught: its class, str() and its __traceback__ when it has one.
// The interpreter lock is held; leaves no Python error set.
PythonFailure describe_exception(PyObject* exception);

// str(obj) in UTF-16, lone surrogates kept; `fallback` when that fails (the
// error is cleared). The interpreter lock is held.
std::u16string text_of(PyObject* obj, const char16_t* fallback);

}  // namespace xanpy

#endif  // XANPY_JAVA_PYTHON_FAILURE_H
