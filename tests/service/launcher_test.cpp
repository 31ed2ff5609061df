// SPDX-License-Identifier: Apache-2.0
// The library inside a service, under the real `java` launcher: concurrent
// starts, stops while calls run, threads a model leaves behind, signals and
// the locale. Each case is a JVM of its own (xan.test.service.ServiceMain).
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

using xantest::ChildResult;
using xantest::EnvChanges;
using xantest::jni_warnings;
using xantest::run_child;
using xantest::run_java;

// Runs a case with trace lines off; fails on any JNI misuse line.
ChildResult run_service_case(const std::vector<std::string>& args,
                             const std::vector<std::string>& jvm_options = {},
                             EnvChanges env = {}) {
  env.emplace("XANPY_TRACE", "0");
  ChildResult result = run_java("xan.test.service.ServiceMain", args, env, jvm_options);
  EXPECT_EQ(jni_warnings(result.out + result.err), "");
  return result;
}

// Lines of `text` that match `pattern`.
long count_lines(const std::string& text, const std::string& pattern) {
  const std::regex line(pattern);
  long count = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    ++count;
  }
  return count;
}

// Four pool threads start the interpreter at once, 20 times: each start
// returns 1 and one interpreter starts (its bootstrap ran once).
class ConcurrentStart : public testing::TestWithParam<const char*> {};

