// Many stop/start cycles of the interpreter in one process.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "py/py_ref.h"
#include "support/python_test.h"
#include "xanpy.h"

namespace {

using xanpy::PyRef;

// Resident set size of this process in KiB.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// One cycle: start, imports (stdlib extension modules among them), a call, stop.
// Returns false on the first thing that went wrong.
bool run_cycle(std::vector<PyObject*>& seen_modules) {
  if (py_initialize() != 1) return false;
  bool ok = true;
  {
    PyGILState_STATE gil = PyGILState_Ensure();
    // Not _decimal: CPython 3.7 itself keeps about 400 KiB per interpreter
    // that imported it (measured), which would hide anything of ours.
    for (const char* name : {"xan_fixture", "math", "_json", "ctypes", "json", "array"}) {
      PyObject* module = create_py_module(name);  // borrowed
      if (module == nullptr) ok = false;
      // The cache must not hand out a module of an earlier interpreter.
      if (PyDict_GetItemString(PyImport_GetModuleDict(), name) != module) ok = false;
      seen_modules.push_back(module);
    }
    PyObject* fixture = create_py_module("xan_fixture");
    PyRef result = PyRef::steal(fixture ? PyObject_CallMethod(fixture, "double", "i", 21) : nullptr);
    if (!result || PyLong_AsLong(result.get()) != 42) ok = false;
    PyErr_Clear();
    PyGILState_Release(gil);
  }
  if (py_finalize() != 0) ok = false;
  return ok;
}

TEST(Cycles, HundredStopStartCyclesWithBoundedMemory) {
  constexpr int kWarmUp = 10;
  constexpr int kCycles = 100;
  std::vector<PyObject*> seen;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  long rss_after_warm_up = 0;
  int failed_cycle = -1;
  for (int cycle = 0; cycle < kCycles && failed_cycle < 0; ++cycle) {
    if (!run_cycle(seen)) failed_cycle = cycle;
    if (cycle + 1 == kWarmUp) rss_after_warm_up = rss_kib();
  }
  const long rss_end = rss_kib();
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(failed_cycle, -1) << err;
  const double per_cycle = static_cast<double>(rss_end - rss_after_warm_up) / (kCycles - kWarmUp);
  std::printf("RSS after %d cycles: %ld KiB; after %d: %ld KiB; growth per cycle: %.1f KiB\n",
              kWarmUp, rss_after_warm_up, kCycles, rss_end, per_cycle);
  // CPython keeps a little per interpreter it ran (about 20 KiB with no
  // imports, measured); the bound is for anything that grows beyond that.
  EXPECT_LT(per_cycle, 128.0);
}

}  // namespace
