// SPDX-License-Identifier: Apache-2.0
// Calls from many Java threads, call threads and large matrices, each against
// a floor measured in the same run (bench/model/parallel_work.py's functions).
//
//   sleep        8 Java threads calling a function that sleeps 0.2, 1 or 2 ms
//                (the interpreter lock given back, as in C code that waits)
//                against 8 Python threads calling it in the same interpreter
//   gil-bound    8 Java threads calling a pure-Python function of about 3.5 us
//                against one Java thread
//   call threads callThreads(4) and one caller: the median call and its p99
//                against the median of a direct call (no call threads), and
//                callThreads(1) beside them: one hand-over; and a round trip
//                between two Java threads spinning on one cache line, the least
//                a hand-over and its way back cost between two cores
//   matrix out   a 1000 x 1000 list of floats returned as double[][] against
//                making that double[][] from memory with SetDoubleArrayRegion,
//                against reading the floats alone, and against reading them
//                straight into new Java rows in C (the least a conversion costs
//                on one thread); reading them on 4 threads beside
//   ndarray out  the same from a numpy array
//   list out     a list of 10^6 floats returned as double[] against making that
//                double[] from memory with one SetDoubleArrayRegion
//   matrix in    double[1000][1000] passed to numpy against an 8 MB copy into
//                fresh memory
//   embeddings   with XAN_BENCH_EMBEDDINGS set (a directory with model.onnx and
//                tokenizer.json, made by bench/embeddings_venv.sh) and
//                XAN_BENCH_EMBEDDINGS_VENV (a venv with onnxruntime and
//                tokenizers): 8 Java threads embedding one text per call
//                against 8 Python threads doing the same; each call on one
//                onnxruntime thread, or XAN_BENCH_EMBEDDINGS_THREADS (0: its
//                default, one per core)
// The runtime runs in the build's venv (numpy), or in XAN_BENCH_EMBEDDINGS_VENV.
// Every repetition measures each row and its floor one after the other.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_jvm.h"
#include "support/benchmark_flags.h"
#include "support/median_reporter.h"
#include "support/timed_runs.h"
#include "xanpy.h"

