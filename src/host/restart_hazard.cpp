// SPDX-License-Identifier: Apache-2.0
#include "host/restart_hazard.h"

#include <Python.h>

#include <algorithm>
#include <string>
#include <vector>

#include "py/py_ref.h"

namespace xanpy {
namespace {

// The text of a str, or "" (no error left set).
std::string text_of(PyObject* str) {
  const char* utf8 = str != nullptr && PyUnicode_Check(str) ? PyUnicode_AsUTF8(str) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return {};
  }
  return utf8;
}

// Names of the running daemon threads of `threading`, other than dummies
// (foreign threads that called in, Java's among them).
std::vector<std::string> daemon_threads() {
  static const char* const source =
      "import sys\n"
      "names = []\n"
      "threading = sys.modules.get('threading')\n"
      "if threading is not None:\n"
      "    for t in threading.enumerate():\n"
      "        if t.daemon and t.is_alive() and not isinstance(t, threading._DummyThread):\n"
      "            names.append(t.name)\n";
  std::vector<std::string> names;
  PyRef globals = PyRef::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) {
    PyErr_Clear();
    return names;
  }
  PyRef result = PyRef::steal(PyRun_String(source, Py_file_input, globals.get(), globals.get()));
  PyObject* list = result ? PyDict_GetItemString(globals.get(), "names") : nullptr;  // borrowed
  if (list == nullptr || !PyList_Check(list)) {
    PyErr_Clear();
    return names;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) names.push_back(text_of(PyList_GET_ITEM(list, i)));
  return names;
}

// Whether `path` lies in the standard library's directory but not in one of
// its site-packages.
bool in_standard_library(const std::string& path, const std::string& stdlib) {
  if (stdlib.empty() || path.compare(0, stdlib.size(), stdlib) != 0) return false;
  return path.find("/site-packages/") == std::string::npos &&
         path.find("/dist-packages/") == std::string::npos;
}

// Whether an extension module's definition says it keeps no state outside
// its module object: only a module that declares support for several
// interpreters (3.12 on) does. Single-phase modules keep theirs in statics;
// multi-phase ones without the declaration may too (Cython's keep the module
// object itself and hand the dead one out after a restart).
bool isolated(const PyModuleDef* def) {
#if PY_VERSION_HEX >= 0x030C0000
  if (def->m_slots == nullptr) return false;
  for (const PyModuleDef_Slot* slot = def->m_slots; slot->slot != 0; ++slot) {
    if (slot->slot == Py_mod_multiple_interpreters) {
      return slot->value == Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED ||
             slot->value == Py_MOD_PER_INTERPRETER_GIL_SUPPORTED;
    }
  }
#else
  static_cast<void>(def);
#endif
  return false;
}

// Top-level names of the packages whose imported extension modules cannot
// live through a restart: those outside the standard library that are not
// isolated.
std::vector<std::string> unrestartable_extensions() {
  std::vector<std::string> names;
  PyObject* modules = PySys_GetObject("modules");  // borrowed
  if (modules == nullptr || !PyDict_Check(modules)) return names;
  PyObject* os = PyDict_GetItemString(modules, "os");  // borrowed
  PyRef os_file = PyRef::steal(os != nullptr ? PyObject_GetAttrString(os, "__file__") : nullptr);
  if (!os_file) PyErr_Clear();
  std::string stdlib = text_of(os_file.get());
  stdlib = stdlib.substr(0, stdlib.rfind('/') + 1);

  PyRef items = PyRef::steal(PyDict_Items(modules));
  if (!items) {
    PyErr_Clear();
    return names;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* module = PyTuple_GET_ITEM(item, 1);
    if (!PyModule_Check(module)) continue;
    PyModuleDef* def = PyModule_GetDef(module);
    if (def == nullptr) {
      PyErr_Clear();
      continue;  // not an extension module
    }
    if (isolated(def)) continue;
    PyRef file = PyRef::steal(PyObject_GetAttrString(module, "__file__"));
    if (!file) {
      PyErr_Clear();
      continue;  // built into libpython
    }
    if (in_standard_library(text_of(file.get()), stdlib)) continue;
    const std::string name = text_of(PyTuple_GET_ITEM(item, 0));
    names.push_back(name.substr(0, name.find('.')));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

std::string restart_hazard() {
  const std::vector<std::string> threads = daemon_threads();
  if (!threads.empty()) return "Python daemon threads are still running: " + joined(threads);
  const std::vector<std::string> extensions = unrestartable_extensions();
  if (!extensions.empty()) {
    return "extension modules that cannot be initialised twice were imported: " + joined(extensions);
  }
  return {};
}

}  // namespace xanpy
