// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_JAVA_RUNTIME_EPOCH_H
#define XANPY_JAVA_RUNTIME_EPOCH_H

#include <cstdint>

namespace xanpy {

// Which PythonRuntime is open, as a number that no other runtime of this
// process had: a function handle remembers its runtime's epoch and is refused
// once that epoch has ended, by the runtime's close or by the interpreter's
// end (whoever stopped it), even if a new interpreter runs by then.

// Begins a new epoch and returns it (never 0), and makes sure the end of the
// running interpreter ends it. The calling thread is inside the call guard.
uint64_t begin_epoch();

// Ends the current epoch, if any. Any thread.
void end_epoch();

// Whether `epoch` is the current one; 0 never is. Any thread; a caller inside
// the call guard may rely on the answer staying true until it leaves.
bool is_current_epoch(uint64_t epoch);

// The current epoch, 0 when none. Any thread.
uint64_t running_epoch();

}  // namespace xanpy

#endif  // XANPY_JAVA_RUNTIME_EPOCH_H
