// SPDX-License-Identifier: Apache-2.0
#include "host/call_gate.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "host/call_admission.h"
#include "host/crash_handlers.h"
#include "host/interpreter_pool.h"
#include "xanpy.h"

namespace xanpy {
namespace {

enum Phase : uint64_t { kStopped = 0, kStarting = 1, kRunning = 2, kStopping = 3 };

// The gate is one word, so that a call gets in and out with one atomic
// add each and no lock: the interpreter's generation (which interpreter a
// call or a thread state belongs to; never 0), the phase, and the number of
// guarded calls inside Python. A call counts itself in before it looks at the
// phase and counts itself out again when refused, so a stop that has set
// kStopping sees every admitted call in the count. The mutex and condition
// serve only the waits: calls waiting out a start, a stop waiting for calls.
constexpr uint64_t kCountMask = 0xFFFFFFFFu;
constexpr int kPhaseShift = 32;
constexpr int kGenerationShift = 34;
constexpr uint32_t kGenerationMask = 0x3FFFFFFFu;  // 30 bits: fits a token with 2 to spare

constexpr uint64_t pack(uint32_t generation, Phase phase, uint64_t count) {
  return (static_cast<uint64_t>(generation) << kGenerationShift) |
         (static_cast<uint64_t>(phase) << kPhaseShift) | count;
}
constexpr Phase phase_of(uint64_t word) { return static_cast<Phase>((word >> kPhaseShift) & 3); }
constexpr uint32_t generation_of(uint64_t word) {
  return static_cast<uint32_t>(word >> kGenerationShift);
}
constexpr uint64_t count_of(uint64_t word) { return word & kCountMask; }

struct Gate {
  std::atomic<uint64_t> word{pack(1, kStopped, 0)};
  // While a stop waits for the calls in flight: service calls are let in.
  std::atomic<bool> stop_waits{false};
  std::mutex mutex;
  std::condition_variable changed;
};

Gate& gate() {
  static Gate* const instance = new Gate();  // never destroyed: threads may end after exit
  return *instance;
}

// The calling thread's guarded calls in flight under `generation`, the
// generation whose thread state the guard made for this thread and keeps
// (0: none), and whether its outermost call holds a turn of the admission.
// Constant-initialised and trivially destroyed, so still readable from the
// thread-exit destructor below.
struct ThreadCalls {
  uint32_t generation = 0;
  long in_flight = 0;
  uint32_t kept_generation = 0;
  bool holds_turn = false;
};
thread_local ThreadCalls this_thread;

// Tokens carry the call's PyGILState_STATE and its generation, so that a call
// whose interpreter its own thread stopped meanwhile leaves nothing.
int32_t make_token(uint32_t generation, PyGILState_STATE state) {
  const uint32_t kind = state == PyGILState_LOCKED ? 2 : 1;
  return static_cast<int32_t>((generation << 2) | kind);
}

uint32_t token_generation(int32_t token) { return static_cast<uint32_t>(token) >> 2; }

PyGILState_STATE token_state(int32_t token) {
  return (token & 3) == 2 ? PyGILState_LOCKED : PyGILState_UNLOCKED;
}

// Wakes a stop that waits for calls to leave. Taking the mutex orders the
// wake-up after the waiter's check of the count.
void wake_waiters() {
  Gate& g = gate();
  { std::lock_guard<std::mutex> lock(g.mutex); }
  g.changed.notify_all();
}

// Counts one call (admitted or refused) out of the gate.
void count_out() {
  const uint64_t before = gate().word.fetch_sub(1);
  if (phase_of(before) == kStopping) wake_waiters();
}

// Counts a call in. Returns the generation, or 0 (nothing counted) when no
// interpreter runs or a stop is under way; waits out a start when `wait`.
uint32_t admit_call(bool wait) {
  Gate& g = gate();
  for (;;) {
    const uint64_t before = g.word.fetch_add(1);
    if (phase_of(before) == kRunning) return generation_of(before);
    count_out();
    if (phase_of(before) != kStarting || !wait) return 0;
    std::unique_lock<std::mutex> lock(g.mutex);
    g.changed.wait(lock, [&g] { return phase_of(g.word.load()) != kStarting; });
  }
}

// Takes a turn of the admission for the thread's outermost call, unless the
// thread holds the interpreter lock already (a Python thread calling back
// in): waiting for a turn then could hold up the very thread it waits for.
void enter_turn() {
  if (this_thread.in_flight == 0 && PyGILState_Check() == 0) {
    this_thread.holds_turn = enter_admission();
  }
}

// Gives back the thread's turn, if it holds one.
void leave_turn() {
  if (!this_thread.holds_turn) return;
  this_thread.holds_turn = false;
  leave_admission();
}

// Calls of the calling thread in flight under the current generation.
uint64_t own_calls(uint64_t word) {
  return this_thread.generation == generation_of(word) ? static_cast<uint64_t>(this_thread.in_flight) : 0;
}

// Sets the phase (and, when `next_generation`, moves to the next generation,
// dropping this thread's calls from the count: they belonged to the old
// interpreter), keeping the count of calls passing through. Mutex held.
void set_phase(Phase phase, bool next_generation = false) {
  Gate& g = gate();
  uint64_t word = g.word.load();
  for (;;) {
    uint32_t generation = generation_of(word);
    uint64_t count = count_of(word);
    if (next_generation) {
      count -= own_calls(word);
      generation = (generation + 1) & kGenerationMask;
      if (generation == 0) generation = 1;
    }
    if (g.word.compare_exchange_weak(word, pack(generation, phase, count))) return;
  }
}

// A thread state made for this thread by the call guard is kept until the
// thread ends: its key's destructor runs at thread exit (not at process exit).
void release_kept_thread_state(void* value);

pthread_key_t kept_state_key() {
  static pthread_key_t key = [] {
    pthread_key_t made{};
    pthread_key_create(&made, &release_kept_thread_state);
    return made;
  }();
  return key;
}

// Gives this thread a thread state of its own for the whole generation, so
// that each call reuses it instead of making and destroying one. The call is
// admitted (no stop can finish meanwhile); no lock held.
void keep_thread_state(uint32_t generation) {
  if (this_thread.kept_generation == generation) return;
  if (PyGILState_GetThisThreadState() != nullptr) return;  // the starting thread's, or a raw caller's
  static_cast<void>(PyGILState_Ensure());  // never released: the count that keeps it
  PyThreadState* state = PyEval_SaveThread();
  this_thread.kept_generation = generation;
  pthread_setspecific(kept_state_key(), state);
}

// At thread exit: destroys the kept thread state if its interpreter still
// runs (a stop destroys it otherwise). Python's own thread-state key may
// already read null here, so the state comes from our key.
void release_kept_thread_state(void* value) {
  const uint32_t kept = this_thread.kept_generation;
  this_thread.kept_generation = 0;
  const uint32_t generation = admit_call(false);
  if (generation == 0) return;
  if (generation == kept) {
    auto* state = static_cast<PyThreadState*>(value);
    PyEval_RestoreThread(state);
    PyThreadState_Clear(state);
    PyThreadState_DeleteCurrent();  // releases the lock
  }
  count_out();
}

}  // namespace

void mark_starting() {
  std::lock_guard<std::mutex> lock(gate().mutex);
  set_phase(kStarting);
}

void open_calls() {
  {
    std::lock_guard<std::mutex> lock(gate().mutex);
    set_phase(kRunning);
  }
  gate().changed.notify_all();
}

void refuse_calls() {
  {
    std::lock_guard<std::mutex> lock(gate().mutex);
    set_phase(kStopped);
  }
  gate().changed.notify_all();
}

void close_calls_and_wait(bool this_thread_holds_lock) {
  Gate& g = gate();
  std::unique_lock<std::mutex> lock(g.mutex);
  set_phase(kStopping);
  leave_turn();  // the calls in flight may wait for it
  PyThreadState* saved = this_thread_holds_lock ? PyEval_SaveThread() : nullptr;
  const auto drained = [&g] {
    const uint64_t word = g.word.load();
    return count_of(word) <= own_calls(word);
  };
  g.stop_waits.store(true);
  g.changed.wait(lock, drained);
  // A service call let in before this store is counted: wait for it too.
  g.stop_waits.store(false);
  g.changed.wait(lock, drained);
  lock.unlock();
  if (saved != nullptr) PyEval_RestoreThread(saved);
}

bool this_thread_in_call() { return own_calls(gate().word.load()) > 0; }

namespace {
// How deep the calling thread is in Java code that Python called.
thread_local int callback_depth = 0;
}  // namespace

CallbackScope::CallbackScope() { ++callback_depth; }

CallbackScope::~CallbackScope() { --callback_depth; }

bool this_thread_in_call_or_callback() { return callback_depth > 0 || this_thread_in_call(); }

bool stop_under_way() { return phase_of(gate().word.load()) == kStopping; }

bool enter_service_call() {
  Gate& g = gate();
  const Phase phase = phase_of(g.word.fetch_add(1));
  if (phase == kRunning || (phase == kStopping && g.stop_waits.load())) return true;
  count_out();
  return false;
}

void leave_service_call() { count_out(); }

void end_generation() {
  {
    std::lock_guard<std::mutex> lock(gate().mutex);
    set_phase(kStopped, true);
  }
  this_thread.generation = 0;
  this_thread.in_flight = 0;
  gate().changed.notify_all();
}

}  // namespace xanpy

int32_t py_enterCall() {
  // The thread holds an interpreter of the pool: taking the main one's lock
  // over it would abort the process.
  if (xanpy::in_pooled_call()) return 0;
  const uint32_t generation = xanpy::admit_call(true);
  if (generation == 0) return 0;
  xanpy::ThreadCalls& mine = xanpy::this_thread;
  if (mine.generation != generation) {
    mine.generation = generation;
    mine.in_flight = 0;
  }
  xanpy::enter_turn();
  ++mine.in_flight;
  xanpy::keep_thread_state(generation);
  const PyGILState_STATE state = PyGILState_Ensure();
  if (mine.holds_turn && mine.in_flight == 1) xanpy::admission_call_running();
  return xanpy::make_token(generation, state);
}

void py_leaveCall(int32_t token) {
  if (token == 0) return;
  // Stopped by this very thread inside the call: nothing of it is left.
  if (xanpy::token_generation(token) != xanpy::generation_of(xanpy::gate().word.load())) return;
  --xanpy::this_thread.in_flight;
  xanpy::restore_crash_handlers();
  PyGILState_Release(xanpy::token_state(token));
  if (xanpy::this_thread.in_flight == 0) xanpy::leave_turn();
  xanpy::count_out();
}
