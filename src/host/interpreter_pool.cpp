// SPDX-License-Identifier: Apache-2.0
#include "host/interpreter_pool.h"

#include <cstdio>

#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_DEBUG)
#define XANPY_POOL 1
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "host/bootstrap.h"
#include "host/crash_handlers.h"
#include "host/call_interrupt.h"
#include "host/embedding.h"
#include "host/pool_interrupt.h"
#include "host/python_error.h"
#include "host/trace.h"
#include "py/py_ref.h"
#include "py/thread_state.h"
#include "xanpy.h"
#endif

namespace xanpy {

#ifdef XANPY_POOL
namespace {

// What the holder of one interpreter imported there: the module and the
// attributes looked up on it. Dropped inside that interpreter, its lock held,
// when the pool stops (an interpreter that cannot be ended keeps them).
struct CachedModule {
  PyRef module;
  std::map<std::string, PyRef, std::less<>> attributes;
};

// One interpreter of the pool.
struct Member {
  PyInterpreterState* interpreter = nullptr;
  // The state the interpreter started with, never attached again: an
  // interpreter left without thread states hands out its built-in first one
  // again, which CPython re-initialises with a race against the deleting
  // thread.
  PyThreadState* first_state = nullptr;
  int index = 0;
  // A PooledCall holds it: set by the call that takes it (compare-exchange,
  // with or without Pool::mutex), cleared by that call.
  std::atomic<bool> busy{false};
  // Given back, the interpreter waits for its last holder's next call until
  // then (now_nanos()): callers polling for one leave it alone meanwhile.
  // Written by give_back before it clears `busy`.
  std::atomic<int64_t> kept_until{0};
  // Whether `orphans` may hold states: written under Pool::mutex, read without
  // it by the holder, which takes the mutex only then.
  std::atomic<bool> has_orphans{false};
  // Guarded by Pool::mutex:
  std::vector<PyThreadState*> states;   // made for calling threads that still live
  std::vector<PyThreadState*> orphans;  // of threads that ended: the next holder deletes them
  // Touched only by the thread whose PooledCall holds the interpreter:
  std::map<std::string, CachedModule, std::less<>> modules;
};

enum class Phase { stopped, running, stopping };

// Nanoseconds of the steady clock.
int64_t now_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A caller asleep in take_interpreter, on its own stack. Guarded by Pool::mutex.
struct Waiter {
  int wanted = -1;    // the interpreter it asks for; -1: any
  int handed = -1;    // held for it by give_back, which woke it
  int64_t since = 0;  // when it first went to sleep in this take (now_nanos())
};

// What PollSlot::offer holds besides an interpreter's index (>= 0, handed to
// the slot's poller by the call that held it): no poller takes hand-overs
// there, or its poller takes one of any interpreter, or of interpreter w
// (open_for(w)).
constexpr int kClosed = INT32_MIN;
constexpr int kOpenAny = -1;
constexpr int open_for(int wanted) { return wanted < 0 ? kOpenAny : -2 - wanted; }

// The slot of a caller polling for an interpreter, on a cache line of its
// own: its poller reads and writes it at every round, while the holders of
// interpreters read it only at the end of a turn, and write it to hand over.
struct alignas(64) PollSlot {
  // When its poller began to poll (now_nanos()); 0: a free slot. Claimed by
  // compare-exchange; cleared by the poller after it closed `offer`.
  std::atomic<int64_t> started{0};
  // kClosed, open (set by the poller after `started`), or an index handed
  // over (compare-exchange from open, by the giver; then the poller holds it).
  std::atomic<int> offer{kClosed};
  // When its poller last looked (now_nanos()), at every round: a poller that
  // has not looked for a while lost its processor, and is handed nothing.
  std::atomic<int64_t> seen{0};
};

struct Pool {
  std::mutex lifecycle;  // serialises start_pool and stop_pool; taken before `mutex`
  std::mutex mutex;      // guards the rest, Member::modules aside
  std::condition_variable freed;    // an interpreter became free, or the phase changed
  std::condition_variable drained;  // a stop's last call in flight left
  // Written under `mutex`; read without it where a stale value only makes a
  // call take the mutex to find out.
  std::atomic<Phase> phase{Phase::stopped};
  // Counts starts: which pool a thread's thread states belong to.
  std::atomic<uint64_t> epoch{0};
  // Replaced only by start and stop, never while a call is in flight.
  std::vector<std::unique_ptr<Member>> members;
  // Outermost PooledCalls counted in: a call counts itself in before it looks
  // at the phase, so a stop that has set `stopping` and then sees no call in
  // flight knows that none touches `members` any more.
  // Each on a cache line of its own: changed by every call, and by waiting
  // callers, while every call and every poller reads the fields above.
  alignas(64) std::atomic<long> in_flight{0};
  // Callers that look for a free interpreter under `mutex` or sleep on `freed`,
  // less the wake-ups on their way (`wakes`): counted before the look, so that
  // a call giving one back after that look wakes them. Changed under `mutex`.
  alignas(64) std::atomic<int> waiting{0};
  // The callers asleep on `freed`. Guarded by `mutex`.
  std::vector<Waiter*> parked;
  // Wake-ups signalled to them that no woken caller has counted yet (fewer
  // than are on their way after a spurious wake-up). Guarded by `mutex`.
  int wakes = 0;
  // Callers polling for a free interpreter, no lock held.
  std::atomic<int> spinning{0};
  // One for each of them, claimed from the first; never more pollers than slots.
  std::array<PollSlot, 64> polls{};
  unsigned next_home = 0;   // spreads the first calls of threads over the interpreters
};

Pool& pool() {
  static Pool* const instance = new Pool();  // never destroyed: threads may end after exit
  return *instance;
}

// What a calling thread keeps between its calls.
struct Caller {
  uint64_t epoch = 0;                  // the pool its thread states belong to
  std::vector<PyThreadState*> states;  // by interpreter; nullptr: none made yet
  int last = -1;                       // interpreter of its previous call (first: its home)
  int held = -1;                       // interpreter held now, while depth > 0
  int depth = 0;                       // PooledCalls entered on this thread, nested
  // When it last had to wait for an interpreter (now_nanos()): since then it
  // has taken its previous one straight back after each call.
  int64_t since = 0;
};

thread_local Caller* this_caller = nullptr;

// At thread exit: hands the thread's thread states to their interpreters,
// whose next holder deletes them (a stop under way deletes them anyway).
void forget_caller(void* value) {
  auto* record = static_cast<Caller*>(value);
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.phase == Phase::running && p.epoch == record->epoch) {
      for (size_t i = 0; i < record->states.size(); ++i) {
        PyThreadState* state = record->states[i];
        if (state == nullptr) continue;
        Member& member = *p.members[i];
        member.states.erase(std::remove(member.states.begin(), member.states.end(), state),
                            member.states.end());
        member.orphans.push_back(state);
        member.has_orphans = true;
      }
    }
  }
  this_caller = nullptr;
  delete record;
}

