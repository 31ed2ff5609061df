// Natives of tovi.xan.model.common.PythonModel: call a function of a Python
// module with converted Java arguments and hand its dict result back to Java.
// Reaches the embedded interpreter through libxanpy's public header only.
#include <jni.h>

#include <new>
#include <optional>
#include <string>

#include "gil_scope.h"
#include "java_local.h"
#include "py_owned.h"
#include "python_failure.h"
#include "xanpy.h"

#define CALLER_API extern "C" __attribute__((visibility("default")))

namespace xancaller {
namespace {

// PyUnicode_DecodeUTF16's byte-order argument for the machine's jchar order.
constexpr int kNativeUtf16Order = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? -1 : 1;

// What one call produced: the result map (a new local reference), or the
// Python error to throw, or neither when a Java exception is pending.
struct Outcome {
  jobject result = nullptr;
  std::optional<PythonFailure> failure;
};

// The outcome of a step that failed. A pending Java exception wins and is
// passed on as it is; any Python error set alongside it is dropped. GIL held.
Outcome failed(JNIEnv* env) {
  if (env->ExceptionCheck()) {
    PyErr_Clear();
    return Outcome{};
  }
  if (PyErr_Occurred() == nullptr) {
    PyErr_SetString(PyExc_SystemError, "a step of the call failed without a Python error");
  }
  return Outcome{nullptr, take_python_error()};
}

// A new str with the Java string's text, read as UTF-16 so that every
// character survives; nullptr with a Python error set or a Java exception
// pending. GIL held.
PyOwned py_text(JNIEnv* env, jstring text) {
  const jsize length = env->GetStringLength(text);
  std::u16string chars(static_cast<size_t>(length), u'\0');
  env->GetStringRegion(text, 0, length, reinterpret_cast<jchar*>(chars.data()));
  if (env->ExceptionCheck()) return PyOwned();
  int byte_order = kNativeUtf16Order;
  return PyOwned(PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(chars.data()),
                                       static_cast<Py_ssize_t>(chars.size() * 2), "surrogatepass",
                                       &byte_order));
}

// create_py_module has already printed and cleared the import's error. The
// printer keeps the last one in sys.last_*, so it can still be described
// unless it is `before` (the value seen ahead of the import: not ours).
// The calling thread holds the GIL; no Python error is left set.
PythonFailure import_failure(PyObject* module_name, PyObject* before) {
  PyOwned type = PyOwned::share(PySys_GetObject("last_type"));
  PyOwned value = PyOwned::share(PySys_GetObject("last_value"));
  PyOwned traceback = PyOwned::share(PySys_GetObject("last_traceback"));
  if (type && value && value.get() != before) {
    return describe_exception(type.get(), value.get(), traceback.get());
  }
  PyErr_Format(PyExc_ImportError,
               "module '%U' could not be imported (its error went to the interpreter's stderr)",
               module_name);
  return take_python_error();
}

// module.function(args[, matrix]) as a HashMap. The GIL is held; env is the
// calling thread's; args and matrix (nullable) belong to the caller.
Outcome call_model(JNIEnv* env, jstring module, jstring function, jobject args,
                   jobjectArray matrix) {
  PyOwned module_name = py_text(env, module);
  if (!module_name) return failed(env);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(module_name.get(), &size);
  if (utf8 == nullptr) return failed(env);
  PyOwned last_error_before = PyOwned::share(PySys_GetObject("last_value"));
  PyObject* py_module = create_py_module(std::string(utf8, static_cast<size_t>(size)));  // borrowed
  if (py_module == nullptr) {
    return Outcome{nullptr, import_failure(module_name.get(), last_error_before.get())};
  }

  PyOwned function_name = py_text(env, function);
  if (!function_name) return failed(env);
  PyOwned callable(PyObject_GetAttr(py_module, function_name.get()));
  if (!callable) return failed(env);
  if (!PyCallable_Check(callable.get())) {
    PyErr_Format(PyExc_TypeError, "%U.%U is %.200s, not a function", module_name.get(),
                 function_name.get(), Py_TYPE(callable.get())->tp_name);
    return failed(env);
  }

  PyOwned py_args(ConvertJhmapToPydict(env, args));
  if (!py_args || env->ExceptionCheck()) return failed(env);
  PyOwned py_matrix(matrix != nullptr ? ConvertJdarrToPydarr(env, matrix) : nullptr);
  if (matrix != nullptr && (!py_matrix || env->ExceptionCheck())) return failed(env);
  PyOwned result(matrix == nullptr
                     ? PyObject_CallFunctionObjArgs(callable.get(), py_args.get(), nullptr)
                     : PyObject_CallFunctionObjArgs(callable.get(), py_args.get(),
                                                    py_matrix.get(), nullptr));
  if (!result) return failed(env);
  if (!PyDict_Check(result.get())) {
    PyErr_Format(PyExc_TypeError, "%U.%U returned %.200s, not a dict", module_name.get(),
                 function_name.get(), Py_TYPE(result.get())->tp_name);
    return failed(env);
  }

  // nullptr exactly when a Java exception is pending.
  jobject map = ConvertPydictToJhmap(env, result.get());
  if (map == nullptr) return failed(env);
  return Outcome{map, std::nullopt};
}

// call_model under the interpreter lock. A C++ exception leaves no Python
// error behind and goes on to the caller once the lock is given back.
Outcome call_locked(JNIEnv* env, jstring module, jstring function, jobject args,
                    jobjectArray matrix) {
  GilScope gil;
  try {
    return call_model(env, module, function, args, matrix);
  } catch (...) {
    PyErr_Clear();
    throw;
  }
}

// Throws a new `class_name` unless an exception is pending already.
void throw_new(JNIEnv* env, const char* class_name, const char* message) {
  if (env->ExceptionCheck()) return;
  JavaLocal<jclass> cls(env, env->FindClass(class_name));
  if (!cls) return;
  env->ThrowNew(cls.get(), message);
}

}  // namespace
}  // namespace xancaller

// PythonModel.invoke(module, function, args, matrix): the result map, or
// nullptr with a Java exception pending. matrix null: called with args alone.
CALLER_API jobject JNICALL Java_tovi_xan_model_common_PythonModel_invoke(
    JNIEnv* env, jclass, jstring module, jstring function, jobject args, jobjectArray matrix) {
  // Without a running interpreter PyGILState_Ensure would crash the JVM.
  if (py_isInitialized() == 0) {
    xancaller::throw_new(env, "java/lang/IllegalStateException",
                         "the Python interpreter is not running: call Environment.jniInit() first");
    return nullptr;
  }
  try {
    xancaller::Outcome outcome = xancaller::call_locked(env, module, function, args, matrix);
    if (outcome.failure) xancaller::throw_python_exception(env, *outcome.failure);
    return outcome.result;
  } catch (const std::bad_alloc&) {
    xancaller::throw_new(env, "java/lang/OutOfMemoryError", "out of native memory calling Python");
  } catch (...) {
    xancaller::throw_new(env, "java/lang/IllegalStateException", "unexpected native failure calling Python");
  }
  return nullptr;
}
