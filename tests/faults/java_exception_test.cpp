// SPDX-License-Identifier: Apache-2.0
// Java exceptions thrown into a Java -> Python walk by HashMap subclasses.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "faults/faults_test.h"

namespace faults {
namespace {

class JavaExceptionFaults : public FaultsTest {
 protected:
  // ascii() of the dict that a plain HashMap of every kind gives.
  std::string reference() {
    Ref map = every_kind("java/util/HashMap", "()V");
    PyRef dict = to_dict(map.get());
    return dict ? ascii(dict.get()) : take_python_error();
  }

  // The outcome of converting `map`: ascii() of the dict, or the Python error.
  // Either way no Java exception may be left pending.
  std::string outcome(const Ref& map) {
    PyRef dict = to_dict(map.get());
    xantest::expect_jni_clean(env_);
    return dict ? ascii(dict.get()) : take_python_error();
  }
};

// Each of the walk's calls into the map throws, at each of the times it is
// called: the map of every kind holds 24 entries, 22 of them with String keys.
TEST_F(JavaExceptionFaults, EveryCallOfEveryPointOfTheWalk) {
  struct Point {
    const char* method;
    int calls;  // how often one walk calls it
  };
  const Point points[] = {
      {"entrySet", 1}, {"iterator", 1}, {"hasNext", 25},
      {"next", 24},    {"getKey", 24},  {"getValue", 22},
  };
  const std::string whole = reference();
  const PythonBaseline baseline = python_baseline();
  for (const Point& point : points) {
    Ref method = java_string(point.method);
    Ref how = java_string("throw");
    const std::string thrown =
        std::string("RuntimeError: java.lang.IllegalStateException: ") + point.method + " failed";
    for (int after = 0; after <= point.calls; ++after) {
      Ref map = every_kind("xan/test/topython/FaultyMap",
                           "(Ljava/lang/String;ILjava/lang/String;)V", method.get(), after,
                           how.get());
      // Past its last call the point never throws and the walk is whole.
      EXPECT_EQ(outcome(map), after < point.calls ? thrown : whole)
          << point.method << " throwing at call " << after + 1;
    }
  }
  expect_back_to(baseline);
}

// Whatever the throwable (here from entrySet()), its toString() arrives whole
// in the Python error.
TEST_F(JavaExceptionFaults, EachKindOfThrowableIsReportedByItsToString) {
  struct Throwable {
    const char* name;     // Inputs.throwable's
    const char* message;  // a Python expression: the error's expected str
  };
  const Throwable throwables[] = {
      {"unchecked", "'java.lang.IllegalStateException: walk failed'"},
      {"checked", "'java.io.IOException: disk gone'"},
      {"error", "'java.lang.StackOverflowError'"},
      {"out of memory", "'java.lang.OutOfMemoryError: simulated'"},
      {"no message", "'java.lang.IllegalStateException'"},
      {"text", R"('java.lang.IllegalStateException: a\x00b \ud800 \U0001F600 caf\xe9')"},
      {"long message", "'java.lang.IllegalStateException: ' + 'x' * 100000"},
      {"toString gives null", "'a Java exception was thrown and its toString() failed'"},
  };
  // Evaluated first: compiling an expression may leave a block of the
  // interpreter's own.
  std::vector<std::string> expected;
  for (const Throwable& t : throwables) {
    PyRef message = eval(t.message);
    ASSERT_TRUE(message);
    expected.push_back("RuntimeError: " + escaped(message.get()));
  }
  const PythonBaseline baseline = python_baseline();
  for (size_t i = 0; i < std::size(throwables); ++i) {
    const Throwable& t = throwables[i];
    Ref name = java_string(t.name);
    Ref thrown = call_static("xan/test/faults/Inputs", "throwable",
                             "(Ljava/lang/String;)Ljava/lang/Throwable;", name.get());
    Ref map = new_object("xan/test/faults/ThrowingMap", "(Ljava/lang/Throwable;)V", thrown.get());
    EXPECT_EQ(outcome(map), expected[i]) << t.name;
  }
  expect_back_to(baseline);
}

}  // namespace
}  // namespace faults
