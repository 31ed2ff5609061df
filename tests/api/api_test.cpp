// SPDX-License-Identifier: Apache-2.0
// The Java API through the real java launcher with -Xcheck:jni, using only
// xanpy.jar and libxanpy.so; each case is a JVM of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

using xantest::ChildResult;
using xantest::EnvChanges;
using xantest::expect_case_passed;
using xantest::shown;

// java ... -cp xanpy.jar:xan-api-tests.jar xan.api.ApiMain <args>, with no
// XAN_PKGS unless `env` sets it and no bytecode written into the source tree.
ChildResult run_case(const std::vector<std::string>& jvm_options,
                     const std::vector<std::string>& args, EnvChanges env = {}) {
  std::vector<std::string> argv = jvm_options;
  argv.insert(argv.end(),
              {"-Dxan.api.dir=" XAN_API_DIR, "-cp", XAN_API_CLASSPATH, "xan.api.ApiMain"});
  argv.insert(argv.end(), args.begin(), args.end());
  env.emplace("XAN_PKGS", std::nullopt);
  env.emplace("PYTHONDONTWRITEBYTECODE", "1");
  return xantest::run_launcher(argv, env, 240);
}

struct Case {
  const char* name;
  std::vector<std::string> jvm_options;
  EnvChanges env;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ApiTest : public ::testing::TestWithParam<Case> {};

// Each case's checks run in Java (tests/api/java); it prints "ok <case>" when all held.
TEST_P(ApiTest, PassesUnderTheLauncher) {
  const Case& c = GetParam();
  expect_case_passed(run_case(c.jvm_options, {c.name}, c.env), c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApiTest,
    ::testing::Values(Case{"lifecycle", {}, {}}, Case{"values", {}, {}},
                      Case{"value-errors", {}, {}}, Case{"failures", {}, {}},
                      // A heap far too small for the model's result.
                      Case{"java-exception", {"-Xmx16m"}, {}}, Case{"threads", {}, {}},
                      // Callers spin for their results only where processors are left
                      // over for that: with 8 they do on any machine, with 1 never.
                      Case{"threads-on-call-threads", {"-XX:ActiveProcessorCount=8"}, {}},
                      Case{"after-close", {}, {}}, Case{"close-during-calls", {}, {}},
                      Case{"close-during-calls-on-call-threads", {"-XX:ActiveProcessorCount=1"}, {}},
                      Case{"module-dirs", {}, {{"XAN_PKGS", std::string(XAN_TEST_PKGS)}}},
                      Case{"call-threads", {}, {}}, Case{"release", {}, {}},
                      Case{"kept-interpreter", {}, {{"XAN_PKGS", std::string(XAN_TEST_PKGS)}}},
                      Case{"stopped-by-environment", {}, {}},
                      // Calls from Java's default 1 MiB threads; call threads below the floor.
                      Case{"stacks", {}, {}}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name;
      for (const char* p = info.param.name; *p != '\0'; ++p) name += *p == '-' ? '_' : *p;
      return name;
    });

// Runtimes in the build's virtual environment (scripts/setup.sh makes it):
// what its plain python says, numpy arrays both ways; the refusals.
TEST(ApiVenv, RunsAsTheVenvsPython) {
  if (!std::filesystem::exists(XAN_TEST_VENV "/bin/python")) {
    GTEST_SKIP() << "no virtual environment at " XAN_TEST_VENV " (scripts/setup.sh makes it)";
  }
  const std::vector<std::string> options = {"-Dxan.api.venv=" XAN_TEST_VENV,
                                            "-Dxan.api.python=" XAN_TEST_PYTHON_BINARY};
  expect_case_passed(run_case(options, {"venv"}), "venv");
  expect_case_passed(run_case(options, {"venv-refused"}), "venv-refused");
}

// Calls that overlap, call threads, primitive results and matrices; numpy's
// cases in the build's virtual environment, where there is one.
TEST(ApiParallel, CallsOverlapAndArraysCrossOnce) {
  std::vector<std::string> options;
  if (std::filesystem::exists(XAN_TEST_VENV "/bin/python")) {
    options.push_back("-Dxan.api.venv=" XAN_TEST_VENV);
  }
  expect_case_passed(run_case(options, {"parallel"}), "parallel");
}

// A thread inside Python (the test glue's call guard held around Java code)
// calls the API from a 1 MiB stack: the call runs there instead of waiting for
// a thread of the runtime that would wait for this thread's lock. The glue's
// classes come from the test jar.
TEST(ApiStacks, ACallerInsidePythonRunsItsOwnCall) {
  std::vector<std::string> argv = {"-Dxan.api.dir=" XAN_API_DIR, "-cp",
                                   XAN_API_CLASSPATH ":" XAN_TEST_JAR, "xan.api.ApiMain",
                                   "inside-python"};
  expect_case_passed(xantest::run_launcher(argv, {{"XAN_PKGS", std::nullopt}}, 120),
                     "inside-python");
}

// numpy's linalg.inv, which needs more than 2 MiB of stack with its OpenBLAS
// threads, called from threads with Java's default 1 MiB.
TEST(ApiVenv, NumpyFromDefaultSizedThreads) {
  if (!std::filesystem::exists(XAN_TEST_VENV "/bin/python")) {
    GTEST_SKIP() << "no virtual environment at " XAN_TEST_VENV " (scripts/setup.sh makes it)";
  }
  expect_case_passed(run_case({"-Dxan.api.venv=" XAN_TEST_VENV}, {"stacks-numpy"}), "stacks-numpy");
}

// Two runtimes whose close keeps the interpreter (an extension module that
// cannot be initialised twice): the reason is logged through System.Logger,
// at INFO once, and never written on stderr by the library itself.
TEST(ApiStopNote, IsLoggedOnceAtInfo) {
  const ChildResult run = run_case({}, {"kept-interpreter"}, {{"XAN_PKGS", std::string(XAN_TEST_PKGS)}});
  expect_case_passed(run, "kept-interpreter");
  const std::string line = "py_finalize: the interpreter keeps running: extension modules";
  const auto first = run.err.find("INFO: " + line);
  EXPECT_NE(first, std::string::npos) << shown(run);
  EXPECT_EQ(run.err.find(line, first + 6 + line.size()), std::string::npos) << shown(run);
  EXPECT_EQ(run.err.find("\n" + line), std::string::npos) << shown(run);
}

// The library's trace lines: what each one starts with.
const char* const kTraceLines[] = {"py_initialize", "create_py_module", "get_module_from_cache",
                                   "py_finalize"};

std::string trace_lines_in(const std::string& out) {
  std::istringstream lines(out);
  std::string found;
  for (std::string line; std::getline(lines, line);) {
    for (const char* trace : kTraceLines) {
      if (line.rfind(trace, 0) == 0) found += line + "\n";
    }
  }
  return found;
}

TEST(ApiTrace, NoTraceLineUnlessAskedFor) {
  // XANPY_TRACE decides for the C entries only: the runtime's config rules.
  for (const char* variable : {"", "1"}) {
    EnvChanges env;
    if (*variable != '\0') env.emplace("XANPY_TRACE", variable);
    const ChildResult run = run_case({}, {"trace", "off"}, env);
    expect_case_passed(run, "trace");
    EXPECT_EQ(trace_lines_in(run.out), "") << "XANPY_TRACE=" << variable << "\n" << shown(run);
  }
}

TEST(ApiTrace, TraceLinesWhenAskedFor) {
  const ChildResult run = run_case({}, {"trace", "on"}, {{"XANPY_TRACE", std::string("0")}});
  expect_case_passed(run, "trace");
  const std::string traced = trace_lines_in(run.out);
  for (const char* trace : kTraceLines) {
    EXPECT_NE(traced.find(trace), std::string::npos) << trace << "\n" << shown(run);
  }
}

// JDK 25 warns when a library is loaded without native access. An
// application started with `java -jar` grants it in its manifest, as the
// test jar's does; the same run from the class path shows the warning that
// the manifest avoids.
TEST(ApiJdk25, ManifestGrantsNativeAccess) {
  const std::string java = XAN_JDK25_JAVA;
  if (java.empty()) GTEST_SKIP() << "no JDK 25 found (JDK25_JAVA, /usr/lib/jvm/*25*)";
#ifdef XAN_TEST_ASAN_RUNTIME
  GTEST_SKIP() << "the sanitizer build's launcher cases need the ASan runtime preloaded";
#endif
  const std::vector<std::string> common = {java, "-Xcheck:jni",
                                           "-Djava.library.path=" XAN_TEST_LIBDIR,
                                           "-Dxan.api.dir=" XAN_API_DIR};
  const EnvChanges env = {{"XAN_PKGS", std::nullopt}, {"PYTHONDONTWRITEBYTECODE", "1"}};

  std::vector<std::string> with_manifest = common;
  with_manifest.insert(with_manifest.end(), {"-jar", XAN_API_TESTS_JAR, "manifest"});
  const ChildResult run = xantest::run_child(with_manifest, env, 120);
  expect_case_passed(run, "manifest");
  EXPECT_EQ(run.err.find("WARNING"), std::string::npos) << shown(run);

  std::vector<std::string> class_path = common;
  class_path.insert(class_path.end(), {"-cp", XAN_API_CLASSPATH, "xan.api.ApiMain", "manifest"});
  const ChildResult control = xantest::run_child(class_path, env, 120);
  EXPECT_EQ(control.exit_code, 0) << shown(control);
  EXPECT_NE(control.err.find("restricted method"), std::string::npos) << shown(control);
}

}  // namespace
