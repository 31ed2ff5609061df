// SPDX-License-Identifier: Apache-2.0
// Java objects that cross into Python as themselves: PythonObject handles and
// Java callables (a small Python type holding a JNI global reference).
#include "java/java_objects.h"


#include <atomic>
#include <cstdint>
#include <string>

#include "host/call_gate.h"
#include "host/interpreter_pool.h"
#include "java/batch_epoch.h"
#include "java/java_text.h"
#include "java/object_handle.h"
#include "java/runtime_epoch.h"
#include "java/value_mapping.h"
#include "jni/local_frame.h"
#include "java/thread_env.h"
#include "jni/local_ref.h"
#include "py/fetched_error.h"
#include "py/py_ref.h"

namespace xanpy {
namespace {

// The classes of the JDK's (never unloaded) and of the API's own (its loader
// is the library's) that this file uses, as global references.
struct ObjectClasses {
  JavaVM* vm = nullptr;
  jclass object = nullptr;                // java.lang.Object
  jclass python_object = nullptr;         // tovi.xan.python.PythonObject
  jfieldID python_object_address = nullptr;  // long: its ObjectHandle
  jfieldID python_object_state = nullptr;    // int: negative once closed
  jfieldID python_object_value = nullptr;    // Object: the Java value of one without a handle
  jfieldID python_object_epoch = nullptr;    // long: its runtime's epoch
  jclass callables = nullptr;             // tovi.xan.python.JavaCallables
  jmethodID callables_invoke = nullptr;   // static Object invoke(Object, Object[])
  jmethodID class_get_name = nullptr;     // Class.getName()
  jmethodID throwable_get_message = nullptr;
  jclass kinds[6] = {};                   // the callable interfaces
  jclass thread = nullptr;                // java.lang.Thread: a Runnable, not for calling
  jclass error = nullptr;                 // java.lang.Error
};

ObjectClasses table;
std::atomic<bool> loaded{false};

constexpr const char* kCallableKinds[] = {
    "java/util/function/Function", "java/util/function/BiFunction",
    "java/util/function/Supplier", "java/util/function/Consumer",
    "java/lang/Runnable",          "java/util/concurrent/Callable"};

// The attribute of a Python exception that carries its Java exception.
constexpr const char* kThrowableAttribute = "__java_throwable__";
constexpr const char* kThrowableCapsule = "xanpy.java_throwable";

bool global_class(JNIEnv* env, const char* name, jclass* out) {
  LocalRef<jclass> local(env, env->FindClass(name));
  if (!local) return false;
  *out = static_cast<jclass>(env->NewGlobalRef(local.get()));
  return *out != nullptr;
}

// A Python callable that runs a Java callable. It holds a global reference to
// the Java object, dropped when the Python object goes.
struct JavaCallable {
  PyObject_HEAD
  jobject target;
};

// The Python classes made for an interpreter: the callable type and the
// exception classes named after Java classes ({name: class}). Made again for
// each epoch: those of an earlier one may belong to a finalised interpreter
// and are left alone. One set for the main interpreter and one for each of
// the pool's first kPooledClasses, each guarded by its interpreter's lock.
struct PythonClasses {
  uint64_t epoch = 0;
  PyObject* callable_type = nullptr;
  PyObject* exceptions = nullptr;
};
constexpr int kPooledClasses = 256;
PythonClasses python_classes[1 + kPooledClasses];

PyObject* call_java(PyObject* self, PyObject* args, PyObject* kwargs);

void drop_callable(PyObject* self) {
  auto* callable = reinterpret_cast<JavaCallable*>(self);
  JNIEnv* env = thread_env(table.vm);
  if (env != nullptr && callable->target != nullptr) env->DeleteGlobalRef(callable->target);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* callable_repr(PyObject*) { return PyUnicode_FromString("<Java callable>"); }

PyType_Slot callable_slots[] = {{Py_tp_call, reinterpret_cast<void*>(&call_java)},
                                {Py_tp_dealloc, reinterpret_cast<void*>(&drop_callable)},
                                {Py_tp_repr, reinterpret_cast<void*>(&callable_repr)},
                                {0, nullptr}};
PyType_Spec callable_spec = {"xanpy.JavaCallable", sizeof(JavaCallable), 0, Py_TPFLAGS_DEFAULT,
                             callable_slots};

// The classes of the current epoch for the interpreter the calling thread
// holds, made on first use; nullptr with a Python error set. The lock is held.
PythonClasses* classes_now() {
  const uint64_t epoch = running_epoch();
  const int slot = held_interpreter() + 1;
  if (slot > kPooledClasses) {
    PyErr_SetString(PyExc_RuntimeError, "no Java callables past the pool's 256th interpreter");
    return nullptr;
  }
  PythonClasses& c = python_classes[slot];
  if (c.epoch != epoch || c.callable_type == nullptr) {
    PyRef type = PyRef::steal(PyType_FromSpec(&callable_spec));
    PyRef exceptions = PyRef::steal(type ? PyDict_New() : nullptr);
    if (!exceptions) return nullptr;
    c.callable_type = type.release();
    c.exceptions = exceptions.release();
    c.epoch = epoch;
  }
  return &c;
}

// The exception class named after the Java class `name` ("java.lang.X"), made
// once per epoch: a subclass of Exception, or of BaseException for a Java
// Error (`error`), which Python's `except Exception` then lets through.
// Borrowed; nullptr with a Python error set. The lock is held.
PyObject* exception_class(const std::string& name, bool error) {
  PythonClasses* c = classes_now();
  if (c == nullptr) return nullptr;
  PyObject* known = PyDict_GetItemString(c->exceptions, name.c_str());  // borrowed
  if (known != nullptr) return known;
  // Python wants a dotted name: a class of the unnamed package gets one.
  const std::string dotted = name.find('.') == std::string::npos ? "java." + name : name;
  PyObject* base = error ? PyExc_BaseException : PyExc_Exception;  // borrowed
  PyRef made = PyRef::steal(PyErr_NewException(dotted.c_str(), base, nullptr));
  if (!made || PyDict_SetItemString(c->exceptions, name.c_str(), made.get()) != 0) return nullptr;
  return made.get();  // the dict keeps it
}

void drop_throwable(PyObject* capsule) {
  auto* throwable = static_cast<jobject>(PyCapsule_GetPointer(capsule, kThrowableCapsule));
  JNIEnv* env = thread_env(table.vm);
  if (env != nullptr && throwable != nullptr) env->DeleteGlobalRef(throwable);
}

// The UTF-8 of a String, empty for null. False with a Java exception pending
// or a Python error set. The lock is held.
bool utf8_of(JNIEnv* env, jstring text, std::string* out) {
  if (text == nullptr) return true;
  PyRef str = python_text(env, text);
  Py_ssize_t size = 0;
  const char* utf8 = str ? PyUnicode_AsUTF8AndSize(str.get(), &size) : nullptr;
  if (utf8 == nullptr) return false;
  out->assign(utf8, static_cast<size_t>(size));
  return true;
}

// Raises the Python counterpart of `thrown` (no Java exception pending);
// returns nullptr for the caller to return. The lock is held.
PyObject* raise_java(JNIEnv* env, jthrowable thrown) {
  LocalRef<jclass> cls(env, env->GetObjectClass(thrown));
  LocalRef<jstring> name(env, static_cast<jstring>(
                                  env->CallObjectMethod(cls.get(), table.class_get_name)));
  std::string class_name;
  if (env->ExceptionCheck() || !utf8_of(env, name.get(), &class_name)) {
    env->ExceptionClear();
    PyErr_Clear();
    class_name = "java.lang.Throwable";
  }
  LocalRef<jstring> message(env, static_cast<jstring>(
                                     env->CallObjectMethod(thrown, table.throwable_get_message)));
  std::string message_text;
  if (env->ExceptionCheck() || !utf8_of(env, message.get(), &message_text)) {
    env->ExceptionClear();
    PyErr_Clear();
  }
  const bool error = env->IsInstanceOf(thrown, table.error) == JNI_TRUE;
  PyObject* type = exception_class(class_name, error);  // borrowed
  if (type == nullptr) return nullptr;
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(
      message_text.data(), static_cast<Py_ssize_t>(message_text.size()), "replace"));
  PyRef instance =
      PyRef::steal(text ? PyObject_CallFunctionObjArgs(type, text.get(), nullptr) : nullptr);
  if (!instance) return nullptr;
  jobject kept = env->NewGlobalRef(thrown);
  if (kept == nullptr) {
    env->ExceptionClear();
    return PyErr_NoMemory();
  }
  PyRef capsule = PyRef::steal(PyCapsule_New(kept, kThrowableCapsule, &drop_throwable));
  if (!capsule) {
    env->DeleteGlobalRef(kept);
    return nullptr;
  }
  if (PyObject_SetAttrString(instance.get(), kThrowableAttribute, capsule.get()) != 0) {
    return nullptr;
  }
  PyErr_SetObject(type, instance.get());
  return nullptr;
}

// The Python error for a step that failed with a Java exception pending (or
// a Python error set already). Returns nullptr. The lock is held.
PyObject* raise_pending(JNIEnv* env) {
  LocalRef<jthrowable> thrown(env, env->ExceptionOccurred());
  if (!thrown) return nullptr;  // the Python error stands
  env->ExceptionClear();
  PyErr_Clear();
  return raise_java(env, thrown.get());
}

// callable(*args): the Java callable run with the arguments' Java values, the
// interpreter lock given up meanwhile; its result's Python value. The lock is
// held.
PyObject* call_java(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (kwargs != nullptr && PyDict_Size(kwargs) != 0) {
    PyErr_SetString(PyExc_TypeError, "a Java callable takes no keyword arguments");
    return nullptr;
  }
  // Java code runs from here to the result's conversion: no stop under it.
  const xanpy::CallbackScope in_callback;
  JNIEnv* env = thread_env(table.vm);
  if (env == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "this thread cannot attach to the JVM");
    return nullptr;
  }
  const Py_ssize_t count = PyTuple_GET_SIZE(args);
  LocalFrame frame(env, static_cast<jint>(count) + 4);
  if (!frame.ok()) return raise_pending(env);
  LocalRef<jobjectArray> values(
      env, env->NewObjectArray(static_cast<jsize>(count), table.object, nullptr));
  if (!values) return raise_pending(env);
  for (Py_ssize_t i = 0; i < count; ++i) {
    const std::string name = "args[" + std::to_string(i) + "]";
    LocalRef<jobject> value(env, nullptr);
    if (!java_value(env, PyTuple_GET_ITEM(args, i), value_options(0, name.c_str()), &value)) {
      return raise_pending(env);
    }
    env->SetObjectArrayElement(values.get(), static_cast<jsize>(i), value.get());
    if (env->ExceptionCheck()) return raise_pending(env);
  }
  jobject target = reinterpret_cast<JavaCallable*>(self)->target;
  const uint64_t batch = exchange_batch_epoch(0);
  PyThreadState* saved = PyEval_SaveThread();
  LocalRef<jobject> result(env, env->CallStaticObjectMethod(table.callables, table.callables_invoke,
                                                            target, values.get()));
  LocalRef<jthrowable> thrown(env, env->ExceptionOccurred());
  if (thrown) env->ExceptionClear();
  PyEval_RestoreThread(saved);
  exchange_batch_epoch(batch);
  if (thrown) return raise_java(env, thrown.get());
  PyRef converted = python_value(env, result.get(), value_options(0, "result"));
  if (!converted) return raise_pending(env);
  return converted.release();
}

// A new Python callable for the Java callable `value`; nullptr with a Python
// error set. The lock is held.
PyObject* new_callable(JNIEnv* env, jobject value) {
  PythonClasses* c = classes_now();
  if (c == nullptr) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(c->callable_type);
  PyRef made = PyRef::steal(type->tp_alloc(type, 0));
  if (!made) return nullptr;
  auto* callable = reinterpret_cast<JavaCallable*>(made.get());
  callable->target = env->NewGlobalRef(value);
  if (callable->target == nullptr) {
    env->ExceptionClear();
    return PyErr_NoMemory();
  }
  return made.release();
}

// The object a PythonObject holds, as a new reference; nullptr with a
// TypeError set for a closed one or one of another runtime. The lock is held.
PyObject* held_object(JNIEnv* env, jobject value) {
  if (env->GetIntField(value, table.python_object_state) < 0) {
    PyErr_SetString(PyExc_TypeError, "a closed PythonObject was passed");
    return nullptr;
  }
  if (static_cast<uint64_t>(env->GetLongField(value, table.python_object_epoch)) !=
      running_epoch()) {
    PyErr_SetString(PyExc_TypeError, "a PythonObject of a closed PythonRuntime was passed");
    return nullptr;
  }
  const jlong address = env->GetLongField(value, table.python_object_address);
  if (address == 0) {
    LocalRef<jobject> plain(env, env->GetObjectField(value, table.python_object_value));
    return python_value(env, plain.get(), value_options(0, "value")).release();
  }
  const auto* handle = reinterpret_cast<const ObjectHandle*>(static_cast<intptr_t>(address));
  if (handle->interpreter != held_interpreter()) {
    PyErr_SetString(PyExc_TypeError,
                    "a PythonObject of another interpreter of the pool was passed (an object "
                    "stays in the interpreter that made it)");
    return nullptr;
  }
  Py_INCREF(handle->object);
  return handle->object;
}

}  // namespace