namespace {

using Clock = std::chrono::steady_clock;
using xanbench::check_jni;

constexpr int kThreads = 8;
constexpr jlong kWindowMillis = 1000;
constexpr int kRows = 1000;
constexpr int kColumns = 1000;

struct Bench {
  JNIEnv* env = nullptr;
  jclass bench = nullptr;
  jmethodID start = nullptr, stop = nullptr, once = nullptr, java_rate = nullptr,
            python_rate = nullptr, latencies = nullptr, spin_round_trips = nullptr,
            matrix_out = nullptr, flat_out = nullptr,
            ndarray_out = nullptr, matrix_in = nullptr, load_embedder = nullptr;
  jclass double_class = nullptr;
  jmethodID double_of = nullptr;
  int busy_loops = 0;
  bool embeddings = false;
};

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void start_runtime(Bench& b, int call_threads) {
  jstring dir = b.env->NewStringUTF(XAN_BENCH_MODEL_DIR);
  std::string chosen = env_or_empty("XAN_BENCH_EMBEDDINGS_VENV");
  if (chosen.empty()) chosen = XAN_BENCH_VENV;  // the build's, with numpy
  jstring venv = b.env->NewStringUTF(chosen.c_str());
  b.env->CallStaticVoidMethod(b.bench, b.start, dir, call_threads, venv);
  check_jni(b.env, "ParallelBench.start");
  b.env->DeleteLocalRef(dir);
  b.env->DeleteLocalRef(venv);
}

void stop_runtime(Bench& b) {
  b.env->CallStaticVoidMethod(b.bench, b.stop);
  check_jni(b.env, "ParallelBench.stop");
}

jobject boxed(Bench& b, double value) {
  return b.env->CallStaticObjectMethod(b.double_class, b.double_of, value);
}

jobject boxed_int(Bench& b, int value) {
  jclass integer = b.env->FindClass("java/lang/Integer");
  jmethodID of = b.env->GetStaticMethodID(integer, "valueOf", "(I)Ljava/lang/Integer;");
  jobject made = b.env->CallStaticObjectMethod(integer, of, value);
  b.env->DeleteLocalRef(integer);
  return made;
}

Bench& bench() {
  static Bench made = [] {
    Bench b;
    b.env = xanbench::bench_vm(XAN_BENCH_PARALLEL_CLASSPATH,
                               {"-Djava.library.path=" XAN_BENCH_LIBDIR, "-Xss16m"});
    b.bench = xanbench::global_class(b.env, "xan/bench/ParallelBench");
    b.start = b.env->GetStaticMethodID(b.bench, "start",
                                       "(Ljava/lang/String;ILjava/lang/String;)V");
    b.stop = b.env->GetStaticMethodID(b.bench, "stop", "()V");
    b.once = b.env->GetStaticMethodID(b.bench, "once", "(Ljava/lang/String;Ljava/lang/Object;)D");
    b.java_rate = b.env->GetStaticMethodID(b.bench, "javaRate",
                                           "(Ljava/lang/String;Ljava/lang/Object;IJ)D");
    b.python_rate = b.env->GetStaticMethodID(b.bench, "pythonRate",
                                             "(Ljava/lang/String;Ljava/lang/Object;IJ)D");
    b.latencies = b.env->GetStaticMethodID(b.bench, "latencies",
                                           "(Ljava/lang/String;Ljava/lang/Object;I)[J");
    b.spin_round_trips = b.env->GetStaticMethodID(b.bench, "spinRoundTrips", "(I)[J");
    b.matrix_out = b.env->GetStaticMethodID(b.bench, "matrixOut", "(IIZI)[J");
    b.flat_out = b.env->GetStaticMethodID(b.bench, "flatOut", "(II)[J");
    b.ndarray_out = b.env->GetStaticMethodID(b.bench, "ndarrayOut", "(III)[J");
    b.matrix_in = b.env->GetStaticMethodID(b.bench, "matrixIn", "(III)[J");
    b.load_embedder =
        b.env->GetStaticMethodID(b.bench, "loadEmbedder", "(Ljava/lang/String;I)I");
    check_jni(b.env, "ParallelBench's methods");
    b.double_class = xanbench::global_class(b.env, "java/lang/Double");
    b.double_of = b.env->GetStaticMethodID(b.double_class, "valueOf", "(D)Ljava/lang/Double;");
    start_runtime(b, 0);
    jstring name = b.env->NewStringUTF("busy_loops_for");
    jobject micros = boxed(b, 3.5);
    b.busy_loops = static_cast<int>(b.env->CallStaticDoubleMethod(b.bench, b.once, name, micros));
    check_jni(b.env, "busy_loops_for");
    const std::string model = env_or_empty("XAN_BENCH_EMBEDDINGS");
    if (!model.empty()) {
      jstring dir = b.env->NewStringUTF(model.c_str());
      const std::string threads = env_or_empty("XAN_BENCH_EMBEDDINGS_THREADS");
      b.env->CallStaticIntMethod(b.bench, b.load_embedder, dir,
                                 threads.empty() ? 1 : std::atoi(threads.c_str()));
      check_jni(b.env, "ParallelBench.loadEmbedder");
      b.embeddings = true;
    }
    return b;
  }();
  return made;
}

double rate(Bench& b, jmethodID method, const char* function, jobject argument, int threads) {
  jstring name = b.env->NewStringUTF(function);
  const double calls = b.env->CallStaticDoubleMethod(b.bench, method, name, argument, threads,
                                                     kWindowMillis);
  check_jni(b.env, function);
  b.env->DeleteLocalRef(name);
  return calls;
}

std::vector<int64_t> nanos_of(Bench& b, jlongArray array) {
  check_jni(b.env, "ParallelBench timing");
  std::vector<int64_t> nanos(static_cast<size_t>(b.env->GetArrayLength(array)));
  b.env->GetLongArrayRegion(array, 0, static_cast<jsize>(nanos.size()),
                            reinterpret_cast<jlong*>(nanos.data()));
  b.env->DeleteLocalRef(array);
  return nanos;
}

// The p-th of the nanoseconds; NaN for none (a build without the variant).
double percentile(std::vector<int64_t> nanos, double p) {
  if (nanos.empty()) return __builtin_nan("");
  const size_t at = std::min(nanos.size() - 1, static_cast<size_t>(p * nanos.size()));
  std::nth_element(nanos.begin(), nanos.begin() + static_cast<long>(at), nanos.end());
  return static_cast<double>(nanos[at]);
}

// ---- the rows

void sleeping(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    const auto started = Clock::now();
    for (const auto& [label, seconds] :
         {std::pair<const char*, double>{"0.2ms", 0.0002}, {"1ms", 0.001}, {"2ms", 0.002}}) {
      jobject argument = boxed(b, seconds);
      const double python = rate(b, b.python_rate, "sleep", argument, kThreads);
      const double java = rate(b, b.java_rate, "sleep", argument, kThreads);
      b.env->DeleteLocalRef(argument);
      state.counters[std::string("sleep_") + label + "_python_8t"] = python;
      state.counters[std::string("sleep_") + label + "_java_8t"] = java;
      state.counters[std::string("sleep_") + label + "_java/python"] = java / python;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
  }
}

void gil_bound(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    const auto started = Clock::now();
    jobject loops = boxed_int(b, b.busy_loops);
    const double one = rate(b, b.java_rate, "busy", loops, 1);
    const double eight = rate(b, b.java_rate, "busy", loops, kThreads);
    b.env->DeleteLocalRef(loops);
    state.counters["busy_1t"] = one;
    state.counters["busy_8t"] = eight;
    state.counters["busy_8t/1t"] = eight / one;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
  }
}

