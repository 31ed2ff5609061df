// SPDX-License-Identifier: Apache-2.0
// Python -> Java by the value mapping (values.h).
//
// The walk keeps its own stack of open containers instead of recursing, so no
// caller's native stack is too small for a deep value. A container or array
// that other references may reach again (its count says so) is remembered with
// what it became: met again, it gives the same Java object, or, while still
// open, a cycle. Everything runs on the caller's thread with the interpreter
// lock held; a failure returns at once with either the Java exception pending
// or the Python error set, never both.
#include <Python.h>
#include <jni.h>

#include <cstring>
#include <limits>
#include <memory>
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
// child, a key, a row, put's result): the frame's capacity, and how much more
// is ensured whenever the long-lived ones grow.
constexpr jint kLocalHeadroom = 64;

constexpr Py_ssize_t kMaxJavaLength = std::numeric_limits<jsize>::max();

// What an open Python container becomes: an ArrayList (filled as an Object[]
// first), a HashSet or a HashMap.
enum class Shape { list, set, dict };

struct Frame {
  Shape shape;
  PyRef source;
  LocalRef<jobject> target;  // the Object[], HashSet or HashMap being filled
  Py_ssize_t length = 0;     // list and dict: the number of items when opened
  bool remembered = false;   // completes its memo entry when closed
  Py_ssize_t index = 0;      // items or entries done
  Py_ssize_t position = 0;   // dict: PyDict_Next's cursor
  PyRef iterator;            // set
  PyRef key;                 // dict: the key whose value comes next, once java_key is set
  PyRef value;
  LocalRef<jobject> java_key{nullptr, nullptr};
  bool have_key = false;
};

// A Python object met before: where its Java object is kept, or -1 while open.
struct Memo {
  PyRef object;  // keeps the identity for the call
  jsize slot = -1;
};

// How a buffer's items are stored.
struct ItemFormat {
  enum class Kind { boolean, signed_int, unsigned_int, floating } kind;
  Py_ssize_t size;
  bool swapped;  // not in this machine's byte order
};

// Whether the walk opens `value` as a container (list or tuple, dict, set),
// with *shape how.
bool container_shape(PyObject* value, Shape* shape) {
  if (PyList_Check(value) || PyTuple_Check(value)) {
    *shape = Shape::list;
  } else if (PyDict_Check(value)) {
    *shape = Shape::dict;
  } else if (PyAnySet_Check(value)) {
    *shape = Shape::set;
  } else {
    return false;
  }
  return true;
}

// The Java primitive type that holds every value of `format`, widening where
// Java lacks the type (unsigned ints, half floats); false when none does.
bool java_primitive(const ItemFormat& format, Primitive* out) {
  using Kind = ItemFormat::Kind;
  switch (format.kind) {
    case Kind::boolean: *out = Primitive::boolean; return format.size == 1;
    case Kind::signed_int:
      switch (format.size) {
        case 1: *out = Primitive::byte; return true;
        case 2: *out = Primitive::short_; return true;
        case 4: *out = Primitive::int_; return true;
        case 8: *out = Primitive::long_; return true;
      }
      return false;
    case Kind::unsigned_int:
      switch (format.size) {
        case 1: *out = Primitive::short_; return true;
        case 2: *out = Primitive::int_; return true;
        case 4: *out = Primitive::long_; return true;
      }
      return false;  // uint64 has no Java type that holds it
    case Kind::floating:
      switch (format.size) {
        case 2:
        case 4: *out = Primitive::float_; return true;
        case 8: *out = Primitive::double_; return true;
      }
      return false;
  }
  return false;
}

// Parses a buffer format of one native or standard item ("d", "<i", "=q", "?").
bool parse_format(const char* format, Py_ssize_t itemsize, ItemFormat* out) {
  if (format == nullptr) format = "B";
  const bool little_endian_host = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  bool swapped = false;
  switch (*format) {
    case '@':
    case '=': ++format; break;
    case '<':
      swapped = !little_endian_host;
      ++format;
      break;
    case '>':
    case '!':
      swapped = little_endian_host;
      ++format;
      break;
    default: break;
  }
  if (format[0] == '\0' || format[1] != '\0') return false;
  using Kind = ItemFormat::Kind;
  Kind kind;
  switch (format[0]) {
    case '?': kind = Kind::boolean; break;
    case 'b':
    case 'h':
    case 'i':
    case 'l':
    case 'q':
    case 'n': kind = Kind::signed_int; break;
    case 'B':
    case 'H':
    case 'I':
    case 'L':
    case 'Q':
    case 'N': kind = Kind::unsigned_int; break;
    case 'e':
    case 'f':
    case 'd': kind = Kind::floating; break;
    default: return false;
  }
  *out = ItemFormat{kind, itemsize, swapped && itemsize > 1};
  return true;
}

