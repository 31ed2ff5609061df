// SPDX-License-Identifier: Apache-2.0
// The interpreter pool through its C++ interface: calls from many threads on
// interpreters that each have their own lock, their isolation, the refusal of
// extension modules that cannot live in a sub-interpreter, stops and restarts.
// Below CPython 3.13 only the refusal to start runs.
#include <Python.h>
#include <gtest/gtest.h>
#include <jni.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/interpreter_pool.h"
#include "jni/local_ref.h"
#include "py/py_ref.h"
#include "support/jvm.h"
#include "support/python_test.h"
#include "support/scratch_dir.h"
#include "xanpy.h"

namespace {

using xanpy::LocalRef;
using xanpy::PooledCall;
using xanpy::PyRef;
using xantest::current_thread_state;

constexpr int kInterpreters = 4;
constexpr char kModel[] = "xan_pool_model";

TEST(PoolStart, BeforeCPython313IsRefusedSayingToUseOneInterpreter) {
#if PY_VERSION_HEX >= 0x030D0000
  GTEST_SKIP() << "CPython " PY_VERSION " runs the pool";
#endif
  ASSERT_EQ(py_initialize(), 1);
  std::string error;
  EXPECT_FALSE(xanpy::start_pool(2, {}, &error));
  EXPECT_NE(error.find("3.13"), std::string::npos) << error;
  EXPECT_NE(error.find("interpreters = 1"), std::string::npos) << error;
  EXPECT_EQ(xanpy::pool_size(), 0);
  {
    PooledCall call;
    EXPECT_FALSE(call.entered());
    EXPECT_EQ(call.interpreter_index(), -1);
  }
  EXPECT_TRUE(xanpy::stop_pool());
  EXPECT_EQ(py_finalize(), 0);
}

#if PY_VERSION_HEX >= 0x030D0000

bool exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// The virtual environment's site-packages, or "" when the build made none.
std::string venv_site_packages() {
  const std::string dir = std::string(XAN_TEST_VENV) + "/lib/python" +
                          std::to_string(PY_MAJOR_VERSION) + "." +
                          std::to_string(PY_MINOR_VERSION) + "/site-packages";
  return exists(dir + "/numpy") ? dir : std::string();
}

// Runs fn(t) on `count` threads at once and joins them.
template <typename Fn>
void on_threads(int count, Fn fn) {
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) threads.emplace_back(fn, t);
  for (std::thread& thread : threads) thread.join();
}

// Lets `count` threads on only when all of them have arrived.
class Barrier {
 public:
  explicit Barrier(int count) : left_(count) {}
  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--left_ == 0) {
      all_.notify_all();
      return;
    }
    all_.wait(lock, [this] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  int left_;
};

// One thread that runs what it is given, one thing at a time, for as long as
// the object lives.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Runs fn on the worker's thread and returns what it returned.
  template <typename Fn>
  auto run(Fn fn) -> decltype(fn()) {
    decltype(fn()) result{};
    std::unique_lock<std::mutex> lock(mutex_);
    task_ = [&] { result = fn(); };
    changed_.notify_all();
    changed_.wait(lock, [this] { return !task_; });
    return result;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return done_ || task_; });
      if (done_) return;
      task_();
      task_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> task_;
  bool done_ = false;
  std::thread thread_;
};

// ---- Inside an entered PooledCall: the calling thread holds its interpreter.

// xan_pool_model.<function>(*args); a new reference, or nullptr with the error set.
PyObject* call_model(const char* function, PyObject* args) {
  bool import_failed = false;
  PyObject* callable = xanpy::pool_attribute(kModel, sizeof(kModel) - 1, function,
                                             std::strlen(function), &import_failed);
  if (callable == nullptr) return nullptr;
  return PyObject_Call(callable, args, nullptr);
}

// The value of a Python expression as text ("<error: ...>" when it raises).
std::string eval_text(const std::string& expression) {
  PyRef globals = PyRef::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyRef value = PyRef::steal(PyRun_String(expression.c_str(), Py_eval_input, globals.get(), globals.get()));
  PyRef text = PyRef::steal(value ? PyObject_Str(value.get()) : nullptr);
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Print();
    return "<error: " + expression + ">";
  }
  return utf8;
}

// ascii() of an object.
std::string ascii_of(PyObject* value) {
  PyRef text = PyRef::steal(PyObject_ASCII(value));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<ascii() failed>";
  }
  return utf8;
}

