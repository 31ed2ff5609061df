// SPDX-License-Identifier: Apache-2.0
// Java -> Python: a java.util.HashMap into a dict, a double[][] into a list of
// lists of floats.
//
// Every function here runs on the thread that owns `env` and holds the
// interpreter lock. Classes and method IDs come from the JDK table, looked up
// once per JVM (jni/jdk_classes.h); nothing else outlives a call. A function
// that fails returns an empty PyRef (or false) with either a Java exception
// pending or a Python error set, never both; the exported functions turn the pending Java
// exception into a Python error before they return.
#include <Python.h>
#include <jni.h>

#include <utility>

#include "bridge/primitive_array.h"
#include "bridge/text.h"
#include "jni/jdk_classes.h"
#include "jni/local_frame.h"
#include "jni/local_ref.h"
#include "jni/region_buffer.h"
#include "py/py_ref.h"
#include "xanpy.h"

namespace xanpy {
namespace {

// Local references one call holds at most: a few for the set-up and five for
// the entry and matrix row in hand. A native method is promised only
// sixteen, so each call pushes a frame of its own.
constexpr jint kLocalCapacity = 32;

// Sets MemoryError and gives the empty result that reports it.
PyRef no_memory() {
  PyErr_NoMemory();
  return {};
}

// A new list of float (double[]) or int (int[]) from a non-null array, read
// with one region request.
template <Primitive P>
PyRef convert_array(JNIEnv* env, typename PrimitiveArray<P>::Array array,
                    RegionBuffer<typename PrimitiveArray<P>::Element>& elements) {
  const jsize length = env->GetArrayLength(array);
  auto* data = elements.reserve(length);
  if (data == nullptr) return no_memory();
  PrimitiveArray<P>::get(env, array, 0, length, data);
  if (env->ExceptionCheck()) return {};
  PyRef list = PyRef::steal(PyList_New(length));
  if (!list) return {};
  for (jsize i = 0; i < length; ++i) {
    PyObject* item = python_item(data[i]);  // new reference, stolen by the list
    if (item == nullptr) return {};         // the list frees what it holds
    PyList_SET_ITEM(list.get(), i, item);
  }
  return list;
}

// A new list with one list per row of a non-null double[][] or int[][], in
// row order; a null row gives None. One row reference is alive at a time.
template <Primitive P>
PyRef convert_matrix(JNIEnv* env, jobjectArray matrix,
                     RegionBuffer<typename PrimitiveArray<P>::Element>& elements) {
  using Row = typename PrimitiveArray<P>::Array;
  const jsize rows = env->GetArrayLength(matrix);
  PyRef outer = PyRef::steal(PyList_New(rows));
  if (!outer) return {};
  for (jsize i = 0; i < rows; ++i) {
    LocalRef<Row> row(env, static_cast<Row>(env->GetObjectArrayElement(matrix, i)));
    if (env->ExceptionCheck()) return {};
    PyRef inner = row ? convert_array<P>(env, row.get(), elements) : PyRef::borrow(Py_None);
    if (!inner) return {};
    PyList_SET_ITEM(outer.get(), i, inner.release());
  }
  return outer;
}

// A map walk with the JDK table and the buffers that string and array reads
// reuse. Lives for one call of ConvertJhmapToPydict.
class MapConverter {
 public:
  MapConverter(JNIEnv* env, const JdkClasses& jdk) noexcept : env_(env), jdk_(jdk) {}

  // A new dict from a non-null map, or empty on failure (a Java exception
  // pending or a Python error set).
  PyRef convert(jobject map) {
    if (!env_->IsInstanceOf(map, jdk_.hash_map)) {
      PyErr_SetString(PyExc_TypeError, "ConvertJhmapToPydict: the map is not a java.util.HashMap");
      return {};
    }
    LocalRef<jobject> entries = call_for_object(map, jdk_.hash_map_entry_set, "entrySet()");
    if (!entries) return {};
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return {};
    // A plain HashMap's entry set is a final JDK class whose toArray() copies
    // what its own iterator yields, so one toArray() gives exactly the
    // iterator's entries with two upcalls per entry fewer (hasNext, next).
    // A subclass may override entrySet() and whatever lies behind it, so it
    // is walked with the iterator it offers.
    LocalRef<jclass> map_class(env_, env_->GetObjectClass(map));
    const bool ok = env_->IsSameObject(map_class.get(), jdk_.hash_map)
                        ? add_snapshot(dict.get(), entries.get())
                        : add_iterated(dict.get(), entries.get());
    return ok ? std::move(dict) : PyRef();
  }

