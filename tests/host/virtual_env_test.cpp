// SPDX-License-Identifier: Apache-2.0
// Starts in a virtual environment made by `python -m venv`: the embedded
// interpreter against the venv's own bin/python, refusals with their reason,
// the environment variable, and the same through the real java launcher.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "py/py_ref.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "xanpy.h"

namespace {

namespace fs = std::filesystem;

const std::string kVersion = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);

// What a python says about where it runs; the same expression runs in the
// venv's plain python and in the embedded interpreter. '' (from -c) and
// $XAN_PKGS (appended by the library) are left out of sys.path.
const char* const kWhereAmI =
    "repr((sys.executable, sys.prefix, sys.exec_prefix, sys.base_prefix, sys.base_exec_prefix,"
    " getattr(sys, '_base_executable', None), site.ENABLE_USER_SITE,"
    " [p for p in sys.path if p not in ('', os.environ.get('XAN_PKGS'))],"
    " 'xan_pth_probe' in sys.modules))";

void write_file(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  if (executable) chmod(path.c_str(), 0755);
}

std::string site_packages(const std::string& venv) {
  return venv + "/lib/python" + kVersion + "/site-packages";
}

// Makes a venv with the embedded CPython's python, with a .pth file in its
// site-packages that adds a directory and imports a module, as setuptools'
// and editable installs' do. False (the test failed) when venv failed.
bool make_venv(const std::string& venv, bool system_site_packages = false) {
  std::vector<std::string> argv = {XAN_TEST_PYTHON_BINARY, "-m", "venv", "--without-pip"};
  if (system_site_packages) argv.push_back("--system-site-packages");
  argv.push_back(venv);
  const xantest::ChildResult made = xantest::run_child(argv);
  EXPECT_EQ(made.exit_code, 0) << made.out << made.err;
  if (made.exit_code != 0) return false;
  const std::string site = site_packages(venv);
  fs::create_directories(site + "/xan_pth_dir");
  write_file(site + "/xan_pth_probe.py", "");
  write_file(site + "/xan.pth", "xan_pth_dir\nimport xan_pth_probe\n");
  return true;
}

// kWhereAmI in the venv's own bin/python.
std::string plain_where(const std::string& venv) {
  const xantest::ChildResult run = xantest::run_child(
      {venv + "/bin/python", "-c", std::string("import os, site, sys; print(") + kWhereAmI + ")"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out.substr(0, run.out.find('\n'));
}

// str() of an expression in the running interpreter's __main__ (after
// importing os, site and sys there), "error: ..." when it raised.
std::string embedded_eval(const std::string& expression) {
  xanpy::PyCall call;
  if (!call.entered()) return "error: no interpreter";
  PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));  // borrowed
  xanpy::PyRef imported = xanpy::PyRef::steal(
      PyRun_String("import os, site, sys", Py_file_input, globals, globals));
  xanpy::PyRef result = xanpy::PyRef::steal(
      imported ? PyRun_String(expression.c_str(), Py_eval_input, globals, globals) : nullptr);
  xanpy::PyRef text = xanpy::PyRef::steal(result ? PyObject_Str(result.get()) : nullptr);
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "error: " + expression;
  }
  return utf8;
}

int32_t choose(const std::string& venv, std::string* why = nullptr) {
  char buffer[512] = "";
  const int32_t result = py_setVirtualEnvironment(venv.data(), venv.size(), buffer, sizeof buffer);
  if (why != nullptr) *why = buffer;
  return result;
}

class VirtualEnvSitePackages : public ::testing::TestWithParam<bool> {};

// sys.executable, the prefixes, sys.path (with what the .pth added) and the
// user site as the venv's own python has them.
TEST_P(VirtualEnvSitePackages, AsItsOwnPythonSeesThem) {
  xantest::ScratchDir dir("xan-venv-");
  const std::string venv = dir.path() + "/venv";
  ASSERT_TRUE(make_venv(venv, GetParam()));
  const std::string plain = plain_where(venv);
  ASSERT_NE(plain.find("/xan_pth_dir'"), std::string::npos) << plain;
  ASSERT_NE(plain.find("True)"), std::string::npos) << "the .pth import did not run: " << plain;

  std::string why;
  ASSERT_EQ(choose(venv, &why), 1) << why;
  ASSERT_EQ(py_initialize(), 1);
  EXPECT_EQ(embedded_eval(kWhereAmI), plain);
  EXPECT_EQ(py_finalize(), 0);
}