// xan_pool_model.count() as a number (-1 on error).
long model_count() {
  PyRef args = PyRef::steal(PyTuple_New(0));
  PyRef result = PyRef::steal(call_model("count", args.get()));
  if (!result) {
    PyErr_Print();
    return -1;
  }
  return PyLong_AsLong(result.get());
}

// ---- One pooled call, whole.

struct Counted {
  int index = -1;  // the interpreter; -1: refused
  long count = -1;
};

Counted count_on_pool() {
  PooledCall call;
  if (!call.entered()) return {};
  return Counted{call.interpreter_index(), model_count()};
}

// The text of `expression` evaluated on the pool ("<refused>" when no call could enter).
std::string eval_on_pool(const std::string& expression) {
  PooledCall call;
  if (!call.entered()) return "<refused>";
  return eval_text(expression);
}

// The main interpreter runs (no lock held); the pool is started by the case.
class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(py_initialize(), 1);
  }
  void TearDown() override {
    EXPECT_EQ(py_finalize(), 0);
    EXPECT_EQ(xanpy::pool_size(), 0);
  }

  void start(int count, std::vector<std::string> dirs = {XAN_POOL_PKGS}) {
    std::string error;
    ASSERT_TRUE(xanpy::start_pool(count, dirs, &error)) << error;
    ASSERT_EQ(xanpy::pool_size(), count);
  }
};

TEST_F(Pool, StartIsRefusedWithAReason) {
  std::string error;
  EXPECT_FALSE(xanpy::start_pool(0, {}, &error));
  EXPECT_NE(error.find("at least 1"), std::string::npos) << error;
  start(2);
  EXPECT_FALSE(xanpy::start_pool(2, {}, &error));
  EXPECT_NE(error.find("runs already"), std::string::npos) << error;
  EXPECT_EQ(xanpy::pool_size(), 2);
  ASSERT_EQ(py_finalize(), 0);
  EXPECT_FALSE(xanpy::start_pool(2, {}, &error));
  EXPECT_NE(error.find("does not run"), std::string::npos) << error;
  EXPECT_FALSE(PooledCall().entered());
}

// The JVM first, as in a service: the interpreter's start remembers its
// signal handlers, which every call puts back if Python replaced them.
class PoolInJvm : public Pool {
 protected:
  void SetUp() override {
    ASSERT_NE(xantest::jvm(), nullptr);
    Pool::SetUp();
  }
};