std::vector<int64_t> busy_latencies(Bench& b, int n) {
  jstring name = b.env->NewStringUTF("busy");
  jobject loops = boxed_int(b, 1);
  auto array = static_cast<jlongArray>(
      b.env->CallStaticObjectMethod(b.bench, b.latencies, name, loops, n));
  b.env->DeleteLocalRef(loops);
  b.env->DeleteLocalRef(name);
  return nanos_of(b, array);
}

void call_threads(benchmark::State& state) {
  Bench& b = bench();
  constexpr int kCalls = 200000;
  for (auto _ : state) {
    const auto started = Clock::now();
    busy_latencies(b, 20000);
    const std::vector<int64_t> direct = busy_latencies(b, kCalls);
    stop_runtime(b);
    start_runtime(b, 1);
    busy_latencies(b, 20000);
    const std::vector<int64_t> one = busy_latencies(b, kCalls);
    stop_runtime(b);
    start_runtime(b, 4);
    busy_latencies(b, 20000);
    const std::vector<int64_t> handed = busy_latencies(b, kCalls);
    const std::vector<int64_t> round_trips = nanos_of(
        b, static_cast<jlongArray>(
               b.env->CallStaticObjectMethod(b.bench, b.spin_round_trips, kCalls)));
    stop_runtime(b);
    start_runtime(b, 0);
    const double direct_median = percentile(direct, 0.5);
    const double median = percentile(handed, 0.5);
    state.counters["direct_median_us"] = direct_median / 1e3;
    state.counters["ct1_median_us"] = percentile(one, 0.5) / 1e3;
    state.counters["ct1_p99_us"] = percentile(one, 0.99) / 1e3;
    state.counters["ct4_median_us"] = median / 1e3;
    state.counters["ct4_p99_us"] = percentile(handed, 0.99) / 1e3;
    state.counters["ct4_median/direct"] = median / direct_median;
    state.counters["ct4_p99/median"] = percentile(handed, 0.99) / median;
    const double round_trip = percentile(round_trips, 0.5);
    state.counters["spin_round_trip_us"] = round_trip / 1e3;
    state.counters["ct4_extra/round_trip"] = (median - direct_median) / round_trip;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
  }
}

// The floor of a matrix out: a new double[rows][columns] filled from memory
// row by row (NewDoubleArray, SetDoubleArrayRegion, SetObjectArrayElement).
double set_region_floor_nanos(Bench& b, const std::vector<double>& items) {
  const auto started = Clock::now();
  jclass row_class = b.env->FindClass("[D");
  jobjectArray matrix = b.env->NewObjectArray(kRows, row_class, nullptr);
  for (int r = 0; r < kRows; ++r) {
    jdoubleArray row = b.env->NewDoubleArray(kColumns);
    b.env->SetDoubleArrayRegion(row, 0, kColumns, items.data() + static_cast<size_t>(r) * kColumns);
    b.env->SetObjectArrayElement(matrix, r, row);
    b.env->DeleteLocalRef(row);
  }
  const double nanos = static_cast<double>((Clock::now() - started).count());
  b.env->DeleteLocalRef(matrix);
  b.env->DeleteLocalRef(row_class);
  return nanos;
}