float half_to_float(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000) << 16;
  uint32_t exponent = (half >> 10) & 0x1F;
  uint32_t mantissa = half & 0x3FF;
  uint32_t bits = 0;
  if (exponent == 0x1F) {
    bits = sign | 0x7F800000 | (mantissa << 13);  // infinity or NaN
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa != 0) {  // subnormal: normalise
    exponent = 113;
    while ((mantissa & 0x400) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    bits = sign | (exponent << 23) | ((mantissa & 0x3FF) << 13);
  } else {
    bits = sign;
  }
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Item `i` of `data` as the Java element type T.
template <typename T>
T read_item(const unsigned char* data, Py_ssize_t i, const ItemFormat& format) {
  using Kind = ItemFormat::Kind;
  unsigned char bytes[8] = {};
  const unsigned char* item = data + i * format.size;
  for (Py_ssize_t b = 0; b < format.size; ++b) {
    bytes[b] = format.swapped ? item[format.size - 1 - b] : item[b];
  }
  switch (format.kind) {
    case Kind::boolean: return static_cast<T>(bytes[0] != 0);
    case Kind::floating:
      if (format.size == 2) {
        uint16_t half = 0;
        std::memcpy(&half, bytes, 2);
        return static_cast<T>(half_to_float(half));
      }
      if (format.size == 4) {
        float single = 0;
        std::memcpy(&single, bytes, 4);
        return static_cast<T>(single);
      }
      {
        double wide = 0;
        std::memcpy(&wide, bytes, 8);
        return static_cast<T>(wide);
      }
    case Kind::signed_int:
    case Kind::unsigned_int: {
      uint64_t raw = 0;
      std::memcpy(&raw, bytes, static_cast<size_t>(format.size));
      if (format.kind == Kind::signed_int && format.size < 8) {
        const uint64_t sign = uint64_t{1} << (8 * format.size - 1);
        raw = (raw ^ sign) - sign;  // sign-extend
      }
      return static_cast<T>(static_cast<int64_t>(raw));
    }
  }
  return T{};
}

class ToJava {
 public:
  ToJava(JNIEnv* env, const JdkClasses& jdk, const ValueOptions& options)
      : env_(env), jdk_(jdk), options_(options), store_(env, jdk.object) {}

  // True with *out what `root` becomes (empty for None), or false on failure.
  bool convert(PyObject* root, LocalRef<jobject>* out);

 private:
  enum class Started { value, frame, failed };

  // Converts `value` at once (Started::value, *out set, empty for None) or
  // opens a frame for it (Started::frame). `referrers`: the references to it
  // that the walk itself holds.
  Started start(PyObject* value, Py_ssize_t referrers, LocalRef<jobject>* out);
  bool accept(LocalRef<jobject> child);
  // Pops the finished top frame: its Java object, or empty on failure.
  LocalRef<jobject> close();

  Started boxed(jmethodID value_of, jclass cls, jvalue value, LocalRef<jobject>* out);
  Started integer(PyObject* value, LocalRef<jobject>* out);
  Started string(PyObject* value, LocalRef<jobject>* out);
  Started byte_array(const char* data, Py_ssize_t length, LocalRef<jobject>* out);
  Started decimal(PyObject* value, LocalRef<jobject>* out);
  Started numpy_scalar(PyObject* value, LocalRef<jobject>* out);
  Started buffer_array(PyObject* value, bool numpy, LocalRef<jobject>* out);
  template <Primitive P>
  LocalRef<jobject> primitive_array(const unsigned char* data, jsize length,
                                    const ItemFormat& format);
  template <Primitive P>
  LocalRef<jobject> primitive_matrix(const unsigned char* data, jsize rows, jsize columns,
                                     const ItemFormat& format);
  Started open(PyObject* value, Shape shape, bool remembered);

  // The memo. remembered(): whether to remember `value`; recall: Started::value
  // with its earlier Java object, Started::frame when new, failed on a cycle.
  bool may_be_shared(PyObject* value, Py_ssize_t referrers) const;
  Started recall(PyObject* value, LocalRef<jobject>* out);
  bool complete(PyObject* value, jobject result);

  bool ensure_locals();
  Started not_convertible(const std::string& what);
  // RuntimeError at the path of the open `kind` (list or dict) that changed
  // size during the walk; false for convert to return.
  bool changed(const char* kind);
  std::vector<PathStep> path() const;

  JNIEnv* env_;
  const JdkClasses& jdk_;
  const ValueOptions& options_;
  std::vector<Frame> stack_;
  std::unordered_map<PyObject*, Memo> memo_;
  ObjectStore store_;
  PythonKinds kinds_;
  std::vector<jchar> units_;
  RegionBuffer<unsigned char> elements_;
  LocalCapacity capacity_{env_, kLocalHeadroom};
};

bool ToJava::convert(PyObject* root, LocalRef<jobject>* out) {
  Started started = start(root, 0, out);
  if (started != Started::frame) return started == Started::value;
  for (;;) {
    Frame& top = stack_.back();
    PyRef child;
    // The references to the child that the walk knows of: its container's
    // and the walk's own.
    Py_ssize_t referrers = 2;
    switch (top.shape) {
      case Shape::list:
        // Python code the walk runs (a Decimal subclass's as_tuple, say) may
        // change a list: its items would no longer be the ones counted.
        if (PySequence_Fast_GET_SIZE(top.source.get()) != top.length) return changed("list");
        if (top.index < top.length) {
          child = PyRef::borrow(PySequence_Fast_GET_ITEM(top.source.get(), top.index));
        }
        break;
      case Shape::set:
        child = PyRef::steal(PyIter_Next(top.iterator.get()));
        if (!child && PyErr_Occurred()) return false;  // the set changed size
        break;
      case Shape::dict:
        referrers = 3;  // and the frame's key or value
        if (!top.have_key) {
          PyObject* key = nullptr;
          PyObject* value = nullptr;
          if (PyDict_Next(top.source.get(), &top.position, &key, &value)) {
            top.key = PyRef::borrow(key);
            top.value = PyRef::borrow(value);
            child = PyRef::borrow(key);
          } else if (top.index != top.length || PyDict_GET_SIZE(top.source.get()) != top.length) {
            return changed("dict");
          }
        } else {
          child = PyRef::borrow(top.value.get());
        }
        break;
    }
    if (!child) {
      LocalRef<jobject> done = close();
      if (!done) return false;
      if (stack_.empty()) {
        *out = std::move(done);
        return true;
      }
      if (!accept(std::move(done))) return false;
      continue;
    }
    LocalRef<jobject> item(env_, nullptr);
    started = start(child.get(), referrers, &item);  // may push: `top` is stale from here
    if (started == Started::failed) return false;
    if (started == Started::value && !accept(std::move(item))) return false;
  }
}

ToJava::Started ToJava::start(PyObject* value, Py_ssize_t referrers, LocalRef<jobject>* out) {
  jvalue boxed_value{};
  if (value == Py_None) return Started::value;
  // Exact types first: the commonest values cost one pointer test.
  if (PyFloat_CheckExact(value)) {
    boxed_value.d = PyFloat_AS_DOUBLE(value);
    return boxed(jdk_.double_value_of, jdk_.double_, boxed_value, out);
  }
  if (PyUnicode_CheckExact(value)) return string(value, out);
  if (PyBool_Check(value)) {  // before int: a bool is an int to the interpreter
    boxed_value.z = value == Py_True ? JNI_TRUE : JNI_FALSE;
    return boxed(jdk_.boolean_value_of, jdk_.boolean, boxed_value, out);
  }
  if (PyLong_Check(value)) return integer(value, out);
  if (PyFloat_Check(value)) {  // numpy.float64 too
    boxed_value.d = PyFloat_AS_DOUBLE(value);
    return boxed(jdk_.double_value_of, jdk_.double_, boxed_value, out);
  }
  if (PyUnicode_Check(value)) return string(value, out);
  // The root is met again only through a cycle, and only a container has a
  // way back to it: a root container is remembered while it is open, no
  // other root at all.
  Shape shape{};
  const bool container = container_shape(value, &shape);
  const bool remembered = stack_.empty() ? container : may_be_shared(value, referrers);
  if (remembered) {
    const Started known = recall(value, out);
    if (known != Started::frame) return known;
  }
  if (container) return open(value, shape, remembered);
  Started started = Started::failed;
  if (PyBytes_Check(value)) {
    started = byte_array(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value), out);
  } else if (PyByteArray_Check(value)) {
    started = byte_array(PyByteArray_AS_STRING(value), PyByteArray_GET_SIZE(value), out);
  } else if (kinds_.is_ndarray(value)) {
    started = buffer_array(value, true, out);
  } else if (kinds_.is_numpy_scalar(value)) {
    started = numpy_scalar(value, out);
  } else if (kinds_.is_array(value)) {
    started = buffer_array(value, false, out);
  } else if (kinds_.is_decimal(value)) {
    started = decimal(value, out);
  } else if (options_.exception_item != nullptr && stack_.size() == 1 &&
             stack_.back().shape == Shape::list && PyExceptionInstance_Check(value)) {
    out->reset(options_.exception_item(env_, value));
    started = env_->ExceptionCheck() ? Started::failed : Started::value;
  } else {
    return not_convertible(python_type_name(value) + " is not convertible");
  }
  if (started == Started::value && remembered && !complete(value, out->get())) {
    return Started::failed;
  }
  return started;
}

