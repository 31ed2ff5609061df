// SPDX-License-Identifier: Apache-2.0
// Java -> Python by the value mapping (values.h).
//
// The walk keeps its own stack of open containers instead of recursing, so no
// caller's native stack is too small for a deep value. Every Java container
// it meets (map, collection, Object[]) is remembered by identity
// (System.identityHashCode, then IsSameObject) with what it became: met again,
// it gives the same Python object, or, while still open, a cycle. Primitive
// arrays, and T[][] of a primitive T, hold no container: they are copied where
// they are met, with no identity look-up. Everything runs on the caller's
// thread with the interpreter lock held; a failure returns at once with either
// the Java exception pending or the Python error set, never both.
#include <Python.h>
#include <jni.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge/primitive_array.h"
#include "bridge/python_kinds.h"
#include "bridge/text.h"
#include "bridge/value_path.h"
#include "bridge/values.h"
#include "jni/jdk_classes.h"
#include "jni/local_capacity.h"
#include "jni/local_frame.h"
#include "jni/local_ref.h"
#include "jni/object_store.h"
#include "jni/region_buffer.h"
#include "py/py_buffer.h"
#include "py/py_ref.h"

namespace xanpy {
namespace {

// Local references a step holds at most besides the open containers' (a
// class, an entry, a key or value, a row): the frame's capacity, and how much
// more is ensured whenever the long-lived ones grow.
constexpr jint kLocalHeadroom = 64;

constexpr size_t kNone = std::numeric_limits<size_t>::max();

// What an open Java container becomes.
enum class Shape { list, tuple, set, frozenset, dict };

bool is_hashable_shape(Shape shape) { return shape != Shape::list && shape != Shape::dict; }

// An open container: its items (the Object[] itself, or a toArray() snapshot:
// entries, for a map), the Python object being filled, and how far it is.
struct Frame {
  Shape shape;
  LocalRef<jobjectArray> items;
  jsize length;
  size_t memo;  // the memo entry this frame completes
  PyRef result;
  jsize index = 0;
  // dict: the entry whose value comes next, once `key` holds its converted key
  LocalRef<jobject> entry{nullptr, nullptr};
  PyRef key;
  bool node_fields = false;  // dict: the entries are HashMap.Nodes, read by their fields
};

// A Java object met before: `slot` in the store holds it, `result` is what it
// became (empty while its frame is open).
struct Memo {
  jsize slot;
  bool hashable;
  PyRef result;
};

class ToPython {
 public:
  ToPython(JNIEnv* env, const JdkClasses& jdk, const ValueOptions& options)
      : env_(env), jdk_(jdk), options_(options), store_(env, jdk.object) {}

  // A new reference to what `root` becomes, or empty on failure.
  PyRef convert(jobject root);
  // A new tuple of what each item of `roots` becomes, sharing one memo: an
  // object passed twice converts once. Paths start at "<root name>[i]".
  PyRef convert_each(jobjectArray roots);
  // What a T[][] of `rows` rows of `columns` becomes, from `items`, a T[]
  // holding them row after row. Empty on failure.
  PyRef convert_flat(jarray items, jsize rows, jsize columns);

 private:
  enum class Started { value, frame, failed };

  // Converts `value` at once (Started::value, *out set) or opens a frame for
  // it (Started::frame). `hashable`: it goes into a set or a dict key.
  Started start(jobject value, bool hashable, PyRef* out);
  // Puts a finished child into the top frame. False on failure.
  bool accept(PyRef child);
  // Pops the finished top frame: its result.
  PyRef close();

  Started big_integer(jobject value, PyRef* out);
  Started big_decimal(jobject value, PyRef* out);
  // A T[] (leaf, a new reference or empty on failure) or T[][] of primitive T.
  template <Primitive P>
  PyRef leaf(typename PrimitiveArray<P>::Array array, bool hashable);
  template <Primitive P>
  PyRef items_of(typename PrimitiveArray<P>::Array array, jsize length, bool hashable);
  template <Primitive P>
  const typename PrimitiveArray<P>::Element* read_items(typename PrimitiveArray<P>::Array array,
                                                        jsize length);
  template <typename Element>
  PyRef sequence_of(const Element* data, jsize length, bool hashable);
  template <Primitive P>
  PyRef filled_ndarray(typename PrimitiveArray<P>::Array array, int ndim, jsize rows,
                       jsize columns);
  template <Primitive P>
  PyRef flat_matrix(typename PrimitiveArray<P>::Array items, jsize rows, jsize columns);
  template <Primitive P>
  PyRef ndarray_of(typename PrimitiveArray<P>::Array array, jsize length);
  template <Primitive P>
  Started matrix(jobject value, bool hashable, PyRef* out);
  template <Primitive P>
  PyRef ndarray_of_rows(jobjectArray matrix, jsize rows, bool* rectangular);
  template <Primitive P>
  Started array(jobject value, bool hashable, PyRef* out) {
    *out = leaf<P>(static_cast<typename PrimitiveArray<P>::Array>(value), hashable);
    return *out ? Started::value : Started::failed;
  }
  Started open(jobject value, Shape shape, LocalRef<jobjectArray> items, size_t memo);
  // A Map (is_map), Collection or Object[].
  Started open_container(jobject value, bool is_map, bool hashable, PyRef* out);

