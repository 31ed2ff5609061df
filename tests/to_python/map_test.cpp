// SPDX-License-Identifier: Apache-2.0
// ConvertJhmapToPydict against the real JVM (-Xcheck:jni) and CPython.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "to_python/to_python_test.h"
#include "xanpy.h"

namespace topy {
namespace {

using namespace std::string_literals;

constexpr MapKind kMapKinds[] = {MapKind::plain, MapKind::subclass};

struct ValueCase {
  const char* name;
  std::function<Ref(JavaValues&)> make;
  const char* expected;  // the Python value; nullptr: the entry is left out
};

const std::vector<ValueCase>& value_cases() {
  static const std::vector<ValueCase> cases = {
      {"Integer", [](JavaValues& j) { return j.integer(7); }, "7"},
      {"Integer min", [](JavaValues& j) { return j.integer(INT_MIN); }, "-2147483648"},
      {"Integer max", [](JavaValues& j) { return j.integer(INT_MAX); }, "2147483647"},
      {"Double", [](JavaValues& j) { return j.real(2.5); }, "2.5"},
      {"Double -0.0", [](JavaValues& j) { return j.real(-0.0); }, "-0.0"},
      {"Double inf", [](JavaValues& j) { return j.real(HUGE_VAL); }, "float('inf')"},
      {"Double nan", [](JavaValues& j) { return j.real(NAN); }, "float('nan')"},
      {"Double subnormal",
       [](JavaValues& j) { return j.real(std::numeric_limits<double>::denorm_min()); }, "5e-324"},
      {"String", [](JavaValues& j) { return j.string(u"x"); }, "'x'"},
      {"Boolean true", [](JavaValues& j) { return j.boolean(true); }, "True"},
      {"Boolean false", [](JavaValues& j) { return j.boolean(false); }, "False"},
      {"Character", [](JavaValues& j) { return j.character(u'A'); }, "65"},
      {"Character U+0000", [](JavaValues& j) { return j.character(0); }, "0"},
      {"Character U+FFFF", [](JavaValues& j) { return j.character(0xFFFF); }, "65535"},
      {"double[]", [](JavaValues& j) { return j.doubles({1.5, -2.0}); }, "[1.5, -2.0]"},
      {"double[] empty", [](JavaValues& j) { return j.doubles({}); }, "[]"},
      {"int[]", [](JavaValues& j) { return j.ints({1, -2, INT_MIN, INT_MAX}); },
       "[1, -2, -2147483648, 2147483647]"},
      {"int[] empty", [](JavaValues& j) { return j.ints({}); }, "[]"},
      {"double[][] ragged", [](JavaValues& j) { return j.double_rows({{{1.5}}, {{}}, {{2.0, 3.25}}}); },
       "[[1.5], [], [2.0, 3.25]]"},
      {"double[][] null row", [](JavaValues& j) { return j.double_rows({{{1.0}}, std::nullopt}); },
       "[[1.0], None]"},
      {"double[][] no rows", [](JavaValues& j) { return j.double_rows({}); }, "[]"},
      {"int[][]", [](JavaValues& j) { return j.int_rows({{{1, 2}}, {{3}}}); }, "[[1, 2], [3]]"},
      {"int[][] null row", [](JavaValues& j) { return j.int_rows({std::nullopt, {{}}}); },
       "[None, []]"},
      {"null", [](JavaValues&) { return Ref(nullptr, nullptr); }, "None"},
      {"Long", [](JavaValues& j) { return j.long_integer(7); }, nullptr},
      {"nested HashMap", [](JavaValues& j) { return j.object("java/util/HashMap"); }, nullptr},
      {"boolean[]", [](JavaValues& j) { return j.booleans({true}); }, nullptr},
      {"Double[]", [](JavaValues& j) { return j.boxed_doubles({1.0}); }, nullptr},
      {"Double[][]", [](JavaValues& j) { return j.boxed_double_rows({{{1.0}}}); }, nullptr},
      {"Object", [](JavaValues& j) { return j.object("java/lang/Object"); }, nullptr},
  };
  return cases;
}

TEST_F(ToPythonTest, EachValueKindConvertsOrIsLeftOut) {
  for (MapKind kind : kMapKinds) {
    for (const ValueCase& c : value_cases()) {
      Ref map = new_map(kind);
      put(map, u"k", c.make(java()));
      const std::string expected = c.expected ? "{'k': "s + c.expected + "}" : "{}";
      expect_ascii(to_dict(map.get()), expected, map_kind_name(kind) + " "s + c.name);
    }
  }
}

TEST_F(ToPythonTest, LeftOutEntriesDoNotDisturbTheOthers) {
  // One-letter keys iterate in letter order.
  for (MapKind kind : kMapKinds) {
    Ref map = new_map(kind);
    put(map, u"a", java().long_integer(1));
    put(map, u"b", java().integer(2));
    put(map, u"c", java().booleans({}));
    put(map, u"d", java().real(4.0));
    put(map, u"e", java().object("java/util/HashMap"));
    expect_ascii(to_dict(map.get()), "{'b': 2, 'd': 4.0}", map_kind_name(kind));
  }
}

// Text whose UTF-16 code units must arrive unchanged.
struct TextCase {
  const char* name;
  std::u16string units;
  const char* expected;
};

const std::vector<TextCase>& text_cases() {
  static const std::vector<TextCase> cases = {
      {"empty", u"", "''"},
      {"ASCII", u"plain text", "'plain text'"},
      {"Latin-1 and BMP", u"\u00e9\u20ac", "'\\xe9\\u20ac'"},
      {"U+0000 inside", u"a\0b"s, "'a\\x00b'"},
      {"only U+0000", u"\0"s, "'\\x00'"},
      {"beyond U+FFFF", u"\U0001F600!", "'\\U0001f600!'"},
      {"lone high surrogate", {char16_t(0xD800)}, "'\\ud800'"},
      {"high surrogate then letter", {char16_t(0xD800), u'x'}, "'\\ud800x'"},
      {"high surrogate at the end", {u'x', char16_t(0xDBFF)}, "'x\\udbff'"},
      {"lone low surrogate", {char16_t(0xDC00), u'x'}, "'\\udc00x'"},
      {"reversed pair", {char16_t(0xDC00), char16_t(0xD800)}, "'\\udc00\\ud800'"},
      {"leading U+FEFF", {char16_t(0xFEFF), u'x'}, "'\\ufeffx'"},
      {"leading U+FFFE", {char16_t(0xFFFE), u'x'}, "'\\ufffex'"},
      {"U+FFFF", {char16_t(0xFFFF)}, "'\\uffff'"},
  };
  return cases;
}

TEST_F(ToPythonTest, TextArrivesExactlyAsKeyAndAsValue) {
  for (MapKind kind : kMapKinds) {
    for (const TextCase& c : text_cases()) {
      const std::string what = map_kind_name(kind) + " "s + c.name;
      Ref value_map = new_map(kind);
      put(value_map, u"k", java().string(c.units));
      expect_ascii(to_dict(value_map.get()), "{'k': "s + c.expected + "}", what + " as value");
      Ref key_map = new_map(kind);
      put(key_map, c.units, java().integer(1));
      expect_ascii(to_dict(key_map.get()), "{"s + c.expected + ": 1}", what + " as key");
    }
  }
}

TEST_F(ToPythonTest, EntriesWithoutAStringKeyAreSkipped) {
  struct KeyCase {
    const char* name;
    std::function<Ref(JavaValues&)> make;
    const char* expected;
  };
  const KeyCase cases[] = {
      {"null", [](JavaValues&) { return Ref(nullptr, nullptr); }, "{'z': 1}"},
      {"Integer", [](JavaValues& j) { return j.integer(5); }, "{'z': 1}"},
      {"Character", [](JavaValues& j) { return j.character(u'a'); }, "{'z': 1}"},
      {"String", [](JavaValues& j) { return j.string(u"a"); }, "{'a': 'v', 'z': 1}"},
  };
  for (MapKind kind : kMapKinds) {
    for (const KeyCase& c : cases) {
      Ref map = new_map(kind);
      Ref key = c.make(java());
      Ref value = java().string(u"v");  // convertible: only the key decides
      java().put(map.get(), key.get(), value.get());
      put(map, u"z", java().integer(1));
      expect_ascii(to_dict(map.get()), c.expected, map_kind_name(kind) + " key "s + c.name);
    }
  }
}

TEST_F(ToPythonTest, EmptyMapGivesEmptyDict) {
  for (MapKind kind : kMapKinds) {
    Ref map = new_map(kind);
    expect_ascii(to_dict(map.get()), "{}", map_kind_name(kind));
  }
}

TEST_F(ToPythonTest, MapThatIsNullOrNotAHashMapRaisesTypeError) {
  EXPECT_FALSE(to_dict(nullptr));
  expect_error(PyExc_TypeError, "ConvertJhmapToPydict: the map is null");
  for (const char* class_name : {"java/util/TreeMap", "java/lang/Object"}) {
    Ref not_a_hash_map = java().object(class_name);
    EXPECT_FALSE(to_dict(not_a_hash_map.get())) << class_name;
    expect_error(PyExc_TypeError, "ConvertJhmapToPydict: the map is not a java.util.HashMap");
  }
}

// The large map in both walks: every entry converted, in the map's iteration
// order, with local references bounded (-Xcheck:jni warns otherwise).
TEST_F(ToPythonTest, LargeMapKeepsIterationOrderAndBoundedReferences) {
  run_python(R"(
def mixed(n):
    kinds = (lambda i: i, lambda i: i + 0.5, lambda i: 's%d' % i, lambda i: i % 2 == 1,
             lambda i: i & 0xFFFF, lambda i: [float(i), float(-i)], lambda i: [i],
             lambda i: [[float(i)], []], lambda i: [[i, 1]], lambda i: None)
    return {'k%d' % i: kinds[i % 10](i) for i in range(n)}
expected = mixed(100000)
)");
  PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));  // borrowed
  for (MapKind kind : kMapKinds) {
    Ref map = new_map(kind);
    java().fill_mixed(map.get(), 100000);
    PyRef result = to_dict(map.get());
    ASSERT_TRUE(result) << map_kind_name(kind);
    PyRef order = java().keys_in_order(map.get());
    ASSERT_TRUE(order);
    PyDict_SetItemString(globals, "result", result.get());
    PyDict_SetItemString(globals, "order", order.get());
    EXPECT_TRUE(eval_bool("result == expected")) << map_kind_name(kind);
    EXPECT_TRUE(eval_bool("list(result) == order")) << map_kind_name(kind);
    run_python("del result, order");
  }
}

