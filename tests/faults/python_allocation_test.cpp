// SPDX-License-Identifier: Apache-2.0
// Python's allocator failing at each allocation that a conversion makes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "faults/faults_test.h"
#include "support/failing_allocator.h"
#include "xanpy.h"

namespace faults {
namespace {

using xantest::FailingAllocator;

// One conversion under injected failures: `prepare` and `check` run with the
// real allocators, `call` with the failing ones.
struct Attempt {
  std::function<void()> prepare = [] {};
  std::function<void()> call;
  // `injected`: an allocation of the call failed.
  std::function<void(const std::string& what, bool injected)> check;
};

class PythonAllocationFaults : public FaultsTest {
 protected:
  void SetUp() override {
    FaultsTest::SetUp();
    // A collection inside an armed call would run code of its own there.
    run_python("import gc; gc.disable()");
  }
  void TearDown() override {
    run_python("gc.enable()");
    FaultsTest::TearDown();
  }

  // Prepares an armed call: a full collection, with no Python code run after
  // it, empties the interpreter's free lists, so that every object the call
  // makes is a real allocation, the same ones each time.
  void prepare(const Attempt& attempt) {
    attempt.prepare();
    PyGC_Collect();
  }

  // Counts the Python allocations of one attempt, then for every n from 1 to
  // that count runs it with the n-th failing: that one alone, then that one
  // and every later one. Nothing may be left behind by any of them. Returns
  // the count. (Where the interpreter's caches make a later call allocate
  // less, its n-th allocation may never come: that call must then succeed.)
  long sweep(const Attempt& attempt) {
    for (int warm = 0; warm < 2; ++warm) {  // the interpreter's own caches
      prepare(attempt);
      attempt.call();
      attempt.check("warm-up", false);
    }
    const PythonBaseline baseline = python_baseline();
    long count = 0;
    prepare(attempt);
    {
      FailingAllocator counting(0, false);
      attempt.call();
      count = counting.made();
    }
    attempt.check("counting", false);
    long failed_calls = 0;
    for (bool and_later : {false, true}) {
      for (long n = 1; n <= count; ++n) {
        const std::string what = "allocation " + std::to_string(n) + " of " +
                                 std::to_string(count) + (and_later ? " and later" : " alone");
        prepare(attempt);
        bool failed = false;
        {
          FailingAllocator allocator(n, and_later);
          attempt.call();
          failed = allocator.failed();
        }
        failed_calls += failed;
        attempt.check(what, failed);
      }
    }
    EXPECT_EQ(failed_calls > 0, count > 0);
    RecordProperty("sweep " + std::to_string(++sweeps_),
                   std::to_string(count) + " allocations, " + std::to_string(failed_calls) +
                       " calls with one failing");
    expect_back_to(baseline);
    return count;
  }

  // The sweep of a Java -> Python conversion: with an allocation failed, null
  // with MemoryError; else the whole value. Never a Java exception pending.
  long sweep_java_to_python(const std::function<PyRef()>& convert) {
    PyRef result = convert();
    EXPECT_TRUE(result);
    const std::string whole = result ? ascii(result.get()) : take_python_error();
    result = PyRef();
    const auto check = [&](const std::string& what, bool injected) {
      EXPECT_FALSE(env_->ExceptionCheck()) << what;
      if (injected) {
        EXPECT_FALSE(result) << what;
        EXPECT_EQ(take_python_error(), "MemoryError") << what;
      } else {
        EXPECT_EQ(result ? ascii(result.get()) : take_python_error(), whole) << what;
      }
      result = PyRef();
    };
    return sweep({[] {}, [&] { result = convert(); }, check});
  }