pthread_key_t caller_key() {
  static pthread_key_t key = [] {
    pthread_key_t made{};
    pthread_key_create(&made, &forget_caller);
    return made;
  }();
  return key;
}

Caller& caller() {
  if (this_caller == nullptr) {
    this_caller = new Caller();
    pthread_setspecific(caller_key(), this_caller);
  }
  return *this_caller;
}

// The interpreter the calling thread's PooledCall holds, or nullptr.
Member* held_member() {
  const Caller* me = this_caller;
  if (me == nullptr || me->depth == 0 || me->held < 0) return nullptr;
  return pool().members[static_cast<size_t>(me->held)].get();
}

// CPython (3.13) makes a thread state the PyGILState state of its
// thread whenever it is attached, unless its bound_gilstate bit says it is
// that already; deleting a state with the bit set clears the PyGILState
// registration of the deleting thread, whichever thread the state is of. The
// pool's thread states carry the bit from birth, so that none ever becomes
// its thread's PyGILState state (a stop deletes them on another thread, which
// would leave that registration dangling), and lose it just before they are
// deleted. A thread's registration stays with its main-interpreter state, or
// none.
void keep_out_of_gilstate(PyThreadState* state) { state->_status.bound_gilstate = 1; }

// Deletes `state`, not attached, of the interpreter whose lock the calling
// thread holds, on any thread.
void delete_thread_state(PyThreadState* state) {
  PyThreadState_Clear(state);
  state->_status.bound_gilstate = 0;
  PyThreadState_Delete(state);
}

// A new thread state of the calling thread for `interpreter`, never its
// PyGILState state, or nullptr. Nothing attached: the states cleared here are
// new and hold no objects, which is what makes that lock unnecessary.
PyThreadState* new_thread_state(PyInterpreterState* interpreter) {
  PyThreadState* state = PyThreadState_New(interpreter);
  if (state == nullptr) return nullptr;
  if (PyGILState_GetThisThreadState() == state) {
    // The thread had no PyGILState state, so the new one became it. Deleting,
    // on this thread, a blank state with the bit set clears that again.
    PyThreadState* blank = PyThreadState_New(interpreter);
    if (blank == nullptr) {
      PyThreadState_Clear(state);
      PyThreadState_Delete(state);  // registered: clears the registration
      return nullptr;
    }
    PyThreadState_Clear(blank);
    keep_out_of_gilstate(blank);
    PyThreadState_Delete(blank);
  }
  keep_out_of_gilstate(state);
  return state;
}

// Gives the calling thread back `registered` (a main-interpreter state, or
// nullptr: none) as its PyGILState state if it lost it: attaching a state
// makes it that. When `reattached`, which a DetachedThreadState attaches
// next, is that state, that attach does it. Nothing attached on entry.
void reregister(PyThreadState* registered, PyThreadState* reattached) {
  if (registered == nullptr || PyGILState_GetThisThreadState() == registered) return;
  if (reattached == registered) return;
  PyEval_RestoreThread(registered);
  PyEval_SaveThread();
}

// Whether `member` is free for a caller other than its last holder at `now`
// (now_nanos(); INT64_MAX: whether it is free at all).
bool takable(const Member& member, int64_t now) {
  return !member.busy && member.kept_until.load(std::memory_order_relaxed) <= now;
}

// Which free interpreter `me` takes at `now` (see takable): its previous one,
// else one where it has a thread state, else any; -1 when all are busy. The
// call is counted in flight (`members` stays), with or without the pool mutex.
int pick(const Caller& me, const Pool& p, int64_t now) {
  const int count = static_cast<int>(p.members.size());
  if (me.last >= 0 && takable(*p.members[static_cast<size_t>(me.last)], now)) return me.last;
  int any = -1;
  for (int i = 0; i < count; ++i) {
    if (!takable(*p.members[static_cast<size_t>(i)], now)) continue;
    if (me.states[static_cast<size_t>(i)] != nullptr) return i;
    if (any < 0) any = i;
  }
  return any;
}

// Counts a call out of the pool; wakes a stop waiting for the last one.
void count_out(Pool& p) {
  if (p.in_flight.fetch_sub(1) != 1 || p.phase.load() == Phase::running) return;
  { std::lock_guard<std::mutex> lock(p.mutex); }  // orders the wake-up after the stop's check
  p.drained.notify_all();
}

