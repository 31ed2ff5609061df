// SPDX-License-Identifier: Apache-2.0
#include "host/pool_interrupt.h"

#include <Python.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "host/call_interrupt.h"
#include "host/interpreter_pool.h"

namespace xanpy {
namespace {

// The interpreter of each calling thread's outermost pooled call, by Python
// thread id; -1 outside one.
struct Notes {
  std::mutex mutex;  // guards by_thread; the notes themselves are atomics
  std::unordered_map<unsigned long, const std::atomic<int>*> by_thread;
};

Notes& notes() {
  static Notes* const instance = new Notes();  // never destroyed: threads may end after exit
  return *instance;
}

// The calling thread's note, listed from its first pooled call to its end.
class ThreadNote {
 public:
  ThreadNote() = default;
  ~ThreadNote() {
    if (thread_id_ == 0) return;
    Notes& all = notes();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.by_thread.erase(thread_id_);
  }
  ThreadNote(const ThreadNote&) = delete;
  ThreadNote& operator=(const ThreadNote&) = delete;

  // Sets the note, listing it first if it is not yet.
  void set(int index) {
    if (thread_id_ == 0) {
      thread_id_ = python_thread_id();
      Notes& all = notes();
      std::lock_guard<std::mutex> lock(all.mutex);
      all.by_thread[thread_id_] = &interpreter_;
    }
    interpreter_.store(index, std::memory_order_release);
  }

 private:
  std::atomic<int> interpreter_{-1};
  unsigned long thread_id_ = 0;  // 0: not listed
};

thread_local ThreadNote this_thread_note;

// One interrupt, sent from inside the target's interpreter.
struct Visit {
  unsigned long thread_id;
  int index;
  bool (*claim)(void* context);
  void* context;
  int result = -1;
};

// The part of interrupt_pooled_thread run inside interpreter visit->index,
// its lock held.
void interrupt_inside(void* context) {
  Visit& visit = *static_cast<Visit*>(context);
  // The target notes its call, and ends the note, with this lock held: while
  // the note stands, it is inside that call and drops what it did not raise.
  if (pooled_interpreter_of(visit.thread_id) != visit.index) return;
  const bool claimed = visit.claim(visit.context);
  if (claimed) send_interrupt(visit.thread_id);
  visit.result = claimed ? 1 : 0;
}

}  // namespace

void note_pooled_call_entered(int index) { this_thread_note.set(index); }

void note_pooled_call_leaving() {
  this_thread_note.set(-1);
  // An interrupt claimed for this call while its Python code had run its last
  // bytecode: the call is over, the thread's next one must not raise it.
  if (PyThreadState_Get()->async_exc != nullptr) {
    PyThreadState_SetAsyncExc(python_thread_id(), nullptr);
  }
}

int pooled_interpreter_of(unsigned long thread_id) {
  Notes& all = notes();
  std::lock_guard<std::mutex> lock(all.mutex);
  const auto found = all.by_thread.find(thread_id);
  return found == all.by_thread.end() ? -1 : found->second->load(std::memory_order_acquire);
}

int interrupt_pooled_thread(unsigned long thread_id, int index, bool (*claim)(void* context),
                            void* context) {
  Visit visit{thread_id, index, claim, context};
  if (!visit_pool_interpreter(index, &interrupt_inside, &visit)) return -1;
  return visit.result;
}

}  // namespace xanpy
