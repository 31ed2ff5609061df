// SPDX-License-Identifier: Apache-2.0
#include "host/virtual_env.h"

#include <Python.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/embedding.h"
#include "host/start_check.h"
#include "xanpy.h"

namespace xanpy {
namespace {

const std::string kVersion = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);

// What py_setVirtualEnvironment chose and what the process's first start ran
// in. Guarded by choice_mutex().
struct Choice {
  std::optional<std::string> chosen;       // absolute; nullopt: $XANPY_VIRTUAL_ENV decides
  std::optional<std::string> first_start;  // absolute, "" for none; nullopt: no start yet
};

Choice& choice() {
  static Choice state;
  return state;
}

std::mutex& choice_mutex() {
  static std::mutex* const mutex = new std::mutex();  // outlives static destruction
  return *mutex;
}

// The program name CPython was given; it must stay alive while an
// interpreter runs. Lifecycle lock held.
std::wstring& program_name() {
  static std::wstring name;
  return name;
}

bool applied = false;  // lifecycle lock held

// `path` made absolute against the working directory and normalised as
// os.path.abspath does (no ".", "..", repeated or trailing slashes); "" when
// the working directory cannot be had.
std::string absolute_path(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return {};
    full = std::string(cwd) + "/" + full;
    free(cwd);
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= full.size()) {
    size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    const std::string part = full.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string normal;
  for (const std::string& part : parts) normal += "/" + part;
  return normal.empty() ? "/" : normal;
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string real_path(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string text(resolved);
  free(resolved);
  return text;
}

// The value of `key` in pyvenv.cfg, read as `site` reads it (key and value
// stripped, key without case); "" when absent.
std::string config_value(const std::string& config, const std::string& key) {
  std::ifstream in(config);
  const char* const blanks = " \t\r\n";
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    name.erase(0, name.find_first_not_of(blanks));
    name.erase(name.find_last_not_of(blanks) + 1);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != key) continue;
    std::string value = line.substr(eq + 1);
    value.erase(0, value.find_first_not_of(blanks));
    value.erase(value.find_last_not_of(blanks) + 1);
    return value;
  }
  return {};
}

// "3.13" of "3.13.1" or "3.13.1.final.0"; the text itself when it has no
// second dot.
std::string major_minor(const std::string& version) {
  const auto first = version.find('.');
  const auto second = first == std::string::npos ? first : version.find('.', first + 1);
  return version.substr(0, second);
}

// The lib/python3.* directories of a venv, e.g. "lib/python3.13".
std::string python_lib_dirs(const std::string& venv) {
  std::string found;
  DIR* dir = opendir((venv + "/lib").c_str());
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, "python", 6) != 0) continue;
    found += (found.empty() ? "lib/" : ", lib/") + std::string(entry->d_name);
  }
  closedir(dir);
  return found;
}

// Why `venv` (absolute, normalised) cannot serve the embedded CPython, or "".
std::string problem_with(const std::string& venv) {
  const std::string embedded = "CPython " + kVersion;
  const std::string named = "virtual environment " + venv;
  if (!is_directory(venv)) return named + ": no such directory";
  const std::string config = venv + "/pyvenv.cfg";
  if (access(config.c_str(), R_OK) != 0) {
    return venv + " is not a virtual environment made by `python -m venv` (no pyvenv.cfg)";
  }
  std::string version = config_value(config, "version");
  if (version.empty()) version = config_value(config, "version_info");
  if (!version.empty() && major_minor(version) != kVersion) {
    return venv + " is a virtual environment for CPython " + major_minor(version) +
           " (pyvenv.cfg: version = " + version + "); this library embeds " + embedded;
  }
  if (!is_directory(venv + "/lib/python" + kVersion + "/site-packages")) {
    const std::string others = python_lib_dirs(venv);
    return named + " has no lib/python" + kVersion + "/site-packages for the embedded " +
           embedded + (others.empty() ? std::string() : " (it has " + others + ")");
  }
  if (access((venv + "/bin/python").c_str(), X_OK) != 0) return named + " has no bin/python";
  // Its home is where CPython takes the standard library from: it must be
  // the installation whose libpython is loaded.
  const std::string home = config_value(config, "home");
  const std::string ours = embedded_python_binary();
  if (!home.empty() && !ours.empty()) {
    std::string theirs = real_path(home + "/python" + kVersion);
    if (theirs.empty()) theirs = real_path(home + "/python3");
    if (theirs != real_path(ours)) {
      return named + " was made by the CPython in " + home + ", not by the embedded one (" +
             ours + ")";
    }
  }
  return {};
}

