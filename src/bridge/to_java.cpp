// Python -> Java: a dict becomes a java.util.HashMap, value by value.
//
// Everything here runs on the caller's thread with the interpreter lock held.
// No Python code runs and no Python reference count changes: every PyObject*
// is borrowed from the dict or list holding it, and the dict cannot change
// during the walk. Classes and method IDs are looked up once per top-level call
// and die with it.
#include <Python.h>
#include <jni.h>

#include <limits>
#include <new>
#include <vector>

#include "jni/class_lookup.h"
#include "jni/local_frame.h"
#include "jni/local_ref.h"
#include "xanpy.h"

namespace {

using xanpy::LocalRef;

// Maps nest at most this deep below the top-level one. Past it the nested dict
// becomes a null value under its key. The bound keeps the open JNI references,
// and the depth that Java's own recursive code (equals, hashCode, toString) must
// walk, modest.
constexpr size_t kMaxMapNesting = 1000;

// Local references alive at once besides the open maps: the five classes, the
// top-level map, and per entry a key, a value, put's result, a row and an element.
constexpr jint kBaseLocalRefs = 16;
// Each open nested map holds two: the map and its key in the parent map.
constexpr jint kLocalRefsPerLevel = 2;

constexpr Py_ssize_t kMaxJavaLength = std::numeric_limits<jsize>::max();

// A dict whose map is being filled.
struct OpenMap {
  PyObject* dict;         // borrowed from its parent dict (the top one: from the caller)
  Py_ssize_t position;    // PyDict_Next's cursor
  LocalRef<jobject> map;  // the HashMap being filled
  LocalRef<jstring> key;  // where `map` goes in the parent map; empty for the top map
};

// One top-level conversion. After any JNI call that threw, failed_ is set and
// every function returns an empty result at once, making no further JNI call
// but DeleteLocalRef.
class Converter {
 public:
  explicit Converter(JNIEnv* env) noexcept : env_(env) {}

  // Looks the classes and method IDs up. False with a Java exception pending.
  bool look_up();

  // The HashMap for `dict` (borrowed; a non-dict gives an empty map), or an
  // empty LocalRef with a Java exception pending.
  LocalRef<jobject> convert_dict(PyObject* dict);

 private:
  // Sets failed_ when the JNI call just made threw; returns failed_.
  bool threw() {
    if (env_->ExceptionCheck()) failed_ = true;
    return failed_;
  }


  template <typename... Args>
  LocalRef<jobject> new_object(jclass cls, jmethodID constructor, Args... args) {
    LocalRef<jobject> object(env_, env_->NewObject(cls, constructor, args...));
    threw();
    return object;
  }

  // A new String of the str's UTF-16 code units, or empty (text too long for
  // Java, or a legacy str that cannot be readied: its MemoryError is cleared).
  LocalRef<jstring> new_string(PyObject* text);
  // The value converter for anything but a dict that the walk opens.
  LocalRef<jobject> convert_value(PyObject* value);
  // Double[] or Double[][] by the list's shape, or empty.
  LocalRef<jobject> convert_list(PyObject* list);
  // The float-list converter: a Double[] with one Double per item, or empty
  // when `list` is not a list or holds an item that is not a float.
  LocalRef<jobject> convert_float_list(PyObject* list);
  // Whether `dict`, a value of path.back(), gets a map of its own: not when it
  // closes a cycle or lies past the nesting bound.
  bool may_open(const std::vector<OpenMap>& path, PyObject* dict);
  bool put(jobject map, jstring key, jobject value);

  JNIEnv* env_;
  bool failed_ = false;
  size_t ensured_levels_ = 0;
  std::vector<jchar> units_;  // UTF-16 of the str being converted, reused

