// SPDX-License-Identifier: Apache-2.0
// Sixteen Java threads calling into the library at once, each taking the
// interpreter lock around every request as callers do; then the stop from a
// thread that did not start the interpreter.
#include <Python.h>
#include <gtest/gtest.h>
#include <jni.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jni/local_frame.h"
#include "jni/local_ref.h"
#include "py/fetched_error.h"
#include "py/py_ref.h"
#include "stress/discarded_cout.h"
#include "support/jvm.h"
#include "xanpy.h"

namespace {

using xanpy::LocalFrame;
using xanpy::LocalRef;
using xanpy::PyRef;

constexpr int kThreads = 16;
constexpr int kOperations = 100000;  // in all, over every thread
constexpr int kPerThread = kOperations / kThreads;
static_assert(kPerThread * kThreads == kOperations, "the operations share out evenly");
// One thread starts only when the others have done this many, so that it
// first calls in while the interpreter is busy and its cache full.
constexpr int kLateThreadStartsAfter = kOperations / 4;
// Far beyond a normal run (seconds) yet below the CTest timeout.
constexpr auto kWatchdogLimit = std::chrono::seconds(240);

// Fixture modules that nothing has imported when the threads start, so the
// first requests for each race on different threads.
const char* const kFreshModules[] = {"xan_fresh_0", "xan_fresh_1", "xan_fresh_2", "xan_fresh_3",
                                     "xan_fresh_4", "xan_fresh_5", "xan_fresh_6", "xan_fresh_7",
                                     "xan_fresh_8", "xan_fresh_9"};

// Helpers in __main__. Failed imports print to a sink instead of the real
// stderr while the threads run; stress_same compares types as well as values.
const char* const kPythonHelpers = R"(
import sys
class StressSink:
    def __init__(self): self.writes = 0
    def write(self, text):
        self.writes += 1
        return len(text)
    def flush(self): pass
stress_stderr, sys.stderr = sys.stderr, StressSink()
def stress_same(a, b):
    if type(a) is not type(b): return False
    if type(a) is dict: return a.keys() == b.keys() and all(stress_same(a[k], b[k]) for k in a)
    if type(a) is list: return len(a) == len(b) and all(map(stress_same, a, b))
    return a == b
def stress_check_map(d, t, i):
    return stress_same(d, {'t': t, 'i': i, 'x': i + 0.5, 's': 't%d/%d\0\U0001F600' % (t, i),
                           'b': i % 2 == 0, 'c': 0xFFFF - i % 100, 'd': [float(t), float(-i)],
                           'n': [i, t], 'm': [[float(i)], [], [t + 0.25]], 'k': [[t], None],
                           'z': None})
def stress_check_matrix(m, t, i):
    return stress_same(m, [[float(t), float(i)], [], [i + 0.125]])
def stress_result(t, i):
    return {'t': t, 'i': i, 'big': -2**62 - i, 'x': i + 0.5, 's': 't%d/%d\0\U0001F600' % (t, i),
            'ok': i % 2 == 0, 'l': [float(t), i / 4], 'm': [[float(i)], [], [0.5, -1.5]],
            'd': {'t': t, 'none': None}}
)";

// Progress of one thread, read by the watchdog while it runs.
struct Progress {
  std::atomic<int> done{0};
  std::atomic<const char*> doing{"not started"};
  std::atomic<bool> waiting_for_lock{false};
};

// Takes the interpreter lock for one request, as a caller does, and shows
// the wait in `progress`.
class Gil {
 public:
  explicit Gil(Progress& progress) : state_(ensure(progress)) {}
  ~Gil() { PyGILState_Release(state_); }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  static PyGILState_STATE ensure(Progress& progress) {
    progress.waiting_for_lock = true;
    const PyGILState_STATE state = PyGILState_Ensure();
    progress.waiting_for_lock = false;
    return state;
  }
  PyGILState_STATE state_;
};

// The pending Python error as text, cleared. The lock is held.
std::string take_python_error() {
  xanpy::FetchedError error;
  PyRef text =
      PyRef::steal(PyObject_Repr(error.value() != nullptr ? error.value() : error.type()));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  std::string message = utf8 != nullptr ? utf8 : "<unprintable error>";
  PyErr_Clear();
  return message;
}

