// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_HOST_MODULE_CACHE_H
#define XANPY_HOST_MODULE_CACHE_H

namespace xanpy {

// Forgets every cached module without touching its reference: the objects
// belong to an interpreter that is stopping or gone. Called by the stop, with
// the interpreter lock held or no interpreter running.
void forget_cached_modules() noexcept;

}  // namespace xanpy

#endif  // XANPY_HOST_MODULE_CACHE_H
