// SPDX-License-Identifier: Apache-2.0
// The Java API's call path against a floor measured in the same run.
//
// Workload: bench_scorer.score(features: dict) -> dict, 6 numeric features in
// (Integer and Double mixed), 3 floats out; each variant makes 200,000 calls
// over 1,024 distinct HashMaps, every call timed on its own.
//
//   floor   one native loop with the interpreter lock held throughout:
//           ConvertJhmapToPydict, PyObject_Call, ConvertPydictToJhmap on the
//           same HashMaps, no JNI transition, no lock hand-over
//   start   PythonFunction.call from the thread that started the runtime
//   pool    PythonFunction.call from a pool thread
//   1t, 8t  calls per second from 1 thread and from 8, each calling for 1.5 s
//           (over 200,000 calls; a fixed number of calls shared out would let
//           the threads that finish late stretch the measurement)
//   raw     the starting thread's latency and the 1t/8t throughput without
//           the call guard or the API: a native that takes the lock with
//           PyGILState_Ensure around the floor's steps
//   native floor  the floor's loop inside a native method called from Java
//           (the conversions' per-call class look-ups cost more there)
//   1t, 8t on 2 cores  the same throughputs with the calling threads held to
//           the same two cores: on a virtual machine whose cores differ in
//           speed, 8 threads spread over all cores run on the slower ones too,
//           while one thread stays on one; the spread of a fixed loop's time
//           over the cores is measured in each repetition
//
// Every repetition runs each variant once, in an order that rotates, so that
// other load falls on floor and API alike. A second comparison times calls
// that run on the runtime's own call thread (callThreads(1, ...)), alone and
// from 8 callers, whose calls it runs in batches; a third the call guard's own
// enter/leave pair against a PyGILState pair, and the five sigaction reads
// that its leave makes.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/bench_jvm.h"
#include "support/benchmark_flags.h"
#include "support/median_reporter.h"
#include "support/timed_runs.h"
#include "support/usable_cores.h"
#include "xanpy.h"

