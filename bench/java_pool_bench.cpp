// SPDX-License-Identifier: Apache-2.0
// The Java API in pool mode (CPython 3.13): the end-to-end score(dict) -> dict
// workload through PythonFunction.call, from T threads on a runtime of T
// interpreters against one thread on the same runtime, T = 2, 4, 8; 8 threads
// on 4 interpreters (target >= 0.9 x 4 x one thread); and the one-thread
// latency in pool mode against the single interpreter.
//
// Workload: bench_scorer.score, 6 numeric features in (Integer and Double
// mixed), 3 floats out, over 1,024 distinct HashMaps. Each iteration starts a
// runtime per T, warms it up, then measures the calls per second of one
// thread and of T threads in turn twice (each calling for a fixed time, so no
// thread that finishes late stretches the measurement); then the median latency of
// one thread on a runtime of one interpreter and on one of eight, in an
// order that alternates. Medians of 5 repetitions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/bench_jvm.h"
#include "support/benchmark_flags.h"
#include "support/median_reporter.h"
#include "support/timed_runs.h"
#include "support/usable_cores.h"

namespace {

#if PY_VERSION_HEX >= 0x030D0000
constexpr int kThreadCounts[] = {2, 4, 8};
constexpr jlong kWindowMillis = 1000;
constexpr jlong kWarmUpMillis = 250;
constexpr int kLatencyCalls = 40000;

using Clock = std::chrono::steady_clock;

struct Bench {
  JNIEnv* env = nullptr;
  jclass bench = nullptr;  // xan.bench.PoolApiBench, global
  jmethodID start = nullptr, stop = nullptr, latency = nullptr, rate = nullptr;
};

Bench& bench() {
  static Bench made = [] {
    Bench b;
    b.env = xanbench::bench_vm(XAN_BENCH_POOL_CLASSPATH,
                               {"-Djava.library.path=" XAN_BENCH_LIBDIR, "-Xss16m"});
    b.bench = xanbench::global_class(b.env, "xan/bench/PoolApiBench");
    b.start = b.env->GetStaticMethodID(b.bench, "start", "(Ljava/lang/String;I)V");
    b.stop = b.env->GetStaticMethodID(b.bench, "stop", "()V");
    b.latency = b.env->GetStaticMethodID(b.bench, "medianLatency", "(I)J");
    b.rate = b.env->GetStaticMethodID(b.bench, "callsPerSecond", "(IJ)D");
    xanbench::check_jni(b.env, "PoolApiBench's methods");
    return b;
  }();
  return made;
}

void start_runtime(Bench& b, int interpreters) {
  jstring dir = b.env->NewStringUTF(XAN_BENCH_MODEL_DIR);
  b.env->CallStaticVoidMethod(b.bench, b.start, dir, interpreters);
  xanbench::check_jni(b.env, "PoolApiBench.start");
  b.env->DeleteLocalRef(dir);
}

void stop_runtime(Bench& b) {
  b.env->CallStaticVoidMethod(b.bench, b.stop);
  xanbench::check_jni(b.env, "PoolApiBench.stop");
}

// Calls per second that `threads` sustain for `millis`.
double calls_per_second(Bench& b, int threads, jlong millis = kWindowMillis) {
  const jdouble rate = b.env->CallStaticDoubleMethod(b.bench, b.rate, threads, millis);
  xanbench::check_jni(b.env, "PoolApiBench.callsPerSecond");
  return rate;
}

double median_latency_ns(Bench& b, int n) {
  const jlong nanos = b.env->CallStaticLongMethod(b.bench, b.latency, n);
  xanbench::check_jni(b.env, "PoolApiBench.medianLatency");
  return static_cast<double>(nanos);
}

// One-thread latency on a fresh runtime of `interpreters`, after a warm-up.
double latency_on(Bench& b, int interpreters) {
  start_runtime(b, interpreters);
  median_latency_ns(b, kLatencyCalls / 2);
  const double nanos = median_latency_ns(b, kLatencyCalls);
  stop_runtime(b);
  return nanos;
}

void pool_scaling(benchmark::State& state) {
  Bench& b = bench();
  static int turn = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    for (int threads : kThreadCounts) {
      start_runtime(b, threads);
      calls_per_second(b, threads, kWarmUpMillis);  // warm-up: JIT, thread states
      calls_per_second(b, 1, kWarmUpMillis);
      // Twice each, interleaved, so that a burst of other load falls on both.
      double one = 0, many = 0;
      for (int round = 0; round < 2; ++round) {
        one += calls_per_second(b, 1) / 2;
        many += calls_per_second(b, threads) / 2;
      }
      stop_runtime(b);
      const std::string t = "t" + std::to_string(threads);
      state.counters[t + "_calls_per_s"] = many;
      state.counters[t + "_one_thread_calls_per_s"] = one;
      state.counters[t + "_ratio"] = many / one;
    }
    // 8 threads spread over 4 interpreters, against one thread on the same runtime.
    {
      start_runtime(b, 4);
      calls_per_second(b, 8, kWarmUpMillis);
      calls_per_second(b, 1, kWarmUpMillis);
      double one = 0, many = 0;
      for (int round = 0; round < 2; ++round) {
        one += calls_per_second(b, 1) / 2;
        many += calls_per_second(b, 8) / 2;
      }
      stop_runtime(b);
      state.counters["spread_calls_per_s"] = many;
      state.counters["spread_ratio"] = many / one;
    }
    // The single interpreter: 8 threads against one, for comparison.
    start_runtime(b, 1);
    calls_per_second(b, 8, kWarmUpMillis);
    const double single_one = calls_per_second(b, 1);
    const double single_eight = calls_per_second(b, 8);
    stop_runtime(b);
    state.counters["single_8t_ratio"] = single_eight / single_one;
    // Latency, the order alternating between iterations.
    double single = 0, pooled = 0;
    if (turn++ % 2 == 0) {
      single = latency_on(b, 1);
      pooled = latency_on(b, 8);
    } else {
      pooled = latency_on(b, 8);
      single = latency_on(b, 1);
    }
    state.counters["single_latency_ns"] = single;
    state.counters["pooled_latency_ns"] = pooled;
    state.counters["pooled/single"] = pooled / single;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
  }
}

