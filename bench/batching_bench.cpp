// SPDX-License-Identifier: Apache-2.0
// Many single-row callers of examples/sklearn's cancer_model, batched by a
// BatchingFunction (BatchPolicy.of(64, 2 ms)) against the floors measured in
// the same run:
//
//   unbatched  8 threads, one-row calls: score_row with a map of 30 Doubles,
//              and score_batch with a one-row matrix (numpy); the faster is
//              the floor of the batching ratio
//   batched    the same 8 threads through the batching handle over
//              score_batch, each call waiting for its row's score
//   pipelined  8 threads through the handle, each keeping 64 asynchronous
//              calls in flight (invokeAsync), so that batches fill to 64
//   plain64    the venv's plain python scoring batches of 64 rows
//              (bench/model/model_rates.py), the floor of batched service
//   lone       one caller through the handle, and plainly with a one-row
//              matrix: what batching costs when no one else calls
//
// The p99 latency of the batched calls is set against maxWait plus twice the
// median own time of the batches they went in (timed inside Python by
// bench/model/batch_timing.py). Each repetition takes turns in blocks of
// each variant, in an order that rotates, as this machine's speed changes
// from second to second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "support/bench_jvm.h"
#include "support/benchmark_flags.h"
#include "support/median_reporter.h"
#include "support/timed_runs.h"

