// SPDX-License-Identifier: Apache-2.0
// Values without a mapping, cycles, nesting past the bound and keys that
// become equal: each fails with a message naming where the value sat, and
// leaves exactly one of a Python error or a Java exception.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/failing_allocator.h"
#include "values/values_test.h"

namespace values {
namespace {

struct Failure {
  const char* input;  // Rows.make's name, or a Python expression
  std::string expected;
};

// "[0]" `count` times.
std::string zeros(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "[0]";
  return out;
}

// 1,000 levels of path shown as their first and last twelve steps.
const std::string kDeepPath = zeros(12) + "...(976 more)..." + zeros(12);

class ValueErrors : public ValuesTest {
 protected:
  void SetUp() override {
    ValuesTest::SetUp();
    run_python(R"(
import array, decimal
looped = [1]
looped.append(looped)
ring = {'a': {}}
ring['a']['b'] = ring
through_tuple = ([],)
through_tuple[0].append(through_tuple)
class Sneaky(decimal.Decimal):
    def as_tuple(self):
        victim.append(0) if isinstance(victim, list) else victim.update(x=0)
        return super().as_tuple()
def deep(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value
)");
  }
  void TearDown() override {
    run_python("looped.clear(); ring.clear(); through_tuple[0].clear()");
    ValuesTest::TearDown();
  }

  std::string java_outcome(const char* name, bool numpy = false) {
    Ref value = java(name);
    std::string failure;
    PyRef result = to_python(value.get(), numpy, &failure);
    return result ? "converted: " + show(result.get()) : failure;
  }

  std::string python_outcome(const char* expression) {
    PyRef value = eval(expression);
    if (!value) return "<bad expression>";
    std::string failure;
    Ref result = to_java(value.get(), &failure);
    return failure.empty() ? "converted: " + show(result.get()) : failure;
  }
};

TEST_F(ValueErrors, JavaValuesWithoutAMapping) {
  // clang-format off
  const std::vector<Failure> failures = {
      {"Optional", "TypeError: args['rows'][3]: java.util.Optional is not convertible"},
      {"char[]", "TypeError: args: char[] is not convertible"},
      {"enum", "TypeError: args: java.time.DayOfWeek is not convertible"},
      {"Thread in a map", "TypeError: args['k']: java.lang.Thread is not convertible"},
      {"list in itself", "TypeError: args[0]: a cycle: this java.util.ArrayList is inside itself"},
      {"map in itself", "TypeError: args['inner'][0]: a cycle: this java.util.HashMap is inside itself"},
      {"map as a set item",
       "TypeError: args<item 0>: java.util.HashMap is not convertible as a key or set item: a dict is "
       "not hashable"},
      {"map as a key",
       "TypeError: args<key 0>: java.util.HashMap is not convertible as a key or set item: a dict is not "
       "hashable"},
      {"keys equal in Python", "TypeError: args<key 1>: the key 1 equals an earlier one of the same map once in Python"},
      // HashMap's order: 1 (hash 1) before true (hash 1231).
      {"keys true and 1", "TypeError: args<key 1>: the key True equals an earlier one of the same map once in Python"},
      {"items equal in Python",
       "TypeError: args<item 1>: this item (1) equals an earlier one of the same set once in Python"},
      {"deep lists", "TypeError: args" + kDeepPath + ": nested deeper than 1000 levels"},
      // A Java exception arrives as itself.
      {"toArray throws", "Java: java.lang.IllegalStateException: toArray failed"},
  };
  // clang-format on
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.input);
    EXPECT_EQ(java_outcome(f.input), f.expected);
  }
  Ref deepest = java("deep lists at the bound");
  EXPECT_TRUE(to_python(deepest.get(), false));
}

// Python out of memory while it makes an array's list: the MemoryError says
// where the array sat and what it was. Each allocation of the conversion
// fails once in turn; those of the array's list give that message.
TEST_F(ValueErrors, MemoryErrorOfAnArrayNamesWhereItSat) {
  Ref value = java("long[] in a list");
  xanpy::ValueOptions options;
  options.root_name = "args";
  const auto convert = [&] { return PyRef::steal(xanpy::to_python_value(env_, value.get(), options)); };
  PyRun_SimpleString("import gc; gc.disable()");
  long count = 0;
  {
    xantest::FailingAllocator counting(0, false);
    EXPECT_TRUE(convert());
    count = counting.made();
  }
  long named = 0;
  for (long n = 1; n <= count; ++n) {
    PyRef result;
    {
      xantest::FailingAllocator allocator(n, false);
      result = convert();
    }
    if (result) continue;
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_MemoryError)) << "allocation " << n;
    PyObject* type = nullptr;
    PyObject* raised = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &raised, &traceback);
    PyErr_NormalizeException(&type, &raised, &traceback);
    PyRef error = PyRef::steal(raised);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    PyRef text = PyRef::steal(PyObject_Str(error.get()));
    const std::string message = text ? PyUnicode_AsUTF8(text.get()) : "";
    if (!message.empty()) {
      EXPECT_EQ(message, "args[0]: out of memory for the 3 items of a long[] as Python objects");
      ++named;
    }
  }
  PyRun_SimpleString("gc.enable()");
  EXPECT_GT(named, 0);
}

