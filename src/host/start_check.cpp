// SPDX-License-Identifier: Apache-2.0
#include "host/start_check.h"

#include <Python.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/embedding.h"

namespace xanpy {
namespace {

thread_local std::string start_failure;

bool is_file(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// "<prefix>" of the embedded CPython's "<prefix>/bin/pythonX.Y", or "".
std::string embedded_prefix() {
  std::string binary = embedded_python_binary();
  for (int up = 0; up < 2 && !binary.empty(); ++up) {
    const auto slash = binary.rfind('/');
    binary = slash == std::string::npos || slash == 0 ? std::string() : binary.substr(0, slash);
  }
  return binary;
}

// CPython takes its standard library from PYTHONHOME's prefix (the part
// before a ':'), and its start aborts when the encodings package is missing
// there. A zipped library (lib/pythonXY.zip) serves as well.
std::string python_home_problem() {
  const char* home = std::getenv("PYTHONHOME");
  if (home == nullptr || home[0] == '\0') return {};
  const std::string value(home);
  const std::string prefix = value.substr(0, value.find(':'));
  const std::string version = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
  const std::string stdlib = prefix + "/lib/python" + version;
  const std::string zipped = prefix + "/lib/python" + std::to_string(PY_MAJOR_VERSION) +
                             std::to_string(PY_MINOR_VERSION) + ".zip";
  if (is_file(stdlib + "/encodings/__init__.py") || is_file(stdlib + "/encodings/__init__.pyc") ||
      is_file(zipped)) {
    return {};
  }
  const std::string ours = embedded_prefix();
  return "PYTHONHOME is " + value + ", but " + stdlib +
         " holds no standard library (no encodings package): CPython " + version +
         " would abort the process there. Unset PYTHONHOME (the library finds its CPython "
         "by itself)" +
         (ours.empty() ? std::string(", or set it to the prefix of a CPython ") + version +
                             " installation"
                       : ", or set it to the embedded CPython's prefix, " + ours);
}

}  // namespace

std::string start_problem() { return python_home_problem(); }

void record_start_failure(const std::string& reason) {
  start_failure = reason;
  std::fprintf(stderr, "py_initialize: no start: %s\n", reason.c_str());
}

const std::string& last_start_failure() { return start_failure; }

void clear_start_failure() { start_failure.clear(); }

}  // namespace xanpy