// Marks interpreter `index` busy for the caller; false when another holds it.
bool try_hold(Pool& p, int index) {
  bool free = false;
  return p.members[static_cast<size_t>(index)]->busy.compare_exchange_strong(free, true);
}

// Moves `member`'s orphaned thread states to `orphans`. Pool mutex held.
void take_orphans(Member& member, std::vector<PyThreadState*>* orphans) {
  orphans->swap(member.orphans);
  member.has_orphans = false;
}

// While callers wait, how long a thread keeps its interpreter across calls
// made back to back before its give_back hands it to one of them: the first
// call on an interpreter that moved to another core takes 10 us or more
// longer than the next ones (its memory is in the other core's cache, 2.5x a
// 7 us call), so a turn is long enough to make that a few percent. A caller
// waits about a turn while as many others wait as there are interpreters.
constexpr int64_t kTurnNanos = 250'000;

// How long a caller that finds every interpreter busy polls for one before it
// sleeps: waking a sleeping thread takes tens of microseconds on a virtual
// machine (idle cores halt), as long as several short calls; longer than the
// wait for a turn while up to twice as many threads as interpreters call.
constexpr int64_t kPollNanos = 2 * kTurnNanos + 100'000;

// How long an interpreter given back during its holder's turn waits for that
// thread's next call (more than a call's return and the next call's entry).
constexpr int64_t kReturnNanos = 5'000;

// How long a thread may keep its interpreter while others sleep waiting for
// one, and how long one of them may sleep while pollers are served: then the
// next turn's end hands the interpreter to the one asleep longest, so that
// none waits for ever.
constexpr int64_t kFairShareNanos = 1'000'000;

// Processors the process may run on (the affinity mask of the first thread
// that asks), at least 1.
int processors() {
  static const int count = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }();
  return count;
}