TEST_F(ValueErrors, PythonValuesWithoutAMapping) {
  // clang-format off
  const std::vector<Failure> failures = {
      {"{'x': 1j}", "TypeError: result['x']: complex is not convertible"},
      {"object()", "TypeError: result: object is not convertible"},
      {"[memoryview(b'')]", "TypeError: result[0]: memoryview is not convertible"},
      {"(x for x in [])", "TypeError: result: generator is not convertible"},
      {"{'k': [range(3)]}", "TypeError: result['k'][0]: range is not convertible"},
      {"decimal.Decimal('NaN')",
       "TypeError: result: Decimal('NaN') is not convertible: BigDecimal has no NaN or infinity"},
      {"[decimal.Decimal('-Infinity')]",
       "TypeError: result[0]: Decimal('-Infinity') is not convertible: BigDecimal has no NaN or infinity"},
      {"decimal.Decimal('1E+3000000000')",
       "TypeError: result: Decimal('1E+3000000000') is not convertible: its exponent is beyond BigDecimal's"},
      {"array.array('u', 'x')",
       "TypeError: result: array.array of typecode 'u' is not convertible: no Java primitive type holds its items"},
      {"looped", "TypeError: result[1]: a cycle: this list is inside itself"},
      {"ring", "TypeError: result['a']['b']: a cycle: this dict is inside itself"},
      {"through_tuple", "TypeError: result[0][0]: a cycle: this tuple is inside itself"},
      {"deep(1001)", "TypeError: result" + kDeepPath + ": nested deeper than 1000 levels"},
      // Distinct in Python, one key or item in Java.
      {"{float('nan'): 1, float('nan'): 2}",
       "TypeError: result[nan]: this key equals an earlier one of the same dict once in Java"},
      {R"({'\ud83d\ude00': None, '\U0001F600': None})",
       "TypeError: result: two keys of this dict are equal once in Java"},
      // Python code the walk runs changes what it walks.
      {"[(globals().update(victim=[1, Sneaky('1')]), victim)[1]]",
       "RuntimeError: result[0]: the list changed size while it was converted"},
      {"(globals().update(victim={'d': Sneaky('1')}), victim)[1]",
       "RuntimeError: result: the dict changed size while it was converted"},
      {"[{float('nan'), float('nan')}]",
       "TypeError: result[0]<item 1>: this item equals an earlier one of the same set once in Java"},
  };
  // clang-format on
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.input);
    EXPECT_EQ(python_outcome(f.input), f.expected);
  }
  PyRef deepest = eval("deep(1000)");
  EXPECT_TRUE(to_java(deepest.get()));
}

TEST_F(ValueErrors, NumpyValuesWithoutAMapping) {
  const std::string missing = numpy_unavailable();
  if (!missing.empty()) GTEST_SKIP() << missing;
  run_python("import numpy");
  // clang-format off
  const std::vector<Failure> failures = {
      {"numpy.array([1j])",
       "TypeError: result: numpy.ndarray of dtype('complex128') is not convertible: no Java primitive "
       "type holds its items"},
      {"[numpy.array([1], dtype=numpy.uint64)]",
       "TypeError: result[0]: numpy.ndarray of dtype('uint64') is not convertible: no Java primitive "
       "type holds its items"},
      {"numpy.array([None], dtype=object)",
       "TypeError: result: numpy.ndarray of dtype('O') is not convertible: no Java primitive type holds "
       "its items"},
      {"numpy.array(['2020-01-01'], dtype='datetime64[D]')",
       "TypeError: result: numpy.ndarray is not convertible: its items have no Java type"},
      {"{'m': numpy.zeros((1, 1, 1))}",
       "TypeError: result['m']: a 3-dimensional numpy.ndarray is not convertible (at most 2)"},
      {"numpy.complex64(1)", "TypeError: result: numpy.complex64 is not convertible"},
      {"numpy.datetime64('2020-01-01')", "TypeError: result: numpy.datetime64 is not convertible"},
  };
  // clang-format on
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.input);
    EXPECT_EQ(python_outcome(f.input), f.expected);
  }
}

// Where the Java heap runs out, the Java exception stays pending and no Python
// error is set; the next conversion works. Runs in a child of this executable
// whose JVM has a small heap.
class ValueHeap : public ValuesTest {
 protected:
  static bool in_child() { return std::getenv("XAN_VALUES_SMALL_HEAP") != nullptr; }
  void SetUp() override {
    if (in_child()) ValuesTest::SetUp();
  }
  void TearDown() override {
    if (in_child()) ValuesTest::TearDown();
  }
};

TEST_F(ValueHeap, ExhaustedHeapLeavesOutOfMemoryErrorPending) {
  if (!in_child()) {
    return xantest::expect_passes_in_child(
        {{"XAN_TEST_JVM_OPTIONS", "-Xmx24m"}, {"XAN_VALUES_SMALL_HEAP", "1"}});
  }
  std::vector<std::string> exhausting = {
      "[0.5] * 10000000",                               // the Object[] under the ArrayList
      "{'rows': [[0.5] * 1000 for _ in range(5000)]}",  // the Doubles (distinct lists)
      "'\\u20ac' * 20000000",                           // a String
      "b'x' * 40000000",                                // a byte[]
  };
  if (numpy_unavailable().empty()) exhausting.push_back("numpy.zeros(5000000)");  // a double[]
  for (const std::string& python : exhausting) {
    SCOPED_TRACE(python);
    PyRef value = eval(python);
    ASSERT_TRUE(value);
    std::string failure;
    Ref result = to_java(value.get(), &failure);
    EXPECT_EQ(failure, "Java: java.lang.OutOfMemoryError: Java heap space");
  }
  PyRef small = eval("{'ok': [1.5]}");
  Ref ok = to_java(small.get());
  EXPECT_EQ(show(ok.get()), R"(HashMap{"ok"=ArrayList[1.5d]})");
}

}  // namespace
}  // namespace values
