// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_HOST_HELPER_THREADS_H
#define XANPY_HOST_HELPER_THREADS_H

#include <cstddef>
#include <functional>

namespace xanpy {

// Runs part(0) .. part(parts - 1), each exactly once, on the calling thread
// and on up to max_helpers of the library's helper threads, which take the
// parts in turn beside it; returns when every part has run. The calling
// thread first runs `first` (if given) while the helpers start on the parts;
// when it returns false, the parts no thread has taken yet do not run, and
// run_parts returns once those taken have. The caller never
// depends on a helper to make progress: with none free (another job has
// them, the process forked, one processor) it runs every part itself.
// A part runs on a thread that holds no lock of ours, no interpreter lock
// and no JNIEnv: it may read memory the caller keeps still (Python objects
// while the caller holds the interpreter lock and runs no Python, arrays it
// pinned), but calls neither Python nor the JVM, and does not throw.
void run_parts(size_t parts, unsigned max_helpers, const std::function<void(size_t)>& part,
               const std::function<bool()>& first = {});

// How many helper threads run_parts may use: the processors this process may
// run on less one for the caller, at most 3; or XANPY_HELPER_THREADS, when
// set when the library first asks (0: none, every part on the calling thread).
unsigned helper_thread_count();

}  // namespace xanpy

#endif  // XANPY_HOST_HELPER_THREADS_H
