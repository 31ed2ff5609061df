// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_HOST_BOOTSTRAP_H
#define XANPY_HOST_BOOTSTRAP_H

namespace xanpy {

// Runs the search-path bootstrap in __main__: imports sys and os, sets
// sdk_path to $XAN_PKGS (None when unset) and appends it to sys.path when it
// is set and not empty. A failing statement is printed to sys.stderr and the next one runs.
// The calling thread holds the interpreter lock.
void run_bootstrap();

}  // namespace xanpy

#endif  // XANPY_HOST_BOOTSTRAP_H
