// SPDX-License-Identifier: Apache-2.0
// The value mapping, row by row: each Java value goes to Python and back, each
// Python value to Java and back, and each step must give exactly the value the
// mapping names, by kind and by value (see Show.java and xan_values.show).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "values/values_test.h"

namespace values {
namespace {

// A Java value (Rows.make(name)) must become the Python value of `python` and
// come back as the Java value shown as `back`.
struct JavaRow {
  const char* name;
  const char* python;
  const char* back;
};

// A Python value (the expression `python`) must become the Java value shown as
// `java` and come back as the Python value of `back`.
struct PythonRow {
  const char* python;
  const char* java;
  const char* back;
};

class ValueTable : public ValuesTest {
 protected:
  void SetUp() override {
    ValuesTest::SetUp();
    run_python("import array, collections, decimal, enum");
  }

  void check(const JavaRow& row, bool numpy) {
    SCOPED_TRACE(std::string("Java row ") + row.name);
    Ref value = java(row.name);
    PyRef python = to_python(value.get(), numpy);
    PyRef expected = eval(row.python);
    ASSERT_TRUE(python && expected);
    EXPECT_EQ(show(python.get()), show(expected.get()));
    Ref back = to_java(python.get());
    EXPECT_EQ(show(back.get()), row.back);
  }

  void check(const PythonRow& row, bool numpy) {
    SCOPED_TRACE(std::string("Python row ") + row.python);
    PyRef value = eval(row.python);
    ASSERT_TRUE(value);
    Ref java_value = to_java(value.get());
    EXPECT_EQ(show(java_value.get()), row.java);
    PyRef back = to_python(java_value.get(), numpy);
    PyRef expected = eval(row.back);
    ASSERT_TRUE(back && expected);
    EXPECT_EQ(show(back.get()), show(expected.get()));
  }

