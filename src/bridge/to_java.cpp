// SPDX-License-Identifier: Apache-2.0
// Python -> Java: a dict becomes a java.util.HashMap, value by value.
//
// Everything here runs on the caller's thread with the interpreter lock held.
// No Python code runs and no Python reference count changes: every PyObject*
// is borrowed from the dict or list holding it, and the dict cannot change
// during the walk. Classes and method IDs come from the JDK table, looked up
// once per JVM (jni/jdk_classes.h).
#include <Python.h>
#include <jni.h>

#include <limits>
#include <new>
#include <unordered_map>
#include <vector>

#include "bridge/text.h"
#include "jni/jdk_classes.h"
#include "jni/local_frame.h"
#include "jni/local_ref.h"
#include "jni/object_store.h"
#include "xanpy.h"

namespace {

using xanpy::JdkClasses;
using xanpy::LocalRef;

// Maps nest at most this deep below the top-level one. Past it the nested dict
// becomes a null value under its key. The bound keeps the open JNI references,
// and the depth that Java's own recursive code (equals, hashCode, toString) must
// walk, modest.
constexpr size_t kMaxMapNesting = 1000;

// Local references alive at once besides the open maps and the kept ones: the
// top-level map, and per entry a key, a value, put's result, a row and an
// element.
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
  Converter(JNIEnv* env, const JdkClasses& jdk) noexcept
      : env_(env), jdk_(jdk), converted_maps_(env, jdk.object) {}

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
  // when `list` is not a float list. is_float_list must hold for it.
  LocalRef<jobject> convert_float_list(PyObject* list);
  // Whether `dict`, a value of path.back(), gets a map of its own: not when it
  // closes a cycle or lies past the nesting bound.
  bool may_open(const std::vector<OpenMap>& path, PyObject* dict);
  // Room for the local references the open maps and the kept ones hold.
  bool ensure_room(size_t levels);
  // Keeps the finished map of a dict that other references may reach again.
  // `levels`: the maps open meanwhile.
  bool keep_if_shared(const OpenMap& done, size_t levels);
  bool put(jobject map, jstring key, jobject value);

  JNIEnv* env_;
  const JdkClasses& jdk_;
  bool failed_ = false;
  jint ensured_ = 0;
  std::vector<jchar> units_;  // UTF-16 of the str being converted, reused
  // The maps of finished dicts that may be shared: each distinct dict
  // converts once per call, and where it is shared so is its map.
  xanpy::ObjectStore converted_maps_;
  std::unordered_map<PyObject*, jsize> converted_slots_;
};

LocalRef<jstring> Converter::new_string(PyObject* text) {
  LocalRef<jstring> result(env_, nullptr);
  const jchar* units = nullptr;
  jsize count = 0;
  switch (xanpy::utf16_of(text, units_, &units, &count)) {
    case xanpy::Utf16Status::not_ready: PyErr_Clear(); return result;
    case xanpy::Utf16Status::too_long: return result;
    case xanpy::Utf16Status::ok: break;
  }
  result.reset(xanpy::new_java_string(env_, units, count));
  threw();
  return result;
}

LocalRef<jobject> Converter::convert_value(PyObject* value) {
  // bool before int: a bool is an int to the interpreter.
  if (PyBool_Check(value)) {
    return new_object(jdk_.boolean, jdk_.boolean_init, static_cast<jboolean>(value == Py_True));
  }
  if (PyLong_Check(value)) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    // Outside 64 bits there is no Long; the overflow sets no Python error.
    if (overflow != 0) return LocalRef<jobject>(env_, nullptr);
    return new_object(jdk_.long_, jdk_.long_init, static_cast<jlong>(number));
  }
  if (PyFloat_Check(value)) {
    return new_object(jdk_.double_, jdk_.double_init,
                      static_cast<jdouble>(PyFloat_AS_DOUBLE(value)));
  }
  if (PyUnicode_Check(value)) return LocalRef<jobject>(env_, new_string(value).release());
  if (PyList_Check(value)) return convert_list(value);
  // None, tuples, everything else; and a dict here is one the walk did not
  // open (a cycle or past the bound).
  return LocalRef<jobject>(env_, nullptr);
}

// Whether `list` is a list whose items are all floats (ints and bools are not).
bool is_float_list(PyObject* list) {
  if (!PyList_Check(list)) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    if (!PyFloat_Check(PyList_GET_ITEM(list, i))) return false;
  }
  return PyList_GET_SIZE(list) <= kMaxJavaLength;
}

LocalRef<jobject> Converter::convert_list(PyObject* list) {
  LocalRef<jobject> none(env_, nullptr);
  const Py_ssize_t length = PyList_GET_SIZE(list);
  // Only the first item decides the shape; an empty list is an empty Double[].
  // The whole shape is checked before any array is made, so a list that fits
  // none costs no Java memory.
  if (length == 0 || !PyList_Check(PyList_GET_ITEM(list, 0))) {
    return is_float_list(list) ? convert_float_list(list) : std::move(none);
  }
  if (length > kMaxJavaLength) return none;
  for (Py_ssize_t i = 0; i < length; ++i) {
    if (!is_float_list(PyList_GET_ITEM(list, i))) return none;
  }
  const auto rows_length = static_cast<jsize>(length);
  LocalRef<jobject> rows(env_, env_->NewObjectArray(rows_length, jdk_.boxed_double_array, nullptr));
  if (threw()) return none;
  for (jsize i = 0; i < rows_length; ++i) {
    LocalRef<jobject> row = convert_float_list(PyList_GET_ITEM(list, i));
    if (!row) return none;  // Java failed
    env_->SetObjectArrayElement(static_cast<jobjectArray>(rows.get()), i, row.get());
    if (threw()) return none;
  }
  return rows;
}