// Tells the processor that the calling thread is busy-waiting, for a few
// hundred nanoseconds: a poller that reads the busy flags less often takes
// less from the cache lines that the holders write.
inline void relax() {
  for (int i = 0; i < 8; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
}

// How long callers that poll leave an interpreter that came free to the one
// that has polled longest, so that the first to come is served first.
constexpr int64_t kEldestNanos = 1'000;

// How recently a poller must have looked for an interpreter to be handed one
// (it looks every few hundred nanoseconds): one that lost its processor would
// leave the interpreter idle until it runs again.
constexpr int64_t kAliveNanos = 3'000;

// Whether no caller in the first `slots` of Pool::polls, other than
// the one in `slot`, began to poll before `started`.
bool polls_longest(const Pool& p, int slots, int slot, int64_t started) {
  for (int i = 0; i < slots; ++i) {
    const int64_t other = p.polls[static_cast<size_t>(i)].started.load(std::memory_order_relaxed);
    if (i != slot && other != 0 && (other < started || (other == started && i < slot))) return false;
  }
  return true;
}

// Which interpreter `me` takes if it is free at `now` (see takable): pick(),
// or `wanted` unless -1.
int choose(const Caller& me, const Pool& p, int wanted, int64_t now) {
  if (wanted < 0) return pick(me, p, now);
  return takable(*p.members[static_cast<size_t>(wanted)], now) ? wanted : -1;
}

// How many callers may poll at once: the processors the interpreters' calls
// leave, at most the slots.
int poll_slots(const Pool& p) {
  return std::min(processors() - static_cast<int>(p.members.size()),
                  static_cast<int>(p.polls.size()));
}

// Frees interpreter `index`, which the calling thread holds, and wakes the
// sleepers waiting for it. Nothing attached; the pool mutex not held.
void release(Pool& p, int index);

// Polls for up to kPollNanos for an interpreter for `me` (interpreter `wanted`,
// unless -1) and holds it; returns its index, or -1 when none came, a stop
// began, or so many callers poll already that the pollers and the calls
// running on the pool would need more processors than there are (a poller on a
// busy processor only holds up the thread it waits for). An interpreter comes
// handed over in the poller's slot by a call whose turn is over, or is found
// free. No lock held; the call is counted in flight and `me` has thread-state
// slots for this pool.
int spin_for_interpreter(const Caller& me, Pool& p, int wanted) {
  const int pollers = poll_slots(p);
  int taken = -1;
  if (p.spinning.fetch_add(1) < pollers) {
    const int64_t started = now_nanos();
    int at = 0;
    for (int64_t none = 0; at < pollers; ++at, none = 0) {
      if (p.polls[static_cast<size_t>(at)].started.compare_exchange_strong(none, started)) break;
    }
    // Without a slot (others claimed them meanwhile) it only looks for a free one.
    PollSlot* slot = at < pollers ? &p.polls[static_cast<size_t>(at)] : nullptr;
    if (slot != nullptr) {
      slot->seen.store(started, std::memory_order_relaxed);
      slot->offer.store(open_for(wanted));
    }
    const int64_t deadline = started + kPollNanos;
    while (p.phase.load() == Phase::running) {
      if (slot != nullptr) {
        const int offer = slot->offer.load(std::memory_order_acquire);
        if (offer >= 0) {
          taken = offer;
          break;
        }
      }
      const int64_t now = now_nanos();
      if (slot != nullptr) slot->seen.store(now, std::memory_order_relaxed);
      const bool eldest = slot == nullptr || polls_longest(p, pollers, at, started);
      const int index = choose(me, p, wanted, eldest ? now : now - kEldestNanos);
      if (index >= 0 && try_hold(p, index)) {
        taken = index;
        break;
      }
      if (now >= deadline) break;
      relax();
    }
    if (slot != nullptr) {
      // Closed before it is freed: nothing is handed to it after this.
      const int last = slot->offer.exchange(kClosed);
      if (last >= 0 && last != taken) {
        // Handed one after its last look, or after it took another.
        if (taken < 0) {
          taken = last;
        } else {
          release(p, last);
        }
      }
      slot->started.store(0);
    }
  }
  p.spinning.fetch_sub(1);
  return taken;
}

// Hands interpreter `index`, which the calling thread holds and gives back at
// `now`, to the caller polling longest of those that take it and still look;
// false when none took it. Nothing attached.
bool hand_to_poller(Pool& p, int index, int64_t now) {
  const int slots = poll_slots(p);
  for (int attempt = 0; attempt < 2; ++attempt) {
    PollSlot* heir = nullptr;
    int64_t eldest = INT64_MAX;
    int offer = kClosed;
    for (int i = 0; i < slots; ++i) {
      PollSlot& slot = p.polls[static_cast<size_t>(i)];
      const int64_t started = slot.started.load(std::memory_order_relaxed);
      if (started == 0 || started >= eldest) continue;
      if (now - slot.seen.load(std::memory_order_relaxed) > kAliveNanos) continue;
      const int open = slot.offer.load(std::memory_order_relaxed);
      if (open != kOpenAny && open != open_for(index)) continue;
      heir = &slot;
      eldest = started;
      offer = open;
    }
    if (heir == nullptr) return false;
    if (heir->offer.compare_exchange_strong(offer, index, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// The sleeping caller that interpreter `index` may be handed to: the one asleep
// longest of those that take it, or nullptr. Pool mutex held.
Waiter* heir_for(const Pool& p, int index) {
  Waiter* heir = nullptr;
  for (Waiter* waiter : p.parked) {
    if (waiter->wanted >= 0 && waiter->wanted != index) continue;
    if (heir == nullptr || waiter->since < heir->since) heir = waiter;
  }
  return heir;
}

// Takes `waiter` out of the sleepers, if it is one. Pool mutex held.
void unpark(Pool& p, Waiter* waiter) {
  p.parked.erase(std::remove(p.parked.begin(), p.parked.end(), waiter), p.parked.end());
}

// Counts out of Pool::waiting a caller that left the sleepers: one of the
// wake-ups on their way was its, or it is counted there still. Pool mutex held.
void count_woken(Pool& p) {
  if (p.wakes > 0) {
    --p.wakes;
  } else {
    p.waiting.fetch_sub(1);
  }
}

// Wakes the sleepers: all of them when `all` (and those left uncounted),
// else one unless a wake-up is on its way for each. Pool mutex held; true when
// `freed` is to be notified (all: notify_all), after the mutex is released.
bool signal_sleepers(Pool& p, bool all) {
  const int sleepers = static_cast<int>(p.parked.size());
  if (p.wakes >= sleepers && !all) return false;
  const int signalled = all ? sleepers - p.wakes : 1;
  p.waiting.fetch_sub(signalled);
  p.wakes += signalled;
  return true;
}

// Returns `index`, which the calling thread holds, once it took that
// interpreter's orphans (under the pool mutex, only when there are any).
// The pool mutex not held.
int with_orphans_taken(Pool& p, int index, std::vector<PyThreadState*>* orphans) {
  Member& member = *p.members[static_cast<size_t>(index)];
  if (member.has_orphans.load()) {
    std::lock_guard<std::mutex> lock(p.mutex);
    take_orphans(member, orphans);
  }
  return index;
}

// Takes a free interpreter for `me` (interpreter `wanted`, unless -1),
// waiting while all are (it is) busy, and counts the call in flight; moves
// that interpreter's orphaned thread states to `orphans`. Returns its index,
// or -1 (nothing taken) when no pool runs, a stop began, or there is no
// interpreter `wanted`. Nothing attached. A thread whose previous interpreter is free
// takes it again without the pool mutex: many threads calling at once do not
// queue on it. One that finds them busy polls for one (spin_for_interpreter,
// without the mutex too unless it is the thread's first call under this pool)
// before it sleeps, and again each time it is woken.
int take_interpreter(Caller& me, std::vector<PyThreadState*>* orphans, int wanted) {
  Pool& p = pool();
  p.in_flight.fetch_add(1);
  const int first = wanted >= 0 ? wanted : me.last;
  if (p.phase.load() == Phase::running && me.epoch == p.epoch.load() && first >= 0 &&
      first < static_cast<int>(p.members.size()) && try_hold(p, first)) {
    return with_orphans_taken(p, first, orphans);
  }
  bool poll = true;
  if (p.phase.load() == Phase::running && me.epoch == p.epoch.load() &&
      wanted < static_cast<int>(p.members.size())) {
    // Not the thread's first call under this pool: polls without the mutex.
    poll = false;
    const int index = spin_for_interpreter(me, p, wanted);
    if (index >= 0 && p.phase.load() != Phase::running) {
      release(p, index);  // came as a stop began: not used
      count_out(p);
      return -1;
    }
    if (index >= 0) {
      me.since = now_nanos();
      return with_orphans_taken(p, index, orphans);
    }
  }
  std::unique_lock<std::mutex> lock(p.mutex);
  Waiter self;
  self.wanted = wanted;
  bool slept = false;
  for (;;) {
    if (p.phase.load() != Phase::running || wanted >= static_cast<int>(p.members.size())) {
      // An interpreter handed over after the stop began is not used.
      if (self.handed >= 0) p.members[static_cast<size_t>(self.handed)]->busy = false;
      lock.unlock();
      count_out(p);
      return -1;
    }
    int index = self.handed;
    if (index < 0 && me.epoch != p.epoch.load()) {  // first call under this pool
      me.epoch = p.epoch.load();
      me.states.assign(p.members.size(), nullptr);
      me.last = static_cast<int>(p.next_home++ % p.members.size());
    }
    if (index < 0 && poll) {
      poll = false;
      lock.unlock();
      index = spin_for_interpreter(me, p, wanted);
      lock.lock();
      if (index >= 0 && p.phase.load() != Phase::running) {
        p.members[static_cast<size_t>(index)]->busy = false;  // came as a stop began: not used
        index = -1;
      }
      if (index < 0) continue;  // the phase may have changed meanwhile
    }
    if (index < 0) {
      p.waiting.fetch_add(1);
      index = choose(me, p, wanted, INT64_MAX);
      if (index >= 0 && !try_hold(p, index)) index = -2;  // taken meanwhile: look again
      if (index == -1) {
        if (!slept) self.since = now_nanos();
        slept = true;
        p.parked.push_back(&self);
        p.freed.wait(lock);
        if (self.handed < 0) {  // a hand-over took it out and counted it already
          unpark(p, &self);
          count_woken(p);
        }
        poll = self.handed < 0;
      } else {
        p.waiting.fetch_sub(1);
      }
      if (index < 0) continue;
    }
    take_orphans(*p.members[static_cast<size_t>(index)], orphans);
    me.since = now_nanos();
    return index;
  }
}

void release(Pool& p, int index) {
  p.members[static_cast<size_t>(index)]->busy = false;
  if (p.waiting.load() == 0) return;
  bool wake = false;
  bool wake_all = false;
  {
    // Also orders the wake-up after the waiter's look.
    std::lock_guard<std::mutex> lock(p.mutex);
    // One woken at random may wait for another interpreter, and leave asleep
    // the one that waits for this.
    wake_all = std::any_of(p.parked.begin(), p.parked.end(),
                           [](const Waiter* waiter) { return waiter->wanted >= 0; });
    wake = signal_sleepers(p, wake_all) || wake_all;
  }
  if (wake_all) {
    p.freed.notify_all();
  } else if (wake) {
    p.freed.notify_one();
  }
}

// Hands interpreter `index`, which the calling thread held for `held` ns
// since it last waited and gives back at `now` at the end of its turn, to the
// caller asleep longest of those that take it, when that one has slept
// kFairShareNanos or the holder held it that long; else to the caller polling
// longest. False when it went to none. Nothing attached.
bool hand_over(Pool& p, int index, int64_t now, int64_t held) {
  if (p.waiting.load() > 0) {
    bool handed = false;
    {
      std::lock_guard<std::mutex> lock(p.mutex);
      Waiter* heir = heir_for(p, index);
      if (heir != nullptr && p.phase.load() == Phase::running &&
          (held >= kFairShareNanos || now - heir->since >= kFairShareNanos)) {
        heir->handed = index;
        unpark(p, heir);
        count_woken(p);
        signal_sleepers(p, true);  // the sleepers share one condition: all wake
        handed = true;
      }
    }
    if (handed) {
      p.freed.notify_all();
      return true;
    }
  }
  return p.spinning.load() > 0 && hand_to_poller(p, index, now);
}

// Gives back the interpreter `index` that take_interpreter took. Nothing
// attached. While callers wait, keeps it for the calling thread's next call
// until its turn is over, then hands it over (hand_over); else frees it,
// waking a sleeper if one waits.
void give_back(int index) {
  Pool& p = pool();
  Member& member = *p.members[static_cast<size_t>(index)];
  const Caller* me = this_caller;
  if (me != nullptr && (p.spinning.load() > 0 || p.waiting.load() > 0)) {
    const int64_t now = now_nanos();
    const int64_t held = now - me->since;
    if (held >= kTurnNanos && hand_over(p, index, now, held)) {
      count_out(p);
      return;
    }
    member.kept_until.store(held < kTurnNanos ? now + kReturnNanos : now,
                            std::memory_order_relaxed);
  }
  release(p, index);  // publishes kept_until
  count_out(p);
}

// A new thread state of the calling thread for interpreter `index`, which the
// thread holds; recorded for the stop. nullptr when none could be made.
PyThreadState* make_thread_state(Caller& me, int index) {
  Pool& p = pool();
  Member& member = *p.members[static_cast<size_t>(index)];
  PyThreadState* state = new_thread_state(member.interpreter);
  if (state == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    member.states.push_back(state);
  }
  me.states[static_cast<size_t>(index)] = state;
  return state;
}

// Deletes pool thread states (see delete_thread_state).
void delete_thread_states(const std::vector<PyThreadState*>& states) {
  for (PyThreadState* state : states) delete_thread_state(state);
}

// Drops every reference `member`'s cache owns. Its interpreter's lock held.
void drop_cache(Member& member) {
  // Taken out first, so that code run by a drop finds the cache empty.
  const std::map<std::string, CachedModule, std::less<>> dropped = std::move(member.modules);
  member.modules.clear();
}

// Gives up `member`'s cache without dropping its references, for an interpreter
// that cannot be ended: its lock cannot be taken, and the objects stay alive with it.
void abandon_cache(Member& member) {
  for (auto& [name, entry] : member.modules) {
    for (auto& [attribute, value] : entry.attributes) static_cast<void>(value.release());
    static_cast<void>(entry.module.release());
  }
  member.modules.clear();
}

// Ends `member`'s interpreter on the calling thread: deletes its first state and
// those made for callers, drops the cache, finalises it. No call holds it; nothing
// attached on entry or return.
void end_interpreter(Member& member) {
  PyThreadState* state = new_thread_state(member.interpreter);
  if (state == nullptr) {
    std::fprintf(stderr, "stop_pool: interpreter %d of the pool could not be ended (out of memory)\n",
                 member.index);
    abandon_cache(member);
    return;
  }
  PyEval_RestoreThread(state);
  delete_thread_state(member.first_state);
  delete_thread_states(member.states);
  delete_thread_states(member.orphans);
  member.states.clear();
  member.orphans.clear();
  drop_cache(member);
  // Deleted inside, on this thread: without the bit this thread's
  // registration stays (unless the end gives up the lock meanwhile).
  state->_status.bound_gilstate = 0;
  Py_EndInterpreter(state);  // waits for its non-daemon threads; detaches
}

// Appends $XAN_PKGS and then `module_dirs` to sys.path, and points
// sys.executable at the python binary, in the interpreter whose state is
// attached. False with *error set when an entry could not be appended.
bool prepare_interpreter(const std::vector<std::string>& module_dirs, std::string* error) {
  run_bootstrap();
  set_sys_executable();
  // _datetime keeps objects of its own across the interpreters that load it,
  // and ending one of two that did corrupts memory (CPython 3.13.0): datetime
  // then uses its Python implementation, with the same API, and so does
  // zoneinfo, whose C part needs _datetime's.
  if (!run_statements("import sys\nsys.modules['_datetime'] = sys.modules['_zoneinfo'] = None\n")) {
    *error = "the interpreter's sys.modules could not be prepared";
    return false;
  }
  if (!prepare_interrupts()) {
    PyErr_Clear();
    *error = "the interpreter could not be made ready for interrupts";
    return false;
  }
  PyObject* path = PySys_GetObject("path");  // borrowed
  for (const std::string& dir : module_dirs) {
    PyRef entry = PyRef::steal(
        PyUnicode_DecodeFSDefaultAndSize(dir.data(), static_cast<Py_ssize_t>(dir.size())));
    if (!entry || path == nullptr || PyList_Append(path, entry.get()) != 0) {
      PyErr_Clear();
      *error = "the module directory '" + dir + "' could not be added to sys.path";
      return false;
    }
  }
  return true;
}

// Starts one interpreter of the pool into `member`. `main_state` is
// attached on entry and on return. False with *error set when it failed.
bool new_interpreter(PyThreadState* main_state, const std::vector<std::string>& module_dirs,
                     Member* member, std::string* error) {
  PyInterpreterConfig config{};
  config.use_main_obmalloc = 0;
  config.allow_fork = 0;
  config.allow_exec = 0;
  config.allow_threads = 1;
  // A daemon thread still running when the interpreter ends is fatal.
  config.allow_daemon_threads = 0;
  config.check_multi_interp_extensions = 1;
  config.gil = PyInterpreterConfig_OWN_GIL;
  PyThreadState* state = nullptr;
  const PyStatus status = Py_NewInterpreterFromConfig(&state, &config);
  if (PyStatus_Exception(status) || state == nullptr) {
    *error = std::string("an interpreter of the pool failed to start: ") +
             (status.err_msg != nullptr ? status.err_msg : "out of memory");
    if (current_thread_state() == nullptr) PyEval_RestoreThread(main_state);
    return false;
  }
  // The new interpreter's state is attached (its own lock held), the main
  // one detached.
  if (!prepare_interpreter(module_dirs, error)) {
    Py_EndInterpreter(state);
    PyEval_RestoreThread(main_state);
    return false;
  }
  member->interpreter = PyThreadState_GetInterpreter(state);
  member->first_state = state;
  PyEval_SaveThread();
  // Attaching `state` made it this thread's PyGILState state; attaching the
  // main one again makes that one it.
  PyEval_RestoreThread(main_state);
  return true;
}

// Text of str(value), or "" (no error left set).
std::string text_of(PyObject* value) {
  PyRef text = PyRef::steal(PyObject_Str(value));
  Py_ssize_t size = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(utf8, static_cast<size_t>(size));
}

// The name of the extension module whose refusal to load in a sub-interpreter
// caused `error` (or an exception it was raised from), or "".
std::string refused_extension(PyObject* error) {
  static constexpr std::string_view prefix = "module ";
  static constexpr std::string_view suffix = " does not support loading in subinterpreters";
  PyRef at = PyRef::borrow(error);
  for (int depth = 0; at && depth < 64; ++depth) {
    if (PyErr_GivenExceptionMatches(at.get(), PyExc_ImportError)) {
      const std::string text = text_of(at.get());
      const size_t end = text.rfind(suffix);
      if (text.compare(0, prefix.size(), prefix) == 0 && end != std::string::npos &&
          end > prefix.size()) {
        return text.substr(prefix.size(), end - prefix.size());
      }
    }
    PyObject* next = PyException_GetCause(at.get());  // new reference
    if (next == nullptr) next = PyException_GetContext(at.get());
    at = PyRef::steal(next);
  }
  return {};
}

// When the pending error of importing `requested` comes from an extension
// module that cannot load in a sub-interpreter, replaces it with an
// ImportError that says so, the original as its cause. Else leaves it.
void explain_refused_extension(PyObject* requested) {
  PyRef original = PyRef::steal(PyErr_GetRaisedException());
  const std::string extension = original ? refused_extension(original.get()) : std::string();
  if (extension.empty()) {
    PyErr_SetRaisedException(original.release());
    return;
  }
  PyRef message = PyRef::steal(PyUnicode_FromFormat(
      "cannot import %R in an interpreter of the pool: the extension module %s cannot be "
      "loaded in a sub-interpreter; run it with interpreters = 1 (a single interpreter)",
      requested, extension.c_str()));
  PyRef error = PyRef::steal(message ? PyObject_CallOneArg(PyExc_ImportError, message.get())
                                     : nullptr);
  if (!error || PyObject_SetAttrString(error.get(), "name", requested) != 0) {
    PyErr_Clear();
    PyErr_SetRaisedException(original.release());
    return;
  }
  PyException_SetCause(error.get(), PyRef::borrow(original.get()).release());  // steals
  PyException_SetContext(error.get(), original.release());                     // steals
  PyErr_SetRaisedException(error.release());
}

// Drops `member`'s entry for `name`, if any, with its references.
void erase_cached(Member& member, std::string_view name) {
  auto entry = member.modules.find(name);
  if (entry == member.modules.end()) return;
  const CachedModule dropped = std::move(entry->second);  // dropped once out of the cache
  member.modules.erase(entry);
}

}  // namespace

bool start_pool(int count, const std::vector<std::string>& module_dirs, std::string* error) {
  if (count < 1) {
    *error = "an interpreter pool needs at least 1 interpreter, not " + std::to_string(count);
    return false;
  }
  DetachedThreadState detached;
  Pool& p = pool();
  std::lock_guard<std::mutex> serial(p.lifecycle);
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.phase != Phase::stopped) {
      *error = "an interpreter pool runs already";
      return false;
    }
  }
  // Counted in flight at the call guard: the main interpreter cannot stop meanwhile.
  const int32_t token = py_enterCall();
  if (token == 0) {
    *error = "the interpreter does not run (start it first)";
    return false;
  }
  PyThreadState* main_state = current_thread_state();
  std::vector<std::unique_ptr<Member>> members;
  for (int i = 0; i < count; ++i) {
    auto member = std::make_unique<Member>();
    member->index = i;
    if (!new_interpreter(main_state, module_dirs, member.get(), error)) break;
    members.push_back(std::move(member));
  }
  if (static_cast<int>(members.size()) != count) {
    {
      DetachedThreadState main_detached;
      for (auto& member : members) end_interpreter(*member);
    }
    py_leaveCall(token);
    return false;
  }
  py_leaveCall(token);
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.members = std::move(members);
    p.in_flight = 0;
    p.epoch.fetch_add(1);
    p.phase = Phase::running;
  }
  p.freed.notify_all();
  if (trace_enabled()) trace("start_pool,interpreters:" + std::to_string(count));
  return true;
}

bool stop_pool() {
  if (in_pooled_call()) {
    std::fprintf(stderr,
                 "stop_pool: refused inside a call on the interpreter pool (the call could never "
                 "finish); the pool keeps running\n");
    return false;
  }
  DetachedThreadState detached;
  Pool& p = pool();
  std::lock_guard<std::mutex> serial(p.lifecycle);
  std::vector<std::unique_ptr<Member>> members;
  {
    std::unique_lock<std::mutex> lock(p.mutex);
    if (p.phase != Phase::running) return true;
    p.phase = Phase::stopping;
    p.freed.notify_all();  // waiting callers are refused
    p.drained.wait(lock, [&p] { return p.in_flight.load() == 0; });
    members = std::move(p.members);
    p.members.clear();
  }
  PyThreadState* registered = PyGILState_GetThisThreadState();
  for (auto& member : members) end_interpreter(*member);
  // Ending an interpreter ends the PyGILState registration of the thread
  // that ends it (its state was attached last).
  reregister(registered, detached.saved());
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.phase = Phase::stopped;
  }
  if (trace_enabled()) trace("stop_pool");
  return true;
}