// Java maps in, through the pool, Java maps out, from 16 threads at once: each
// result is the one its own input gives.
TEST_F(PoolInJvm, SixteenJavaThreadsGetTheResultsOfTheirOwnInputs) {
  constexpr int kThreads = 16;
  constexpr int kCalls = 400;
  start(kInterpreters);
  static const char* const features[] = {"age",           "income",           "debt_ratio",
                                         "late_payments", "years_at_address", "has_guarantor"};
  // xan_pool_model.score
  static const double weights[3][6] = {{0.02, 0.00001, -1.5, -0.4, 0.05, 0.8},
                                       {-0.01, 0.000005, 0.7, 0.3, -0.02, -0.1},
                                       {-0.03, -0.00002, 2.1, 0.6, -0.04, -0.9}};
  static const double bias[3] = {0.1, -0.2, 0.3};
  static const char* const labels[3] = {"approve", "review", "decline"};

  std::atomic<int> wrong{0};
  std::atomic<int> refused{0};
  std::mutex seen_mutex;
  std::set<int> seen;
  on_threads(kThreads, [&](int t) {
    std::set<int> mine;
    {
      JNIEnv* env = xantest::jvm_env();
      LocalRef<jclass> map_class(env, env->FindClass("java/util/HashMap"));
      LocalRef<jclass> double_class(env, env->FindClass("java/lang/Double"));
      ASSERT_FALSE(env->ExceptionCheck());
      jmethodID map_init = env->GetMethodID(map_class.get(), "<init>", "()V");
      jmethodID put = env->GetMethodID(map_class.get(), "put",
                                       "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
      jmethodID get = env->GetMethodID(map_class.get(), "get", "(Ljava/lang/Object;)Ljava/lang/Object;");
      jmethodID value_of = env->GetStaticMethodID(double_class.get(), "valueOf", "(D)Ljava/lang/Double;");
      jmethodID double_value = env->GetMethodID(double_class.get(), "doubleValue", "()D");
      ASSERT_FALSE(env->ExceptionCheck());
      for (int i = 0; i < kCalls; ++i) {
        double values[6];
        LocalRef<jobject> input(env, env->NewObject(map_class.get(), map_init));
        ASSERT_FALSE(env->ExceptionCheck());
        for (int f = 0; f < 6; ++f) {
          values[f] = 1.0 + t * 10.0 + i * 0.25 + f;
          LocalRef<jstring> key(env, env->NewStringUTF(features[f]));
          ASSERT_FALSE(env->ExceptionCheck());
          LocalRef<jobject> boxed(env, env->CallStaticObjectMethod(double_class.get(), value_of, values[f]));
          ASSERT_FALSE(env->ExceptionCheck());
          LocalRef<jobject> old(env, env->CallObjectMethod(input.get(), put, key.get(), boxed.get()));
          ASSERT_FALSE(env->ExceptionCheck());
        }
        LocalRef<jobject> output(env, nullptr);
        {
          PooledCall call;
          if (!call.entered()) {
            ++refused;
            continue;
          }
          mine.insert(call.interpreter_index());
          PyRef args = PyRef::steal(ConvertJhmapToPydict(env, input.get()));
          PyRef tuple = PyRef::steal(args ? PyTuple_Pack(1, args.get()) : nullptr);
          PyRef result = PyRef::steal(tuple ? call_model("score", tuple.get()) : nullptr);
          if (!result) {
            PyErr_Print();
            ++wrong;
            continue;
          }
          output.reset(ConvertPydictToJhmap(env, result.get()));
        }
        ASSERT_FALSE(env->ExceptionCheck());
        for (int label = 0; label < 3; ++label) {
          double expected = 0;
          for (int f = 0; f < 6; ++f) expected += weights[label][f] * values[f];
          expected += bias[label];
          LocalRef<jstring> key(env, env->NewStringUTF(labels[label]));
          ASSERT_FALSE(env->ExceptionCheck());
          LocalRef<jobject> boxed(env, env->CallObjectMethod(output.get(), get, key.get()));
          ASSERT_FALSE(env->ExceptionCheck());
          const double got = boxed ? env->CallDoubleMethod(boxed.get(), double_value) : -1e300;
          ASSERT_FALSE(env->ExceptionCheck());
          // sum() of floats rounds differently from 3.12 on: compare closely, not exactly.
          if (std::fabs(got - expected) > 1e-12 * (1 + std::fabs(expected))) ++wrong;
        }
      }
    }  // local references gone before the thread leaves the JVM
    xantest::jvm()->DetachCurrentThread();
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.insert(mine.begin(), mine.end());
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3}));
}

// Each interpreter has its own modules and its own sys: a module-level counter
// counts only the calls of its interpreter, a mark set in one is seen nowhere
// else, and each has the module directory on its path once.
TEST_F(Pool, NothingOfOneInterpreterIsSeenInAnother) {
  start(kInterpreters);
  Barrier all_held(kInterpreters);
  Barrier all_seen(kInterpreters);
  std::vector<std::string> seen(kInterpreters);
  on_threads(kInterpreters, [&](int t) {
    PooledCall call;
    ASSERT_TRUE(call.entered());
    const std::string mark = "t" + std::to_string(t);
    for (int i = 0; i < t + 1; ++i) model_count();
    PyRun_SimpleString(("import sys; sys.xan_mark = '" + mark + "'").c_str());
    all_held.arrive_and_wait();  // every interpreter held at once: each thread has its own
    seen[t] = eval_text("(__import__('sys').xan_mark, __import__('xan_pool_model').calls,"
                        " __import__('sys').path.count('" XAN_POOL_PKGS "'))");
    all_seen.arrive_and_wait();
  });
  for (int t = 0; t < kInterpreters; ++t) {
    EXPECT_EQ(seen[t], "('t" + std::to_string(t) + "', " + std::to_string(t + 1) + ", 1)");
  }
  PyGILState_STATE gil = PyGILState_Ensure();
  EXPECT_EQ(PyRun_SimpleString("import sys; assert not hasattr(sys, 'xan_mark')\n"
                               "assert 'xan_pool_model' not in sys.modules"), 0);
  PyGILState_Release(gil);
}

