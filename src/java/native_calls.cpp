// SPDX-License-Identifier: Apache-2.0
// Natives of tovi.xan.python.NativeCalls: the Java API's way into Python.
//
// Each native enters Python through the call guard (xanpy::PyCall), or runs
// inside the guard of a batch (NativeCalls.runBatch) on a runtime call thread,
// or, for a runtime in pool mode, on an interpreter of the pool (PooledCall),
// checks that the function's runtime is still the current one, does its work
// under the interpreter lock and describes any failure there; the Java
// exception is thrown once its own guard is left. No C++ exception leaves a
// native.
#include <Python.h>
#include <jni.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "host/interpreter_pool.h"
#include "host/start_check.h"
#include "host/stop_note.h"
#include "bridge/value_path.h"
#include "java/api_classes.h"
#include "java/entry_time.h"
#include "java/batch_epoch.h"
#include "java/flat_map.h"
#include "java/function_handle.h"
#include "java/java_objects.h"
#include "java/java_text.h"
#include "java/pooled_function.h"
#include "java/primitive_result.h"
#include "java/python_failure.h"
#include "java/runtime_epoch.h"
#include "java/value_mapping.h"
#include "jni/local_ref.h"
#include "py/py_ref.h"
#include "xanpy.h"

#define XANPY_NATIVE extern "C" JNIEXPORT