bool stop_idle_pool() {
  {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.phase == Phase::stopped) return true;
    if (p.in_flight.load() != 0) return false;
  }
  return stop_pool();
}

int pool_size() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.phase == Phase::running ? static_cast<int>(p.members.size()) : 0;
}

bool in_pooled_call() noexcept { return this_caller != nullptr && this_caller->depth > 0; }

int held_interpreter() noexcept {
  return this_caller != nullptr && this_caller->depth > 0 ? this_caller->held : -1;
}

PooledCall::PooledCall() : PooledCall(-1) {}

PooledCall::PooledCall(int wanted) {
  Pool& p = pool();
  if (p.phase != Phase::running) return;  // refused cheaply: the caller's lock stays
  Caller& me = caller();
  if (me.depth > 0 && wanted >= 0 && wanted != me.held) return;  // another one is held
  registered_ = PyGILState_GetThisThreadState();
  before_.emplace();
  std::vector<PyThreadState*> orphans;
  int index = me.held;
  if (me.depth == 0) {
    index = take_interpreter(me, &orphans, wanted);
    if (index < 0) return;
    outermost_ = true;
  } else if (p.phase != Phase::running) {
    return;  // nested, but a stop began (it waits for the outer call)
  }
  PyThreadState* state = me.states[static_cast<size_t>(index)];
  if (state == nullptr) state = make_thread_state(me, index);
  if (state == nullptr) {
    if (outermost_) {
      {
        // Back with the interpreter, for its next holder to delete.
        std::lock_guard<std::mutex> lock(p.mutex);
        Member& member = *p.members[static_cast<size_t>(index)];
        member.orphans.insert(member.orphans.end(), orphans.begin(), orphans.end());
        member.has_orphans = !member.orphans.empty();
      }
      give_back(index);
      outermost_ = false;
    }
    return;
  }
  PyEval_RestoreThread(state);
    if (outermost_) note_pooled_call_entered(index);
  delete_thread_states(orphans);
  index_ = index;
  me.held = index;
  me.last = index;
  ++me.depth;
}

