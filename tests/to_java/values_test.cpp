// SPDX-License-Identifier: Apache-2.0
// What each kind of Python value arrives as in Java, read back on the Java side.
// Notation (xan.test.tojava.Arrived): 7L a Long, 2.5d a Double, true a Boolean,
// "s" a String, [..] a Double[] or Double[][], {k=v} a HashMap with sorted keys,
// \uXXXX a UTF-16 code unit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "py/py_ref.h"
#include "to_java/to_java_fixture.h"

namespace {

using xantest::Case;

class ToJavaValues : public xantest::ToJavaTest {
 protected:
  // Each value under the key 'v' of an otherwise empty dict.
  void expect_values(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.python);
      EXPECT_EQ(arrived(std::string("{'v': ") + c.python + "}"), std::string("{v=") + c.java + "}");
    }
  }
};

TEST_F(ToJavaValues, EachKindByTheFirstTestThatHolds) {
  expect_values({
      {"True", "true"},
      {"False", "false"},
      {"7", "7L"},
      {"-5", "-5L"},
      {"0", "0L"},
      {"2.5", "2.5d"},
      {"2.0", "2.0d"},
      {"'abc'", R"("abc")"},
      {"''", R"("")"},
      {"{'k': 1.5, 'z': None}", "{k=1.5d, z=null}"},
      {"{}", "{}"},
      {"None", "null"},
      {"(1, 2)", "null"},
      {"{1.5}", "null"},
      {"b'x'", "null"},
      {"1j", "null"},
      {"object()", "null"},
      // Subclasses convert like their bases, by their stored value: the
      // overridden methods are never called.
      {"Int(3)", "3L"},
      {"Float(1.5)", "1.5d"},
      {"Str('x')", R"("x")"},
      {"List([1.0])", "[1.0d]"},
      {"List([List([2.0])])", "[[2.0d]]"},
      {"Dict(a=Int(1))", "{a=1L}"},
  });
}

TEST_F(ToJavaValues, IntsAreLongsOfTheirExact64BitValue) {
  expect_values({
      {"2**63 - 1", "9223372036854775807L"},
      {"-2**63", "-9223372036854775808L"},
      {"2**31", "2147483648L"},
      {"-2**31 - 1", "-2147483649L"},
      // No Long holds these: null, and the OverflowError does not stay set.
      {"2**63", "null"},
      {"-2**63 - 1", "null"},
      {"10**30", "null"},
      {"Int(2**64)", "null"},
  });
}

TEST_F(ToJavaValues, FloatsKeepEveryDouble) {
  expect_values({
      {"float('nan')", "NaNd"},
      {"float('inf')", "Infinityd"},
      {"float('-inf')", "-Infinityd"},
      {"-0.0", "-0.0d"},
      {"1.7976931348623157e308", "1.7976931348623157E308d"},
      {"5e-324", "4.9E-324d"},
      {"[float('nan'), float('-inf'), -0.0]", "[NaNd, -Infinityd, -0.0d]"},
  });
}

TEST_F(ToJavaValues, ListsByTheirShape) {
  expect_values({
      {"[]", "[]"},
      {"[1.5, 2.5]", "[1.5d, 2.5d]"},
      {"[[1.0, 2.0], [3.0]]", "[[1.0d, 2.0d], [3.0d]]"},
      {"[[]]", "[[]]"},
      {"[[], [1.0]]", "[[], [1.0d]]"},
      // Ints, bools and anything else are not floats inside a list.
      {"[1, 2]", "null"},
      {"[1.5, 2]", "null"},
      {"[True]", "null"},
      {"[1.5, 'a']", "null"},
      {"[1.5, None]", "null"},
      {"[{}]", "null"},
      {"[(1.0,)]", "null"},
      // The first item decides the shape; nothing deeper converts.
      {"[[1.0], 2.0]", "null"},
      {"[1.0, [2.0]]", "null"},
      {"[[[1.0]]]", "null"},
      {"[[1.0], [2]]", "null"},
      {"[[1.0], None]", "null"},
  });
}