// A __main__ helper called with (value, thread, step): its result, a new
// reference, or nullptr with the error set. The lock is held.
PyRef call_helper(const char* name, PyObject* value, int thread, int step) {
  PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));  // borrowed
  PyObject* helper = PyDict_GetItemString(globals, name);                // borrowed
  if (helper == nullptr) return {};
  return value != nullptr ? PyRef::steal(PyObject_CallFunction(helper, "Oii", value, thread, step))
                          : PyRef::steal(PyObject_CallFunction(helper, "ii", thread, step));
}

// One Java thread's share of the work. Every request checks its own result;
// failures are kept (the first few) for the test thread to report.
class Caller {
 public:
  Caller(int thread, Progress& progress) : thread_(thread), progress_(progress) {}

  // Attaches this thread to the JVM, does its share, detaches. Adds each
  // finished operation to `total`.
  void run(std::atomic<int>& total) {
    env_ = xantest::jvm_env();
    work(total);
    progress_.doing = "finished";
    xantest::jvm()->DetachCurrentThread();
  }

  const std::vector<std::string>& failures() const { return failures_; }

 private:
  struct Operation {
    const char* name;
    void (Caller::*run)();
  };

  void work(std::atomic<int>& total) {
    LocalRef<jclass> sample(env_, env_->FindClass("xan/test/stress/Sample"));
    if (!sample) {
      env_->ExceptionDescribe();
      return fail("FindClass xan/test/stress/Sample failed");
    }
    sample_ = sample.get();
    map_ = env_->GetStaticMethodID(sample_, "map", "(II)Ljava/util/HashMap;");
    matrix_ = env_->GetStaticMethodID(sample_, "matrix", "(II)[[D");
    check_ = env_->GetStaticMethodID(sample_, "check", "(Ljava/lang/Object;II)Ljava/lang/String;");
    if (env_->ExceptionCheck()) {
      env_->ExceptionDescribe();
      return fail("Sample's methods not found");
    }
    for (step_ = 0; step_ < kPerThread; ++step_) {
      const Operation& operation = next_operation();
      progress_.doing = operation.name;
      (this->*operation.run)();
      if (env_->ExceptionCheck()) {
        env_->ExceptionDescribe();
        fail("a Java exception was left pending");
      }
      progress_.done = step_ + 1;
      ++total;
    }
  }

  // Missing modules now and then; otherwise the other kinds in turn, each
  // thread starting with a different one.
  const Operation& next_operation() const {
    static const Operation missing{"create_py_module (missing)", &Caller::missing_module};
    static const Operation kinds[] = {
        {"ConvertJhmapToPydict", &Caller::to_python_map},
        {"create_py_module (fresh stdlib)", &Caller::fresh_module},
        {"ConvertPydictToJhmap", &Caller::to_java},
        {"Python call", &Caller::python_call},
        {"ConvertJdarrToPydarr", &Caller::to_python_matrix},
        {"a whole request", &Caller::request},
    };
    if (step_ % 250 == 125) return missing;
    return kinds[(step_ + thread_) % std::size(kinds)];
  }

  void fail(const std::string& what) {
    if (failures_.size() < 5) {
      failures_.push_back("thread " + std::to_string(thread_) + " step " + std::to_string(step_) +
                          " (" + progress_.doing.load() + "): " + what);
    }
  }

  // Fails on a Python error left set. The lock is held.
  void expect_no_python_error() {
    if (PyErr_Occurred() != nullptr) fail("Python error left set: " + take_python_error());
  }

  // Sample.map or Sample.matrix for this step; empty (and a failure) if it threw.
  LocalRef<jobject> sample(jmethodID method) {
    LocalRef<jobject> value(env_, env_->CallStaticObjectMethod(sample_, method, thread_, step_));
    if (env_->ExceptionCheck()) {
      env_->ExceptionDescribe();
      fail("Sample threw");
    }
    return value;
  }