namespace xanpy {
namespace {

constexpr const char* kClosed =
    "the PythonRuntime is closed (or its interpreter was stopped by other means)";

// The epoch whose call guard this thread holds for a batch of calls
// (NativeCalls.runBatch), or 0: the calls of the batch enter no guard of
// their own.
thread_local uint64_t batch_epoch = 0;

}  // namespace

uint64_t exchange_batch_epoch(uint64_t epoch) { return std::exchange(batch_epoch, epoch); }

namespace {

// What a native hands back: its result, or the exception to throw once the
// interpreter lock is given back. With neither `thrown` nor `refusal` set and
// no result, a Java exception is pending already and goes to the caller as it is.
template <typename T>
struct Outcome {
  T result{};
  jclass thrown = nullptr;         // a PythonException class of the table
  PythonFailure failure;           // its texts
  const char* refusal = nullptr;   // an IllegalStateException's message
};

// An outcome with nothing to throw.
template <typename T>
Outcome<T> success(T result) {
  Outcome<T> outcome;
  outcome.result = result;
  return outcome;
}

// An outcome that throws IllegalStateException(message); `message` is static.
template <typename T>
Outcome<T> refused(const char* message) {
  Outcome<T> outcome;
  outcome.refusal = message;
  return outcome;
}

// The entries of sys.path, each as str() gives it. The lock is held; leaves
// no Python error set.
std::vector<std::u16string> search_path() {
  std::vector<std::u16string> entries;
  PyObject* path = PySys_GetObject("path");  // borrowed
  if (path == nullptr || !PyList_Check(path)) return entries;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(path); ++i) {
    entries.push_back(text_of(PyList_GET_ITEM(path, i), u"?"));
  }
  return entries;
}

// A new PythonImportException with the directories searched, or nullptr with
// a Java exception pending.
jthrowable import_exception(JNIEnv* env, jstring type, jstring message, jstring traceback,
                            const std::vector<std::u16string>& searched) {
  const ApiClasses& classes = api_classes();
  LocalRef<jobjectArray> entries(
      env, env->NewObjectArray(static_cast<jsize>(searched.size()), classes.string, nullptr));
  if (!entries) return nullptr;
  for (size_t i = 0; i < searched.size(); ++i) {
    LocalRef<jstring> entry(env, java_text(env, searched[i]));
    if (!entry) return nullptr;
    env->SetObjectArrayElement(entries.get(), static_cast<jsize>(i), entry.get());
    if (env->ExceptionCheck()) return nullptr;
  }
  return static_cast<jthrowable>(env->NewObject(classes.import_exception,
                                                classes.import_exception_searched_init, type,
                                                message, traceback, entries.get()));
}

// The outcome of a step that failed. A pending Java exception wins and goes
// on as it is (a Python error set alongside it is dropped); otherwise the
// Python error becomes an `exception_class`. The interpreter lock is held.
template <typename T>
Outcome<T> failed(JNIEnv* env, jclass exception_class) {
  Outcome<T> outcome;
  if (env->ExceptionCheck()) {
    PyErr_Clear();
    return outcome;
  }
  // A Java callable's exception that Python let through goes on as itself.
  if (rethrow_java_exception(env)) return outcome;
  outcome.thrown = exception_class;
  outcome.failure = take_python_failure();
  if (exception_class == api_classes().import_exception &&
      outcome.failure.type == u"ModuleNotFoundError") {
    outcome.failure.searched = search_path();
  }
  return outcome;
}

// A ValueConversionException: `message` about `handle`'s call, no traceback.
template <typename T>
Outcome<T> no_mapping(const FunctionHandle& handle, const std::u16string& message) {
  Outcome<T> outcome;
  outcome.thrown = api_classes().conversion_exception;
  outcome.failure.type = u"TypeError";
  outcome.failure.message = handle.label + u": " + message;
  return outcome;
}

// Throws the outcome's exception, if any, and returns its result. A Java
// exception that stops the throw (e.g. OutOfMemoryError) is left pending.
template <typename T>
T finish(JNIEnv* env, Outcome<T>&& outcome) {
  const ApiClasses& classes = api_classes();
  if (outcome.refusal != nullptr) {
    env->ThrowNew(classes.illegal_state, outcome.refusal);
    return T{};
  }
  if (outcome.thrown == nullptr) return outcome.result;
  LocalRef<jstring> type(env, java_text(env, outcome.failure.type));
  if (!type) return T{};
  LocalRef<jstring> message(env, java_text(env, outcome.failure.message));
  if (!message) return T{};
  LocalRef<jstring> traceback(env, java_text(env, outcome.failure.traceback));
  if (!traceback) return T{};
  if (!outcome.failure.searched.empty()) {
    LocalRef<jthrowable> exception(env, import_exception(env, type.get(), message.get(),
                                                         traceback.get(),
                                                         outcome.failure.searched));
    if (exception) env->Throw(exception.get());
    return T{};
  }
  LocalRef<jthrowable> exception(
      env, static_cast<jthrowable>(env->NewObject(outcome.thrown,
                                                  exception_constructor(outcome.thrown), type.get(),
                                                  message.get(), traceback.get())));
  if (exception) env->Throw(exception.get());
  return T{};
}

// Runs `body` (returning an Outcome<T>) and finishes its outcome, turning a
// C++ exception into a Java one: the JVM must never see one.
template <typename T, typename Body>
T at_native_edge(JNIEnv* env, Body body) {
  try {
    return finish(env, body());
  } catch (const std::bad_alloc&) {
    if (!env->ExceptionCheck()) {
      env->ThrowNew(api_classes().out_of_memory, "out of native memory calling Python");
    }
  } catch (...) {
    if (!env->ExceptionCheck()) {
      env->ThrowNew(api_classes().illegal_state, "unexpected native failure calling Python");
    }
  }
  return T{};
}

// Runs `body` with a Python error cleared should it throw a C++ exception.
template <typename T, typename Body>
Outcome<T> run_clean(Body body) {
  try {
    return body();
  } catch (...) {
    PyErr_Clear();
    throw;
  }
}

// Runs `body` inside the call guard when `epoch` is current, else refuses.
// Inside a batch of `epoch` the batch's guard serves. A C++ exception leaves
// no Python error behind; it goes on once the lock is given back.
template <typename T, typename Body>
Outcome<T> in_python(uint64_t epoch, Body body) {
  if (batch_epoch != 0 && batch_epoch == epoch) {
    if (!is_current_epoch(epoch)) return refused<T>(kClosed);
    mark_entered();
    return run_clean<T>(body);
  }
  PyCall call;
  if (!call.entered() || !is_current_epoch(epoch)) return refused<T>(kClosed);
  mark_entered();
  return run_clean<T>(body);
}

// Runs `body` on an interpreter of the pool when `epoch` is current, else
// refuses (a stop of the pool waits for the call to leave).
template <typename T, typename Body>
Outcome<T> in_pool(uint64_t epoch, Body body) {
  PooledCall call;
  if (!call.entered() || !is_current_epoch(epoch)) return refused<T>(kClosed);
  mark_entered();
  return run_clean<T>(body);
}

// Runs body(callable) with `handle`'s callable where its calls run: in the
// call guard, or on an interpreter of the pool, resolving it there.
template <typename T, typename Body>
Outcome<T> with_function(JNIEnv* env, const FunctionHandle& handle, Body body) {
  if (!handle.pooled) return in_python<T>(handle.epoch, [&] { return body(handle.callable); });
  return in_pool<T>(handle.epoch, [&] {
    bool import_failed = false;
    PyObject* callable = pooled_callable(handle, &import_failed);  // borrowed
    if (callable == nullptr) {
      const ApiClasses& classes = api_classes();
      return failed<T>(env, import_failed ? classes.import_exception : classes.attribute_exception);
    }
    return body(callable);
  });
}

// The handle at an address that NativeCalls.lookup returned and release has
// not freed (the Java side keeps it reachable across each call).
FunctionHandle& handle_at(jlong address) {
  return *reinterpret_cast<FunctionHandle*>(static_cast<intptr_t>(address));
}

// Appends each directory that sys.path lacks. False with a Python error set
// or a Java exception pending. The lock is held.
bool add_module_directories(JNIEnv* env, jobjectArray dirs) {
  PyObject* path = PySys_GetObject("path");  // borrowed
  if (path == nullptr || !PyList_Check(path)) {
    PyErr_SetString(PyExc_RuntimeError, "sys.path is not a list");
    return false;
  }
  return each_python_text(env, dirs, [path](PyObject* text) {
    const int present = PySequence_Contains(path, text);
    return present == 1 || (present == 0 && PyList_Append(path, text) == 0);
  });
}

// "module.name", for messages, into *out (empty on entry). False with a Java
// exception pending.
bool label_of(JNIEnv* env, jstring module, jstring name, std::u16string* out) {
  for (jstring part : {module, name}) {
    const jsize length = env->GetStringLength(part);
    std::u16string units(static_cast<size_t>(length), u'\0');
    env->GetStringRegion(part, 0, length, reinterpret_cast<jchar*>(&units[0]));
    if (env->ExceptionCheck()) return false;
    if (!out->empty()) *out += u'.';
    *out += units;
  }
  return true;
}

// module.name, found: the handle's address. The lock is held: the main
// interpreter's, or for a `pooled` handle that of an interpreter of the pool,
// where the function is resolved once so that a failure shows here.
Outcome<jlong> look_up(JNIEnv* env, uint64_t epoch, jstring module, jstring name, bool pooled) {
  const ApiClasses& classes = api_classes();
  auto handle = std::make_unique<FunctionHandle>();
  handle->epoch = epoch;
  handle->pooled = pooled;
  if (!label_of(env, module, name, &handle->label)) {
    return failed<jlong>(env, classes.python_exception);
  }
  PyRef module_name = python_text(env, module);
  if (!module_name) return failed<jlong>(env, classes.import_exception);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(module_name.get(), &size);
  if (utf8 == nullptr) return failed<jlong>(env, classes.import_exception);
  if (pooled) {
    PyRef attribute = python_text(env, name);
    Py_ssize_t name_size = 0;
    const char* name_utf8 =
        attribute ? PyUnicode_AsUTF8AndSize(attribute.get(), &name_size) : nullptr;
    if (name_utf8 == nullptr) return failed<jlong>(env, classes.attribute_exception);
    handle->module.assign(utf8, static_cast<size_t>(size));
    handle->name.assign(name_utf8, static_cast<size_t>(name_size));
    bool import_failed = false;
    if (pooled_callable(*handle, &import_failed) == nullptr) {
      return failed<jlong>(env, import_failed ? classes.import_exception
                                              : classes.attribute_exception);
    }
    return success(static_cast<jlong>(reinterpret_cast<intptr_t>(handle.release())));
  }
  PyObject* py_module = py_importModule(utf8, static_cast<size_t>(size));  // borrowed
  if (py_module == nullptr) return failed<jlong>(env, classes.import_exception);
  PyRef attribute = python_text(env, name);
  if (!attribute) return failed<jlong>(env, classes.attribute_exception);
  PyRef callable = PyRef::steal(PyObject_GetAttr(py_module, attribute.get()));
  if (!callable) return failed<jlong>(env, classes.attribute_exception);
  if (!PyCallable_Check(callable.get())) {
    PyErr_Format(PyExc_TypeError, "%U.%U is %.200s, not callable", module_name.get(),
                 attribute.get(), Py_TYPE(callable.get())->tp_name);
    return failed<jlong>(env, classes.attribute_exception);
  }
  handle->callable = callable.release();
  return success(static_cast<jlong>(reinterpret_cast<intptr_t>(handle.release())));
}

// The outcome of a conversion that failed: a pending Java exception goes on
// as it is; a Python error (the value's path in its message) becomes a
// ValueConversionException about `handle`'s call. The lock is held.
template <typename T>
Outcome<T> conversion_failed(JNIEnv* env, const FunctionHandle& handle) {
  Outcome<T> outcome = failed<T>(env, api_classes().conversion_exception);
  if (outcome.thrown != nullptr) {
    outcome.failure.message = handle.label + u": " + outcome.failure.message;
  }
  return outcome;
}

// False with a TypeError naming the first key of `dict` that is no str: the
// result of call() is a Map<String, Object>. The lock is held.
bool keys_are_text(PyObject* dict) {
  Py_ssize_t position = 0;
  PyObject* key = nullptr;  // borrowed
  for (Py_ssize_t index = 0; PyDict_Next(dict, &position, &key, nullptr); ++index) {
    if (PyUnicode_Check(key)) continue;
    set_type_error("result", {PathStep{PathStep::Kind::key, index, nullptr}},
                   python_type_name(key) + " is not a str, as the keys of call()'s result must be");
    return false;
  }
  return true;
}

// callable(dict) for `handle`, where the result must be a dict with str keys.
// The lock is held.
Outcome<jobject> call_with_dict(JNIEnv* env, const FunctionHandle& handle, PyObject* callable,
                                const PyRef& dict, int32_t flags) {
  PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(callable, dict.get(), nullptr));
  if (!result) return failed<jobject>(env, api_classes().python_exception);
  if (!PyDict_Check(result.get())) {
    const std::u16string type = utf16_of_ascii(Py_TYPE(result.get())->tp_name);
    return no_mapping<jobject>(handle, u"returned " + type + u", not a dict");
  }
  LocalRef<jobject> map(env, nullptr);
  if (!keys_are_text(result.get()) ||
      !java_value(env, result.get(), value_options(flags, "result"), &map)) {
    return conversion_failed<jobject>(env, handle);
  }
  return success(map.release());
}

