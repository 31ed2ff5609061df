// SPDX-License-Identifier: Apache-2.0
// A million conversions of each kind (200,000 of the value mapping's larger
// inputs) in a steady loop, after a warm-up: the process's resident memory,
// the interpreter's allocated blocks and the JNI global references must not
// grow, and no call may leave a local reference in its caller's frame
// (-Xcheck:jni reports the frame's overflow). The only
// global references are the JDK class table's: made by the first conversion
// in the process, a fixed number, and never deleted.
#include <Python.h>
#include <gtest/gtest.h>
#include <jni.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "jni/jdk_classes.h"
#include "jni/local_frame.h"
#include "py/py_ref.h"
#include "stress/global_ref_counter.h"
#include "stress/java_render.h"
#include "stress/process_memory.h"
#include "support/jvm.h"
#include "to_python/to_python_test.h"
#include "bridge/values.h"
#include "xanpy.h"

namespace {

using xanpy::LocalFrame;
using xanpy::PyRef;
using namespace std::string_literals;

constexpr long kWarmUp = 100000;
constexpr long kConversions = 1000000;
// The value mapping's inputs hold many more kinds, each an upcall or two under
// -Xcheck:jni: a fifth as many.
constexpr long kValueConversions = 200000;
constexpr long kMaxRssGrowthKib = 1024;

enum class Kind { map_to_dict, matrix_to_list, dict_to_map, to_python_value, to_java_value };

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::map_to_dict: return "ConvertJhmapToPydict";
    case Kind::matrix_to_list: return "ConvertJdarrToPydarr";
    case Kind::dict_to_map: return "ConvertPydictToJhmap";
    case Kind::to_python_value: return "to_python_value";
    case Kind::to_java_value: return "to_java_value";
  }
  return "?";
}

// Test names show the kind.
void PrintTo(Kind kind, std::ostream* out) { *out << kind_name(kind); }

// The bridge up and one small input of each kind: a map of four value kinds
// Java -> Python reads, a 3 x 4 matrix, and a dict of every kind Python ->
// Java writes (null-valued ones included). Small, since with -Xcheck:jni each
// map entry costs several microseconds.
class Leaks : public xantest::BridgeTest, public testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    // A small Java heap of fixed size, all of it paged in at the start, so
    // that RSS growth is native: else the conversions' Java garbage goes on
    // paging in heap (of a default heap on a large machine, for minutes).
    // The test harness passes these to the JVM it creates.
    setenv("XAN_TEST_JVM_OPTIONS", "-Xms32m -Xmx32m -XX:+AlwaysPreTouch", 1);
    BridgeTest::SetUp();
    topy::JavaValues java(env_);
    map_ = java.object("java/util/HashMap").release();
    const std::pair<const char16_t*, topy::Ref> entries[] = {
        {u"i", java.integer(-7)},
        {u"s", java.string(u"h\u00e9\0\U0001F600"s)},  // U+0000 and a surrogate pair
        {u"d", java.doubles({1.5, -0.0})},
        {u"m", java.int_rows({std::vector<jint>{3, -4}, std::nullopt})},
    };
    for (const auto& [key, value] : entries) java.put(map_, java.string(key).get(), value.get());
    matrix_ = static_cast<jobjectArray>(java.matrix(3, 4).release());
    dict_ = PyRef::steal(eval_python(
        "{'b': True, 'n': -5, 'wide': 2**64, 's': 'h\\xe9\\0\\U0001F600\\ud800',"
        " 'm': [[1.0], []], 'd': {'x': 2.5, 'l': [1.5, -0.0], 'none': None}}"));
    // The value mapping's: a map of most kinds, and a dict that crosses back.
    xanpy::LocalRef<jclass> rows(env_, env_->FindClass("xan/test/values/Rows"));
    jmethodID make =
        rows ? env_->GetStaticMethodID(rows.get(), "make", "(Ljava/lang/String;)Ljava/lang/Object;")
             : nullptr;
    xanpy::LocalRef<jstring> name(env_, env_->NewStringUTF("every kind"));
    value_ = make ? env_->CallStaticObjectMethod(rows.get(), make, name.get()) : nullptr;
    ASSERT_FALSE(env_->ExceptionCheck());
    run_python("import decimal");
    py_value_ = PyRef::steal(
        eval_python("{'l': [1, 's\\U0001F600', 2.5, None], 't': (True, b'\\x00'), 'set': {'x', 7},"
                    " 'wide': -2**70, 'dec': decimal.Decimal('1.25'), (1, 'k'): frozenset({0.5}),"
                    " 'ba': bytearray(b'z')}"));
    ASSERT_TRUE(map_ != nullptr && matrix_ != nullptr && dict_ && value_ != nullptr && py_value_);
  }
  void TearDown() override {
    dict_ = PyRef();
    py_value_ = PyRef();
    env_->DeleteLocalRef(value_);
    env_->DeleteLocalRef(map_);
    env_->DeleteLocalRef(matrix_);
    BridgeTest::TearDown();
  }

  // One conversion of `kind`: a Java result (a local reference in the
  // caller's frame) or a Python one. False when it failed.
  bool convert_one(Kind kind, jobject* java_result, PyRef* python_result) {
    xanpy::ValueOptions options;
    switch (kind) {
      case Kind::map_to_dict:
        *python_result = PyRef::steal(ConvertJhmapToPydict(env_, map_));
        break;
      case Kind::matrix_to_list:
        *python_result = PyRef::steal(ConvertJdarrToPydarr(env_, matrix_));
        break;
      case Kind::to_python_value:
        *python_result = PyRef::steal(xanpy::to_python_value(env_, value_, options));
        break;
      case Kind::dict_to_map:
        *java_result = ConvertPydictToJhmap(env_, dict_.get());
        return *java_result != nullptr;
      case Kind::to_java_value:
        return xanpy::to_java_value(env_, py_value_.get(), options, java_result);
    }
    return static_cast<bool>(*python_result);
  }

  // The result of one conversion as text: ascii() of the Python result, or
  // the Java rendering.
  std::string convert_once(Kind kind) {
    LocalFrame frame(env_, 16);
    jobject java_result = nullptr;
    PyRef result;
    if (!convert_one(kind, &java_result, &result)) return "<failed>";
    if (kind == Kind::to_java_value) {
      return xanstress::render_java(env_, java_result, "xan/test/values/Show", "show");
    }
    if (java_result != nullptr) return xanstress::render_java(env_, java_result);
    PyRef text = PyRef::steal(PyObject_ASCII(result.get()));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    return utf8 != nullptr ? utf8 : "<failed>";
  }

  // `count` conversions, each in a 16-reference frame of its own, as a native
  // method's caller gives it; false at the first that fails.
  bool convert(Kind kind, long count) {
    for (long done = 0; done < count; ++done) {
      if (!convert_in(kind, 1)) return false;
    }
    return true;
  }

  // `calls` conversions in one 16-reference frame. -Xcheck:jni lets a frame
  // hold its capacity plus 32 (and what was live when it was pushed) before it
  // warns, so 64 calls that each left one reference behind would be reported.
  bool convert_in(Kind kind, long calls) {
    LocalFrame frame(env_, 16);
    for (long i = 0; i < calls; ++i) {
      jobject java_result = nullptr;
      PyRef python_result;
      if (!convert_one(kind, &java_result, &python_result)) return false;
      env_->DeleteLocalRef(java_result);
    }
    return true;
  }

  // sys.getallocatedblocks() after gc.collect().
  long allocated_blocks() {
    run_python("import gc, sys; gc.collect()");
    return eval_long("sys.getallocatedblocks()");
  }

  jobject map_ = nullptr;
  jobjectArray matrix_ = nullptr;
  PyRef dict_;
  jobject value_ = nullptr;  // for to_python_value
  PyRef py_value_;           // for to_java_value
};