namespace {

using xanbench::check_jni;

constexpr int kRounds = 3;           // blocks of each variant per repetition
constexpr int kThreads = 8;
constexpr int kThreadCalls = 150;     // one-row calls per thread per block
constexpr int kPipelinedCalls = 1500;  // asynchronous calls per thread per block
constexpr int kWindow = 64;           // asynchronous calls in flight per thread
constexpr int kPlainBatches = 150;    // plain python batches per block
constexpr int kPlainBatchSize = 64;
constexpr int kLoneCalls = 300;       // one caller's calls per block
constexpr double kMaxWaitSeconds = 0.002;  // the bench's policy

struct Bench {
  JNIEnv* env = nullptr;
  jclass bench = nullptr;  // xan.bench.BatchingBench, global
  jmethodID start = nullptr, threads_nanos = nullptr, pipelined_nanos = nullptr,
            percentile = nullptr, lone_nanos = nullptr, batch_stats = nullptr,
            plain_batch_nanos = nullptr;
};

Bench& bench() {
  static Bench made = [] {
    Bench b;
    b.env = xanbench::bench_vm(XAN_BENCH_BATCHING_CLASSPATH,
                               {"-Djava.library.path=" XAN_BENCH_LIBDIR});
    b.bench = xanbench::global_class(b.env, "xan/bench/BatchingBench");
    b.start = b.env->GetStaticMethodID(b.bench, "start",
                                       "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V");
    b.threads_nanos = b.env->GetStaticMethodID(b.bench, "threadsNanos", "(III)J");
    b.pipelined_nanos = b.env->GetStaticMethodID(b.bench, "pipelinedNanos", "(III)J");
    b.percentile = b.env->GetStaticMethodID(b.bench, "latencyPercentile", "(I)J");
    b.lone_nanos = b.env->GetStaticMethodID(b.bench, "loneNanos", "(II)J");
    b.batch_stats = b.env->GetStaticMethodID(b.bench, "batchStats", "()[D");
    b.plain_batch_nanos = b.env->GetStaticMethodID(
        b.bench, "plainBatchNanos", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;II)J");
    check_jni(b.env, "BatchingBench's methods");
    jstring venv = b.env->NewStringUTF(XAN_BENCH_VENV);
    jstring model = b.env->NewStringUTF(XAN_BENCH_SKLEARN_MODEL_DIR);
    jstring rates = b.env->NewStringUTF(XAN_BENCH_MODEL_DIR);
    check_jni(b.env, "NewStringUTF");
    b.env->CallStaticVoidMethod(b.bench, b.start, venv, model, rates);
    check_jni(b.env, "BatchingBench.start");
    b.env->DeleteLocalRef(rates);
    b.env->DeleteLocalRef(model);
    b.env->DeleteLocalRef(venv);
    return b;
  }();
  return made;
}

template <typename... Ints>
double seconds(Bench& b, jmethodID method, Ints... args) {
  const jlong nanos = b.env->CallStaticLongMethod(b.bench, method, static_cast<jint>(args)...);
  check_jni(b.env, "BatchingBench");
  return nanos / 1e9;
}

double plain_seconds(Bench& b, int batches) {
  jstring venv = b.env->NewStringUTF(XAN_BENCH_VENV);
  jstring model = b.env->NewStringUTF(XAN_BENCH_SKLEARN_MODEL_DIR);
  jstring rates = b.env->NewStringUTF(XAN_BENCH_MODEL_DIR);
  check_jni(b.env, "NewStringUTF");
  const jlong nanos = b.env->CallStaticLongMethod(b.bench, b.plain_batch_nanos, venv, model, rates,
                                                  static_cast<jint>(batches),
                                                  static_cast<jint>(kPlainBatchSize));
  check_jni(b.env, "BatchingBench.plainBatchNanos");
  b.env->DeleteLocalRef(rates);
  b.env->DeleteLocalRef(model);
  b.env->DeleteLocalRef(venv);
  return nanos / 1e9;
}

// The batches sent since the last call: {count, mean size, median own ns}.
std::vector<double> batch_stats(Bench& b) {
  auto array = static_cast<jdoubleArray>(b.env->CallStaticObjectMethod(b.bench, b.batch_stats));
  check_jni(b.env, "BatchingBench.batchStats");
  std::vector<double> values(3);
  b.env->GetDoubleArrayRegion(array, 0, 3, values.data());
  check_jni(b.env, "GetDoubleArrayRegion");
  b.env->DeleteLocalRef(array);
  return values;
}

constexpr int kRowMap = 0, kRowMatrix = 1, kBatched = 2;  // BatchingBench's kinds
constexpr int kVariants = 7;

struct Totals {
  double seconds[kVariants] = {};
  std::vector<double> p99, p50, own_nanos, batch_sizes, pipelined_sizes, pipelined_own,
      unbatched_p99;
};

void run_block(Bench& b, int variant, Totals& t) {
  switch (variant) {
    case 0: t.seconds[0] += seconds(b, b.threads_nanos, kThreads, kThreadCalls, kRowMap); break;
    case 1:
      t.seconds[1] += seconds(b, b.threads_nanos, kThreads, kThreadCalls, kRowMatrix);
      t.unbatched_p99.push_back(seconds(b, b.percentile, 990));
      break;
    case 2: {
      batch_stats(b);  // forgets what came before
      t.seconds[2] += seconds(b, b.threads_nanos, kThreads, kThreadCalls, kBatched);
      t.p99.push_back(seconds(b, b.percentile, 990));
      t.p50.push_back(seconds(b, b.percentile, 500));
      const std::vector<double> stats = batch_stats(b);
      t.batch_sizes.push_back(stats[1]);
      t.own_nanos.push_back(stats[2]);
      break;
    }
    case 3: {
      batch_stats(b);
      t.seconds[3] += seconds(b, b.pipelined_nanos, kThreads, kPipelinedCalls, kWindow);
      const std::vector<double> stats = batch_stats(b);
      t.pipelined_sizes.push_back(stats[1]);
      t.pipelined_own.push_back(stats[2]);
      break;
    }
    case 4: t.seconds[4] += plain_seconds(b, kPlainBatches); break;
    case 5: t.seconds[5] += seconds(b, b.lone_nanos, kLoneCalls, kBatched); break;
    default: t.seconds[6] += seconds(b, b.lone_nanos, kLoneCalls, kRowMatrix); break;
  }
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void batching(benchmark::State& state) {
  Bench& b = bench();
  static int turn = 0;
  for (auto _ : state) {
    Totals t;
    const auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round, ++turn) {
      for (int k = 0; k < kVariants; ++k) run_block(b, (turn + k) % kVariants, t);
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    constexpr double kThreadRows = static_cast<double>(kRounds) * kThreads * kThreadCalls;
    constexpr double kPipelinedRows = static_cast<double>(kRounds) * kThreads * kPipelinedCalls;
    constexpr double kPlainRows = static_cast<double>(kRounds) * kPlainBatches * kPlainBatchSize;
    constexpr double kLone = static_cast<double>(kRounds) * kLoneCalls;
    const double map_rate = kThreadRows / t.seconds[0];
    const double matrix_rate = kThreadRows / t.seconds[1];
    const double unbatched = std::max(map_rate, matrix_rate);
    const double batched = kThreadRows / t.seconds[2];
    const double pipelined = kPipelinedRows / t.seconds[3];
    const double plain64 = kPlainRows / t.seconds[4];
    const double own_seconds = median(t.own_nanos) / 1e9;
    const double budget = kMaxWaitSeconds + 2 * own_seconds;
    state.counters["unbatched_map_rows_per_s"] = map_rate;
    state.counters["unbatched_matrix_rows_per_s"] = matrix_rate;
    state.counters["batched_rows_per_s"] = batched;
    state.counters["pipelined_rows_per_s"] = pipelined;
    state.counters["plain64_rows_per_s"] = plain64;
    state.counters["batched/unbatched"] = batched / unbatched;
    state.counters["batched/plain64"] = batched / plain64;
    state.counters["pipelined/plain64"] = pipelined / plain64;
    state.counters["batched_mean_batch"] = median(t.batch_sizes);
    state.counters["pipelined_mean_batch"] = median(t.pipelined_sizes);
    state.counters["pipelined_batch_own_us"] = median(t.pipelined_own) / 1e3;
    state.counters["batched_p50_us"] = median(t.p50) * 1e6;
    state.counters["batched_p99_us"] = median(t.p99) * 1e6;
    state.counters["unbatched_p99_us"] = median(t.unbatched_p99) * 1e6;
    state.counters["batch_own_us"] = own_seconds * 1e6;
    state.counters["p99_budget_us"] = budget * 1e6;
    state.counters["p99/budget"] = median(t.p99) / budget;
    state.counters["lone_batched_us"] = t.seconds[5] * 1e6 / kLone;
    state.counters["lone_plain_us"] = t.seconds[6] * 1e6 / kLone;
    state.counters["lone_batched/lone_plain"] = t.seconds[5] / t.seconds[6];
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!xanbench::initialize_benchmarks(argc, argv, xanbench::median_flags(5))) return 1;
  Bench& b = bench();
  // Warm-up: numpy and scikit-learn settle, the JIT compiles the loops, the plain python starts.
  Totals warm;
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < kVariants; ++k) run_block(b, k, warm);
  }
  xanbench::register_timed_block("batching", batching);
  xanbench::MedianReporter reporter;
  xanbench::run_for_medians(reporter);
  const auto print = xanbench::median_printer(reporter);
  std::printf("\nMedians of the repetitions:\n");
  print("unbatched_map_rows_per_s", "8 threads, unbatched score_row(map) (rows/s)", "");
  print("unbatched_matrix_rows_per_s", "8 threads, unbatched score_batch(1 row) (rows/s)", "");
  print("batched_rows_per_s", "8 threads through the batching handle (rows/s)", "");
  print("batched/unbatched", "  / the faster unbatched", "(target >= 4)");
  print("batched_mean_batch", "  mean batch size", "");
  print("plain64_rows_per_s", "plain python, batches of 64 (rows/s)", "");
  print("batched/plain64", "  8 threads batched / plain python batches of 64", "(target >= 0.7)");
  print("pipelined_rows_per_s", "8 threads, 64 asynchronous calls in flight each (rows/s)", "");
  print("pipelined/plain64", "  / plain python batches of 64", "(target >= 0.7)");
  print("pipelined_mean_batch", "  mean batch size", "");
  print("pipelined_batch_own_us", "  a batch's own time in Python, median (us)", "");
  print("batched_p50_us", "batched call latency, p50 (us)", "");
  print("batched_p99_us", "batched call latency, p99 (us)", "");
  print("unbatched_p99_us", "  unbatched score_batch(1 row) latency, p99 (us)", "");
  print("batch_own_us", "  a batch's own time in Python, median (us)", "");
  print("p99_budget_us", "  maxWait + 2 x the batch's own time (us)", "");
  print("p99/budget", "  p99 / that", "(target <= 1)");
  print("lone_batched_us", "one caller through the batching handle (us per call)", "");
  print("lone_plain_us", "one caller, plain one-row call (us per call)", "");
  print("lone_batched/lone_plain", "  batched / plain", "(target <= 1.2)");
  return 0;
}
