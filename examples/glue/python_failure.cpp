#include "python_failure.h"

#include <cstring>

#include "java_local.h"
#include "py_owned.h"

namespace xancaller {
namespace {

// jchar is UTF-16 in the machine's byte order.
constexpr const char* kUtf16Codec =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "utf-16-le" : "utf-16-be";

// str(obj) in UTF-16, lone surrogates kept; `fallback` when that fails. GIL held.
std::u16string text_of(PyObject* obj, const char16_t* fallback) {
  PyOwned str(obj != nullptr ? PyObject_Str(obj) : nullptr);
  PyOwned bytes(str ? PyUnicode_AsEncodedString(str.get(), kUtf16Codec, "surrogatepass") : nullptr);
  if (!bytes) {
    PyErr_Clear();
    return fallback;
  }
  std::u16string text(static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())) / 2, u'\0');
  std::memcpy(text.data(), PyBytes_AS_STRING(bytes.get()), text.size() * 2);
  return text;
}

// "Name" for built-in exception classes, "module.Name" for the rest, as
// Python's own traceback printout names them. GIL held.
std::u16string type_name(PyObject* type) {
  PyOwned qualname(PyObject_GetAttrString(type, "__qualname__"));
  if (!qualname) PyErr_Clear();
  PyOwned module(PyObject_GetAttrString(type, "__module__"));
  if (!module) PyErr_Clear();
  std::u16string name = text_of(qualname ? qualname.get() : type, u"<unknown>");
  if (module && PyUnicode_Check(module.get()) &&
      PyUnicode_CompareWithASCIIString(module.get(), "builtins") != 0 &&
      PyUnicode_CompareWithASCIIString(module.get(), "__main__") != 0) {
    name = text_of(module.get(), u"<unknown>") + u"." + name;
  }
  return name;
}

// "".join(traceback.format_exception(type, value, traceback)). GIL held.
std::u16string format_traceback(PyObject* type, PyObject* value, PyObject* traceback) {
  PyOwned module(PyImport_ImportModule("traceback"));
  PyOwned lines(module ? PyObject_CallMethod(module.get(), "format_exception", "OOO", type, value,
                                             traceback)
                       : nullptr);
  PyOwned empty(lines ? PyUnicode_FromString("") : nullptr);
  PyOwned text(empty ? PyUnicode_Join(empty.get(), lines.get()) : nullptr);
  if (!text) {
    PyErr_Clear();
    return u"<the traceback could not be formatted>";
  }
  return text_of(text.get(), u"<the traceback could not be formatted>");
}

// A new java.lang.String of `text`, or nullptr with an exception pending.
jstring new_string(JNIEnv* env, const std::u16string& text) {
  return env->NewString(reinterpret_cast<const jchar*>(text.data()),
                        static_cast<jsize>(text.size()));
}

}  // namespace

PythonFailure take_python_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyOwned owned_type(type);
  PyOwned owned_value(value);
  PyOwned owned_traceback(traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  return describe_exception(type, value, traceback);
}

PythonFailure describe_exception(PyObject* type, PyObject* value, PyObject* traceback) {
  PythonFailure failure;
  failure.type = type != nullptr ? type_name(type) : u"<unknown>";
  failure.message = text_of(value, u"<the message could not be read>");
  if (traceback != nullptr && traceback != Py_None) {
    failure.traceback = format_traceback(type, value, traceback);
  }
  return failure;
}

void throw_python_exception(JNIEnv* env, const PythonFailure& failure) {
  JavaLocal<jclass> cls(env, env->FindClass("tovi/xan/model/common/PythonException"));
  if (!cls) return;
  const jmethodID init = env->GetMethodID(
      cls.get(), "<init>", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V");
  if (init == nullptr) return;
  JavaLocal<jstring> type(env, new_string(env, failure.type));
  if (!type) return;
  JavaLocal<jstring> message(env, new_string(env, failure.message));
  if (!message) return;
  JavaLocal<jstring> traceback(env, new_string(env, failure.traceback));
  if (!traceback) return;
  JavaLocal<jthrowable> exception(env, static_cast<jthrowable>(env->NewObject(
                                           cls.get(), init, type.get(), message.get(),
                                           traceback.get())));
  if (!exception) return;
  env->Throw(exception.get());
}

}  // namespace xancaller
