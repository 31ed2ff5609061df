// SPDX-License-Identifier: Apache-2.0
// Sixteen threads calling through the call guard without pause while another
// thread stops and starts the interpreter 50 times. Every call either runs or
// is refused; nothing crashes or hangs (a watchdog ends a stuck run with a
// report). Callers come and go, so kept thread states are made and given
// back throughout, some of them while no interpreter runs.
#include <Python.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "py/py_ref.h"
#include "xanpy.h"

namespace {

using xanpy::PyCall;
using xanpy::PyRef;

constexpr int kCallers = 16;
constexpr int kCycles = 50;
constexpr int kCallsPerThread = 400;  // then the caller ends and a new one takes its place
constexpr int kWatchdogSeconds = 60;

struct Counts {
  std::atomic<long> attempted{0};
  std::atomic<long> ran{0};
  std::atomic<long> refused{0};
  std::atomic<long> failed{0};
  std::atomic<long> nested_refused{0};
};

// One guarded call: a little Python, now and then a nested call. Returns
// false when the call was admitted but Python failed.
bool call_once(long i, Counts& counts) {
  ++counts.attempted;
  PyCall call;
  if (!call.entered()) {
    ++counts.refused;
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // as a caller would back off
    return true;
  }
  PyRef number = PyRef::steal(PyLong_FromLong(i));
  PyRef text = PyRef::steal(number ? PyObject_Repr(number.get()) : nullptr);
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  bool ok = utf8 != nullptr && std::to_string(i) == utf8;
  if (i % 16 == 0) {
    // Long enough for the interpreter to hand the lock around.
    PyRef builtins = PyRef::steal(PyDict_New());
    ok = ok && builtins && PyDict_SetItemString(builtins.get(), "__builtins__", PyEval_GetBuiltins()) == 0;
    PyRef sum = PyRef::steal(
        ok ? PyRun_String("sum(range(3000))", Py_eval_input, builtins.get(), builtins.get()) : nullptr);
    ok = ok && sum && PyLong_AsLong(sum.get()) == 4498500;
  }
  if (i % 64 == 0) {
    PyCall nested;  // refused only when a stop has begun meanwhile
    if (!nested.entered()) ++counts.nested_refused;
  }
  if (!ok) {
    PyErr_Print();
    ++counts.failed;
  } else {
    ++counts.ran;
  }
  return ok;
}

TEST(StopStartStress, CallsRunOrAreRefusedThroughFiftyCycles) {
  py_setTrace(0);
  ASSERT_EQ(py_initialize(), 1);
  Counts counts;
  std::atomic<bool> done{false};
  std::atomic<int> cycles_done{0};
  std::array<std::atomic<long>, kCallers> progress{};

  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWatchdogSeconds);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (done) return;
    std::fprintf(stderr, "HANG after %d cycles; calls attempted %ld, ran %ld, refused %ld\n",
                 cycles_done.load(), counts.attempted.load(), counts.ran.load(), counts.refused.load());
    for (int slot = 0; slot < kCallers; ++slot) {
      std::fprintf(stderr, "  caller %d: %ld calls\n", slot, progress[slot].load());
    }
    std::_Exit(3);
  });

  std::vector<std::thread> slots;
  for (int slot = 0; slot < kCallers; ++slot) {
    slots.emplace_back([&, slot] {
      long i = 0;
      while (!done) {
        std::thread caller([&] {
          for (int k = 0; k < kCallsPerThread && !done; ++k, ++i) {
            call_once(i, counts);
            ++progress[slot];
          }
        });
        caller.join();
      }
    });
  }

  for (int cycle = 0; cycle < kCycles; ++cycle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(py_finalize(), 0) << "cycle " << cycle;
    EXPECT_EQ(py_isInitialized(), 0) << "cycle " << cycle;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(py_initialize(), 1) << "cycle " << cycle;
    ++cycles_done;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  done = true;
  for (auto& slot : slots) slot.join();
  watchdog.join();

  EXPECT_EQ(counts.failed.load(), 0);
  EXPECT_EQ(counts.ran + counts.refused, counts.attempted.load());
  EXPECT_GT(counts.ran.load(), 0);
  EXPECT_GT(counts.refused.load(), 0) << "no call met a stop";
  std::printf("%d cycles: %ld calls ran, %ld refused, %ld nested refused\n", kCycles, counts.ran.load(),
              counts.refused.load(), counts.nested_refused.load());
  {
    PyCall last;
    EXPECT_TRUE(last.entered());
  }
  EXPECT_EQ(py_finalize(), 0);
}

}  // namespace