 private:
  // The non-null result of an object method that the map or a view of it
  // offers; a subclass may return null, which ends the walk with RuntimeError.
  LocalRef<jobject> call_for_object(jobject target, jmethodID method, const char* what) {
    LocalRef<jobject> result(env_, env_->CallObjectMethod(target, method));
    if (env_->ExceptionCheck()) return LocalRef<jobject>(env_, nullptr);
    if (!result) PyErr_Format(PyExc_RuntimeError, "ConvertJhmapToPydict: %s returned null", what);
    return result;
  }

  bool add_snapshot(PyObject* dict, jobject entries) {
    LocalRef<jobject> snapshot =
        call_for_object(entries, jdk_.set_to_array, "entrySet().toArray()");
    if (!snapshot) return false;
    auto array = static_cast<jobjectArray>(snapshot.get());
    const jsize count = env_->GetArrayLength(array);
    for (jsize i = 0; i < count; ++i) {
      LocalRef<jobject> entry(env_, env_->GetObjectArrayElement(array, i));
      if (env_->ExceptionCheck() || !add_entry(dict, entry.get())) return false;
    }
    return true;
  }

  bool add_iterated(PyObject* dict, jobject entries) {
    LocalRef<jobject> iterator =
        call_for_object(entries, jdk_.set_iterator, "entrySet().iterator()");
    if (!iterator) return false;
    for (;;) {
      const jboolean more = env_->CallBooleanMethod(iterator.get(), jdk_.iterator_has_next);
      if (env_->ExceptionCheck()) return false;
      if (!more) return true;
      LocalRef<jobject> entry(env_, env_->CallObjectMethod(iterator.get(), jdk_.iterator_next));
      if (env_->ExceptionCheck() || !add_entry(dict, entry.get())) return false;
    }
  }

  // Puts one entry into `dict`, or leaves it out (a null entry, a key that is
  // not a String, a value of another kind). False on failure.
  bool add_entry(PyObject* dict, jobject entry) {
    if (entry == nullptr) return true;
    LocalRef<jobject> key(env_, env_->CallObjectMethod(entry, jdk_.entry_get_key));
    if (env_->ExceptionCheck()) return false;
    if (!key || !env_->IsInstanceOf(key.get(), jdk_.string)) return true;
    LocalRef<jobject> value(env_, env_->CallObjectMethod(entry, jdk_.entry_get_value));
    if (env_->ExceptionCheck()) return false;
    PyRef py_value;
    if (!convert_value(value.get(), &py_value)) return false;
    if (!py_value) return true;
    PyRef py_key = read_java_string(env_, static_cast<jstring>(key.get()), units_);
    if (!py_key) return false;
    // The dict takes references of its own; ours drop at scope exit.
    return PyDict_SetItem(dict, py_key.get(), py_value.get()) == 0;
  }

  // Sets *out to a new reference to the value's Python counterpart (None for
  // null), or leaves it empty for a kind that does not convert. The nine
  // classes are final or primitive arrays, so class identity is the exact
  // kind. False on failure.
  bool convert_value(jobject value, PyRef* out) {
    if (value == nullptr) {
      *out = PyRef::borrow(Py_None);
      return true;
    }
    LocalRef<jclass> cls(env_, env_->GetObjectClass(value));
    auto is = [&](jclass kind) { return env_->IsSameObject(cls.get(), kind); };
    if (is(jdk_.integer)) {
      const jint number = env_->CallIntMethod(value, jdk_.integer_int_value);
      if (env_->ExceptionCheck()) return false;
      *out = PyRef::steal(PyLong_FromLong(number));
    } else if (is(jdk_.double_)) {
      const jdouble number = env_->CallDoubleMethod(value, jdk_.double_double_value);
      if (env_->ExceptionCheck()) return false;
      *out = PyRef::steal(PyFloat_FromDouble(number));
    } else if (is(jdk_.string)) {
      *out = read_java_string(env_, static_cast<jstring>(value), units_);
    } else if (is(jdk_.boolean)) {
      const jboolean flag = env_->CallBooleanMethod(value, jdk_.boolean_boolean_value);
      if (env_->ExceptionCheck()) return false;
      *out = PyRef::steal(PyBool_FromLong(flag != JNI_FALSE));
    } else if (is(jdk_.character)) {
      const jchar unit =
          env_->CallCharMethod(value, jdk_.character_char_value);  // unsigned: 0 to 65535
      if (env_->ExceptionCheck()) return false;
      *out = PyRef::steal(PyLong_FromLong(unit));
    } else if (is(jdk_.double_array)) {
      *out = convert_array<Primitive::double_>(env_, static_cast<jdoubleArray>(value), doubles_);
    } else if (is(jdk_.int_array)) {
      *out = convert_array<Primitive::int_>(env_, static_cast<jintArray>(value), ints_);
    } else if (is(jdk_.double_matrix)) {
      *out = convert_matrix<Primitive::double_>(env_, static_cast<jobjectArray>(value), doubles_);
    } else if (is(jdk_.int_matrix)) {
      *out = convert_matrix<Primitive::int_>(env_, static_cast<jobjectArray>(value), ints_);
    } else {
      return true;  // left out
    }
    return static_cast<bool>(*out);
  }