double median_of(const xanbench::MedianReporter& reporter, const std::string& counter) {
  const double* median = reporter.median(counter);
  return median != nullptr ? *median : 0;
}
#endif  // PY_VERSION_HEX >= 0x030D0000

}  // namespace

int main(int argc, char** argv) {
  const int cores = xanbench::usable_cores();
  std::printf("java_pool_bench: CPython %s, %d usable cores\n", PY_VERSION, cores);
#if PY_VERSION_HEX < 0x030D0000
  std::printf("java_pool_bench: an interpreter pool needs CPython 3.13; nothing to measure\n");
  static_cast<void>(argc);
  static_cast<void>(argv);
  return 0;
#else
  if (!xanbench::initialize_benchmarks(argc, argv, xanbench::median_flags(5))) return 1;
  bench();
  xanbench::register_timed_block("java_pool_scaling", pool_scaling);
  xanbench::MedianReporter reporter;
  xanbench::run_for_medians(reporter);

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("\nMedians of the repetitions (%d usable cores, load average %.1f):\n", cores,
              load[0]);
  for (int threads : kThreadCounts) {
    const std::string t = "t" + std::to_string(threads);
    const double ratio = median_of(reporter, t + "_ratio");
    const double target = 0.75 * std::min(threads, cores);
    std::printf("  %d threads, %d interpreters: %.0f calls/s, one thread %.0f calls/s: %.2fx "
                "(target >= %.2fx) %s\n",
                threads, threads, median_of(reporter, t + "_calls_per_s"),
                median_of(reporter, t + "_one_thread_calls_per_s"), ratio, target,
                ratio >= target ? "met" : "NOT MET");
  }
  {
    const double spread = median_of(reporter, "spread_ratio");
    const double target = 0.9 * std::min(4, cores);
    std::printf("  8 threads, 4 interpreters: %.0f calls/s: %.2fx one thread (target >= %.2fx) %s\n",
                median_of(reporter, "spread_calls_per_s"), spread, target,
                spread >= target ? "met" : "NOT MET");
  }
  std::printf("  8 threads, single interpreter: %.2fx one thread\n",
              median_of(reporter, "single_8t_ratio"));
  const double ratio = median_of(reporter, "pooled/single");
  std::printf("  one-thread latency: pool of 8 %.2f us, single %.2f us = %.3fx (target <= 1.1) %s\n",
              median_of(reporter, "pooled_latency_ns") / 1e3,
              median_of(reporter, "single_latency_ns") / 1e3, ratio,
              ratio > 0 && ratio <= 1.1 ? "met" : "NOT MET");
  return 0;
#endif
}
