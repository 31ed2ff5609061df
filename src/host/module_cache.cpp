#include "host/module_cache.h"

#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "host/bootstrap.h"
#include "host/python_error.h"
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

}  // namespace

void forget_cached_modules() noexcept { module_cache().clear(); }

}  // namespace xanpy

PyObject* create_py_module(std::string module_name) {
  auto& cache = xanpy::module_cache();
  auto hit = cache.find(module_name);
  if (hit != cache.end()) {
    std::cout << "get_module_from_cache,moduleName:" << module_name << std::endl;
    return hit->second;
  }

  xanpy::run_bootstrap();
  const char* pkgs = std::getenv("XAN_PKGS");
  std::cout << "create_py_module,path:" << (pkgs != nullptr ? pkgs : "") << '\\' << module_name
            << std::endl;
  // The import sees the name up to its first zero byte; the key keeps all of it.
  PyObject* module = PyImport_ImportModule(module_name.c_str());
  std::cout << "create_py_module_finished:" << static_cast<const void*>(module) << std::endl;
  if (module == nullptr) {
    xanpy::print_python_error();
    return nullptr;
  }
  // Look up again: the import ran Python code, which may have let another
  // thread (or this module's own import code) make the entry meanwhile. The
  // replaced pointer is the same module object; its reference is kept.
  cache.insert_or_assign(std::move(module_name), module);
  return module;
}