// Under load, every interpreter's counter goes 1, 2, 3... over the calls it
// served, and a thread calling alone keeps its interpreter.
TEST_F(Pool, ModuleCountersCountTheCallsOfTheirOwnInterpreter) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 300;
  start(kInterpreters);
  std::mutex mutex;
  std::map<int, std::vector<long>> counts;  // interpreter -> the counts it returned
  on_threads(kThreads, [&](int) {
    std::map<int, std::vector<long>> mine;
    for (int i = 0; i < kCalls; ++i) {
      const Counted counted = count_on_pool();
      mine[counted.index].push_back(counted.count);
    }
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [index, values] : mine) counts[index].insert(counts[index].end(), values.begin(), values.end());
  });
  ASSERT_EQ(counts.count(-1), 0u) << "calls were refused";
  size_t total = 0;
  for (auto& [index, values] : counts) {
    std::sort(values.begin(), values.end());
    for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], static_cast<long>(i + 1)) << index;
    total += values.size();
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kCalls));

  const Counted first = count_on_pool();
  for (int i = 1; i <= 20; ++i) {
    const Counted next = count_on_pool();
    EXPECT_EQ(next.index, first.index);
    EXPECT_EQ(next.count, first.count + i);
  }
}

// An extension module that cannot be loaded in a sub-interpreter, imported
// directly or by a module that needs it, and what the error must name.
struct RefusedCase {
  const char* name;
  const char* module;
  const char* extension;  // the start of the refused extension module's name
  bool needs_venv;
};

// The case's pool of 2: the fixture modules, and numpy's venv where the case
// needs it (skipped, saying why, when the build made none).
class PoolRefusal : public Pool, public ::testing::WithParamInterface<RefusedCase> {
 protected:
  void SetUp() override {
    Pool::SetUp();
    dirs_ = {XAN_POOL_PKGS};
    if (GetParam().needs_venv) {
      const std::string site = venv_site_packages();
      if (site.empty()) GTEST_SKIP() << "no numpy in " XAN_TEST_VENV " (scripts/setup.sh makes it)";
      dirs_.push_back(site);
    }
    start(2, dirs_);
  }

  std::vector<std::string> dirs_;
};

