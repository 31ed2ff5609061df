// SPDX-License-Identifier: Apache-2.0
// The embedded interpreter as a plain python has it (sys.executable for
// subprocess and multiprocessing, no working directory on sys.path), and
// restarts after extension modules that cannot live through one.
#include <Python.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "service/started_interpreter.h"
#include "xanpy.h"

namespace {

using xanpy::PyCall;
using xantest::eval;
using xantest::run;

// The build's virtual environment's site-packages, or "" when there is none.
std::string venv_site_packages() {
  const std::string dir = std::string(XAN_TEST_VENV) + "/lib/python" + std::to_string(PY_MAJOR_VERSION) +
                          "." + std::to_string(PY_MINOR_VERSION) + "/site-packages";
  return access((dir + "/numpy").c_str(), R_OK) == 0 ? dir : std::string();
}

using EmbeddedPython = xantest::StartedInterpreter;

// sys.executable is the python binary of the embedded libpython, so children
// started with it run the same version.
TEST_F(EmbeddedPython, ExecutableIsThePythonOfTheLoadedLibrary) {
  if (std::string(XAN_TEST_PYTHON_BINARY).empty()) GTEST_SKIP() << "no python binary beside libpython";
  char expected[PATH_MAX];
  ASSERT_NE(realpath(XAN_TEST_PYTHON_BINARY, expected), nullptr);
  PyCall call;
  ASSERT_TRUE(call.entered());
  EXPECT_EQ(eval("__import__('os').path.realpath(__import__('sys').executable)"), expected);
  ASSERT_TRUE(run("import subprocess, sys\n"
                  "child = subprocess.run([sys.executable, '-c', 'import sys; print(sys.version)'],\n"
                  "                       stdout=subprocess.PIPE, universal_newlines=True, timeout=60)"));
  EXPECT_EQ(eval("child.returncode"), "0");
  EXPECT_EQ(eval("child.stdout.strip() == sys.version"), "True") << eval("child.stdout");
}

TEST_F(EmbeddedPython, MultiprocessingSpawnRunsAWorker) {
  PyCall call;
  ASSERT_TRUE(call.entered());
  ASSERT_TRUE(run("import multiprocessing, xan_spawn\n"
                  "with multiprocessing.get_context('spawn').Pool(1) as pool:\n"
                  "    spawned = pool.apply_async(xan_spawn.square, (7,)).get(60)"));
  EXPECT_EQ(eval("spawned"), "49");
}

// An empty XAN_PKGS puts nothing on sys.path, at the start or at a cache
// miss: a module in the working directory is not imported.
TEST(EmptyPackageDirectory, ImportsNothingFromTheWorkingDirectory) {
  char dir_template[] = "/tmp/xan-cwd-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  std::ofstream(dir + "/xan_in_cwd.py") << "FOUND = True\n";
  char previous[PATH_MAX];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  setenv("XAN_PKGS", "", 1);
  py_setTrace(0);
  ASSERT_EQ(py_initialize(), 1);
  {
    PyCall call;
    ASSERT_TRUE(call.entered());
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_py_module("xan_in_cwd"), nullptr);
    run("import sys\nsys.stderr.flush()");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(eval("sys.path.count('')"), "0");
    EXPECT_EQ(eval("repr(sdk_path)"), "''");
  }
  EXPECT_EQ(py_finalize(), 0);
  EXPECT_EQ(chdir(previous), 0);
  std::remove((dir + "/xan_in_cwd.py").c_str());
  rmdir(dir.c_str());
}

// After an import that cannot live through a restart, the stop keeps the
// interpreter running and says why on stderr; the next start finds it
// running and the module still works. Standard library extension modules
// restart as ever.
struct RestartCase {
  const char* name;
  const char* statements;  // the model's imports
  const char* use;         // an expression over them, evaluated before and after
  const char* expected;
  const char* line;  // on stderr when the interpreter stays; "" when it stops
};

void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.name; }

class Restart : public testing::TestWithParam<RestartCase> {};

TEST_P(Restart, KeepsTheInterpreterOnlyWhenItMust) {
  const RestartCase& c = GetParam();
  std::string path_setup = "import sys";
  if (std::string(c.name) == "numpy") {
    const std::string site = venv_site_packages();
    if (site.empty()) GTEST_SKIP() << "numpy is not installed in " << XAN_TEST_VENV << " (scripts/setup.sh makes it)";
    path_setup += "\nsys.path.append('" + site + "')";
  }
  const bool stays = *c.line != '\0';
  py_setTrace(0);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(py_initialize(), 1);
    {
      PyCall call;
      ASSERT_TRUE(call.entered());
      ASSERT_TRUE(run(path_setup + "\n" + c.statements));
      EXPECT_EQ(eval(c.use), c.expected) << "round " << round;
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(py_finalize(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(py_isInitialized(), stays ? 1 : 0) << "round " << round;
    if (stays) {
      EXPECT_NE(err.find(std::string("py_finalize: the interpreter keeps running: ") + c.line),
                std::string::npos)
          << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modules, Restart,
    testing::Values(
        RestartCase{"stdlib", "import math, _json, _decimal, array", "math.factorial(5)", "120", ""},
        RestartCase{"single_phase", "import xan_ext", "xan_ext.answer()", "42",
                    "extension modules that cannot be initialised twice were imported: xan_ext"},
        RestartCase{"cached_multi_phase", "import xan_ext_cached", "xan_ext_cached.answer()", "43",
                    "extension modules that cannot be initialised twice were imported: xan_ext_cached"},
        RestartCase{"numpy", "import numpy", "int(numpy.linalg.inv(numpy.eye(24) * 2).trace() * 2)", "24",
                    "extension modules that cannot be initialised twice were imported: numpy"}),
    [](const testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

}  // namespace
