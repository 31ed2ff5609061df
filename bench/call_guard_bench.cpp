// SPDX-License-Identifier: Apache-2.0
// The call guard (py_enterCall / py_leaveCall) against a floor measured in
// the same run.
//
//   floor:          a bare PyGILState_Ensure / PyGILState_Release on the
//                   thread that started the interpreter (its thread state is
//                   kept by the interpreter itself).
//   guard_starting: an empty guarded call on that same thread.
//   guard_other:    an empty guarded call on another thread that has called in
//                   before (the guard keeps its thread state).
//   bare_other:     a bare PyGILState_Ensure / Release on that other kind of
//                   thread, one that has no thread state: what a caller without
//                   the guard pays (a thread state made and destroyed per call).
//
// Every iteration runs a batch of each variant, the order rotating, so that the
// machine's load falls on floor and guard alike. 9 repetitions; a summary
// prints the median of each ratio after the run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/benchmark_flags.h"
#include "support/median_reporter.h"
#include "xanpy.h"

namespace {

constexpr int kBatch = 2000;

using Seconds = std::chrono::duration<double>;

// Runs batches on a thread of its own, one at a time, and times them there.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `batch` on the worker thread; returns its time there.
  double run(std::function<void()> batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = std::move(batch);
    done_ = false;
    changed_.notify_all();
    changed_.wait(lock, [this] { return done_; });
    return seconds_;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stop_ || job_; });
      if (stop_) return;
      std::function<void()> job = std::move(job_);
      job_ = nullptr;
      lock.unlock();
      const auto start = std::chrono::steady_clock::now();
      job();
      const Seconds elapsed = std::chrono::steady_clock::now() - start;
      lock.lock();
      seconds_ = elapsed.count();
      done_ = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool done_ = false;
  bool stop_ = false;
  double seconds_ = 0;
  std::thread thread_;
};

void bare_batch() {
  for (int i = 0; i < kBatch; ++i) {
    PyGILState_STATE state = PyGILState_Ensure();
    PyGILState_Release(state);
  }
}

void guarded_batch() {
  for (int i = 0; i < kBatch; ++i) {
    const int32_t token = py_enterCall();
    if (token == 0) std::abort();
    py_leaveCall(token);
  }
}

double on_this_thread(void (*batch)()) {
  const auto start = std::chrono::steady_clock::now();
  batch();
  const Seconds elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count();
}

struct Variant {
  const char* name;
  std::function<double()> run;  // one batch; its seconds
};

struct Ratio {
  const char* counter;
  size_t measured;
  size_t floor;
  const char* what;
};

Worker& guarded_worker() {
  static Worker worker;
  return worker;
}

Worker& bare_worker() {
  static Worker worker;
  return worker;
}

const std::vector<Variant>& variants() {
  static const std::vector<Variant> all = {
      {"floor", [] { return on_this_thread(bare_batch); }},
      {"guard_starting", [] { return on_this_thread(guarded_batch); }},
      {"guard_other", [] { return guarded_worker().run(guarded_batch); }},
      {"bare_other", [] { return bare_worker().run(bare_batch); }},
  };
  return all;
}

const std::vector<Ratio> kRatios = {
    {"guard_starting/floor", 1, 0, "guarded call, starting thread / floor"},
    {"guard_other/floor", 2, 0, "guarded call, other thread / floor"},
    {"bare_other/floor", 3, 0, "bare Ensure/Release, thread without a state / floor"},
};

void compare(benchmark::State& state) {
  const auto& all = variants();
  std::vector<double> seconds(all.size(), 0.0);
  size_t turn = 0;
  for (auto _ : state) {
    double iteration = 0;
    for (size_t k = 0; k < all.size(); ++k) {
      const size_t v = (turn + k) % all.size();
      const double elapsed = all[v].run();
      seconds[v] += elapsed;
      iteration += elapsed;
    }
    state.SetIterationTime(iteration);
    ++turn;
  }
  for (size_t v = 0; v < all.size(); ++v) {
    state.counters[std::string(all[v].name) + "_ns"] =
        benchmark::Counter(seconds[v] * 1e9 / kBatch, benchmark::Counter::kAvgIterations);
  }
  for (const Ratio& r : kRatios) state.counters[r.counter] = seconds[r.measured] / seconds[r.floor];
}

// Per call and ratios, the medians of the repetitions.
void print_summary(const xanbench::MedianReporter& reporter) {
  for (const Variant& v : variants()) {
    if (const double* ns = reporter.median(std::string(v.name) + "_ns")) {
      std::printf("  %-52s %8.1f ns\n", v.name, *ns);
    }
  }
  for (const Ratio& r : kRatios) {
    if (const double* ratio = reporter.median(r.counter)) std::printf("  %-52s %8.3fx\n", r.what, *ratio);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!xanbench::initialize_benchmarks(argc, argv, xanbench::median_flags(9))) return 1;

  py_setTrace(0);
  if (py_initialize() != 1) return 1;
  for (const Variant& v : variants()) v.run();  // warm-up: the other thread keeps its state
  benchmark::RegisterBenchmark("empty_call_x2000", compare)->UseManualTime()->Unit(benchmark::kMicrosecond);
  xanbench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nPer call, and ratios to the floor measured in the same iterations "
              "(median of the repetitions):\n");
  print_summary(reporter);
  return 0;
}
