// SPDX-License-Identifier: Apache-2.0
// Natives of tovi.xan.python.ObjectCalls: Python objects held by Java
// (PythonObject), and the queue that drops the references of handles that
// Java no longer reaches.
//
// Each native but the queue's enters Python through the call guard, checks
// that the handle's runtime is still the current one, first drops the
// references queued for release, does its work under the interpreter lock and
// describes any failure there; the Java exception is thrown once the guard is
// left. No C++ exception leaves a native.
#include <Python.h>
#include <jni.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "java/api_classes.h"
#include "java/java_objects.h"
#include "java/java_text.h"
#include "java/object_handle.h"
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

// Handles whose Java objects are gone, waiting for the interpreter lock to
// drop their references. The mutex guards `queue`; `pending` says it may be
// non-empty, so that a call can skip the mutex.
std::mutex queue_mutex;
std::vector<ObjectHandle*> queue;
std::atomic<bool> pending{false};

// Drops the queued references (of the current epoch; older ones went with
// their interpreter) and frees the handles. The lock is held, inside the call
// guard. A __del__ that runs here may queue more: they wait for the next turn.
void drain_released() {
  if (!pending.load(std::memory_order_acquire)) return;
  std::vector<ObjectHandle*> taken;
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    taken.swap(queue);
    pending.store(false, std::memory_order_release);
  }
  for (ObjectHandle* handle : taken) {
    if (is_current_epoch(handle->epoch)) Py_DECREF(handle->object);
    delete handle;
  }
}

ObjectHandle& handle_at(jlong address) {
  return *reinterpret_cast<ObjectHandle*>(static_cast<intptr_t>(address));
}

// What a native ends with: nothing to throw, or the exception to throw once
// the interpreter lock is given back. With neither `type` nor `refusal` set
// after a failure, a Java exception is pending already and goes on as it is.
struct Failure {
  bool failed = false;
  jclass type = nullptr;          // a PythonException class of the table
  PythonFailure failure;          // its texts
  const char* refusal = nullptr;  // an IllegalStateException's message (static)
};

// Records a failed step. A pending Java exception wins (a Python error set
// alongside is dropped), then a Java exception that a Java callable raised
// and Python let through; otherwise the Python error becomes a `type`,
// `label` put before its message when not empty. The lock is held.
void fail(JNIEnv* env, jclass type, const std::u16string& label, Failure* out) {
  out->failed = true;
  if (env->ExceptionCheck()) {
    PyErr_Clear();
    return;
  }
  if (rethrow_java_exception(env)) return;
  out->type = type;
  out->failure = take_python_failure();
  if (!label.empty()) out->failure.message = label + u": " + out->failure.message;
}

// The class for a failed attribute step: PythonAttributeException for an
// AttributeError, else PythonException. A Python error is set.
jclass attribute_failure_class() {
  const ApiClasses& classes = api_classes();
  return PyErr_ExceptionMatches(PyExc_AttributeError) ? classes.attribute_exception
                                                      : classes.python_exception;
}

// Throws what `failure` describes, if anything. No lock needed.
void throw_failure(JNIEnv* env, const Failure& failure) {
  const ApiClasses& classes = api_classes();
  if (failure.refusal != nullptr) {
    env->ThrowNew(classes.illegal_state, failure.refusal);
    return;
  }
  if (failure.type == nullptr) return;
  LocalRef<jstring> type(env, java_text(env, failure.failure.type));
  if (!type) return;
  LocalRef<jstring> message(env, java_text(env, failure.failure.message));
  if (!message) return;
  LocalRef<jstring> traceback(env, java_text(env, failure.failure.traceback));
  if (!traceback) return;
  LocalRef<jthrowable> exception(
      env, static_cast<jthrowable>(env->NewObject(failure.type, exception_constructor(failure.type),
                                                  type.get(), message.get(), traceback.get())));
  if (exception) env->Throw(exception.get());
}

