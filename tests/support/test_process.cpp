// SPDX-License-Identifier: Apache-2.0
// Linked into every test executable: process-wide settings made before main.
#include <cstdlib>

namespace {

struct TestProcessSettings {
  TestProcessSettings() {
    // faulthandler would take the SIGSEGV the JVM relies on.
    unsetenv("PYTHONFAULTHANDLER");
#ifdef XAN_TEST_ASAN_RUNTIME
    // Python's own allocator would hide use-after-free from ASan.
    setenv("PYTHONMALLOC", "malloc", 1);
#endif
  }
};
const TestProcessSettings settings;

}  // namespace

#ifdef XAN_TEST_ASAN_RUNTIME
// The JVM (its class loading from jars included) and the interpreter keep
// allocations for the life of the process.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libjvm.so\nleak:libpython3\nleak:libjli.so\nleak:libjava.so\nleak:libzip.so\n"
         "leak:libz.so\n";
}
extern "C" __attribute__((visibility("default"))) const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
#endif