  JNIEnv* env_;
  const JdkClasses& jdk_;
  RegionBuffer<jchar> units_;
  RegionBuffer<jdouble> doubles_;
  RegionBuffer<jint> ints_;
};

// toString() of a throwable, as a new str; empty (with nothing pending on
// either side) when toString() itself fails or returns null.
PyRef describe(JNIEnv* env, jthrowable thrown) {
  const JdkClasses* jdk = jdk_classes(env);
  if (jdk == nullptr) {
    env->ExceptionClear();
    return {};
  }
  LocalRef<jstring> text(
      env, static_cast<jstring>(env->CallObjectMethod(thrown, jdk->object_to_string)));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return {};
  }
  if (!text) return {};
  RegionBuffer<jchar> units;
  PyRef message = read_java_string(env, text.get(), units);
  if (!message) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    PyErr_Clear();
  }
  return message;
}

// Ends a failed conversion: a pending Java exception is cleared and raised as
// RuntimeError carrying its toString(); otherwise the Python error already set
// stays. Returns nullptr for the caller to return.
PyObject* fail(JNIEnv* env) {
  if (!env->ExceptionCheck()) return nullptr;
  LocalRef<jthrowable> thrown(env, env->ExceptionOccurred());
  env->ExceptionClear();
  PyRef message = describe(env, thrown.get());
  if (message) {
    PyErr_SetObject(PyExc_RuntimeError, message.get());
  } else {
    PyErr_SetString(PyExc_RuntimeError, "a Java exception was thrown and its toString() failed");
  }
  return nullptr;
}

// A new list of lists of floats from a non-null array that must be a double[][].
PyRef convert_double_matrix(JNIEnv* env, const JdkClasses& jdk, jobjectArray matrix) {
  if (!env->IsInstanceOf(matrix, jdk.double_matrix)) {
    PyErr_SetString(PyExc_TypeError, "ConvertJdarrToPydarr: the array is not a double[][]");
    return {};
  }
  RegionBuffer<jdouble> elements;
  return convert_matrix<Primitive::double_>(env, matrix, elements);
}

// The frame of an exported conversion: a null input raises TypeError with
// `null_message`; otherwise convert(jdk) runs inside a local frame of its own and
// its pending Java exception, if any, becomes the Python error. Returns a new
// reference or nullptr with a Python error set, and no Java exception pending.
template <typename Convert>
PyObject* run_conversion(JNIEnv* env, jobject input, const char* null_message, Convert convert) {
  if (input == nullptr) {
    PyErr_SetString(PyExc_TypeError, null_message);
    return nullptr;
  }
  LocalFrame frame(env, kLocalCapacity);
  if (!frame.ok()) return fail(env);
  const JdkClasses* jdk = jdk_classes(env);
  if (jdk == nullptr) return fail(env);
  PyRef result = convert(*jdk);  // its references are gone before fail() runs
  return result ? result.release() : fail(env);
}

}  // namespace
}  // namespace xanpy

PyObject* ConvertJhmapToPydict(JNIEnv* env, jobject map) {
  return xanpy::run_conversion(
      env, map, "ConvertJhmapToPydict: the map is null",
      [&](const xanpy::JdkClasses& jdk) { return xanpy::MapConverter(env, jdk).convert(map); });
}

PyObject* ConvertJdarrToPydarr(JNIEnv* env, jobjectArray matrix) {
  return xanpy::run_conversion(
      env, matrix, "ConvertJdarrToPydarr: the array is null",
      [&](const xanpy::JdkClasses& jdk) { return xanpy::convert_double_matrix(env, jdk, matrix); });
}