// callable(args) for `handle`, where args is a map. The lock is held.
Outcome<jobject> call_with_map(JNIEnv* env, const FunctionHandle& handle, PyObject* callable,
                               jobject args, int32_t flags) {
  PyRef dict = python_value(env, args, value_options(flags, "args"));
  if (!dict) return conversion_failed<jobject>(env, handle);
  return call_with_dict(env, handle, callable, dict, flags);
}

// callable(args) for `handle`, where args is a map that FlatMap laid out. The lock is held.
Outcome<jobject> call_with_flat_map(JNIEnv* env, const FunctionHandle& handle,
                                    PyObject* callable, const FlatMapArrays& args,
                                    int32_t flags) {
  PyRef dict = dict_of_flat_map(env, args);
  if (!dict) return conversion_failed<jobject>(env, handle);
  return call_with_dict(env, handle, callable, dict, flags);
}

// The result of `handle`'s call as the primitive array `flags` ask for
// (PythonFunction.returning). The lock is held.
Outcome<jobject> primitive_array_result(JNIEnv* env, const FunctionHandle& handle,
                                        const PyRef& result, int32_t flags) {
  jobject array = nullptr;
  if (!primitive_result(env, result.get(), flags, &array)) {
    return conversion_failed<jobject>(env, handle);
  }
  return success(array);
}

