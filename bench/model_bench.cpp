// Scoring a scikit-learn model through the Java API against plain Python in
// the same run: examples/sklearn's cancer_model (StandardScaler and
// LogisticRegression over 30 features) on its 143 held-out rows.
//
//   plain     the venv's python runs bench/model/model_rates.py: score_row on
//             prebuilt dicts, score_batch on prebuilt 100-row arrays
//   embedded  the same Python loops inside the embedded interpreter, called
//             once through the API: Python's side alone, no JNI per row
//   java      PythonFunction.call(HashMap of 30 Doubles) -> map, one row per
//             call; PythonFunction.withNumpyArrays().invoke(double[100][30])
//             -> double[100]; from the thread that started the runtime
//   handed    one-row calls through the runtime's one call thread (16 MiB
//             stack, as a service that needs OpenBLAS runs), from 1 thread
//             and shared by 8
//
// java - embedded per row is what the JNI side costs (transition, call
// guard, both conversions); embedded - plain what the embedded interpreter
// costs over a plain python process. Every repetition runs each variant once,
// in an order that rotates, so that other load falls on all alike.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/bench_jvm.h"
#include "support/benchmark_flags.h"
#include "support/median_reporter.h"

namespace {

using xanbench::check_jni;

constexpr int kRows = 6000;
constexpr int kBatches = 2000;
constexpr int kBatchSize = 100;
constexpr int kThreads = 8;

using Clock = std::chrono::steady_clock;

struct Model {
  JNIEnv* env = nullptr;
  jclass bench = nullptr;  // xan.bench.ModelBench, global
  jmethodID start = nullptr, stop = nullptr, row_nanos = nullptr, row_nanos_on_threads = nullptr,
            batch_nanos = nullptr, embedded_row_nanos = nullptr, embedded_batch_nanos = nullptr;
};

void start_runtime(Model& m, int call_threads) {
  jstring venv = m.env->NewStringUTF(XAN_BENCH_VENV);
  jstring model = m.env->NewStringUTF(XAN_BENCH_SKLEARN_MODEL_DIR);
  jstring rates = m.env->NewStringUTF(XAN_BENCH_MODEL_DIR);
  check_jni(m.env, "NewStringUTF");
  m.env->CallStaticVoidMethod(m.bench, m.start, venv, model, rates, call_threads);
  check_jni(m.env, "ModelBench.start");
  m.env->DeleteLocalRef(rates);
  m.env->DeleteLocalRef(model);
  m.env->DeleteLocalRef(venv);
}

// The JVM and the runtime (calls on the caller's thread), made on first use
// by the main thread, whose 8 MiB stack is enough for OpenBLAS.
Model& model() {
  static Model made = [] {
    Model m;
    m.env = xanbench::bench_vm(XAN_BENCH_MODEL_CLASSPATH,
                               {"-Djava.library.path=" XAN_BENCH_LIBDIR});
    m.bench = xanbench::global_class(m.env, "xan/bench/ModelBench");
    m.start = m.env->GetStaticMethodID(
        m.bench, "start", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;I)V");
    m.stop = m.env->GetStaticMethodID(m.bench, "stop", "()V");
    m.row_nanos = m.env->GetStaticMethodID(m.bench, "rowNanos", "(I)J");
    m.row_nanos_on_threads = m.env->GetStaticMethodID(m.bench, "rowNanosOnThreads", "(II)J");
    m.batch_nanos = m.env->GetStaticMethodID(m.bench, "batchNanos", "(II)J");
    m.embedded_row_nanos = m.env->GetStaticMethodID(m.bench, "embeddedRowNanos", "(I)J");
    m.embedded_batch_nanos = m.env->GetStaticMethodID(m.bench, "embeddedBatchNanos", "(II)J");
    check_jni(m.env, "ModelBench's methods");
    start_runtime(m, 0);
    return m;
  }();
  return made;
}

// Seconds that the static long method `method` of ModelBench reports for its
// loop, given its int arguments.
template <typename... Ints>
double java_seconds(Model& m, jmethodID method, Ints... args) {
  const jlong nanos = m.env->CallStaticLongMethod(m.bench, method, static_cast<jint>(args)...);
  check_jni(m.env, "ModelBench");
  return nanos / 1e9;
}

// Seconds of model_rates.py's loop in the venv's plain python ("row N" or
// "batch N B"), as the program prints them.
double plain_seconds(const std::string& loop) {
  const std::string command = "PYTHONPATH='" XAN_BENCH_SKLEARN_MODEL_DIR "' exec '" XAN_BENCH_VENV
                              "/bin/python' -B '" XAN_BENCH_MODEL_DIR "/model_rates.py' " +
                              loop;
  FILE* out = popen(command.c_str(), "r");
  long long nanos = -1;
  if (out == nullptr || std::fscanf(out, "%lld", &nanos) != 1 || pclose(out) != 0 || nanos <= 0) {
    std::fprintf(stderr, "plain python failed: %s\n", command.c_str());
    std::abort();
  }
  return nanos / 1e9;
}

// ---- comparison 1: plain, embedded and through the API, rows and batches

void scoring(benchmark::State& state) {
  Model& m = model();
  static int turn = 0;
  const std::string batch_loop =
      "batch " + std::to_string(kBatches) + " " + std::to_string(kBatchSize);
  for (auto _ : state) {
    double plain_row = 0, embedded_row = 0, java_row = 0;
    double plain_batch = 0, embedded_batch = 0, java_batch = 0;
    const auto started = Clock::now();
    for (int k = 0; k < 6; ++k) {
      switch ((turn + k) % 6) {
        case 0: plain_row = plain_seconds("row " + std::to_string(kRows)); break;
        case 1: embedded_row = java_seconds(m, m.embedded_row_nanos, kRows); break;
        case 2: java_row = java_seconds(m, m.row_nanos, kRows); break;
        case 3: plain_batch = plain_seconds(batch_loop); break;
        case 4:
          embedded_batch = java_seconds(m, m.embedded_batch_nanos, kBatches, kBatchSize);
          break;
        case 5: java_batch = java_seconds(m, m.batch_nanos, kBatches, kBatchSize); break;
      }
    }
    ++turn;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    constexpr double kBatchRows = static_cast<double>(kBatches) * kBatchSize;
    state.counters["plain_row_per_s"] = kRows / plain_row;
    state.counters["embedded_row_per_s"] = kRows / embedded_row;
    state.counters["java_row_per_s"] = kRows / java_row;
    state.counters["java_row/plain_row"] = plain_row / java_row;
    state.counters["embedded_row/plain_row"] = plain_row / embedded_row;
    state.counters["plain_us_per_row"] = plain_row * 1e6 / kRows;
    state.counters["python_us_per_row"] = embedded_row * 1e6 / kRows;
    state.counters["jni_us_per_row"] = (java_row - embedded_row) * 1e6 / kRows;
    state.counters["plain_batch_rows_per_s"] = kBatchRows / plain_batch;
    state.counters["embedded_batch_rows_per_s"] = kBatchRows / embedded_batch;
    state.counters["java_batch_rows_per_s"] = kBatchRows / java_batch;
    state.counters["java_batch/plain_batch"] = plain_batch / java_batch;
    state.counters["embedded_batch/plain_batch"] = plain_batch / embedded_batch;
    state.counters["plain_us_per_batch"] = plain_batch * 1e6 / kBatches;
    state.counters["python_us_per_batch"] = embedded_batch * 1e6 / kBatches;
    state.counters["jni_us_per_batch"] = (java_batch - embedded_batch) * 1e6 / kBatches;
  }
}

// ---- comparison 2: one-row calls through the runtime's call thread

void restart_runtime(Model& m, int call_threads) {
  m.env->CallStaticVoidMethod(m.bench, m.stop);
  check_jni(m.env, "ModelBench.stop");
  start_runtime(m, call_threads);
}

void call_thread(benchmark::State& state) {
  Model& m = model();
  for (auto _ : state) {
    const auto started = Clock::now();
    const double plain_row = plain_seconds("row " + std::to_string(kRows));
    restart_runtime(m, 1);
    java_seconds(m, m.row_nanos, 1000);  // warm-up: the call thread's state
    const double one = java_seconds(m, m.row_nanos, kRows);
    const double eight = java_seconds(m, m.row_nanos_on_threads, kThreads, kRows);
    restart_runtime(m, 0);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    state.counters["handed_plain_row_per_s"] = kRows / plain_row;
    state.counters["handed_1t_row_per_s"] = kRows / one;
    state.counters["handed_8t_row_per_s"] = kRows / eight;
    state.counters["handed_1t/plain_row"] = plain_row / one;
    state.counters["handed_8t/plain_row"] = plain_row / eight;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!xanbench::initialize_benchmarks(argc, argv, xanbench::median_flags(5))) return 1;
  Model& m = model();
  // Warm-up: the JIT compiles the Java side, numpy and scikit-learn settle.
  java_seconds(m, m.row_nanos, 2000);
  java_seconds(m, m.batch_nanos, 500, kBatchSize);
  benchmark::RegisterBenchmark("model_scoring", scoring)->UseManualTime()->Iterations(1)->Unit(
      benchmark::kSecond);
  benchmark::RegisterBenchmark("model_scoring_on_call_thread", call_thread)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  xanbench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto print = [&reporter](const char* counter, const char* what, const char* target) {
    xanbench::print_median(reporter, counter, what, target);
  };

  std::printf("\nMedians of the repetitions:\n");
  print("plain_row_per_s", "one row per call: plain python (rows/s)", "");
  print("embedded_row_per_s", "  the same loop in the embedded interpreter (rows/s)", "");
  print("java_row_per_s", "  through the Java API, a map per row (rows/s)", "");
  print("java_row/plain_row", "  Java API / plain python", "(target >= 0.8)");
  print("embedded_row/plain_row", "  embedded loop / plain python", "");
  print("plain_us_per_row", "  us per row: plain python", "");
  print("python_us_per_row", "  us per row: Python's side (embedded loop)", "");
  print("jni_us_per_row", "  us per row: the JNI side (API - embedded loop)", "");
  print("plain_batch_rows_per_s", "batches of 100: plain python (rows/s)", "");
  print("embedded_batch_rows_per_s", "  the same loop in the embedded interpreter", "");
  print("java_batch_rows_per_s", "  through the Java API, double[][] in, double[] out", "");
  print("java_batch/plain_batch", "  Java API / plain python", "(target >= 0.9)");
  print("embedded_batch/plain_batch", "  embedded loop / plain python", "");
  print("plain_us_per_batch", "  us per batch: plain python", "");
  print("python_us_per_batch", "  us per batch: Python's side (embedded loop)", "");
  print("jni_us_per_batch", "  us per batch: the JNI side (API - embedded loop)", "");
  print("handed_plain_row_per_s", "call thread: plain python in that run (rows/s)", "");
  print("handed_1t_row_per_s", "  one row per call, 1 caller (rows/s)", "");
  print("handed_1t/plain_row", "    / plain python", "");
  print("handed_8t_row_per_s", "  one row per call, 8 callers (rows/s)", "");
  print("handed_8t/plain_row", "    / plain python", "");
  return 0;
}
