// SPDX-License-Identifier: Apache-2.0
// Scoring a scikit-learn model through the Java API against plain Python in
// the same run: examples/sklearn's cancer_model (StandardScaler and
// LogisticRegression over 30 features) on its 143 held-out rows.
//
//   plain     the venv's python serves bench/model/model_rates.py's loops (a
//             child process for the whole run): score_row on prebuilt dicts,
//             score_batch on prebuilt 100-row arrays
//   embedded  the same Python loops inside the embedded interpreter, called
//             once through the API: Python's side alone, no JNI per row
//   java      PythonFunction.call(HashMap of 30 Doubles) -> map, one row per
//             call; PythonFunction.withNumpyArrays().invoke(double[100][30])
//             -> double[100]; from the thread that started the runtime
//   handed    one-row calls through the runtime's one call thread (16 MiB
//             stack, as a service that needs OpenBLAS runs), from 1 thread
//             and shared by 8
//   bare      batches through a binding written for this one call (below):
//             the rows laid out in Java as the API does, then the call guard,
//             one copy in, the call, one copy out; no value mapping. What any
//             JNI caller pays, the API's floor from the JNI side
//
// java - embedded per row is what the JNI side costs (transition, call
// guard, both conversions); embedded - plain what the embedded interpreter
// costs over a plain python process. This machine's cores differ in speed,
// and its speed changes from second to second, so each repetition takes
// turns in short blocks of each variant (about 50 ms, in an order that
// rotates), with the calling thread and the plain python's on one core.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "py/py_buffer.h"
#include "py/py_ref.h"
#include "support/bench_jvm.h"
#include "support/benchmark_flags.h"
#include "support/median_reporter.h"
#include "support/timed_runs.h"
#include "support/usable_cores.h"
#include "xanpy.h"

extern char** environ;