// Runs body(&failure) inside the call guard when `epoch` is current (else
// refuses), after draining the release queue, and throws what failed once
// the guard is left. A C++ exception becomes a Java one.
template <typename T, typename Body>
T guarded(JNIEnv* env, uint64_t epoch, Body body) {
  Failure failure;
  T result{};
  try {
    {
      PyCall call;
      if (!call.entered() || !is_current_epoch(epoch)) {
        failure.refusal = kClosed;
      } else {
        drain_released();
        try {
          result = body(&failure);
        } catch (...) {
          PyErr_Clear();
          throw;
        }
      }
    }
    throw_failure(env, failure);
  } catch (const std::bad_alloc&) {
    if (!env->ExceptionCheck()) {
      env->ThrowNew(api_classes().out_of_memory, "out of native memory calling Python");
    }
  } catch (...) {
    if (!env->ExceptionCheck()) {
      env->ThrowNew(api_classes().illegal_state, "unexpected native failure calling Python");
    }
  }
  return failure.failed || failure.refusal != nullptr ? T{} : result;
}

// A new handle of `object` for `epoch`, as the jlong address Java keeps.
jlong new_handle(PyRef object, uint64_t epoch) {
  auto* handle = new ObjectHandle;
  handle->object = object.release();
  handle->epoch = epoch;
  return static_cast<jlong>(reinterpret_cast<intptr_t>(handle));
}

// The UTF-16 of a String for messages; empty when it cannot be read (the
// Java exception cleared).
std::u16string label_of(JNIEnv* env, jstring text) {
  if (text == nullptr) return u"call";
  const jsize length = env->GetStringLength(text);
  std::u16string units(static_cast<size_t>(length), u'\0');
  env->GetStringRegion(text, 0, length, reinterpret_cast<jchar*>(&units[0]));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return u"";
  }
  return units;
}

// The positional arguments of a call as a new tuple; nullptr with a Python
// error set or a Java exception pending. The lock is held.
PyRef arguments_of(JNIEnv* env, jobjectArray args) {
  const jsize count = env->GetArrayLength(args);
  PyRef tuple = PyRef::steal(PyTuple_New(count));
  if (!tuple) return tuple;
  for (jsize i = 0; i < count; ++i) {
    LocalRef<jobject> arg(env, env->GetObjectArrayElement(args, i));
    if (env->ExceptionCheck()) return PyRef();
    const std::string name = "args[" + std::to_string(i) + "]";
    PyRef value = python_value(env, arg.get(), value_options(0, name.c_str()));
    if (!value) return value;
    PyTuple_SET_ITEM(tuple.get(), i, value.release());
  }
  return tuple;
}

// The keyword arguments of a call as a new dict (names[i] = values[i]); an
// empty PyRef without error when there are none (names null). The lock is held.
PyRef keywords_of(JNIEnv* env, jobjectArray names, jobjectArray values, bool* ok) {
  *ok = true;
  if (names == nullptr) return PyRef();
  *ok = false;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  const jsize count = env->GetArrayLength(names);
  for (jsize i = 0; i < count; ++i) {
    LocalRef<jstring> name(env, static_cast<jstring>(env->GetObjectArrayElement(names, i)));
    if (env->ExceptionCheck()) return PyRef();
    LocalRef<jobject> value(env, env->GetObjectArrayElement(values, i));
    if (env->ExceptionCheck()) return PyRef();
    PyRef key = python_text(env, name.get());
    if (!key) return PyRef();
    PyRef converted = python_value(env, value.get(), value_options(0, "kwargs"));
    if (!converted || PyDict_SetItem(dict.get(), key.get(), converted.get()) != 0) return PyRef();
  }
  *ok = true;
  return dict;
}

// A conversion failed: a ValueConversionException unless Java threw.
void conversion_failed(JNIEnv* env, const std::u16string& label, Failure* failure) {
  fail(env, api_classes().conversion_exception, label, failure);
}

}  // namespace
}  // namespace xanpy

using xanpy::Failure;

// ObjectCalls.initIds(): the classes that cross as themselves, once per JVM.
XANPY_NATIVE void JNICALL Java_tovi_xan_python_ObjectCalls_initIds(JNIEnv* env, jclass) {
  xanpy::load_java_object_classes(env);
}

