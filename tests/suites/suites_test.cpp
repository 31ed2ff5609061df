// SPDX-License-Identifier: Apache-2.0
// Real clients: numpy's and scikit-learn's own test suites inside the embedded
// interpreter under the real java launcher, against the same pytest command in
// the build venv's plain python, run side by side. They must agree on the
// summary counts (warnings aside) and on every test's outcome and skip reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTimeoutSeconds = 2700;

struct Suite {
  const char* name;
  const char* needs;  // the module the suite tests; the case skips without it
  std::vector<std::string> pytest_args;
};

void PrintTo(const Suite& suite, std::ostream* os) { *os << suite.name; }

// faulthandler would take the JVM's SIGSEGV handler; the cache would let one
// run's failures reorder the next; the plugin writes each test's outcome.
const std::vector<std::string> kCommonArgs = {"-p", "no:faulthandler", "-p", "no:cacheprovider",
                                              "-p", "xan_suite_outcomes", "-q"};

const Suite kSuites[] = {
    {"NumpyFast", "numpy", {"--pyargs", "numpy", "-m", "not slow"}},
    {"SklearnLinearModelAndTree", "sklearn", {"--pyargs", "sklearn.linear_model", "sklearn.tree"}},
};

struct SuiteRun {
  xantest::ChildResult child;
  std::map<std::string, long> counts;           // "passed" -> 14885, from pytest's summary line
  std::map<std::string, std::string> outcomes;  // node id -> outcome, from the plugin
  std::string summary;
};

// The counts of pytest's last summary line ("1 failed, 14885 passed, 743
// skipped, ... in 217.42s"); plural "errors" and "warnings" made singular.
std::map<std::string, long> summary_counts(const std::string& out, std::string* line_found) {
  static const std::regex summary("^=* ?((\\d+ [a-z]+)(, \\d+ [a-z]+)*) in [0-9.]+s");
  static const std::regex count("(\\d+) ([a-z]+)");
  std::map<std::string, long> counts;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, summary)) continue;
    counts.clear();
    *line_found = match[1];
    const std::string items = match[1];
    for (auto it = std::sregex_iterator(items.begin(), items.end(), count);
         it != std::sregex_iterator(); ++it) {
      std::string word = (*it)[2];
      if (word == "errors" || word == "warnings") word.pop_back();
      counts[word] = std::stol((*it)[1]);
    }
  }
  return counts;
}

std::map<std::string, std::string> read_outcomes(const std::string& path) {
  std::map<std::string, std::string> outcomes;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) outcomes[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return outcomes;
}