  int sweeps_ = 0;
};

TEST_F(PythonAllocationFaults, MapOfEveryKindGivesMemoryErrorAtEachAllocation) {
  const Ref maps[] = {
      every_kind("java/util/HashMap", "()V"),
      // A subclass is walked with its own iterator.
      every_kind("xan/test/topython/FaultyMap", "(Ljava/lang/String;ILjava/lang/String;)V",
                 java_string("none").get(), 0, java_string("throw").get()),
  };
  for (const Ref& map : maps) {
    // One or more per key and per value, at the least.
    EXPECT_GE(sweep_java_to_python([&] { return to_dict(map.get()); }), 40);
  }
}

TEST_F(PythonAllocationFaults, MatrixGivesMemoryErrorAtEachAllocation) {
  const Ref matrices[] = {input("ragged"),
                          call_static("xan/test/topython/Fill", "matrix", "(II)[[D", 3, 4)};
  for (const Ref& matrix : matrices) {
    EXPECT_GE(sweep_java_to_python([&] { return to_list(matrix.get()); }), 4);
  }
}

#if PY_VERSION_HEX < 0x030C0000
// A str made through the legacy API, not yet in canonical form: the conversion
// readies it, which allocates. New reference.
PyRef legacy_str(const std::wstring& text) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  PyObject* str = PyUnicode_FromUnicode(nullptr, static_cast<Py_ssize_t>(text.size()));
  if (str != nullptr) text.copy(PyUnicode_AS_UNICODE(str), text.size());
#pragma GCC diagnostic pop
  return PyRef::steal(str);
}
#endif

// Python -> Java allocates on the Python side only to ready a legacy str. A
// str it cannot ready arrives as a null value; the rest of the map is whole,
// and no Python error is left set.
TEST_F(PythonAllocationFaults, DictGivesItsMapAtEachAllocation) {
  run_python(R"(
every = {'b': True, 'i': 2**63 - 1, 'big': 2**64, 'f': float('nan'), 's': 'caf\xe9\U0001F600\ud800',
         'l': [1.5], 'm': [[1.0], []], 'd': {'x': None}, 't': (1,), 1: 'an int key'}
every['self'] = every
)");
  struct Legacy {
    const char* where;  // a key of `every`, or of every['d']
    bool nested;
    std::wstring text;
  };
  const Legacy legacies[] = {
      {"latin-1", false, L"caf\u00e9"},
      {"bmp", false, L"\u20ac\u20ac"},
      {"astral", false, L"\U0001F600"},
      {"nested", true, L"ab"},
  };
  PyRef dict, expected;
  Ref map(env_, nullptr);
  const auto prepare = [&] {
    dict = eval("dict(every, d=dict(every['d']))");
    expected = PyRef();
    map.reset();
#if PY_VERSION_HEX < 0x030C0000
    for (const Legacy& legacy : legacies) {
      PyRef text = legacy_str(legacy.text);
      PyObject* into = legacy.nested ? PyDict_GetItemString(dict.get(), "d") : dict.get();
      ASSERT_FALSE(PyUnicode_IS_READY(text.get()));
      ASSERT_EQ(PyDict_SetItemString(into, legacy.where, text.get()), 0);
    }
#endif
  };
  const auto call = [&] { map = to_map(dict.get()); };
  const auto check = [&](const std::string& what, bool) {
    EXPECT_EQ(PyErr_Occurred(), nullptr) << what;
    EXPECT_FALSE(env_->ExceptionCheck()) << what;
    // What should have arrived: each legacy str that got readied, and null
    // for each that did not.
    expected = eval("dict(every, d=dict(every['d']))");
    for (const Legacy& legacy : legacies) {
      PyObject* from = legacy.nested ? PyDict_GetItemString(dict.get(), "d") : dict.get();
      PyObject* into = legacy.nested ? PyDict_GetItemString(expected.get(), "d") : expected.get();
      PyObject* text = PyDict_GetItemString(from, legacy.where);  // borrowed
      if (text == nullptr) continue;
      PyDict_SetItemString(into, legacy.where, PyUnicode_IS_READY(text) ? text : Py_None);
    }
    Ref reference = to_map(expected.get());
    EXPECT_EQ(describe(map.get()), describe(reference.get())) << what;
    map.reset();
    dict = PyRef();
    expected = PyRef();
  };
  const long count = sweep({prepare, call, check});
#if PY_VERSION_HEX < 0x030C0000
  // Readying the latin-1, BMP and nested strs allocates; the astral one's
  // code points are already its wchar_t buffer.
  EXPECT_EQ(count, 3);
#else
  EXPECT_EQ(count, 0);
#endif
  run_python("every.clear(); del every");
}

}  // namespace
}  // namespace faults