namespace {

using xanbench::check_jni;

constexpr int kCalls = 200000;
constexpr int kThreads = 8;
// Throughput: calls per second over this window (at 200,000 calls/s, 300,000 calls).
constexpr jlong kWindowMillis = 1500;

using Clock = std::chrono::steady_clock;

struct Api {
  JNIEnv* env = nullptr;
  jclass bench = nullptr;  // xan.bench.ApiBench, global
  jmethodID start = nullptr, stop = nullptr, inputs = nullptr, latencies = nullptr,
            latencies_on_pool = nullptr, raw_latencies = nullptr, floor_in_native = nullptr,
            rate = nullptr, raw_rate = nullptr;
  std::vector<jobject> maps;  // global references to the inputs
};

void start_runtime(Api& api, int call_threads) {
  jstring dir = api.env->NewStringUTF(XAN_BENCH_MODEL_DIR);
  api.env->CallStaticVoidMethod(api.bench, api.start, dir, call_threads);
  check_jni(api.env, "ApiBench.start");
  api.env->DeleteLocalRef(dir);
}

// ApiBench.rawCall: the conversions and the call under PyGILState_Ensure, no
// call guard, no API (each thread already has its thread state).
jobject JNICALL raw_call(JNIEnv* env, jclass, jobject args);
jlongArray JNICALL floor_in_native(JNIEnv* env, jclass, jint n);

Api& api() {
  static Api made = [] {
    Api a;
    a.env = xanbench::bench_vm(XAN_BENCH_API_CLASSPATH,
                               {"-Djava.library.path=" XAN_BENCH_LIBDIR, "-Xss16m"});
    a.bench = xanbench::global_class(a.env, "xan/bench/ApiBench");
    a.start = a.env->GetStaticMethodID(a.bench, "start", "(Ljava/lang/String;I)V");
    a.stop = a.env->GetStaticMethodID(a.bench, "stop", "()V");
    a.inputs = a.env->GetStaticMethodID(a.bench, "inputs", "()[Ljava/lang/Object;");
    a.latencies = a.env->GetStaticMethodID(a.bench, "latencies", "(I)[J");
    a.latencies_on_pool = a.env->GetStaticMethodID(a.bench, "latenciesOnPool", "(I)[J");
    a.rate = a.env->GetStaticMethodID(a.bench, "callsPerSecond", "(IJ)D");
    a.raw_rate = a.env->GetStaticMethodID(a.bench, "rawCallsPerSecond", "(IJ)D");
    a.raw_latencies = a.env->GetStaticMethodID(a.bench, "rawLatencies", "(I)[J");
    a.floor_in_native = a.env->GetStaticMethodID(a.bench, "floorInNative", "(I)[J");
    check_jni(a.env, "ApiBench's methods");
    JNINativeMethod natives[] = {
        {const_cast<char*>("rawCall"),
         const_cast<char*>("(Ljava/util/HashMap;)Ljava/util/HashMap;"),
         reinterpret_cast<void*>(&raw_call)},
        {const_cast<char*>("floorInNative"), const_cast<char*>("(I)[J"),
         reinterpret_cast<void*>(&floor_in_native)}};
    a.env->RegisterNatives(a.bench, natives, 2);
    check_jni(a.env, "RegisterNatives");
    start_runtime(a, 0);
    auto array = static_cast<jobjectArray>(a.env->CallStaticObjectMethod(a.bench, a.inputs));
    check_jni(a.env, "ApiBench.inputs");
    for (jsize i = 0; i < a.env->GetArrayLength(array); ++i) {
      jobject map = a.env->GetObjectArrayElement(array, i);
      a.maps.push_back(a.env->NewGlobalRef(map));
      a.env->DeleteLocalRef(map);
    }
    a.env->DeleteLocalRef(array);
    return a;
  }();
  return made;
}

// ---- the variants: each returns per-call nanoseconds, or calls per second

PyObject* score_function() {
  PyObject* module = py_importModule("bench_scorer", 12);
  PyObject* score = module != nullptr ? PyObject_GetAttrString(module, "score") : nullptr;
  if (score == nullptr) {
    PyErr_Print();
    std::abort();
  }
  return score;
}

jobject JNICALL raw_call(JNIEnv* env, jclass, jobject args) {
  static PyObject* const score = [] {
    xanpy::PyCall call;
    return score_function();
  }();
  const PyGILState_STATE state = PyGILState_Ensure();
  PyObject* dict = ConvertJhmapToPydict(env, args);
  PyObject* result = PyObject_CallFunctionObjArgs(score, dict, nullptr);
  jobject map = ConvertPydictToJhmap(env, result);
  Py_DECREF(result);
  Py_DECREF(dict);
  PyGILState_Release(state);
  return map;
}

std::vector<int64_t> floor_latencies(Api& a, int n) {
  std::vector<int64_t> nanos(static_cast<size_t>(n));
  xanpy::PyCall call;  // the interpreter lock for the whole loop
  PyObject* score = score_function();
  double total = 0;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    PyObject* dict = ConvertJhmapToPydict(a.env, a.maps[static_cast<size_t>(i) % a.maps.size()]);
    PyObject* result = PyObject_CallFunctionObjArgs(score, dict, nullptr);
    jobject map = ConvertPydictToJhmap(a.env, result);
    a.env->DeleteLocalRef(map);
    total += PyFloat_AsDouble(PyDict_GetItemString(result, "score"));
    Py_DECREF(result);
    Py_DECREF(dict);
    nanos[static_cast<size_t>(i)] = (Clock::now() - start).count();
  }
  Py_DECREF(score);
  benchmark::DoNotOptimize(total);
  return nanos;
}