TEST_P(PoolRefusal, ImportErrorNamesTheModuleAndSaysToUseOneInterpreter) {
  const RefusedCase& c = GetParam();
  PooledCall call;
  ASSERT_TRUE(call.entered());
  for (int attempt = 0; attempt < 2; ++attempt) {  // nothing cached by the failure
    EXPECT_EQ(xanpy::pool_import(c.module, std::strlen(c.module)), nullptr);
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_ImportError));
    PyRef error = PyRef::steal(PyErr_GetRaisedException());
    const std::string text = ascii_of(error.get());
    EXPECT_NE(text.find(std::string("'") + c.module + "'"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("extension module ") + c.extension), std::string::npos) << text;
    EXPECT_NE(text.find("interpreters = 1"), std::string::npos) << text;
    PyRef cause = PyRef::steal(PyException_GetCause(error.get()));
    ASSERT_TRUE(cause);
    EXPECT_TRUE(PyErr_GivenExceptionMatches(cause.get(), PyExc_ImportError));
    PyRef name = PyRef::steal(PyObject_GetAttrString(error.get(), "name"));
    EXPECT_EQ(ascii_of(name.get()), std::string("'") + c.module + "'");
  }
  // The interpreter goes on serving: what can load, loads.
  EXPECT_NE(xanpy::pool_import("json", 4), nullptr);
  EXPECT_EQ(model_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Extensions, PoolRefusal,
    testing::Values(RefusedCase{"single_phase", "xan_ext", "xan_ext", false},
                    RefusedCase{"needed_by_a_module", "xan_pool_uses_ext", "xan_ext", false},
                    RefusedCase{"numpy", "numpy", "numpy", true}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// A refused import leaves nothing behind that would trouble the process
// later: the interpreter restarts and imports the module itself.
TEST_P(PoolRefusal, TheModuleStillImportsInTheMainInterpreterAfterARestart) {
  const RefusedCase& c = GetParam();
  {
    PooledCall call;
    ASSERT_TRUE(call.entered());
    EXPECT_EQ(xanpy::pool_import(c.module, std::strlen(c.module)), nullptr);
    PyErr_Clear();
  }
  ASSERT_EQ(py_finalize(), 0);
  ASSERT_EQ(py_isInitialized(), 0) << "the refused module counted as imported in the main interpreter";
  ASSERT_EQ(py_initialize(), 1);
  PyGILState_STATE gil = PyGILState_Ensure();
  for (const std::string& dir : dirs_) {
    EXPECT_EQ(PyRun_SimpleString(("import sys; sys.path.append('" + dir + "')").c_str()), 0);
  }
  EXPECT_NE(py_importModule(c.module, std::strlen(c.module)), nullptr);
  PyErr_Print();
  PyGILState_Release(gil);
}

// Standard modules, those with C parts that crash sub-interpreters of some
// CPython versions included (datetime's on 3.13.0; decimal's, hashlib's,
// ssl's, asyncio's on 3.12), import in every interpreter of each of two pools
// one after the other, both interpreters at once.
TEST_F(Pool, StandardModulesImportInEveryInterpreterOfEachPool) {
  static const char* const modules[] = {
      "datetime", "decimal", "fractions", "statistics", "hashlib", "hmac",    "secrets",
      "uuid",     "json",    "asyncio",   "sqlite3",    "ssl",     "random",  "re",
      "struct",   "zlib",    "pickle",    "math",       "csv",     "zoneinfo", "logging",
      "concurrent.futures",  "xml.etree.ElementTree",   "unicodedata"};
  for (int round = 0; round < 2; ++round) {
    start(2);
    Barrier both(2);
    on_threads(2, [&](int) {
      PooledCall call;
      ASSERT_TRUE(call.entered());
      both.arrive_and_wait();  // both interpreters held: each imports for itself
      for (const char* name : modules) {
        EXPECT_NE(xanpy::pool_import(name, std::strlen(name)), nullptr) << name;
        if (PyErr_Occurred()) PyErr_Print();
      }
    });
    ASSERT_TRUE(xanpy::stop_pool());
  }
}

// A stop while 8 threads call on 4 interpreters: the calls in flight finish
// with their results, the waiting and later ones are refused, nothing is left.
class PoolStop : public Pool, public ::testing::WithParamInterface<bool> {};

TEST_P(PoolStop, WaitsForTheCallsInFlightAndRefusesTheRest) {
  const bool through_py_finalize = GetParam();
  constexpr int kThreads = 8;
  start(kInterpreters);
  std::atomic<int> entered{0};
  std::atomic<int> wrong{0};
  std::atomic<bool> stopped{false};
  std::atomic<int> entered_after_stop{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      for (;;) {
        const bool after_stop = stopped.load();
        PooledCall call;
        if (!call.entered()) break;
        if (after_stop) ++entered_after_stop;
        ++entered;
        PyRef args = PyRef::steal(Py_BuildValue("(d)", 0.0005));
        PyRef result = PyRef::steal(call_model("spin", args.get()));
        if (!result || PyLong_AsLong(result.get()) < 1) ++wrong;
        PyErr_Clear();
      }
    });
  }
  // The thread that started the interpreter stops it: CPython 3.13 finalises
  // with the starting thread's state whichever thread asks.
  while (entered.load() < 200) std::this_thread::yield();
  if (through_py_finalize) {
    EXPECT_EQ(py_finalize(), 0);
  } else {
    EXPECT_TRUE(xanpy::stop_pool());
  }
  stopped = true;
  for (std::thread& caller : callers) caller.join();
  EXPECT_GE(entered.load(), 200);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(entered_after_stop.load(), 0);
  EXPECT_EQ(xanpy::pool_size(), 0);
  EXPECT_FALSE(PooledCall().entered());
  EXPECT_EQ(py_isInitialized(), through_py_finalize ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(By, PoolStop, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "py_finalize" : "stop_pool");
                         });

// More threads than interpreters, each calling again as soon as its call
// returns: every thread gets its turns, whether a call is shorter than the
// time a waiting caller polls before it sleeps (0 s) or longer (2 ms).
class PoolTurns : public Pool, public ::testing::WithParamInterface<double> {};

