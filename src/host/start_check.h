// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_HOST_START_CHECK_H
#define XANPY_HOST_START_CHECK_H

#include <string>

namespace xanpy {

// Why a start that is about to run would not: conditions in which CPython's
// own start aborts the process (a fatal error, exit 134) rather than return,
// such as a PYTHONHOME where no standard library is. "" when none is found.
// Before the interpreter exists, lifecycle lock held.
std::string start_problem();

// Records why this thread's start failed, and writes it on stderr as the one
// line "py_initialize: no start: <reason>". Lifecycle lock held.
void record_start_failure(const std::string& reason);

// The reason of the calling thread's last failed start, "" when its last
// start did not fail; py_initialize clears it as it begins. Any thread, no
// lock needed (each thread sees its own).
const std::string& last_start_failure();

// Clears the calling thread's reason. Lifecycle lock held.
void clear_start_failure();

}  // namespace xanpy

#endif  // XANPY_HOST_START_CHECK_H
