// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_HOST_VIRTUAL_ENV_H
#define XANPY_HOST_VIRTUAL_ENV_H

namespace xanpy {

// Virtual environments made by `python -m venv` for the embedded CPython.
// A start in one tells CPython that it runs as <venv>/bin/python, so that
// CPython itself (its path set-up and `site`) gives sys.prefix,
// sys.exec_prefix, sys.executable and the site-packages on sys.path (with
// their .pth files run) exactly as that binary would.

// Applies to the start under way the virtual environment chosen with
// py_setVirtualEnvironment, else the one $XANPY_VIRTUAL_ENV names (unset or
// empty: none). Returns false, the reason recorded (record_start_failure), when
// the chosen one cannot serve (any more): the start must then fail. Called by the
// start before the interpreter exists, lifecycle lock held.
bool apply_virtual_environment();

// Whether the last start applied a virtual environment. Lifecycle lock held.
bool virtual_environment_applied();

}  // namespace xanpy

#endif  // XANPY_HOST_VIRTUAL_ENV_H
