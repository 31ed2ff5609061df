// SPDX-License-Identifier: Apache-2.0
// The Java API in pool mode (RuntimeConfig.interpreters > 1) through the real
// java launcher with -Xcheck:jni; each case is a JVM of its own. The checks
// run in Java (tests/pool_api/java), which prints "ok <case>" when all held.
#include <Python.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>

#include "support/child_process.h"
#include "support/launcher_case.h"

namespace {

using xantest::ChildResult;
using xantest::kPoolRuns;

// The build's virtual environment's site-packages when numpy is there, else "".
std::string numpy_site_packages() {
  const std::string dir = std::string(XAN_TEST_VENV) + "/lib/python" +
                          std::to_string(PY_MAJOR_VERSION) + "." +
                          std::to_string(PY_MINOR_VERSION) + "/site-packages";
  struct stat info {};
  return stat((dir + "/numpy").c_str(), &info) == 0 ? dir : std::string();
}

ChildResult run_case(const std::string& name, const std::string& site_packages) {
  return xantest::run_launcher(
      {"-Dxan.pool.model=" XAN_POOL_MODEL_DIR, "-Dxan.pool.ext=" XAN_TEST_PKGS,
       "-Dxan.pool.site=" + site_packages, "-cp", XAN_POOL_API_CLASSPATH,
       "xan.poolapi.PoolApiMain", name},
      xantest::own_modules_env(), 240);
}

struct Case {
  const char* name;
  bool needs_pool;  // else: needs a CPython that refuses the pool
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PoolApiTest : public ::testing::TestWithParam<Case> {};

TEST_P(PoolApiTest, PassesUnderTheLauncher) {
  const Case& c = GetParam();
  if (c.needs_pool != kPoolRuns) {
    GTEST_SKIP() << "CPython " PY_VERSION << (kPoolRuns ? " runs" : " refuses") << " the pool";
  }
  std::string site;
  if (std::string(c.name) == "refusals") {
    site = numpy_site_packages();
    // The single-phase test extension is refused all the same.
    if (site.empty()) std::printf("no numpy in " XAN_TEST_VENV ": its refusal is not tried\n");
  }
  xantest::expect_case_passed(run_case(c.name, site), c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoolApiTest,
    ::testing::Values(Case{"threads", true}, Case{"threads-on-call-threads", true},
                      Case{"isolation", true}, Case{"refusals", true},
                      Case{"close-during-calls", true}, Case{"restart", true},
                      Case{"refused-start", false}),
    [](const ::testing::TestParamInfo<Case>& info) { return xantest::test_name(info.param.name); });

}  // namespace