  LocalRef<jclass> hash_map_{env_, nullptr};
  LocalRef<jclass> boolean_{env_, nullptr};
  LocalRef<jclass> long_{env_, nullptr};
  LocalRef<jclass> double_{env_, nullptr};
  LocalRef<jclass> double_array_{env_, nullptr};
  jmethodID hash_map_init_ = nullptr;
  jmethodID hash_map_put_ = nullptr;
  jmethodID boolean_init_ = nullptr;
  jmethodID long_init_ = nullptr;
  jmethodID double_init_ = nullptr;
};

bool Converter::look_up() {
  const bool found =
      find_class(env_, "java/util/HashMap", &hash_map_) &&
      find_method(env_, hash_map_, "<init>", "()V", &hash_map_init_) &&
      find_method(env_, hash_map_, "put",
                  "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;", &hash_map_put_) &&
      find_class(env_, "java/lang/Boolean", &boolean_) &&
      find_method(env_, boolean_, "<init>", "(Z)V", &boolean_init_) &&
      find_class(env_, "java/lang/Long", &long_) &&
      find_method(env_, long_, "<init>", "(J)V", &long_init_) &&
      find_class(env_, "java/lang/Double", &double_) &&
      find_method(env_, double_, "<init>", "(D)V", &double_init_) &&
      find_class(env_, "[Ljava/lang/Double;", &double_array_);
  if (!found) failed_ = true;
  return found;
}

LocalRef<jstring> Converter::new_string(PyObject* text) {
  LocalRef<jstring> result(env_, nullptr);
  if (PyUnicode_READY(text) != 0) {
    PyErr_Clear();
    return result;
  }
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  const void* data = PyUnicode_DATA(text);
  const jchar* units = nullptr;
  Py_ssize_t count = length;
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_2BYTE_KIND:
      // UCS-2 code points are UTF-16 code units as they stand, lone surrogates too.
      units = static_cast<const jchar*>(data);
      break;
    case PyUnicode_1BYTE_KIND: {
      if (length > kMaxJavaLength) return result;
      const auto* latin1 = static_cast<const Py_UCS1*>(data);
      units_.resize(static_cast<size_t>(length));
      for (Py_ssize_t i = 0; i < length; ++i) units_[i] = latin1[i];
      units = units_.data();
      break;
    }
    default: {  // PyUnicode_4BYTE_KIND
      const auto* code_points = static_cast<const Py_UCS4*>(data);
      for (Py_ssize_t i = 0; i < length; ++i) count += code_points[i] > 0xFFFF;
      if (count > kMaxJavaLength) return result;
      units_.resize(static_cast<size_t>(count));
      size_t at = 0;
      for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = code_points[i];
        if (c > 0xFFFF) {
          units_[at++] = static_cast<jchar>(0xD800 + ((c - 0x10000) >> 10));
          units_[at++] = static_cast<jchar>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
          units_[at++] = static_cast<jchar>(c);
        }
      }
      units = units_.data();
      break;
    }
  }
  if (count > kMaxJavaLength) return result;
  static const jchar no_units[1] = {0};
  result.reset(env_->NewString(count == 0 ? no_units : units, static_cast<jsize>(count)));
  threw();
  return result;
}

LocalRef<jobject> Converter::convert_value(PyObject* value) {
  // bool before int: a bool is an int to the interpreter.
  if (PyBool_Check(value)) {
    return new_object(boolean_.get(), boolean_init_, static_cast<jboolean>(value == Py_True));
  }
  if (PyLong_Check(value)) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    // Outside 64 bits there is no Long; the overflow sets no Python error.
    if (overflow != 0) return LocalRef<jobject>(env_, nullptr);
    return new_object(long_.get(), long_init_, static_cast<jlong>(number));
  }
  if (PyFloat_Check(value)) {
    return new_object(double_.get(), double_init_, static_cast<jdouble>(PyFloat_AS_DOUBLE(value)));
  }
  if (PyUnicode_Check(value)) return LocalRef<jobject>(env_, new_string(value).release());
  if (PyList_Check(value)) return convert_list(value);
  // None, tuples, everything else; and a dict here is one the walk did not
  // open (a cycle or past the bound).
  return LocalRef<jobject>(env_, nullptr);
}

LocalRef<jobject> Converter::convert_list(PyObject* list) {
  const Py_ssize_t length = PyList_GET_SIZE(list);
  // Only the first item decides the shape; an empty list is an empty Double[].
  if (length == 0 || !PyList_Check(PyList_GET_ITEM(list, 0))) return convert_float_list(list);
  LocalRef<jobject> none(env_, nullptr);
  if (length > kMaxJavaLength) return none;
  const auto rows_length = static_cast<jsize>(length);
  LocalRef<jobject> rows(env_, env_->NewObjectArray(rows_length, double_array_.get(), nullptr));
  if (threw()) return none;
  for (jsize i = 0; i < rows_length; ++i) {
    LocalRef<jobject> row = convert_float_list(PyList_GET_ITEM(list, i));
    if (!row) return none;  // not a float list, or Java failed
    env_->SetObjectArrayElement(static_cast<jobjectArray>(rows.get()), i, row.get());
    if (threw()) return none;
  }
  return rows;
}