TEST_P(PoolTurns, EveryThreadGetsItsTurnsWhileTheOthersCallBackToBack) {
  constexpr int kThreads = 8;
  constexpr int kTurns = 3;
  const double seconds = GetParam();
  start(2);
  std::atomic<int> turns[kThreads] = {};
  std::atomic<int> behind{kThreads};  // threads with fewer than kTurns calls
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      while (!done.load()) {
        {
          PooledCall call;
          if (!call.entered()) {
            ++wrong;
            return;
          }
          PyRef args = PyRef::steal(Py_BuildValue("(d)", seconds));
          PyRef result = PyRef::steal(call_model("spin", args.get()));
          if (!result || PyLong_AsLong(result.get()) < 1) ++wrong;
          PyErr_Clear();
        }
        if (turns[t].fetch_add(1) + 1 == kTurns) --behind;
      }
    });
  }
  // A thread left without turns would wait as long as the others call: the
  // bound only ends the case.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (behind.load() > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string counts;
  for (const std::atomic<int>& count : turns) counts += " " + std::to_string(count.load());
  EXPECT_EQ(behind.load(), 0) << "calls per thread:" << counts;
  done = true;
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(xanpy::stop_pool());
}

INSTANTIATE_TEST_SUITE_P(By, PoolTurns, testing::Values(0.0, 0.002),
                         [](const testing::TestParamInfo<double>& info) {
                           return std::string(info.param > 0 ? "long_calls" : "short_calls");
                         });

// More threads than interpreters calling back to back, so that turns end and
// the interpreters pass from thread to thread, each call giving the
// interpreter's lock up for a moment (as C code that releases it does), two of
// the threads asking for interpreter 1 every time (as calls on an object that
// lives there do): each interpreter serves one call at a time, and those
// asking for interpreter 1 always get it.
TEST_F(Pool, InterpretersPassingFromThreadToThreadServeOneCallAtATime) {
  constexpr int kAny = 6;      // threads that take any interpreter
  constexpr int kWanting = 2;  // threads that ask for interpreter 1
  constexpr int kCalls = 300;  // each: about 50 ms in all, many turns
  start(2);
  std::atomic<int> inside[2] = {};
  std::atomic<int> overlaps{0};
  std::atomic<int> elsewhere{0};  // calls asking for interpreter 1 that got another
  std::atomic<int> failed{0};
  on_threads(kAny + kWanting, [&](int t) {
    const int wanted = t < kAny ? -1 : 1;
    for (int i = 0; i < kCalls; ++i) {
      PooledCall call(wanted);
      if (!call.entered()) {
        ++failed;
        return;
      }
      if (wanted >= 0 && call.interpreter_index() != wanted) ++elsewhere;
      std::atomic<int>& in = inside[call.interpreter_index()];
      if (in.fetch_add(1) != 0) ++overlaps;
      if (model_count() < 1) ++failed;
      Py_BEGIN_ALLOW_THREADS
      std::this_thread::sleep_for(std::chrono::microseconds(10));
      Py_END_ALLOW_THREADS
      in.fetch_sub(1);
    }
  });
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(elsewhere.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(xanpy::stop_pool());
}

// Two callers asleep, each waiting for its own interpreter (as calls on an
// object that lives there do), the interpreters freed in either order: each
// caller gets its interpreter once it is free.
TEST_F(Pool, CallersWaitingForAGivenInterpreterEachGetItWhenItComesFree) {
  for (const std::vector<int>& freed_order : {std::vector<int>{1, 0}, std::vector<int>{0, 1}}) {
    SCOPED_TRACE("freed in the order " + std::to_string(freed_order[0]) + ", " +
                 std::to_string(freed_order[1]));
    start(2);
    std::mutex mutex;
    std::condition_variable changed;
    bool release[2] = {false, false};
    int holding = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        PooledCall call(i);
        EXPECT_EQ(call.interpreter_index(), i);
        std::unique_lock<std::mutex> lock(mutex);
        ++holding;
        changed.notify_all();
        changed.wait(lock, [&] { return release[i]; });
      });
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return holding == 2; });
    }
    std::atomic<int> entered[2] = {-1, -1};
    std::atomic<int> finished{0};
    bool leave = false;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        PooledCall call(i);
        entered[i] = call.interpreter_index();
        ++finished;
        // Held until both are in: its give_back would wake the other.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return leave; });
      });
      // Asleep by then (a waiting caller polls for microseconds), the first one first.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int i : freed_order) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        release[i] = true;
      }
      changed.notify_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (finished.load() < 2 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(finished.load(), 2) << "a caller still sleeps with its interpreter free";
    {
      std::lock_guard<std::mutex> lock(mutex);
      leave = true;  // the give_back of the one in wakes the other, so that the case ends
    }
    changed.notify_all();
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(entered[0].load(), 0);
    EXPECT_EQ(entered[1].load(), 1);
    ASSERT_TRUE(xanpy::stop_pool());
  }
}

