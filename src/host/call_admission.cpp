#include "host/call_admission.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

// One call holding the turn for a slice while others wait means it waits for
// something else with the interpreter lock given back (I/O, a sleep) or runs
// long: the waiting threads then go past, and so does everyone for kBypassFor.
constexpr auto kStuck = kSlice;

// The longest a waiting thread lets later ones go first.
constexpr auto kMaxWait = std::chrono::milliseconds(100);
constexpr auto kBypassFor = std::chrono::seconds(1);

// How long the next waiting thread, having asked for the turn at the end of a slice, spins
// for it before it sleeps again: a few calls' time. Spinning, it takes the
// turn the moment the holder's call ends instead of after a wake-up.
constexpr auto kSpin = std::chrono::microseconds(200);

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
  uint64_t entries = 0;               // turns taken: a waiter sees a stuck call by it
  std::atomic<bool> bypass{false};    // while set (until bypass_until), nobody waits
  Clock::time_point bypass_until;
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
  ++a.entries;
  if (a.owner != me) {
    a.owner = me;
    a.slice_started = Clock::now();
  }
}

// Whether the bypass after a stuck call still runs; ends it when over. No lock held.
bool bypassing(Admission& a) {
  if (!a.bypass.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> lock(a.mutex);
  if (Clock::now() < a.bypass_until) return true;
  a.bypass.store(false, std::memory_order_relaxed);
  return false;
}

// Spins, with the mutex given back meanwhile, until the turn is free or kSpin
// has passed. `lock` holds the mutex on entry and on return.
void spin_for_turn(Admission& a, std::unique_lock<std::mutex>& lock) {
  a.spinning = true;
  lock.unlock();
  const Clock::time_point until = Clock::now() + kSpin;
  while (a.held.load(std::memory_order_relaxed) && Clock::now() < until) {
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
  if (bypassing(a)) return false;
  const void* me = this_thread_id();
  std::unique_lock<std::mutex> lock(a.mutex);
  // Free, with nobody waiting for it or this thread's own slice running.
  if (!a.held.load(std::memory_order_relaxed) && !a.handing_over &&
      (a.queue.empty() || a.owner == me)) {
    take(a, me);
    return true;
  }
  Waiter waiter;
  waiter.since = Clock::now();
  a.queue.push_back(&waiter);
  uint64_t seen = a.entries;
  Clock::time_point seen_at = Clock::now();
  for (;;) {
    const Clock::time_point now = Clock::now();
    const bool next = next_waiter(a, now) == &waiter;
    const bool held = a.held.load(std::memory_order_relaxed);
    const bool slice_over = now >= a.slice_started + kSlice;
    if (a.bypass.load(std::memory_order_relaxed)) {
      leave_queue(a, &waiter);
      return false;
    }
    if (next && !held && (a.handing_over || slice_over || now - a.left_at >= kGrace)) {
      leave_queue(a, &waiter);
      take(a, me);
      return true;
    }
    if (a.entries != seen) {
      seen = a.entries;
      seen_at = now;
    } else if (held && now - seen_at >= kStuck) {
      a.bypass_until = now + kBypassFor;
      a.bypass.store(true, std::memory_order_relaxed);
      for (Waiter* other : a.queue) other->wake.notify_one();  // they go past too
      leave_queue(a, &waiter);
      return false;
    }
    if (next && held && slice_over && !a.wanted) {
      a.wanted = true;
      spin_for_turn(a, lock);
      continue;
    }
    waiter.wake.wait_until(lock, now + (next ? Clock::duration(kPoll) : Clock::duration(kSlice)));
  }
}

void leave_admission() {
  Admission& a = admission();
  std::unique_lock<std::mutex> lock(a.mutex);
  a.held.store(false, std::memory_order_relaxed);
  a.left_at = Clock::now();
  if (!a.wanted) return;
  a.wanted = false;
  a.handing_over = true;
  // The next waiting thread takes it: wake it unless it spins for it.
  if (!a.spinning && !a.queue.empty()) next_waiter(a, a.left_at)->wake.notify_one();
}

}  // namespace xanpy