jlongArray JNICALL floor_in_native(JNIEnv* env, jclass, jint n) {
  Api& a = api();
  Api here = a;
  here.env = env;
  const std::vector<int64_t> nanos = floor_latencies(here, n);
  jlongArray array = env->NewLongArray(n);
  env->SetLongArrayRegion(array, 0, n, reinterpret_cast<const jlong*>(nanos.data()));
  return array;
}

std::vector<int64_t> java_latencies(Api& a, jmethodID method, int n) {
  auto array = static_cast<jlongArray>(a.env->CallStaticObjectMethod(a.bench, method, n));
  check_jni(a.env, "ApiBench latencies");
  std::vector<int64_t> nanos(static_cast<size_t>(n));
  a.env->GetLongArrayRegion(array, 0, n, reinterpret_cast<jlong*>(nanos.data()));
  a.env->DeleteLocalRef(array);
  return nanos;
}

// Calls per second that `threads` sustain for `millis`, each calling until then.
double calls_per_second(Api& a, int threads, jlong millis, bool raw = false) {
  const jdouble rate =
      a.env->CallStaticDoubleMethod(a.bench, raw ? a.raw_rate : a.rate, threads, millis);
  check_jni(a.env, "ApiBench.callsPerSecond");
  return rate;
}

double percentile(std::vector<int64_t> nanos, double p) {
  const size_t at = std::min(nanos.size() - 1, static_cast<size_t>(p * nanos.size()));
  std::nth_element(nanos.begin(), nanos.begin() + static_cast<long>(at), nanos.end());
  return static_cast<double>(nanos[at]);
}

// ---- comparison 1: the handle on the caller's thread against the floor

void caller_thread(benchmark::State& state) {
  Api& a = api();
  static int turn = 0;
  for (auto _ : state) {
    double floor_median = 0, start_median = 0, start_p99 = 0, pool_median = 0, pool_p99 = 0;
    double one = 0, eight = 0, raw_one = 0, raw_eight = 0, raw_median = 0, native_floor = 0;
    double one_on_two = 0, eight_on_two = 0, spread = 0;
    const std::vector<int> cores = xanbench::thread_cores();
    const std::vector<int> two(cores.begin(), cores.begin() + std::min<size_t>(2, cores.size()));
    const auto started = Clock::now();
    for (int k = 0; k < 12; ++k) {
      switch ((turn + k) % 12) {
        case 0: floor_median = percentile(floor_latencies(a, kCalls), 0.5); break;
        case 1: {
          const auto nanos = java_latencies(a, a.latencies, kCalls);
          start_median = percentile(nanos, 0.5);
          start_p99 = percentile(nanos, 0.99);
          break;
        }
        case 2: {
          const auto nanos = java_latencies(a, a.latencies_on_pool, kCalls);
          pool_median = percentile(nanos, 0.5);
          pool_p99 = percentile(nanos, 0.99);
          break;
        }
        case 3: one = calls_per_second(a, 1, kWindowMillis); break;
        case 4: eight = calls_per_second(a, kThreads, kWindowMillis); break;
        case 5: raw_one = calls_per_second(a, 1, kWindowMillis, true); break;
        case 6: raw_eight = calls_per_second(a, kThreads, kWindowMillis, true); break;
        case 7: raw_median = percentile(java_latencies(a, a.raw_latencies, kCalls), 0.5); break;
        case 8:
          native_floor = percentile(java_latencies(a, a.floor_in_native, kCalls), 0.5);
          break;
        case 9: {
          xanbench::PinnedTo pinned(two);  // the workers started meanwhile inherit it
          one_on_two = calls_per_second(a, 1, kWindowMillis);
          break;
        }
        case 10: {
          xanbench::PinnedTo pinned(two);
          eight_on_two = calls_per_second(a, kThreads, kWindowMillis);
          break;
        }
        case 11: {
          const std::vector<double> nanos = xanbench::core_loop_nanos(cores);
          spread = *std::max_element(nanos.begin(), nanos.end()) /
                   *std::min_element(nanos.begin(), nanos.end());
          break;
        }
      }
    }
    ++turn;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    state.counters["floor_ns"] = floor_median;
    state.counters["start_ns"] = start_median;
    state.counters["pool_ns"] = pool_median;
    state.counters["start_p99_ns"] = start_p99;
    state.counters["pool_p99_ns"] = pool_p99;
    state.counters["1t_calls_per_s"] = one;
    state.counters["8t_calls_per_s"] = eight;
    state.counters["start/floor"] = start_median / floor_median;
    state.counters["pool/floor"] = pool_median / floor_median;
    state.counters["start_p99/median"] = start_p99 / start_median;
    state.counters["pool_p99/median"] = pool_p99 / pool_median;
    state.counters["8t/1t"] = eight / one;
    state.counters["raw_1t_calls_per_s"] = raw_one;
    state.counters["raw_8t_calls_per_s"] = raw_eight;
    state.counters["raw_8t/raw_1t"] = raw_eight / raw_one;
    state.counters["raw_ns"] = raw_median;
    state.counters["raw/floor"] = raw_median / floor_median;
    state.counters["native_floor_ns"] = native_floor;
    state.counters["native_floor/floor"] = native_floor / floor_median;
    state.counters["2c_1t_calls_per_s"] = one_on_two;
    state.counters["2c_8t_calls_per_s"] = eight_on_two;
    state.counters["2c_8t/2c_1t"] = eight_on_two / one_on_two;
    state.counters["core_spread"] = spread;
  }
}