  // The memo: where `object` is, or kNone; false with a Java exception pending.
  bool identity(jobject object, jint* hash);
  bool find(jobject object, jint hash, bool hashable, size_t* found, bool* open);
  size_t remember(jobject object, jint hash, bool hashable);
  // Looks `value` up; Started::value with its earlier result, Started::frame
  // when new (then *memo is its fresh entry), Started::failed on a cycle or a
  // Java exception.
  Started recall(jobject value, bool hashable, PyRef* out, size_t* memo);

  bool numpy_ready();
  bool ensure_locals();
  // True, with the TypeError set, when `levels` more containers below the
  // open ones would nest deeper than the bound.
  bool too_deep(int levels);
  // A TypeError at the path of the value being started.
  Started not_convertible(const std::string& what);
  std::vector<PathStep> path() const;
  // The name of the class of `object` as a user reads it ("char[]" for [C);
  // on a Java failure the exception is cleared and "a Java object" given.
  std::string class_name(jobject object);
  // Sets *out from a new reference (or an error): Started::value, or failed.
  static Started made(PyObject* made, PyRef* out) {
    *out = PyRef::steal(made);
    return *out ? Started::value : Started::failed;
  }

  JNIEnv* env_;
  const JdkClasses& jdk_;
  const ValueOptions& options_;
  std::string root_name_;  // convert_each's item being converted; empty: options_'s
  std::vector<Frame> stack_;
  std::vector<Memo> memo_;
  std::unordered_multimap<jint, size_t> memo_by_hash_;
  ObjectStore store_;
  PythonKinds kinds_;
  RegionBuffer<jchar> units_;
  RegionBuffer<unsigned char> elements_;
  LocalCapacity capacity_{env_, kLocalHeadroom};
};

PyRef ToPython::convert(jobject root) {
  PyRef value;
  Started started = start(root, false, &value);
  if (started != Started::frame) return value;
  for (;;) {
    Frame& top = stack_.back();
    if (top.index == top.length) {
      PyRef done = close();
      if (stack_.empty()) return done;
      if (!accept(std::move(done))) return {};
      continue;
    }
    LocalRef<jobject> child(env_, nullptr);
    bool hashable = is_hashable_shape(top.shape);
    if (top.shape == Shape::dict) {
      if (!top.key) {
        top.entry.reset(env_->GetObjectArrayElement(top.items.get(), top.index));
        if (env_->ExceptionCheck()) return {};
        if (!top.entry) {
          not_convertible("a null entry of a java.util.Map is not convertible");
          return {};
        }
        child.reset(top.node_fields ? env_->GetObjectField(top.entry.get(), jdk_.node_key)
                                    : env_->CallObjectMethod(top.entry.get(), jdk_.entry_get_key));
        hashable = true;
      } else {
        child.reset(top.node_fields
                        ? env_->GetObjectField(top.entry.get(), jdk_.node_value)
                        : env_->CallObjectMethod(top.entry.get(), jdk_.entry_get_value));
        hashable = false;
      }
    } else {
      child.reset(env_->GetObjectArrayElement(top.items.get(), top.index));
    }
    if (env_->ExceptionCheck()) return {};
    PyRef item;
    started = start(child.get(), hashable, &item);  // may push: `top` is stale from here
    if (started == Started::failed) return {};
    if (started == Started::value && !accept(std::move(item))) return {};
  }
}

PyRef ToPython::convert_each(jobjectArray roots) {
  const jsize count = env_->GetArrayLength(roots);
  PyRef tuple = PyRef::steal(PyTuple_New(count));
  if (!tuple) return {};
  for (jsize i = 0; i < count; ++i) {
    LocalRef<jobject> root(env_, env_->GetObjectArrayElement(roots, i));
    if (env_->ExceptionCheck()) return {};
    root_name_ = std::string(options_.root_name) + "[" + std::to_string(i) + "]";
    PyRef value = convert(root.get());
    if (!value) return {};
    PyTuple_SET_ITEM(tuple.get(), i, value.release());
  }
  return tuple;
}

ToPython::Started ToPython::start(jobject value, bool hashable, PyRef* out) {
  if (value == nullptr) {
    *out = PyRef::borrow(Py_None);
    return Started::value;
  }
  // One IsInstanceOf per kind tried, the commonest first; for the final
  // classes it is the identity of the class.
  auto is = [&](jclass kind) { return env_->IsInstanceOf(value, kind) == JNI_TRUE; };
  if (is(jdk_.string)) {
    *out = read_java_string(env_, static_cast<jstring>(value), units_);
    return *out ? Started::value : Started::failed;
  }
  if (is(jdk_.number)) {
    const bool real = is(jdk_.double_);
    if (real || is(jdk_.integer) || is(jdk_.long_) || is(jdk_.float_) || is(jdk_.short_) ||
        is(jdk_.byte)) {
      if (real || is(jdk_.float_)) {
        const jdouble number = env_->CallDoubleMethod(value, jdk_.number_double_value);
        if (env_->ExceptionCheck()) return Started::failed;
        return made(PyFloat_FromDouble(number), out);
      }
      const jlong number = env_->CallLongMethod(value, jdk_.number_long_value);
      if (env_->ExceptionCheck()) return Started::failed;
      return made(PyLong_FromLongLong(number), out);
    }
    if (is(jdk_.big_integer)) return big_integer(value, out);
    if (is(jdk_.big_decimal)) return big_decimal(value, out);
  } else if (is(jdk_.boolean)) {
    const jboolean flag = env_->CallBooleanMethod(value, jdk_.boolean_boolean_value);
    if (env_->ExceptionCheck()) return Started::failed;
    return made(PyBool_FromLong(flag != JNI_FALSE), out);
  } else if (is(jdk_.character)) {
    const jchar unit = env_->CallCharMethod(value, jdk_.character_char_value);
    if (env_->ExceptionCheck()) return Started::failed;
    *out = str_from_utf16(&unit, 1);
    return *out ? Started::value : Started::failed;
  } else if (is(jdk_.object_array)) {
    if (is(jdk_.double_matrix)) return matrix<Primitive::double_>(value, hashable, out);
    if (is(jdk_.int_matrix)) return matrix<Primitive::int_>(value, hashable, out);
    if (is(jdk_.long_matrix)) return matrix<Primitive::long_>(value, hashable, out);
    if (is(jdk_.byte_matrix)) return matrix<Primitive::byte>(value, hashable, out);
    if (is(jdk_.float_matrix)) return matrix<Primitive::float_>(value, hashable, out);
    if (is(jdk_.boolean_matrix)) return matrix<Primitive::boolean>(value, hashable, out);
    if (is(jdk_.short_matrix)) return matrix<Primitive::short_>(value, hashable, out);
    return open_container(value, false, hashable, out);
  } else if (is(jdk_.double_array)) {
    return array<Primitive::double_>(value, hashable, out);
  } else if (is(jdk_.int_array)) {
    return array<Primitive::int_>(value, hashable, out);
  } else if (is(jdk_.long_array)) {
    return array<Primitive::long_>(value, hashable, out);
  } else if (is(jdk_.byte_array)) {
    return array<Primitive::byte>(value, hashable, out);
  } else if (is(jdk_.float_array)) {
    return array<Primitive::float_>(value, hashable, out);
  } else if (is(jdk_.boolean_array)) {
    return array<Primitive::boolean>(value, hashable, out);
  } else if (is(jdk_.short_array)) {
    return array<Primitive::short_>(value, hashable, out);
  } else if (is(jdk_.map)) {
    return open_container(value, true, hashable, out);
  } else if (is(jdk_.collection)) {
    return open_container(value, false, hashable, out);
  }
  if (options_.other_java_value != nullptr) {
    bool declined = false;
    PyObject* other = options_.other_java_value(env_, value, &declined);
    if (!declined) return other != nullptr ? made(other, out) : Started::failed;
  }
  return not_convertible(class_name(value) + " is not convertible");
}

ToPython::Started ToPython::big_integer(jobject value, PyRef* out) {
  const jint bits = env_->CallIntMethod(value, jdk_.big_integer_bit_length);
  if (env_->ExceptionCheck()) return Started::failed;
  if (bits < 64) {  // bitLength leaves out the sign bit
    const jlong number = env_->CallLongMethod(value, jdk_.number_long_value);
    if (env_->ExceptionCheck()) return Started::failed;
    return made(PyLong_FromLongLong(number), out);
  }
  LocalRef<jstring> hex(env_, static_cast<jstring>(env_->CallObjectMethod(
                                  value, jdk_.big_integer_to_string, jint{16})));
  if (env_->ExceptionCheck()) return Started::failed;
  if (!hex)
    return not_convertible("a java.math.BigInteger whose toString(16) is null is not convertible");
  PyRef text = read_java_string(env_, hex.get(), units_);
  if (!text) return Started::failed;
  return made(PyLong_FromUnicodeObject(text.get(), 16), out);
}

ToPython::Started ToPython::big_decimal(jobject value, PyRef* out) {
  LocalRef<jstring> digits(
      env_, static_cast<jstring>(env_->CallObjectMethod(value, jdk_.object_to_string)));
  if (env_->ExceptionCheck()) return Started::failed;
  if (!digits)
    return not_convertible("a java.math.BigDecimal whose toString() is null is not convertible");
  PyRef text = read_java_string(env_, digits.get(), units_);
  if (!text) return Started::failed;
  *out = kinds_.new_decimal(text.get());
  return *out ? Started::value : Started::failed;
}

bool ToPython::numpy_ready() {
  if (!options_.numpy_arrays) return false;
  const PythonKinds::Numpy numpy = kinds_.load_numpy();
  return numpy == PythonKinds::Numpy::ready;
}

// A primitive array is a leaf: it is copied wherever it is reached (its
// copies equal), so it needs no identity look-up.
template <Primitive P>
PyRef ToPython::leaf(typename PrimitiveArray<P>::Array array, bool hashable) {
  const jsize length = env_->GetArrayLength(array);
  if constexpr (P == Primitive::byte) {
    // bytes, whatever the options: one bulk copy straight into it.
    PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(nullptr, length));
    if (!bytes) return {};
    PrimitiveArray<P>::get(env_, array, 0, length,
                           reinterpret_cast<jbyte*>(PyBytes_AS_STRING(bytes.get())));
    if (env_->ExceptionCheck()) return {};
    return bytes;
  } else {
    const bool numpy = !hashable && numpy_ready();
    if (PyErr_Occurred()) return {};  // numpy failed to import, not for want of it
    return numpy ? ndarray_of<P>(array, length) : items_of<P>(array, length, hashable);
  }
}

// A new list (or, hashable, tuple) of the array's items, read a region of at
// most kChunkItems at a time, so that the conversion's buffer stays small
// however long the array. A MemoryError names where the array sat.
template <Primitive P>
PyRef ToPython::items_of(typename PrimitiveArray<P>::Array array, jsize length, bool hashable) {
  using Element = typename PrimitiveArray<P>::Element;
  constexpr jsize kChunkItems = 1 << 16;
  PyRef items = PyRef::steal(hashable ? PyTuple_New(length) : PyList_New(length));
  for (jsize start = 0; items && start < length; start += kChunkItems) {
    const jsize count = std::min(kChunkItems, length - start);
    auto* data = reinterpret_cast<Element*>(elements_.reserve(static_cast<jsize>(count * sizeof(Element))));
    if (data == nullptr) {
      PyErr_NoMemory();
      items = PyRef();
      break;
    }
    PrimitiveArray<P>::get(env_, array, start, count, data);
    if (env_->ExceptionCheck()) return {};
    for (jsize i = 0; i < count; ++i) {
      PyObject* item = python_item(data[i]);  // new reference, stolen below
      if (item == nullptr) {
        items = PyRef();
        break;
      }
      if (hashable) {
        PyTuple_SET_ITEM(items.get(), start + i, item);
      } else {
        PyList_SET_ITEM(items.get(), start + i, item);
      }
    }
  }
  if (!items && PyErr_ExceptionMatches(PyExc_MemoryError)) {
    PyErr_Clear();
    const std::string where = render_path(root_name_.empty() ? options_.root_name : root_name_.c_str(), path());
    PyErr_SetString(PyExc_MemoryError, (where + ": out of memory for the " + std::to_string(length) +
                                        " items of a " + class_name(array) + " as Python objects")
                                           .c_str());
  }
  return items;
}

// The first `length` items of the array, read with one region copy into the
// conversion's buffer (valid until its next use); nullptr on failure.
template <Primitive P>
const typename PrimitiveArray<P>::Element* ToPython::read_items(
    typename PrimitiveArray<P>::Array array, jsize length) {
  using Element = typename PrimitiveArray<P>::Element;
  const size_t bytes = static_cast<size_t>(length) * sizeof(Element);
  auto* data = bytes <= static_cast<size_t>(std::numeric_limits<jsize>::max())
                   ? reinterpret_cast<Element*>(elements_.reserve(static_cast<jsize>(bytes)))
                   : nullptr;
  if (data == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  PrimitiveArray<P>::get(env_, array, 0, length, data);
  return env_->ExceptionCheck() ? nullptr : data;
}

// A new list (or, hashable, tuple) of the `length` items at `data`.
template <typename Element>
PyRef ToPython::sequence_of(const Element* data, jsize length, bool hashable) {
  PyRef items = PyRef::steal(hashable ? PyTuple_New(length) : PyList_New(length));
  if (!items) return {};
  for (jsize i = 0; i < length; ++i) {
    PyObject* item = python_item(data[i]);  // new reference, stolen below
    if (item == nullptr) return {};
    if (hashable) {
      PyTuple_SET_ITEM(items.get(), i, item);
    } else {
      PyList_SET_ITEM(items.get(), i, item);
    }
  }
  return items;
}

// A new 1-D ndarray of the array's dtype, filled by one region copy into its memory.
template <Primitive P>
PyRef ToPython::ndarray_of(typename PrimitiveArray<P>::Array array, jsize length) {
  return filled_ndarray<P>(array, 1, length, 0);
}

// A new ndarray (1-D of `rows`, or 2-D of rows x columns) of the array's
// dtype, filled from its first items by one region copy into its memory.
template <Primitive P>
PyRef ToPython::filled_ndarray(typename PrimitiveArray<P>::Array array, int ndim, jsize rows,
                               jsize columns) {
  using Element = typename PrimitiveArray<P>::Element;
  const jsize length = ndim == 1 ? rows : rows * columns;
  PyRef result = kinds_.new_ndarray(P, ndim, rows, columns);
  if (!result) return {};
  PyBuffer buffer(result.get(), PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
  if (!buffer.ok()) return {};
  if (buffer.view().len != static_cast<Py_ssize_t>(length * sizeof(Element))) {
    PyErr_SetString(PyExc_RuntimeError, "numpy.empty gave an array of another size");
    return {};
  }
  PrimitiveArray<P>::get(env_, array, 0, length, static_cast<Element*>(buffer.view().buf));
  if (env_->ExceptionCheck()) return {};
  return result;
}

// A T[][] of a primitive T holds no container, so like a primitive array it
// is copied wherever it is reached, with no identity look-up: converted in
// one go, as a list (tuple) of its rows, or with numpy arrays asked for, one
// 2-D ndarray when the rows are non-null and of one length.
template <Primitive P>
ToPython::Started ToPython::matrix(jobject value, bool hashable, PyRef* out) {
  using Array = typename PrimitiveArray<P>::Array;
  if (too_deep(2)) return Started::failed;  // the matrix and its rows
  const auto matrix = static_cast<jobjectArray>(value);
  const jsize rows = env_->GetArrayLength(matrix);
  if constexpr (P != Primitive::byte) {
    if (!hashable && numpy_ready()) {
      bool rectangular = true;
      *out = ndarray_of_rows<P>(matrix, rows, &rectangular);
      if (*out) return Started::value;
      if (rectangular) return Started::failed;  // else rows one by one
    }
    if (PyErr_Occurred()) return Started::failed;  // numpy failed to import, not for want of it
  }
  PyRef items = PyRef::steal(hashable ? PyTuple_New(rows) : PyList_New(rows));
  if (!items) return Started::failed;
  for (jsize r = 0; r < rows; ++r) {
    LocalRef<jobject> row(env_, env_->GetObjectArrayElement(matrix, r));
    if (env_->ExceptionCheck()) return Started::failed;
    PyRef item = row ? leaf<P>(static_cast<Array>(row.get()), hashable) : PyRef::borrow(Py_None);
    if (!item) return Started::failed;
    if (hashable) {
      PyTuple_SET_ITEM(items.get(), r, item.release());
    } else {
      PyList_SET_ITEM(items.get(), r, item.release());
    }
  }
  *out = std::move(items);
  return Started::value;
}

// One 2-D ndarray of the rows, each copied straight into its place. Empty with
// *rectangular false (nothing set) when a row is null or of another length
// than the first; else empty on failure.
template <Primitive P>
PyRef ToPython::ndarray_of_rows(jobjectArray matrix, jsize rows, bool* rectangular) {
  using Array = typename PrimitiveArray<P>::Array;
  using Element = typename PrimitiveArray<P>::Element;
  jsize columns = 0;
  if (rows > 0) {
    LocalRef<jobject> first(env_, env_->GetObjectArrayElement(matrix, 0));
    if (env_->ExceptionCheck()) return {};
    *rectangular = static_cast<bool>(first);
    if (!first) return {};
    columns = env_->GetArrayLength(static_cast<jarray>(first.get()));
  }
  PyRef result = kinds_.new_ndarray(P, 2, rows, columns);
  if (!result) return {};
  PyBuffer buffer(result.get(), PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
  if (!buffer.ok()) return {};
  auto* data = static_cast<Element*>(buffer.view().buf);
  for (jsize r = 0; r < rows; ++r) {
    LocalRef<jobject> row(env_, env_->GetObjectArrayElement(matrix, r));
    if (env_->ExceptionCheck()) return {};
    *rectangular = row && env_->GetArrayLength(static_cast<jarray>(row.get())) == columns;
    if (!*rectangular) return {};
    PrimitiveArray<P>::get(env_, static_cast<Array>(row.get()), 0, columns,
                           data + static_cast<size_t>(r) * static_cast<size_t>(columns));
    if (env_->ExceptionCheck()) return {};
  }
  return result;
}

PyRef ToPython::convert_flat(jarray items, jsize rows, jsize columns) {
  using P = Primitive;
  for (Primitive primitive : {P::double_, P::int_, P::long_, P::float_, P::boolean, P::short_}) {
    const bool of_kind = items != nullptr && visit_primitive(primitive, [&](auto array) {
      return env_->IsInstanceOf(items, decltype(array)::array_class(jdk_)) == JNI_TRUE;
    });
    if (!of_kind) continue;
    return visit_primitive(primitive, [&](auto array) {
      using Kind = decltype(array);
      return flat_matrix<Kind::kind>(static_cast<typename Kind::Array>(items), rows, columns);
    });
  }
  not_convertible("the items of a matrix laid out flat are no boolean, short, int, long, float "
                  "or double array");
  return {};
}

// As matrix<P> converts a T[][] of equal rows: one 2-D ndarray filled by one
// region copy when numpy arrays are asked for and numpy imports, else a list
// of row lists.
template <Primitive P>
PyRef ToPython::flat_matrix(typename PrimitiveArray<P>::Array items, jsize rows, jsize columns) {
  const jsize capacity = env_->GetArrayLength(items);
  if (rows < 0 || columns < 0 || static_cast<int64_t>(rows) * columns > capacity) {
    not_convertible("a matrix laid out flat in " + std::to_string(capacity) +
                    " items has no room for " + std::to_string(rows) + " rows of " +
                    std::to_string(columns));
    return {};
  }
  if (too_deep(2)) return {};
  if (numpy_ready()) return filled_ndarray<P>(items, 2, rows, columns);
  if (PyErr_Occurred()) return {};  // numpy failed to import, not for want of it
  const auto* data = read_items<P>(items, rows * columns);
  if (data == nullptr) return {};
  PyRef list = PyRef::steal(PyList_New(rows));
  if (!list) return {};
  for (jsize r = 0; r < rows; ++r) {
    PyRef row = sequence_of(data + static_cast<size_t>(r) * static_cast<size_t>(columns), columns,
                            false);
    if (!row) return {};
    PyList_SET_ITEM(list.get(), r, row.release());
  }
  return list;
}

ToPython::Started ToPython::open_container(jobject value, bool is_map, bool hashable, PyRef* out) {
  if (is_map && hashable) {
    return not_convertible(class_name(value) +
                           " is not convertible as a key or set item: a dict is not hashable");
  }
  size_t memo = kNone;
  const Started known = recall(value, hashable, out, &memo);
  if (known != Started::frame) return known;
  if (!is_map && !env_->IsInstanceOf(value, jdk_.collection)) {
    return open(value, hashable ? Shape::tuple : Shape::list, LocalRef<jobjectArray>(env_, nullptr),
                memo);  // an Object[]: its own items
  }
  Shape shape = hashable ? Shape::tuple : Shape::list;
  LocalRef<jobject> collection(env_, nullptr);
  if (is_map) {
    shape = Shape::dict;
    collection.reset(env_->CallObjectMethod(value, jdk_.map_entry_set));
    if (env_->ExceptionCheck()) return Started::failed;
    if (!collection)
      return not_convertible(class_name(value) + " is not convertible: its entrySet() is null");
  } else if (env_->IsInstanceOf(value, jdk_.set)) {
    shape = hashable ? Shape::frozenset : Shape::set;
  }
  // One snapshot of the items in iteration order: one call instead of two per item.
  LocalRef<jobjectArray> items(
      env_, static_cast<jobjectArray>(env_->CallObjectMethod(collection ? collection.get() : value,
                                                             jdk_.collection_to_array)));
  if (env_->ExceptionCheck()) return Started::failed;
  if (!items)
    return not_convertible(class_name(value) + " is not convertible: its toArray() is null");
  const Started started = open(value, shape, std::move(items), memo);
  if (started == Started::frame && is_map && jdk_.node_key != nullptr) {
    // The JDK's own HashMap and LinkedHashMap: their entry sets' toArray()
    // gives the maps' own nodes, whose getKey() and getValue() return fields.
    LocalRef<jclass> cls(env_, env_->GetObjectClass(value));
    stack_.back().node_fields = env_->IsSameObject(cls.get(), jdk_.hash_map) ||
                                env_->IsSameObject(cls.get(), jdk_.linked_hash_map);
  }
  return started;
}

// Pushes a frame for `value`, whose items are `items` (or, when empty, the
// Object[] `value` itself).
ToPython::Started ToPython::open(jobject value, Shape shape, LocalRef<jobjectArray> items,
                                 size_t memo) {
  if (too_deep(1)) return Started::failed;
  if (!items) {
    items.reset(static_cast<jobjectArray>(env_->NewLocalRef(value)));
    if (!items) {
      if (!env_->ExceptionCheck()) PyErr_NoMemory();  // out of local references
      return Started::failed;
    }
  }
  const jsize length = env_->GetArrayLength(items.get());
  PyRef result;
  switch (shape) {
    case Shape::list: result = PyRef::steal(PyList_New(length)); break;
    case Shape::tuple: result = PyRef::steal(PyTuple_New(length)); break;
    case Shape::set: result = PyRef::steal(PySet_New(nullptr)); break;
    case Shape::frozenset: result = PyRef::steal(PyFrozenSet_New(nullptr)); break;
    case Shape::dict: result = PyRef::steal(PyDict_New()); break;
  }
  if (!result) return Started::failed;
  stack_.push_back(Frame{shape, std::move(items), length, memo, std::move(result)});
  stack_.back().entry = LocalRef<jobject>(env_, nullptr);
  return ensure_locals() ? Started::frame : Started::failed;
}

bool ToPython::accept(PyRef child) {
  Frame& top = stack_.back();
  switch (top.shape) {
    case Shape::list: PyList_SET_ITEM(top.result.get(), top.index++, child.release()); return true;
    case Shape::tuple:
      PyTuple_SET_ITEM(top.result.get(), top.index++, child.release());
      return true;
    case Shape::set:
    case Shape::frozenset: {
      const Py_ssize_t before = PySet_GET_SIZE(top.result.get());
      if (PySet_Add(top.result.get(), child.get()) != 0) return false;
      if (PySet_GET_SIZE(top.result.get()) == before) {
        not_convertible("this item (" + short_repr(child.get()) +
                        ") equals an earlier one of the same set once in Python");
        return false;
      }
      ++top.index;
      return true;
    }
    case Shape::dict: {
      if (!top.key) {
        top.key = std::move(child);
        return true;
      }
      const Py_ssize_t before = PyDict_GET_SIZE(top.result.get());
      if (PyDict_SetItem(top.result.get(), top.key.get(), child.get()) != 0) return false;
      if (PyDict_GET_SIZE(top.result.get()) == before) {
        const std::string key = short_repr(top.key.get());
        top.key = PyRef();  // the path names the key by its number
        not_convertible("the key " + key + " equals an earlier one of the same map once in Python");
        return false;
      }
      top.key = PyRef();
      top.entry.reset();
      ++top.index;
      return true;
    }
  }
  return false;
}

PyRef ToPython::close() {
  Frame done = std::move(stack_.back());
  stack_.pop_back();
  if (done.memo != kNone) memo_[done.memo].result = PyRef::borrow(done.result.get());
  return std::move(done.result);
}

bool ToPython::identity(jobject object, jint* hash) {
  *hash = env_->CallStaticIntMethod(jdk_.system, jdk_.system_identity_hash, object);
  return !env_->ExceptionCheck();
}

bool ToPython::find(jobject object, jint hash, bool hashable, size_t* found, bool* open) {
  *found = kNone;
  *open = false;
  auto range = memo_by_hash_.equal_range(hash);
  for (auto it = range.first; it != range.second; ++it) {
    const Memo& entry = memo_[it->second];
    LocalRef<jobject> known = store_.get(entry.slot);
    if (env_->ExceptionCheck()) return false;
    if (!env_->IsSameObject(known.get(), object)) continue;
    // Open in either form means the walk is inside it.
    if (!entry.result) *open = true;
    if (entry.hashable == hashable) *found = it->second;
  }
  return true;
}

size_t ToPython::remember(jobject object, jint hash, bool hashable) {
  const jsize slot = store_.add(object);
  if (slot < 0 || !ensure_locals()) return kNone;
  memo_.push_back(Memo{slot, hashable, {}});
  memo_by_hash_.emplace(hash, memo_.size() - 1);
  return memo_.size() - 1;
}

ToPython::Started ToPython::recall(jobject value, bool hashable, PyRef* out, size_t* memo) {
  jint hash = 0;
  size_t found = kNone;
  bool open = false;
  if (!identity(value, &hash) || !find(value, hash, hashable, &found, &open))
    return Started::failed;
  if (open) return not_convertible("a cycle: this " + class_name(value) + " is inside itself");
  if (found != kNone) {
    *out = PyRef::borrow(memo_[found].result.get());
    return Started::value;
  }
  *memo = remember(value, hash, hashable);
  return *memo == kNone ? Started::failed : Started::frame;
}

bool ToPython::ensure_locals() {
  return capacity_.ensure(static_cast<jint>(stack_.size() * 2) + store_.references() +
                          kLocalHeadroom);
}

std::vector<PathStep> ToPython::path() const {
  std::vector<PathStep> steps;
  for (const Frame& frame : stack_) {
    switch (frame.shape) {
      case Shape::list:
      case Shape::tuple: steps.push_back({PathStep::Kind::index, frame.index, nullptr}); break;
      case Shape::set:
      case Shape::frozenset: steps.push_back({PathStep::Kind::item, frame.index, nullptr}); break;
      case Shape::dict:
        if (frame.key) {
          steps.push_back({PathStep::Kind::value, frame.index, frame.key.get()});
        } else {
          steps.push_back({PathStep::Kind::key, frame.index, nullptr});
        }
        break;
    }
  }
  return steps;
}

bool ToPython::too_deep(int levels) {
  if (static_cast<int>(stack_.size()) + levels <= options_.max_depth) return false;
  not_convertible("nested deeper than " + std::to_string(options_.max_depth) + " levels");
  return true;
}

ToPython::Started ToPython::not_convertible(const std::string& what) {
  set_type_error(root_name_.empty() ? options_.root_name : root_name_.c_str(), path(), what);
  return Started::failed;
}

std::string ToPython::class_name(jobject object) {
  LocalRef<jclass> cls(env_, env_->GetObjectClass(object));
  LocalRef<jstring> name(
      env_, static_cast<jstring>(env_->CallObjectMethod(cls.get(), jdk_.class_get_name)));
  if (env_->ExceptionCheck() || !name) {
    env_->ExceptionClear();
    return "a Java object";
  }
  PyRef text = read_java_string(env_, name.get(), units_);
  Py_ssize_t size = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    env_->ExceptionClear();
    PyErr_Clear();
    return "a Java object";
  }
  std::string java_name(utf8, static_cast<size_t>(size));
  // An array's name is its descriptor: "[C", "[[Ljava.util.Optional;".
  size_t dimensions = 0;
  while (dimensions < java_name.size() && java_name[dimensions] == '[') ++dimensions;
  if (dimensions == 0) return java_name;
  std::string element = java_name.substr(dimensions);
  static const char* const kPrimitives[][2] = {{"Z", "boolean"}, {"B", "byte"},  {"C", "char"},
                                               {"S", "short"},   {"I", "int"},   {"J", "long"},
                                               {"F", "float"},   {"D", "double"}};
  for (const auto& primitive : kPrimitives) {
    if (element == primitive[0]) element = primitive[1];
  }
  if (element.size() > 2 && element.front() == 'L' && element.back() == ';') {
    element = element.substr(1, element.size() - 2);
  }
  for (size_t i = 0; i < dimensions; ++i) element += "[]";
  return element;
}

}  // namespace

namespace {

// convert(converter), a new reference or nullptr, inside a local frame of its
// own when `framed` (a walk that may open containers).
template <typename Convert>
PyObject* run_conversion(JNIEnv* env, const ValueOptions& options, bool framed,
                         Convert convert) {
  const JdkClasses* jdk = jdk_classes(env);
  if (jdk == nullptr) return nullptr;
  LocalFrame frame(env, kLocalHeadroom, framed);
  if (!frame.ok()) return nullptr;
  try {
    ToPython converter(env, *jdk, options);
    return convert(converter).release();
  } catch (const std::bad_alloc&) {
    // Our own bookkeeping ran out; every reference was freed while unwinding.
    if (!env->ExceptionCheck()) PyErr_NoMemory();
    return nullptr;
  }
}

}  // namespace

PyObject* to_python_value(JNIEnv* env, jobject value, const ValueOptions& options) {
  return run_conversion(env, options, true, [value](ToPython& to) { return to.convert(value); });
}

PyObject* to_python_values(JNIEnv* env, jobjectArray values, const ValueOptions& options) {
  return run_conversion(env, options, true, [values](ToPython& to) { return to.convert_each(values); });
}

PyObject* to_python_matrix(JNIEnv* env, jarray items, jint rows, jint columns,
                           const ValueOptions& options) {
  // Reading a flat matrix makes no local reference.
  return run_conversion(env, options, false, [=](ToPython& to) {
    return to.convert_flat(items, rows, columns);
  });
}

}  // namespace xanpy
