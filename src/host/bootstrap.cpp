// SPDX-License-Identifier: Apache-2.0
#include "host/bootstrap.h"

#include <Python.h>

#include <string>

#include "host/python_error.h"
#include "py/py_ref.h"

namespace xanpy {
namespace {

// XAN_PKGS as a bootstrap last found it, and the directory it named then (in
// the file system's encoding): a relative value is resolved once, against the
// working directory of the start, so that a later bootstrap (each first
// import runs one) appends the same directory wherever the JVM's working
// directory has moved since; an absolute one is taken as it is. Bytes, not a
// str: the interpreter that made it may be gone. Guarded by the lifecycle
// lock and the interpreter lock.
struct PackageDirectory {
  std::string given;
  std::string resolved;
};

PackageDirectory& package_directory() {
  static PackageDirectory* const directory = new PackageDirectory();  // outlives the interpreters
  return *directory;
}

// Appends the directory that __main__.sdk_path names to sys.path when it is a
// non-empty str. The lock is held; leaves no Python error set (a failure is
// printed, as a failing bootstrap statement is).
void append_package_directory() {
  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  PyRef sdk_path = PyRef::steal(main != nullptr ? PyObject_GetAttrString(main, "sdk_path") : nullptr);
  if (!sdk_path || !PyUnicode_Check(sdk_path.get()) || PyUnicode_GetLength(sdk_path.get()) == 0) {
    PyErr_Clear();
    return;
  }
  PyRef given = PyRef::steal(PyUnicode_EncodeFSDefault(sdk_path.get()));
  if (!given) {
    print_python_error();
    return;
  }
  PackageDirectory& directory = package_directory();
  const std::string text(PyBytes_AS_STRING(given.get()), static_cast<size_t>(PyBytes_GET_SIZE(given.get())));
  if (directory.resolved.empty() || directory.given != text) {
    std::string resolved = text;
    if (text[0] != '/') {
      PyRef os_path = PyRef::steal(PyImport_ImportModule("os.path"));
      PyRef absolute = PyRef::steal(os_path ? PyObject_CallMethod(os_path.get(), "abspath", "O", given.get()) : nullptr);
      if (!absolute || !PyBytes_Check(absolute.get())) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "os.path.abspath gave no bytes");
        print_python_error();
        return;
      }
      resolved.assign(PyBytes_AS_STRING(absolute.get()), static_cast<size_t>(PyBytes_GET_SIZE(absolute.get())));
    }
    directory.given = text;
    directory.resolved = resolved;
  }
  PyObject* path = PySys_GetObject("path");  // borrowed
  if (path == nullptr || !PyList_Check(path)) {
    PyErr_SetString(PyExc_RuntimeError, "sys.path is not a list");
    print_python_error();
    return;
  }
  PyRef entry = PyRef::steal(PyUnicode_DecodeFSDefaultAndSize(directory.resolved.data(),
                                                              static_cast<Py_ssize_t>(directory.resolved.size())));
  if (!entry || PyList_Append(path, entry.get()) != 0) print_python_error();
}

}  // namespace

void run_bootstrap() {
  // Each statement runs on its own so that one failing does not stop the rest.
  // An unset XAN_PKGS leaves sdk_path None but appends nothing: a None entry
  // on sys.path breaks pkg_resources and importlib.metadata. An empty one
  // appends nothing either: '' would import from the JVM's working directory.
  static const char* const statements[] = {
      "import sys",
      "import os",
      "sdk_path = os.getenv('XAN_PKGS')",
  };
  for (const char* statement : statements) PyRun_SimpleStringFlags(statement, nullptr);
  append_package_directory();
}

}  // namespace xanpy