// callable(*tuple) for `handle`, any result. The lock is held.
Outcome<jobject> call_with_tuple(JNIEnv* env, const FunctionHandle& handle, PyObject* callable,
                                 const PyRef& tuple, int32_t flags) {
  PyRef result = PyRef::steal(PyObject_Call(callable, tuple.get(), nullptr));
  if (!result) return failed<jobject>(env, api_classes().python_exception);
  if (asks_primitive_result(flags)) return primitive_array_result(env, handle, result, flags);
  LocalRef<jobject> java(env, nullptr);
  if (!java_value(env, result.get(), value_options(flags, "result"), &java)) {
    return conversion_failed<jobject>(env, handle);
  }
  return success(java.release());
}

// Whether one of the `count` arguments is a matrix that FlatMatrix laid out
// (only with numpy arrays). The indexes are in range: nothing can throw.
bool has_flat_matrix(JNIEnv* env, jobjectArray args, jsize count, int32_t flags) {
  if ((flags & 1) == 0) return false;
  for (jsize i = 0; i < count; ++i) {
    LocalRef<jobject> arg(env, env->GetObjectArrayElement(args, i));
    if (env->ExceptionCheck()) return false;
    if (arg && env->IsInstanceOf(arg.get(), api_classes().flat_matrix)) return true;
  }
  return false;
}