// Stop and start the pool, then stop the interpreter with the pool running and
// start both again: each start brings fresh interpreters, and a thread that
// called before gets thread states of the new ones.
TEST_F(Pool, RestartsWithFreshInterpreters) {
  Worker other;  // a thread that calls under each pool in turn
  start(2);
  EXPECT_EQ(count_on_pool().count, 1);
  EXPECT_EQ(count_on_pool().count, 2);
  EXPECT_GE(other.run(count_on_pool).count, 1);
  ASSERT_TRUE(xanpy::stop_pool());
  EXPECT_EQ(count_on_pool().index, -1);
  EXPECT_EQ(other.run(count_on_pool).index, -1);

  start(2);
  EXPECT_EQ(count_on_pool().count, 1);
  EXPECT_EQ(other.run(count_on_pool).count, 1);  // first calls of threads go to the next interpreter in turn
  EXPECT_EQ(eval_on_pool("__import__('sys').path.count('" XAN_POOL_PKGS "')"), "1");
  ASSERT_EQ(py_finalize(), 0);  // the pool stops first
  EXPECT_EQ(xanpy::pool_size(), 0);
  EXPECT_EQ(count_on_pool().index, -1);

  ASSERT_EQ(py_initialize(), 1);
  start(2);
  EXPECT_EQ(count_on_pool().count, 1);
  EXPECT_GE(other.run(count_on_pool).count, 1);
}

// The thread states of threads that ended are deleted by the next call on
// their interpreter, so they do not pile up: left are the interpreter's first
// state and the calling thread's.
TEST_F(Pool, ThreadStatesOfEndedThreadsAreDeleted) {
  start(1);
  for (int t = 0; t < 5; ++t) {
    std::thread([] { EXPECT_GE(count_on_pool().count, 1); }).join();
  }
  PooledCall call;
  ASSERT_TRUE(call.entered());
  int states = 0;
  for (PyThreadState* s = PyInterpreterState_ThreadHead(PyInterpreterState_Get()); s != nullptr;
       s = PyThreadState_Next(s)) {
    ++states;
  }
  EXPECT_EQ(states, 2);
}

// A stop asked for inside a call on the pool could never wait that call out:
// it stops nothing, and the interpreter stays too.
TEST_F(Pool, StopFromInsideACallStopsNothing) {
  start(2);
  {
    PooledCall call;
    ASSERT_TRUE(call.entered());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(xanpy::stop_pool());
    EXPECT_EQ(py_finalize(), -2);  // refused before it reaches the pool
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("refused inside a call"), std::string::npos) << err;
    EXPECT_EQ(py_isInitialized(), 1);
    EXPECT_EQ(xanpy::pool_size(), 2);
    EXPECT_EQ(model_count(), 1);
  }
  EXPECT_TRUE(xanpy::stop_pool());
  EXPECT_EQ(xanpy::pool_size(), 0);
}

// A thread holding the main interpreter's lock (inside a call of its own)
// can call on the pool; a nested pooled call stays on the same interpreter;
// the thread holds the main lock again afterwards.
TEST_F(Pool, CallerHoldingTheMainLockGetsItBack) {
  start(2);
  PyGILState_STATE gil = PyGILState_Ensure();
  PyThreadState* main_state = current_thread_state();
  ASSERT_NE(main_state, nullptr);
  {
    PooledCall outer;
    ASSERT_TRUE(outer.entered());
    PyThreadState* pooled = current_thread_state();
    EXPECT_NE(PyThreadState_GetInterpreter(pooled), PyThreadState_GetInterpreter(main_state));
    EXPECT_EQ(model_count(), 1);
    {
      PooledCall inner;
      ASSERT_TRUE(inner.entered());
      EXPECT_EQ(inner.interpreter_index(), outer.interpreter_index());
      EXPECT_EQ(current_thread_state(), pooled);
      EXPECT_EQ(model_count(), 2);
    }
    EXPECT_EQ(current_thread_state(), pooled);
    EXPECT_EQ(model_count(), 3);
  }
  EXPECT_EQ(current_thread_state(), main_state);
  EXPECT_EQ(PyRun_SimpleString("import sys; assert 'xan_pool_model' not in sys.modules"), 0);
  PyGILState_Release(gil);
}

