// SPDX-License-Identifier: Apache-2.0
#include "host/module_cache.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "host/bootstrap.h"
#include "host/python_error.h"
#include "host/trace.h"
#include "py/py_ref.h"
#include "xanpy.h"

namespace xanpy {
namespace {

// Module name (every byte, zero bytes included) -> module object. Each entry
// owns the one reference its import returned; it is never released, since the
// cache may outlive the interpreter. Guarded by the interpreter lock alone.
std::map<std::string, PyObject*>& module_cache() {
  static std::map<std::string, PyObject*> cache;
  return cache;
}

// The cached module (borrowed), writing the hit line, or nullptr.
PyObject* cached_module(const std::string& name) {
  auto& cache = module_cache();
  auto hit = cache.find(name);
  if (hit == cache.end()) return nullptr;
  if (trace_enabled()) trace("get_module_from_cache,moduleName:" + name);
  return hit->second;
}

// The stream's own rendering of a pointer, as the trace lines show it.
std::string pointer_text(const void* pointer) {
  std::ostringstream text;
  text << pointer;
  return text.str();
}

// Imports the first `import_length` bytes of `key` (a miss) and caches the
// module under the whole key. Returns it, borrowed, or nullptr with the
// import's error set and no entry for the key left behind, even one that a
// re-entrant request made while the import ran. Interpreter lock held.
PyObject* import_and_cache(std::string key, size_t import_length) {
  if (trace_enabled()) {
    const char* pkgs = std::getenv("XAN_PKGS");
    trace("create_py_module,path:" + std::string(pkgs != nullptr ? pkgs : "") + '\\' + key);
  }
  PyRef name = PyRef::steal(
      PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(import_length), nullptr));
  PyObject* module = name ? PyImport_Import(name.get()) : nullptr;
  if (trace_enabled()) trace("create_py_module_finished:" + pointer_text(module));
  auto& cache = module_cache();
  if (module == nullptr) {
    // The module's own code may have asked for itself while it ran, and so
    // cached its half-built self.
    cache.erase(key);
    return nullptr;
  }
  // The import ran Python code, which may have let another thread (or this
  // module's own import code) make the entry meanwhile. The replaced pointer
  // is the same module object; its reference is kept.
  cache.insert_or_assign(std::move(key), module);
  return module;
}

}  // namespace

void forget_cached_modules() noexcept { module_cache().clear(); }

}  // namespace xanpy

PyObject* create_py_module(std::string module_name) {
  if (PyObject* hit = xanpy::cached_module(module_name)) return hit;
  xanpy::run_bootstrap();
  // The import sees the name up to its first zero byte; the key keeps all of it.
  const size_t import_length = std::strlen(module_name.c_str());
  PyObject* module = xanpy::import_and_cache(std::move(module_name), import_length);
  if (module == nullptr) xanpy::print_python_error();
  return module;
}

PyObject* py_importModule(const char* name, size_t length) {
  if (name == nullptr) {
    PyErr_SetString(PyExc_TypeError, "module name is null");
    return nullptr;
  }
  std::string key(name, length);
  if (PyObject* hit = xanpy::cached_module(key)) return hit;
  const size_t length_of_key = key.size();
  return xanpy::import_and_cache(std::move(key), length_of_key);
}