// callable(*args) for `handle`, any result. The lock is held.
Outcome<jobject> call_with_arguments(JNIEnv* env, const FunctionHandle& handle,
                                     PyObject* callable, jobjectArray args, int32_t flags) {
  const ApiClasses& classes = api_classes();
  const jsize count = env->GetArrayLength(args);
  if (!has_flat_matrix(env, args, count, flags)) {
    // One walk over all of them: an object passed twice converts once.
    PyRef all = PyRef::steal(to_python_values(env, args, value_options(flags, "args")));
    if (!all) return conversion_failed<jobject>(env, handle);
    return call_with_tuple(env, handle, callable, all, flags);
  }
  PyRef tuple = PyRef::steal(PyTuple_New(count));
  if (!tuple) return failed<jobject>(env, classes.python_exception);
  for (jsize i = 0; i < count; ++i) {
    LocalRef<jobject> arg(env, env->GetObjectArrayElement(args, i));
    if (env->ExceptionCheck()) return failed<jobject>(env, classes.python_exception);
    const std::string name = "args[" + std::to_string(i) + "]";
    PyRef value = python_value(env, arg.get(), value_options(flags, name.c_str()));
    if (!value) return conversion_failed<jobject>(env, handle);
    PyTuple_SET_ITEM(tuple.get(), i, value.release());
  }
  return call_with_tuple(env, handle, callable, tuple, flags);
}

// callable(matrix) for `handle`, the one argument a matrix that FlatMatrix
// laid out in `items`. The lock is held.
Outcome<jobject> call_with_matrix(JNIEnv* env, const FunctionHandle& handle, PyObject* callable,
                                  jarray items, jint rows, jint columns, int32_t flags) {
  PyRef matrix =
      PyRef::steal(to_python_matrix(env, items, rows, columns, value_options(flags, "args[0]")));
  if (!matrix) return conversion_failed<jobject>(env, handle);
  PyRef tuple = PyRef::steal(PyTuple_Pack(1, matrix.get()));
  if (!tuple) return failed<jobject>(env, api_classes().python_exception);
  return call_with_tuple(env, handle, callable, tuple, flags);
}

// Whether the running interpreter's sys.prefix is the directory `venv` (both
// with symbolic links resolved). Takes the call guard; false when it cannot.
bool runs_in(const std::string& venv) {
  PyCall call;
  if (!call.entered()) return false;
  PyObject* prefix = PySys_GetObject("prefix");  // borrowed
  const char* text = prefix != nullptr ? PyUnicode_AsUTF8(prefix) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  char resolved_prefix[PATH_MAX];
  char resolved_venv[PATH_MAX];
  return realpath(text, resolved_prefix) != nullptr &&
         realpath(venv.c_str(), resolved_venv) != nullptr &&
         std::strcmp(resolved_prefix, resolved_venv) == 0;
}

// "3.7.16" from Py_GetVersion's "3.7.16 (default, ...)".
std::u16string python_version() {
  const char* full = Py_GetVersion();
  return std::u16string(full, full + std::strcspn(full, " "));
}

// A start that failed: IllegalStateException saying why (the host's reason
// in its own words), pending as the outcome's way out.
Outcome<jlong> start_refused(JNIEnv* env) {
  const std::string& reason = last_start_failure();
  const std::u16string message =
      u"the Python interpreter did not start" +
      (reason.empty() ? std::u16string() : u": " + utf16_of_host_utf8(reason));
  LocalRef<jstring> text(env, java_text(env, message));
  if (!text) return Outcome<jlong>{};
  LocalRef<jthrowable> exception(
      env, static_cast<jthrowable>(env->NewObject(api_classes().illegal_state,
                                                  api_classes().illegal_state_init, text.get())));
  if (exception) env->Throw(exception.get());
  return Outcome<jlong>{};
}

}  // namespace
}  // namespace xanpy

using xanpy::at_native_edge;
using xanpy::Outcome;