// ObjectCalls.importModule(epoch, module): a handle of the module, or 0 with
// an exception pending.
XANPY_NATIVE jlong JNICALL Java_tovi_xan_python_ObjectCalls_importModule(JNIEnv* env, jclass,
                                                                         jlong epoch,
                                                                         jstring module) {
  const auto current = static_cast<uint64_t>(epoch);
  return xanpy::guarded<jlong>(env, current, [&](Failure* failure) -> jlong {
    const jclass import_exception = xanpy::api_classes().import_exception;
    xanpy::PyRef name = xanpy::python_text(env, module);
    xanpy::PyRef imported = xanpy::PyRef::steal(name ? PyImport_Import(name.get()) : nullptr);
    if (!imported) {
      xanpy::fail(env, import_exception, u"", failure);
      return 0;
    }
    return xanpy::new_handle(std::move(imported), current);
  });
}

// ObjectCalls.run(epoch, code, eval): runs `code` in __main__'s namespace,
// as statements (0) or as an expression (a handle of its value).
XANPY_NATIVE jlong JNICALL Java_tovi_xan_python_ObjectCalls_run(JNIEnv* env, jclass, jlong epoch,
                                                                jstring code, jboolean eval) {
  const auto current = static_cast<uint64_t>(epoch);
  return xanpy::guarded<jlong>(env, current, [&](Failure* failure) -> jlong {
    const jclass python_exception = xanpy::api_classes().python_exception;
    PyObject* main = PyImport_AddModule("__main__");  // borrowed
    PyObject* globals = main != nullptr ? PyModule_GetDict(main) : nullptr;  // borrowed
    xanpy::PyRef text = xanpy::python_text(env, code);
    const char* utf8 = globals != nullptr && text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    xanpy::PyRef compiled = xanpy::PyRef::steal(
        utf8 != nullptr
            ? Py_CompileString(utf8, eval ? "<eval>" : "<exec>", eval ? Py_eval_input : Py_file_input)
            : nullptr);
    xanpy::PyRef value =
        xanpy::PyRef::steal(compiled ? PyEval_EvalCode(compiled.get(), globals, globals) : nullptr);
    if (!value) {
      xanpy::fail(env, python_exception, u"", failure);
      return 0;
    }
    return eval ? xanpy::new_handle(std::move(value), current) : 0;
  });
}

// ObjectCalls.getAttr(epoch, object, name): a handle of object.name.
XANPY_NATIVE jlong JNICALL Java_tovi_xan_python_ObjectCalls_getAttr(JNIEnv* env, jclass,
                                                                    jlong epoch, jlong object,
                                                                    jstring name) {
  const auto current = static_cast<uint64_t>(epoch);
  return xanpy::guarded<jlong>(env, current, [&](Failure* failure) -> jlong {
    xanpy::PyRef key = xanpy::python_text(env, name);
    xanpy::PyRef value = xanpy::PyRef::steal(
        key ? PyObject_GetAttr(xanpy::handle_at(object).object, key.get()) : nullptr);
    if (!value) {
      xanpy::fail(env, xanpy::attribute_failure_class(), u"", failure);
      return 0;
    }
    return xanpy::new_handle(std::move(value), current);
  });
}

// ObjectCalls.setAttr(epoch, object, name, value): object.name = value.
XANPY_NATIVE void JNICALL Java_tovi_xan_python_ObjectCalls_setAttr(JNIEnv* env, jclass,
                                                                   jlong epoch, jlong object,
                                                                   jstring name, jobject value) {
  xanpy::guarded<bool>(env, static_cast<uint64_t>(epoch), [&](Failure* failure) {
    xanpy::PyRef key = xanpy::python_text(env, name);
    if (!key) {
      xanpy::fail(env, xanpy::api_classes().python_exception, u"", failure);
      return false;
    }
    xanpy::PyRef converted = xanpy::python_value(env, value, xanpy::value_options(0, "value"));
    if (!converted) {
      xanpy::conversion_failed(env, xanpy::label_of(env, name), failure);
      return false;
    }
    if (PyObject_SetAttr(xanpy::handle_at(object).object, key.get(), converted.get()) != 0) {
      xanpy::fail(env, xanpy::attribute_failure_class(), u"", failure);
      return false;
    }
    return true;
  });
}

