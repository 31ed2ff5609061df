// SPDX-License-Identifier: Apache-2.0
// The interpreter pool against the single interpreter, floors measured in the
// same iterations (CPython 3.13; elsewhere the program says so and exits).
//
// One call: build a dict of six floats in C++ inside the call (no Java
// conversion: this measures the interpreters, not JNI), call the pure-Python
// xan_bench_model.score(dict) -> dict, read its three floats back.
//
//   pool_scaling/T    a pool of N = T interpreters and T threads that live for
//                     the whole benchmark. Each iteration runs a batch of calls
//                     on one thread alone (the floor: one-thread throughput)
//                     and a batch on all T threads at once, the order
//                     alternating. Counter calls/s / floor; target >= 0.75 x
//                     min(T, cores).
//   single_scaling/8  the same through the call guard on the one main
//                     interpreter, for comparison.
//   pool_spread/8     8 threads on a pool of 4: calls/s over one thread's;
//                     target >= 0.9 x 4. Each iteration lets one thread, 4
//                     and 8 call back to back for the same time (30 ms), the
//                     order rotating, so that no thread finishing late
//                     stretches the measurement; the 4-thread rate shows what
//                     the pool gives with one thread per interpreter. The
//                     8-thread windows' waits to enter are timed: the longest
//                     1% and the longest; and the calls of the thread that made
//                     fewest, over the mean.
//   pool_spread_batches/8  the same 8 on 4 measured as pool_scaling does: 1,000
//                     calls per thread, the batch lasting until the last
//                     thread's end (so the tail in which fewer threads than
//                     interpreters are left counts too).
//   latency/0, /1     one thread alternating a call through the call guard
//                     and a pooled call, each timed: score() (target pooled /
//                     single <= 1.1) and allocate(), many small objects made
//                     and freed (target <= 1.05).
// After the runs: the RSS growth per interpreter of a pool of 8, started and
// after one call on each.
//
// Each benchmark runs 5 repetitions, interleaved at random with the others;
// the summary prints the medians of the repetitions.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/interpreter_pool.h"
#include "py/py_ref.h"
#include "support/usable_cores.h"
#include "xanpy.h"

using xanbench::usable_cores;

#if PY_VERSION_HEX >= 0x030D0000
namespace {

using xanpy::PooledCall;
using xanpy::PyRef;

constexpr char kModel[] = "xan_bench_model";
constexpr char kFunction[] = "score";
constexpr int kBatch = 1000;  // calls per thread per batch
constexpr int kScalingThreads[] = {2, 4, 8};
constexpr double kWindowSeconds = 0.03;  // how long each pool_spread window lets threads call

// Resident set size in bytes, from /proc/self/statm.
long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// ---- One scoring call in the interpreter the calling thread holds.

// Builds the six features from `seed`, calls `score`, reads the three floats
// back; false (the error printed) when Python failed.
bool score_once(PyObject* score, double seed) {
  static const char* const features[] = {"age",           "income",           "debt_ratio",
                                         "late_payments", "years_at_address", "has_guarantor"};
  static const char* const labels[] = {"approve", "review", "decline"};
  PyRef args = PyRef::steal(PyDict_New());
  if (!args) return false;
  for (int f = 0; f < 6; ++f) {
    PyRef value = PyRef::steal(PyFloat_FromDouble(seed + f * 1.5));
    if (!value || PyDict_SetItemString(args.get(), features[f], value.get()) != 0) return false;
  }
  PyRef result = PyRef::steal(PyObject_CallOneArg(score, args.get()));
  if (!result || !PyDict_Check(result.get())) {
    PyErr_Print();
    return false;
  }
  double sum = 0;
  for (const char* label : labels) {
    PyObject* value = PyDict_GetItemString(result.get(), label);  // borrowed
    sum += value != nullptr ? PyFloat_AsDouble(value) : -1;
  }
  return sum > 0.999 && sum < 1.001;
}

// Through the call guard, on the main interpreter; its score() looked up once.
PyObject* main_score = nullptr;  // owned, for the life of the process

bool single_call(double seed) {
  xanpy::PyCall call;
  return call.entered() && score_once(main_score, seed);
}

// score() in the interpreter `call` holds, looked up once per interpreter by
// the pool's cache; false when the call was refused or failed.
bool score_on_pool(const PooledCall& call, double seed) {
  if (!call.entered()) return false;
  bool import_failed = false;
  PyObject* score = xanpy::pool_attribute(kModel, sizeof(kModel) - 1, kFunction,
                                          sizeof(kFunction) - 1, &import_failed);
  if (score == nullptr) {
    PyErr_Print();
    return false;
  }
  return score_once(score, seed);
}

bool pooled_call(double seed) {
  PooledCall call;
  return score_on_pool(call, seed);
}

// How long calls waited to enter the pool, by whole microseconds (the last
// bin: that or longer).
struct EntryWaits {
  std::vector<uint64_t> bins = std::vector<uint64_t>(20001, 0);
  double max_us = 0;

