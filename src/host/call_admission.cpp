// SPDX-License-Identifier: Apache-2.0
#include "host/call_admission.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>

namespace xanpy {
namespace {

using Clock = std::chrono::steady_clock;

// How long a thread keeps the turn while others wait: Python's own default
// switch interval. A hand-over costs far more than the lock: the new thread's
// core may have to be woken and its caches filled (measured: slices of 1 ms
// lose a third of the throughput that 5 ms slices keep).
constexpr auto kSlice = std::chrono::milliseconds(5);

// A turn given back and not taken again for this long is free for a waiting
// thread even within the slice: its holder is not calling back to back.
// The waiting thread whose turn is next looks this often (the others sleep),
// so a call that arrives while another runs waits at most about this much
// longer.
constexpr auto kGrace = std::chrono::microseconds(20);
constexpr auto kPoll = kGrace;

// A call that has held the turn this long no longer holds up the others:
// they go to the interpreter lock directly. About two hand-overs of the lock
// between threads on different cores: a call this long loses little to one
// more, and one that gives the lock back in C code (a sleep, a model's
// kernels) lets the others run after at most this much.
constexpr auto kLongCall = std::chrono::microseconds(50);

// The longest a waiting thread lets later ones go first.
constexpr auto kMaxWait = std::chrono::milliseconds(100);

// How long the next waiting thread, having asked for the turn at the end of a slice, spins
// for it before it sleeps again: a few calls' time. Spinning, it takes the
// turn the moment the holder's call ends instead of after a wake-up.
constexpr auto kSpin = std::chrono::microseconds(200);

constexpr Clock::rep kNotRunning = std::numeric_limits<Clock::rep>::max();

// A thread waiting for its turn, woken on its own: only the next of them
// needs waking when the turn moves.
struct Waiter {
  std::condition_variable wake;
  std::chrono::steady_clock::time_point since;  // when it began to wait
};

// The state is changed under the mutex; `held` is also read without it by a
// spinning waiter.
struct Admission {
  std::mutex mutex;
  std::atomic<bool> held{false};
  bool wanted = false;        // the slice is over and a thread waits: hand over at leave
  bool handing_over = false;  // given back for the next waiting thread: nobody else takes it
  std::deque<Waiter*> queue;  // the waiting threads, in order of arrival (not owned)
  bool spinning = false;      // the next waiting thread spins for the turn: it needs no wake-up
  const void* owner = nullptr;        // the thread whose slice runs (see this_thread_id)
  Clock::time_point slice_started;    // when `owner` took the turn
  Clock::time_point left_at;          // when the turn was last given back
  // When the call holding the turn began to run (it holds the interpreter
  // lock), in Clock's ticks; kNotRunning before. Written by that call alone.
  std::atomic<Clock::rep> call_started{kNotRunning};
};

Admission& admission() {
  static Admission* const instance = new Admission();  // never destroyed: threads may end after exit
  return *instance;
}

// A distinct address per thread, for as long as it lives.
const void* this_thread_id() {
  static thread_local char id;
  return &id;
}

// Takes the turn for the calling thread. Mutex held.
void take(Admission& a, const void* me) {
  a.held.store(true, std::memory_order_relaxed);
  a.wanted = false;
  a.handing_over = false;
  a.call_started.store(kNotRunning, std::memory_order_relaxed);
  if (a.owner != me) {
    a.owner = me;
    a.slice_started = Clock::now();
  }
}

// When the call holding the turn becomes a long one; the far future while it
// waits for the interpreter lock (maybe behind a thread that went past).
Clock::time_point long_call_at(const Admission& a) {
  const Clock::rep started = a.call_started.load(std::memory_order_relaxed);
  if (started == kNotRunning) return Clock::time_point::max();
  return Clock::time_point(Clock::duration(started)) + kLongCall;
}

// Whether the call holding the turn has run long enough that others pass it
// (`held` read by the caller). Mutex held.
bool long_call(const Admission& a, bool held, Clock::time_point now) {
  return held && long_call_at(a) <= now;
}

// Spins, with the mutex given back meanwhile, until the turn is free or kSpin
// has passed, or the call holding it becomes a long one. `lock` holds the
// mutex on entry and on return.
void spin_for_turn(Admission& a, std::unique_lock<std::mutex>& lock) {
  a.spinning = true;
  const Clock::time_point until = Clock::now() + kSpin;
  lock.unlock();
  for (Clock::time_point now = Clock::now();
       a.held.load(std::memory_order_relaxed) && now < until && now < long_call_at(a);
       now = Clock::now()) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  lock.lock();
  a.spinning = false;
}

// The waiting thread whose turn is next: the one that has waited longest,
// once it has waited kMaxWait; before that the one that came last, which
// most often ran last and finds its core's caches warm. Queue not empty;
// mutex held.
Waiter* next_waiter(const Admission& a, Clock::time_point now) {
  Waiter* oldest = a.queue.front();
  return now - oldest->since >= kMaxWait ? oldest : a.queue.back();
}

// Takes `waiter` out of the queue; the next one is woken to start looking.
// Mutex held.
void leave_queue(Admission& a, Waiter* waiter) {
  for (auto it = a.queue.begin(); it != a.queue.end(); ++it) {
    if (*it != waiter) continue;
    a.queue.erase(it);
    break;
  }
  if (!a.queue.empty()) next_waiter(a, Clock::now())->wake.notify_one();
}

}  // namespace

bool enter_admission() {
  Admission& a = admission();
  const void* me = this_thread_id();
  std::unique_lock<std::mutex> lock(a.mutex);
  const bool held_now = a.held.load(std::memory_order_relaxed);
  // Free, with nobody waiting for it or this thread's own slice running.
  if (!held_now && !a.handing_over && (a.queue.empty() || a.owner == me)) {
    take(a, me);
    return true;
  }
  if (long_call(a, held_now, Clock::now())) return false;
  Waiter waiter;
  waiter.since = Clock::now();
  a.queue.push_back(&waiter);
  for (;;) {
    const Clock::time_point now = Clock::now();
    const bool next = next_waiter(a, now) == &waiter;
    const bool held = a.held.load(std::memory_order_relaxed);
    const bool slice_over = now >= a.slice_started + kSlice;
    if (next && !held && (a.handing_over || slice_over || now - a.left_at >= kGrace)) {
      leave_queue(a, &waiter);
      take(a, me);
      return true;
    }
    if (long_call(a, held, now)) {
      leave_queue(a, &waiter);
      for (Waiter* other : a.queue) other->wake.notify_one();  // they go past too
      return false;
    }
    if (next && held && slice_over && !a.wanted) {
      a.wanted = true;
      spin_for_turn(a, lock);
      continue;
    }
    // The next waiting thread looks again soon, and so sees a long call as
    // well as a free turn; the others sleep until it or the holder wakes them.
    Clock::time_point until = now + (next ? Clock::duration(kPoll) : Clock::duration(kSlice));
    if (next && held && long_call_at(a) < until) until = long_call_at(a);
    waiter.wake.wait_until(lock, until);
  }
}

void admission_call_running() {
  admission().call_started.store(Clock::now().time_since_epoch().count(),
                                 std::memory_order_relaxed);
}

void leave_admission() {
  Admission& a = admission();
  std::unique_lock<std::mutex> lock(a.mutex);
  a.held.store(false, std::memory_order_relaxed);
  a.left_at = Clock::now();
  if (!a.wanted) return;
  a.wanted = false;
  if (a.queue.empty()) return;  // the one that wanted it went past meanwhile
  a.handing_over = true;
  // The next waiting thread takes it: wake it unless it spins for it.
  if (!a.spinning) next_waiter(a, a.left_at)->wake.notify_one();
}

}  // namespace xanpy