TEST_F(ToJavaValues, TextCrossesWholeAsUtf16) {
  expect_values({
      {R"('a\x00b')", R"("a\u0000b")"},
      {R"('caf\xe9')", R"("caf\u00e9")"},
      {R"('\u20ac')", R"("\u20ac")"},
      {R"('\U0001F600')", R"("\ud83d\ude00")"},
      {R"('\ud800')", R"("\ud800")"},
      {R"('x\udfff')", R"("x\udfff")"},
      {R"('\U0001F600\ud800\x00')", R"("\ud83d\ude00\ud800\u0000")"},
      {R"(Str('\U00010000'))", R"("\ud800\udc00")"},
  });
  expect_arrivals({
      {R"({'a\x00': 1, '\ud800': 2, '\U0001F600': 3, 'caf\xe9': 4})",
       R"({a\u0000=1L, caf\u00e9=4L, \ud800=2L, \ud83d\ude00=3L})"},
      // A long text and then a short one through the same call.
      {R"({'a': '\xe9' * 4, 'b': '\xe9'})", R"({a="\u00e9\u00e9\u00e9\u00e9", b="\u00e9"})"},
  });
}

TEST_F(ToJavaValues, KeysThatAreNotStrsAreLeftOut) {
  expect_arrivals({
      {"{1: 'int', (1, 2): 'tuple', None: 'none', b'k': 'bytes', 2.5: 'float', 'ok': 1}",
       "{ok=1L}"},
      {"{1: 'int'}", "{}"},
      {"{Str('s'): Str('v')}", R"({s="v"})"},
  });
}

TEST_F(ToJavaValues, KeysLandingOnOneStringKeepTheLaterValue) {
  expect_arrivals({
      // Distinct strs with the same UTF-16: a code point beyond U+FFFF and the
      // two surrogates that spell it.
      {R"({'\U0001F600': 1, '\ud83d\ude00': 2})", R"({\ud83d\ude00=2L})"},
      {R"({'\ud83d\ude00': 1, '\U0001F600': 2})", R"({\ud83d\ude00=2L})"},
      // Equal texts that the dict keeps as distinct keys.
      {"{Key('k'): 1, Key('k'): 2}", "{k=2L}"},
  });
}

TEST_F(ToJavaValues, AnythingButADictGivesAnEmptyMap) {
  expect_arrivals({
      {"[('k', 1)]", "{}"},
      {"None", "{}"},
      {"5", "{}"},
      {"'abc'", "{}"},
  });
}

#if PY_VERSION_HEX < 0x030C0000  // the legacy str API is gone from 3.12 on
// A str made through the legacy API is not in its canonical form until readied.
TEST_F(ToJavaValues, LegacyStrsAreReadied) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  auto legacy = [](const std::wstring& text) {
    PyObject* str = PyUnicode_FromUnicode(nullptr, static_cast<Py_ssize_t>(text.size()));
    if (str != nullptr) text.copy(PyUnicode_AS_UNICODE(str), text.size());
    return xanpy::PyRef::steal(str);
  };
  xanpy::PyRef key = legacy(L"key");
  xanpy::PyRef value = legacy(L"\U0001F600x");
#pragma GCC diagnostic pop
  ASSERT_TRUE(key && value);
  ASSERT_FALSE(PyUnicode_IS_READY(key.get()));
  xanpy::PyRef dict = xanpy::PyRef::steal(PyDict_New());
  ASSERT_EQ(PyDict_SetItem(dict.get(), key.get(), value.get()), 0);
  xanpy::LocalRef<jobject> map = xantest::convert(env_, dict.get());
  EXPECT_EQ(xantest::describe(env_, map.get()), R"({key="\ud83d\ude00x"})");
}
#endif

// No Python reference or block is kept by a conversion.
TEST_F(ToJavaValues, RepeatedConversionsKeepPythonMemoryFlat) {
  run_python(R"(
import gc, sys
sample = {'b': True, 'i': 2**70, 'n': 5, 'f': 1.5, 's': 'caf\xe9\U0001F600', 'l': [1.0, 2.0],
          'm': [[1.0], [2.0]], 'bad': [1.0, 2], 'd': {'x': None, 1: 2}, 'sub': Dict(a=Str('b'))}
sample['self'] = sample
)");
  xanpy::PyRef sample = xanpy::PyRef::steal(eval_python("sample"));
  ASSERT_TRUE(sample);
  for (int i = 0; i < 20; ++i) xantest::convert(env_, sample.get());
  const long before = eval_long("(gc.collect(), sys.getallocatedblocks())[1]");
  for (int i = 0; i < 500; ++i) xantest::convert(env_, sample.get());
  const long after = eval_long("(gc.collect(), sys.getallocatedblocks())[1]");
  EXPECT_LT(after - before, 50) << "blocks before " << before << ", after " << after;
}

}  // namespace