  void add(double us) {
    ++bins[std::min(bins.size() - 1, static_cast<size_t>(us))];
    max_us = std::max(max_us, us);
  }
  void merge(const EntryWaits& other) {
    for (size_t i = 0; i < bins.size(); ++i) bins[i] += other.bins[i];
    max_us = std::max(max_us, other.max_us);
  }
  // The wait that the longest `share` of the calls recorded reached.
  double longest(double share) const {
    double calls = 0;
    for (uint64_t count : bins) calls += static_cast<double>(count);
    double seen = 0;
    for (size_t i = bins.size(); i-- > 0;) {
      seen += static_cast<double>(bins[i]);
      if (seen >= share * calls) return static_cast<double>(i);
    }
    return 0;
  }
};

std::mutex entry_waits_mutex;
EntryWaits entry_waits;  // of threads that ended; guarded by entry_waits_mutex

// A thread's own waits, merged into entry_waits when it ends.
struct ThreadEntryWaits : EntryWaits {
  ~ThreadEntryWaits() {
    std::lock_guard<std::mutex> lock(entry_waits_mutex);
    entry_waits.merge(*this);
  }
};
thread_local ThreadEntryWaits thread_entry_waits;

// Whether timed_pooled_call records its waits.
std::atomic<bool> timing_waits{false};

// pooled_call with the wait for an interpreter recorded while timing_waits.
bool timed_pooled_call(double seed) {
  const auto start = std::chrono::steady_clock::now();
  PooledCall call;
  if (timing_waits.load(std::memory_order_relaxed)) {
    thread_entry_waits.add(std::chrono::duration<double, std::micro>(
                               std::chrono::steady_clock::now() - start)
                               .count());
  }
  return score_on_pool(call, seed);
}

// Starts a pool of `count`, or ends the process saying why.
void start_pool_or_die(int count) {
  std::string error;
  if (!xanpy::start_pool(count, {}, &error)) {
    std::fprintf(stderr, "pool_bench: %s\n", error.c_str());
    std::exit(1);
  }
}

// CPU time the calling thread has used, in seconds.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec * 1e-9;
}

