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

namespace {

using xantest::ChildResult;

struct Case {
  const char* name;
  const char* needs;  // "pool": a CPython that runs the pool; "venv": the build's venv
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Whether this build's CPython runs the pool (release builds of 3.13).
constexpr bool kPoolRuns =
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_DEBUG)
    true;
#else
    false;
#endif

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
      {{"XAN_PKGS", std::nullopt}, {"PYTHONDONTWRITEBYTECODE", "1"}}, 240);
  const std::string shown = "exit " + std::to_string(run.exit_code) + "\n--- stdout\n" + run.out +
                            "--- stderr\n" + run.err;
  EXPECT_EQ(run.exit_code, 0) << shown;
  EXPECT_NE(run.out.find(std::string("ok ") + c.name + "\n"), std::string::npos) << shown;
  EXPECT_EQ(xantest::jni_warnings(run.out + run.err), "") << shown;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatchingTest,
    ::testing::Values(Case{"threads", ""}, Case{"threads-on-call-threads", ""},
                      Case{"row-errors", ""}, Case{"batch-failures", ""}, Case{"policy", ""},
                      Case{"futures", ""}, Case{"close", ""}, Case{"close-handle", ""},
                      Case{"sklearn", "venv"}, Case{"pool", "pool"}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name;
      for (const char* p = info.param.name; *p != '\0'; ++p) name += *p == '-' ? '_' : *p;
      return name;
    });

}  // namespace
