// SPDX-License-Identifier: Apache-2.0
// Many stop/start cycles of the interpreter in one process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jni/local_frame.h"
#include "py/py_ref.h"
#include "stress/discarded_cout.h"
#include "stress/process_memory.h"
#include "support/jvm.h"
#include "support/python_test.h"
#include "xanpy.h"

namespace {

using xanpy::PyRef;

// Not _decimal: CPython 3.7 itself keeps about 400 KiB per interpreter that
// imported it (measured). Not ctypes on 3.12: importing it again after a
// restart corrupts the heap there, a fault of CPython's own.
const std::vector<const char*> kModules = {
    "xan_fixture", "math", "_json", "json", "array",
#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030D0000
    "ctypes",
#endif
};

// A dict sent to Java and back: both conversions work in this interpreter.
// The lock is held.
bool round_trip_works(JNIEnv* env) {
  PyRef dict = PyRef::steal(Py_BuildValue("{s:d,s:s}", "k", 2.5, "s", "\xc3\xa9\xf0\x9f\x98\x80"));
  if (!dict) return false;
  xanpy::LocalFrame frame(env, 16);
  jobject map = ConvertPydictToJhmap(env, dict.get());
  if (map == nullptr) return false;
  PyRef back = PyRef::steal(ConvertJhmapToPydict(env, map));
  return back && PyObject_RichCompareBool(back.get(), dict.get(), Py_EQ) == 1;
}

// One cycle: start, imports (stdlib extension modules among them), a call,
// conversions both ways, stop. Returns false on the first thing that went wrong.
bool run_cycle(JNIEnv* env, std::vector<PyObject*>& seen_modules) {
  if (py_initialize() != 1) return false;
  bool ok = true;
  {
    PyGILState_STATE gil = PyGILState_Ensure();
    for (const char* name : kModules) {
      PyObject* module = create_py_module(name);  // borrowed
      if (module == nullptr) ok = false;
      // The cache must not hand out a module of an earlier interpreter.
      if (PyDict_GetItemString(PyImport_GetModuleDict(), name) != module) ok = false;
      seen_modules.push_back(module);
    }
    PyObject* fixture = create_py_module("xan_fixture");
    PyRef result = PyRef::steal(fixture ? PyObject_CallMethod(fixture, "double", "i", 21) : nullptr);
    if (!result || PyLong_AsLong(result.get()) != 42) ok = false;
    if (!round_trip_works(env)) ok = false;
    PyErr_Clear();
    PyGILState_Release(gil);
  }
  if (py_finalize() != 0) ok = false;
  return ok;
}

// The same cycle on CPython alone: what the interpreter keeps by itself.
bool bare_cycle() {
  Py_InitializeEx(0);
  bool ok = PyRun_SimpleString("import os, sys; sys.path.append(os.environ['XAN_PKGS'])") == 0;
  std::vector<const char*> names = kModules;
  names.push_back("threading");  // the library's start imports it
  for (const char* name : names) {
    PyRef module = PyRef::steal(PyImport_ImportModule(name));
    if (!module) ok = false;
  }
  PyRef fixture = PyRef::steal(PyImport_ImportModule("xan_fixture"));
  PyRef result =
      PyRef::steal(fixture ? PyObject_CallMethod(fixture.get(), "double", "i", 21) : nullptr);
  if (!result || PyLong_AsLong(result.get()) != 42) ok = false;
  PyErr_Clear();
  result = PyRef();
  fixture = PyRef();
  return Py_FinalizeEx() == 0 && ok;
}

// RSS growth per cycle, in KiB, over `cycles` cycles of `cycle` after a warm-up.
template <typename Cycle>
double growth_per_cycle(int warm_up, int cycles, Cycle cycle, int& failed_cycle) {
  long before = 0;
  for (int i = 0; i < warm_up + cycles && failed_cycle < 0; ++i) {
    if (!cycle()) failed_cycle = i;
    if (i + 1 == warm_up) before = xanstress::rss_kib();
  }
  return static_cast<double>(xanstress::rss_kib() - before) / cycles;
}

TEST(Cycles, HundredStopStartCyclesWithBoundedMemory) {
  constexpr int kWarmUp = 10;
  constexpr int kCycles = 100;
  JNIEnv* env = xantest::jvm_env();
  std::vector<PyObject*> seen;
  testing::internal::CaptureStderr();
  int failed_cycle = -1;
  double per_cycle = 0;
  double floor = 0;
  {
    // Trace lines go nowhere; JVM warnings do not pass through std::cout and still show.
    xanstress::DiscardedCout quiet;
    per_cycle = growth_per_cycle(kWarmUp, kCycles, [&] { return run_cycle(env, seen); }, failed_cycle);
    // The floor: the same imports and call on CPython alone, without the
    // library. What CPython keeps per interpreter differs from one version to
    // the next (20 KiB to over 1 MiB measured). It runs second: what the bare
    // interpreters leave behind stays tracked by the collector and slows later ones.
    floor = growth_per_cycle(kWarmUp, kCycles, bare_cycle, failed_cycle);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(failed_cycle, -1) << err;
  xantest::expect_jni_clean(env);
  std::printf("RSS growth per cycle: %.1f KiB through the library; %.1f KiB on CPython alone\n",
              per_cycle, floor);
  EXPECT_LT(per_cycle - floor, 64.0);
}

}  // namespace
