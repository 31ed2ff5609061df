// SPDX-License-Identifier: Apache-2.0
// Seeded random values sent each way, each checked against what the value
// mapping makes of it; the expectation is worked out from the generated value
// alone (random_values.cpp), never from the library.
//
// Exact means: every double keeps its bits (-0.0 stays -0.0, an infinity its
// sign, a subnormal its value), and any NaN stands for any NaN. That is
// Double.equals' own rule; nothing promises a NaN's payload on its way
// through the JVM.
//
// A failure names its seed; XAN_STRESS_SEED=<seed> replays the same run.
#include <Python.h>
#include <gtest/gtest.h>
#include <jni.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>

#include "jni/local_frame.h"
#include "jni/local_ref.h"
#include "py/py_ref.h"
#include "stress/java_render.h"
#include "stress/random_values.h"
#include "support/jvm.h"
#include "to_python/to_python_test.h"
#include "xanpy.h"

namespace {

using xanpy::LocalFrame;
using xanpy::LocalRef;
using xanpy::PyRef;
using xanstress::JavaModel;
using xanstress::PyModel;

constexpr int kCases = 20000;  // per direction
constexpr int kReportedFailures = 5;

// A Python value rendered canonically: None n, bool b1/b0, int i<decimal>,
// float (render_python_float), str (render_python_text), list [a,b], dict
// {key:value,...} sorted by the rendered key; exact types only, anything else
// <type name>. The lock is held.
std::string render_python(PyObject* value) {
  if (value == Py_None) return "n";
  if (PyBool_Check(value)) return value == Py_True ? "b1" : "b0";
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    return overflow != 0 ? "<int beyond 64 bits>" : "i" + std::to_string(number);
  }
  if (PyFloat_CheckExact(value)) return xanstress::render_python_float(PyFloat_AS_DOUBLE(value));
  if (PyUnicode_CheckExact(value)) {
    if (PyUnicode_READY(value) != 0) return "<str not ready>";
    std::u32string code_points;
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(value); ++i) {
      code_points.push_back(PyUnicode_READ_CHAR(value, i));
    }
    return xanstress::render_python_text(code_points);
  }
  if (PyList_CheckExact(value)) {
    std::string out = "[";
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
      if (i > 0) out += ',';
      out += render_python(PyList_GET_ITEM(value, i));
    }
    return out + ']';
  }
  if (PyDict_CheckExact(value)) {
    std::map<std::string, std::string> sorted;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(value, &position, &key, &item)) sorted[render_python(key)] = render_python(item);
    return xanstress::render_entries(sorted);
  }
  return std::string("<") + Py_TYPE(value)->tp_name + '>';
}

PyRef float_list(const std::vector<double>& items) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (size_t i = 0; list && i < items.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(items[i]);  // new reference, stolen by the list
    if (item == nullptr) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// The Python value of a model: a new reference, or empty with an error set.
PyRef to_python(const PyModel& value) {
  using Kind = PyModel::Kind;
  switch (value.kind) {
    case Kind::none: return PyRef::borrow(Py_None);
    case Kind::boolean: return PyRef::steal(PyBool_FromLong(value.flag));
    case Kind::integer: return PyRef::steal(PyLong_FromLongLong(value.integer));
    case Kind::wide_integer: return PyRef::steal(PyLong_FromString(value.digits.c_str(), nullptr, 10));
    case Kind::real: return PyRef::steal(PyFloat_FromDouble(value.real));
    case Kind::text:
      return PyRef::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, value.text.data(),
                                                    static_cast<Py_ssize_t>(value.text.size())));
    case Kind::reals: return float_list(value.reals);
    case Kind::rows: {
      PyRef list = PyRef::steal(PyList_New(0));
      for (const auto& row : value.rows) {
        PyRef item = float_list(row);
        if (!list || !item || PyList_Append(list.get(), item.get()) != 0) return {};
      }
      return list;
    }
    case Kind::mixed_list: {
      PyRef list = float_list(value.reals);
      PyRef number = PyRef::steal(PyLong_FromLongLong(value.integer));
      if (!list || !number ||
          PyList_Insert(list.get(), static_cast<Py_ssize_t>(value.position), number.get()) != 0) {
        return {};
      }
      return list;
    }
    case Kind::dict: {
      PyRef dict = PyRef::steal(PyDict_New());
      for (size_t i = 0; dict && i < value.keys.size(); ++i) {
        PyRef key = to_python(value.keys[i]);
        PyRef item = to_python(value.values[i]);
        if (!key || !item || PyDict_SetItem(dict.get(), key.get(), item.get()) != 0) return {};
      }
      return dict;
    }
  }
  return {};
}