ToJava::Started ToJava::boxed(jmethodID value_of, jclass cls, jvalue value,
                              LocalRef<jobject>* out) {
  out->reset(env_->CallStaticObjectMethodA(cls, value_of, &value));
  return env_->ExceptionCheck() ? Started::failed : Started::value;
}

// Long, or BigInteger beyond 64 bits.
ToJava::Started ToJava::integer(PyObject* value, LocalRef<jobject>* out) {
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (number == -1 && PyErr_Occurred()) return Started::failed;
  jvalue boxed_value{};
  if (overflow == 0) {
    boxed_value.j = static_cast<jlong>(number);
    return boxed(jdk_.long_value_of, jdk_.long_, boxed_value, out);
  }
  // Its two's complement, big-endian, as BigInteger(byte[]) reads it: both
  // sides take time linear in the digits (BigInteger's String constructor is
  // quadratic, seconds for a million digits with the interpreter lock held).
  const size_t bit_length = _PyLong_NumBits(value);
  if (bit_length == static_cast<size_t>(-1)) return Started::failed;
  const size_t length = bit_length / 8 + 1;  // room for the sign bit
  if (length > static_cast<size_t>(kMaxJavaLength)) {
    return not_convertible("an int of " + std::to_string(bit_length) +
                           " bits is too large for a java.math.BigInteger");
  }
  unsigned char* bytes = elements_.reserve(static_cast<jsize>(length));
  if (bytes == nullptr) {
    PyErr_NoMemory();
    return Started::failed;
  }
#if PY_VERSION_HEX >= 0x030D0000
  // Flags 0: big-endian, signed.
  if (PyLong_AsNativeBytes(value, bytes, static_cast<Py_ssize_t>(length), 0) < 0) return Started::failed;
#else
  if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(value), bytes, length, 0, 1) != 0) {
    return Started::failed;
  }