// ---- comparison 2: calls handed to the runtime's own call thread

void restart_runtime(Api& a, int call_threads) {
  a.env->CallStaticVoidMethod(a.bench, a.stop);
  check_jni(a.env, "ApiBench.stop");
  start_runtime(a, call_threads);
}

// Each iteration: the floor and one thread's throughput on the caller's
// thread, then (after a restart with one call thread) the latency and the
// throughput of 8 callers through that call thread.
void call_thread(benchmark::State& state) {
  Api& a = api();
  constexpr int kHanded = kCalls / 2;
  for (auto _ : state) {
    const auto started = Clock::now();
    const double floor_median = percentile(floor_latencies(a, kHanded), 0.5);
    const double one = calls_per_second(a, 1, kWindowMillis / 2);
    restart_runtime(a, 1);
    java_latencies(a, a.latencies, 20000);  // warm-up: the JIT, the call thread's state
    calls_per_second(a, kThreads, kWindowMillis / 10);
    const auto nanos = java_latencies(a, a.latencies, kHanded);
    const double eight = calls_per_second(a, kThreads, kWindowMillis / 2);
    restart_runtime(a, 0);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    state.counters["handed_floor_ns"] = floor_median;
    state.counters["handed_ns"] = percentile(nanos, 0.5);
    state.counters["handed_p99_ns"] = percentile(nanos, 0.99);
    state.counters["handed/floor"] = percentile(nanos, 0.5) / floor_median;
    state.counters["direct_1t_calls_per_s"] = one;
    state.counters["handed_8t_calls_per_s"] = eight;
    state.counters["handed_8t/direct_1t"] = eight / one;
  }
}

// ---- comparison 3: what the call guard itself costs per call