INSTANTIATE_TEST_SUITE_P(Isolation, VirtualEnvSitePackages, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SystemSite" : "Isolated"; });

// Relative paths, "." and ".." and trailing slashes name the same venv, as
// os.path.abspath has it.
TEST(VirtualEnv, RelativePathIsTakenFromTheWorkingDirectory) {
  xantest::ScratchDir dir("xan-venv-");
  const std::string venv = dir.path() + "/venv";
  ASSERT_TRUE(make_venv(venv));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  ASSERT_EQ(choose("./venv/../venv//"), 1);
  ASSERT_EQ(py_initialize(), 1);
  EXPECT_EQ(embedded_eval("sys.executable"), venv + "/bin/python");
  EXPECT_EQ(py_finalize(), 0);
}

struct Refusal {
  const char* name;
  // Fills the directory `venv` (which exists, empty) with what the case needs.
  void (*make)(const std::string& venv);
  const char* reason;  // a part of the reason given
};

void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.name; }

// A venv for the embedded version, as far as `version` and the directories go.
void fake_venv(const std::string& venv, const std::string& version, const std::string& lib,
               const std::string& home) {
  write_file(venv + "/pyvenv.cfg", "home = " + home + "\ninclude-system-site-packages = false\n" +
                                       (version.empty() ? "" : "version = " + version + "\n"));
  if (!lib.empty()) fs::create_directories(venv + "/lib/" + lib + "/site-packages");
}

std::string embedded_home() { return fs::path(XAN_TEST_PYTHON_BINARY).parent_path().string(); }

const Refusal kRefusals[] = {
    {"Missing", [](const std::string& venv) { fs::remove(venv); }, ": no such directory"},
    {"NoConfig", [](const std::string&) {},
     " is not a virtual environment made by `python -m venv` (no pyvenv.cfg)"},
    {"OtherVersionInConfig",
     [](const std::string& venv) {
       fake_venv(venv, "3.99.2", "python3.99", embedded_home());
       write_file(venv + "/bin/python", "", true);
     },
     " is a virtual environment for CPython 3.99 (pyvenv.cfg: version = 3.99.2); this library "
     "embeds CPython " Py_STRINGIFY(PY_MAJOR_VERSION) "." Py_STRINGIFY(PY_MINOR_VERSION)},
    {"OtherVersionInLib",
     [](const std::string& venv) {
       fake_venv(venv, "", "python3.99", embedded_home());
       write_file(venv + "/bin/python", "", true);
     },
     " (it has lib/python3.99)"},
    {"NoPython",
     [](const std::string& venv) {
       fake_venv(venv, PY_VERSION, "python" + kVersion, embedded_home());
     },
     " has no bin/python"},
    {"OtherInstallation",
     [](const std::string& venv) {
       fake_venv(venv, PY_VERSION, "python" + kVersion, venv + "/other");
       write_file(venv + "/bin/python", "", true);
       write_file(venv + "/other/python3", "", true);
     },
     "/other, not by the embedded one ("},
};

class VirtualEnvRefusal : public ::testing::TestWithParam<Refusal> {};

