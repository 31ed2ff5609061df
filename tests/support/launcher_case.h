// SPDX-License-Identifier: Apache-2.0
// What the parameterised launcher tests share: whether this build's CPython
// runs the interpreter pool, and a case's name as GoogleTest spells it.
#ifndef XANPY_TESTS_SUPPORT_LAUNCHER_CASE_H
#define XANPY_TESTS_SUPPORT_LAUNCHER_CASE_H

#include <Python.h>

#include <string>

namespace xantest {

// Whether this build's CPython runs the interpreter pool (release builds of 3.13).
inline constexpr bool kPoolRuns =
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_DEBUG)
    true;
#else
    false;
#endif

// `case_name` with its dashes as underscores, for a parameterised test's name.
inline std::string test_name(const char* case_name) {
  std::string name;
  for (const char* p = case_name; *p != '\0'; ++p) name += *p == '-' ? '_' : *p;
  return name;
}

}  // namespace xantest

#endif  // XANPY_TESTS_SUPPORT_LAUNCHER_CASE_H
