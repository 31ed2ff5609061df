// SPDX-License-Identifier: Apache-2.0
#include "host/embedding.h"

#include <Python.h>
#include <dlfcn.h>
#include <unistd.h>

#include <clocale>
#include <string>
#include <vector>

#include "host/virtual_env.h"
#include "py/py_ref.h"

namespace xanpy {
namespace {

// The categories a plain python leaves at "C".
constexpr int kCategories[] = {LC_NUMERIC,        LC_TIME,    LC_COLLATE,   LC_MONETARY,
                               LC_MESSAGES,       LC_PAPER,   LC_NAME,      LC_ADDRESS,
                               LC_TELEPHONE,      LC_MEASUREMENT, LC_IDENTIFICATION};

// The JVM's settings of kCategories, as set_python_locale found them.
std::vector<std::string>& jvm_locale() {
  static std::vector<std::string> saved;
  return saved;
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

// <prefix>/bin/pythonX.Y for <prefix>/lib/libpython... (pyenv, /usr/local) or
// <prefix>/lib/<triplet>/... (Debian).
std::string embedded_python_binary() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&Py_InitializeEx), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  char* resolved = realpath(info.dli_fname, nullptr);
  if (resolved == nullptr) return {};
  const std::string library(resolved);
  free(resolved);
  const std::string name = "python" + std::to_string(PY_MAJOR_VERSION) + "." +
                           std::to_string(PY_MINOR_VERSION);
  std::string dir = parent_of(library);  // .../lib or .../lib/<triplet>
  for (int up = 0; up < 2; ++up) {
    dir = parent_of(dir);
    const std::string candidate = dir + "/bin/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

void set_python_locale() {
  auto& saved = jvm_locale();
  saved.clear();
  for (int category : kCategories) {
    const char* now = std::setlocale(category, nullptr);
    saved.emplace_back(now != nullptr ? now : "C");
    std::setlocale(category, "C");
  }
}

void restore_jvm_locale() {
  auto& saved = jvm_locale();
  if (saved.size() != std::size(kCategories)) return;
  for (size_t i = 0; i < saved.size(); ++i) std::setlocale(kCategories[i], saved[i].c_str());
  saved.clear();
}

void set_sys_executable() {
  if (virtual_environment_applied()) return;
  const std::string binary = embedded_python_binary();
  if (binary.empty()) return;
  PyRef path = PyRef::steal(PyUnicode_DecodeFSDefault(binary.c_str()));
  if (!path || PySys_SetObject("executable", path.get()) != 0) {
    PyErr_Clear();
    return;
  }
#if PY_VERSION_HEX >= 0x03080000
  if (PySys_SetObject("_base_executable", path.get()) != 0) PyErr_Clear();
#endif
}

void set_sys_argv() {
  PyObject* argv = PySys_GetObject("argv");  // borrowed
  if (argv != nullptr && PyList_Check(argv) && PyList_GET_SIZE(argv) > 0) return;
  PyRef one = PyRef::steal(Py_BuildValue("[s]", ""));
  if (!one || PySys_SetObject("argv", one.get()) != 0) PyErr_Clear();
}

}  // namespace xanpy
