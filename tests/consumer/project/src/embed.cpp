// SPDX-License-Identifier: Apache-2.0
// Embeds CPython through libxanpy alone: starts the interpreter, imports
// consumer_model (from $XAN_PKGS), prints what its describe() returns, stops.
// Exit code 0 when every step worked.
#include <xanpy.h>

#include <cstdio>
#include <cstring>

namespace {

// Prints consumer_model.describe("embed"). The calling thread holds the
// interpreter lock; a Python error is printed and false returned.
bool describe() {
  static const char kModule[] = "consumer_model";
  PyObject* module = py_importModule(kModule, sizeof kModule - 1);  // borrowed
  PyObject* text = module != nullptr ? PyObject_CallMethod(module, "describe", "s", "embed") : nullptr;
  const char* utf8 = text != nullptr ? PyUnicode_AsUTF8(text) : nullptr;
  if (utf8 != nullptr) std::printf("%s\n", utf8);
  Py_XDECREF(text);
  if (utf8 == nullptr) PyErr_Print();
  return utf8 != nullptr;
}

}  // namespace

int main() {
#ifdef CONSUMER_EXPECTED_VERSION
  if (std::strcmp(XANPY_VERSION, CONSUMER_EXPECTED_VERSION) != 0) {
    std::fprintf(stderr, "xanpy.h says %s, the package %s\n", XANPY_VERSION, CONSUMER_EXPECTED_VERSION);
    return 1;
  }
#endif
  std::printf("xanpy %s (%d.%d.%d) for CPython %s\n", XANPY_VERSION, XANPY_VERSION_MAJOR,
              XANPY_VERSION_MINOR, XANPY_VERSION_PATCH, XANPY_PYTHON_VERSION);
  if (py_initialize() != 1) {
    std::fprintf(stderr, "py_initialize failed\n");
    return 1;
  }
  bool described = false;
  {
    xanpy::PyCall call;
    described = call.entered() && describe();
  }
  return py_finalize() == 0 && described ? 0 : 1;
}