PooledCall::~PooledCall() {
  if (index_ < 0) return;
  Caller& me = caller();
  --me.depth;
  if (outermost_) {
    note_pooled_call_leaving();
    restore_crash_handlers();
  }
  PyEval_SaveThread();  // detaches the state the constructor attached
  if (outermost_) {
    me.held = -1;
    give_back(index_);
  }
  reregister(registered_, before_->saved());
  // before_ attaches what the thread had attached before.
}

bool visit_pool_interpreter(int index, void (*work)(void* context), void* context) {
  if (in_pooled_call()) return false;
  DetachedThreadState detached;
  Pool& p = pool();
  // Counted in flight first, as a call is: a stop that sees none in flight
  // knows that no visit touches `members` any more.
  p.in_flight.fetch_add(1);
  if (p.phase.load() != Phase::running || index < 0 ||
      index >= static_cast<int>(p.members.size())) {
    count_out(p);
    return false;
  }
  PyThreadState* registered = PyGILState_GetThisThreadState();
  PyThreadState* state = new_thread_state(p.members[static_cast<size_t>(index)]->interpreter);
  if (state == nullptr) {
    count_out(p);
    return false;
  }
  PyEval_RestoreThread(state);
  work(context);
  PyThreadState_Clear(state);
  state->_status.bound_gilstate = 0;  // see delete_thread_state
  PyThreadState_DeleteCurrent();      // gives the lock up
  reregister(registered, detached.saved());
  count_out(p);
  return true;
}

