// The example caller end to end: Java classes on the class path, the real java
// launcher with -Xcheck:jni, libxanpy_caller calling Python through libxanpy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

// java [XAN_TEST_JAVA_OPTIONS words] -Xcheck:jni <options> -cp <class_path> <main> <args>,
// with XAN_PKGS set to `pkgs` and no bytecode written into the source tree.
xantest::ChildResult run_launcher(const std::string& class_path, const std::string& pkgs,
                                  const std::vector<std::string>& options,
                                  const std::vector<std::string>& main_and_args) {
  const char* java = std::getenv("XAN_TEST_JAVA");
  std::vector<std::string> argv = {java != nullptr && *java != '\0' ? java : XAN_E2E_JAVA_DEFAULT};
  if (const char* extra = std::getenv("XAN_TEST_JAVA_OPTIONS")) {
    std::istringstream words(extra);
    for (std::string word; words >> word;) argv.push_back(word);
  }
  argv.insert(argv.end(), {"-Xcheck:jni", "-Djava.library.path=" XAN_E2E_LIBDIR});
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-cp", class_path});
  argv.insert(argv.end(), main_and_args.begin(), main_and_args.end());
  return xantest::run_child(argv, {{"XAN_PKGS", pkgs}, {"PYTHONDONTWRITEBYTECODE", "1"}}, 240);
}

// The child's output without the module-cache hit lines, one per call.
std::string shown(const xantest::ChildResult& run) {
  std::istringstream lines(run.out);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("get_module_from_cache,", 0) != 0) kept += line + "\n";
  }
  return "exit " + std::to_string(run.exit_code) + "\n--- stdout\n" + kept + "--- stderr\n" +
         run.err;
}

struct Case {
  const char* name;
  std::vector<std::string> jvm_options;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CallerTest : public ::testing::TestWithParam<Case> {};

// Each case's checks run in Java (tests/e2e/java); it prints "ok <case>" when all held.
TEST_P(CallerTest, PassesUnderTheLauncher) {
  const Case& c = GetParam();
  const xantest::ChildResult run =
      run_launcher(XAN_E2E_CLASSPATH, XAN_E2E_PKGS, c.jvm_options, {"xan.e2e.CallerMain", c.name});
  EXPECT_EQ(run.exit_code, 0) << shown(run);
  EXPECT_NE(run.out.find(std::string("\nok ") + c.name + "\n"), std::string::npos) << shown(run);
  EXPECT_EQ(xantest::jni_warnings(run.out + run.err), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CallerTest,
    ::testing::Values(Case{"round-trip", {}}, Case{"failures", {}},
                      // A heap far too small for the model's result.
                      Case{"java-exception", {"-Xmx16m"}}, Case{"threads", {}},
                      Case{"restart", {}}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name;
      for (const char* p = info.param.name; *p != '\0'; ++p) {
        name += *p == '-' ? '_' : *p;
      }
      return name;
    });

TEST(DemoTest, ScoresABatchAndShowsAFailingCall) {
  const xantest::ChildResult run =
      run_launcher(XAN_E2E_DEMO_CLASSPATH, XAN_E2E_MODEL_DIR, {},
                   {"tovi.xan.model.demo.ScoringDemo", "--requests", "2000", "--threads", "4"});
  EXPECT_EQ(run.exit_code, 0) << shown(run);
  const std::string expected[] = {
      "py_initialize\n",
      "summary: 2000 requests, 4 threads, ",
      "caught tovi.xan.model.common.PythonException (Python type risk_scorer.ScoringError):\n"
      "risk_scorer.ScoringError: feature 'income' is missing\n"
      "Traceback (most recent call last):\n",
      "\npy_finalize\njniRelease=0\n",
  };
  for (const std::string& piece : expected) {
    EXPECT_NE(run.out.find(piece), std::string::npos) << piece << "\n" << shown(run);
  }
  EXPECT_EQ(xantest::jni_warnings(run.out + run.err), "");
}

}  // namespace
