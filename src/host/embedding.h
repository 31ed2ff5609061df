// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_HOST_EMBEDDING_H
#define XANPY_HOST_EMBEDDING_H

#include <string>

namespace xanpy {

// What a plain `python` has that an interpreter inside a JVM lacks.
// Each is called by the start or the stop, lifecycle lock held.

// Sets every locale category but LC_CTYPE to "C", as a plain python has them
// (the JVM set all of them from the environment), remembering the JVM's.
// Before the interpreter starts.
void set_python_locale();

// Puts the JVM's locale categories back. After the interpreter stopped.
void restore_jvm_locale();

// Points sys.executable (and sys._base_executable) at the python binary
// that belongs to the loaded libpython, so that subprocess, multiprocessing
// and joblib start the right interpreter; leaves it alone when there is none,
// or when the interpreter started in a virtual environment (whose own
// bin/python it already names). The interpreter lock is held; leaves no
// Python error set.
void set_sys_executable();

// Gives sys.argv the one entry, '', that a start without arguments has from
// 3.8 on and a plain python always has; 3.7 leaves it empty, and argparse,
// pytest and many others read sys.argv[0]. A non-empty sys.argv stays. The
// interpreter lock is held; leaves no Python error set.
void set_sys_argv();

// The python binary beside the loaded libpython (<prefix>/bin/pythonX.Y),
// or "" when there is none. Any thread, no lock needed.
std::string embedded_python_binary();

}  // namespace xanpy

#endif  // XANPY_HOST_EMBEDDING_H