void guard(benchmark::State& state) {
  api();
  for (auto _ : state) {
    constexpr int kPairs = 200000;
    auto started = Clock::now();
    for (int i = 0; i < kPairs; ++i) {
      xanpy::PyCall call;
      benchmark::DoNotOptimize(call.entered());
    }
    const double pair = std::chrono::duration<double, std::nano>(Clock::now() - started).count() /
                        kPairs;
    started = Clock::now();
    for (int i = 0; i < kPairs; ++i) {
      for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGQUIT}) {
        struct sigaction now {};
        sigaction(s, nullptr, &now);
        benchmark::DoNotOptimize(now.sa_flags);
      }
    }
    const double reads = std::chrono::duration<double, std::nano>(Clock::now() - started).count() /
                         kPairs;
    started = Clock::now();
    for (int i = 0; i < kPairs; ++i) PyGILState_Release(PyGILState_Ensure());
    const double gil = std::chrono::duration<double, std::nano>(Clock::now() - started).count() /
                       kPairs;
    state.SetIterationTime(pair * kPairs * 1e-9);
    state.counters["enter_leave_ns"] = pair;
    state.counters["gilstate_pair_ns"] = gil;
    state.counters["5_sigaction_reads_ns"] = reads;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!xanbench::initialize_benchmarks(argc, argv, xanbench::median_flags(5))) return 1;
  Api& a = api();
  // Warm-up: the JIT compiles the Java side, every thread makes its thread state.
  floor_latencies(a, 20000);
  java_latencies(a, a.latencies, 50000);
  java_latencies(a, a.latencies_on_pool, 50000);
  calls_per_second(a, kThreads, kWindowMillis / 4);
  calls_per_second(a, kThreads, kWindowMillis / 4, true);
  xanbench::register_timed_block("score_call", caller_thread);
  xanbench::register_timed_block("score_call_on_call_thread", call_thread);
  xanbench::register_timed_block("call_guard", guard, benchmark::kMillisecond);
  xanbench::MedianReporter reporter;
  xanbench::run_for_medians(reporter);
  const auto print = xanbench::median_printer(reporter);

  std::printf("\nMedians of the repetitions (nanoseconds per call unless a ratio):\n");
  print("floor_ns", "floor: C++ loop, lock held, same conversions and call", "");
  print("start_ns", "handle, starting thread: median", "");
  print("start/floor", "  / floor", "(target <= 1.3)");
  print("start_p99/median", "  p99 / median", "(target <= 3)");
  print("pool_ns", "handle, pool thread: median", "");
  print("pool/floor", "  / floor", "(target <= 1.3)");
  print("pool_p99/median", "  p99 / median", "(target <= 3)");
  print("1t_calls_per_s", "throughput, 1 thread (calls/s)", "");
  print("8t_calls_per_s", "throughput, 8 threads (calls/s)", "");
  print("8t/1t", "  8 threads / 1 thread", "(target >= 0.8)");
  print("core_spread", "  a fixed loop on the slowest core / on the fastest", "");
  print("2c_1t_calls_per_s", "throughput on 2 cores, 1 thread (calls/s)", "");
  print("2c_8t_calls_per_s", "throughput on 2 cores, 8 threads (calls/s)", "");
  print("2c_8t/2c_1t", "  8 threads / 1 thread, both on the same 2 cores", "(target >= 0.8)");
  print("native_floor_ns", "floor's loop inside a native method called from Java", "");
  print("native_floor/floor", "  / floor", "");
  print("raw_ns", "PyGILState_Ensure native instead of the API, starting thread", "");
  print("raw/floor", "  / floor", "");
  print("raw_1t_calls_per_s", "without the guard (PyGILState_Ensure), 1 thread", "");
  print("raw_8t_calls_per_s", "without the guard (PyGILState_Ensure), 8 threads", "");
  print("raw_8t/raw_1t", "  8 threads / 1 thread", "");
  print("handed_ns", "handle, calls on the runtime's call thread: median", "");
  print("handed/floor", "  / floor", "");
  print("direct_1t_calls_per_s", "  throughput, 1 thread on the caller's thread (calls/s)",
        "");
  print("handed_8t_calls_per_s", "  8 threads through the one call thread (calls/s)", "");
  print("handed_8t/direct_1t", "    / 1 thread on the caller's thread", "(target >= 0.8)");
  print("enter_leave_ns", "call guard: py_enterCall + py_leaveCall", "");
  print("gilstate_pair_ns", "  against PyGILState_Ensure + PyGILState_Release", "");
  print("5_sigaction_reads_ns", "  of which its leave's 5 sigaction reads (about)", "");
  return 0;
}