#endif
  const auto java_length = static_cast<jsize>(length);
  LocalRef<jbyteArray> magnitude(env_, env_->NewByteArray(java_length));
  if (env_->ExceptionCheck()) return Started::failed;
  env_->SetByteArrayRegion(magnitude.get(), 0, java_length, reinterpret_cast<const jbyte*>(bytes));
  if (env_->ExceptionCheck()) return Started::failed;
  out->reset(env_->NewObject(jdk_.big_integer, jdk_.big_integer_from_bytes, magnitude.get()));
  return env_->ExceptionCheck() ? Started::failed : Started::value;
}

ToJava::Started ToJava::string(PyObject* value, LocalRef<jobject>* out) {
  const jchar* units = nullptr;
  jsize count = 0;
  switch (utf16_of(value, units_, &units, &count)) {
    case Utf16Status::not_ready: return Started::failed;
    case Utf16Status::too_long:
      return not_convertible("a str of " + std::to_string(PyUnicode_GET_LENGTH(value)) +
                             " characters is too long for a Java String");
    case Utf16Status::ok: break;
  }
  out->reset(new_java_string(env_, units, count));
  return env_->ExceptionCheck() ? Started::failed : Started::value;
}

ToJava::Started ToJava::byte_array(const char* data, Py_ssize_t length, LocalRef<jobject>* out) {
  if (length > kMaxJavaLength) {
    return not_convertible(std::to_string(length) + " bytes are too many for a Java array");
  }
  const auto java_length = static_cast<jsize>(length);
  LocalRef<jbyteArray> array(env_, env_->NewByteArray(java_length));
  if (env_->ExceptionCheck()) return Started::failed;
  PrimitiveArray<Primitive::byte>::set(env_, array.get(), 0, java_length,
                                       reinterpret_cast<const jbyte*>(data));
  if (env_->ExceptionCheck()) return Started::failed;
  out->reset(array.release());
  return Started::value;
}

