// SPDX-License-Identifier: Apache-2.0
// Batched and asynchronous calls through the real java launcher with
// -Xcheck:jni; each case is a JVM of its own. The checks run in Java
// (tests/batching/java), which prints "ok <case>" when all held.
#include <Python.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "support/child_process.h"
#include "support/launcher_case.h"

namespace {

using xantest::ChildResult;
using xantest::kPoolRuns;

struct Case {
  const char* name;
  const char* needs;  // "pool": a CPython that runs the pool; "venv": the build's venv
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BatchingTest : public ::testing::TestWithParam<Case> {};

TEST_P(BatchingTest, PassesUnderTheLauncher) {
  const Case& c = GetParam();
  const std::string needs = c.needs;
  if (needs == "pool" && !kPoolRuns) GTEST_SKIP() << "CPython " PY_VERSION " runs no pool";
  if (needs == "venv" && !std::filesystem::exists(XAN_TEST_VENV "/bin/python")) {
    GTEST_SKIP() << "no virtual environment at " XAN_TEST_VENV " (scripts/setup.sh makes it)";
  }
  const ChildResult run = xantest::run_launcher(
      {"-Dxan.batching.dir=" XAN_BATCHING_DIR, "-Dxan.batching.venv=" XAN_TEST_VENV,
       "-Dxan.batching.sklearn=" XAN_BATCHING_SKLEARN_DIR, "-cp", XAN_BATCHING_CLASSPATH,
       "xan.batching.BatchingMain", c.name},
      xantest::own_modules_env(), 240);
  xantest::expect_case_passed(run, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatchingTest,
    ::testing::Values(Case{"threads", ""}, Case{"threads-on-call-threads", ""},
                      Case{"row-errors", ""}, Case{"batch-failures", ""}, Case{"policy", ""},
                      Case{"futures", ""}, Case{"close", ""}, Case{"close-handle", ""},
                      Case{"sklearn", "venv"}, Case{"pool", "pool"}),
    [](const ::testing::TestParamInfo<Case>& info) { return xantest::test_name(info.param.name); });

}  // namespace
