// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_HOST_RESTART_HAZARD_H
#define XANPY_HOST_RESTART_HAZARD_H

#include <string>

namespace xanpy {

// Why finalising the running interpreter would leave this process unable to
// run a new one safely, or "" when it would not:
// - Python daemon threads still running (they sit on the dying interpreter's
//   lock; a later start crashes in CPython's lock set-up);
// - extension modules outside the standard library (numpy, Cython-built
//   ones, most compiled wheels) unless they declare support for several
//   interpreters: their C state outlives the interpreter and crashes the next
//   one that imports them. The line names their top-level packages.
// The calling thread holds the interpreter lock; leaves no Python error set.
std::string restart_hazard();

}  // namespace xanpy

#endif  // XANPY_HOST_RESTART_HAZARD_H