// BigDecimal of value.as_tuple(): exact, scale included; NaN and infinities
// have none. (as_tuple, unlike str, needs no decimal context.)
ToJava::Started ToJava::decimal(PyObject* value, LocalRef<jobject>* out) {
  PyRef parts = call_method(value, "as_tuple");
  if (!parts) return Started::failed;
  // (sign, digits, exponent); the exponent is 'n', 'N' or 'F' for NaNs and infinities.
  PyObject* sign = PyTuple_Check(parts.get()) && PyTuple_GET_SIZE(parts.get()) == 3
                       ? PyTuple_GET_ITEM(parts.get(), 0)
                       : nullptr;
  PyObject* digits = sign != nullptr ? PyTuple_GET_ITEM(parts.get(), 1) : nullptr;
  PyObject* exponent = sign != nullptr ? PyTuple_GET_ITEM(parts.get(), 2) : nullptr;
  if (exponent == nullptr || !PyTuple_Check(digits) || !PyLong_Check(exponent)) {
    return not_convertible(short_repr(value) +
                           " is not convertible: BigDecimal has no NaN or infinity");
  }
  // "[-]digitsE[-]exponent", which BigDecimal(String) reads exactly.
  std::vector<jchar> text;
  if (PyObject_IsTrue(sign) == 1) text.push_back('-');
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(digits); ++i) {
    const long digit = PyLong_AsLong(PyTuple_GET_ITEM(digits, i));
    if (digit < 0 || digit > 9) {
      PyErr_Clear();
      return not_convertible(short_repr(value) + " is not convertible: its digits are not digits");
    }
    text.push_back(static_cast<jchar>('0' + digit));
  }
  int overflow = 0;
  const long long power = PyLong_AsLongLongAndOverflow(exponent, &overflow);
  if (PyErr_Occurred()) return Started::failed;
  if (overflow != 0 || text.size() > static_cast<size_t>(kMaxJavaLength) - 24) {
    return not_convertible(short_repr(value) +
                           " is not convertible: its exponent is beyond BigDecimal's");
  }
  text.push_back('E');
  for (char c : std::to_string(power)) text.push_back(static_cast<jchar>(c));
  LocalRef<jstring> java_text(env_,
                              new_java_string(env_, text.data(), static_cast<jsize>(text.size())));
  if (env_->ExceptionCheck()) return Started::failed;
  out->reset(env_->NewObject(jdk_.big_decimal, jdk_.big_decimal_init, java_text.get()));
  if (!env_->ExceptionCheck()) return Started::value;
  // An exponent beyond BigDecimal's int scale: no mapping, not a Java failure.
  LocalRef<jthrowable> thrown(env_, env_->ExceptionOccurred());
  env_->ExceptionClear();
  if (!env_->IsInstanceOf(thrown.get(), jdk_.number_format_exception)) {
    env_->Throw(thrown.get());
    return Started::failed;
  }
  return not_convertible(short_repr(value) +
                         " is not convertible: its exponent is beyond BigDecimal's");
}

// A numpy scalar that is not a float or str already: its boxed kind.
ToJava::Started ToJava::numpy_scalar(PyObject* value, LocalRef<jobject>* out) {
  ItemFormat format{};
  Primitive primitive{};
  {
    PyBuffer buffer(value, PyBUF_FORMAT | PyBUF_ND);
    if (!buffer.ok()) PyErr_Clear();
    const bool numeric = buffer.ok() && buffer.view().ndim == 0 &&
                         parse_format(buffer.view().format, buffer.view().itemsize, &format);
    if (numeric && format.kind == ItemFormat::Kind::unsigned_int && format.size == 8) {
      // uint64: a Python int's mapping, Long or BigInteger by its value.
      PyRef number = PyRef::steal(PyNumber_Index(value));
      return number ? integer(number.get(), out) : Started::failed;
    }
    if (!numeric || !java_primitive(format, &primitive)) {
      return not_convertible(python_type_name(value) + " is not convertible");
    }
    const auto* data = static_cast<const unsigned char*>(buffer.view().buf);
    jvalue boxed_value{};
    switch (primitive) {
      case Primitive::boolean:
        boxed_value.z = read_item<jboolean>(data, 0, format);
        return boxed(jdk_.boolean_value_of, jdk_.boolean, boxed_value, out);
      case Primitive::byte:
        boxed_value.b = read_item<jbyte>(data, 0, format);
        return boxed(jdk_.byte_value_of, jdk_.byte, boxed_value, out);
      case Primitive::short_:
        boxed_value.s = read_item<jshort>(data, 0, format);
        return boxed(jdk_.short_value_of, jdk_.short_, boxed_value, out);
      case Primitive::int_:
        boxed_value.i = read_item<jint>(data, 0, format);
        return boxed(jdk_.integer_value_of, jdk_.integer, boxed_value, out);
      case Primitive::long_:
        boxed_value.j = read_item<jlong>(data, 0, format);
        return boxed(jdk_.long_value_of, jdk_.long_, boxed_value, out);
      case Primitive::float_:
        boxed_value.f = read_item<jfloat>(data, 0, format);
        return boxed(jdk_.float_value_of, jdk_.float_, boxed_value, out);
      case Primitive::double_:
        boxed_value.d = read_item<jdouble>(data, 0, format);
        return boxed(jdk_.double_value_of, jdk_.double_, boxed_value, out);
    }
  }
  return Started::failed;
}