// Threads that live as long as the object and run batches of calls on demand.
class Crew {
 public:
  Crew(int size, bool (*call)(double)) : call_(call) {
    for (int t = 0; t < size; ++t) threads_.emplace_back([this, t] { work(t); });
  }
  ~Crew() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Threads 0 to active - 1 make `calls` calls each, at once; returns the wall
  // time from the start to the last one's end, or a negative number when a
  // call failed. *cpu_seconds gets the CPU time the threads spent on it.
  double run(int active, int calls, double* cpu_seconds = nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    active_ = active;
    calls_ = calls;
    left_ = active;
    failed_ = false;
    cpu_ = 0;
    const auto start = std::chrono::steady_clock::now();
    ++batch_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return left_ == 0; });
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (cpu_seconds != nullptr) *cpu_seconds = cpu_;
    return failed_ ? -1 : elapsed.count();
  }

  // What run_for measured.
  struct Window {
    double calls_per_second = -1;  // negative when a call failed
    double fewest = 0;             // calls of the thread that made fewest, over the mean
  };

  // Threads 0 to active - 1 call back to back from one start until `seconds`
  // have passed: the calls they made over the wall time from the start to
  // the last one's end.
  Window run_for(int active, double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    active_ = active;
    calls_ = 0;
    left_ = active;
    failed_ = false;
    made_.assign(static_cast<size_t>(active), 0);
    stop_ = false;
    const auto start = std::chrono::steady_clock::now();
    ++batch_;
    changed_.notify_all();
    lock.unlock();
    std::this_thread::sleep_until(start + std::chrono::duration<double>(seconds));
    stop_ = true;
    lock.lock();
    changed_.wait(lock, [this] { return left_ == 0; });
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    Window window;
    if (failed_) return window;
    long total = 0;
    for (long made : made_) total += made;
    window.calls_per_second = static_cast<double>(total) / elapsed.count();
    window.fewest = static_cast<double>(*std::min_element(made_.begin(), made_.end())) * active /
                    std::max(1.0, static_cast<double>(total));
    return window;
  }

 private:
  void work(int t) {
    long seen = 0;
    double seed = t;
    for (;;) {
      int calls = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return quit_ || (batch_ != seen && t < active_); });
        if (quit_) return;
        seen = batch_;
        calls = calls_;
      }
      const double cpu_start = thread_cpu_seconds();
      bool ok = true;
      long made = 0;
      // calls == 0: until run_for says stop.
      while (ok && (calls > 0 ? made < calls : !stop_.load(std::memory_order_relaxed))) {
        ok = call_(seed += 0.01);
        ++made;
      }
      const double cpu = thread_cpu_seconds() - cpu_start;
      std::lock_guard<std::mutex> lock(mutex_);
      cpu_ += cpu;
      if (calls == 0) made_[static_cast<size_t>(t)] = made;
      if (!ok) failed_ = true;
      if (--left_ == 0) changed_.notify_all();
    }
  }

  bool (*call_)(double);
  std::mutex mutex_;
  std::condition_variable changed_;
  long batch_ = 0;
  int active_ = 0;
  int calls_ = 0;
  int left_ = 0;
  double cpu_ = 0;
  bool failed_ = false;
  bool quit_ = false;
  std::vector<long> made_;           // calls per thread in run_for
  std::atomic<bool> stop_{false};    // run_for's threads stop calling
  std::vector<std::thread> threads_;
};

// Batches on one thread and on all of a crew of state.range(0) threads making
// `call`s, alternating; counters: both rates and their ratio.
void scaling(benchmark::State& state, bool (*call)(double)) {
  const int threads = static_cast<int>(state.range(0));
  Crew crew(threads, call);
  if (crew.run(threads, 200) < 0) {  // warms every thread's interpreter
    state.SkipWithError("a call failed");
    return;
  }
  double alone = 0;
  double together = 0;
  double cpu_alone = 0;
  double cpu_together = 0;
  size_t turn = 0;
  for (auto _ : state) {
    double iteration = 0;
    for (size_t k = 0; k < 2; ++k) {
      const bool all = (turn + k) % 2 == 1;
      double cpu = 0;
      const double seconds = crew.run(all ? threads : 1, kBatch, &cpu);
      if (seconds < 0) {
        state.SkipWithError("a call failed");
        return;
      }
      (all ? together : alone) += seconds;
      (all ? cpu_together : cpu_alone) += cpu;
      iteration += seconds;
    }
    state.SetIterationTime(iteration);
    ++turn;
  }
  const double floor = static_cast<double>(state.iterations()) * kBatch / alone;
  const double rate = static_cast<double>(state.iterations()) * kBatch * threads / together;
  state.counters["floor_calls/s"] = floor;
  state.counters["calls/s"] = rate;
  state.counters["ratio"] = rate / floor;
  // CPU time per call on T threads over that on one: above 1, the threads
  // slow each other down (locks, shared cache lines); near 1 with a ratio
  // below target, the machine lacked free cores.
  state.counters["cpu_per_call"] = (cpu_together / threads) / cpu_alone;
}