// The virtual environment a start would run in: `chosen`, else
// $XANPY_VIRTUAL_ENV; "" for none. Choice lock held.
std::string effective(const std::optional<std::string>& chosen) {
  if (chosen) return *chosen;
  const char* from_env = std::getenv("XANPY_VIRTUAL_ENV");
  return from_env != nullptr && from_env[0] != '\0' ? absolute_path(from_env) : std::string();
}

// CPython computes its paths at the first start of the process and keeps
// them through every later start: a later start can only run in the same
// virtual environment (or none) as the first. "" when `venv` is that one or
// no start happened yet. Choice lock held.
std::string first_start_problem(const std::string& venv) {
  const std::optional<std::string>& first = choice().first_start;
  if (!first || *first == venv) return {};
  return "this process's interpreter first started " +
         (first->empty() ? std::string("without a virtual environment")
                         : "in the virtual environment " + *first) +
         ", and CPython keeps the first start's paths for the life of the process" +
         (venv.empty() ? std::string() : ": not " + venv);
}

// Tells CPython the program it runs as; its path set-up derives sys.executable
// and the prefixes from it. False when `name` does not decode. Before the
// interpreter exists.
bool set_program_name(const std::string& name) {
  wchar_t* wide = Py_DecodeLocale(name.c_str(), nullptr);
  if (wide == nullptr) return false;
  program_name() = wide;
  PyMem_RawFree(wide);
#if PY_VERSION_HEX >= 0x030B0000
  // Deprecated from 3.11 for PyConfig.program_name, which only a start made
  // from a PyConfig can use; through 3.13 it still sets that same field.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
  Py_SetProgramName(program_name().c_str());
#if PY_VERSION_HEX >= 0x030B0000
#pragma GCC diagnostic pop
#endif
  return true;
}

}  // namespace

bool apply_virtual_environment() {
  std::lock_guard<std::mutex> lock(choice_mutex());
  const std::string venv = effective(choice().chosen);
  std::string problem = first_start_problem(venv);
  if (problem.empty() && !venv.empty()) {
    problem = problem_with(venv);
    if (!problem.empty() && !choice().chosen) problem += " (XANPY_VIRTUAL_ENV names it)";
  }
  if (problem.empty() && !venv.empty() && !choice().first_start &&
      !set_program_name(venv + "/bin/python")) {
    problem = "virtual environment " + venv + ": the path does not decode in this locale";
  }
  if (!problem.empty()) {
    record_start_failure(problem);
    return false;
  }
  choice().first_start = venv;
  applied = !venv.empty();
  return true;
}

bool virtual_environment_applied() { return applied; }

}  // namespace xanpy

int32_t py_setVirtualEnvironment(const char* path, size_t length, char* why, size_t why_size) {
  const std::string venv =
      path != nullptr && length > 0 ? xanpy::absolute_path(std::string(path, length)) : std::string();
  std::string problem;
  int32_t result = 0;  // what a problem makes of the call: 0 (the venv) or -1 (the state)
  if (path != nullptr && std::memchr(path, '\0', length) != nullptr) {
    problem = "the virtual environment's path holds a NUL byte";
  } else if (!venv.empty()) {
    problem = xanpy::problem_with(venv);
  }
  std::lock_guard<std::mutex> lock(xanpy::choice_mutex());
  std::optional<std::string> chosen;
  if (!venv.empty()) chosen = venv;
  if (problem.empty()) {
    result = -1;
    problem = Py_IsInitialized()
                  ? "the interpreter runs already: a virtual environment applies at the start"
                  : xanpy::first_start_problem(xanpy::effective(chosen));
  }
  if (!problem.empty()) {
    if (why == nullptr) {
      std::fprintf(stderr, "py_setVirtualEnvironment: %s\n", problem.c_str());
    } else if (why_size > 0) {
      std::snprintf(why, why_size, "%s", problem.c_str());
    }
    return result;
  }
  xanpy::choice().chosen = chosen;
  return 1;
}
