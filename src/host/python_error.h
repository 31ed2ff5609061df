// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_HOST_PYTHON_ERROR_H
#define XANPY_HOST_PYTHON_ERROR_H

namespace xanpy {

// Prints the pending Python error with its traceback to sys.stderr and clears
// it, as PyErr_Print does; but a SystemExit is printed like any other error
// instead of ending the process (the JVM's process), and sys.last_* are left
// alone so that the failed code's frames do not stay alive. The calling thread holds the
// interpreter lock and a Python error is set.
void print_python_error();

// Runs the statements `source` in a namespace of their own (only the
// builtins in it), so that no module gains names; an error they raise is
// printed as print_python_error does and cleared. Returns whether they ran to
// the end. The calling thread holds the interpreter lock.
bool run_statements(const char* source);

}  // namespace xanpy

#endif  // XANPY_HOST_PYTHON_ERROR_H
