// SPDX-License-Identifier: Apache-2.0
// Python objects, Java callables and Python's output in Java, through the
// real java launcher with -Xcheck:jni, using only xanpy.jar and libxanpy.so;
// each case is a JVM of its own.
#include <Python.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/launcher_case.h"

namespace {

using xantest::ChildResult;
using xantest::kPoolRuns;

struct Case {
  const char* name;
  std::vector<std::string> jvm_options;
  bool needs_pool = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ObjectsTest : public ::testing::TestWithParam<Case> {};

// Each case's checks run in Java (tests/api/java/xan/api/ObjectsMain.java),
// which prints "ok <case>" when all held.
TEST_P(ObjectsTest, PassesUnderTheLauncher) {
  const Case& c = GetParam();
  if (c.needs_pool && !kPoolRuns) GTEST_SKIP() << "CPython " PY_VERSION " refuses the pool";
  std::vector<std::string> argv = c.jvm_options;
  argv.insert(argv.end(), {"-Dxan.api.dir=" XAN_API_DIR, "-cp", XAN_API_CLASSPATH,
                           "xan.api.ObjectsMain", c.name});
  const ChildResult run = xantest::run_launcher(argv, xantest::own_modules_env(), 240);
  xantest::expect_case_passed(run, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ObjectsTest,
    ::testing::Values(Case{"objects", {}}, Case{"callbacks", {}}, Case{"output", {}},
                      // A small heap: the dropped handles' cleaner runs often.
                      Case{"release", {"-Xmx64m"}}, Case{"threads", {}},
                      Case{"threads-on-call-threads", {"-XX:ActiveProcessorCount=8"}},
                      Case{"callbacks-on-call-threads", {}}, Case{"after-close", {}}, Case{"pool", {}, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return xantest::test_name(info.param.name); });

}  // namespace