TEST_F(ToPythonTest, DroppingTheDictFreesEverythingItHeld) {
  for (MapKind kind : kMapKinds) {
    Ref map = new_map(kind);
    java().fill_mixed(map.get(), 200);
    put(map, {u'k', char16_t(0xD83D), char16_t(0xDE00)}, java().string({char16_t(0xD800), u'\0'}));
    to_dict(map.get());
    const long before = allocated_blocks();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(to_dict(map.get()));
    EXPECT_EQ(allocated_blocks(), before) << map_kind_name(kind);
  }
}

TEST_F(ToPythonTest, PythonAllocationFailureRaisesMemoryErrorAndLeaksNothing) {
  for (MapKind kind : kMapKinds) {
    Ref map = new_map(kind);
    java().fill_mixed(map.get(), 20);
    put(map, {u'k', char16_t(0xD83D), char16_t(0xDE00)}, java().string(u"\u20ac"));
    const long failures = sweep_allocation_failures([&] { return to_dict(map.get()); });
    EXPECT_GT(failures, 20) << map_kind_name(kind);
  }
}

// What a misbehaving HashMap subclass does to the walk. The map holds
// a="x", b=[1.5], c=[[1]], d=4 and iterates in that order.
struct WalkCase {
  const char* method;
  int after;
  const char* how;
  const char* expected;  // the dict, or nullptr for a RuntimeError with `message`
  const char* message;
};