// ObjectCalls.call(epoch, object, method, args, names, values): a handle of
// object.method(*args, **dict(zip(names, values))), or of object(...) for a
// null method; names null for no keywords.
XANPY_NATIVE jlong JNICALL Java_tovi_xan_python_ObjectCalls_call(JNIEnv* env, jclass, jlong epoch,
                                                                 jlong object, jstring method,
                                                                 jobjectArray args,
                                                                 jobjectArray names,
                                                                 jobjectArray values) {
  const auto current = static_cast<uint64_t>(epoch);
  return xanpy::guarded<jlong>(env, current, [&](Failure* failure) -> jlong {
    const xanpy::ApiClasses& classes = xanpy::api_classes();
    xanpy::PyRef callable = xanpy::PyRef::borrow(xanpy::handle_at(object).object);
    if (method != nullptr) {
      xanpy::PyRef key = xanpy::python_text(env, method);
      callable = xanpy::PyRef::steal(key ? PyObject_GetAttr(callable.get(), key.get()) : nullptr);
      if (!callable) {
        xanpy::fail(env, xanpy::attribute_failure_class(), u"", failure);
        return 0;
      }
    }
    xanpy::PyRef tuple = xanpy::arguments_of(env, args);
    bool keywords_ok = false;
    xanpy::PyRef keywords =
        tuple ? xanpy::keywords_of(env, names, values, &keywords_ok) : xanpy::PyRef();
    if (!tuple || !keywords_ok) {
      xanpy::conversion_failed(env, xanpy::label_of(env, method), failure);
      return 0;
    }
    xanpy::PyRef result =
        xanpy::PyRef::steal(PyObject_Call(callable.get(), tuple.get(), keywords.get()));
    if (!result) {
      xanpy::fail(env, classes.python_exception, u"", failure);
      return 0;
    }
    return xanpy::new_handle(std::move(result), current);
  });
}

// ObjectCalls.toJava(epoch, object): the object's Java value by the value
// mapping (null for None).
XANPY_NATIVE jobject JNICALL Java_tovi_xan_python_ObjectCalls_toJava(JNIEnv* env, jclass,
                                                                     jlong epoch, jlong object) {
  return xanpy::guarded<jobject>(env, static_cast<uint64_t>(epoch), [&](Failure* failure) {
    xanpy::LocalRef<jobject> value(env, nullptr);
    if (!xanpy::java_value(env, xanpy::handle_at(object).object,
                           xanpy::value_options(0, "value"), &value)) {
      xanpy::conversion_failed(env, u"toJava", failure);
      return static_cast<jobject>(nullptr);
    }
    return value.release();
  });
}

// ObjectCalls.str(epoch, object): str(object).
XANPY_NATIVE jstring JNICALL Java_tovi_xan_python_ObjectCalls_str(JNIEnv* env, jclass, jlong epoch,
                                                                  jlong object) {
  return xanpy::guarded<jstring>(env, static_cast<uint64_t>(epoch), [&](Failure* failure) {
    xanpy::PyRef text = xanpy::PyRef::steal(PyObject_Str(xanpy::handle_at(object).object));
    if (!text) {
      xanpy::fail(env, xanpy::api_classes().python_exception, u"", failure);
      return static_cast<jstring>(nullptr);
    }
    return xanpy::java_text(env, xanpy::text_of(text.get(), u""));
  });
}

// ObjectCalls.queueRelease(object): hands the handle to the release queue
// (a handle of an ended epoch is freed at once). True when the queue was
// empty: the caller then has it drained. Any thread; takes no Python lock.
XANPY_NATIVE jboolean JNICALL Java_tovi_xan_python_ObjectCalls_queueRelease(JNIEnv*, jclass,
                                                                            jlong object) {
  xanpy::ObjectHandle* handle = &xanpy::handle_at(object);
  if (!xanpy::is_current_epoch(handle->epoch)) {
    delete handle;
    return JNI_FALSE;
  }
  try {
    std::lock_guard<std::mutex> lock(xanpy::queue_mutex);
    const bool was_empty = xanpy::queue.empty();
    xanpy::queue.push_back(handle);
    xanpy::pending.store(true, std::memory_order_release);
    return was_empty ? JNI_TRUE : JNI_FALSE;
  } catch (...) {
    return JNI_FALSE;  // no room to queue it: the reference is kept
  }
}

// ObjectCalls.drainReleases(): drops the queued references under the
// interpreter lock, when Python runs.
XANPY_NATIVE void JNICALL Java_tovi_xan_python_ObjectCalls_drainReleases(JNIEnv*, jclass) {
  if (!xanpy::pending.load(std::memory_order_acquire)) return;
  xanpy::PyCall call;
  if (call.entered()) xanpy::drain_released();
}
