// SPDX-License-Identifier: Apache-2.0
#include "java/python_failure.h"

#include <cstring>

#include "py/fetched_error.h"
#include "py/py_ref.h"

namespace xanpy {
namespace {

// jchar is UTF-16 in the machine's byte order.
constexpr const char* kUtf16Codec =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "utf-16-le" : "utf-16-be";

// "Name" for built-in exception classes, "module.Name" for the rest, as
// Python's own traceback printout names them.
std::u16string type_name(PyObject* type) {
  PyRef qualname = PyRef::steal(PyObject_GetAttrString(type, "__qualname__"));
  if (!qualname) PyErr_Clear();
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module) PyErr_Clear();
  std::u16string name = text_of(qualname ? qualname.get() : type, u"<unknown>");
  if (module && PyUnicode_Check(module.get()) &&
      PyUnicode_CompareWithASCIIString(module.get(), "builtins") != 0 &&
      PyUnicode_CompareWithASCIIString(module.get(), "__main__") != 0) {
    name = text_of(module.get(), u"<unknown>") + u"." + name;
  }
  return name;
}

// "".join(traceback.format_exception(type, value, traceback)).
std::u16string format_traceback(PyObject* type, PyObject* value, PyObject* traceback) {
  static const char16_t* const unformatted = u"<the traceback could not be formatted>";
  PyRef module = PyRef::steal(PyImport_ImportModule("traceback"));
  PyRef lines = PyRef::steal(module ? PyObject_CallMethod(module.get(), "format_exception", "OOO",
                                                          type, value, traceback)
                                    : nullptr);
  PyRef empty = PyRef::steal(lines ? PyUnicode_FromString("") : nullptr);
  PyRef text = PyRef::steal(empty ? PyUnicode_Join(empty.get(), lines.get()) : nullptr);
  if (!text) {
    PyErr_Clear();
    return unformatted;
  }
  return text_of(text.get(), unformatted);
}

}  // namespace

std::u16string text_of(PyObject* obj, const char16_t* fallback) {
  PyRef str = PyRef::steal(obj != nullptr ? PyObject_Str(obj) : nullptr);
  PyRef bytes = PyRef::steal(
      str ? PyUnicode_AsEncodedString(str.get(), kUtf16Codec, "surrogatepass") : nullptr);
  if (!bytes) {
    PyErr_Clear();
    return fallback;
  }
  std::u16string text(static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())) / 2, u'\0');
  std::memcpy(&text[0], PyBytes_AS_STRING(bytes.get()), text.size() * 2);
  return text;
}

PythonFailure take_python_failure() {
  if (PyErr_Occurred() == nullptr) {
    PyErr_SetString(PyExc_SystemError, "a step of the call failed without a Python error");
  }
  FetchedError error;
  if (error.value() != nullptr && error.traceback() != nullptr) {
    PyException_SetTraceback(error.value(), error.traceback());
  }
  PythonFailure failure;
  failure.type = error.type() != nullptr ? type_name(error.type()) : u"<unknown>";
  failure.message = text_of(error.value(), u"<the message could not be read>");
  if (error.traceback() != nullptr && error.traceback() != Py_None) {
    failure.traceback = format_traceback(error.type(), error.value(), error.traceback());
  }
  return failure;
}

PythonFailure describe_exception(PyObject* exception) {
  PythonFailure failure;
  failure.type = type_name(reinterpret_cast<PyObject*>(Py_TYPE(exception)));
  failure.message = text_of(exception, u"<the message could not be read>");
  PyRef traceback = PyRef::steal(PyException_GetTraceback(exception));
  if (traceback) {
    failure.traceback = format_traceback(reinterpret_cast<PyObject*>(Py_TYPE(exception)),
                                         exception, traceback.get());
  }
  return failure;
}

}  // namespace xanpy
