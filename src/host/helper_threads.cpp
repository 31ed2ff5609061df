// SPDX-License-Identifier: Apache-2.0
#include "host/helper_threads.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace xanpy {
namespace {

// One call of run_parts: the parts not yet taken and those that ran. Shared
// with the helpers that look at it, so that a helper waking late still finds
// live counters; `part` is only called for a part taken before all were,
// while the caller still waits.
struct Job {
  Job(const std::function<void(size_t)>* run, size_t count, unsigned helpers)
      : part(run), parts(count), max_helpers(helpers) {}
  const std::function<void(size_t)>* part;
  const size_t parts;
  const unsigned max_helpers;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::atomic<unsigned> joined{0};
};

// Takes parts of `job` until none are left. Any thread.
void take_parts(Job& job) {
  for (size_t i = job.next.fetch_add(1); i < job.parts; i = job.next.fetch_add(1)) {
    (*job.part)(i);
    job.done.fetch_add(1, std::memory_order_release);
  }
}

// The helper threads and the one job they serve at a time. Made once and
// never destroyed: the helpers wait on it until the process ends.
struct Helpers {
  std::mutex mutex;
  std::condition_variable wake;
  std::shared_ptr<Job> job;       // guarded by mutex: the job helpers may join, if any
  uint64_t generation = 0;        // guarded by mutex: counts the jobs published
  std::atomic<uint64_t> published{0};  // generation, for helpers that spin between jobs
  unsigned started = 0;           // guarded by mutex
  const pid_t pid = getpid();     // a forked child has none of the threads
};

Helpers& helpers() {
  static Helpers* const shared = new Helpers();
  return *shared;
}

// How long a helper that finished a job watches for the next before it
// sleeps: a large result comes in several jobs, one after the other.
constexpr auto kLinger = std::chrono::microseconds(200);

void helper_loop(Helpers* h) {
  uint64_t seen = 0;
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(h->mutex);
      h->wake.wait(lock, [&] { return h->generation != seen; });
      seen = h->generation;
      job = h->job;
    }
    if (job && job->joined.fetch_add(1) < job->max_helpers) take_parts(*job);
    job.reset();
    const auto until = std::chrono::steady_clock::now() + kLinger;
    while (h->published.load(std::memory_order_acquire) == seen &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
  }
}

// Starts helpers until `wanted` run, with every signal blocked so that none
// is delivered to them. Returns how many run. The caller holds h.mutex.
unsigned start_helpers(Helpers& h, unsigned wanted) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  while (h.started < wanted) {
    try {
      std::thread helper(helper_loop, &h);
      pthread_setname_np(helper.native_handle(), "xanpy-helper");
      helper.detach();
      ++h.started;
    } catch (const std::system_error&) {
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return h.started;
}

}  // namespace

unsigned helper_thread_count() {
  static const unsigned count = [] {
    const char* asked = std::getenv("XANPY_HELPER_THREADS");
    if (asked != nullptr && *asked != '\0') {
      char* end = nullptr;
      const long n = std::strtol(asked, &end, 10);
      if (*end == '\0' && n >= 0) return static_cast<unsigned>(std::min(n, 64L));
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    return static_cast<unsigned>(std::clamp(usable - 1, 0, 3));
  }();
  return count;
}

void run_parts(size_t parts, unsigned max_helpers, const std::function<void(size_t)>& part,
               const std::function<bool()>& first) {
  Helpers& h = helpers();
  const unsigned wanted =
      static_cast<unsigned>(std::min<size_t>({max_helpers, helper_thread_count(), parts - 1}));
  std::shared_ptr<Job> job;
  if (parts > 1 && wanted > 0 && getpid() == h.pid) {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (!h.job && start_helpers(h, wanted) > 0) {
      job = std::make_shared<Job>(&part, parts, wanted);
      h.job = job;
      h.published.store(++h.generation, std::memory_order_release);
    }
  }
  if (!job) {
    if (first && !first()) return;
    for (size_t i = 0; i < parts; ++i) part(i);
    return;
  }
  h.wake.notify_all();
  size_t taken = parts;
  if (!first || first()) {
    take_parts(*job);
  } else {
    taken = std::min(job->next.exchange(parts), parts);
  }
  // What is left runs on helpers right now: parts are short.
  while (job->done.load(std::memory_order_acquire) < taken) std::this_thread::yield();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (h.job == job) h.job.reset();
}

}  // namespace xanpy
