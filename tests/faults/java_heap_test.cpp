// SPDX-License-Identifier: Apache-2.0
// The Java heap running out at each point of a conversion, both directions.
// This executable's JVM has a small heap, which the tests fill with ballast
// and then give back a little at a time: each conversion runs out a little
// later than the one before, until one has room enough.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "faults/faults_test.h"

namespace faults {
namespace {

struct SmallHeap {
  SmallHeap() { setenv("XAN_TEST_JVM_OPTIONS", "-Xmx16m", 1); }
};
const SmallHeap small_heap;

// Bytes of ballast given back after each failed conversion, and how much of
// the ballast comes in steps that small.
constexpr jint kStep = 256;
constexpr jint kFineBytes = 512 * 1024;

class JavaHeapFaults : public FaultsTest {
 protected:
  void SetUp() override {
    FaultsTest::SetUp();
    ballast_ = xanpy::LocalRef<jclass>(env_, env_->FindClass("xan/test/faults/Ballast"));
    ASSERT_TRUE(ballast_);
    fill_ = env_->GetStaticMethodID(ballast_.get(), "fill", "(I)J");
    release_ = env_->GetStaticMethodID(ballast_.get(), "release", "(I)J");
    release_all_ = env_->GetStaticMethodID(ballast_.get(), "releaseAll", "()V");
    out_of_memory_ =
        xanpy::LocalRef<jclass>(env_, env_->FindClass("java/lang/OutOfMemoryError"));
    ASSERT_TRUE(fill_ && release_ && release_all_ && out_of_memory_);
  }
  void TearDown() override {
    release_all();
    ballast_.reset();
    out_of_memory_.reset();
    FaultsTest::TearDown();
  }

  // Ballast.fill(kFineBytes) / release(kStep): the bytes then held.
  jlong fill() { return checked(env_->CallStaticLongMethod(ballast_.get(), fill_, kFineBytes)); }
  jlong release() { return checked(env_->CallStaticLongMethod(ballast_.get(), release_, kStep)); }
  void release_all() {
    env_->CallStaticVoidMethod(ballast_.get(), release_all_);
    checked(0);
  }
  jlong checked(jlong held) {
    if (env_->ExceptionCheck()) {
      env_->ExceptionDescribe();
      ADD_FAILURE() << "Ballast threw";
    }
    return held;
  }

  // Fills the heap; then, until `convert` succeeds, checks each failure with
  // `check_failure` and gives some ballast back. Returns the failures.
  template <typename Convert, typename CheckFailure>
  long convert_on_a_filling_heap(Convert convert, CheckFailure check_failure) {
    EXPECT_GT(fill(), 0);
    long failures = 0;
    while (!convert()) {
      check_failure();
      ++failures;
      if (release() == 0) {
        ADD_FAILURE() << "still failing with all the ballast given back";
        break;
      }
    }
    release_all();
    return failures;
  }

  bool is_out_of_memory(jthrowable thrown) {
    return thrown != nullptr && env_->IsInstanceOf(thrown, out_of_memory_.get());
  }

  xanpy::LocalRef<jclass> ballast_{nullptr, nullptr};
  xanpy::LocalRef<jclass> out_of_memory_{nullptr, nullptr};
  jmethodID fill_ = nullptr, release_ = nullptr, release_all_ = nullptr;
};

// Null with the OutOfMemoryError pending, whichever Java allocation it was.
TEST_F(JavaHeapFaults, PythonToJavaGivesNullWithOutOfMemoryErrorPending) {
  PyRef dict = eval(R"({
    'ints': {'i%d' % i: i * 1000003 for i in range(100)},
    'floats': {'f%d' % i: i + 0.5 for i in range(50)},
    'flags': {'b%d' % i: i % 2 == 0 for i in range(20)},
    'text': ['caf\xe9 \U0001F600 \ud800' * 20, 'x'],
    'strs': {'\u20ac%d' % i: 's\x00%d' % i for i in range(50)},
    'list': [0.25] * 300,
    'matrix': [[1.5] * 20] * 20,
    'deep': {'a': {'b': {'c': {'d': [[2.5], []], 'e': None, 'f': (1,)}}}},
  })");
  ASSERT_TRUE(dict);
  std::string expected;
  {
    Ref whole = to_map(dict.get());
    ASSERT_TRUE(whole);
    expected = describe(whole.get());
  }
  const PythonBaseline baseline = python_baseline();
  Ref map(env_, nullptr);
  const long failures = convert_on_a_filling_heap(
      [&] {
        map = to_map(dict.get());
        return static_cast<bool>(map);
      },
      [&] {
        xanpy::LocalRef<jthrowable> thrown = take_java_exception();
        EXPECT_TRUE(is_out_of_memory(thrown.get())) << "null without an OutOfMemoryError pending";
        EXPECT_EQ(PyErr_Occurred(), nullptr);
      });
  EXPECT_EQ(describe(map.get()), expected);
  // Well over one per kind of Java object made: maps, entries, boxes, arrays, strings.
  EXPECT_GT(failures, 20);
  RecordProperty("failures", static_cast<int>(failures));
  expect_back_to(baseline);
}

// Null with the OutOfMemoryError raised as a Python error and cleared in Java.
TEST_F(JavaHeapFaults, JavaToPythonGivesNullWithTheErrorInPython) {
  struct Case {
    const char* kind;
    Ref map;
    std::string expected;
  };
  Case cases[] = {
      {"plain", new_object("java/util/HashMap", "()V"), ""},
      {"subclass",
       new_object("xan/test/topython/FaultyMap", "(Ljava/lang/String;ILjava/lang/String;)V",
                  java_string("none").get(), 0, java_string("throw").get()),
       ""},
  };
  xanpy::LocalRef<jclass> filler(env_, env_->FindClass("xan/test/topython/Fill"));
  ASSERT_TRUE(filler);
  jmethodID mixed = env_->GetStaticMethodID(filler.get(), "mixed", "(Ljava/util/Map;I)V");
  ASSERT_NE(mixed, nullptr);
  for (Case& c : cases) {
    // Large enough that a plain map's one snapshot of its entries needs room.
    env_->CallStaticVoidMethod(filler.get(), mixed, c.map.get(), 4000);
    ASSERT_FALSE(env_->ExceptionCheck());
    PyRef whole = to_dict(c.map.get());
    ASSERT_TRUE(whole);
    c.expected = ascii(whole.get());
  }
  // Taken after the first conversions: CPython 3.12 caches something of its own then.
  const PythonBaseline baseline = python_baseline();
  for (const Case& c : cases) {
    PyRef dict;
    const long failures = convert_on_a_filling_heap(
        [&] {
          dict = to_dict(c.map.get());
          return static_cast<bool>(dict);
        },
        [&] {
          EXPECT_FALSE(env_->ExceptionCheck()) << "a Java exception was left pending";
          const std::string error = take_python_error();
          // Its toString() may itself run out of room.
          if (error != "RuntimeError: a Java exception was thrown and its toString() failed") {
            EXPECT_EQ(error, "RuntimeError: java.lang.OutOfMemoryError: Java heap space");
          }
        });
    EXPECT_EQ(dict ? ascii(dict.get()) : "<no dict>", c.expected) << c.kind;
    EXPECT_GE(failures, 1) << c.kind;
    RecordProperty(std::string(c.kind) + " map failures", static_cast<int>(failures));
  }
  expect_back_to(baseline);
}

}  // namespace
}  // namespace faults