  // Sample.check of a converted map, outside the lock.
  void check_on_java_side(jobject map) {
    LocalRef<jstring> mismatch(
        env_, static_cast<jstring>(env_->CallStaticObjectMethod(sample_, check_, map, thread_, step_)));
    if (env_->ExceptionCheck()) {
      env_->ExceptionDescribe();
      return fail("Sample.check threw");
    }
    if (!mismatch) return;
    const char* text = env_->GetStringUTFChars(mismatch.get(), nullptr);
    if (text == nullptr) return fail("GetStringUTFChars failed");
    fail(text);
    env_->ReleaseStringUTFChars(mismatch.get(), text);
  }

  // Whether a __main__ check helper accepts `value`. The lock is held.
  void expect_accepted(const char* checker, PyObject* value) {
    PyRef verdict = call_helper(checker, value, thread_, step_);
    if (!verdict) return fail(std::string(checker) + " raised: " + take_python_error());
    if (verdict.get() != Py_True) fail(std::string(checker) + " rejected the converted value");
  }

  // ConvertJhmapToPydict of `map`, checked by stress_check_map. The lock is held.
  void map_to_python(jobject map) {
    PyRef dict;
    {
      LocalFrame call(env_, 16);
      dict = PyRef::steal(ConvertJhmapToPydict(env_, map));
    }
    if (!dict) return fail("ConvertJhmapToPydict failed: " + take_python_error());
    expect_accepted("stress_check_map", dict.get());
  }

  // ConvertPydictToJhmap of this step's stress_result; null (and a failure)
  // when either fails. The lock is held.
  LocalRef<jobject> result_to_java() {
    LocalRef<jobject> map(env_, nullptr);
    PyRef dict = call_helper("stress_result", nullptr, thread_, step_);
    if (!dict) {
      fail("stress_result raised: " + take_python_error());
      return map;
    }
    {
      LocalFrame call(env_, 16);
      map.reset(call.pop(ConvertPydictToJhmap(env_, dict.get())));
    }
    if (!map) fail("ConvertPydictToJhmap gave null");
    return map;
  }

  void to_python_map() {
    LocalFrame frame(env_, 16);
    LocalRef<jobject> map = sample(map_);
    if (!map) return;
    Gil gil(progress_);
    map_to_python(map.get());
    expect_no_python_error();
  }

  void to_python_matrix() {
    LocalFrame frame(env_, 16);
    LocalRef<jobject> matrix = sample(matrix_);
    if (!matrix) return;
    Gil gil(progress_);
    PyRef list;
    {
      LocalFrame call(env_, 16);
      list = PyRef::steal(ConvertJdarrToPydarr(env_, static_cast<jobjectArray>(matrix.get())));
    }
    if (!list) return fail("ConvertJdarrToPydarr failed: " + take_python_error());
    expect_accepted("stress_check_matrix", list.get());
    expect_no_python_error();
  }

  void to_java() {
    LocalFrame frame(env_, 16);
    LocalRef<jobject> map(env_, nullptr);
    {
      Gil gil(progress_);
      map = result_to_java();
      expect_no_python_error();
    }
    if (map) check_on_java_side(map.get());
  }

  void fresh_module() {
    const char* name = kFreshModules[(thread_ + step_) % std::size(kFreshModules)];
    Gil gil(progress_);
    PyObject* module = create_py_module(name);  // borrowed
    if (module == nullptr) return fail(std::string("no module ") + name);
    // Concurrent first imports must settle on the one module in sys.modules.
    if (module != PyDict_GetItemString(PyImport_GetModuleDict(), name)) {
      fail(std::string(name) + ": not the module in sys.modules");
    }
    expect_no_python_error();
  }

  void missing_module() {
    const char* name = step_ % 500 == 125 ? "xan_stress_missing" : "";
    Gil gil(progress_);
    if (create_py_module(name) != nullptr) fail("a missing module was found");
    expect_no_python_error();
  }

  void python_call() {
    Gil gil(progress_);
    PyObject* fixture = create_py_module("xan_fixture");  // borrowed
    if (fixture == nullptr) return fail("no xan_fixture");
    PyRef doubled = PyRef::steal(PyObject_CallMethod(fixture, "double", "i", step_));
    if (!doubled) return fail("double raised: " + take_python_error());
    if (PyLong_AsLong(doubled.get()) != 2L * step_) fail("double gave a wrong result");
    expect_no_python_error();
  }

