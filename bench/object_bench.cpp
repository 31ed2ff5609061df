// SPDX-License-Identifier: Apache-2.0
// Python objects and Java callbacks through the Java API, against
// PythonFunction.invoke of the same step measured in the same run
// (bench/model/bench_objects.py: x * 2.0 on a float).
//
//   function  PythonFunction.invoke(x) of the module function score: the floor
//   method    model.callMethod("score", x).toJava() on a held object: the
//             attribute looked up, the call, a result handle, its conversion
//   invoke    model.invokeMethod("score", x): the call and the conversion in one
//             step, no result handle
//   bound     the bound method held (getAttr once), call(x).toJava()
//   callback  module.invokeMethod("apply", f, x), where Python calls the
//             Java function f back: a Python callable made for f, the
//             interpreter lock given up and taken again around f
//
// Each repetition takes turns in blocks of each variant (in an order that
// rotates), from the thread that started the runtime, pinned to one core.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/bench_jvm.h"
#include "support/benchmark_flags.h"
#include "support/median_reporter.h"
#include "support/timed_runs.h"
#include "support/usable_cores.h"

namespace {

using xanbench::check_jni;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 40;
constexpr int kBlock = 2000;  // calls per block
constexpr int kVariants = 5;
const char* const kMethods[kVariants] = {"functionNanos", "methodNanos", "boundNanos",
                                         "callbackNanos", "invokeNanos"};

struct Bench {
  JNIEnv* env = nullptr;
  jclass bench = nullptr;
  jmethodID nanos[kVariants] = {};
};

Bench& bench() {
  static Bench made = [] {
    Bench b;
    b.env = xanbench::bench_vm(XAN_BENCH_OBJECT_CLASSPATH, {"-Djava.library.path=" XAN_BENCH_LIBDIR});
    b.bench = xanbench::global_class(b.env, "xan/bench/ObjectBench");
    jmethodID start = b.env->GetStaticMethodID(b.bench, "start", "(Ljava/lang/String;)V");
    check_jni(b.env, "ObjectBench.start");
    for (int k = 0; k < kVariants; ++k) {
      b.nanos[k] = b.env->GetStaticMethodID(b.bench, kMethods[k], "(I)J");
      check_jni(b.env, kMethods[k]);
    }
    jstring dir = b.env->NewStringUTF(XAN_BENCH_MODEL_DIR);
    check_jni(b.env, "NewStringUTF");
    b.env->CallStaticVoidMethod(b.bench, start, dir);
    check_jni(b.env, "ObjectBench.start");
    b.env->DeleteLocalRef(dir);
    return b;
  }();
  return made;
}

double block_seconds(Bench& b, int variant, int calls) {
  const jlong nanos = b.env->CallStaticLongMethod(b.bench, b.nanos[variant], calls);
  check_jni(b.env, kMethods[variant]);
  return static_cast<double>(nanos) / 1e9;
}

void objects(benchmark::State& state) {
  Bench& b = bench();
  const std::vector<int> cores = xanbench::thread_cores();
  xanbench::PinnedTo pinned(cores.empty() ? cores : std::vector<int>{cores.back()});
  static int turn = 0;
  for (auto _ : state) {
    double seconds[kVariants] = {};
    const auto started = Clock::now();
    for (int round = 0; round < kRounds; ++round, ++turn) {
      for (int k = 0; k < kVariants; ++k) {
        const int variant = (turn + k) % kVariants;
        seconds[variant] += block_seconds(b, variant, kBlock);
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    constexpr double kCalls = static_cast<double>(kRounds) * kBlock;
    state.counters["function_us"] = seconds[0] * 1e6 / kCalls;
    state.counters["method_us"] = seconds[1] * 1e6 / kCalls;
    state.counters["bound_us"] = seconds[2] * 1e6 / kCalls;
    state.counters["callback_us"] = seconds[3] * 1e6 / kCalls;
    state.counters["method/function"] = seconds[1] / seconds[0];
    state.counters["bound/function"] = seconds[2] / seconds[0];
    state.counters["callback/function"] = seconds[3] / seconds[0];
    state.counters["callback_extra_us"] = (seconds[3] - seconds[0]) * 1e6 / kCalls;
    state.counters["invoke_us"] = seconds[4] * 1e6 / kCalls;
    state.counters["invoke/function"] = seconds[4] / seconds[0];
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!xanbench::initialize_benchmarks(argc, argv, xanbench::median_flags(5))) return 1;
  Bench& b = bench();
  // Warm-up: the JIT compiles the loops and the API's Java side.
  for (int i = 0; i < 200; ++i) {
    for (int k = 0; k < kVariants; ++k) block_seconds(b, k, 100);
  }
  xanbench::register_timed_block("python_objects", objects);
  xanbench::MedianReporter reporter;
  xanbench::run_for_medians(reporter);
  const auto print = xanbench::median_printer(reporter);
  std::printf("\nMedians of the repetitions:\n");
  print("function_us", "PythonFunction.invoke(x), the floor (us per call)", "");
  print("method_us", "held object: callMethod(\"score\", x).toJava() (us per call)", "");
  print("method/function", "  / the floor", "");
  print("invoke_us", "held object: invokeMethod(\"score\", x) (us per call)", "");
  print("invoke/function", "  / the floor", "(target <= 1.2)");
  print("bound_us", "held bound method: call(x).toJava() (us per call)", "");
  print("bound/function", "  / the floor", "");
  print("callback_us", "Python calling a Java Function back: apply(f, x) (us)", "");
  print("callback/function", "  / the floor", "");
  print("callback_extra_us", "  the callback's round trip over the floor (us)", "");
  return 0;
}
