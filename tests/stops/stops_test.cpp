// SPDX-License-Identifier: Apache-2.0
// Stops from inside a call, Thread.interrupt() and deadlines of calls, and
// close(Duration), through the real java launcher with -Xcheck:jni; each case
// is a JVM of its own. The checks run in Java (tests/stops/java), which prints
// "ok <case>" when all held.
#include <Python.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/child_process.h"

namespace {

using xantest::ChildResult;

ChildResult run_case(const std::string& name) {
  return xantest::run_launcher({"-Dxan.stops.model=" XAN_STOPS_MODEL_DIR, "-cp",
                                XAN_STOPS_CLASSPATH, "xan.stops.StopsMain", name},
                               {{"XAN_PKGS", std::nullopt}, {"PYTHONDONTWRITEBYTECODE", "1"}},
                               240);
}

// Whether this build's CPython runs the interpreter pool (release builds of 3.13).
constexpr bool kPoolRuns =
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_DEBUG)
    true;
#else
    false;
#endif

struct Case {
  const char* name;
  bool needs_pool;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StopsTest : public ::testing::TestWithParam<Case> {};

TEST_P(StopsTest, PassesUnderTheLauncher) {
  const Case& c = GetParam();
  if (c.needs_pool && !kPoolRuns) GTEST_SKIP() << "CPython " PY_VERSION " refuses the pool";
  const ChildResult run = run_case(c.name);
  const std::string shown = "exit " + std::to_string(run.exit_code) + "\n--- stdout\n" + run.out +
                            "--- stderr\n" + run.err;
  EXPECT_EQ(run.exit_code, 0) << shown;
  EXPECT_NE(run.out.find(std::string("ok ") + c.name + "\n"), std::string::npos) << shown;
  EXPECT_EQ(xantest::jni_warnings(run.out + run.err), "") << shown;
}

INSTANTIATE_TEST_SUITE_P(Cases, StopsTest,
                         ::testing::Values(Case{"stop-inside-call", false},
                                           Case{"stop-inside-pooled-call", true},
                                           Case{"interrupts", false}, Case{"timeouts", false},
                                           Case{"bounded-close", false}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             name += *p == '-' ? '_' : *p;
                           }
                           return name;
                         });

}  // namespace