// A numpy array (0 to 2 dimensions) or array.array: the primitive array of its
// dtype, T[][] for two dimensions, the boxed kind for none.
ToJava::Started ToJava::buffer_array(PyObject* value, bool numpy, LocalRef<jobject>* out) {
  const int flags = PyBUF_FORMAT | PyBUF_C_CONTIGUOUS;
  // Whether the error just set says the buffer was refused, not that Python failed.
  auto refused = [] {
    return PyErr_ExceptionMatches(PyExc_BufferError) || PyErr_ExceptionMatches(PyExc_ValueError);
  };
  PyRef contiguous;
  PyObject* source = value;
  auto buffer = std::make_unique<PyBuffer>(value, flags);
  if (!buffer->ok() && numpy && refused()) {
    // Strided or Fortran-ordered: one C-ordered copy first.
    PyErr_Clear();
    contiguous = kinds_.contiguous(value);
    if (!contiguous) return Started::failed;
    source = contiguous.get();
    buffer = std::make_unique<PyBuffer>(source, flags);
  }
  if (!buffer->ok()) {
    if (!refused()) return Started::failed;
    PyErr_Clear();
    return not_convertible(python_type_name(value) +
                           " is not convertible: its items have no Java type");
  }
  // The type's name, for messages only: looking it up costs two attribute reads.
  const auto kind = [value] { return python_type_name(value); };
  const Py_buffer& view = buffer->view();
  ItemFormat format{};
  Primitive primitive{};
  const bool parsed = parse_format(view.format, view.itemsize, &format);
  if (parsed && view.ndim == 0 && format.kind == ItemFormat::Kind::unsigned_int && format.size == 8) {
    buffer.reset();
    return numpy_scalar(source, out);  // as a uint64 scalar: Long or BigInteger by its value
  }
  if (!parsed || !java_primitive(format, &primitive)) {
    // numpy's dtype, array's typecode: "dtype('complex128')", "typecode 'u'".
    PyRef item_type = attribute(value, numpy ? "dtype" : "typecode");
    const std::string type =
        item_type ? (numpy ? "" : "typecode ") + short_repr(item_type.get()) : "its type";
    PyErr_Clear();
    return not_convertible(kind() + " of " + type +
                           " is not convertible: no Java primitive type holds its items");
  }
  if (view.ndim == 0) {
    buffer.reset();
    return numpy_scalar(source, out);
  }
  if (view.ndim > 2) {
    return not_convertible("a " + std::to_string(view.ndim) + "-dimensional " + kind() +
                           " is not convertible (at most 2)");
  }
  const Py_ssize_t rows = view.shape[0];
  const Py_ssize_t columns = view.ndim == 2 ? view.shape[1] : 0;
  if (rows > kMaxJavaLength || columns > kMaxJavaLength) {
    return not_convertible(kind() + " is too large for a Java array");
  }
  const auto* data = static_cast<const unsigned char*>(view.buf);
  *out = visit_primitive(primitive, [&](auto array) {
    constexpr Primitive P = std::remove_reference_t<decltype(array)>::kind;
    return view.ndim == 1 ? primitive_array<P>(data, static_cast<jsize>(rows), format)
                          : primitive_matrix<P>(data, static_cast<jsize>(rows),
                                                static_cast<jsize>(columns), format);
  });
  if (!*out) return Started::failed;
  return Started::value;
}

// A new T[] of `length` items of `data`: one region copy straight from the
// buffer when it holds exactly T, else through a converted copy.
template <Primitive P>
LocalRef<jobject> ToJava::primitive_array(const unsigned char* data, jsize length,
                                          const ItemFormat& format) {
  using Element = typename PrimitiveArray<P>::Element;
  LocalRef<jobject> none(env_, nullptr);
  LocalRef<jobject> array(env_, PrimitiveArray<P>::make(env_, length));
  if (env_->ExceptionCheck()) return none;
  // Signed ints and floats of the element's width are the element as it stands.
  const bool same = !format.swapped && format.size == static_cast<Py_ssize_t>(sizeof(Element)) &&
                    format.kind != ItemFormat::Kind::boolean &&
                    format.kind != ItemFormat::Kind::unsigned_int;
  auto* java_array = static_cast<typename PrimitiveArray<P>::Array>(array.get());
  if (same) {
    PrimitiveArray<P>::set(env_, java_array, 0, length, reinterpret_cast<const Element*>(data));
    return env_->ExceptionCheck() ? std::move(none) : std::move(array);
  }
  // Converted a region of at most kChunkItems at a time: the conversion's
  // buffer stays small however long the array (a widened one may pass 2 GiB).
  constexpr jsize kChunkItems = 1 << 16;
  for (jsize start = 0; start < length; start += kChunkItems) {
    const jsize count = std::min(kChunkItems, length - start);
    auto* converted = reinterpret_cast<Element*>(elements_.reserve(static_cast<jsize>(count * sizeof(Element))));
    if (converted == nullptr) {
      PyErr_NoMemory();
      return none;
    }
    for (jsize i = 0; i < count; ++i) converted[i] = read_item<Element>(data, start + i, format);
    PrimitiveArray<P>::set(env_, java_array, start, count, converted);
    if (env_->ExceptionCheck()) return none;
  }
  return array;
}