// A thread keeps its PyGILState state (the one the call guard keeps for it)
// through pooled calls, also one whose import of an extension module runs
// its initialisation in the main interpreter, as CPython does from 3.13.
TEST_F(Pool, CallsKeepTheThreadsRegisteredState) {
  start(2);
  PyThreadState* registered = PyGILState_GetThisThreadState();
  ASSERT_NE(registered, nullptr);  // the starting thread's
  {
    PooledCall call;
    ASSERT_TRUE(call.entered());
    EXPECT_EQ(PyGILState_GetThisThreadState(), registered);  // not the pool's state
    EXPECT_NE(xanpy::pool_import("json", 4), nullptr);
    EXPECT_NE(xanpy::pool_import("_struct", 7), nullptr);
  }
  EXPECT_EQ(PyGILState_GetThisThreadState(), registered);
  {
    xanpy::PyCall main_call;
    ASSERT_TRUE(main_call.entered());
    EXPECT_EQ(current_thread_state(), registered);
  }
  EXPECT_EQ(current_thread_state(), nullptr);
}

// Inside a pooled call the call guard refuses the main interpreter (taking
// its lock over the pool's would abort the process); after it, it lets in.
TEST_F(Pool, TheCallGuardRefusesInsideAPooledCall) {
  start(1);
  {
    PooledCall call;
    ASSERT_TRUE(call.entered());
    EXPECT_TRUE(xanpy::in_pooled_call());
    const int32_t token = py_enterCall();
    EXPECT_EQ(token, 0);
    py_leaveCall(token);
    EXPECT_EQ(model_count(), 1);
  }
  EXPECT_FALSE(xanpy::in_pooled_call());
  xanpy::PyCall main_call;
  EXPECT_TRUE(main_call.entered());
}

// Python threads may run in an interpreter of the pool, daemon threads may
// not (one still running would be fatal when the interpreter ends); the stop
// waits for the others.
TEST_F(Pool, StopWaitsForThePythonThreadsOfItsInterpreters) {
  start(2);
  const xantest::ScratchDir dir("xan-pool-");
  ASSERT_FALSE(dir.path().empty());
  const std::string done = dir.path() + "/done";
  {
    PooledCall call;
    ASSERT_TRUE(call.entered());
    PyRef daemon = PyRef::steal(Py_BuildValue("(sdO)", done.c_str(), 0.0, Py_True));
    EXPECT_EQ(PyRef::steal(call_model("start_thread", daemon.get())).get(), nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_RuntimeError));
    PyErr_Clear();
    PyRef plain = PyRef::steal(Py_BuildValue("(sdO)", done.c_str(), 0.3, Py_False));
    EXPECT_NE(PyRef::steal(call_model("start_thread", plain.get())).get(), nullptr);
  }
  EXPECT_FALSE(exists(done));
  ASSERT_TRUE(xanpy::stop_pool());
  EXPECT_TRUE(exists(done));
}

// What the cache of an interpreter holds goes with it: an object that only the
// cache still holds ends when the pool stops.
TEST_F(Pool, StopDropsWhatTheCacheHolds) {
  start(1);
  const xantest::ScratchDir dir("xan-pool-");
  ASSERT_FALSE(dir.path().empty());
  const std::string dropped = dir.path() + "/dropped";
  {
    PooledCall call;
    ASSERT_TRUE(call.entered());
    PyRef path = PyRef::steal(Py_BuildValue("(s)", dropped.c_str()));
    ASSERT_NE(PyRef::steal(call_model("keep_until_dropped", path.get())).get(), nullptr);
    bool import_failed = false;
    ASSERT_NE(xanpy::pool_attribute(kModel, sizeof(kModel) - 1, "kept", 4, &import_failed),
              nullptr);
    PyRef none = PyRef::steal(PyTuple_New(0));
    ASSERT_NE(PyRef::steal(call_model("forget_kept", none.get())).get(), nullptr);
  }
  EXPECT_FALSE(exists(dropped));
  ASSERT_TRUE(xanpy::stop_pool());
  EXPECT_TRUE(exists(dropped));
}

#endif  // PY_VERSION_HEX >= 0x030D0000

}  // namespace
