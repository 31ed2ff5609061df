// SPDX-License-Identifier: Apache-2.0
// create_py_module and its cache, in-process, with the lock held by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "py/py_ref.h"
#include "support/python_test.h"
#include "xanpy.h"

namespace {

using xanpy::PyRef;

// The pointer as the trace lines show it.
std::string shown(const void* p) {
  std::ostringstream text;
  text << p;
  return text.str();
}

std::string path_line(const std::string& name) {
  const char* pkgs = std::getenv("XAN_PKGS");
  return "create_py_module,path:" + std::string(pkgs != nullptr ? pkgs : "") + "\\" + name + "\n";
}

// Flushes Python's own stderr so a captured fd 2 holds what it printed.
void flush_python_stderr() { PyRun_SimpleString("import sys; sys.stderr.flush()"); }

class ModuleCache : public xantest::PythonTest {};

TEST_F(ModuleCache, FirstRequestImportsLaterOnesHit) {
  testing::internal::CaptureStdout();
  PyObject* first = create_py_module("xan_fixture");
  const std::string miss_out = testing::internal::GetCapturedStdout();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(miss_out, path_line("xan_fixture") + "create_py_module_finished:" + shown(first) + "\n");
  EXPECT_TRUE(PyModule_Check(first));

  const Py_ssize_t refs = Py_REFCNT(first);
  testing::internal::CaptureStdout();
  PyObject* second = create_py_module("xan_fixture");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "get_module_from_cache,moduleName:xan_fixture\n");
  EXPECT_EQ(second, first);
  EXPECT_EQ(Py_REFCNT(first), refs);  // borrowed on every path
}

TEST_F(ModuleCache, FailedImportIsPrintedAndNotCached) {
  struct Case {
    std::string name;
    std::string error;  // printed to stderr
  };
  const std::vector<Case> cases = {
      {"xan_raises", "ValueError: xan_raises refuses to load"},
      {"xan_no_such_module", "ModuleNotFoundError"},
      {"xan_fixture.no_such_submodule", "ModuleNotFoundError"},
      {"", "ValueError: Empty module name"},
  };
  for (const Case& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {  // the second repeats everything
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      PyObject* module = create_py_module(c.name);
      flush_python_stderr();
      const std::string out = testing::internal::GetCapturedStdout();
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(module, nullptr) << c.name;
      EXPECT_EQ(out, path_line(c.name) + "create_py_module_finished:" + shown(nullptr) + "\n");
      EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
      // What PyErr_Print shows: the import system's own frames taken out.
      EXPECT_EQ(err.find("<frozen importlib"), std::string::npos) << c.name << ": " << err;
      EXPECT_EQ(PyErr_Occurred(), nullptr);
    }
  }
}

TEST_F(ModuleCache, NamesAreComparedByEveryByte) {
  PyObject* json = create_py_module("json");
  ASSERT_NE(json, nullptr);
  const std::string zero_name("json\0tail", 9);
  struct Case {
    std::string name;
    bool imports;  // the interpreter finds a module for it
  };
  const std::vector<Case> cases = {
      {"JSON", false},      // letter case
      {"json ", false},     // trailing blank
      {zero_name, true},    // the import sees "json"; the key keeps all nine bytes
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    PyObject* module = create_py_module(c.name);
    flush_python_stderr();
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.rfind("create_py_module,path:", 0), 0u) << "a miss: " << out;
    EXPECT_EQ(module, c.imports ? json : nullptr);
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(create_py_module(zero_name), json);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "get_module_from_cache,moduleName:" + zero_name + "\n");
}

TEST_F(ModuleCache, KeepsAModuleRemovedFromSysModules) {
  PyObject* first = create_py_module("xan_fixture");
  ASSERT_NE(first, nullptr);
  run_python("import sys\ndel sys.modules['xan_fixture']");
  testing::internal::CaptureStdout();
  EXPECT_EQ(create_py_module("xan_fixture"), first);
  testing::internal::GetCapturedStdout();
  PyRef value = PyRef::steal(PyObject_GetAttrString(first, "VALUE"));
  ASSERT_TRUE(value);
  EXPECT_EQ(PyLong_AsLong(value.get()), 42);
}

TEST_F(ModuleCache, EveryMissRunsTheBootstrapAgain) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  create_py_module("xan_fixture");
  create_py_module("xan_fixture");  // hit: no bootstrap
  create_py_module("xan_no_such_module");
  create_py_module("json");
  flush_python_stderr();
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  run_python("import os, sys\npkgs = os.environ['XAN_PKGS']");
  EXPECT_EQ(eval_long("sys.path.count(pkgs)"), 4);  // the start's, then three misses
  EXPECT_TRUE(eval_bool("sys.path[-4:] == [pkgs] * 4"));
}

// A relative XAN_PKGS names the directory it named at the start, wherever the
// working directory moves later; sdk_path keeps the value as given.
class RelativePackageDirectory : public xantest::PythonTest {
 protected:
  void SetUp() override {
    const std::filesystem::path pkgs = std::getenv("XAN_PKGS");
    absolute_ = pkgs.string();
    before_ = std::filesystem::current_path();
    std::filesystem::current_path(pkgs.parent_path());
    relative_ = pkgs.filename().string();
    setenv("XAN_PKGS", relative_.c_str(), 1);
    PythonTest::SetUp();
    std::filesystem::current_path("/");
  }
  void TearDown() override {
    PythonTest::TearDown();
    std::filesystem::current_path(before_);
    setenv("XAN_PKGS", absolute_.c_str(), 1);
  }
  std::string absolute_;
  std::string relative_;
  std::filesystem::path before_;
};