void pool_scaling(benchmark::State& state) {
  start_pool_or_die(static_cast<int>(state.range(0)));
  scaling(state, pooled_call);
  xanpy::stop_pool();
}

void single_scaling(benchmark::State& state) { scaling(state, single_call); }

// state.range(0) threads spread over a pool of half as many interpreters,
// against one thread and one thread per interpreter on the same pool, each
// calling for kWindowSeconds; counters also: the longest 1% and the longest of
// the waits for an interpreter in the windows of all threads, and the share
// of the thread that made fewest calls there (the lowest of the iterations).
void pool_spread(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int interpreters = threads / 2;
  start_pool_or_die(interpreters);
  {
    std::lock_guard<std::mutex> lock(entry_waits_mutex);
    entry_waits = EntryWaits();
  }
  const int actives[3] = {1, interpreters, threads};
  double rates[3] = {0, 0, 0};
  double fewest = 1;
  bool failed = false;
  {
    Crew crew(threads, timed_pooled_call);
    failed = crew.run(threads, 200) < 0;  // warms every thread's interpreters
    size_t turn = 0;
    for (auto _ : state) {
      if (failed) break;
      for (size_t k = 0; k < 3; ++k) {
        const size_t which = (turn + k) % 3;
        timing_waits = which == 2;
        const Crew::Window window = crew.run_for(actives[which], kWindowSeconds);
        timing_waits = false;
        if (window.calls_per_second < 0) {
          failed = true;
          break;
        }
        rates[which] += window.calls_per_second / static_cast<double>(state.max_iterations);
        if (which == 2) fewest = std::min(fewest, window.fewest);
      }
      state.SetIterationTime(3 * kWindowSeconds);
      ++turn;
    }
  }  // the crew's threads have ended: their waits are merged
  xanpy::stop_pool();
  if (failed) {
    state.SkipWithError("a call failed");
    return;
  }
  std::lock_guard<std::mutex> lock(entry_waits_mutex);
  state.counters["floor_calls/s"] = rates[0];
  state.counters["calls/s"] = rates[2];
  state.counters["ratio"] = rates[2] / rates[0];
  state.counters["one_per_interpreter_ratio"] = rates[1] / rates[0];
  state.counters["fewest_share"] = fewest;
  state.counters["wait_p99_us"] = entry_waits.longest(0.01);
  state.counters["wait_max_us"] = entry_waits.max_us;
}

// pool_spread with fixed work per thread, as pool_scaling measures.
void pool_spread_batches(benchmark::State& state) {
  start_pool_or_die(static_cast<int>(state.range(0)) / 2);
  scaling(state, pooled_call);
  xanpy::stop_pool();
}

// allocate() of the model, through the call guard or on the pool.
PyObject* main_allocate = nullptr;  // owned, for the life of the process

bool single_allocating(double) {
  xanpy::PyCall call;
  if (!call.entered()) return false;
  PyRef result = PyRef::steal(PyObject_CallNoArgs(main_allocate));
  if (!result) PyErr_Print();
  return static_cast<bool>(result);
}

bool pooled_allocating(double) {
  PooledCall call;
  if (!call.entered()) return false;
  bool import_failed = false;
  PyObject* allocate = xanpy::pool_attribute(kModel, sizeof(kModel) - 1, "allocate", 8,
                                             &import_failed);
  PyRef result = PyRef::steal(allocate != nullptr ? PyObject_CallNoArgs(allocate) : nullptr);
  if (!result) PyErr_Print();
  return static_cast<bool>(result);
}