// Runs the suite with `python` (plain) or in the JVM (embedded), from a
// scratch directory of its own, with the environment an activated venv has.
SuiteRun run_suite(const Suite& suite, const std::string& venv, bool embedded) {
  const std::string mode = embedded ? "embedded" : "plain";
  const fs::path scratch = fs::current_path() / (std::string(suite.name) + "-" + mode);
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  const std::string outcomes = (scratch / "outcomes.txt").string();
  // Python's own temporary files go here, not to /tmp: what the embedded run's
  // atexit functions would delete (they do not run in the JVM) stays with the
  // run. Both runs' paths have the same length (sockets' paths are limited).
  const fs::path temporary =
      fs::current_path() / ("tmp-" + std::string(suite.name) + (embedded ? "-e" : "-p"));
  fs::remove_all(temporary);
  fs::create_directories(temporary);
  std::vector<std::string> args = kCommonArgs;
  args.push_back("--basetemp=" + (scratch / "tmp").string());
  args.insert(args.end(), suite.pytest_args.begin(), suite.pytest_args.end());
  const char* path = std::getenv("PATH");
  xantest::EnvChanges env = {
      {"PATH", venv + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin")},
      {"PYTHONPATH", std::string(XAN_TEST_PKGS)},  // the plugin
      {"PYTHONHASHSEED", std::string("0")},
      // OpenMP's idle workers (scikit-learn's) spin by default: two runs side
      // by side on two cores would spend half their time spinning.
      {"OMP_WAIT_POLICY", std::string("PASSIVE")},
      {"XAN_SUITE_OUTCOMES", outcomes},
      {"TMPDIR", temporary.string()},
  };
  SuiteRun run;
  if (embedded) {
    env["XANPY_VIRTUAL_ENV"] = venv;
    env["XAN_PKGS"] = std::nullopt;
    env["XANPY_TRACE"] = std::string("0");
    run.child = xantest::run_java("xan.test.SuiteMain", args, env, {}, kTimeoutSeconds);
  } else {
    std::vector<std::string> argv = {venv + "/bin/python", "-m", "pytest"};
    argv.insert(argv.end(), args.begin(), args.end());
    run.child = xantest::run_child(argv, env, kTimeoutSeconds);
  }
  std::ofstream(scratch / "stdout.txt") << run.child.out;
  std::ofstream(scratch / "stderr.txt") << run.child.err;
  run.counts = summary_counts(run.child.out, &run.summary);
  run.outcomes = read_outcomes(outcomes);
  return run;
}

std::string tail(const std::string& text, size_t chars = 3000) {
  return text.size() <= chars ? text : "..." + text.substr(text.size() - chars);
}

// Tests whose outcomes differ, one line each ("-" where a run lacks the test).
std::string differences(const SuiteRun& plain, const SuiteRun& embedded, size_t* count) {
  std::map<std::string, std::pair<std::string, std::string>> all;
  for (const auto& [id, outcome] : plain.outcomes) all[id].first = outcome;
  for (const auto& [id, outcome] : embedded.outcomes) all[id].second = outcome;
  std::string text;
  *count = 0;
  for (const auto& [id, pair] : all) {
    if (pair.first == pair.second) continue;
    if (++*count <= 100) {
      text += id + "\n    plain:    " + (pair.first.empty() ? "-" : pair.first) +
              "\n    embedded: " + (pair.second.empty() ? "-" : pair.second) + "\n";
    }
  }
  return text;
}

class SuiteTest : public ::testing::TestWithParam<Suite> {};

TEST_P(SuiteTest, EmbeddedMatchesPlainPython) {
  const Suite& suite = GetParam();
  const std::string venv = XAN_TEST_VENV;
  const xantest::ChildResult probe = xantest::run_child(
      {venv + "/bin/python", "-c", std::string("import pytest, ") + suite.needs});
  if (probe.exit_code != 0) {
    GTEST_SKIP() << "no pytest and " << suite.needs << " in " << venv
                 << " (scripts/setup.sh makes the venv): " << probe.err;
  }

  auto plain_run = std::async(std::launch::async, run_suite, suite, venv, false);
  const SuiteRun embedded = run_suite(suite, venv, true);
  const SuiteRun plain = plain_run.get();

  ASSERT_FALSE(plain.counts.empty()) << "plain python gave no summary (exit "
                                     << plain.child.exit_code << ")\n"
                                     << tail(plain.child.out) << tail(plain.child.err);
  ASSERT_FALSE(embedded.counts.empty()) << "the embedded run gave no summary (exit "
                                        << embedded.child.exit_code << ")\n"
                                        << tail(embedded.child.out) << tail(embedded.child.err);
  std::cout << "suite " << suite.name << "\n  plain:    " << plain.summary
            << "\n  embedded: " << embedded.summary << std::endl;
  EXPECT_NE(embedded.child.out.find("init=1\n"), std::string::npos) << tail(embedded.child.err);
  EXPECT_EQ(embedded.child.exit_code, plain.child.exit_code);
  EXPECT_EQ(xantest::jni_warnings(embedded.child.out + embedded.child.err), "");

  // Warnings may differ in number (the JVM's process is not python's); nothing else may.
  std::map<std::string, long> plain_counts = plain.counts;
  std::map<std::string, long> embedded_counts = embedded.counts;
  plain_counts.erase("warning");
  embedded_counts.erase("warning");
  EXPECT_EQ(embedded_counts, plain_counts)
      << "plain:    " << plain.summary << "\nembedded: " << embedded.summary;
  EXPECT_FALSE(plain.outcomes.empty()) << "the outcome plugin wrote nothing";
  size_t count = 0;
  const std::string listed = differences(plain, embedded, &count);
  EXPECT_EQ(count, 0u) << count << " tests differ (the first 100):\n" << listed;
}

INSTANTIATE_TEST_SUITE_P(RealClients, SuiteTest, ::testing::ValuesIn(kSuites),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