TEST_F(RelativePackageDirectory, IsResolvedOnceAtTheStart) {
  testing::internal::CaptureStdout();
  EXPECT_NE(create_py_module("xan_fixture"), nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(eval_str("sdk_path"), relative_);
  EXPECT_TRUE(eval_bool("sys.path[-2:] == ['" + absolute_ + "'] * 2")) << eval_str("str(sys.path)");
}

// The stopped interpreter's modules are never handed out by a new one.
TEST(ModuleCacheRestart, IsEmptiedWhenTheInterpreterStops) {
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(py_initialize(), 1);
    PyGILState_STATE gil = PyGILState_Ensure();
    testing::internal::CaptureStdout();
    PyObject* module = create_py_module("xan_fixture");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(out.rfind("create_py_module,path:", 0), 0u) << "run " << run << " must miss";
    EXPECT_EQ(PyObject_HasAttrString(module, "xan_marker"), 0);
    EXPECT_EQ(PyDict_GetItemString(PyImport_GetModuleDict(), "xan_fixture"), module);
    ASSERT_EQ(PyObject_SetAttrString(module, "xan_marker", Py_True), 0);
    PyGILState_Release(gil);
    ASSERT_EQ(py_finalize(), 0);
  }
}

// A request from a module's own import code for that same module.
PyObject* load_from_python(PyObject*, PyObject* name) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
  if (utf8 == nullptr) return nullptr;
  PyObject* module = create_py_module(std::string(utf8, static_cast<size_t>(size)));  // borrowed
  if (module == nullptr) Py_RETURN_NONE;
  Py_INCREF(module);
  return module;
}

PyMethodDef native_methods[] = {
    {"load", load_from_python, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyModuleDef native_module = {PyModuleDef_HEAD_INIT, "xan_native", nullptr, -1, native_methods,
                             nullptr, nullptr, nullptr, nullptr};

TEST_F(ModuleCache, ReentrantRequestForTheModuleBeingImported) {
  PyRef native = PyRef::steal(PyModule_Create(&native_module));
  ASSERT_TRUE(native);
  ASSERT_EQ(PyDict_SetItemString(PyImport_GetModuleDict(), "xan_native", native.get()), 0);
  testing::internal::CaptureStdout();
  PyObject* outer = create_py_module("xan_reenter");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(outer, nullptr);
  PyRef inner = PyRef::steal(PyObject_GetAttrString(outer, "INNER"));
  EXPECT_EQ(inner.get(), outer) << "the inner request sees the module under way";
  // Two misses (outer, then inner), then the entry serves hits.
  EXPECT_EQ(out, path_line("xan_reenter") + path_line("xan_reenter") +
                     "create_py_module_finished:" + shown(outer) + "\n" +
                     "create_py_module_finished:" + shown(outer) + "\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(create_py_module("xan_reenter"), outer);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "get_module_from_cache,moduleName:xan_reenter\n");
}

// A module that asks for itself during its import, then raises: the inner
// request cached its half-built self, and the failed import must take that
// entry away again, through either entry point.
class ReentrantFailure : public ModuleCache, public testing::WithParamInterface<bool> {};

TEST_P(ReentrantFailure, LeavesNoEntry) {
  const bool raw_entry = GetParam();
  PyRef native = PyRef::steal(PyModule_Create(&native_module));
  ASSERT_TRUE(native);
  ASSERT_EQ(PyDict_SetItemString(PyImport_GetModuleDict(), "xan_native", native.get()), 0);
  const std::string name = "xan_reenter_raises";
  for (int request = 0; request < 2; ++request) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    PyObject* module = nullptr;
    if (raw_entry) {
      module = py_importModule(name.data(), name.size());
      EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError)) << "request " << request;
      PyErr_Clear();
    } else {
      module = create_py_module(name);
    }
    flush_python_stderr();
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(module, nullptr) << "request " << request;
    EXPECT_EQ(out.rfind(path_line(name), 0), 0u) << "request " << request << " must miss\n" << out;
    EXPECT_EQ(out.find("get_module_from_cache"), std::string::npos) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, ReentrantFailure, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "py_importModule" : "create_py_module");
                         });

TEST_F(ModuleCache, ManyThreadsEachHoldingTheLock) {
  const std::vector<std::string> names = {"xan_fixture", "json", "xan_no_such_module", "decimal"};
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::vector<std::vector<PyObject*>> seen(kThreads, std::vector<PyObject*>(names.size()));
  std::atomic<int> mismatches{0};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  PyThreadState* saved = PyEval_SaveThread();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        PyGILState_STATE gil = PyGILState_Ensure();
        for (size_t i = 0; i < names.size(); ++i) {
          PyObject* module = create_py_module(names[(i + t) % names.size()]);
          PyObject*& first = seen[t][(i + t) % names.size()];
          if (round == 0) first = module;
          if (module != first) ++mismatches;
        }
        PyGILState_Release(gil);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  PyEval_RestoreThread(saved);
  flush_python_stderr();
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(mismatches.load(), 0);
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]) << "thread " << t;
  EXPECT_EQ(seen[0][2], nullptr);
  for (size_t i : {0u, 1u, 3u}) EXPECT_NE(seen[0][i], nullptr);
}

}  // namespace