LocalRef<jobject> Converter::convert_float_list(PyObject* list) {
  LocalRef<jobject> none(env_, nullptr);
  if (!PyList_Check(list)) return none;
  const Py_ssize_t length = PyList_GET_SIZE(list);
  if (length > kMaxJavaLength) return none;
  const auto array_length = static_cast<jsize>(length);
  LocalRef<jobject> array(env_, env_->NewObjectArray(array_length, double_.get(), nullptr));
  if (threw()) return none;
  for (jsize i = 0; i < array_length; ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    // Ints and bools are not floats here.
    if (!PyFloat_Check(item)) return none;
    LocalRef<jobject> element = convert_value(item);
    if (failed_) return none;
    env_->SetObjectArrayElement(static_cast<jobjectArray>(array.get()), i, element.get());
    if (threw()) return none;
  }
  return array;
}

bool Converter::may_open(const std::vector<OpenMap>& path, PyObject* dict) {
  if (path.size() > kMaxMapNesting) return false;
  // Only the dicts being converted count: one reached twice without a cycle
  // converts in full each time.
  for (const OpenMap& open : path) {
    if (open.dict == dict) return false;
  }
  if (path.size() > ensured_levels_) {
    const jint status = env_->EnsureLocalCapacity(
        kBaseLocalRefs + kLocalRefsPerLevel * static_cast<jint>(path.size()));
    if (threw() || status != JNI_OK) return false;
    ensured_levels_ = path.size();
  }
  return true;
}

bool Converter::put(jobject map, jstring key, jobject value) {
  LocalRef<jobject> previous(env_, env_->CallObjectMethod(map, hash_map_put_, key, value));
  return !threw();
}

LocalRef<jobject> Converter::convert_dict(PyObject* dict) {
  LocalRef<jobject> none(env_, nullptr);
  std::vector<OpenMap> path;
  path.push_back(
      OpenMap{dict, 0, new_object(hash_map_.get(), hash_map_init_), LocalRef<jstring>(env_, nullptr)});
  if (failed_) return none;
  // Depth first without recursion, so no caller's stack is too small for a
  // deep dict: path holds the dicts being converted, outermost first.
  for (;;) {
    OpenMap& open = path.back();
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    if (PyDict_Next(open.dict, &open.position, &key, &value) == 0) {
      if (path.size() == 1) return std::move(open.map);
      OpenMap done = std::move(open);
      path.pop_back();
      if (!put(path.back().map.get(), done.key.get(), done.map.get())) return none;
      continue;
    }
    if (!PyUnicode_Check(key)) continue;  // no String for it: the entry is left out
    LocalRef<jstring> java_key = new_string(key);
    if (failed_) return none;
    if (!java_key) continue;
    if (PyDict_Check(value) && may_open(path, value)) {
      LocalRef<jobject> map = new_object(hash_map_.get(), hash_map_init_);
      if (failed_) return none;
      path.push_back(OpenMap{value, 0, std::move(map), std::move(java_key)});
      continue;
    }
    if (failed_) return none;  // may_open's EnsureLocalCapacity threw
    LocalRef<jobject> java_value = convert_value(value);
    if (failed_ || !put(open.map.get(), java_key.get(), java_value.get())) return none;
  }
}

// Leaves an OutOfMemoryError pending for native memory that ran out.
void throw_out_of_memory(JNIEnv* env) {
  LocalRef<jclass> error(env, env->FindClass("java/lang/OutOfMemoryError"));
  if (env->ExceptionCheck()) return;
  env->ThrowNew(error.get(), "native memory for ConvertPydictToJhmap");
}

}  // namespace

jobject ConvertPydictToJhmap(JNIEnv* env, PyObject* dict) {
  try {
    // The conversion's references live in a frame of its own, whatever the
    // caller's frame holds; popping it frees them on every path.
    xanpy::LocalFrame frame(env, kBaseLocalRefs);
    if (!frame.ok()) return nullptr;
    jobject map = nullptr;
    {
      // Gone, with its references, before the frame is popped.
      Converter converter(env);
      if (converter.look_up()) map = converter.convert_dict(dict).release();
    }
    if (map == nullptr) return nullptr;
    return frame.pop(map);
  } catch (const std::bad_alloc&) {
    // Our own buffers; every JNI reference was freed while unwinding.
    throw_out_of_memory(env);
    return nullptr;
  }
}
