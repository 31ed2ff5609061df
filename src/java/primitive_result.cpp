// SPDX-License-Identifier: Apache-2.0
#include "java/primitive_result.h"

#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/primitive_array.h"
#include "bridge/value_path.h"
#include "host/helper_threads.h"
#include "java/thread_env.h"
#include "jni/critical_array.h"
#include "jni/global_ref.h"
#include "jni/jdk_classes.h"
#include "jni/local_ref.h"
#include "jni/region_buffer.h"
#include "py/py_buffer.h"
#include "py/py_ref.h"

namespace xanpy {
namespace {

// The element kinds that PythonFunction.returning encodes, in its order.
enum class Kind { double_ = 1, float_ = 2, long_ = 3, int_ = 4 };

// Lowers `exact` to `count` unless it is lower already. Any thread.
void lower(std::atomic<jsize>& exact, jsize count) {
  jsize seen = exact.load();
  while (count < seen && !exact.compare_exchange_weak(seen, count)) {
  }
}

// One conversion: where it is (for the messages) and the Java side's classes.
// The interpreter lock is held throughout.
template <Primitive P>
class PrimitiveResult {
 public:
  using Element = typename PrimitiveArray<P>::Element;
  using Array = typename PrimitiveArray<P>::Array;
  static constexpr bool kFloating = P == Primitive::double_ || P == Primitive::float_;
  // The most items read inside one critical region: a collection waits for
  // one at most (about 25 us when the items come from memory).
  static constexpr jsize kRegionItems = 8192;
  // From how many numbers a result is read on several threads: fewer take
  // about as long as waking the helpers.
  static constexpr Py_ssize_t kParallelItems = Py_ssize_t{1} << 18;
  // About how many numbers one thread takes at a time then.
  static constexpr jsize kPartItems = 1 << 15;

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
    const Py_ssize_t first = rows_in_parallel(value, rows, result.get());
    if (first < 0) return false;
    for (Py_ssize_t r = first; r < rows; ++r) {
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
    LocalRef<Array> array(env_, nullptr);
    jsize exact = -1;
    if (length >= kParallelItems && helper_thread_count() > 0) {
      exact = exact_items_in_parallel(&array, items, length);
    } else {
      array.reset(PrimitiveArray<P>::make(env_, length));
      if (array) exact = exact_items(array.get(), items, length);
    }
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

  // Many numbers in rows are read on several threads: reading the item
  // objects is bound by memory, which one core does not use up. The leading
  // rows of the list or tuple `value` (`rows` of them) whose items all convert
  // without Python go into new Java rows set in `result`: this thread makes
  // the rows while helper threads, attached to the JVM, read the items into
  // those made so far, a row at a time, each row by one thread; then it
  // reads beside them. Returns how many rows are done (0 when too few
  // numbers or a row is not a list or tuple; the caller converts the rest, from
  // the first row with another item on, as if none had been read: no Python
  // ran), or -1 with a Java exception pending.
  Py_ssize_t rows_in_parallel(PyObject* value, Py_ssize_t rows, jobjectArray result) {
    if (helper_thread_count() == 0) return 0;
    Py_ssize_t total = 0;
    for (Py_ssize_t r = 0; r < rows; ++r) {
      PyObject* row = PySequence_Fast_GET_ITEM(value, r);
      if (!PyList_Check(row) && !PyTuple_Check(row)) return 0;
      if (PySequence_Fast_GET_SIZE(row) > INT32_MAX) return 0;
      total += PySequence_Fast_GET_SIZE(row);
    }
    if (total < kParallelItems || total < 64 * rows) return 0;
    JavaVM* vm = nullptr;
    if (env_->GetJavaVM(&vm) != JNI_OK) return 0;
    const GlobalRef shared(env_, result);
    if (shared.get() == nullptr) return -1;
    ParallelRows job(vm, static_cast<jobjectArray>(shared.get()), static_cast<size_t>(rows));
    for (Py_ssize_t r = 0; r < rows; ++r) {
      PyObject* row = PySequence_Fast_GET_ITEM(value, r);
      job.add_row(PySequence_Fast_ITEMS(row), static_cast<jsize>(PySequence_Fast_GET_SIZE(row)));
    }
    run_parts(job.parts(), helper_thread_count(), [&job](size_t p) { job.read_part(p); },
              [this, &job] { return job.make_rows(env_); });
    if (env_->ExceptionCheck()) return -1;
    return job.first_unread_row();
  }

  // The rows of one conversion on several threads: each row's items and how
  // many lead that convert without Python, and the parts they are read in.
  // The interpreter lock stays with the converting thread, which runs no
  // Python while the parts are read.
  class ParallelRows {
   public:
    ParallelRows(JavaVM* vm, jobjectArray result, size_t rows)
        : vm_(vm), result_(result), rows_(new Row[rows]), count_(rows) {}

    // Row `items` (`length` of them) next. A part is one row or rows next to
    // each other of about kPartItems together: each row is read by one thread,
    // since the JVM may pin an array as a copy, written back whole.
    void add_row(PyObject** items, jsize length) {
      Row& row = rows_[added_];
      row.items = items;
      row.length = length;
      row.exact.store(length, std::memory_order_relaxed);
      if (parts_.empty() || parts_.back().items >= kPartItems) parts_.push_back(Part{added_, added_, 0});
      parts_.back().end = ++added_;
      parts_.back().items += length;
    }

    size_t parts() const { return parts_.size(); }

    // Makes each row's Java array and sets it in the result, publishing how
    // many are made. On the converting thread (env its own). False with the
    // Java exception pending when one could not be made; the rest stay unread.
    bool make_rows(JNIEnv* env) {
      bool made = true;
      for (size_t r = 0; made && r < count_; ++r) {
        LocalRef<Array> array(env, PrimitiveArray<P>::make(env, rows_[r].length));
        if (array) env->SetObjectArrayElement(result_, static_cast<jsize>(r), array.get());
        made = array && !env->ExceptionCheck();
        if (made) made_.store(r + 1, std::memory_order_release);
      }
      stopped_.store(true, std::memory_order_release);
      return made;
    }

    // Reads the rows of part `p`, each once it is made. Any thread: one not
    // attached to the JVM is attached (as a daemon), and its failures are
    // cleared there and leave the row unread, to be converted again.
    void read_part(size_t p) {
      JNIEnv* env = thread_env(vm_, "xanpy-helper");
      for (size_t r = parts_[p].begin; r < parts_[p].end; ++r) {
        if (env == nullptr || !made(r) || !read_row(env, r)) {
          if (env != nullptr) env->ExceptionClear();
          lower(rows_[r].exact, 0);
        }
      }
    }

    // The first row not read whole (every row's count when all were).
    Py_ssize_t first_unread_row() const {
      for (size_t r = 0; r < count_; ++r) {
        if (rows_[r].exact.load(std::memory_order_acquire) < rows_[r].length) {
          return static_cast<Py_ssize_t>(r);
        }
      }
      return static_cast<Py_ssize_t>(count_);
    }

   private:
    struct Row {
      PyObject** items = nullptr;
      jsize length = 0;
      std::atomic<jsize> exact{0};
    };
    struct Part {
      size_t begin;
      size_t end;
      Py_ssize_t items;
    };

    // Whether row r is made, waiting for it while the converting thread makes rows.
    bool made(size_t r) const {
      while (made_.load(std::memory_order_acquire) <= r) {
        if (stopped_.load(std::memory_order_acquire)) return made_.load(std::memory_order_acquire) > r;
        std::this_thread::yield();
      }
      return true;
    }

    // Reads row r's items that convert without Python into its Java array, in
    // critical regions of at most kRegionItems items (a collection waits for one at
    // most), up to the first other item. False with a Java exception pending
    // when the JVM could not give the array.
    bool read_row(JNIEnv* env, size_t r) {
      Row& row = rows_[r];
      LocalRef<jobject> array(env, env->GetObjectArrayElement(result_, static_cast<jsize>(r)));
      if (!array) return false;
      for (jsize from = 0; from < row.length; from += kRegionItems) {
        const jsize to = row.length - from < kRegionItems ? row.length : from + kRegionItems;
        const CriticalArray<Element> pinned(env, static_cast<jarray>(array.get()), 0);
        Element* out = pinned.items();
        if (out == nullptr) return false;
        for (jsize k = from; k < to; ++k) {
          if (!exact_item(row.items[k], &out[k])) {
            lower(row.exact, k);
            return true;
          }
        }
      }
      return true;
    }

    JavaVM* const vm_;
    const jobjectArray result_;  // a global reference the caller holds
    const std::unique_ptr<Row[]> rows_;
    const size_t count_;
    size_t added_ = 0;
    std::vector<Part> parts_;
    std::atomic<size_t> made_{0};
    std::atomic<bool> stopped_{false};
  };

  // exact_items for a long row, read on several threads into a buffer while
  // this thread makes *array (`length` long), then copied into it in one
  // region call (a pinned array may be a copy, which one thread writes back
  // whole). -1 with a Java exception pending when the array is not made.
  jsize exact_items_in_parallel(LocalRef<Array>* array, PyObject** items, jsize length) {
    Element* data = elements_.reserve(length);
    if (data == nullptr) {
      array->reset(PrimitiveArray<P>::make(env_, length));
      return *array ? exact_items(array->get(), items, length) : -1;
    }
    std::atomic<jsize> exact{length};
    const auto parts = static_cast<size_t>((length + kPartItems - 1) / kPartItems);
    run_parts(
        parts, helper_thread_count(),
        [&](size_t p) {
          const jsize from = static_cast<jsize>(p) * kPartItems;
          const jsize to = length - from < kPartItems ? length : from + kPartItems;
          for (jsize k = from; k < to; ++k) {
            if (!exact_item(items[k], &data[k])) {
              lower(exact, k);
              return;
            }
          }
        },
        [&] {
          array->reset(PrimitiveArray<P>::make(env_, length));
          return static_cast<bool>(*array);
        });
    if (!*array) return -1;
    const jsize read = exact.load();
    PrimitiveArray<P>::set(env_, array->get(), 0, read, data);
    return env_->ExceptionCheck() ? -1 : read;
  }

  // Reads the items that convert without calling Python straight into
  // `array` (of `length`), up to the first other item, inside critical regions
  // of at most kRegionItems items. Returns how many it read;
  // -1 with a Java exception pending when the JVM could not give the array.
  jsize exact_items(Array array, PyObject** items, jsize length) {
    jsize exact = 0;
    while (exact < length) {
      const jsize end = length - exact < kRegionItems ? length : exact + kRegionItems;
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
