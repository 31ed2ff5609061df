// SPDX-License-Identifier: Apache-2.0
// A start or import that fails says why and what to do, in the exception the
// Java API throws, each fact once; one that CPython would abort on is refused
// before the interpreter starts (the JVM lives on). The real java launcher
// with -Xcheck:jni, xanpy.jar and libxanpy.so only.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

using xantest::ChildResult;
using xantest::EnvChanges;
using xantest::shown;

// Runs StartErrorsMain through the launcher once per Case and compares the exception text on its
// stdout with the wording the Case expects. The test body joins the Case's options and arguments
// into one command line, settles the environment, then checks exit status, wording, repetition and
// JNI warnings. count_of serves the repetition check; it moves on one character after a hit, so
// overlapping hits count too: "aa" in "aaa" gives 2.
size_t count_of(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

// One failing start or import. The name only labels the test; args select what the Java program
// does.
struct Case {
  const char* name;
  std::vector<std::string> jvm_options;
  std::vector<std::string> args;
  EnvChanges env;
  std::vector<std::string> expected;  // each in stdout
  std::string once;                   // in stdout exactly once, unless empty
};

// GoogleTest finds this overload by argument-dependent lookup and shows the name in place of the
// struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StartErrorsTest : public ::testing::TestWithParam<Case> {};

TEST_P(StartErrorsTest, SaysWhyAndWhatToDo) {
  const Case& c = GetParam();
  std::vector<std::string> argv = c.jvm_options;
  // JVM options have to precede the main class: java hands whatever follows the class name to the
  // program.
  argv.insert(argv.end(), {"-cp", XAN_API_CLASSPATH, "xan.api.StartErrorsMain"});
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  EnvChanges env = c.env;
  // emplace leaves a key that is already there alone, so a Case's own entry wins:
  // python_home_without_stdlib keeps its PYTHONHOME, while the other cases get nullopt for it.
  env.emplace("XAN_PKGS", std::nullopt);
  env.emplace("XANPY_VIRTUAL_ENV", std::nullopt);
  env.emplace("PYTHONHOME", std::nullopt);
  env.emplace("PYTHONDONTWRITEBYTECODE", "1");
  const ChildResult run = xantest::run_launcher(argv, env, 120);
  // Never CPython's fatal error (abort: 134): the program ends as it chose.
  EXPECT_EQ(run.exit_code, 0) << shown(run);
  // Each piece is searched for from the start of stdout, so their order is not checked.
  for (const std::string& piece : c.expected) {
    EXPECT_NE(run.out.find(piece), std::string::npos) << piece << "\n" << shown(run);
  }
  // The empty check matters: find matches an empty piece at every position, so the count would
  // never be 1 for non-empty output.
  if (!c.once.empty()) EXPECT_EQ(count_of(run.out, c.once), 1u) << c.once << "\n" << shown(run);
  EXPECT_EQ(run.err.find("Fatal Python error"), std::string::npos) << shown(run);
  EXPECT_EQ(xantest::jni_warnings(run.out + run.err), "") << shown(run);
}

// The cases rely on this path not existing. It is defined ahead of the suite because the expected
// messages are built from it.
const std::string kMissing = "/nonexistent/xan-start-errors";

// Messages are cut into pieces where the text varies, as after "python3.", where the minor version
// follows. A piece ending in a newline also proves that nothing follows the message on its line.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartErrorsTest,
    ::testing::Values(
        Case{"venv_from_environment", {}, {"start"}, {{"XANPY_VIRTUAL_ENV", kMissing}},
             {"at start: thrown java.lang.IllegalStateException: the Python interpreter did not"
              " start: virtual environment " + kMissing +
              ": no such directory (XANPY_VIRTUAL_ENV names it)\n"},
             "virtual environment " + kMissing},
        Case{"venv_from_config", {}, {"venv", kMissing}, {},
             {"at start: thrown java.lang.IllegalArgumentException: virtual environment " +
              kMissing + ": no such directory\n"},
             "virtual environment " + kMissing},
        Case{"python_home_without_stdlib", {}, {"start"}, {{"PYTHONHOME", kMissing}},
             {"at start: thrown java.lang.IllegalStateException: the Python interpreter did not"
              " start: PYTHONHOME is " + kMissing + ", but " + kMissing + "/lib/python3.",
              " holds no standard library (no encodings package): CPython 3.",
              " would abort the process there. Unset PYTHONHOME (the library finds its CPython"
              " by itself), or set it to "},
             "PYTHONHOME is"},
        Case{"module_directory_missing", {}, {"module-dir", kMissing}, {},
             {"at build: thrown java.lang.IllegalArgumentException: module directory " +
              kMissing + " does not exist (RuntimeConfig.Builder.moduleDirectory)\n"},
             kMissing},
        Case{"module_not_found", {}, {"import", XAN_API_DIR "/pkgs"}, {},
             {"search path names the module directory: true\n",
              "at import: thrown tovi.xan.python.PythonImportException: ModuleNotFoundError: No"
              " module named 'xan_no_such_module'\nsys.path searched, in order: ",
              ", " XAN_API_DIR "/pkgs"},
             ""},
        Case{"library_not_on_library_path", {"-Djava.library.path=" + kMissing}, {"start"}, {},
             {"at start: thrown java.lang.UnsatisfiedLinkError: libxanpy.so is in none of the"
              " folders of java.library.path (" + kMissing + "). Start java with"
              " -Djava.library.path=<the folder holding libxanpy.so>: a build's lib folder",
              "The xanpy .deb puts it in /usr/lib/<multiarch>", "(no xanpy in java.library.path"},
             "java.library.path ("}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