bool load_java_object_classes(JNIEnv* env) {
  ObjectClasses& t = table;
  if (env->GetJavaVM(&t.vm) != JNI_OK) return false;
  LocalRef<jclass> cls(env, env->FindClass("java/lang/Class"));
  LocalRef<jclass> throwable(env, env->FindClass("java/lang/Throwable"));
  if (!cls || !throwable) return false;
  t.class_get_name = env->GetMethodID(cls.get(), "getName", "()Ljava/lang/String;");
  if (t.class_get_name == nullptr) return false;
  t.throwable_get_message = env->GetMethodID(throwable.get(), "getMessage", "()Ljava/lang/String;");
  if (t.throwable_get_message == nullptr) return false;
  if (!global_class(env, "java/lang/Object", &t.object) ||
      !global_class(env, "tovi/xan/python/PythonObject", &t.python_object) ||
      !global_class(env, "tovi/xan/python/JavaCallables", &t.callables)) {
    return false;
  }
  t.python_object_address = env->GetFieldID(t.python_object, "address", "J");
  if (t.python_object_address == nullptr) return false;
  t.python_object_state = env->GetFieldID(t.python_object, "state", "I");
  if (t.python_object_state == nullptr) return false;
  t.python_object_value = env->GetFieldID(t.python_object, "value", "Ljava/lang/Object;");
  if (t.python_object_value == nullptr) return false;
  t.python_object_epoch = env->GetFieldID(t.python_object, "epoch", "J");
  if (t.python_object_epoch == nullptr) return false;
  t.callables_invoke = env->GetStaticMethodID(t.callables, "invoke",
                                              "(Ljava/lang/Object;[Ljava/lang/Object;)Ljava/lang/Object;");
  if (t.callables_invoke == nullptr) return false;
  if (!global_class(env, "java/lang/Thread", &t.thread) ||
      !global_class(env, "java/lang/Error", &t.error)) {
    return false;
  }
  for (size_t i = 0; i < sizeof kCallableKinds / sizeof kCallableKinds[0]; ++i) {
    if (!global_class(env, kCallableKinds[i], &t.kinds[i])) return false;
  }
  loaded.store(true, std::memory_order_release);
  return true;
}