// Refused with the reason; the start then runs without a venv, as before.
TEST_P(VirtualEnvRefusal, SaysWhyAndKeepsTheEarlierChoice) {
  xantest::ScratchDir dir("xan-venv-");
  const std::string venv = dir.path() + "/venv";
  fs::create_directories(venv);
  GetParam().make(venv);
  std::string why;
  EXPECT_EQ(choose(venv, &why), 0);
  EXPECT_NE(why.find(GetParam().reason), std::string::npos) << why;
  EXPECT_NE(why.find(venv), std::string::npos) << why;
  ASSERT_EQ(py_initialize(), 1);
  EXPECT_EQ(embedded_eval("sys.prefix == sys.base_prefix"), "True");
  EXPECT_EQ(py_finalize(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, VirtualEnvRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VirtualEnv, WithoutABufferTheReasonGoesToStderr) {
  const std::string missing = "/nonexistent/xan-venv";
  testing::internal::CaptureStderr();
  EXPECT_EQ(py_setVirtualEnvironment(missing.data(), missing.size(), nullptr, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "py_setVirtualEnvironment: virtual environment /nonexistent/xan-venv: no such "
            "directory\n");
  // A short buffer holds the start of the reason, terminated.
  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(py_setVirtualEnvironment(missing.data(), missing.size(), buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "virtual");
  const char with_nul[] = "/tmp\0/venv";
  EXPECT_EQ(py_setVirtualEnvironment(with_nul, sizeof with_nul - 1, buffer, sizeof buffer), 0);
}

TEST(VirtualEnv, RefusedWhileTheInterpreterRuns) {
  xantest::ScratchDir dir("xan-venv-");
  const std::string venv = dir.path() + "/venv";
  ASSERT_TRUE(make_venv(venv));
  ASSERT_EQ(choose(venv), 1);
  ASSERT_EQ(py_initialize(), 1);
  std::string why;
  EXPECT_EQ(choose(venv, &why), -1);
  EXPECT_EQ(why, "the interpreter runs already: a virtual environment applies at the start");
  EXPECT_EQ(py_finalize(), 0);
}

// CPython keeps the first start's paths: later starts run in the same venv,
// and another choice is refused, saying so.
TEST(VirtualEnv, LaterStartsKeepTheFirstStartsChoice) {
  xantest::ScratchDir dir("xan-venv-");
  const std::string venv = dir.path() + "/venv";
  const std::string other = dir.path() + "/other";
  ASSERT_TRUE(make_venv(venv));
  ASSERT_TRUE(make_venv(other));
  ASSERT_EQ(choose(venv), 1);
  ASSERT_EQ(py_initialize(), 1);
  EXPECT_EQ(py_finalize(), 0);

  std::string why;
  EXPECT_EQ(choose(other, &why), -1);
  EXPECT_EQ(why, "this process's interpreter first started in the virtual environment " + venv +
                     ", and CPython keeps the first start's paths for the life of the process: "
                     "not " + other);
  EXPECT_EQ(py_setVirtualEnvironment(nullptr, 0, nullptr, 0), -1);  // to none
  EXPECT_EQ(choose(venv), 1);
  ASSERT_EQ(py_initialize(), 1);
  EXPECT_EQ(embedded_eval("(sys.executable, sys.prefix, 'xan_pth_probe' in sys.modules)"),
            "('" + venv + "/bin/python', '" + venv + "', True)");
  EXPECT_EQ(py_finalize(), 0);
}

TEST(VirtualEnv, AStartWithoutOneKeepsTheProcessWithoutOne) {
  xantest::ScratchDir dir("xan-venv-");
  const std::string venv = dir.path() + "/venv";
  ASSERT_TRUE(make_venv(venv));
  ASSERT_EQ(py_initialize(), 1);
  EXPECT_EQ(py_finalize(), 0);
  std::string why;
  EXPECT_EQ(choose(venv, &why), -1);
  EXPECT_NE(why.find("first started without a virtual environment"), std::string::npos) << why;
  EXPECT_EQ(py_setVirtualEnvironment(nullptr, 0, nullptr, 0), 1);
  ASSERT_EQ(py_initialize(), 1);
  EXPECT_EQ(embedded_eval("(sys.executable, sys.prefix == sys.base_prefix)"),
            "('" XAN_TEST_PYTHON_BINARY "', True)");
  EXPECT_EQ(py_finalize(), 0);
}

// A venv gone between the choice and the start fails the start (the service
// would otherwise run without its packages); a later start can do without.
TEST(VirtualEnv, StartFailsWhenTheChosenOneNoLongerServes) {
  xantest::ScratchDir dir("xan-venv-");
  const std::string venv = dir.path() + "/venv";
  ASSERT_TRUE(make_venv(venv));
  ASSERT_EQ(choose(venv), 1);
  fs::remove(venv + "/pyvenv.cfg");
  testing::internal::CaptureStderr();
  EXPECT_EQ(py_initialize(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "py_initialize: no start: " + venv +
                " is not a virtual environment made by `python -m venv` (no pyvenv.cfg)\n");
  EXPECT_EQ(py_isInitialized(), 0);
  EXPECT_EQ(py_setVirtualEnvironment(nullptr, 0, nullptr, 0), 1);
  ASSERT_EQ(py_initialize(), 1);
  EXPECT_EQ(embedded_eval("sys.prefix == sys.base_prefix"), "True");
  EXPECT_EQ(py_finalize(), 0);
}

// $XANPY_VIRTUAL_ENV serves callers of py_initialize that cannot call
// py_setVirtualEnvironment; it is read at each start.
TEST(VirtualEnv, EnvironmentVariable) {
  xantest::ScratchDir dir("xan-venv-");
  const std::string venv = dir.path() + "/venv";
  ASSERT_TRUE(make_venv(venv));
  setenv("XANPY_VIRTUAL_ENV", (dir.path() + "/missing").c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(py_initialize(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "py_initialize: no start: virtual environment " + dir.path() +
                "/missing: no such directory (XANPY_VIRTUAL_ENV names it)\n");

  setenv("XANPY_VIRTUAL_ENV", venv.c_str(), 1);
  ASSERT_EQ(py_initialize(), 1);
  EXPECT_EQ(embedded_eval("sys.prefix"), venv);
  EXPECT_EQ(py_finalize(), 0);

  setenv("XANPY_VIRTUAL_ENV", "", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(py_initialize(), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "py_initialize: no start: this process's interpreter first started in the "
                "virtual environment " + venv + ", "),
            std::string::npos);
  EXPECT_EQ(py_isInitialized(), 0);
}

TEST(VirtualEnv, TheCallsChoiceComesBeforeTheVariable) {
  xantest::ScratchDir dir("xan-venv-");
  const std::string venv = dir.path() + "/venv";
  ASSERT_TRUE(make_venv(venv));
  setenv("XANPY_VIRTUAL_ENV", (dir.path() + "/missing").c_str(), 1);
  ASSERT_EQ(choose(venv), 1);
  ASSERT_EQ(py_initialize(), 1);
  EXPECT_EQ(embedded_eval("sys.prefix"), venv);
  EXPECT_EQ(py_finalize(), 0);
}

// Under the real java launcher with the build's venv: its compiled packages
// import, and sys.executable starts a python that has them.
TEST(VirtualEnv, UnderTheJavaLauncher) {
  const std::string venv = XAN_TEST_VENV;
  if (!fs::exists(venv + "/bin/python")) {
    GTEST_SKIP() << "no venv at " << venv << " (scripts/setup.sh makes it)";
  }
  const xantest::ChildResult run = xantest::run_java(
      "xan.test.HostMain",
      {"eval", "sys.executable", "__import__('sklearn.linear_model').__version__",
       "__import__('subprocess').run([sys.executable, '-c', 'import sklearn, sys; "
       "print(sys.prefix)'], stdout=-1, universal_newlines=True).stdout.strip()"},
      {{"XANPY_VIRTUAL_ENV", venv}});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(xantest::jni_warnings(run.out + run.err), "");
  const std::string plain = xantest::run_child({venv + "/bin/python", "-c",
                                                "import sklearn; print(sklearn.__version__)"}).out;
  EXPECT_NE(run.out.find("\nsys.executable=" + venv + "/bin/python\n"), std::string::npos)
      << run.out << run.err;
  EXPECT_NE(run.out.find("__version__=" + plain), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find(".stdout.strip()=" + venv + "\n"), std::string::npos) << run.out << run.err;
}

}  // namespace
