// SPDX-License-Identifier: Apache-2.0
// The examples end to end through the real java launcher with -Xcheck:jni:
// the demos as executable jars, hello from its source file.
#include <Python.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

using xantest::ChildResult;
using xantest::shown;

// The programs name their model directories.
const xantest::EnvChanges kEnv = xantest::own_modules_env();

TEST(DemoTest, ScoresABatchAndShowsAFailingCall) {
  const ChildResult run = xantest::run_launcher(
      {"-jar", XAN_E2E_DEMO_JAR, "--models", XAN_E2E_EXAMPLES "/model", "--requests", "2000",
       "--threads", "4"},
      kEnv, 240);
  EXPECT_EQ(run.exit_code, 0) << shown(run);
  const std::string expected[] = {
      "== starting the Python interpreter (models in " XAN_E2E_EXAMPLES "/model)\nPython 3.",
      "app-00000 age=",
      "summary: 2000 requests, 4 threads, ",
      "caught tovi.xan.python.PythonException (Python type risk_scorer.ScoringError):\n"
      "risk_scorer.ScoringError: feature 'income' is missing\n"
      "Traceback (most recent call last):\n",
      "\n== stopping the interpreter\nstopped\n",
  };
  for (const std::string& piece : expected) {
    EXPECT_NE(run.out.find(piece), std::string::npos) << piece << "\n" << shown(run);
  }
  // Quiet by default: no trace line of the library.
  EXPECT_EQ(run.out.find("py_initialize"), std::string::npos) << shown(run);
  EXPECT_EQ(run.out.find("get_module_from_cache"), std::string::npos) << shown(run);
  EXPECT_EQ(xantest::jni_warnings(run.out + run.err), "") << shown(run);
}

// --interpreters 4: the batch again on a pool of 4 and both throughputs; on a
// CPython that cannot run the pool, the refusal and exit status 1.
TEST(DemoTest, ComparesThroughputOnAPool) {
  const ChildResult run = xantest::run_launcher(
      {"-jar", XAN_E2E_DEMO_JAR, "--models", XAN_E2E_EXAMPLES "/model", "--requests", "2000",
       "--threads", "4", "--interpreters", "4"},
      kEnv, 240);
  EXPECT_EQ(xantest::jni_warnings(run.out + run.err), "") << shown(run);
  EXPECT_NE(run.out.find("== starting 4 interpreters, each with its own lock\n"),
            std::string::npos) << shown(run);
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_DEBUG)
  EXPECT_EQ(run.exit_code, 0) << shown(run);
  EXPECT_NE(run.out.find("== stopping the interpreters\nthroughput: 1 interpreter "),
            std::string::npos) << shown(run);
  EXPECT_NE(run.out.find(" requests/s, 4 interpreters "), std::string::npos) << shown(run);
#else
  EXPECT_EQ(run.exit_code, 1) << shown(run);
  EXPECT_NE(run.out.find("the pool did not start: an interpreter pool needs CPython 3.13"),
            std::string::npos) << shown(run);
#endif
}

// scikit-learn from the build's venv: rows one per call and in batches from
// several threads, a sample checked against the venv's plain python.
TEST(ModelDemoTest, ScoresRowsAndBatchesAsPlainPythonDoes) {
  const std::string python = XAN_TEST_VENV "/bin/python";
  if (xantest::run_child({python, "-c", "import sklearn"}).exit_code != 0) {
    GTEST_SKIP() << "no scikit-learn in " XAN_TEST_VENV " (scripts/setup.sh makes it)";
  }
  const ChildResult run = xantest::run_launcher(
      {"-jar", XAN_E2E_MODEL_DEMO_JAR, "--venv", XAN_TEST_VENV, "--models",
       XAN_E2E_EXAMPLES "/sklearn/model", "--requests", "1000", "--threads", "4"},
      kEnv, 240);
  EXPECT_EQ(run.exit_code, 0) << shown(run);
  const std::string expected[] = {
      "== starting Python in the virtual environment " XAN_TEST_VENV "\nPython 3.",
      "143 held-out rows of 30 features, which the model never saw\n",
      "first row: mean radius=",
      "summary: one row per call: 1000 rows in 1000 calls, 4 threads, ",
      "summary: batches of 100: 1000 rows in 10 calls, 4 threads, ",
      "summary: one row per call, batched: 1000 rows in 1000 calls, 4 threads, ",
      "one-row scores against the batched calls' scores: widest gap ",
      "accuracy on the 143 held-out rows: 0.98",
      "plain Python gave the same 324 scores bit for bit: yes\n",
      "one-row scores against batch scores of the same rows: widest gap ",
      "caught tovi.xan.python.PythonException (Python type KeyError): 'mean radius'\n",
      "\n== stopping the interpreter\nstopped\n",
  };
  for (const std::string& piece : expected) {
    EXPECT_NE(run.out.find(piece), std::string::npos) << piece << "\n" << shown(run);
  }
  EXPECT_EQ(run.out.find("mismatch"), std::string::npos) << shown(run);
  EXPECT_EQ(xantest::jni_warnings(run.out + run.err), "") << shown(run);
}

// What the README tells a newcomer to run.
TEST(HelloTest, RunsFromItsSourceFile) {
  const ChildResult run = xantest::run_launcher(
      {"-cp", XAN_E2E_API_JAR, XAN_E2E_EXAMPLES "/hello/Hello.java", XAN_E2E_EXAMPLES "/hello"},
      kEnv, 240);
  EXPECT_EQ(run.exit_code, 0) << shown(run);
  EXPECT_EQ(run.out, "y=3.0 y=6.0 calls=2\ngreeting=hello, Ada y=6.0\n") << shown(run);
  EXPECT_EQ(xantest::jni_warnings(run.out + run.err), "") << shown(run);
}

}  // namespace