PyObject* other_java_value(JNIEnv* env, jobject value, bool* declined) {
  *declined = false;
  if (!loaded.load(std::memory_order_acquire)) {
    *declined = true;
    return nullptr;
  }
  if (env->IsInstanceOf(value, table.python_object)) return held_object(env, value);
  // A thread is a Runnable by its type only: running it on Python's thread is no call.
  if (env->IsInstanceOf(value, table.thread)) {
    *declined = true;
    return nullptr;
  }
  for (jclass kind : table.kinds) {
    if (env->IsInstanceOf(value, kind)) return new_callable(env, value);
  }
  *declined = true;
  return nullptr;
}

bool rethrow_java_exception(JNIEnv* env) {
  FetchedError error;
  PyObject* value = error.value();
  PyRef carried = PyRef::steal(value != nullptr && PyExceptionInstance_Check(value)
                                   ? PyObject_GetAttrString(value, kThrowableAttribute)
                                   : nullptr);
  if (!carried || !PyCapsule_IsValid(carried.get(), kThrowableCapsule)) {
    PyErr_Clear();  // the lookup's AttributeError
    error.restore();
    return false;
  }
  auto* throwable = static_cast<jobject>(PyCapsule_GetPointer(carried.get(), kThrowableCapsule));
  LocalRef<jthrowable> thrown(env, static_cast<jthrowable>(env->NewLocalRef(throwable)));
  if (thrown) env->Throw(thrown.get());
  return env->ExceptionCheck() == JNI_TRUE;
}
}  // namespace xanpy
