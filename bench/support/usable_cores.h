// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_BENCH_SUPPORT_USABLE_CORES_H
#define XANPY_BENCH_SUPPORT_USABLE_CORES_H

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <thread>
#include <vector>

namespace xanbench {

// The cores of the calling thread's affinity mask, in order (empty when the
// mask cannot be read).
inline std::vector<int> thread_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cores;
  if (pthread_getaffinity_np(pthread_self(), sizeof(set), &set) != 0) return cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cores.push_back(cpu);
  }
  return cores;
}

// How many cores the calling thread may run on (its affinity mask, which the
// threads it starts inherit), or the hardware's count when the mask cannot be read.
inline int usable_cores() {
  const size_t count = thread_cores().size();
  return count > 0 ? static_cast<int>(count) : static_cast<int>(std::thread::hardware_concurrency());
}

// While it lives, the calling thread runs only on `cores` (numbers of its
// mask, e.g. from thread_cores()); threads it starts meanwhile inherit that.
// Its mask goes back at the end. Where the mask cannot be set, nothing changes.
class PinnedTo {
 public:
  explicit PinnedTo(const std::vector<int>& cores) {
    CPU_ZERO(&before_);
    if (pthread_getaffinity_np(pthread_self(), sizeof(before_), &before_) != 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cores) CPU_SET(cpu, &set);
    pinned_ = pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
  }
  ~PinnedTo() {
    if (pinned_) pthread_setaffinity_np(pthread_self(), sizeof(before_), &before_);
  }
  PinnedTo(const PinnedTo&) = delete;
  PinnedTo& operator=(const PinnedTo&) = delete;

 private:
  cpu_set_t before_;
  bool pinned_ = false;
};

// Nanoseconds that a fixed arithmetic loop takes on each of `cores` in turn:
// how far the machine's cores differ in speed at the moment (on a virtual
// machine they may share physical cores with other work).
inline std::vector<double> core_loop_nanos(const std::vector<int>& cores) {
  std::vector<double> nanos;
  for (int cpu : cores) {
    PinnedTo pinned({cpu});
    std::this_thread::yield();  // let the scheduler move the thread there
    const auto started = std::chrono::steady_clock::now();
    volatile unsigned long sum = 0;
    for (unsigned long i = 0; i < 20000000UL; ++i) sum = sum + i * i;
    nanos.push_back(
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started)
            .count());
  }
  return nanos;
}

}  // namespace xanbench

#endif  // XANPY_BENCH_SUPPORT_USABLE_CORES_H
