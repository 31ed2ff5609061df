// SPDX-License-Identifier: Apache-2.0
// Stops from inside a call, Thread.interrupt() and deadlines of calls (of
// functions and on objects, on the main interpreter and the pool), and
// close(Duration), through the real java launcher with -Xcheck:jni; each case
// is a JVM of its own. The checks run in Java (tests/stops/java), which prints
// "ok <case>" when all held.
#include <Python.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/child_process.h"
#include "support/launcher_case.h"

namespace {

using xantest::ChildResult;
using xantest::kPoolRuns;

ChildResult run_case(const std::string& name) {
  return xantest::run_launcher({"-Dxan.stops.model=" XAN_STOPS_MODEL_DIR, "-cp",
                                XAN_STOPS_CLASSPATH, "xan.stops.StopsMain", name},
                               xantest::own_modules_env(), 240);
}

struct Case {
  const char* name;
  bool needs_pool;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StopsTest : public ::testing::TestWithParam<Case> {};

TEST_P(StopsTest, PassesUnderTheLauncher) {
  const Case& c = GetParam();
  if (c.needs_pool && !kPoolRuns) GTEST_SKIP() << "CPython " PY_VERSION " refuses the pool";
  xantest::expect_case_passed(run_case(c.name), c.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopsTest,
                         ::testing::Values(Case{"stop-inside-call", false},
                                           Case{"stop-inside-pooled-call", true},
                                           Case{"interrupts", false}, Case{"timeouts", false},
                                           Case{"bounded-close", false},
                                           Case{"pooled-interrupts", true},
                                           Case{"pooled-timeouts", true},
                                           Case{"pooled-bounded-close", true},
                                           Case{"object-interrupts", false},
                                           Case{"pooled-object-interrupts", true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return xantest::test_name(info.param.name);
                         });

}  // namespace
