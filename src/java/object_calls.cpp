// SPDX-License-Identifier: Apache-2.0
// Natives of tovi.xan.python.ObjectCalls: Python objects held by Java
// (PythonObject), and the queue that drops the references of handles that
// Java no longer reaches.
//
// Each native but the queue's enters Python through the call guard (in pool
// mode: on the interpreter of the pool that its object belongs to), checks
// that the handle's runtime is still the current one, first drops the
// references queued for release, does its work under the interpreter lock and
// describes any failure there; the Java exception is thrown once the guard is
// left. No C++ exception leaves a native.
#include <Python.h>
#include <jni.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "host/interpreter_pool.h"
#include "java/api_classes.h"
#include "java/entry_time.h"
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

// Where a native runs: in the main interpreter's call guard, on any
// interpreter of the pool, or (0 and up) on that interpreter of the pool.
constexpr int kMain = -1;
constexpr int kAnyPooled = -2;

// Handles whose Java objects are gone, waiting for the interpreter lock to
// drop their references. The mutex guards `queue`; `pending` says it may be
// non-empty, so that a call can skip the mutex.
std::mutex queue_mutex;
std::vector<ObjectHandle*> queue;
std::atomic<bool> pending{false};

// Drops the queued references of the interpreter the calling thread holds
// (of the current epoch; older ones went with their interpreter) and frees
// their handles. The lock is held, inside the call guard or a PooledCall. A
// __del__ that runs here may queue more: they wait for the next turn.
void drain_released() {
  if (!pending.load(std::memory_order_acquire)) return;
  const int here = held_interpreter();
  std::vector<ObjectHandle*> taken;
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    auto others = std::partition(queue.begin(), queue.end(),
                                 [here](ObjectHandle* h) { return h->interpreter != here; });
    taken.assign(others, queue.end());
    queue.erase(others, queue.end());
    pending.store(!queue.empty(), std::memory_order_release);
  }
  for (ObjectHandle* handle : taken) {
    if (is_current_epoch(handle->epoch)) Py_DECREF(handle->object);
    delete handle;
  }
}

// The interpreters of the pool that queued handles belong to.
std::vector<int> queued_interpreters() {
  std::vector<int> found;
  std::lock_guard<std::mutex> lock(queue_mutex);
  for (const ObjectHandle* handle : queue) {
    if (handle->interpreter >= 0 &&
        std::find(found.begin(), found.end(), handle->interpreter) == found.end()) {
      found.push_back(handle->interpreter);
    }
  }
  return found;
}

ObjectHandle& handle_at(jlong address) {
  return *reinterpret_cast<ObjectHandle*>(static_cast<intptr_t>(address));
}

// Where calls on the object at `address` (0: one held by its Java value) run.
// The Java side keeps the handle alive; its fields never change.
int where_of(jlong address) {
  if (address != 0) return handle_at(address).interpreter;
  return pool_size() > 0 ? kAnyPooled : kMain;
}

// Where a module is imported: in pool mode on any interpreter, which its
// objects then belong to.
int where_to_import() { return pool_size() > 0 ? kAnyPooled : kMain; }

// Where exec and eval run: in pool mode on its first interpreter, so that
// they share one __main__.
int where_to_run() { return pool_size() > 0 ? 0 : kMain; }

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

// body(&failure), with a Python error cleared should it throw.
template <typename T, typename Body>
T run_body(Body& body, Failure* failure) {
  try {
    return body(failure);
  } catch (...) {
    PyErr_Clear();
    throw;
  }
}