LocalRef<jobject> Converter::convert_float_list(PyObject* list) {
  LocalRef<jobject> none(env_, nullptr);
  const auto array_length = static_cast<jsize>(PyList_GET_SIZE(list));
  LocalRef<jobject> array(env_, env_->NewObjectArray(array_length, jdk_.double_, nullptr));
  if (threw()) return none;
  for (jsize i = 0; i < array_length; ++i) {
    LocalRef<jobject> element = convert_value(PyList_GET_ITEM(list, i));
    if (failed_) return none;
    env_->SetObjectArrayElement(static_cast<jobjectArray>(array.get()), i, element.get());
    if (threw()) return none;
  }
  return array;
}

bool Converter::may_open(const std::vector<OpenMap>& path, PyObject* dict) {
  if (path.size() > kMaxMapNesting) return false;
  for (const OpenMap& open : path) {
    if (open.dict == dict) return false;
  }
  return ensure_room(path.size() + 1);
}

bool Converter::ensure_room(size_t levels) {
  const jint needed = kBaseLocalRefs + kLocalRefsPerLevel * static_cast<jint>(levels) +
                      converted_maps_.references();
  if (needed <= ensured_) return true;
  const jint status = env_->EnsureLocalCapacity(needed);
  if (threw() || status != JNI_OK) return false;
  ensured_ = needed;
  return true;
}

bool Converter::keep_if_shared(const OpenMap& done, size_t levels) {
  // A dict that only its parent refers to is reached once; any other may be
  // reached again (no Python code runs, so the counts stand still).
  if (Py_REFCNT(done.dict) <= 1) return true;
  const jsize slot = converted_maps_.add(done.map.get());
  if (threw()) return false;
  converted_slots_.emplace(done.dict, slot);
  return ensure_room(levels);
}

bool Converter::put(jobject map, jstring key, jobject value) {
  LocalRef<jobject> previous(env_, env_->CallObjectMethod(map, jdk_.hash_map_put, key, value));
  return !threw();
}

LocalRef<jobject> Converter::convert_dict(PyObject* dict) {
  LocalRef<jobject> none(env_, nullptr);
  std::vector<OpenMap> path;
  path.push_back(OpenMap{dict, 0, new_object(jdk_.hash_map, jdk_.hash_map_init),
                         LocalRef<jstring>(env_, nullptr)});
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
      if (!put(path.back().map.get(), done.key.get(), done.map.get()) ||
          !keep_if_shared(done, path.size())) {
        return none;
      }
      continue;
    }
    if (!PyUnicode_Check(key)) continue;  // no String for it: the entry is left out
    LocalRef<jstring> java_key = new_string(key);
    if (failed_) return none;
    if (!java_key) continue;
    if (PyDict_Check(value)) {
      auto converted = converted_slots_.find(value);
      if (converted != converted_slots_.end()) {
        LocalRef<jobject> map = converted_maps_.get(converted->second);
        if (threw() || !put(open.map.get(), java_key.get(), map.get())) return none;
        continue;
      }
      if (may_open(path, value)) {
        LocalRef<jobject> map = new_object(jdk_.hash_map, jdk_.hash_map_init);
        if (failed_) return none;
        path.push_back(OpenMap{value, 0, std::move(map), std::move(java_key)});
        continue;
      }
    }
    if (failed_) return none;  // may_open's EnsureLocalCapacity threw
    LocalRef<jobject> java_value = convert_value(value);
    if (failed_ || !put(open.map.get(), java_key.get(), java_value.get())) return none;
  }
}

// Leaves an OutOfMemoryError pending for native memory that ran out.
void throw_out_of_memory(JNIEnv* env) {
  const JdkClasses* jdk = xanpy::jdk_classes(env);
  if (jdk != nullptr && !env->ExceptionCheck()) {
    env->ThrowNew(jdk->out_of_memory_error, "native memory for ConvertPydictToJhmap");
  }
}

}  // namespace

jobject ConvertPydictToJhmap(JNIEnv* env, PyObject* dict) {
  try {
    // The conversion's references live in a frame of its own, whatever the
    // caller's frame holds; popping it frees them on every path.
    xanpy::LocalFrame frame(env, kBaseLocalRefs);
    if (!frame.ok()) return nullptr;
    const JdkClasses* jdk = xanpy::jdk_classes(env);
    if (jdk == nullptr) return nullptr;
    jobject map = nullptr;
    {
      // Gone, with its references, before the frame is popped.
      Converter converter(env, *jdk);
      map = converter.convert_dict(dict).release();
    }
    if (map == nullptr) return nullptr;
    return frame.pop(map);
  } catch (const std::bad_alloc&) {
    // Our own buffers; every JNI reference was freed while unwinding.
    throw_out_of_memory(env);
    return nullptr;
  }
}
