#include "host/call_admission.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
// One waiting thread, the poller, looks this often (the others sleep), so a
// call that arrives while another runs waits at most about this much longer.
constexpr auto kGrace = std::chrono::microseconds(20);
constexpr auto kPoll = kGrace;

// One call holding the turn for a slice while others wait means it waits for
// something else with the interpreter lock given back (I/O, a sleep) or runs
// long: the waiting threads then go past, and so does everyone for kBypassFor.
constexpr auto kStuck = kSlice;
constexpr auto kBypassFor = std::chrono::seconds(1);

// How long the poller, having asked for the turn at the end of a slice, spins
// for it before it sleeps again: a few calls' time. Spinning, it takes the
// turn the moment the holder's call ends instead of after a wake-up.
constexpr auto kSpin = std::chrono::microseconds(200);

// The state is changed under the mutex; `held` is also read without it by a
// spinning waiter.
struct Admission {
  std::mutex mutex;
  std::condition_variable handed;  // a turn was handed over, the poller left, a stuck call seen
  std::atomic<bool> held{false};
  bool wanted = false;        // the slice is over and a thread waits: hand over at leave
  bool handing_over = false;  // given back for a waiting thread: no newcomer takes it first
  bool polled = false;        // a waiting thread polls (the others sleep)
  bool spinning = false;      // the poller spins for the turn: it needs no wake-up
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

// A waiting thread leaves the wait; when it was the poller, another waiting
// thread takes that over. Mutex held.
void stop_waiting(Admission& a, bool polling) {
  if (!polling) return;
  a.polled = false;
  a.handed.notify_one();
}

}  // namespace

bool enter_admission() {
  Admission& a = admission();
  if (bypassing(a)) return false;
  const void* me = this_thread_id();
  std::unique_lock<std::mutex> lock(a.mutex);
  if (!a.held.load(std::memory_order_relaxed) && !a.handing_over) {
    take(a, me);
    return true;
  }
  bool waited = false;   // a turn being handed over goes to a thread that waited
  bool polling = false;  // this thread is the poller
  uint64_t seen = a.entries;
  Clock::time_point seen_at = Clock::now();
  for (;;) {
    const Clock::time_point now = Clock::now();
    const bool slice_over = now >= a.slice_started + kSlice;
    if (!a.held.load(std::memory_order_relaxed) && waited &&
        (a.handing_over || slice_over || now - a.left_at >= kGrace)) {
      stop_waiting(a, polling);
      take(a, me);
      return true;
    }
    if (a.bypass.load(std::memory_order_relaxed)) {
      stop_waiting(a, polling);
      return false;
    }
    if (a.entries != seen) {
      seen = a.entries;
      seen_at = now;
    } else if (a.held.load(std::memory_order_relaxed) && now - seen_at >= kStuck) {
      a.bypass_until = now + kBypassFor;
      a.bypass.store(true, std::memory_order_relaxed);
      a.handed.notify_all();  // the other waiters go past too
      stop_waiting(a, polling);
      return false;
    }
    if (!a.polled) {
      a.polled = true;
      polling = true;
    }
    waited = true;
    if (polling && slice_over && a.held.load(std::memory_order_relaxed) && !a.wanted) {
      a.wanted = true;
      spin_for_turn(a, lock);
      continue;
    }
    a.handed.wait_until(lock, now + (polling ? Clock::duration(kPoll) : Clock::duration(kSlice)));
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
  const bool wake = !a.spinning;
  lock.unlock();
  if (wake) a.handed.notify_one();
}

}  // namespace xanpy
