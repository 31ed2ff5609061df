// SPDX-License-Identifier: Apache-2.0
// Test-only natives of xan.test.Native: the minimum of caller glue that the
// launcher cases need to reach Python from Java.
#include <string>
#include <vector>

#include "jni/local_ref.h"
#include "py/py_ref.h"
#include "xanpy.h"

#define GLUE_API extern "C" __attribute__((visibility("default")))

namespace {

// Takes the lock for one native call.
class Gil {
 public:
  Gil() : state_(PyGILState_Ensure()) {}
  ~Gil() { PyGILState_Release(state_); }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

std::string utf_chars(JNIEnv* env, jstring text) {
  const char* chars = env->GetStringUTFChars(text, nullptr);
  if (chars == nullptr) return {};
  std::string copy(chars);
  env->ReleaseStringUTFChars(text, chars);
  return copy;
}

// str() of `expression` evaluated in __main__, or "error" after printing the
// exception. The lock is held.
std::string evaluate(const std::string& expression) {
  PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));  // borrowed
  xanpy::PyRef result =
      xanpy::PyRef::steal(PyRun_String(expression.c_str(), Py_eval_input, globals, globals));
  xanpy::PyRef as_text = xanpy::PyRef::steal(result ? PyObject_Str(result.get()) : nullptr);
  const char* utf8 = as_text ? PyUnicode_AsUTF8(as_text.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Print();
    return "error";
  }
  return utf8;
}

// Stops the worker processes that joblib's executor (loky) and multiprocessing
// started, as a plain python's exit does through their exit hooks, which an
// interpreter kept running in a JVM never reaches: they would outlive the
// JVM. The lock is held; an error is printed and cleared.
void stop_worker_processes() {
  static const char* const source =
      "import sys\n"
      "loky = sys.modules.get('joblib.externals.loky.process_executor')\n"
      "if loky is not None and hasattr(loky, '_python_exit'):\n"
      "    loky._python_exit()\n"
      "util = sys.modules.get('multiprocessing.util')\n"
      "if util is not None:\n"
      "    util._exit_function()\n";
  xanpy::PyRef globals = xanpy::PyRef::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) {
    PyErr_Print();
    return;
  }
  xanpy::PyRef done =
      xanpy::PyRef::steal(PyRun_String(source, Py_file_input, globals.get(), globals.get()));
  if (!done) PyErr_Print();
}

}  // namespace

// 1 when create_py_module gave a module, else 0.
GLUE_API jint JNICALL Java_xan_test_Native_importModule(JNIEnv* env, jclass, jstring name) {
  const std::string module_name = utf_chars(env, name);
  Gil gil;
  return create_py_module(module_name) != nullptr ? 1 : 0;
}

// str() of a Python expression evaluated in __main__, or "error" after
// printing the exception.
GLUE_API jstring JNICALL Java_xan_test_Native_eval(JNIEnv* env, jclass, jstring expression) {
  const std::string source = utf_chars(env, expression);
  std::string text;
  {
    Gil gil;
    text = evaluate(source);
  }
  return env->NewStringUTF(text.c_str());
}

// Runs Python statements in __main__; 0 on success.
GLUE_API jint JNICALL Java_xan_test_Native_exec(JNIEnv* env, jclass, jstring statements) {
  const std::string source = utf_chars(env, statements);
  Gil gil;
  return PyRun_SimpleString(source.c_str());
}

// Runs Python statements in __main__ inside the call guard, as a native caller
// should: 0 when they ran, 1 when they raised (printed), -1 when the guard
// refused the call (no interpreter, or a stop under way).
GLUE_API jint JNICALL Java_xan_test_Native_guardedExec(JNIEnv* env, jclass, jstring statements) {
  const std::string source = utf_chars(env, statements);
  xanpy::PyCall call;
  if (!call.entered()) return -1;
  return PyRun_SimpleString(source.c_str()) == 0 ? 0 : 1;
}

// str() of a Python expression in __main__, evaluated inside the call guard;
// "error" after printing the exception, "refused" when the guard refused.
GLUE_API jstring JNICALL Java_xan_test_Native_guardedEval(JNIEnv* env, jclass, jstring expression) {
  const std::string source = utf_chars(env, expression);
  std::string text = "refused";
  {
    xanpy::PyCall call;
    if (call.entered()) text = evaluate(source);
  }
  return env->NewStringUTF(text.c_str());
}

// Runs body.run() inside the call guard, the interpreter lock held, as Java
// code that Python calls back runs: 0 when it ran (what it threw stays
// pending), -1 when the guard refused the call.
GLUE_API jint JNICALL Java_xan_test_Native_runInsideCall(JNIEnv* env, jclass, jobject body) {
  xanpy::PyCall call;
  if (!call.entered()) return -1;
  xanpy::LocalRef<jclass> runnable(env, env->FindClass("java/lang/Runnable"));
  if (!runnable) return -1;
  jmethodID run = env->GetMethodID(runnable.get(), "run", "()V");
  if (run == nullptr) return -1;
  env->CallVoidMethod(body, run);
  return 0;
}

// Stops the interpreter while holding the lock, as a caller inside Python would.
GLUE_API jint JNICALL Java_xan_test_Native_stopHoldingLock(JNIEnv*, jclass) {
  static_cast<void>(PyGILState_Ensure());
  return py_finalize();
}

// pytest.main(args) inside the call guard, as a service calls a model: its
// exit code, or -1 (the error printed) when it could not run. The worker
// processes the tests left stop before it returns.
GLUE_API jint JNICALL Java_xan_test_Native_runPytest(JNIEnv* env, jclass, jobjectArray args) {
  std::vector<std::string> words;
  const jsize count = env->GetArrayLength(args);
  for (jsize i = 0; i < count; ++i) {
    xanpy::LocalRef<jstring> word(env, static_cast<jstring>(env->GetObjectArrayElement(args, i)));
    if (env->ExceptionCheck()) return -1;
    words.push_back(utf_chars(env, word.get()));
  }
  xanpy::PyCall call;
  if (!call.entered()) return -1;
  xanpy::PyRef list = xanpy::PyRef::steal(PyList_New(0));
  for (const std::string& word : words) {
    xanpy::PyRef item = xanpy::PyRef::steal(PyUnicode_FromString(word.c_str()));
    if (!list || !item || PyList_Append(list.get(), item.get()) != 0) list = xanpy::PyRef();
  }
  xanpy::PyRef pytest = xanpy::PyRef::steal(list ? PyImport_ImportModule("pytest") : nullptr);
  xanpy::PyRef code = xanpy::PyRef::steal(
      pytest ? PyObject_CallMethod(pytest.get(), "main", "O", list.get()) : nullptr);
  const long exit_code = code ? PyLong_AsLong(code.get()) : -1;
  if (PyErr_Occurred()) {
    PyErr_Print();
    stop_worker_processes();
    return -1;
  }
  stop_worker_processes();
  return static_cast<jint>(exit_code);
}