namespace {

using xanbench::check_jni;
using xanpy::PyBuffer;
using xanpy::PyRef;

constexpr int kRounds = 20;      // blocks of each variant per repetition
constexpr int kRowBlock = 300;   // one-row calls per block
constexpr int kBatchBlock = 300;  // batches per block
constexpr int kRows = 6000;      // one-row calls of the call-thread comparison
constexpr int kBatchSize = 100;
constexpr int kWarmUpCalls = 1200;  // of each timing loop, kWarmUpLoops calls each
constexpr int kWarmUpLoops = 20;
constexpr int kThreads = 8;

using Clock = std::chrono::steady_clock;

struct Model {
  JNIEnv* env = nullptr;
  jclass bench = nullptr;  // xan.bench.ModelBench, global
  jmethodID start = nullptr, stop = nullptr, row_nanos = nullptr, row_nanos_on_threads = nullptr,
            batch_nanos = nullptr, embedded_row_nanos = nullptr, embedded_batch_nanos = nullptr,
            bare_batch_nanos = nullptr;
};

// ---- the bare binding: ModelBench.bareBatch(items, rows, columns)

// What the bare binding calls, found on its first call and kept: the
// interpreter is never finalised in this process (numpy cannot be), so they
// stay valid across the runtime's restarts, and they are never released (a
// release at exit would run without the interpreter lock). Made and read with
// the interpreter lock held.
struct BareObjects {
  PyRef score;    // cancer_model.score_batch
  PyRef empty;    // numpy.empty
  PyRef float64;  // numpy.float64
};

BareObjects look_up_bare() {
  BareObjects found;
  PyRef model = PyRef::steal(PyImport_ImportModule("cancer_model"));
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (model && numpy) {
    found.score = PyRef::steal(PyObject_GetAttrString(model.get(), "score_batch"));
    found.empty = PyRef::steal(PyObject_GetAttrString(numpy.get(), "empty"));
    found.float64 = PyRef::steal(PyObject_GetAttrString(numpy.get(), "float64"));
  }
  return found;
}

// score_batch(a rows x columns float64 array of `items`) as a new double[],
// with the call guard held; null with the Python error cleared on failure.
jdoubleArray score_bare(JNIEnv* env, jdoubleArray items, jint rows, jint columns) {
  static const BareObjects& objects = *new BareObjects(look_up_bare());
  if (!objects.score || !objects.empty || !objects.float64) return nullptr;
  PyRef shape = PyRef::steal(Py_BuildValue("(ii)", rows, columns));
  PyRef array = PyRef::steal(shape ? PyObject_CallFunctionObjArgs(objects.empty.get(), shape.get(),
                                                                  objects.float64.get(), nullptr)
                                   : nullptr);
  if (!array) return nullptr;
  {
    PyBuffer in(array.get(), PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
    const size_t bytes = static_cast<size_t>(rows) * static_cast<size_t>(columns) * sizeof(jdouble);
    if (!in.ok() || static_cast<size_t>(in.view().len) != bytes ||
        static_cast<size_t>(env->GetArrayLength(items)) * sizeof(jdouble) < bytes) {
      return nullptr;
    }
    void* data = env->GetPrimitiveArrayCritical(items, nullptr);
    if (data == nullptr) return nullptr;
    std::memcpy(in.view().buf, data, bytes);
    env->ReleasePrimitiveArrayCritical(items, data, JNI_ABORT);
  }
  PyRef scores = PyRef::steal(PyObject_CallFunctionObjArgs(objects.score.get(), array.get(), nullptr));
  if (!scores) return nullptr;
  PyBuffer out(scores.get(), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
  if (!out.ok() || out.view().ndim != 1 || out.view().itemsize != sizeof(jdouble) ||
      std::strcmp(out.view().format, "d") != 0) {
    return nullptr;
  }
  const auto count = static_cast<jsize>(out.view().shape[0]);
  jdoubleArray result = env->NewDoubleArray(count);
  if (result == nullptr) return nullptr;
  env->SetDoubleArrayRegion(result, 0, count, static_cast<const jdouble*>(out.view().buf));
  return result;
}

jdoubleArray JNICALL bare_batch(JNIEnv* env, jclass, jdoubleArray items, jint rows,
                                jint columns) {
  const int32_t token = py_enterCall();
  if (token == 0) return nullptr;
  jdoubleArray result = score_bare(env, items, rows, columns);
  if (result == nullptr) PyErr_Clear();
  py_leaveCall(token);
  return result;
}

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
    m.bare_batch_nanos = m.env->GetStaticMethodID(m.bench, "bareBatchNanos", "(II)J");
    check_jni(m.env, "ModelBench's methods");
    JNINativeMethod bare{const_cast<char*>("bareBatch"), const_cast<char*>("([DII)[D"),
                         reinterpret_cast<void*>(&bare_batch)};
    m.env->RegisterNatives(m.bench, &bare, 1);
    check_jni(m.env, "ModelBench.bareBatch");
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

// The venv's plain python serving model_rates.py's loops ("row N", "batch N
// B") on `core`: one child process for the whole run, warmed up once.
class PlainPython {
 public:
  explicit PlainPython(int core) {
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) fail("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    std::vector<std::string> variables = {"PYTHONPATH=" XAN_BENCH_SKLEARN_MODEL_DIR};
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (std::string(*variable).rfind("PYTHONPATH=", 0) != 0) variables.emplace_back(*variable);
    }
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(&variable[0]);
    envp.push_back(nullptr);
    std::string core_text = std::to_string(core);
    std::string program = XAN_BENCH_VENV "/bin/python";
    std::string flag = "-B";
    std::string script = XAN_BENCH_MODEL_DIR "/model_rates.py";
    std::string mode = "serve";
    char* argv[] = {&program[0], &flag[0], &script[0], &mode[0], &core_text[0], nullptr};
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    if (spawned != 0) fail("posix_spawn");
    to_ = fdopen(to_child[1], "w");
    from_ = fdopen(from_child[0], "r");
    if (to_ == nullptr || from_ == nullptr) fail("fdopen");
  }
  ~PlainPython() {
    std::fclose(to_);  // its stdin ends: it exits
    std::fclose(from_);
    waitpid(pid_, nullptr, 0);
  }
  PlainPython(const PlainPython&) = delete;
  PlainPython& operator=(const PlainPython&) = delete;

  // Seconds of the loop `loop` names, as the child prints them.
  double seconds(const std::string& loop) {
    long long nanos = -1;
    if (std::fprintf(to_, "%s\n", loop.c_str()) < 0 || std::fflush(to_) != 0 ||
        std::fscanf(from_, "%lld", &nanos) != 1 || nanos <= 0) {
      fail(loop.c_str());
    }
    return nanos / 1e9;
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "plain python (%s) failed: %s\n", XAN_BENCH_VENV "/bin/python", what);
    std::abort();
  }

  pid_t pid_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// The core that the calling thread and the plain python share: the last of
// the benchmark's mask.
int shared_core() {
  const std::vector<int> cores = xanbench::thread_cores();
  return cores.empty() ? -1 : cores.back();
}

PlainPython& plain_python() {
  static PlainPython made(shared_core());
  return made;
}

// ---- comparison 1: plain, embedded and through the API, rows and batches

constexpr int kVariants = 7;

// Seconds of block `variant` (0-5: plain, embedded and java rows, then
// batches; 6: batches through the bare binding).
double block_seconds(Model& m, int variant) {
  const std::string rows = "row " + std::to_string(kRowBlock);
  const std::string batches =
      "batch " + std::to_string(kBatchBlock) + " " + std::to_string(kBatchSize);
  switch (variant) {
    case 0: return plain_python().seconds(rows);
    case 1: return java_seconds(m, m.embedded_row_nanos, kRowBlock);
    case 2: return java_seconds(m, m.row_nanos, kRowBlock);
    case 3: return plain_python().seconds(batches);
    case 4: return java_seconds(m, m.embedded_batch_nanos, kBatchBlock, kBatchSize);
    case 5: return java_seconds(m, m.batch_nanos, kBatchBlock, kBatchSize);
    default: return java_seconds(m, m.bare_batch_nanos, kBatchBlock, kBatchSize);
  }
}

void scoring(benchmark::State& state) {
  Model& m = model();
  const int core = shared_core();
  // Threads the runtime started (numpy's among them) keep their own masks.
  xanbench::PinnedTo pinned(core >= 0 ? std::vector<int>{core} : xanbench::thread_cores());
  static int turn = 0;
  for (auto _ : state) {
    double seconds[kVariants] = {};
    const auto started = Clock::now();
    for (int round = 0; round < kRounds; ++round, ++turn) {
      for (int k = 0; k < kVariants; ++k) {
        const int variant = (turn + k) % kVariants;
        seconds[variant] += block_seconds(m, variant);
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    const double plain_row = seconds[0], embedded_row = seconds[1], java_row = seconds[2];
    const double plain_batch = seconds[3], embedded_batch = seconds[4], java_batch = seconds[5];
    const double bare_batch = seconds[6];
    constexpr double kAllRows = static_cast<double>(kRounds) * kRowBlock;
    constexpr double kBatches = static_cast<double>(kRounds) * kBatchBlock;
    constexpr double kBatchRows = kBatches * kBatchSize;
    state.counters["plain_row_per_s"] = kAllRows / plain_row;
    state.counters["embedded_row_per_s"] = kAllRows / embedded_row;
    state.counters["java_row_per_s"] = kAllRows / java_row;
    state.counters["java_row/plain_row"] = plain_row / java_row;
    state.counters["embedded_row/plain_row"] = plain_row / embedded_row;
    state.counters["plain_us_per_row"] = plain_row * 1e6 / kAllRows;
    state.counters["python_us_per_row"] = embedded_row * 1e6 / kAllRows;
    state.counters["jni_us_per_row"] = (java_row - embedded_row) * 1e6 / kAllRows;
    state.counters["plain_batch_rows_per_s"] = kBatchRows / plain_batch;
    state.counters["embedded_batch_rows_per_s"] = kBatchRows / embedded_batch;
    state.counters["java_batch_rows_per_s"] = kBatchRows / java_batch;
    state.counters["java_batch/plain_batch"] = plain_batch / java_batch;
    state.counters["embedded_batch/plain_batch"] = plain_batch / embedded_batch;
    state.counters["plain_us_per_batch"] = plain_batch * 1e6 / kBatches;
    state.counters["python_us_per_batch"] = embedded_batch * 1e6 / kBatches;
    state.counters["jni_us_per_batch"] = (java_batch - embedded_batch) * 1e6 / kBatches;
    state.counters["bare_batch/plain_batch"] = plain_batch / bare_batch;
    state.counters["java_batch/bare_batch"] = bare_batch / java_batch;
    state.counters["bare_jni_us_per_batch"] = (bare_batch - embedded_batch) * 1e6 / kBatches;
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
    const double plain_row = plain_python().seconds("row " + std::to_string(kRows));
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
  // Warm-up: numpy and scikit-learn settle, and the JIT compiles the Java side, the timing
  // loops themselves too. A loop called once per block is called too seldom, and loops too
  // few times, for the JIT's thresholds: left alone it would run interpreted (while the bare
  // variant's, with its inner copy loop, gets compiled), and the interpreter's cost between
  // model runs would count against the API.
  for (int i = 0; i < kWarmUpCalls; ++i) {
    java_seconds(m, m.row_nanos, kWarmUpLoops);
    java_seconds(m, m.batch_nanos, kWarmUpLoops, kBatchSize);
    java_seconds(m, m.bare_batch_nanos, kWarmUpLoops, kBatchSize);
  }
  plain_python().seconds("row 10");  // its process starts, its loops warm up
  plain_python().seconds("batch 10 " + std::to_string(kBatchSize));
  xanbench::register_timed_block("model_scoring", scoring);
  xanbench::register_timed_block("model_scoring_on_call_thread", call_thread);
  xanbench::MedianReporter reporter;
  xanbench::run_for_medians(reporter);
  const auto print = xanbench::median_printer(reporter);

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
  print("bare_batch/plain_batch", "  a bare binding (the least a JNI caller pays) / plain python", "");
  print("bare_jni_us_per_batch", "  us per batch: its JNI side (bare - embedded loop)", "");
  print("java_batch/bare_batch", "  Java API / the bare binding", "");
  print("handed_plain_row_per_s", "call thread: plain python in that run (rows/s)", "");
  print("handed_1t_row_per_s", "  one row per call, 1 caller (rows/s)", "");
  print("handed_1t/plain_row", "    / plain python", "");
  print("handed_8t_row_per_s", "  one row per call, 8 callers (rows/s)", "");
  print("handed_8t/plain_row", "    / plain python", "");
  return 0;
}