// The floor of a long list out: one new double[] of all the items, filled
// from memory with SetDoubleArrayRegion.
double flat_region_floor_nanos(Bench& b, const std::vector<double>& items) {
  const auto started = Clock::now();
  jdoubleArray flat = b.env->NewDoubleArray(static_cast<jsize>(items.size()));
  b.env->SetDoubleArrayRegion(flat, 0, static_cast<jsize>(items.size()), items.data());
  const double nanos = static_cast<double>((Clock::now() - started).count());
  b.env->DeleteLocalRef(flat);
  return nanos;
}

// The list of lists of floats that parallel_work.floats makes once: a new
// reference. The interpreter lock is held.
PyObject* float_rows() {
  PyObject* module = py_importModule("parallel_work", 13);
  PyObject* matrix = module != nullptr ? PyObject_CallMethod(module, "floats", "ii", kRows, kColumns)
                                       : nullptr;
  if (matrix == nullptr) {
    PyErr_Print();
    std::abort();
  }
  return matrix;
}

// Reads the exact floats of the list `items` into `out`; aborts on any other item.
void read_floats(PyObject* items, double* out) {
  for (Py_ssize_t c = 0; c < PyList_GET_SIZE(items); ++c) {
    PyObject* item = PyList_GET_ITEM(items, c);
    if (!PyFloat_CheckExact(item)) std::abort();
    out[c] = PyFloat_AS_DOUBLE(item);
  }
}

// What reading the list's floats alone costs: each float object's value into
// one row buffer after another, under the interpreter lock.
double read_floor_nanos() {
  xanpy::PyCall call;
  PyObject* matrix = float_rows();
  std::vector<double> row(kColumns);
  double total = 0;
  const auto started = Clock::now();
  for (Py_ssize_t r = 0; r < PyList_GET_SIZE(matrix); ++r) {
    read_floats(PyList_GET_ITEM(matrix, r), row.data());
    total += row[0];
  }
  const double nanos = static_cast<double>((Clock::now() - started).count());
  benchmark::DoNotOptimize(total);
  Py_DECREF(matrix);
  return nanos;
}

// Reading the list's floats alone on kReaders threads, each every
// kReaders-th row into its own buffer: how far more cores would take the
// reading. The calling thread holds the interpreter lock and runs no Python
// meanwhile, so the others may read the objects.
double parallel_read_nanos() {
  constexpr int kReaders = 4;
  xanpy::PyCall call;
  PyObject* matrix = float_rows();
  std::vector<double> rows(static_cast<size_t>(kReaders) * kColumns);
  const auto started = Clock::now();
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([matrix, t, row = rows.data() + static_cast<size_t>(t) * kColumns] {
      for (Py_ssize_t r = t; r < kRows; r += kReaders) read_floats(PyList_GET_ITEM(matrix, r), row);
    });
  }
  for (std::thread& reader : readers) reader.join();
  const double nanos = static_cast<double>((Clock::now() - started).count());
  benchmark::DoNotOptimize(rows.data());
  Py_DECREF(matrix);
  return nanos;
}

// The least that the list's floats into a double[][] costs: each row a new
// double[] that the floats are read straight into, inside a critical region,
// without any check but the float's type.
double read_into_java_floor_nanos(Bench& b) {
  xanpy::PyCall call;
  PyObject* matrix = float_rows();
  const auto started = Clock::now();
  jclass row_class = b.env->FindClass("[D");
  jobjectArray result = b.env->NewObjectArray(kRows, row_class, nullptr);
  for (Py_ssize_t r = 0; r < PyList_GET_SIZE(matrix); ++r) {
    PyObject* items = PyList_GET_ITEM(matrix, r);
    jdoubleArray row = b.env->NewDoubleArray(static_cast<jsize>(PyList_GET_SIZE(items)));
    auto* out = static_cast<double*>(b.env->GetPrimitiveArrayCritical(row, nullptr));
    read_floats(items, out);
    b.env->ReleasePrimitiveArrayCritical(row, out, 0);
    b.env->SetObjectArrayElement(result, static_cast<jsize>(r), row);
    b.env->DeleteLocalRef(row);
  }
  const double nanos = static_cast<double>((Clock::now() - started).count());
  b.env->DeleteLocalRef(result);
  b.env->DeleteLocalRef(row_class);
  Py_DECREF(matrix);
  return nanos;
}