TEST_P(Leaks, MillionConversionsLeaveNothingBehind) {
  const Kind kind = GetParam();
  const bool mapping = kind == Kind::to_python_value || kind == Kind::to_java_value;
  const long conversions = mapping ? kValueConversions : kConversions;
  const long warm_up = mapping ? kWarmUp / 5 : kWarmUp;
  xanstress::GlobalRefCounter global_refs(env_);
  const std::string first = convert_once(kind);
  EXPECT_EQ(global_refs.made(), xanpy::kJdkClassCount)
      << "the first conversion makes the JDK table";
  EXPECT_EQ(global_refs.deleted(), 0);

  ASSERT_TRUE(convert(kind, warm_up));
  ASSERT_TRUE(convert_in(kind, 64));  // no reference left in the caller's frame
  allocated_blocks();  // the measurement's own first-use allocations
  // The counter sees what passes through this env.
  global_refs.reset();
  env_->DeleteGlobalRef(env_->NewGlobalRef(map_));
  ASSERT_EQ(global_refs.made(), 1);
  ASSERT_EQ(global_refs.deleted(), 1);

  const long blocks_before = allocated_blocks();
  const long rss_before = xanstress::rss_kib();
  global_refs.reset();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(convert(kind, conversions));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long rss_after = xanstress::rss_kib();
  const long blocks_after = allocated_blocks();
  const long made = global_refs.made(), deleted = global_refs.deleted();

  std::printf(
      "%s: %ld conversions in %.1f s after %ld to warm up; RSS %ld -> %ld KiB (%+ld KiB); "
      "Python blocks %ld -> %ld (%+ld); JNI global refs made %ld, deleted %ld\n",
      kind_name(kind), conversions, seconds, warm_up, rss_before, rss_after, rss_after - rss_before,
      blocks_before, blocks_after, blocks_after - blocks_before, made, deleted);
  EXPECT_LT(rss_after - rss_before, kMaxRssGrowthKib);
  EXPECT_EQ(blocks_after, blocks_before);
  EXPECT_EQ(made - deleted, 0);
  EXPECT_EQ(convert_once(kind), first) << "the last conversion differs from the first";
}

INSTANTIATE_TEST_SUITE_P(EachKind, Leaks,
                         testing::Values(Kind::map_to_dict, Kind::matrix_to_list, Kind::dict_to_map,
                                         Kind::to_python_value, Kind::to_java_value),
                         [](const testing::TestParamInfo<Kind>& info) {
                           return std::string(kind_name(info.param));
                         });

}  // namespace