const WalkCase kWalkCases[] = {
    {"none", 0, "throw", "{'a': 'x', 'b': [1.5], 'c': [[1]], 'd': 4}", nullptr},
    {"hasNext", 2, "null", "{'a': 'x', 'b': [1.5]}", nullptr},
    {"next", 1, "null", "{'a': 'x'}", nullptr},
    {"getKey", 1, "null", "{'a': 'x'}", nullptr},
    {"getValue", 2, "null", "{'a': 'x', 'b': [1.5], 'c': None, 'd': None}", nullptr},
    {"entrySet", 0, "null", nullptr, "ConvertJhmapToPydict: entrySet() returned null"},
    {"iterator", 0, "null", nullptr, "ConvertJhmapToPydict: entrySet().iterator() returned null"},
    {"entrySet", 0, "throw", nullptr, "java.lang.IllegalStateException: entrySet failed"},
    {"iterator", 0, "throw", nullptr, "java.lang.IllegalStateException: iterator failed"},
    {"hasNext", 2, "throw", nullptr, "java.lang.IllegalStateException: hasNext failed"},
    {"next", 3, "throw", nullptr, "java.lang.IllegalStateException: next failed"},
    {"getKey", 2, "throw", nullptr, "java.lang.IllegalStateException: getKey failed"},
    {"getValue", 1, "throw", nullptr, "java.lang.IllegalStateException: getValue failed"},
    {"next", 2, "throw-unprintable", nullptr,
     "a Java exception was thrown and its toString() failed"},
};

class MisbehavingMapTest : public ToPythonTest {
 protected:
  Ref faulty(const WalkCase& c) {
    Ref map = java().faulty_map(c.method, c.after, c.how);
    put(map, u"a", java().string(u"x"));
    put(map, u"b", java().doubles({1.5}));
    put(map, u"c", java().int_rows({{{1}}}));
    put(map, u"d", java().integer(4));
    return map;
  }
};

TEST_F(MisbehavingMapTest, GivesItsEntriesOrAPythonErrorNeverAPendingException) {
  for (const WalkCase& c : kWalkCases) {
    const std::string what = c.method + " "s + std::to_string(c.after) + " " + c.how;
    Ref map = faulty(c);
    PyRef result = to_dict(map.get());
    xantest::expect_jni_clean(env_);
    if (c.expected != nullptr) {
      expect_ascii(result, c.expected, what);
    } else {
      EXPECT_FALSE(result) << what;
      expect_error(PyExc_RuntimeError, c.message);
    }
  }
}

TEST_F(MisbehavingMapTest, FailedWalkFreesWhatItBuilt) {
  for (const WalkCase& c : kWalkCases) {
    if (c.expected != nullptr) continue;
    const auto attempt = [&] {
      Ref map = faulty(c);  // a new one each time: the failure comes at the same call
      PyRef result = to_dict(map.get());
      PyErr_Clear();
      return result;
    };
    attempt();
    const long before = allocated_blocks();
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(attempt()) << c.method;
    EXPECT_EQ(allocated_blocks(), before) << c.method << " " << c.how;
  }
}

}  // namespace
}  // namespace topy