// NativeCalls.initIds(): the class and method table, once per JVM.
XANPY_NATIVE void JNICALL Java_tovi_xan_python_NativeCalls_initIds(JNIEnv* env, jclass) {
  xanpy::load_api_classes(env);
}

// NativeCalls.start(dirs, trace): the new epoch, or 0 with an exception pending.
XANPY_NATIVE jlong JNICALL Java_tovi_xan_python_NativeCalls_start(JNIEnv* env, jclass,
                                                                  jobjectArray dirs,
                                                                  jboolean trace) {
  return at_native_edge<jlong>(env, [&] {
    py_setTrace(trace ? 1 : 0);
    if (py_initialize() != 1) return xanpy::start_refused(env);
    Outcome<jlong> outcome;
    {
      xanpy::PyCall call;
      if (!call.entered()) return xanpy::refused<jlong>("the Python interpreter stopped at once");
      if (xanpy::add_module_directories(env, dirs)) {
        outcome = xanpy::success(static_cast<jlong>(xanpy::begin_epoch()));
      } else {
        outcome = xanpy::failed<jlong>(env, xanpy::api_classes().python_exception);
      }
    }
    // A runtime that did not start leaves no interpreter behind.
    if (outcome.result == 0) py_finalize();
    return outcome;
  });
}

// NativeCalls.stop(): ends the epoch, then stops the interpreter once the
// calls in flight are done.
XANPY_NATIVE void JNICALL Java_tovi_xan_python_NativeCalls_stop(JNIEnv*, jclass) {
  xanpy::end_epoch();
  const xanpy::HeldStopNote note;  // the jar logs it: NativeCalls.takeStopNote
  py_finalize();
}

XANPY_NATIVE jboolean JNICALL Java_tovi_xan_python_NativeCalls_isCurrent(JNIEnv*, jclass,
                                                                         jlong epoch) {
  return xanpy::is_current_epoch(static_cast<uint64_t>(epoch)) ? JNI_TRUE : JNI_FALSE;
}

XANPY_NATIVE jstring JNICALL Java_tovi_xan_python_NativeCalls_pythonVersion(JNIEnv* env, jclass) {
  return at_native_edge<jstring>(env, [&] {
    return xanpy::success(xanpy::java_text(env, xanpy::python_version()));
  });
}

// NativeCalls.lookup(epoch, module, name, pooled): a FunctionHandle's
// address, or 0 with an exception pending.
XANPY_NATIVE jlong JNICALL Java_tovi_xan_python_NativeCalls_lookup(JNIEnv* env, jclass,
                                                                   jlong epoch, jstring module,
                                                                   jstring name,
                                                                   jboolean pooled) {
  return at_native_edge<jlong>(env, [&] {
    const auto current = static_cast<uint64_t>(epoch);
    auto body = [&] { return xanpy::look_up(env, current, module, name, pooled == JNI_TRUE); };
    return pooled ? xanpy::in_pool<jlong>(current, body) : xanpy::in_python<jlong>(current, body);
  });
}

// NativeCalls.release(function): frees the handle; its callable is dropped
// only while its interpreter still runs (else it went with the interpreter).
// A pooled handle holds none.
XANPY_NATIVE void JNICALL Java_tovi_xan_python_NativeCalls_release(JNIEnv*, jclass,
                                                                  jlong function) {
  if (function == 0) return;
  std::unique_ptr<xanpy::FunctionHandle> handle(&xanpy::handle_at(function));
  if (handle->pooled || !xanpy::is_current_epoch(handle->epoch)) return;
  xanpy::PyCall call;
  if (call.entered() && xanpy::is_current_epoch(handle->epoch)) Py_DECREF(handle->callable);
}

// NativeCalls.runBatch(epoch, batch): batch.run() inside one entry into
// Python, whose calls on this thread skip their own guard; a Java exception
// from it goes on as it is. Without a current epoch it runs unguarded, and
// each of its calls is refused.
XANPY_NATIVE void JNICALL Java_tovi_xan_python_NativeCalls_runBatch(JNIEnv* env, jclass,
                                                                    jlong epoch,
                                                                    jobject batch) {
  const auto current = static_cast<uint64_t>(epoch);
  xanpy::PyCall call;
  const bool held = call.entered() && xanpy::is_current_epoch(current);
  if (held) xanpy::batch_epoch = current;
  env->CallVoidMethod(batch, xanpy::api_classes().runnable_run);
  xanpy::batch_epoch = 0;
}