// The floor of a matrix in: 8 MB copied into memory newly allocated, as numpy's is.
double copy_floor_nanos(const std::vector<double>& items) {
  const auto started = Clock::now();
  std::unique_ptr<double[]> copy(new double[items.size()]);
  std::memcpy(copy.get(), items.data(), items.size() * sizeof(double));
  benchmark::DoNotOptimize(copy.get());
  const double nanos = static_cast<double>((Clock::now() - started).count());
  return nanos;
}

double median_of(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2),
                   values.end());
  return values[values.size() / 2];
}

void matrices(benchmark::State& state) {
  Bench& b = bench();
  constexpr int kCalls = 30;
  const std::vector<double> items(static_cast<size_t>(kRows) * kColumns, 0.25);
  for (auto _ : state) {
    const auto started = Clock::now();
    std::vector<double> set_region, flat_region, copy, read, into_java, read_4t;
    for (int i = 0; i < kCalls; ++i) {
      set_region.push_back(set_region_floor_nanos(b, items));
      flat_region.push_back(flat_region_floor_nanos(b, items));
      copy.push_back(copy_floor_nanos(items));
      read.push_back(read_floor_nanos());
    }
    // One after the other, as the calls are: each finds in the cache what the
    // one before left of the list.
    for (int i = 0; i < kCalls; ++i) into_java.push_back(read_into_java_floor_nanos(b));
    for (int i = 0; i < kCalls; ++i) read_4t.push_back(parallel_read_nanos());
    const double lists = percentile(
        nanos_of(b, static_cast<jlongArray>(b.env->CallStaticObjectMethod(
                        b.bench, b.matrix_out, kRows, kColumns, JNI_FALSE, kCalls / 3))),
        0.5);
    const double primitive = percentile(
        nanos_of(b, static_cast<jlongArray>(b.env->CallStaticObjectMethod(
                        b.bench, b.matrix_out, kRows, kColumns, JNI_TRUE, kCalls))),
        0.5);
    const double flat = percentile(
        nanos_of(b, static_cast<jlongArray>(b.env->CallStaticObjectMethod(
                        b.bench, b.flat_out, kRows * kColumns, kCalls))),
        0.5);
    const double from_ndarray = percentile(
        nanos_of(b, static_cast<jlongArray>(b.env->CallStaticObjectMethod(
                        b.bench, b.ndarray_out, kRows, kColumns, kCalls))),
        0.5);
    const double in = percentile(
        nanos_of(b, static_cast<jlongArray>(b.env->CallStaticObjectMethod(
                        b.bench, b.matrix_in, kRows, kColumns, kCalls))),
        0.5);
    const double set_region_floor = median_of(set_region);
    const double copy_floor = median_of(copy);
    state.counters["out_floor_ms"] = set_region_floor / 1e6;
    state.counters["out_lists_ms"] = lists / 1e6;
    state.counters["out_double2d_ms"] = primitive / 1e6;
    state.counters["out_double2d/floor"] = primitive / set_region_floor;
    const double read_floor = median_of(read);
    state.counters["out_read_floor_ms"] = read_floor / 1e6;
    state.counters["out_double2d/read+floor"] = primitive / (read_floor + set_region_floor);
    state.counters["out_read/floor"] = read_floor / set_region_floor;
    const double read_into_java = median_of(into_java);
    state.counters["out_read_java_ms"] = read_into_java / 1e6;
    state.counters["out_double2d/read_java"] = primitive / read_into_java;
    state.counters["out_read_4t_ms"] = median_of(read_4t) / 1e6;
    const double flat_floor = median_of(flat_region);
    state.counters["out_flat_floor_ms"] = flat_floor / 1e6;
    state.counters["out_flat_ms"] = flat / 1e6;
    state.counters["out_flat/floor"] = flat / flat_floor;
    state.counters["out_ndarray_ms"] = from_ndarray / 1e6;
    state.counters["out_ndarray/floor"] = from_ndarray / set_region_floor;
    state.counters["in_floor_ms"] = copy_floor / 1e6;
    state.counters["in_ndarray_ms"] = in / 1e6;
    state.counters["in_ndarray/floor"] = in / copy_floor;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
  }
}