TEST_P(ConcurrentStart, EveryStartSucceedsAndOneInterpreterRuns) {
  constexpr int kRounds = 20;
  const ChildResult run = run_service_case({"concurrent-start", GetParam(), std::to_string(kRounds)});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(count_lines(run.out, "round \\d+ starts=\\[1, 1, 1, 1\\] entries=1\n"), kRounds) << run.out;
  EXPECT_NE(run.out.find("done\n"), std::string::npos) << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(Modes, ConcurrentStart, testing::Values("plain", "check_first"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// A stop while eight pool threads call in: it waits for the call in flight,
// refuses the rest cleanly, and calls work again after the next start.
class StopDuringCalls : public testing::TestWithParam<const char*> {};

TEST_P(StopDuringCalls, WaitsRefusesAndRestarts) {
  constexpr int kRounds = 5;
  std::string mode = GetParam();
  const ChildResult run = run_service_case({"stop-during-calls", mode, std::to_string(kRounds)});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(count_lines(run.out,
                        "round \\d+ release=0 isInit=0 init=1 long=0 waited=true failed=0 refused=true "
                        "okAfterRestart=true ok=true\n"),
            kRounds)
      << run.out << run.err;
  EXPECT_NE(run.out.find("release=0\ndone\n"), std::string::npos) << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(Stoppers, StopDuringCalls, testing::Values("main", "pool"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// A daemon thread that the model left running: the stop keeps the
// interpreter (finalising it would crash the next start) and says why.
TEST(Service, DaemonThreadKeepsTheInterpreterAndTheJvmLives) {
  const ChildResult run = run_service_case({"daemon-thread"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out,
            "init=1\nthread=0\nrelease=0\nisInit=1\ninit=1\nuse=45\nrelease=0\ndone\n")
      << run.err;
  EXPECT_EQ(count_lines(run.err,
                        "py_finalize: the interpreter keeps running: Python daemon threads are still "
                        "running: xan-daemon\n"),
            2)
      << run.err;
}

// Ctrl-C still ends the JVM after a model imported subprocess (and signal):
// under -Xrs by default, else through the JVM's own handler.
class Sigint : public testing::TestWithParam<const char*> {};

TEST_P(Sigint, StillEndsTheJvm) {
  const std::string option = GetParam();
  std::vector<std::string> options;
  if (!option.empty()) options.push_back(option);
  const ChildResult run = run_service_case({"sigint"}, options);
  EXPECT_EQ(run.exit_code, 128 + 2) << run.out << run.err;
  EXPECT_NE(run.out.find("import=0\n"), std::string::npos) << run.out << run.err;
  EXPECT_EQ(run.out.find("survived"), std::string::npos) << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(Options, Sigint, testing::Values("-Xrs", ""),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).empty() ? std::string("default")
                                                                  : std::string("Xrs");
                         });

// A guarded call asks Python to replace one of the JVM's crash handlers; the
// JVM's stays: NullPointerExceptions (HotSpot makes them from SIGSEGV) are
// caught as ever and SIGQUIT prints the JVM's thread dump. Nothing had to be
// put back, so no warning line.
struct CrashHandlerCase {
  const char* how;
  bool thread_dumps;  // SIGQUIT sent after each replacement
};

void PrintTo(const CrashHandlerCase& c, std::ostream* out) { *out << c.how; }

class CrashHandler : public testing::TestWithParam<CrashHandlerCase> {};

TEST_P(CrashHandler, IsPutBackAfterTheCall) {
  const CrashHandlerCase& c = GetParam();
  const ChildResult run = run_service_case({"crash-handler", c.how});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(count_lines(run.out, "replace=0\n"), 2) << run.out << run.err;
  EXPECT_EQ(count_lines(run.out, "caught=100000\n"), 2) << run.out << run.err;
  EXPECT_NE(run.out.find("release=0\ndone\n"), std::string::npos) << run.out << run.err;
  EXPECT_EQ(count_lines(run.err, "xanpy: Python replaced the JVM's handler"), 0) << run.err;
  if (c.thread_dumps) {
    EXPECT_EQ(count_lines(run.out, "Full thread dump"), 2) << run.out << run.err;
    EXPECT_EQ(run.err.find("Current thread"), std::string::npos) << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, CrashHandler,
                         testing::Values(CrashHandlerCase{"faulthandler", false},
                                         CrashHandlerCase{"signal", false},
                                         CrashHandlerCase{"register", true}),
                         [](const testing::TestParamInfo<CrashHandlerCase>& info) {
                           return std::string(info.param.how);
                         });

// faulthandler.enable() in calls and on a Python thread while another Java
// thread makes NullPointerExceptions and runs the collector, and after: the
// JVM's handlers run every time (faulthandler's would end the process).
TEST(Service, FaulthandlerLeavesTheJvmsCrashHandlers) {
  const ChildResult run = run_service_case({"faulthandler-under-load"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("failed=0\nenabled=True\nafter=100000\nrelease=0\ndone\n"), std::string::npos)
      << run.out << run.err;
  EXPECT_EQ(run.err.find("Fatal Python error"), std::string::npos) << run.err;
}

// A forked child has none of the JVM's signal handlers: SIGTERM ends it.
// multiprocessing starts its children by spawn unless the program chose a
// method; pools map, again and again, and leave no child behind.
struct ChildrenCase {
  const char* name;
  const char* pools_args;  // xan_children.pools(...)
  const char* pools_line;
};

void PrintTo(const ChildrenCase& c, std::ostream* out) { *out << c.name; }

class Children : public testing::TestWithParam<ChildrenCase> {};

TEST_P(Children, EndOnSigtermAndPoolsMap) {
  const ChildrenCase& c = GetParam();
  const ChildResult run = run_service_case({"children", c.pools_args});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("fork=signal 15\n"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find(std::string("pools=") + c.pools_line + "\n"), std::string::npos) << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(Methods, Children,
                         testing::Values(ChildrenCase{"by_default", "6", "spawn 328350 0"},
                                         ChildrenCase{"fork_chosen", "2, 'fork'", "fork 328350 0"}),
                         [](const testing::TestParamInfo<ChildrenCase>& info) {
                           return std::string(info.param.name);
                         });

// The embedded interpreter sees the locale that a plain python of the same
// installation sees in the same environment: LC_CTYPE from it, the rest "C".
TEST(Service, LocaleIsAPlainPythons) {
  if (std::string(XAN_TEST_PYTHON_BINARY).empty()) GTEST_SKIP() << "no python binary beside libpython";
  const EnvChanges env = {{"LANG", std::string("C.UTF-8")}, {"LC_ALL", std::nullopt}};
  const ChildResult plain = run_child(
      {XAN_TEST_PYTHON_BINARY, "-c", "import locale; print('all=' + locale.setlocale(locale.LC_ALL))"},
      env);
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  ASSERT_NE(plain.out.find("LC_NUMERIC=C;"), std::string::npos) << plain.out;
  const ChildResult run = run_service_case({"locale"}, {}, env);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "init=1\n" + plain.out + "release=0\n") << run.err;
}

}  // namespace