PyObject* pool_import(const char* name, size_t length) {
  Member* member = held_member();
  if (member == nullptr) return nullptr;  // no call: nothing may be touched
  if (name == nullptr) {
    PyErr_SetString(PyExc_TypeError, "module name is null");
    return nullptr;
  }
  const std::string_view key(name, length);
  auto hit = member->modules.find(key);
  if (hit != member->modules.end()) return hit->second.module.get();

  if (trace_enabled()) {
    trace("pool_import,interpreter:" + std::to_string(member->index) +
          ",moduleName:" + std::string(key));
  }
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(length), nullptr));
  if (!text) return nullptr;
  PyRef module = PyRef::steal(PyImport_Import(text.get()));
  if (!module) {
    // The module's own code may have asked for itself while it ran.
    erase_cached(*member, key);
    explain_refused_extension(text.get());
    return nullptr;
  }
  // A request made while the import ran may have cached the same module.
  CachedModule& entry = member->modules[std::string(key)];
  if (!entry.module) entry.module = std::move(module);
  return entry.module.get();
}

PyObject* pool_attribute(const char* module, size_t module_length, const char* attribute,
                         size_t attribute_length, bool* import_failed) {
  *import_failed = false;
  Member* member = held_member();
  if (member == nullptr) return nullptr;
  PyObject* found = pool_import(module, module_length);  // borrowed
  if (found == nullptr) {
    *import_failed = true;
    return nullptr;
  }
  if (attribute == nullptr) {
    PyErr_SetString(PyExc_TypeError, "attribute name is null");
    return nullptr;
  }
  const std::string_view module_key(module, module_length);
  const std::string_view attribute_key(attribute, attribute_length);
  {
    auto& attributes = member->modules.find(module_key)->second.attributes;
    auto hit = attributes.find(attribute_key);
    if (hit != attributes.end()) return hit->second.get();
  }
  PyRef module_ref = PyRef::borrow(found);
  PyRef name = PyRef::steal(
      PyUnicode_DecodeUTF8(attribute, static_cast<Py_ssize_t>(attribute_length), nullptr));
  PyRef value = PyRef::steal(name ? PyObject_GetAttr(found, name.get()) : nullptr);
  if (!value) return nullptr;
  // The lookup may have run Python code (a module's __getattr__) that
  // changed the cache: find the entry again, putting the module back if gone.
  CachedModule& entry = member->modules[std::string(module_key)];
  if (!entry.module) entry.module = std::move(module_ref);
  auto [slot, inserted] = entry.attributes.try_emplace(std::string(attribute_key));
  if (inserted) slot->second = std::move(value);
  return slot->second.get();
}