  // list.get(index) / map.get(key): a new local reference.
  Ref item(jobject list, jint index) {
    xanpy::LocalRef<jclass> cls(env_, env_->FindClass("java/util/List"));
    jmethodID get = env_->GetMethodID(cls.get(), "get", "(I)Ljava/lang/Object;");
    return checked(env_->CallObjectMethod(list, get, index));
  }
  Ref entry(jobject map, const char* key) {
    xanpy::LocalRef<jclass> cls(env_, env_->FindClass("java/util/Map"));
    jmethodID get = env_->GetMethodID(cls.get(), "get", "(Ljava/lang/Object;)Ljava/lang/Object;");
    xanpy::LocalRef<jstring> name(env_, env_->NewStringUTF(key));
    return checked(env_->CallObjectMethod(map, get, name.get()));
  }
  Ref checked(jobject result) {
    if (env_->ExceptionCheck()) {
      env_->ExceptionDescribe();
      ADD_FAILURE() << "get threw";
    }
    return Ref(env_, result);
  }
};

// clang-format off
const std::vector<JavaRow> kJavaRows = {
    {"null", "None", "null"},
    {"Boolean true", "True", "true"},
    {"Boolean false", "False", "false"},
    {"Byte", "-128", "-128L"},
    {"Short", "32767", "32767L"},
    {"Integer", "-2147483648", "-2147483648L"},
    {"Long", "-2**63", "-9223372036854775808L"},
    {"BigInteger in 64 bits", "2**63 - 1", "9223372036854775807L"},
    {"BigInteger 2**63", "2**63", "BigInteger(9223372036854775808)"},
    {"BigInteger beyond", "-2**64 - 1", "BigInteger(-18446744073709551617)"},
    {"Float", "0.10000000149011612", "0.10000000149011612d"},
    {"Double -0.0", "-0.0", "-0.0d"},
    {"Double NaN", "float('nan')", "NaNd"},
    {"Double infinity", "float('-inf')", "-Infinityd"},
    {"BigDecimal", "decimal.Decimal('-1.2300E-7')", "BigDecimal(-1.2300E-7)"},
    {"BigDecimal scale", "decimal.Decimal('123.4500')", "BigDecimal(123.4500)"},
    {"BigDecimal huge exponent", "decimal.Decimal('1E+2147483647')", "BigDecimal(1E+2147483647)"},
    {"Character", R"('\xe9')", R"("\u00e9")"},
    {"Character surrogate", R"('\ud800')", R"("\ud800")"},
    {"String", R"('a\x00\U0001f600\udc00z')", R"("a\u0000\ud83d\ude00\udc00z")"},
    {"String empty", "''", R"("")"},
    {"byte[]", R"(b'\x80\x00\x7f')", "byte[]{(byte)-128, (byte)0, (byte)127}"},
    {"boolean[]", "[True, False]", "ArrayList[true, false]"},
    {"short[]", "[-32768, 2]", "ArrayList[-32768L, 2L]"},
    {"int[]", "[2147483647, -1]", "ArrayList[2147483647L, -1L]"},
    {"long[]", "[-2**63, 0]", "ArrayList[-9223372036854775808L, 0L]"},
    {"float[]", "[0.5, -0.0, 3.4028234663852886e+38]", "ArrayList[0.5d, -0.0d, 3.4028234663852886E38d]"},
    {"double[]", "[float('inf'), 5e-324]", "ArrayList[Infinityd, 4.9E-324d]"},
    {"double[] empty", "[]", "ArrayList[]"},
    {"double[][]", "[[1.5, 2.5], [-3.0, 0.25]]", "ArrayList[ArrayList[1.5d, 2.5d], ArrayList[-3.0d, 0.25d]]"},
    {"double[][] ragged", "[[1.5], [], None]", "ArrayList[ArrayList[1.5d], ArrayList[], null]"},
    {"double[][] no rows", "[]", "ArrayList[]"},
    {"int[][] empty rows", "[[], [], []]", "ArrayList[ArrayList[], ArrayList[], ArrayList[]]"},
    {"long[][]", "[[1, 2, 3]]", "ArrayList[ArrayList[1L, 2L, 3L]]"},
    {"boolean[][]", "[[True], [False]]", "ArrayList[ArrayList[true], ArrayList[false]]"},
    {"byte[][]", R"([b'\x01', None])", "ArrayList[byte[]{(byte)1}, null]"},
    {"double[][][]", "[[[1.0]], []]", "ArrayList[ArrayList[ArrayList[1.0d]], ArrayList[]]"},
    {"Object[]", "[1, 's', None]", R"(ArrayList[1L, "s", null])"},
    {"String[]", "['a', 'b']", R"(ArrayList["a", "b"])"},
    {"Integer[][]", "[[1], [2, 3]]", "ArrayList[ArrayList[1L], ArrayList[2L, 3L]]"},
    {"ArrayList", "[1, 'x', None, 2.5]", R"(ArrayList[1L, "x", null, 2.5d])"},
    {"LinkedList", "[1, 'c']", R"(ArrayList[1L, "c"])"},
    {"ArrayDeque", "['first', 'second']", R"(ArrayList["first", "second"])"},
    {"List.of", "[[], [True]]", "ArrayList[ArrayList[], ArrayList[true]]"},
    {"HashSet", "{'a', 'b'}", R"(HashSet{"a", "b"})"},
    {"TreeSet", "{1, 2}", "HashSet{1L, 2L}"},
    {"Set of lists", "{(1, 2), ()}", "HashSet{ArrayList[1L, 2L], ArrayList[]}"},
    {"Set of sets", "{frozenset({'x'})}", R"(HashSet{HashSet{"x"}})"},
    {"Set of int[]", "{(1, 2)}", "HashSet{ArrayList[1L, 2L]}"},
    {"HashMap", "{'a': 1, 'b': 'x'}", R"(HashMap{"a"=1L, "b"="x"})"},
    {"TreeMap", "{1: 'x', 2: 'y'}", R"(HashMap{1L="x", 2L="y"})"},
    {"LinkedHashMap", "{'z': 1.5}", R"(HashMap{"z"=1.5d})"},
    {"Map with list keys", "{('k', 1): True, (): False}", R"(HashMap{ArrayList["k", 1L]=true, ArrayList[]=false})"},
    {"Map with set key", "{frozenset({1}): 'one'}", R"(HashMap{HashSet{1L}="one"})"},
    {"Map with array key", "{(1, 2): None}", "HashMap{ArrayList[1L, 2L]=null}"},
    {"Map with Boolean keys", "{True: 1, False: 0}", "HashMap{false=0L, true=1L}"},
    {"Map with null key", "{None: None}", "HashMap{null=null}"},
    {"Map nested", "{'rows': [{'x': [0.5]}, {'y': [[1]]}]}",
     R"(HashMap{"rows"=ArrayList[HashMap{"x"=ArrayList[0.5d]}, HashMap{"y"=ArrayList[ArrayList[1L]]}]})"},
    {"Map shared", "[{'v': 1}, {'v': 1}, {'again': {'v': 1}}]",
     R"(ArrayList[HashMap{"v"=1L}, HashMap{"v"=1L}, HashMap{"again"=HashMap{"v"=1L}}])"},
    {"list shared", "[[1.0], [1.0]]", "ArrayList[ArrayList[1.0d], ArrayList[1.0d]]"},
};

const std::vector<PythonRow> kPythonRows = {
    {"None", "null", "None"},
    {"True", "true", "True"},
    {"(1, 'a')", R"(ArrayList[1L, "a"])", "[1, 'a']"},
    {"frozenset({1})", "HashSet{1L}", "{1}"},
    {"set()", "HashSet{}", "set()"},
    {"{}", "HashMap{}", "{}"},
    {"[]", "ArrayList[]", "[]"},
    {R"(bytearray(b'\x00\xff'))", "byte[]{(byte)0, (byte)-1}", R"(b'\x00\xff')"},
    {"b''", "byte[]{}", "b''"},
    {"2**64", "BigInteger(18446744073709551616)", "2**64"},
    {"-2**63", "-9223372036854775808L", "-2**63"},
    {"-2**63 - 1", "BigInteger(-9223372036854775809)", "-2**63 - 1"},
    {"2**63 - 1", "9223372036854775807L", "2**63 - 1"},
    // Two's complement at the byte edges: the sign bit needs a byte of its own.
    {"2**127", "BigInteger(170141183460469231731687303715884105728)", "2**127"},
    {"-2**127", "BigInteger(-170141183460469231731687303715884105728)", "-2**127"},
    {"-2**127 - 1", "BigInteger(-170141183460469231731687303715884105729)", "-2**127 - 1"},
    {"2**128 - 1", "BigInteger(340282366920938463463374607431768211455)", "2**128 - 1"},
    {"enum.IntEnum('E', 'A').A", "1L", "1"},
    {"float('nan')", "NaNd", "float('nan')"},
    {"-0.0", "-0.0d", "-0.0"},
    {R"('\U0001F600\x00\udfff')", R"("\ud83d\ude00\u0000\udfff")", R"('\U0001F600\x00\udfff')"},
    {"decimal.Decimal('1.50')", "BigDecimal(1.50)", "decimal.Decimal('1.50')"},
    {"decimal.Decimal('1E+5')", "BigDecimal(1E+5)", "decimal.Decimal('1E+5')"},
    {"decimal.Decimal('-12345678901234567890.0123456789')",
     "BigDecimal(-12345678901234567890.0123456789)", "decimal.Decimal('-12345678901234567890.0123456789')"},
    // BigDecimal has no negative zero.
    {"decimal.Decimal('-0.00')", "BigDecimal(0.00)", "decimal.Decimal('0.00')"},
    {"array.array('i', [1, -2])", "int[]{(int)1, (int)-2}", "[1, -2]"},
    {"array.array('B', [0, 255])", "short[]{(short)0, (short)255}", "[0, 255]"},
    {"array.array('I', [2**32 - 1])", "long[]{4294967295L}", "[2**32 - 1]"},
    {"array.array('q', [-2**63])", "long[]{-9223372036854775808L}", "[-2**63]"},
    {"array.array('d', [0.5])", "double[]{0.5d}", "[0.5]"},
    {"array.array('f', [0.5])", "float[]{0.5f}", "[0.5]"},
    // A byte[] is bytes, whatever it came from.
    {"array.array('b', [-1])", "byte[]{(byte)-1}", R"(b'\xff')"},
    {"{(1, 2): 'x'}", R"(HashMap{ArrayList[1L, 2L]="x"})", "{(1, 2): 'x'}"},
    {"{(1,), (2,)}", "HashSet{ArrayList[1L], ArrayList[2L]}", "{(1,), (2,)}"},
    {"{frozenset({None}): 1}", "HashMap{HashSet{null}=1L}", "{frozenset({None}): 1}"},
    {"[[1.5, None], []]", "ArrayList[ArrayList[1.5d, null], ArrayList[]]", "[[1.5, None], []]"},
    {"collections.OrderedDict([('a', 1)])", R"(HashMap{"a"=1L})", "{'a': 1}"},
    {"collections.namedtuple('P', 'x y')(1, 2)", "ArrayList[1L, 2L]", "[1, 2]"},
};

const std::vector<JavaRow> kNumpyJavaRows = {
    {"double[]", "numpy.array([float('inf'), 5e-324])", "double[]{Infinityd, 4.9E-324d}"},
    {"int[]", "numpy.array([2147483647, -1], dtype=numpy.int32)", "int[]{(int)2147483647, (int)-1}"},
    {"long[]", "numpy.array([-2**63, 0], dtype=numpy.int64)", "long[]{-9223372036854775808L, 0L}"},
    {"short[]", "numpy.array([-32768, 2], dtype=numpy.int16)", "short[]{(short)-32768, (short)2}"},
    {"float[]", "numpy.array([0.5, -0.0, 3.4028234663852886e+38], dtype=numpy.float32)",
     "float[]{0.5f, -0.0f, 3.4028235E38f}"},
    {"boolean[]", "numpy.array([True, False])", "boolean[]{true, false}"},
    {"byte[]", R"(b'\x80\x00\x7f')", "byte[]{(byte)-128, (byte)0, (byte)127}"},
    {"double[] empty", "numpy.array([], dtype=numpy.float64)", "double[]{}"},
    {"double[][]", "numpy.array([[1.5, 2.5], [-3.0, 0.25]])",
     "double[][]{double[]{1.5d, 2.5d}, double[]{-3.0d, 0.25d}}"},
    {"double[][] ragged", "[numpy.array([1.5]), numpy.array([], dtype=numpy.float64), None]",
     "ArrayList[double[]{1.5d}, double[]{}, null]"},
    {"double[][] no rows", "numpy.empty((0, 0))", "double[][]{}"},
    {"int[][] empty rows", "numpy.empty((3, 0), dtype=numpy.int32)", "int[][]{int[]{}, int[]{}, int[]{}}"},
    {"long[][]", "numpy.array([[1, 2, 3]], dtype=numpy.int64)", "long[][]{long[]{1L, 2L, 3L}}"},
    {"boolean[][]", "numpy.array([[True], [False]])", "boolean[][]{boolean[]{true}, boolean[]{false}}"},
    {"byte[][]", R"([b'\x01', None])", "ArrayList[byte[]{(byte)1}, null]"},
    {"double[][][]", "[numpy.array([[1.0]]), numpy.empty((0, 0))]",
     "ArrayList[double[][]{double[]{1.0d}}, double[][]{}]"},
    // Keys and set items must be hashable: tuples, as without numpy.
    {"Set of int[]", "{(1, 2)}", "HashSet{ArrayList[1L, 2L]}"},
    {"Map nested", "{'rows': [{'x': numpy.array([0.5])}, {'y': numpy.array([[1]], dtype=numpy.int32)}]}",
     R"(HashMap{"rows"=ArrayList[HashMap{"x"=double[]{0.5d}}, HashMap{"y"=int[][]{int[]{(int)1}}}]})"},
};

const std::vector<PythonRow> kNumpyPythonRows = {
    {"numpy.int64(5)", "5L", "5"},
    {"numpy.int32(-5)", "(int)-5", "-5"},
    {"numpy.int16(7)", "(short)7", "7"},
    {"numpy.int8(-1)", "(byte)-1", "-1"},
    {"numpy.uint8(200)", "(short)200", "200"},
    {"numpy.uint16(65535)", "(int)65535", "65535"},
    {"numpy.uint32(2**32 - 1)", "4294967295L", "2**32 - 1"},
    {"numpy.uint64(2**64 - 1)", "BigInteger(18446744073709551615)", "2**64 - 1"},
    {"numpy.uint64(5)", "5L", "5"},
    {"numpy.float32(0.1)", "0.1f", "0.10000000149011612"},
    {"numpy.float16(0.5)", "0.5f", "0.5"},
    {"numpy.float64(2.5)", "2.5d", "2.5"},
    {"numpy.bool_(True)", "true", "True"},
    {"numpy.str_('x')", R"("x")", "'x'"},
    {"numpy.array(3.5)", "3.5d", "3.5"},
    // A 0-d uint64 array is its scalar.
    {"numpy.array(2**64 - 1, dtype=numpy.uint64)", "BigInteger(18446744073709551615)", "2**64 - 1"},
    {"numpy.array(7, dtype=numpy.uint64)", "7L", "7"},
    {"numpy.array([1, 2], dtype=numpy.int8)", "byte[]{(byte)1, (byte)2}", R"(b'\x01\x02')"},
    {"numpy.array([0, 255], dtype=numpy.uint8)", "short[]{(short)0, (short)255}",
     "numpy.array([0, 255], dtype=numpy.int16)"},
    {"numpy.array([1, 70000], dtype=numpy.uint32)", "long[]{1L, 70000L}",
     "numpy.array([1, 70000], dtype=numpy.int64)"},
    {"numpy.array([0.5, -2.0, float('inf')], dtype=numpy.float16)", "float[]{0.5f, -2.0f, Infinityf}",
     "numpy.array([0.5, -2.0, float('inf')], dtype=numpy.float32)"},
    {"numpy.array([True, False])", "boolean[]{true, false}", "numpy.array([True, False])"},
    {"numpy.arange(6, dtype=numpy.int64).reshape(2, 3)", "long[][]{long[]{0L, 1L, 2L}, long[]{3L, 4L, 5L}}",
     "numpy.arange(6, dtype=numpy.int64).reshape(2, 3)"},
    {"numpy.asfortranarray(numpy.arange(6.0).reshape(2, 3))",
     "double[][]{double[]{0.0d, 1.0d, 2.0d}, double[]{3.0d, 4.0d, 5.0d}}", "numpy.arange(6.0).reshape(2, 3)"},
    {"numpy.arange(6.0)[::2]", "double[]{0.0d, 2.0d, 4.0d}", "numpy.array([0.0, 2.0, 4.0])"},
    {"numpy.array([1, -2], dtype='>i4')", "int[]{(int)1, (int)-2}", "numpy.array([1, -2], dtype=numpy.int32)"},
    {"numpy.array([1.5], dtype='>f8')", "double[]{1.5d}", "numpy.array([1.5])"},
    // int[0][] has no column count.
    {"numpy.zeros((0, 3), dtype=numpy.int32)", "int[][]{}", "numpy.empty((0, 0), dtype=numpy.int32)"},
    {"{'x': numpy.arange(3.0)}", R"(HashMap{"x"=double[]{0.0d, 1.0d, 2.0d}})", "{'x': numpy.arange(3.0)}"},
};
// clang-format on

TEST_F(ValueTable, EachJavaRowCrossesAndComesBack) {
  for (const JavaRow& row : kJavaRows) check(row, false);
}

TEST_F(ValueTable, EachPythonRowCrossesAndComesBack) {
  for (const PythonRow& row : kPythonRows) check(row, false);
}

TEST_F(ValueTable, NumpyRowsCrossAndComeBack) {
  const std::string missing = numpy_unavailable();
  if (!missing.empty()) GTEST_SKIP() << missing;
  for (const JavaRow& row : kNumpyJavaRows) check(row, true);
  for (const PythonRow& row : kNumpyPythonRows) check(row, true);
}

// Arrays longer than the conversion's working region (64 Ki items) cross
// whole, region after region: a long[] to a list, a widened uint32 ndarray
// to a long[].
TEST_F(ValueTable, LongArraysCrossRegionByRegion) {
  constexpr jsize kLength = 200'003;
  std::vector<jlong> items(kLength);
  for (jsize i = 0; i < kLength; ++i) items[static_cast<size_t>(i)] = (jlong{1} << 40) + i;
  Ref array(env_, env_->NewLongArray(kLength));
  ASSERT_TRUE(array);
  env_->SetLongArrayRegion(static_cast<jlongArray>(array.get()), 0, kLength, items.data());
  PyRef list = to_python(array.get(), false);
  ASSERT_TRUE(list && PyList_Check(list.get()));
  ASSERT_EQ(PyList_GET_SIZE(list.get()), kLength);
  for (jsize i : {jsize{0}, jsize{65'535}, jsize{65'536}, jsize{131'072}, kLength - 1}) {
    EXPECT_EQ(PyLong_AsLongLong(PyList_GET_ITEM(list.get(), i)), items[static_cast<size_t>(i)]) << i;
  }
  const std::string missing = numpy_unavailable();
  if (!missing.empty()) GTEST_SKIP() << missing;
  PyRef widened = eval("numpy.arange(4294967295 - 200002, 4294967296, dtype=numpy.uint32)");
  ASSERT_TRUE(widened);
  Ref longs = to_java(widened.get());
  ASSERT_TRUE(longs);
  ASSERT_EQ(env_->GetArrayLength(static_cast<jarray>(longs.get())), kLength);
  std::vector<jlong> back(kLength);
  env_->GetLongArrayRegion(static_cast<jlongArray>(longs.get()), 0, kLength, back.data());
  for (jsize i = 0; i < kLength; ++i) {
    ASSERT_EQ(back[static_cast<size_t>(i)], 4294967295LL - 200002 + i) << i;
  }
}

// Asked for numpy where it cannot be imported, arrays go as lists.
TEST_F(ValueTable, WithoutNumpyArraysGoAsLists) {
  run_python("import sys\nsys.modules['numpy'] = None");  // import numpy now raises ImportError
  for (const char* name : {"double[]", "double[][]", "boolean[]"}) {
    SCOPED_TRACE(name);
    Ref value = java(name);
    PyRef with = to_python(value.get(), true);
    PyRef without = to_python(value.get(), false);
    ASSERT_TRUE(with && without);
    EXPECT_EQ(show(with.get()), show(without.get()));
  }
  run_python("del sys.modules['numpy']");
}

// A matrix laid out flat converts as the T[][] of its rows: its first rows x
// columns items count; an array too short, or of no primitive kind, is an error.
TEST_F(ValueTable, FlatMatricesConvertAsTheirRows) {
  const jdouble items[] = {1.5, 2, 3, 4, 5, 6, -7, -8};  // the last two lie beyond 2 x 3
  Ref doubles(env_, env_->NewDoubleArray(8));
  env_->SetDoubleArrayRegion(static_cast<jdoubleArray>(doubles.get()), 0, 8, items);
  auto* array = static_cast<jarray>(doubles.get());
  const bool numpy = numpy_unavailable().empty();
  for (bool with_numpy : {false, true}) {
    if (with_numpy && !numpy) continue;
    SCOPED_TRACE(with_numpy ? "numpy arrays" : "lists");
    const std::string matrix = "[[1.5, 2.0, 3.0], [4.0, 5.0, 6.0]]";
    PyRef two_by_three = to_python_flat(array, 2, 3, with_numpy);
    PyRef none = to_python_flat(array, 0, 0, with_numpy);
    ASSERT_TRUE(two_by_three && none);
    EXPECT_EQ(show(two_by_three.get()),
              show(eval(with_numpy ? "numpy.array(" + matrix + ")" : matrix).get()));
    EXPECT_EQ(show(none.get()),
              show(eval(with_numpy ? "numpy.empty((0, 0))" : "[]").get()));
  }
  std::string failure;
  EXPECT_FALSE(to_python_flat(array, 3, 3, numpy, &failure));
  EXPECT_EQ(failure, "TypeError: args: a matrix laid out flat in 8 items has no room for 3 rows of 3");
  Ref text(env_, env_->NewStringUTF("items"));
  EXPECT_FALSE(to_python_flat(static_cast<jarray>(text.get()), 1, 1, numpy, &failure));
  EXPECT_EQ(failure, "TypeError: args: the items of a matrix laid out flat are no boolean, short, "
                     "int, long, float or double array");
}

// Arrays past the size where they are copied in bulk, in several bulk steps:
// every item comes back in its place, as an ndarray and as a list.
TEST_F(ValueTable, LargeArraysCrossWhole) {
  const std::string missing = numpy_unavailable();
  if (!missing.empty()) GTEST_SKIP() << missing;
  // 300,001 items: 300 KB of booleans to 2.4 MB of doubles, an odd end.
  run_python("big = numpy.arange(300001) % 251 - 125");
  PyRef same = eval(
      "lambda a, b: type(b) is list and b == a.tolist() or "
      "(b.dtype == a.dtype and numpy.array_equal(a, b))");
  ASSERT_TRUE(same);
  for (const char* dtype : {"float64", "float32", "int64", "int32", "int16", "bool"}) {
    SCOPED_TRACE(dtype);
    PyRef original = eval(std::string("big.astype(numpy.") + dtype + ")");
    ASSERT_TRUE(original);
    Ref java_array = to_java(original.get());
    ASSERT_TRUE(java_array);
    EXPECT_EQ(env_->GetArrayLength(static_cast<jarray>(java_array.get())), 300001);
    for (bool numpy : {true, false}) {
      PyRef back = to_python(java_array.get(), numpy);
      ASSERT_TRUE(back);
      PyRef equal = PyRef::steal(
          PyObject_CallFunctionObjArgs(same.get(), original.get(), back.get(), nullptr));
      ASSERT_TRUE(equal);
      EXPECT_EQ(equal.get(), Py_True) << (numpy ? "as an ndarray" : "as a list");
    }
  }
}

// A container reached twice converts once: the same object is shared where it
// was shared, in both directions. (A primitive array or T[][] of a primitive
// T, which holds no container, is copied at each place.)
TEST_F(ValueTable, SharedSubObjectsStayShared) {
  for (bool numpy : {false, true}) {
    if (numpy && !numpy_unavailable().empty()) continue;
    SCOPED_TRACE(numpy ? "numpy arrays" : "lists");
    Ref maps = java("Map shared");
    PyRef list = to_python(maps.get(), numpy);
    ASSERT_TRUE(list);
    PyObject* first = PyList_GET_ITEM(list.get(), 0);
    EXPECT_EQ(first, PyList_GET_ITEM(list.get(), 1));
    EXPECT_EQ(first, PyDict_GetItemString(PyList_GET_ITEM(list.get(), 2), "again"));
    Ref arrays = java("list shared");
    PyRef rows = to_python(arrays.get(), numpy);
    ASSERT_TRUE(rows);
    EXPECT_EQ(PyList_GET_ITEM(rows.get(), 0), PyList_GET_ITEM(rows.get(), 1));
  }
  PyRef dict = eval("(lambda d: [d, {'again': d}, d])({'v': [1.5]})");
  ASSERT_TRUE(dict);
  Ref list = to_java(dict.get());
  ASSERT_TRUE(list);
  Ref first = item(list.get(), 0);
  Ref last = item(list.get(), 2);
  Ref middle = item(list.get(), 1);
  Ref inner = entry(middle.get(), "again");
  EXPECT_TRUE(env_->IsSameObject(first.get(), last.get()));
  EXPECT_TRUE(env_->IsSameObject(first.get(), inner.get()));
}

// Thousands of containers, each reached twice: the conversions keep every one
// found so far, in chunks, and find each again across the chunks' bounds.
TEST_F(ValueTable, ManySharedContainersStayShared) {
  constexpr Py_ssize_t kDistinct = 2100;
  PyRef twice = eval("(lambda ds: ds + ds)([{'k': i} for i in range(2100)])");
  ASSERT_TRUE(twice);
  Ref list = to_java(twice.get());
  ASSERT_TRUE(list);
  for (Py_ssize_t i : {0, 15, 16, 17, 1039, 1040, 1041, 2063, 2064, 2099}) {
    SCOPED_TRACE(i);
    Ref first = item(list.get(), static_cast<jint>(i));
    Ref again = item(list.get(), static_cast<jint>(i + kDistinct));
    EXPECT_TRUE(env_->IsSameObject(first.get(), again.get()));
    Ref before = item(list.get(), static_cast<jint>(i + kDistinct - 1));
    EXPECT_FALSE(env_->IsSameObject(first.get(), before.get()));
  }
  PyRef back = to_python(list.get(), false);
  ASSERT_TRUE(back);
  for (Py_ssize_t i = 0; i < kDistinct; ++i) {
    ASSERT_EQ(PyList_GET_ITEM(back.get(), i), PyList_GET_ITEM(back.get(), i + kDistinct)) << i;
    ASSERT_NE(PyList_GET_ITEM(back.get(), i), PyList_GET_ITEM(back.get(), (i + 1) % kDistinct));
  }
}

}  // namespace
}  // namespace values