// Each iteration makes one call of each kind, the order alternating: score()
// (range 0) or allocate() (range 1).
void latency(benchmark::State& state) {
  start_pool_or_die(1);
  const bool allocating = state.range(0) == 1;
  bool (*const single_call)(double) = allocating ? single_allocating : ::single_call;
  bool (*const pooled_call)(double) = allocating ? pooled_allocating : ::pooled_call;
  for (int i = 0; i < 200; ++i) {
    pooled_call(i);
    single_call(i);
  }
  double seconds[2] = {0, 0};  // single, pooled
  size_t turn = 0;
  double seed = 0;
  for (auto _ : state) {
    double iteration = 0;
    for (size_t k = 0; k < 2; ++k) {
      const size_t kind = (turn + k) % 2;
      const auto start = std::chrono::steady_clock::now();
      const bool ok = kind == 0 ? single_call(seed += 0.01) : pooled_call(seed += 0.01);
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      if (!ok) {
        state.SkipWithError("a call failed");
        xanpy::stop_pool();
        return;
      }
      seconds[kind] += elapsed.count();
      iteration += elapsed.count();
    }
    state.SetIterationTime(iteration);
    ++turn;
  }
  state.counters["single_us"] = benchmark::Counter(seconds[0] * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["pooled_us"] = benchmark::Counter(seconds[1] * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["pooled/single"] = seconds[1] / seconds[0];
  xanpy::stop_pool();
}

// The console output, plus the median over repetitions of every counter, by
// benchmark ("pool_scaling/4", "latency").
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") {
        continue;
      }
      std::string key = run.run_name.function_name;
      if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
      for (const auto& [name, counter] : run.counters) medians_[key][name] = counter.value;
    }
  }

  // The median of `counter` of the benchmark `name`, or 0.
  double median(const std::string& name, const std::string& counter) const {
    auto runs = medians_.find(name);
    if (runs == medians_.end()) return 0;
    auto found = runs->second.find(counter);
    return found == runs->second.end() ? 0 : found->second;
  }

 private:
  std::map<std::string, std::map<std::string, double>> medians_;
};

// RSS growth per interpreter of a pool of `count`: after the start, and after
// one call on each interpreter (all held at once, so that each imports the
// model).
void report_memory(int count) {
  const long before = resident_bytes();
  start_pool_or_die(count);
  const long started = resident_bytes();
  std::mutex mutex;
  std::condition_variable all_in;
  int inside = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) {
    threads.emplace_back([&, t] {
      PooledCall call;
      bool import_failed = false;
      PyObject* score = call.entered() ? xanpy::pool_attribute(kModel, sizeof(kModel) - 1, kFunction,
                                                              sizeof(kFunction) - 1, &import_failed)
                                       : nullptr;
      if (score == nullptr || !score_once(score, t)) std::fprintf(stderr, "pool_bench: a call failed\n");
      std::unique_lock<std::mutex> lock(mutex);
      ++inside;
      all_in.notify_all();
      all_in.wait(lock, [&] { return inside == count; });
    });
  }
  for (std::thread& thread : threads) thread.join();
  const long called = resident_bytes();
  xanpy::stop_pool();
  std::printf("  RSS per interpreter (pool of %d): %.1f MiB started, %.1f MiB after one call each\n",
              count, (started - before) / (1024.0 * 1024.0) / count,
              (called - before) / (1024.0 * 1024.0) / count);
}

}  // namespace
#endif  // PY_VERSION_HEX >= 0x030D0000

