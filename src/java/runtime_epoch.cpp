// SPDX-License-Identifier: Apache-2.0
#include "java/runtime_epoch.h"

#include <Python.h>

#include <atomic>

namespace xanpy {
namespace {

std::atomic<uint64_t> current_epoch{0};
std::atomic<uint64_t> last_epoch{0};
// Whether the running interpreter will call interpreter_ended when it is
// finalised; Python forgets its exit functions once it has called them.
std::atomic<bool> watching_interpreter{false};

// Run by Py_FinalizeEx after the interpreter is gone: no Python here.
void interpreter_ended() {
  current_epoch.store(0);
  watching_interpreter.store(false);
}

}  // namespace

uint64_t begin_epoch() {
  // If Python's table of exit functions is full, the interpreter's end by
  // other means goes unseen; the runtime's own close still ends the epoch.
  if (!watching_interpreter.exchange(true) && Py_AtExit(&interpreter_ended) != 0) {
    watching_interpreter.store(false);
  }
  const uint64_t epoch = last_epoch.fetch_add(1) + 1;
  current_epoch.store(epoch);
  return epoch;
}

void end_epoch() { current_epoch.store(0); }

bool is_current_epoch(uint64_t epoch) {
  return epoch != 0 && current_epoch.load(std::memory_order_acquire) == epoch;
}

uint64_t running_epoch() { return current_epoch.load(std::memory_order_acquire); }

}  // namespace xanpy
