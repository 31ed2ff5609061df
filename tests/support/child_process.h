// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_TESTS_SUPPORT_CHILD_PROCESS_H
#define XANPY_TESTS_SUPPORT_CHILD_PROCESS_H

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace xantest {

struct ChildResult {
  int exit_code = -1;  // 128 + signal number when killed by a signal
  std::string out;
  std::string err;
};

// Environment changes for a child: a value sets the variable, nullopt unsets it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs argv[0] (a path) with argv, the current environment changed by `env`,
// and no stdin. Kills it after
// `timeout_seconds` (exit_code then 124).
ChildResult run_child(const std::vector<std::string>& argv,
                      const EnvChanges& env = {},
                      int timeout_seconds = 120);

// Runs the real `java` launcher (XAN_TEST_JAVA when set, else the build's):
// java -Xcheck:jni -Djava.library.path=<libxanpy's directory>
// [XAN_TEST_JAVA_OPTIONS words] `args`, with the current environment changed
// by `env` (and the ASan runtime preloaded in a sanitizer build). `args` hold
// the rest: JVM options, then -cp and a class, or -jar and a jar, and the
// program's arguments.
ChildResult run_launcher(const std::vector<std::string>& args, const EnvChanges& env = {},
                         int timeout_seconds = 120);

// Runs the current test case again, alone, in a child of this test
// executable, the environment changed by `env` (which should tell the child
// that it is the child). Call it from the case itself.
ChildResult run_this_case(const EnvChanges& env);

// run_this_case(env), expecting the case to pass there with no line of JNI
// misuse in the child's output.
void expect_passes_in_child(const EnvChanges& env);

// Runs the test class `main_class` under the real `java` launcher with
// -Xcheck:jni, the library on java.library.path, XAN_PKGS set to the fixture
// packages (unless `env` says otherwise) and `args` after the class name.
// `jvm_options` go before the class name. Killed after `timeout_seconds`.
ChildResult run_java(const std::string& main_class, const std::vector<std::string>& args = {},
                     const EnvChanges& env = {},
                     const std::vector<std::string>& jvm_options = {},
                     int timeout_seconds = 120);

// The lines HotSpot prints for JNI misuse, if any, in `text`.
std::string jni_warnings(const std::string& text);

// The environment of a launcher program that names its own module
// directories: no XAN_PKGS, and no bytecode written into the source tree.
EnvChanges own_modules_env();

// `run`'s exit status and both its streams, for a failure message.
std::string shown(const ChildResult& run);

// Expects `run`, a test main given the case `name`, to have exited 0 after
// printing "ok <name>", with no line of JNI misuse.
void expect_case_passed(const ChildResult& run, const std::string& name);

}  // namespace xantest

#endif  // XANPY_TESTS_SUPPORT_CHILD_PROCESS_H