int main(int argc, char** argv) {
  const int cores = usable_cores();
  std::printf("pool_bench: CPython %s, %d usable cores (hardware_concurrency %u)\n", PY_VERSION, cores,
              std::thread::hardware_concurrency());
#if PY_VERSION_HEX < 0x030D0000
  std::printf("pool_bench: an interpreter pool needs CPython 3.13 or later; nothing to measure\n");
  static_cast<void>(argc);
  static_cast<void>(argv);
  return 0;
#else
  // Defaults that steady the ratios on a busy machine; flags given on the
  // command line come later and win.
  std::vector<char*> args = {argv[0]};
  char repetitions[] = "--benchmark_repetitions=5";
  char aggregates[] = "--benchmark_display_aggregates_only=true";
  char interleaving[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.end(), {repetitions, aggregates, interleaving});
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  // The model directory on every interpreter's sys.path (the start appends $XAN_PKGS).
  setenv("XAN_PKGS", XAN_BENCH_PKGS, 1);
  if (py_initialize() != 1) return 1;
  {
    xanpy::PyCall call;
    PyObject* module = py_importModule(kModel, sizeof(kModel) - 1);  // borrowed
    main_score = module != nullptr ? PyObject_GetAttrString(module, kFunction) : nullptr;
    main_allocate = module != nullptr ? PyObject_GetAttrString(module, "allocate") : nullptr;
    if (main_score == nullptr || main_allocate == nullptr) {
      PyErr_Print();
      return 1;
    }
  }

  for (int threads : kScalingThreads) {
    benchmark::RegisterBenchmark("pool_scaling", pool_scaling)
        ->Arg(threads)
        ->Iterations(10)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("single_scaling", single_scaling)
      ->Arg(8)
      ->Iterations(10)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("pool_spread", pool_spread)
      ->Arg(8)
      ->Iterations(10)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("pool_spread_batches", pool_spread_batches)
      ->Arg(8)
      ->Iterations(10)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("latency", latency)
      ->Arg(0)
      ->Arg(1)
      ->Iterations(10 * kBatch)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("\nMedians of the repetitions (%d usable cores, load average %.1f):\n", cores, load[0]);
  for (int threads : kScalingThreads) {
    const std::string name = "pool_scaling/" + std::to_string(threads);
    const double ratio = reporter.median(name, "ratio");
    const double target = 0.75 * std::min(threads, cores);
    std::printf("  %d threads, pool of %d: %.0f calls/s, one thread %.0f calls/s: %.2fx  "
                "(target >= %.2fx) %s; CPU per call %.2fx one thread's\n",
                threads, threads, reporter.median(name, "calls/s"),
                reporter.median(name, "floor_calls/s"), ratio, target,
                ratio >= target ? "met" : "NOT MET", reporter.median(name, "cpu_per_call"));
  }
  std::printf("  8 threads, single interpreter: %.0f calls/s, one thread %.0f calls/s: %.2fx\n",
              reporter.median("single_scaling/8", "calls/s"),
              reporter.median("single_scaling/8", "floor_calls/s"),
              reporter.median("single_scaling/8", "ratio"));
  {
    const double ratio = reporter.median("pool_spread/8", "ratio");
    const double target = 0.9 * std::min(4, cores);
    std::printf("  8 threads, pool of 4: %.0f calls/s, one thread %.0f calls/s: %.2fx  "
                "(target >= %.2fx) %s; 4 threads on it: %.2fx; wait for an interpreter: "
                "longest 1%% >= %.0f us, longest %.0f us; fewest calls of a thread %.2f of the "
                "mean\n",
                reporter.median("pool_spread/8", "calls/s"),
                reporter.median("pool_spread/8", "floor_calls/s"), ratio, target,
                ratio >= target ? "met" : "NOT MET",
                reporter.median("pool_spread/8", "one_per_interpreter_ratio"),
                reporter.median("pool_spread/8", "wait_p99_us"),
                reporter.median("pool_spread/8", "wait_max_us"),
                reporter.median("pool_spread/8", "fewest_share"));
    std::printf("  8 threads, pool of 4, 1,000 calls each per batch: %.2fx one thread\n",
                reporter.median("pool_spread_batches/8", "ratio"));
  }
  for (const char* name : {"latency/0", "latency/1"}) {
    const bool allocating = name[8] == '1';
    const double ratio = reporter.median(name, "pooled/single");
    const double target = allocating ? 1.05 : 1.1;
    std::printf("  one-thread latency%s: pooled %.2f us, single %.2f us = %.3fx  (target <= %.2f) %s\n",
                allocating ? ", allocating loop" : "", reporter.median(name, "pooled_us"),
                reporter.median(name, "single_us"), ratio, target,
                ratio > 0 && ratio <= target ? "met" : "NOT MET");
  }
  report_memory(8);
  return 0;
#endif
}