// NativeCalls.call(function, args, flags): the result map, or null with an
// exception pending.
XANPY_NATIVE jobject JNICALL Java_tovi_xan_python_NativeCalls_call(JNIEnv* env, jclass,
                                                                   jlong function, jobject args,
                                                                   jint flags) {
  return at_native_edge<jobject>(env, [&] {
    const xanpy::FunctionHandle& handle = xanpy::handle_at(function);
    return xanpy::with_function<jobject>(env, handle, [&](PyObject* callable) {
      return xanpy::call_with_map(env, handle, callable, args, flags);
    });
  });
}

// NativeCalls.callFlat(function, count, text, ends, numbers, kinds, flags):
// call() of a map that FlatMap laid out.
XANPY_NATIVE jobject JNICALL Java_tovi_xan_python_NativeCalls_callFlat(
    JNIEnv* env, jclass, jlong function, jint count, jcharArray text, jintArray ends,
    jlongArray numbers, jbyteArray kinds, jint flags) {
  return at_native_edge<jobject>(env, [&] {
    const xanpy::FunctionHandle& handle = xanpy::handle_at(function);
    const xanpy::FlatMapArrays args{count, text, ends, numbers, kinds};
    return xanpy::with_function<jobject>(env, handle, [&](PyObject* callable) {
      return xanpy::call_with_flat_map(env, handle, callable, args, flags);
    });
  });
}

// NativeCalls.invoke(function, args, flags): the result, or null (None, or
// an exception pending).
XANPY_NATIVE jobject JNICALL Java_tovi_xan_python_NativeCalls_invoke(JNIEnv* env, jclass,
                                                                     jlong function,
                                                                     jobjectArray args,
                                                                     jint flags) {
  return at_native_edge<jobject>(env, [&] {
    const xanpy::FunctionHandle& handle = xanpy::handle_at(function);
    return xanpy::with_function<jobject>(env, handle, [&](PyObject* callable) {
      return xanpy::call_with_arguments(env, handle, callable, args, flags);
    });
  });
}

// NativeCalls.invokeMatrix(function, items, rows, columns, flags): invoke()
// of one matrix argument that FlatMatrix laid out.
XANPY_NATIVE jobject JNICALL Java_tovi_xan_python_NativeCalls_invokeMatrix(
    JNIEnv* env, jclass, jlong function, jarray items, jint rows, jint columns, jint flags) {
  return at_native_edge<jobject>(env, [&] {
    const xanpy::FunctionHandle& handle = xanpy::handle_at(function);
    return xanpy::with_function<jobject>(env, handle, [&](PyObject* callable) {
      return xanpy::call_with_matrix(env, handle, callable, items, rows, columns, flags);
    });
  });
}

// NativeCalls.setVirtualEnvironment(venv): chooses the virtual environment
// (its path's bytes; null: the default) of the next start. When the interpreter runs already,
// only the venv it runs in is taken. Throws IllegalArgumentException for a
// directory that cannot serve, IllegalStateException for a choice the process
// cannot take now.
XANPY_NATIVE void JNICALL Java_tovi_xan_python_NativeCalls_setVirtualEnvironment(JNIEnv* env,
                                                                                 jclass,
                                                                                 jbyteArray venv) {
  std::string path;
  if (venv != nullptr) {
    path.resize(static_cast<size_t>(env->GetArrayLength(venv)));
    env->GetByteArrayRegion(venv, 0, static_cast<jsize>(path.size()),
                            reinterpret_cast<jbyte*>(&path[0]));
    if (env->ExceptionCheck()) return;
  }
  char why[512] = "";
  const int32_t chosen = py_setVirtualEnvironment(path.data(), path.size(), why, sizeof why);
  if (chosen == 1) return;
  // Started before, by this runtime's predecessor or by other means.
  if (chosen == -1 && py_isInitialized() == 1 && (venv == nullptr || xanpy::runs_in(path))) return;
  const xanpy::ApiClasses& classes = xanpy::api_classes();
  // A directory that cannot serve: the reason names it already.
  const std::string message = chosen == 0 ? std::string(why)
                              : (venv == nullptr ? std::string("no virtual environment")
                                                 : "virtual environment " + path) +
                                    ": " + why;
  env->ThrowNew(chosen == 0 ? classes.illegal_argument : classes.illegal_state, message.c_str());
}
