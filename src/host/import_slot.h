// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_HOST_IMPORT_SLOT_H
#define XANPY_HOST_IMPORT_SLOT_H

namespace xanpy {

// Points the import slots (GOT entries) through which the shared object that
// contains `inside` calls the function `symbol` at `replacement`, so that
// this one object's calls of it reach `replacement` and every other object's
// still reach the original. Returns the number of slots changed (0: the
// object imports no such function, or `inside` lies in this library, whose
// own calls must keep reaching the original). A slot in a read-only segment
// is made writable for the moment of the write. Any thread; the caller
// serialises calls for the same object.
int redirect_import(const void* inside, const char* symbol, void* replacement);

}  // namespace xanpy

#endif  // XANPY_HOST_IMPORT_SLOT_H
