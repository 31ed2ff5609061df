// SPDX-License-Identifier: Apache-2.0
#include "java/primitive_result.h"

#include <climits>
#include <string>
#include <vector>

#include "bridge/primitive_array.h"
#include "bridge/value_path.h"
#include "jni/critical_array.h"
#include "jni/jdk_classes.h"
#include "jni/local_ref.h"
#include "jni/region_buffer.h"
#include "py/py_buffer.h"
#include "py/py_ref.h"

namespace xanpy {
namespace {

// The element kinds that PythonFunction.returning encodes, in its order.
enum class Kind { double_ = 1, float_ = 2, long_ = 3, int_ = 4 };

// One conversion: where it is (for the messages) and the Java side's classes.
// The interpreter lock is held throughout.
template <Primitive P>
class PrimitiveResult {
 public:
  using Element = typename PrimitiveArray<P>::Element;
  using Array = typename PrimitiveArray<P>::Array;
  static constexpr bool kFloating = P == Primitive::double_ || P == Primitive::float_;

  PrimitiveResult(JNIEnv* env, const JdkClasses& jdk, bool matrix)
      : env_(env), jdk_(jdk), matrix_(matrix) {}

  // The result as a new local reference (null for None); false on failure.
  bool convert(PyObject* value, jobject* out) {
    *out = nullptr;
    if (value == Py_None) return true;
    if (!matrix_) {
      Array array = row(value);
      *out = array;
      return array != nullptr;
    }
    if (is_ndarray(value)) return ndarray_matrix(value, out);
    if (!PyList_Check(value) && !PyTuple_Check(value)) {
      return refuse(python_type_name(value) + " is not a list, tuple or numpy array");
    }
    const Py_ssize_t rows = PySequence_Fast_GET_SIZE(value);
    if (rows > INT32_MAX) return refuse("has more rows than a Java array holds");
    LocalRef<jobjectArray> result(
        env_, env_->NewObjectArray(static_cast<jsize>(rows), PrimitiveArray<P>::array_class(jdk_),
                                   nullptr));
    if (!result) return false;
    for (Py_ssize_t r = 0; r < rows; ++r) {
      if (!same_size(value, rows)) return false;
      path_.push_back(PathStep{PathStep::Kind::index, r, nullptr});
      // Held: Python code that an item runs may drop the row from the list.
      PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(value, r));
      LocalRef<jobject> converted(env_, item.get() == Py_None ? nullptr : row(item.get()));
      if (!converted && item.get() != Py_None) return false;
      path_.pop_back();
      env_->SetObjectArrayElement(result.get(), static_cast<jsize>(r), converted.get());
      if (env_->ExceptionCheck()) return false;
    }
    if (!same_size(value, rows)) return false;
    *out = result.release();
    return true;
  }

 private:
  // The element's Java name, for the messages.
  static const char* java_name() {
    switch (P) {
      case Primitive::double_: return "double";
      case Primitive::float_: return "float";
      case Primitive::long_: return "long";
      default: return "int";
    }
  }

  // False, with a TypeError naming the path and the asked-for type.
  bool refuse(const std::string& why) {
    set_type_error("result", path_,
                   why + ", as a " + java_name() + (matrix_ ? "[][]" : "[]") + " result needs");
    return false;
  }

  // False, with a TypeError, when the list `sequence`, `count` items long
  // when its conversion began, is now of another size.
  bool same_size(PyObject* sequence, Py_ssize_t count) {
    if (PySequence_Fast_GET_SIZE(sequence) == count) return true;
    return refuse(python_type_name(sequence) + " changed size while it was read");
  }

  // Whether `value` is a numpy array (of the numpy that sys.modules has, if any).
  static bool is_ndarray(PyObject* value) {
    PyObject* numpy = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");  // borrowed
    if (numpy == nullptr) return false;
    PyRef type = PyRef::steal(PyObject_GetAttrString(numpy, "ndarray"));
    if (!type) {
      PyErr_Clear();
      return false;
    }
    const int is = PyObject_IsInstance(value, type.get());
    if (is < 0) PyErr_Clear();
    return is == 1;
  }

  // A numpy array as a C-contiguous one of P's dtype: a new reference, or
  // empty with the error set when it has another number of dimensions or
  // its items do not convert without loss of kind (floats to an int array).
  PyRef contiguous(PyObject* value, int ndim) {
    PyRef dims = PyRef::steal(PyObject_GetAttrString(value, "ndim"));
    if (!dims) return {};
    if (PyLong_AsLong(dims.get()) != ndim) {
      refuse("is a numpy array of " + short_repr(dims.get()) + " dimensions, not " +
             std::to_string(ndim));
      return {};
    }
    PyObject* numpy = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");  // borrowed
    PyRef dtype = PyRef::steal(PyObject_GetAttrString(value, "dtype"));
    if (numpy == nullptr || !dtype) return {};
    PyRef can = PyRef::steal(PyObject_CallMethod(numpy, "can_cast", "Oss", dtype.get(),
                                                 PrimitiveArray<P>::dtype, "same_kind"));
    if (!can) return {};
    if (PyObject_IsTrue(can.get()) != 1) {
      refuse("is a numpy array of " + short_repr(dtype.get()) + ", which does not convert");
      return {};
    }
    return PyRef::steal(
        PyObject_CallMethod(numpy, "ascontiguousarray", "Os", value, PrimitiveArray<P>::dtype));
  }