// Runs body(&failure) where `where` says when `epoch` is current (else
// refuses), after draining the release queue there, and throws what failed
// once the interpreter lock is given back. A C++ exception becomes a Java one.
template <typename T, typename Body>
T guarded(JNIEnv* env, uint64_t epoch, int where, Body body) {
  Failure failure;
  T result{};
  try {
    if (where == kMain) {
      PyCall call;
      if (!call.entered() || !is_current_epoch(epoch)) {
        failure.refusal = kClosed;
      } else {
        mark_entered();
        drain_released();
        result = run_body<T>(body, &failure);
      }
    } else {
      PooledCall call(where == kAnyPooled ? -1 : where);
      if (!call.entered() || !is_current_epoch(epoch)) {
        failure.refusal = kClosed;
      } else {
        mark_entered();
        drain_released();
        result = run_body<T>(body, &failure);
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
  handle->interpreter = held_interpreter();
  return static_cast<jlong>(reinterpret_cast<intptr_t>(handle));
}

// Attribute names made into Python strs, so that a method called again and
// again by the same String (a literal, as a rule) finds its str made and
// interned: a slot per String hash code, the String itself kept by a global
// reference. Entries of an ended epoch are dropped unused (their strs may
// belong to a finalised interpreter). The main interpreter's lock guards it;
// calls in the pool make their strs each time.
struct NameSlot {
  jint hash = 0;
  jobject string = nullptr;  // global
  PyObject* name = nullptr;  // owned while `epoch` is current
  uint64_t epoch = 0;
};
NameSlot name_slots[256];

// The str of attribute name `text` (whose String.hashCode() is `hash`), a new
// reference; empty with a Python error set or a Java exception pending. The
// lock is held, inside the call guard.
PyRef attribute_name(JNIEnv* env, jstring text, jint hash) {
  if (in_pooled_call()) return python_text(env, text);  // the slots hold the main one's strs
  NameSlot& slot = name_slots[static_cast<uint32_t>(hash) % 256];
  const uint64_t epoch = running_epoch();
  if (slot.string != nullptr && slot.epoch == epoch && slot.hash == hash &&
      env->IsSameObject(slot.string, text)) {
    return PyRef::borrow(slot.name);
  }
  PyRef made = python_text(env, text);
  if (!made) return made;
  PyObject* name = made.release();
  PyUnicode_InternInPlace(&name);
  jobject string = env->NewGlobalRef(text);
  if (string == nullptr) {
    env->ExceptionClear();  // not kept: no harm
    return PyRef::steal(name);
  }
  if (slot.string != nullptr) env->DeleteGlobalRef(slot.string);
  if (slot.name != nullptr && is_current_epoch(slot.epoch)) Py_DECREF(slot.name);
  slot = NameSlot{hash, string, name, epoch};
  return PyRef::borrow(name);
}

// The UTF-16 of a String for messages; empty when it cannot be read (the
// Java exception cleared).
std::u16string label_of(JNIEnv* env, jstring text) {
  if (env->ExceptionCheck()) return u"";  // goes on as it is: the label is not wanted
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

// Whether `value` is of a Python type whose value is all there is to it (no
// identity worth keeping, immutable), so that a handle may hold its Java value
// instead: None, bool, and exact int, float and str. The lock is held.
bool is_plain_value(PyObject* value) {
  return value == Py_None || PyBool_Check(value) || PyFloat_CheckExact(value) ||
         PyLong_CheckExact(value) || PyUnicode_CheckExact(value);
}

// A handle's object: the one it holds (address not 0), else the Python value
// of the Java value it holds. Empty with a Python error set or a Java
// exception pending. The lock is held.
PyRef target_of(JNIEnv* env, jlong address, jobject value) {
  if (address != 0) return PyRef::borrow(handle_at(address).object);
  return python_value(env, value, value_options(0, "value"));
}

// What a native hands back for a new object `result`: a handle's address; or
// for a plain value 0, with its Java value in out[0]. On failure 0 with the
// failure recorded. The lock is held.
jlong result_of(JNIEnv* env, PyRef result, uint64_t epoch, jobjectArray out, Failure* failure);

// self.name(*args) (args a tuple), without making the bound method where
// this CPython can. Returns a new reference, or nullptr with a Python error
// set; an AttributeError without a traceback is the lookup's. The lock is held.
PyObject* call_method(PyObject* self, PyObject* name, PyObject* args) {
  const Py_ssize_t count = PyTuple_GET_SIZE(args);
#if PY_VERSION_HEX >= 0x03090000
  constexpr Py_ssize_t kStack = 8;
  if (count < kStack) {
    PyObject* stack[kStack] = {self};
    for (Py_ssize_t i = 0; i < count; ++i) stack[i + 1] = PyTuple_GET_ITEM(args, i);
    return PyObject_VectorcallMethod(name, stack, static_cast<size_t>(count) + 1, nullptr);
  }
#else
  // What the interpreter's own method calls do: a function found on the type,
  // not shadowed by the instance's dict, is called with self first.
  if (Py_TYPE(self)->tp_getattro == PyObject_GenericGetAttr) {
    PyObject* found = _PyType_Lookup(Py_TYPE(self), name);  // borrowed
    PyObject** dict = found != nullptr && PyFunction_Check(found) ? _PyObject_GetDictPtr(self)
                                                                    : nullptr;
    if (found != nullptr && PyFunction_Check(found) &&
        (dict == nullptr || *dict == nullptr || PyDict_GetItem(*dict, name) == nullptr)) {
      PyRef function = PyRef::borrow(found);
      PyRef with_self = PyRef::steal(PyTuple_New(count + 1));
      if (!with_self) return nullptr;
      Py_INCREF(self);
      PyTuple_SET_ITEM(with_self.get(), 0, self);
      for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(args, i);
        Py_INCREF(item);
        PyTuple_SET_ITEM(with_self.get(), i + 1, item);
      }
      return PyObject_Call(function.get(), with_self.get(), nullptr);
    }
  }
#endif
  PyRef bound = PyRef::steal(PyObject_GetAttr(self, name));
  return bound ? PyObject_Call(bound.get(), args, nullptr) : nullptr;
}

// Whether the pending error is an AttributeError that no Python code raised
// (it has no traceback): a failed lookup. The lock is held; an error is set.
bool lookup_failed() {
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  const bool bare = traceback == nullptr;
  PyErr_Restore(type, value, traceback);
  return bare;
}

// A conversion failed: a ValueConversionException unless Java threw.
void conversion_failed(JNIEnv* env, const std::u16string& label, Failure* failure) {
  fail(env, api_classes().conversion_exception, label, failure);
}

jlong result_of(JNIEnv* env, PyRef result, uint64_t epoch, jobjectArray out, Failure* failure) {
  if (!is_plain_value(result.get())) return new_handle(std::move(result), epoch);
  LocalRef<jobject> value(env, nullptr);
  if (!java_value(env, result.get(), value_options(0, "value"), &value)) {
    conversion_failed(env, u"result", failure);
    return 0;
  }
  env->SetObjectArrayElement(out, 0, value.get());
  if (env->ExceptionCheck()) fail(env, api_classes().python_exception, u"", failure);
  return 0;
}

// The call of ObjectCalls.call and ObjectCalls.invoke: the result, or empty
// with the failure recorded. The lock is held, inside the call guard.
PyRef call_object(JNIEnv* env, jlong object, jobject value, jstring method, jint hash,
                  jobjectArray args, jobjectArray names, jobjectArray values, Failure* failure) {
  const ApiClasses& classes = api_classes();
  PyRef target = target_of(env, object, value);
  if (!target) {
    conversion_failed(env, u"", failure);
    return PyRef();
  }
  PyRef key = method != nullptr ? attribute_name(env, method, hash) : PyRef();
  if (method != nullptr && !key) {
    fail(env, classes.python_exception, u"", failure);
    return PyRef();
  }
  PyRef tuple = arguments_of(env, args);
  bool keywords_ok = false;
  PyRef keywords = tuple ? keywords_of(env, names, values, &keywords_ok) : PyRef();
  if (!tuple || !keywords_ok) {
    conversion_failed(env, label_of(env, method), failure);
    return PyRef();
  }
  PyRef result;
  if (method == nullptr) {
    result = PyRef::steal(PyObject_Call(target.get(), tuple.get(), keywords.get()));
  } else if (!keywords) {
    result = PyRef::steal(call_method(target.get(), key.get(), tuple.get()));
  } else {
    PyRef bound = PyRef::steal(PyObject_GetAttr(target.get(), key.get()));
    result = PyRef::steal(
        bound ? PyObject_Call(bound.get(), tuple.get(), keywords.get()) : nullptr);
  }
  if (!result) {
    fail(env, lookup_failed() ? classes.attribute_exception : classes.python_exception, u"",
         failure);
  }
  return result;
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
  const int where = xanpy::where_to_import();
  return xanpy::guarded<jlong>(env, current, where, [&](Failure* failure) -> jlong {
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

// ObjectCalls.run(epoch, code, eval, out): runs `code` in __main__'s
// namespace (in pool mode: that of the pool's first interpreter), as
// statements (0) or as an expression (its value as ObjectCalls.call hands it
// back).
XANPY_NATIVE jlong JNICALL Java_tovi_xan_python_ObjectCalls_run(JNIEnv* env, jclass, jlong epoch,
                                                                jstring code, jboolean eval,
                                                                jobjectArray out) {
  const auto current = static_cast<uint64_t>(epoch);
  return xanpy::guarded<jlong>(env, current, xanpy::where_to_run(), [&](Failure* failure) -> jlong {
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
    return eval ? xanpy::result_of(env, std::move(value), current, out, failure) : 0;
  });
}

// ObjectCalls.getAttr(epoch, object, value, name, hash, out): object.name, handed
// back as ObjectCalls.call does.
XANPY_NATIVE jlong JNICALL Java_tovi_xan_python_ObjectCalls_getAttr(JNIEnv* env, jclass,
                                                                    jlong epoch, jlong object,
                                                                    jobject value, jstring name,
                                                                    jint hash, jobjectArray out) {
  const auto current = static_cast<uint64_t>(epoch);
  const int where = xanpy::where_of(object);
  return xanpy::guarded<jlong>(env, current, where, [&](Failure* failure) -> jlong {
    xanpy::PyRef target = xanpy::target_of(env, object, value);
    xanpy::PyRef key = target ? xanpy::attribute_name(env, name, hash) : xanpy::PyRef();
    xanpy::PyRef attribute =
        xanpy::PyRef::steal(key ? PyObject_GetAttr(target.get(), key.get()) : nullptr);
    if (!attribute) {
      xanpy::fail(env, xanpy::attribute_failure_class(), u"", failure);
      return 0;
    }
    return xanpy::result_of(env, std::move(attribute), current, out, failure);
  });
}

// ObjectCalls.setAttr(epoch, object, value, name, newValue): object.name = newValue.
XANPY_NATIVE void JNICALL Java_tovi_xan_python_ObjectCalls_setAttr(JNIEnv* env, jclass,
                                                                   jlong epoch, jlong object,
                                                                   jobject value, jstring name,
                                                                   jobject new_value) {
  const int where = xanpy::where_of(object);
  xanpy::guarded<bool>(env, static_cast<uint64_t>(epoch), where, [&](Failure* failure) {
    xanpy::PyRef target = xanpy::target_of(env, object, value);
    xanpy::PyRef key = target ? xanpy::python_text(env, name) : xanpy::PyRef();
    if (!key) {
      xanpy::fail(env, xanpy::api_classes().python_exception, u"", failure);
      return false;
    }
    xanpy::PyRef converted =
        xanpy::python_value(env, new_value, xanpy::value_options(0, "value"));
    if (!converted) {
      xanpy::conversion_failed(env, xanpy::label_of(env, name), failure);
      return false;
    }
    if (PyObject_SetAttr(target.get(), key.get(), converted.get()) != 0) {
      xanpy::fail(env, xanpy::attribute_failure_class(), u"", failure);
      return false;
    }
    return true;
  });
}

// ObjectCalls.call(epoch, object, value, method, hash, args, names, values, out):
// object.method(*args, **dict(zip(names, values))), or object(...) for a null
// method; names null for no keywords; hash is method.hashCode(). The result's
// handle; or 0 for a plain value (None, bool, int, float, str), its Java value
// in out[0].
XANPY_NATIVE jlong JNICALL Java_tovi_xan_python_ObjectCalls_call(
    JNIEnv* env, jclass, jlong epoch, jlong object, jobject value, jstring method, jint hash,
    jobjectArray args, jobjectArray names, jobjectArray values, jobjectArray out) {
  const auto current = static_cast<uint64_t>(epoch);
  const int where = xanpy::where_of(object);
  return xanpy::guarded<jlong>(env, current, where, [&](Failure* failure) -> jlong {
    xanpy::PyRef result =
        xanpy::call_object(env, object, value, method, hash, args, names, values, failure);
    return result ? xanpy::result_of(env, std::move(result), current, out, failure) : 0;
  });
}

// ObjectCalls.invoke(epoch, object, value, method, hash, args, names, values):
// the call of ObjectCalls.call, its result's Java value (null for None).
XANPY_NATIVE jobject JNICALL Java_tovi_xan_python_ObjectCalls_invoke(
    JNIEnv* env, jclass, jlong epoch, jlong object, jobject value, jstring method, jint hash,
    jobjectArray args, jobjectArray names, jobjectArray values) {
  const int where = xanpy::where_of(object);
  return xanpy::guarded<jobject>(env, static_cast<uint64_t>(epoch), where, [&](Failure* failure) {
    xanpy::PyRef result =
        xanpy::call_object(env, object, value, method, hash, args, names, values, failure);
    xanpy::LocalRef<jobject> converted(env, nullptr);
    if (result && !xanpy::java_value(env, result.get(), xanpy::value_options(0, "result"),
                                     &converted)) {
      xanpy::conversion_failed(env, xanpy::label_of(env, method), failure);
    }
    return converted.release();
  });
}

// ObjectCalls.toJava(epoch, object): the object's Java value by the value
// mapping (null for None).
XANPY_NATIVE jobject JNICALL Java_tovi_xan_python_ObjectCalls_toJava(JNIEnv* env, jclass,
                                                                     jlong epoch, jlong object) {
  const int where = xanpy::where_of(object);
  return xanpy::guarded<jobject>(env, static_cast<uint64_t>(epoch), where, [&](Failure* failure) {
    xanpy::LocalRef<jobject> value(env, nullptr);
    if (!xanpy::java_value(env, xanpy::handle_at(object).object,
                           xanpy::value_options(0, "value"), &value)) {
      xanpy::conversion_failed(env, u"toJava", failure);
      return static_cast<jobject>(nullptr);
    }
    return value.release();
  });
}

// ObjectCalls.str(epoch, object, value): str(object).
XANPY_NATIVE jstring JNICALL Java_tovi_xan_python_ObjectCalls_str(JNIEnv* env, jclass, jlong epoch,
                                                                  jlong object, jobject value) {
  const int where = xanpy::where_of(object);
  return xanpy::guarded<jstring>(env, static_cast<uint64_t>(epoch), where, [&](Failure* failure) {
    xanpy::PyRef target = xanpy::target_of(env, object, value);
    xanpy::PyRef text = xanpy::PyRef::steal(target ? PyObject_Str(target.get()) : nullptr);
    if (!text) {
      xanpy::fail(env, xanpy::api_classes().python_exception, u"", failure);
      return static_cast<jstring>(nullptr);
    }
    return xanpy::java_text(env, xanpy::text_of(text.get(), u""));
  });
}

// ObjectCalls.share(epoch, object): a new handle of the same object.
XANPY_NATIVE jlong JNICALL Java_tovi_xan_python_ObjectCalls_share(JNIEnv* env, jclass,
                                                                  jlong epoch, jlong object) {
  const int where = xanpy::where_of(object);
  return xanpy::guarded<jlong>(env, static_cast<uint64_t>(epoch), where, [&](Failure*) {
    return xanpy::new_handle(xanpy::PyRef::borrow(xanpy::handle_at(object).object),
                             static_cast<uint64_t>(epoch));
  });
}

// ObjectCalls.typeName(epoch, object, value): the module and qualified name of
// the object's type, e.g. "collections.OrderedDict" ("builtins.str" for a str);
// the type's C name where those cannot be read.
XANPY_NATIVE jstring JNICALL Java_tovi_xan_python_ObjectCalls_typeName(JNIEnv* env, jclass,
                                                                       jlong epoch, jlong object,
                                                                       jobject value) {
  const int where = xanpy::where_of(object);
  return xanpy::guarded<jstring>(env, static_cast<uint64_t>(epoch), where, [&](Failure* failure) {
    xanpy::PyRef target = xanpy::target_of(env, object, value);
    if (!target) {
      xanpy::fail(env, xanpy::api_classes().python_exception, u"", failure);
      return static_cast<jstring>(nullptr);
    }
    PyTypeObject* type = Py_TYPE(target.get());
    PyObject* as_object = reinterpret_cast<PyObject*>(type);
    xanpy::PyRef module = xanpy::PyRef::steal(PyObject_GetAttrString(as_object, "__module__"));
    xanpy::PyRef name = xanpy::PyRef::steal(
        module ? PyObject_GetAttrString(as_object, "__qualname__") : nullptr);
    xanpy::PyRef text = xanpy::PyRef::steal(
        name ? PyUnicode_FromFormat("%S.%S", module.get(), name.get()) : nullptr);
    if (!text) {
      PyErr_Clear();
      text = xanpy::PyRef::steal(PyUnicode_FromString(type->tp_name));
    }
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
// interpreter lock of each interpreter they belong to, when Python runs.
XANPY_NATIVE void JNICALL Java_tovi_xan_python_ObjectCalls_drainReleases(JNIEnv*, jclass) {
  if (!xanpy::pending.load(std::memory_order_acquire)) return;
  try {
    {
      xanpy::PyCall call;
      if (call.entered()) xanpy::drain_released();
    }
    for (int interpreter : xanpy::queued_interpreters()) {
      xanpy::PooledCall call(interpreter);
      if (call.entered()) xanpy::drain_released();
    }
  } catch (...) {
    // No room to sort the queue: it waits for the next drain.
  }
}
