// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_JAVA_BATCH_EPOCH_H
#define XANPY_JAVA_BATCH_EPOCH_H

#include <cstdint>

namespace xanpy {

// Sets the epoch whose batch guard the calling thread's calls may use in
// place of their own (0: none) and returns the one it had. Code that gives
// the interpreter lock up inside a batch (a Java callable called from Python)
// clears it meanwhile, so that the calls it makes take the lock themselves.
uint64_t exchange_batch_epoch(uint64_t epoch);

}  // namespace xanpy

#endif  // XANPY_JAVA_BATCH_EPOCH_H
