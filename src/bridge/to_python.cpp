// Java -> Python: a java.util.HashMap into a dict, a double[][] into a list of
// lists of floats.
//
// Every function here runs on the thread that owns `env` and holds the
// interpreter lock. Nothing outlives a call: classes and method IDs are looked
// up on entry and their references deleted on return. A function that fails
// returns an empty PyRef (or false) with either a Java exception pending or a
// Python error set, never both; the exported functions turn the pending Java
// exception into a Python error before they return.
#include <Python.h>
#include <jni.h>

#include <utility>

#include "jni/class_lookup.h"
#include "jni/local_frame.h"
#include "jni/local_ref.h"
#include "jni/region_buffer.h"
#include "py/py_ref.h"
#include "xanpy.h"

namespace xanpy {
namespace {

constexpr bool is_high_surrogate(Py_UCS4 unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool is_low_surrogate(Py_UCS4 unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Calls `visit` with each code point of the UTF-16 units: a high surrogate
// followed by a low one is one code point; any other surrogate stands for
// itself, as Python keeps a lone surrogate. A leading U+FEFF or U+FFFE is text.
template <typename Visit>
void for_each_code_point(const jchar* units, jsize length, Visit visit) {
  for (jsize i = 0; i < length; ++i) {
    Py_UCS4 code_point = units[i];
    if (is_high_surrogate(code_point) && i + 1 < length && is_low_surrogate(units[i + 1])) {
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    visit(code_point);
  }
}

// A new str of exactly these UTF-16 units, built directly rather than through
// a codec: no error handler is looked up, so a failed allocation is always a
// MemoryError. Empty with a Python error set.
PyRef str_from_utf16(const jchar* units, jsize length) {
  Py_ssize_t count = 0;
  Py_UCS4 max_char = 0;
  for_each_code_point(units, length, [&](Py_UCS4 code_point) {
    ++count;
    if (code_point > max_char) max_char = code_point;
  });
  PyRef str = PyRef::steal(PyUnicode_New(count, max_char));
  if (!str) return {};
  const int kind = PyUnicode_KIND(str.get());
  void* data = PyUnicode_DATA(str.get());
  Py_ssize_t index = 0;
  for_each_code_point(units, length,
                      [&](Py_UCS4 code_point) { PyUnicode_WRITE(kind, data, index++, code_point); });
  return str;
}

// Local references one call holds at most: about sixteen for the set-up and
// five for the entry and matrix row in hand. A native method is promised only
// sixteen, so each call pushes a frame of its own.
constexpr jint kLocalCapacity = 32;

// Sets MemoryError and gives the empty result that reports it.
PyRef no_memory() {
  PyErr_NoMemory();
  return {};
}

// A new str with exactly the UTF-16 code units of `text` (a non-null
// String): U+0000, surrogate pairs (one code point each) and lone surrogates
// included. Empty with a Java exception pending or a Python error set.
PyRef convert_string(JNIEnv* env, jstring text, RegionBuffer<jchar>& units) {
  const jsize length = env->GetStringLength(text);
  jchar* data = units.reserve(length);
  if (data == nullptr) return no_memory();
  env->GetStringRegion(text, 0, length, data);
  if (env->ExceptionCheck()) return {};
  return str_from_utf16(data, length);
}

void get_region(JNIEnv* env, jdoubleArray array, jsize length, jdouble* out) {
  env->GetDoubleArrayRegion(array, 0, length, out);
}
void get_region(JNIEnv* env, jintArray array, jsize length, jint* out) {
  env->GetIntArrayRegion(array, 0, length, out);
}
PyObject* new_item(jdouble value) { return PyFloat_FromDouble(value); }
PyObject* new_item(jint value) { return PyLong_FromLong(value); }

// A new list of float (double[]) or int (int[]) from a non-null array, read
// with one region request.
template <typename Array, typename T>
PyRef convert_array(JNIEnv* env, Array array, RegionBuffer<T>& elements) {
  const jsize length = env->GetArrayLength(array);
  T* data = elements.reserve(length);
  if (data == nullptr) return no_memory();
  get_region(env, array, length, data);
  if (env->ExceptionCheck()) return {};
  PyRef list = PyRef::steal(PyList_New(length));
  if (!list) return {};
  for (jsize i = 0; i < length; ++i) {
    PyObject* item = new_item(data[i]);  // new reference, stolen by the list
    if (item == nullptr) return {};      // the list frees what it holds
    PyList_SET_ITEM(list.get(), i, item);
  }
  return list;
}

// A new list with one list per row of a non-null double[][] (Row =
// jdoubleArray) or int[][] (Row = jintArray), in row order; a null row gives
// None. One row reference is alive at a time.
template <typename Row, typename T>
PyRef convert_matrix(JNIEnv* env, jobjectArray matrix, RegionBuffer<T>& elements) {
  const jsize rows = env->GetArrayLength(matrix);
  PyRef outer = PyRef::steal(PyList_New(rows));
  if (!outer) return {};
  for (jsize i = 0; i < rows; ++i) {
    LocalRef<Row> row(env, static_cast<Row>(env->GetObjectArrayElement(matrix, i)));
    if (env->ExceptionCheck()) return {};
    PyRef inner = row ? convert_array(env, row.get(), elements) : PyRef::borrow(Py_None);
    if (!inner) return {};
    PyList_SET_ITEM(outer.get(), i, inner.release());
  }
  return outer;
}

// A map walk: the classes and method IDs it needs, looked up once when it
// starts, and the buffers that string and array reads reuse. Lives for one
// call of ConvertJhmapToPydict; its references die with it.
class MapConverter {
 public:
  explicit MapConverter(JNIEnv* env) noexcept : env_(env) {}

  // A new dict from a non-null map, or empty on failure (a Java exception
  // pending or a Python error set).
  PyRef convert(jobject map) {
    if (!look_up()) return {};
    if (!env_->IsInstanceOf(map, hash_map_.get())) {
      PyErr_SetString(PyExc_TypeError, "ConvertJhmapToPydict: the map is not a java.util.HashMap");
      return {};
    }
    LocalRef<jobject> entries = call_for_object(map, entry_set_, "entrySet()");
    if (!entries) return {};
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return {};
    // A plain HashMap's entry set is a final JDK class whose toArray() copies
    // what its own iterator yields, so one toArray() gives exactly the
    // iterator's entries with two upcalls per entry fewer (hasNext, next).
    // A subclass may override entrySet() and whatever lies behind it, so it
    // is walked with the iterator it offers.
    LocalRef<jclass> map_class(env_, env_->GetObjectClass(map));
    const bool ok = env_->IsSameObject(map_class.get(), hash_map_.get())
                        ? add_snapshot(dict.get(), entries.get())
                        : add_iterated(dict.get(), entries.get());
    return ok ? std::move(dict) : PyRef();
  }

 private:
  bool look_up() {
    return find_class(env_, "java/util/HashMap", &hash_map_) &&
           find_method(env_, hash_map_, "entrySet", "()Ljava/util/Set;", &entry_set_) &&
           find_class(env_, "java/util/Set", &set_) &&
           find_method(env_, set_, "iterator", "()Ljava/util/Iterator;", &iterator_method_) &&
           find_method(env_, set_, "toArray", "()[Ljava/lang/Object;", &to_array_) &&
           find_class(env_, "java/util/Iterator", &iterator_) &&
           find_method(env_, iterator_, "hasNext", "()Z", &has_next_) &&
           find_method(env_, iterator_, "next", "()Ljava/lang/Object;", &next_) &&
           find_class(env_, "java/util/Map$Entry", &entry_) &&
           find_method(env_, entry_, "getKey", "()Ljava/lang/Object;", &get_key_) &&
           find_method(env_, entry_, "getValue", "()Ljava/lang/Object;", &get_value_) &&
           find_class(env_, "java/lang/Integer", &integer_) &&
           find_method(env_, integer_, "intValue", "()I", &int_value_) &&
           find_class(env_, "java/lang/Double", &double_) &&
           find_method(env_, double_, "doubleValue", "()D", &double_value_) &&
           find_class(env_, "java/lang/String", &string_) &&
           find_class(env_, "java/lang/Boolean", &boolean_) &&
           find_method(env_, boolean_, "booleanValue", "()Z", &boolean_value_) &&
           find_class(env_, "java/lang/Character", &character_) &&
           find_method(env_, character_, "charValue", "()C", &char_value_) &&
           find_class(env_, "[D", &double_array_) && find_class(env_, "[I", &int_array_) &&
           find_class(env_, "[[D", &double_matrix_) && find_class(env_, "[[I", &int_matrix_);
  }

  // The non-null result of an object method that the map or a view of it
  // offers; a subclass may return null, which ends the walk with RuntimeError.
  LocalRef<jobject> call_for_object(jobject target, jmethodID method, const char* what) {
    LocalRef<jobject> result(env_, env_->CallObjectMethod(target, method));
    if (env_->ExceptionCheck()) return LocalRef<jobject>(env_, nullptr);
    if (!result) PyErr_Format(PyExc_RuntimeError, "ConvertJhmapToPydict: %s returned null", what);
    return result;
  }

  bool add_snapshot(PyObject* dict, jobject entries) {
    LocalRef<jobject> snapshot = call_for_object(entries, to_array_, "entrySet().toArray()");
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
    LocalRef<jobject> iterator = call_for_object(entries, iterator_method_, "entrySet().iterator()");
    if (!iterator) return false;
    for (;;) {
      const jboolean more = env_->CallBooleanMethod(iterator.get(), has_next_);
      if (env_->ExceptionCheck()) return false;
      if (!more) return true;
      LocalRef<jobject> entry(env_, env_->CallObjectMethod(iterator.get(), next_));
      if (env_->ExceptionCheck() || !add_entry(dict, entry.get())) return false;
    }
  }

  // Puts one entry into `dict`, or leaves it out (a null entry, a key that is
  // not a String, a value of another kind). False on failure.
  bool add_entry(PyObject* dict, jobject entry) {
    if (entry == nullptr) return true;
    LocalRef<jobject> key(env_, env_->CallObjectMethod(entry, get_key_));
    if (env_->ExceptionCheck()) return false;
    if (!key || !env_->IsInstanceOf(key.get(), string_.get())) return true;
    LocalRef<jobject> value(env_, env_->CallObjectMethod(entry, get_value_));
    if (env_->ExceptionCheck()) return false;
    PyRef py_value;
    if (!convert_value(value.get(), &py_value)) return false;
    if (!py_value) return true;
    PyRef py_key = convert_string(env_, static_cast<jstring>(key.get()), units_);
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
    auto is = [&](const LocalRef<jclass>& kind) { return env_->IsSameObject(cls.get(), kind.get()); };
    if (is(integer_)) {
      const jint number = env_->CallIntMethod(value, int_value_);
      if (env_->ExceptionCheck()) return false;
      *out = PyRef::steal(PyLong_FromLong(number));
    } else if (is(double_)) {
      const jdouble number = env_->CallDoubleMethod(value, double_value_);
      if (env_->ExceptionCheck()) return false;
      *out = PyRef::steal(PyFloat_FromDouble(number));
    } else if (is(string_)) {
      *out = convert_string(env_, static_cast<jstring>(value), units_);
    } else if (is(boolean_)) {
      const jboolean flag = env_->CallBooleanMethod(value, boolean_value_);
      if (env_->ExceptionCheck()) return false;
      *out = PyRef::steal(PyBool_FromLong(flag != JNI_FALSE));
    } else if (is(character_)) {
      const jchar unit = env_->CallCharMethod(value, char_value_);  // unsigned: 0 to 65535
      if (env_->ExceptionCheck()) return false;
      *out = PyRef::steal(PyLong_FromLong(unit));
    } else if (is(double_array_)) {
      *out = convert_array(env_, static_cast<jdoubleArray>(value), doubles_);
    } else if (is(int_array_)) {
      *out = convert_array(env_, static_cast<jintArray>(value), ints_);
    } else if (is(double_matrix_)) {
      *out = convert_matrix<jdoubleArray>(env_, static_cast<jobjectArray>(value), doubles_);
    } else if (is(int_matrix_)) {
      *out = convert_matrix<jintArray>(env_, static_cast<jobjectArray>(value), ints_);
    } else {
      return true;  // left out
    }
    return static_cast<bool>(*out);
  }

  JNIEnv* env_;  // first: the references below are built with it
  LocalRef<jclass> hash_map_{env_, nullptr}, set_{env_, nullptr}, iterator_{env_, nullptr},
      entry_{env_, nullptr};
  LocalRef<jclass> integer_{env_, nullptr}, double_{env_, nullptr}, string_{env_, nullptr},
      boolean_{env_, nullptr}, character_{env_, nullptr};
  LocalRef<jclass> double_array_{env_, nullptr}, int_array_{env_, nullptr},
      double_matrix_{env_, nullptr}, int_matrix_{env_, nullptr};
  jmethodID entry_set_ = nullptr, iterator_method_ = nullptr, to_array_ = nullptr;
  jmethodID has_next_ = nullptr, next_ = nullptr, get_key_ = nullptr, get_value_ = nullptr;
  jmethodID int_value_ = nullptr, double_value_ = nullptr, boolean_value_ = nullptr,
            char_value_ = nullptr;
  RegionBuffer<jchar> units_;
  RegionBuffer<jdouble> doubles_;
  RegionBuffer<jint> ints_;
};

// toString() of a throwable, as a new str; empty (with nothing pending on
// either side) when toString() itself fails or returns null.
PyRef describe(JNIEnv* env, jthrowable thrown) {
  LocalRef<jclass> cls(env, env->GetObjectClass(thrown));
  jmethodID to_string = env->GetMethodID(cls.get(), "toString", "()Ljava/lang/String;");
  if (to_string == nullptr) {
    env->ExceptionClear();
    return {};
  }
  LocalRef<jstring> text(env, static_cast<jstring>(env->CallObjectMethod(thrown, to_string)));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return {};
  }
  if (!text) return {};
  RegionBuffer<jchar> units;
  PyRef message = convert_string(env, text.get(), units);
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
PyRef convert_double_matrix(JNIEnv* env, jobjectArray matrix) {
  LocalRef<jclass> double_matrix(env, env->FindClass("[[D"));
  if (!double_matrix) return {};
  if (!env->IsInstanceOf(matrix, double_matrix.get())) {
    PyErr_SetString(PyExc_TypeError, "ConvertJdarrToPydarr: the array is not a double[][]");
    return {};
  }
  RegionBuffer<jdouble> elements;
  return convert_matrix<jdoubleArray>(env, matrix, elements);
}

// The frame of an exported conversion: a null input raises TypeError with
// `null_message`; otherwise convert() runs inside a local frame of its own and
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
  PyRef result = convert();  // its references are gone before fail() runs
  return result ? result.release() : fail(env);
}

}  // namespace
}  // namespace xanpy

PyObject* ConvertJhmapToPydict(JNIEnv* env, jobject map) {
  return xanpy::run_conversion(env, map, "ConvertJhmapToPydict: the map is null",
                               [&] { return xanpy::MapConverter(env).convert(map); });
}

PyObject* ConvertJdarrToPydarr(JNIEnv* env, jobjectArray matrix) {
  return xanpy::run_conversion(env, matrix, "ConvertJdarrToPydarr: the array is null",
                               [&] { return xanpy::convert_double_matrix(env, matrix); });
}
