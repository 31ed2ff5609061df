#ifndef XANPY_EXAMPLES_GLUE_PYTHON_FAILURE_H
#define XANPY_EXAMPLES_GLUE_PYTHON_FAILURE_H

#include <Python.h>
#include <jni.h>

#include <string>

namespace xancaller {

// A Python error as the texts of tovi.xan.model.common.PythonException, in
// UTF-16 so that any text reaches Java whole.
struct PythonFailure {
  std::u16string type;       // e.g. "ValueError", "pkg.mod.Error"
  std::u16string message;    // str() of the exception
  std::u16string traceback;  // traceback.format_exception text, or empty without one
};

// Describes the pending Python error (one must be set) and clears it.
// The calling thread holds the GIL. Leaves no Python error set.
PythonFailure take_python_error();

// Describes an exception given as type, value and traceback (borrowed; the
// traceback may be null). The calling thread holds the GIL. Leaves no Python
// error set.
PythonFailure describe_exception(PyObject* type, PyObject* value, PyObject* traceback);

// Throws the failure as a PythonException, or leaves whatever Java exception
// stopped building it (e.g. OutOfMemoryError) pending. No GIL needed.
void throw_python_exception(JNIEnv* env, const PythonFailure& failure);

}  // namespace xancaller

#endif  // XANPY_EXAMPLES_GLUE_PYTHON_FAILURE_H
