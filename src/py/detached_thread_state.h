// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_PY_DETACHED_THREAD_STATE_H
#define XANPY_PY_DETACHED_THREAD_STATE_H

#include <Python.h>

#include "py/thread_state.h"

namespace xanpy {

// Detaches the thread state attached to the calling thread, if any (giving up
// its interpreter's lock), for the life of the object, and attaches it again
// (taking that lock back) at the end. Lets a thread that holds one
// interpreter's lock work in another, or wait, without holding the first.
// The object stays on the thread that made it; whatever the scope attached
// meanwhile is detached again before it ends.
class DetachedThreadState {
 public:
  DetachedThreadState() noexcept
      : saved_(current_thread_state() != nullptr ? PyEval_SaveThread() : nullptr) {}
  ~DetachedThreadState() {
    if (saved_ != nullptr) PyEval_RestoreThread(saved_);
  }
  DetachedThreadState(const DetachedThreadState&) = delete;
  DetachedThreadState& operator=(const DetachedThreadState&) = delete;

  // The detached thread state (nullptr: none was attached). Borrowed.
  PyThreadState* saved() const noexcept { return saved_; }

 private:
  PyThreadState* saved_;
};

}  // namespace xanpy

#endif  // XANPY_PY_DETACHED_THREAD_STATE_H