// The Java value of a model: a new local reference (null for the null kind).
topy::Ref to_java(JNIEnv* env, topy::JavaValues& java, const JavaModel& value) {
  using Kind = JavaModel::Kind;
  switch (value.kind) {
    case Kind::null: return topy::Ref(env, nullptr);
    case Kind::integer: return java.integer(static_cast<jint>(value.integer));
    case Kind::real: return java.real(value.real);
    case Kind::text: return java.string(value.text);
    case Kind::boolean: return java.boolean(value.flag);
    case Kind::character: return java.character(value.unit);
    case Kind::reals: return java.doubles(value.reals);
    case Kind::ints: return java.ints(value.integer_items);
    case Kind::real_rows: return java.double_rows(value.real_rows);
    case Kind::int_rows: return java.int_rows(value.int_rows);
    case Kind::long_integer: return java.long_integer(value.integer);
    case Kind::boxed_reals: return java.boxed_doubles(value.reals);
    case Kind::map: {
      topy::Ref map = java.object(value.flag ? "xan/test/stress/DerivedMap" : "java/util/HashMap");
      for (size_t i = 0; map && i < value.keys.size(); ++i) {
        topy::Ref key = value.keys[i] ? java.string(*value.keys[i]) : topy::Ref(env, nullptr);
        topy::Ref item = to_java(env, java, value.values[i]);
        java.put(map.get(), key.get(), item.get());
      }
      return map;
    }
  }
  return topy::Ref(env, nullptr);
}

// The interpreter and the JVM up, the lock held by the test thread.
class RoundTrip : public xantest::BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    seed_ = xanstress::run_seed();
    std::printf("%d cases, seed %" PRIu64 "\n", kCases, seed_);
  }

  // Where a failed case comes from, and how to run it again.
  std::string origin(int index) const {
    return "case " + std::to_string(index) + " of seed " + std::to_string(seed_) +
           " (replay: XAN_STRESS_SEED=" + std::to_string(seed_) + ")";
  }

  // A Python error, or a Java exception, left behind: its text, both cleared.
  std::string left_behind() {
    if (env_->ExceptionCheck()) {
      env_->ExceptionDescribe();
      return "a Java exception was left pending";
    }
    if (PyErr_Occurred() == nullptr) return "";
    PyErr_Print();
    return "a Python error was left set";
  }

  // Runs one Java -> Python conversion in a 16-reference frame; what is wrong
  // with its result, or "" when it renders as `expected`.
  template <typename Convert>
  std::string check_to_python(Convert convert, const std::string& expected) {
    PyRef result;
    {
      LocalFrame call(env_, 16);
      result = PyRef::steal(convert());
    }
    if (!result) {
      PyErr_Print();
      return "the conversion failed; expected " + expected;
    }
    std::string problem = left_behind();
    if (problem.empty() && Py_REFCNT(result.get()) != 1) problem = "the caller must own the only reference";
    const std::string actual = render_python(result.get());
    if (problem.empty() && actual != expected) problem = "expected " + expected + "\n     got " + actual;
    return problem;
  }

  std::string ascii(PyObject* value) {
    PyRef text = PyRef::steal(PyObject_ASCII(value));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    return utf8 != nullptr ? utf8 : "<ascii() failed>";
  }

  uint64_t seed_ = 0;
};

TEST_F(RoundTrip, PythonToJava) {
  int failures = 0;
  for (int index = 0; index < kCases && failures < kReportedFailures; ++index) {
    xanstress::Generator generator(xanstress::case_seed(seed_, index));
    const PyModel model = generator.py_dict(3);
    PyRef dict = to_python(model);
    ASSERT_TRUE(dict) << origin(index);
    LocalFrame frame(env_, 16);
    jobject map = nullptr;
    {
      LocalFrame call(env_, 16);
      map = call.pop(ConvertPydictToJhmap(env_, dict.get()));
    }
    std::string problem = left_behind();
    if (problem.empty() && map == nullptr) problem = "ConvertPydictToJhmap gave null";
    if (problem.empty()) {
      const std::string expected = xanstress::expected_java(model);
      const std::string actual = xanstress::render_java(env_, map);
      if (actual != expected) problem = "expected " + expected + "\n     got " + actual;
    }
    if (!problem.empty()) {
      ++failures;
      ADD_FAILURE() << origin(index) << "\ninput " << ascii(dict.get()) << "\n" << problem;
    }
  }
}

TEST_F(RoundTrip, JavaToPython) {
  topy::JavaValues java(env_);
  int failures = 0;
  for (int index = 0; index < kCases && failures < kReportedFailures; ++index) {
    xanstress::Generator generator(xanstress::case_seed(seed_, index));
    const JavaModel model = generator.java_map();
    const JavaModel matrix_model = generator.java_matrix();
    LocalFrame frame(env_, 32);
    topy::Ref map = to_java(env_, java, model);
    topy::Ref matrix = to_java(env_, java, matrix_model);
    ASSERT_TRUE(map && matrix) << origin(index);
    std::string problem = check_to_python([&] { return ConvertJhmapToPydict(env_, map.get()); },
                                          xanstress::expected_python(model));
    if (problem.empty()) {
      problem = check_to_python(
          [&] { return ConvertJdarrToPydarr(env_, static_cast<jobjectArray>(matrix.get())); },
          xanstress::expected_python_matrix(matrix_model));
    }
    if (!problem.empty()) {
      ++failures;
      ADD_FAILURE() << origin(index) << "\n" << problem;
    }
  }
}

}  // namespace
