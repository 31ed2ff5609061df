// SPDX-License-Identifier: Apache-2.0
// Start, query and stop of the embedded interpreter, in-process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "py/py_ref.h"
#include "support/python_test.h"
#include "xanpy.h"

namespace {

using xantest::current_thread_state;

// Number of sys.path entries equal to `value`. The lock is held.
long path_entries(const char* value) {
  PyObject* path = PySys_GetObject("path");  // borrowed
  long count = 0;
  for (Py_ssize_t i = 0; i < PyList_Size(path); ++i) {
    PyObject* entry = PyList_GetItem(path, i);  // borrowed
    if (PyUnicode_Check(entry) && PyUnicode_CompareWithASCIIString(entry, value) == 0) ++count;
  }
  return count;
}

// Runs fn on a new thread; fails (and ends the process, since a stuck thread
// cannot be joined) when it does not finish within the time.
template <typename Fn>
void on_other_thread(Fn fn) {
  std::packaged_task<void()> task(fn);
  auto done = task.get_future();
  std::thread thread(std::move(task));
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    fprintf(stderr, "other thread did not finish: deadlock\n");
    std::_Exit(3);
  }
  thread.join();
}

TEST(Lifecycle, QueryAroundStartAndStop) {
  EXPECT_EQ(py_isInitialized(), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(py_initialize(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "py_initialize\n");
  EXPECT_EQ(py_isInitialized(), 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(py_finalize(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "py_finalize\n");
  EXPECT_EQ(py_isInitialized(), 0);
}

TEST(Lifecycle, StopWithNothingRunningWritesItsLineEachTime) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(py_finalize(), 0);
  EXPECT_EQ(py_finalize(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "py_finalize\npy_finalize\n");
  EXPECT_EQ(py_isInitialized(), 0);
}

TEST(Lifecycle, NativesBehaveAsPlainFunctionsWhateverTheirArguments) {
  auto* bogus_env = reinterpret_cast<JNIEnv*>(0x10);
  auto* bogus_class = reinterpret_cast<jclass>(0x20);
  EXPECT_EQ(Java_tovi_xan_model_common_Environment_jniIsInit(bogus_env, bogus_class), 0);
  EXPECT_EQ(Java_tovi_xan_model_common_Environment_jniInit(nullptr, nullptr), 1);
  EXPECT_EQ(Java_tovi_xan_model_common_Environment_jniIsInit(nullptr, nullptr), 1);
  EXPECT_EQ(Java_tovi_xan_model_common_Environment_jniRelease(bogus_env, bogus_class), 0);
  EXPECT_EQ(Java_tovi_xan_model_common_Environment_jniIsInit(nullptr, nullptr), 0);
}

TEST(Lifecycle, AfterStartNoThreadHoldsTheLock) {
  ASSERT_EQ(py_initialize(), 1);
  EXPECT_EQ(current_thread_state(), nullptr);
  EXPECT_NE(PyGILState_GetThisThreadState(), nullptr);  // kept for reuse
  long answer = 0;
  on_other_thread([&] {
    PyGILState_STATE gil = PyGILState_Ensure();
    xanpy::PyRef value = xanpy::PyRef::steal(PyLong_FromLong(41));
    answer = PyLong_AsLong(value.get()) + 1;
    value = xanpy::PyRef();
    PyGILState_Release(gil);
  });
  EXPECT_EQ(answer, 42);
  // The starting thread reuses its own registered state.
  PyGILState_STATE gil = PyGILState_Ensure();
  EXPECT_EQ(current_thread_state(), PyGILState_GetThisThreadState());
  PyGILState_Release(gil);
  EXPECT_EQ(py_finalize(), 0);
}

TEST(Lifecycle, StartWhileRunningTouchesNothing) {
  ASSERT_EQ(py_initialize(), 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(py_initialize(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "py_initialize\n");
  EXPECT_EQ(current_thread_state(), nullptr);
  PyGILState_STATE gil = PyGILState_Ensure();
  EXPECT_EQ(path_entries(std::getenv("XAN_PKGS")), 1);  // no second bootstrap
  PyGILState_Release(gil);
  EXPECT_EQ(py_finalize(), 0);
}

TEST(Lifecycle, RestartGivesANewInterpreterWithOneBootstrapEntry) {
  ASSERT_EQ(py_initialize(), 1);
  PyGILState_STATE gil = PyGILState_Ensure();
  ASSERT_EQ(PyRun_SimpleString("import sys; sys.xan_marker = 1"), 0);
  PyGILState_Release(gil);
  ASSERT_EQ(py_finalize(), 0);

  ASSERT_EQ(py_initialize(), 1);
  gil = PyGILState_Ensure();
  EXPECT_EQ(path_entries(std::getenv("XAN_PKGS")), 1);
  PyObject* sys = PyImport_AddModule("sys");  // borrowed
  EXPECT_EQ(PyObject_HasAttrString(sys, "xan_marker"), 0);
  PyGILState_Release(gil);
  EXPECT_EQ(py_finalize(), 0);
}

// The bootstrap, for each value of XAN_PKGS.
struct BootstrapCase {
  const char* name;
  const char* pkgs;  // nullptr: unset
  const char* sdk_path_repr;
  long appended;  // entries equal to pkgs at the end of sys.path
};

class Bootstrap : public testing::TestWithParam<BootstrapCase> {};

TEST_P(Bootstrap, LeavesItsGlobalsAndOnePathEntry) {
  const BootstrapCase& c = GetParam();
  if (c.pkgs != nullptr) {
    setenv("XAN_PKGS", c.pkgs, 1);
  } else {
    unsetenv("XAN_PKGS");
  }
  ASSERT_EQ(py_initialize(), 1);
  PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));  // borrowed
  ASSERT_NE(PyDict_GetItemString(globals, "sys"), nullptr);
  ASSERT_NE(PyDict_GetItemString(globals, "os"), nullptr);
  PyObject* sdk_path = PyDict_GetItemString(globals, "sdk_path");  // borrowed
  ASSERT_NE(sdk_path, nullptr);
  {
    xanpy::PyRef repr = xanpy::PyRef::steal(PyObject_Repr(sdk_path));
    EXPECT_STREQ(PyUnicode_AsUTF8(repr.get()), c.sdk_path_repr);
  }  // dropped while the lock is held and the interpreter runs
  PyObject* path = PySys_GetObject("path");  // borrowed
  EXPECT_EQ(PySequence_Contains(path, Py_None), 0) << "None must never reach sys.path";
  if (c.pkgs != nullptr) EXPECT_EQ(path_entries(c.pkgs), c.appended);
  if (c.appended > 0) {
    PyObject* last = PyList_GetItem(path, PyList_Size(path) - 1);
    EXPECT_EQ(PyUnicode_CompareWithASCIIString(last, c.pkgs), 0);
  }
  // Packaging metadata walks every sys.path entry; a None there breaks it.
  EXPECT_EQ(PyRun_SimpleString("import importlib\n"
                               "try:\n"
                               "    import pkg_resources\n"
                               "except ImportError:\n"
                               "    pass\n"),
            0);
  PyGILState_Release(gil);
  EXPECT_EQ(py_finalize(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    XanPkgs, Bootstrap,
    testing::Values(BootstrapCase{"set", "/tmp/xan-pkgs", "'/tmp/xan-pkgs'", 1},
                    BootstrapCase{"empty", "", "''", 0},
                    BootstrapCase{"unset", nullptr, "None", 0}),
    [](const testing::TestParamInfo<BootstrapCase>& info) { return std::string(info.param.name); });

// The stop, from threads other than the starting one, with and without the lock.
TEST(Lifecycle, StopFromAnotherThreadWithoutTheLock) {
  ASSERT_EQ(py_initialize(), 1);
  int status = -2;
  on_other_thread([&] { status = py_finalize(); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(py_isInitialized(), 0);
  ASSERT_EQ(py_initialize(), 1);
  EXPECT_EQ(py_finalize(), 0);
}

TEST(Lifecycle, StopFromAnotherThreadHoldingTheLock) {
  ASSERT_EQ(py_initialize(), 1);
  int status = -2;
  on_other_thread([&] {
    static_cast<void>(PyGILState_Ensure());  // never released: the stop ends it
    status = py_finalize();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(py_isInitialized(), 0);
}

TEST(Lifecycle, StopFromTheStartingThreadHoldingTheLock) {
  ASSERT_EQ(py_initialize(), 1);
  static_cast<void>(PyGILState_Ensure());
  EXPECT_EQ(py_finalize(), 0);
  EXPECT_EQ(py_isInitialized(), 0);
}

// As on 3.7, a stop from another thread still waits for the interpreter's
// non-daemon threads to finish.
TEST(Lifecycle, StopFromAnotherThreadWaitsForNonDaemonThreads) {
  ASSERT_EQ(py_initialize(), 1);
  PyGILState_STATE gil = PyGILState_Ensure();
  ASSERT_EQ(PyRun_SimpleString("import sys, threading, time\n"
                               "def work():\n"
                               "    time.sleep(0.3)\n"
                               "    sys.stdout.write('worker done\\n')\n"
                               "    sys.stdout.flush()\n"
                               "threading.Thread(target=work).start()\n"),
            0);
  PyGILState_Release(gil);
  testing::internal::CaptureStdout();
  int status = -2;
  on_other_thread([&] { status = py_finalize(); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "py_finalize\nworker done\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(py_isInitialized(), 0);
}

// Once a sub-interpreter has existed, PyGILState_Check says yes on every
// thread; the stop must still take the lock it lacks.
TEST(Lifecycle, StopTakesTheLockAfterASubInterpreterExisted) {
  ASSERT_EQ(py_initialize(), 1);
  PyGILState_STATE gil = PyGILState_Ensure();
  PyThreadState* main_state = PyThreadState_Get();
  PyThreadState* sub = Py_NewInterpreter();
  ASSERT_NE(sub, nullptr);
  Py_EndInterpreter(sub);
  PyThreadState_Swap(main_state);
  PyGILState_Release(gil);
  ASSERT_EQ(current_thread_state(), nullptr);
  on_other_thread([&] { EXPECT_EQ(py_finalize(), 0); });
  EXPECT_EQ(py_isInitialized(), 0);
}

}  // namespace