// A new T[][] of `rows` rows of `columns` items each, row by row.
template <Primitive P>
LocalRef<jobject> ToJava::primitive_matrix(const unsigned char* data, jsize rows, jsize columns,
                                           const ItemFormat& format) {
  LocalRef<jobject> none(env_, nullptr);
  LocalRef<jobjectArray> matrix(
      env_, env_->NewObjectArray(rows, PrimitiveArray<P>::array_class(jdk_), nullptr));
  if (env_->ExceptionCheck()) return none;
  const size_t row_bytes = static_cast<size_t>(columns) * static_cast<size_t>(format.size);
  for (jsize r = 0; r < rows; ++r) {
    LocalRef<jobject> row =
        primitive_array<P>(data + static_cast<size_t>(r) * row_bytes, columns, format);
    if (!row) return none;
    env_->SetObjectArrayElement(matrix.get(), r, row.get());
    if (env_->ExceptionCheck()) return none;
  }
  return LocalRef<jobject>(env_, matrix.release());
}

ToJava::Started ToJava::open(PyObject* value, Shape shape, bool remembered) {
  if (static_cast<int>(stack_.size()) >= options_.max_depth) {
    return not_convertible("nested deeper than " + std::to_string(options_.max_depth) + " levels");
  }
  Frame frame{shape, PyRef::borrow(value), LocalRef<jobject>(env_, nullptr)};
  frame.remembered = remembered;
  frame.java_key = LocalRef<jobject>(env_, nullptr);
  switch (shape) {
    case Shape::list: {
      frame.length = PySequence_Fast_GET_SIZE(value);
      if (frame.length > kMaxJavaLength) {
        return not_convertible(python_type_name(value) + " of " + std::to_string(frame.length) +
                               " items is too long for a Java list");
      }
      frame.target.reset(
          env_->NewObjectArray(static_cast<jsize>(frame.length), jdk_.object, nullptr));
      break;
    }
    case Shape::set:
      frame.iterator = PyRef::steal(PyObject_GetIter(value));
      if (!frame.iterator) return Started::failed;
      frame.target.reset(env_->NewObject(jdk_.hash_set, jdk_.hash_set_init_capacity,
                                         static_cast<jint>(std::min<Py_ssize_t>(
                                             PySet_GET_SIZE(value) * 4 / 3 + 1, kMaxJavaLength))));
      break;
    case Shape::dict:
      frame.length = PyDict_GET_SIZE(value);
      frame.target.reset(env_->NewObject(jdk_.hash_map, jdk_.hash_map_init_capacity,
                                         static_cast<jint>(std::min<Py_ssize_t>(
                                             PyDict_GET_SIZE(value) * 4 / 3 + 1, kMaxJavaLength))));
      break;
  }
  if (env_->ExceptionCheck()) return Started::failed;
  stack_.push_back(std::move(frame));
  return ensure_locals() ? Started::frame : Started::failed;
}

bool ToJava::accept(LocalRef<jobject> child) {
  Frame& top = stack_.back();
  switch (top.shape) {
    case Shape::list:
      env_->SetObjectArrayElement(static_cast<jobjectArray>(top.target.get()),
                                  static_cast<jsize>(top.index), child.get());
      if (env_->ExceptionCheck()) return false;
      ++top.index;
      return true;
    case Shape::set: {
      const jboolean added =
          env_->CallBooleanMethod(top.target.get(), jdk_.hash_set_add, child.get());
      if (env_->ExceptionCheck()) return false;
      if (!added) {
        not_convertible("this item equals an earlier one of the same set once in Java");
        return false;
      }
      ++top.index;
      return true;
    }
    case Shape::dict: {
      if (!top.have_key) {
        top.java_key = std::move(child);
        top.have_key = true;
        return true;
      }
      LocalRef<jobject> previous(env_, env_->CallObjectMethod(top.target.get(), jdk_.hash_map_put,
                                                              top.java_key.get(), child.get()));
      if (env_->ExceptionCheck()) return false;
      if (previous) {
        // The path names the entry by the key that landed on an earlier one.
        not_convertible("this key equals an earlier one of the same dict once in Java");
        return false;
      }
      top.have_key = false;
      top.java_key.reset();
      top.key = PyRef();
      top.value = PyRef();
      ++top.index;
      return true;
    }
  }
  return false;
}

