// SPDX-License-Identifier: Apache-2.0
// Seeded random values of the whole mapping, each sent to the other side and
// back: what comes back must be what the mapping says, by kind and value
// (Expected.java and xan_values.expected work it out from the value alone),
// with and without numpy arrays.
//
// A failure names its seed; XAN_STRESS_SEED=<seed> replays the same run.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "jni/local_frame.h"
#include "stress/random_values.h"
#include "values/values_test.h"

namespace values {
namespace {

constexpr int kCases = 20000;  // per direction and mode
constexpr int kDepth = 3;
constexpr int kReportedFailures = 5;

class RandomRoundTrip : public ValuesTest {
 protected:
  void SetUp() override {
    ValuesTest::SetUp();
    seed_ = xanstress::run_seed();
    std::printf("%d cases, seed %" PRIu64 "\n", kCases, seed_);
  }

  std::string origin(int index, bool numpy) const {
    return std::string(numpy ? "numpy arrays, " : "lists, ") + "case " + std::to_string(index) +
           " of seed " + std::to_string(seed_) +
           " (replay: XAN_STRESS_SEED=" + std::to_string(seed_) + ")";
  }

  // Java values of seed `seed`: what is wrong with their round trip, or "".
  std::string java_case(uint64_t seed, bool numpy) {
    xanpy::LocalFrame frame(env_, 16);
    Ref value = call_static("xan/test/values/RandomValues", "make", "(JI)Ljava/lang/Object;",
                            static_cast<jlong>(seed), kDepth);
    std::string failure;
    PyRef python = to_python(value.get(), numpy, &failure);
    if (!python) return "to Python: " + failure + "\n  value " + show(value.get());
    Ref back = to_java(python.get(), &failure);
    if (!failure.empty()) return "back to Java: " + failure + "\n  value " + show(value.get());
    Ref expected = call_static("xan/test/values/Expected", "afterRoundTrip",
                               "(Ljava/lang/Object;Z)Ljava/lang/Object;", value.get(),
                               static_cast<jboolean>(numpy));
    return compare(show(value.get()), show(expected.get()), show(back.get()));
  }

  // "" when `got` is `want`, else the three renderings.
  static std::string compare(const std::string& value, const std::string& want,
                             const std::string& got) {
    return want == got ? "" : "value " + value + "\n  expected " + want + "\n       got " + got;
  }

  // Python values of seed `seed`: what is wrong with their round trip, or "".
  std::string python_case(uint64_t seed, bool numpy) {
    PyRef value = call_python("random_value", seed, numpy);
    if (!value) return "<the generator raised>";
    std::string failure;
    Ref java_value = to_java(value.get(), &failure);
    if (!failure.empty()) return "to Java: " + failure + "\n  value " + show(value.get());
    PyRef back = to_python(java_value.get(), numpy, &failure);
    if (!back) return "back to Python: " + failure + "\n  value " + show(value.get());
    PyRef module = PyRef::steal(PyImport_ImportModule("xan_values"));
    PyRef expected =
        PyRef::steal(module ? PyObject_CallMethod(module.get(), "expected", "OO", value.get(),
                                                  numpy ? Py_True : Py_False)
                            : nullptr);
    if (!expected) {
      PyErr_Print();
      return "<expected raised>";
    }
    return compare(show(value.get()), show(expected.get()), show(back.get()));
  }

  template <typename... Args>
  Ref call_static(const char* class_name, const char* method, const char* signature, Args... args) {
    xanpy::LocalRef<jclass> cls(env_, env_->FindClass(class_name));
    jmethodID id = cls ? env_->GetStaticMethodID(cls.get(), method, signature) : nullptr;
    Ref result(env_, id ? env_->CallStaticObjectMethod(cls.get(), id, args...) : nullptr);
    if (env_->ExceptionCheck()) {
      env_->ExceptionDescribe();
      ADD_FAILURE() << class_name << "." << method << " threw";
    }
    return result;
  }

  PyRef call_python(const char* function, uint64_t seed, bool numpy) {
    PyRef module = PyRef::steal(PyImport_ImportModule("xan_values"));
    PyRef value = PyRef::steal(module ? PyObject_CallMethod(module.get(), function, "KiO",
                                                            static_cast<unsigned long long>(seed),
                                                            kDepth, numpy ? Py_True : Py_False)
                                      : nullptr);
    if (!value) PyErr_Print();
    return value;
  }

  // Runs `check` on each case's seed, in both modes (numpy only where it
  // imports), reporting the first few failures.
  template <typename Check>
  void run(Check check) {
    const bool numpy = numpy_unavailable().empty();
    if (!numpy) std::printf("numpy cases skipped: %s\n", numpy_unavailable().c_str());
    int failures = 0;
    for (int mode = 0; mode < (numpy ? 2 : 1); ++mode) {
      for (int index = 0; index < kCases && failures < kReportedFailures; ++index) {
        const std::string problem = check(xanstress::case_seed(seed_, index), mode == 1);
        if (!problem.empty()) {
          ++failures;
          ADD_FAILURE() << origin(index, mode == 1) << "\n  " << problem;
        }
      }
    }
  }

  uint64_t seed_ = 0;
};

TEST_F(RandomRoundTrip, JavaValuesComeBackAsTheMappingSays) {
  run([&](uint64_t seed, bool numpy) { return java_case(seed, numpy); });
}

TEST_F(RandomRoundTrip, PythonValuesComeBackAsTheMappingSays) {
  run([&](uint64_t seed, bool numpy) { return python_case(seed, numpy); });
}

}  // namespace
}  // namespace values