  // What a caller typically does in one hold of the lock: module, arguments
  // in, Python call, result out.
  void request() {
    LocalFrame frame(env_, 16);
    LocalRef<jobject> argument = sample(map_);
    if (!argument) return;
    LocalRef<jobject> result(env_, nullptr);
    {
      Gil gil(progress_);
      if (create_py_module("xan_fixture") == nullptr) return fail("no xan_fixture");
      map_to_python(argument.get());
      result = result_to_java();
      expect_no_python_error();
    }
    if (result) check_on_java_side(result.get());
  }

  const int thread_;
  Progress& progress_;
  int step_ = 0;
  JNIEnv* env_ = nullptr;
  jclass sample_ = nullptr;  // a local of this thread's base frame
  jmethodID map_ = nullptr, matrix_ = nullptr, check_ = nullptr;
  std::vector<std::string> failures_;
};

// Ends the process with a report of what each thread is doing unless
// finish() is called within `limit`: a deadlock fails CI instead of hanging it.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, const std::vector<Progress>& progress)
      : thread_([this, limit, &progress] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (finished_cv_.wait_for(lock, limit, [this] { return finished_; })) return;
          std::fprintf(stderr, "WATCHDOG: not done after %lld s; stuck:\n",
                       static_cast<long long>(limit.count()));
          for (size_t t = 0; t < progress.size(); ++t) {
            std::fprintf(stderr, "  thread %zu: %d of %d done, in %s%s\n", t, progress[t].done.load(),
                         kPerThread, progress[t].doing.load(),
                         progress[t].waiting_for_lock ? ", waiting for the interpreter lock" : "");
          }
          std::fflush(stderr);
          std::_Exit(3);
        }) {}
  ~Watchdog() { finish(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    finished_cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable finished_cv_;
  bool finished_ = false;
  std::thread thread_;  // last: it uses the members above
};

TEST(Threads, SixteenJavaThreadsThenTheStopFromAnotherThread) {
  xantest::jvm_env();  // the JVM up before the clock starts
  xanstress::DiscardedCout quiet;  // a trace line per request
  Progress test_thread;
  ASSERT_EQ(py_initialize(), 1);
  {
    Gil gil(test_thread);
    ASSERT_EQ(PyRun_SimpleString(kPythonHelpers), 0);
    for (const char* name : kFreshModules) {
      ASSERT_EQ(PyDict_GetItemString(PyImport_GetModuleDict(), name), nullptr)
          << name << " is imported already: its first requests would not race";
    }
  }

  std::vector<Progress> progress(kThreads);
  std::vector<Caller> callers;
  for (int t = 0; t < kThreads; ++t) callers.emplace_back(t, progress[t]);
  std::atomic<int> total{0};
  const auto start = std::chrono::steady_clock::now();
  {
    Watchdog watchdog(kWatchdogLimit, progress);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        if (t == kThreads - 1) {
          progress[t].doing = "waiting to start late";
          while (total < kLateThreadStartsAfter) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        callers[t].run(total);
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d threads, %d operations in %.2f s\n", kThreads, total.load(), seconds);

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(progress[t].done.load(), kPerThread) << "thread " << t;
    for (const std::string& failure : callers[t].failures()) ADD_FAILURE() << failure;
  }
  {
    Gil gil(test_thread);
    EXPECT_EQ(PyRun_SimpleString("assert sys.stderr.writes > 0, 'no failed import was printed'\n"
                                 "sys.stderr = stress_stderr\n"),
              0);
  }

  // The stop, from a Java thread that did not start the interpreter and does
  // not hold the lock.
  int32_t status = -2;
  std::thread stopper([&] {
    xantest::jvm_env();
    status = py_finalize();
    xantest::jvm()->DetachCurrentThread();
  });
  stopper.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(py_isInitialized(), 0);
  xantest::expect_jni_clean(xantest::jvm_env());
}

}  // namespace