LocalRef<jobject> ToJava::close() {
  LocalRef<jobject> none(env_, nullptr);
  Frame& top = stack_.back();
  LocalRef<jobject> result(env_, nullptr);
  switch (top.shape) {
    case Shape::list: {
      // One Object[] filled by JNI, then two calls: cheaper than an add() per item.
      LocalRef<jobject> view(
          env_, env_->CallStaticObjectMethod(jdk_.arrays, jdk_.arrays_as_list, top.target.get()));
      if (env_->ExceptionCheck()) return none;
      result.reset(env_->NewObject(jdk_.array_list, jdk_.array_list_init_collection, view.get()));
      if (env_->ExceptionCheck()) return none;
      break;
    }
    case Shape::set: result = std::move(top.target); break;
    case Shape::dict: {
      // put() gives the earlier value, null when that was null: the count tells.
      const jint size = env_->CallIntMethod(top.target.get(), jdk_.map_size);
      if (env_->ExceptionCheck()) return none;
      if (size != top.index) {
        stack_.pop_back();  // the message names the dict itself
        not_convertible("two keys of this dict are equal once in Java");
        return none;
      }
      result = std::move(top.target);
      break;
    }
  }
  Frame done = std::move(stack_.back());
  stack_.pop_back();
  // The root, once closed, is met no more: it needs no place in the store.
  if (done.remembered && !stack_.empty() && !complete(done.source.get(), result.get())) {
    return none;
  }
  return result;
}

bool ToJava::may_be_shared(PyObject* value, Py_ssize_t referrers) const {
  // Reached only through the references the walk knows of, a value is reached
  // once: then it need not be remembered. Cycles pass through a value with
  // more (the one entered first), which is remembered.
  return Py_REFCNT(value) > referrers;
}

ToJava::Started ToJava::recall(PyObject* value, LocalRef<jobject>* out) {
  auto found = memo_.find(value);
  if (found == memo_.end()) {
    memo_.emplace(value, Memo{PyRef::borrow(value), -1});
    return Started::frame;
  }
  if (found->second.slot < 0) {
    return not_convertible("a cycle: this " + python_type_name(value) + " is inside itself");
  }
  *out = store_.get(found->second.slot);
  return env_->ExceptionCheck() ? Started::failed : Started::value;
}

bool ToJava::complete(PyObject* value, jobject result) {
  const jsize slot = store_.add(result);
  if (slot < 0 || !ensure_locals()) return false;
  memo_[value].slot = slot;
  return true;
}

bool ToJava::ensure_locals() {
  return capacity_.ensure(static_cast<jint>(stack_.size() * 2) + store_.references() +
                          kLocalHeadroom);
}

std::vector<PathStep> ToJava::path() const {
  std::vector<PathStep> steps;
  for (const Frame& frame : stack_) {
    switch (frame.shape) {
      case Shape::list: steps.push_back({PathStep::Kind::index, frame.index, nullptr}); break;
      case Shape::set: steps.push_back({PathStep::Kind::item, frame.index, nullptr}); break;
      case Shape::dict:
        if (frame.have_key) {
          steps.push_back({PathStep::Kind::value, frame.index, frame.key.get()});
        } else {
          steps.push_back({PathStep::Kind::key, frame.index, nullptr});
        }
        break;
    }
  }
  return steps;
}

bool ToJava::changed(const char* kind) {
  stack_.back().have_key = false;  // the path names the container itself
  std::vector<PathStep> steps = path();
  steps.pop_back();
  const std::string message = render_path(options_.root_name, steps) + ": the " + kind +
                              " changed size while it was converted";
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  return false;
}

ToJava::Started ToJava::not_convertible(const std::string& what) {
  set_type_error(options_.root_name, path(), what);
  return Started::failed;
}

}  // namespace

bool to_java_value(JNIEnv* env, PyObject* value, const ValueOptions& options, jobject* out) {
  *out = nullptr;
  const JdkClasses* jdk = jdk_classes(env);
  if (jdk == nullptr) return false;
  // Containers make local references as they grow: their walk has a frame
  // of its own. Any other value makes its result and a few it frees at once.
  Shape shape{};
  LocalFrame frame(env, kLocalHeadroom, container_shape(value, &shape));
  if (!frame.ok()) return false;
  jobject result = nullptr;
  try {
    LocalRef<jobject> converted(env, nullptr);
    if (!ToJava(env, *jdk, options).convert(value, &converted)) return false;
    result = converted.release();
  } catch (const std::bad_alloc&) {
    // Our own bookkeeping ran out; every reference was freed while unwinding.
    if (!env->ExceptionCheck()) PyErr_NoMemory();
    return false;
  }
  *out = frame.pop(result);
  return true;
}

}  // namespace xanpy