  // A 2-D numpy array: each row copied straight from its memory.
  bool ndarray_matrix(PyObject* value, jobject* out) {
    PyRef array = contiguous(value, 2);
    if (!array) return false;
    PyBuffer buffer(array.get(), PyBUF_C_CONTIGUOUS | PyBUF_ND);
    if (!buffer.ok()) return false;
    const Py_ssize_t rows = buffer.view().shape[0];
    const Py_ssize_t columns = buffer.view().shape[1];
    if (rows > INT32_MAX || columns > INT32_MAX) return refuse("is larger than a Java array");
    LocalRef<jobjectArray> result(
        env_, env_->NewObjectArray(static_cast<jsize>(rows), PrimitiveArray<P>::array_class(jdk_),
                                   nullptr));
    if (!result) return false;
    const auto* data = static_cast<const Element*>(buffer.view().buf);
    for (Py_ssize_t r = 0; r < rows; ++r) {
      LocalRef<Array> row(env_, filled(data + r * columns, static_cast<jsize>(columns)));
      if (!row) return false;
      env_->SetObjectArrayElement(result.get(), static_cast<jsize>(r), row.get());
      if (env_->ExceptionCheck()) return false;
    }
    *out = result.release();
    return true;
  }

  // A new Java array of `count` items from `data`; null with a Java exception pending.
  Array filled(const Element* data, jsize count) {
    LocalRef<Array> array(env_, PrimitiveArray<P>::make(env_, count));
    if (!array) return nullptr;
    PrimitiveArray<P>::set(env_, array.get(), 0, count, data);
    if (env_->ExceptionCheck()) return nullptr;
    return array.release();
  }

  // One row: a list or tuple of numbers, or a 1-D numpy array. A new local
  // reference, or null on failure.
  Array row(PyObject* value) {
    if (PyList_Check(value) || PyTuple_Check(value)) return sequence_row(value);
    if (!is_ndarray(value)) {
      refuse(python_type_name(value) + " is not a list, tuple or numpy array");
      return nullptr;
    }
    PyRef array = contiguous(value, 1);
    if (!array) return nullptr;
    PyBuffer buffer(array.get(), PyBUF_C_CONTIGUOUS | PyBUF_ND);
    if (!buffer.ok()) return nullptr;
    const Py_ssize_t count = buffer.view().shape[0];
    if (count > INT32_MAX) {
      refuse("is longer than a Java array");
      return nullptr;
    }
    return filled(static_cast<const Element*>(buffer.view().buf), static_cast<jsize>(count));
  }

  // A list or tuple of numbers as a new Java array (a local reference), or
  // null on failure. Reading the item objects is what this costs, so the items
  // that convert without Python go straight into the Java array inside
  // critical regions; from the first other item on, the rest are converted
  // outside any region, where Python may run, and copied in after.
  Array sequence_row(PyObject* value) {
    PyObject** items = PySequence_Fast_ITEMS(value);
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(value);
    if (count > INT32_MAX) {
      refuse("is longer than a Java array");
      return nullptr;
    }
    const auto length = static_cast<jsize>(count);
    LocalRef<Array> array(env_, PrimitiveArray<P>::make(env_, length));
    if (!array) return nullptr;
    const jsize exact = exact_items(array.get(), items, length);
    if (exact < 0) return nullptr;
    if (exact == length) return array.release();
    Element* data = elements_.reserve(length - exact);
    if (data == nullptr) {
      PyErr_NoMemory();
      return nullptr;
    }
    // The Python code that an item runs (a __float__) may change the list or
    // drop it from its own: the row and each item are held, and a list that
    // changed size is refused.
    PyRef held = PyRef::borrow(value);
    for (jsize i = exact; i < length; ++i) {
      if (!same_size(value, count)) return nullptr;
      PyRef item = PyRef::borrow(PySequence_Fast_ITEMS(value)[i]);
      if (!element(item.get(), i, &data[i - exact])) return nullptr;
    }
    if (!same_size(value, count)) return nullptr;
    PrimitiveArray<P>::set(env_, array.get(), exact, length - exact, data);
    if (env_->ExceptionCheck()) return nullptr;
    return array.release();
  }