void embeddings(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    const auto started = Clock::now();
    jstring text = b.env->NewStringUTF("A Java service embeds one sentence per request.");
    const double python = rate(b, b.python_rate, "embed", text, kThreads);
    const double java = rate(b, b.java_rate, "embed", text, kThreads);
    const double python_1t = rate(b, b.python_rate, "embed", text, 1);
    const double java_1t = rate(b, b.java_rate, "embed", text, 1);
    b.env->DeleteLocalRef(text);
    state.counters["embed_python_8t"] = python;
    state.counters["embed_java_8t"] = java;
    state.counters["embed_java/python_8t"] = java / python;
    state.counters["embed_python_1t"] = python_1t;
    state.counters["embed_java_1t"] = java_1t;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!xanbench::initialize_benchmarks(argc, argv, xanbench::median_flags(3))) return 1;
  const bool with_embeddings = bench().embeddings;
  xanbench::register_timed_block("sleeping_calls", sleeping);
  xanbench::register_timed_block("gil_bound_calls", gil_bound);
  xanbench::register_timed_block("call_threads_one_caller", call_threads);
  xanbench::register_timed_block("matrices", matrices);
  if (with_embeddings) xanbench::register_timed_block("embeddings", embeddings);
  xanbench::MedianReporter reporter;
  xanbench::run_for_medians(reporter);
  const auto print = xanbench::median_printer(reporter);
  std::printf("\nMedians of the repetitions:\n");
  for (const char* label : {"0.2ms", "1ms", "2ms"}) {
    const std::string key = std::string("sleep_") + label;
    std::printf("sleeping %s per call, 8 threads:\n", label);
    print((key + "_python_8t").c_str(), "  Python threads (calls/s)", "");
    print((key + "_java_8t").c_str(), "  Java threads (calls/s)", "");
    print((key + "_java/python").c_str(), "  Java / Python", "(target >= 0.9)");
  }
  print("busy_1t", "GIL-bound ~3.5 us: 1 Java thread (calls/s)", "");
  print("busy_8t", "  8 Java threads (calls/s)", "");
  print("busy_8t/1t", "  8 threads / 1", "(target >= 0.8)");
  print("direct_median_us", "one caller, direct call: median (us)", "");
  print("ct1_median_us", "  through callThreads(1): median (us)", "");
  print("ct1_p99_us", "  through callThreads(1): p99 (us)", "");
  print("ct4_median_us", "  through callThreads(4): median (us)", "");
  print("ct4_p99_us", "  through callThreads(4): p99 (us)", "");
  print("ct4_median/direct", "  median / direct median", "(target <= 1.5)");
  print("ct4_p99/median", "  p99 / median", "(target <= 3)");
  print("spin_round_trip_us", "  round trip between two spinning threads: median (us)", "");
  print("ct4_extra/round_trip", "  (callThreads(4) median - direct median) / round trip", "");
  print("out_floor_ms", "1000x1000 to Java: SetDoubleArrayRegion floor (ms)", "");
  print("out_lists_ms", "  list of lists -> lists of Double (ms)", "");
  print("out_double2d_ms", "  list of lists -> double[][] (ms)", "");
  print("out_double2d/floor", "  double[][] / floor", "(target <= 1.3)");
  print("out_read_floor_ms", "  reading the list's floats alone, in C (ms)", "");
  print("out_double2d/read+floor", "  double[][] / (reading + SetDoubleArrayRegion floor)", "");
  print("out_read/floor", "  reading alone / SetDoubleArrayRegion floor", "");
  print("out_read_java_ms", "  reading the floats straight into new double[] rows, in C (ms)", "");
  print("out_double2d/read_java", "  double[][] / that", "");
  print("out_read_4t_ms", "  reading the floats alone on 4 threads, in C (ms)", "");
  print("out_ndarray_ms", "  ndarray -> double[][] (ms)", "");
  print("out_ndarray/floor", "  ndarray / floor", "");
  print("out_flat_floor_ms", "list of 10^6 floats to Java: SetDoubleArrayRegion floor (ms)", "");
  print("out_flat_ms", "  list -> double[] (ms)", "");
  print("out_flat/floor", "  / floor", "");
  print("in_floor_ms", "double[1000][1000] to numpy: 8 MB copy floor (ms)", "");
  print("in_ndarray_ms", "  top-level argument -> ndarray (ms)", "");
  print("in_ndarray/floor", "  / floor", "(target <= 1.2)");
  print("embed_python_1t", "embeddings, one text per call: 1 Python thread (calls/s)", "");
  print("embed_java_1t", "  1 Java thread (calls/s)", "");
  print("embed_python_8t", "  8 Python threads (calls/s)", "");
  print("embed_java_8t", "  8 Java threads (calls/s)", "");
  print("embed_java/python_8t", "  Java / Python, 8 threads", "(target >= 0.9)");
  return 0;
}