#else  // CPython before 3.13, or a debug build.

bool start_pool(int, const std::vector<std::string>&, std::string* error) {
#if PY_VERSION_HEX < 0x030C0000
  *error = "an interpreter pool needs CPython 3.13 or later; this process embeds CPython " PY_VERSION
           ": use interpreters = 1";
#elif PY_VERSION_HEX < 0x030D0000
  // 3.12 runs the initialisation of an extension module that a sub-interpreter
  // refuses inside that interpreter, and what it leaves behind (decimal's,
  // datetime's, OpenSSL's for hashlib and ssl, asyncio's) crashes the process
  // when a second interpreter imports the module or one of them ends.
  *error = "an interpreter pool needs CPython 3.13 or later; on CPython " PY_VERSION
           " sub-interpreters crash the process on common standard modules (decimal, hashlib, "
           "ssl, asyncio): use interpreters = 1";
#elif defined(Py_DEBUG)
  *error = "an interpreter pool needs a release build of CPython; this one is a debug build: "
           "use interpreters = 1";
#else
  *error = "an interpreter pool is not supported on CPython " PY_VERSION
           " yet (3.13 is): use interpreters = 1";
#endif
  return false;
}

bool stop_pool() { return true; }

bool stop_idle_pool() { return true; }

int pool_size() { return 0; }

bool in_pooled_call() noexcept { return false; }

int held_interpreter() noexcept { return -1; }

PooledCall::PooledCall() = default;

PooledCall::PooledCall(int) {}

PooledCall::~PooledCall() = default;

bool visit_pool_interpreter(int, void (*)(void*), void*) { return false; }

PyObject* pool_import(const char*, size_t) { return nullptr; }

PyObject* pool_attribute(const char*, size_t, const char*, size_t, bool* import_failed) {
  *import_failed = false;
  return nullptr;
}

#endif

}  // namespace xanpy