  // Reads the items that convert without calling Python straight into
  // `array` (of `length`), up to the first other item, inside critical regions
  // of at most kChunk items: a collection waits for one at most
  // (about 25 us when the items come from memory). Returns how many it read;
  // -1 with a Java exception pending when the JVM could not give the array.
  jsize exact_items(Array array, PyObject** items, jsize length) {
    constexpr jsize kChunk = 8192;
    jsize exact = 0;
    while (exact < length) {
      const jsize end = length - exact < kChunk ? length : exact + kChunk;
      {
        const CriticalArray<Element> pinned(env_, array, 0);
        Element* out = pinned.items();
        if (out == nullptr) return -1;
        while (exact < end && exact_item(items[exact], &out[exact])) ++exact;
      }
      if (exact < end) break;
    }
    return exact;
  }

  // One item that converts without calling Python (an exact float, or an
  // exact int in range) into *out; false for any other, which element() takes.
  // Safe inside a critical region: no JNI call, no Python code, no error set.
  static bool exact_item(PyObject* item, Element* out) {
    if constexpr (kFloating) {
      if (PyFloat_CheckExact(item)) {
        *out = static_cast<Element>(PyFloat_AS_DOUBLE(item));
        return true;
      }
    }
    if (!PyLong_CheckExact(item)) return false;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (overflow != 0) return false;
    if constexpr (kFloating) {
      // Through a double, as int.__float__ rounds (a float rounds once more).
      *out = static_cast<Element>(static_cast<double>(value));
    } else {
      if (P == Primitive::int_ && (value < INT32_MIN || value > INT32_MAX)) return false;
      *out = static_cast<Element>(value);
    }
    return true;
  }

  // One number into *out; false (TypeError set) when it is none or out of range.
  bool element(PyObject* item, Py_ssize_t index, Element* out) {
    if (exact_item(item, out)) return true;
    if constexpr (kFloating) {
      // int, float and their kin (numpy's scalars): whatever has __float__ or __index__.
      PyNumberMethods* number = Py_TYPE(item)->tp_as_number;
      if (number != nullptr && (number->nb_float != nullptr || number->nb_index != nullptr)) {
        const double value = PyFloat_AsDouble(item);
        if (value == -1.0 && PyErr_Occurred()) {
          const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError) != 0;
          PyErr_Clear();
          return item_refused(item, index, overflow ? "does not fit in a double"
                                                    : "is not a real number");
        }
        *out = static_cast<Element>(value);
        return true;
      }
    } else {
      if (PyLong_Check(item) || (PyIndex_Check(item) && !PyFloat_Check(item))) {
        int overflow = 0;
        PyRef number = PyRef::steal(PyNumber_Index(item));
        const long long value = number ? PyLong_AsLongLongAndOverflow(number.get(), &overflow) : -1;
        if (!number || (value == -1 && PyErr_Occurred())) return false;
        constexpr long long kLow = P == Primitive::int_ ? INT32_MIN : LLONG_MIN;
        constexpr long long kHigh = P == Primitive::int_ ? INT32_MAX : LLONG_MAX;
        if (overflow != 0 || value < kLow || value > kHigh) {
          return item_refused(item, index, std::string("is out of ") + java_name() + "'s range");
        }
        *out = static_cast<Element>(value);
        return true;
      }
    }
    return item_refused(item, index, kFloating ? "is not a real number" : "is not an int");
  }

  // False, with a TypeError naming item `index` of the row being read.
  bool item_refused(PyObject* item, Py_ssize_t index, const std::string& why) {
    path_.push_back(PathStep{PathStep::Kind::index, index, nullptr});
    refuse(python_type_name(item) + " " + short_repr(item) + " " + why);
    path_.pop_back();
    return false;
  }

  JNIEnv* env_;
  const JdkClasses& jdk_;
  const bool matrix_;
  std::vector<PathStep> path_;
  RegionBuffer<Element> elements_;
};

// PrimitiveResult<P>::convert, for the kind `flags` named.
template <Primitive P>
bool convert_as(JNIEnv* env, const JdkClasses& jdk, PyObject* value, bool matrix, jobject* out) {
  return PrimitiveResult<P>(env, jdk, matrix).convert(value, out);
}

}  // namespace

bool primitive_result(JNIEnv* env, PyObject* value, int32_t flags, jobject* out) {
  *out = nullptr;
  const JdkClasses* jdk = jdk_classes(env);
  if (jdk == nullptr) return false;
  const bool matrix = (flags & kResultMatrix) != 0;
  switch (static_cast<Kind>((flags & kResultKindMask) >> kResultKindShift)) {
    case Kind::double_: return convert_as<Primitive::double_>(env, *jdk, value, matrix, out);
    case Kind::float_: return convert_as<Primitive::float_>(env, *jdk, value, matrix, out);
    case Kind::long_: return convert_as<Primitive::long_>(env, *jdk, value, matrix, out);
    case Kind::int_: return convert_as<Primitive::int_>(env, *jdk, value, matrix, out);
  }
  PyErr_SetString(PyExc_TypeError, "result: no such primitive array kind");
  return false;
}

}  // namespace xanpy
