// SPDX-License-Identifier: Apache-2.0
// ConvertJdarrToPydarr against the real JVM (-Xcheck:jni) and CPython.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "to_python/to_python_test.h"
#include "xanpy.h"

namespace topy {
namespace {

using Rows = std::vector<std::optional<std::vector<jdouble>>>;

TEST_F(ToPythonTest, MatrixGivesOneListOfFloatsPerRow) {
  struct MatrixCase {
    const char* name;
    Rows rows;
    const char* expected;
  };
  const MatrixCase cases[] = {
      {"no rows", {}, "[]"},
      {"one empty row", {{{}}}, "[[]]"},
      {"ragged", {{{1.5}}, {{}}, {{2.0, 3.25}}}, "[[1.5], [], [2.0, 3.25]]"},
      {"null rows", {std::nullopt, {{1.0}}, std::nullopt}, "[None, [1.0], None]"},
      {"extremes",
       {{{-0.0, HUGE_VAL, -HUGE_VAL, NAN, std::numeric_limits<double>::denorm_min(),
          std::numeric_limits<double>::max()}}},
       "[[-0.0, float('inf'), float('-inf'), float('nan'), 5e-324, 1.7976931348623157e+308]]"},
  };
  for (const MatrixCase& c : cases) {
    Ref matrix = java().double_rows(c.rows);
    expect_ascii(to_list(static_cast<jobjectArray>(matrix.get())), c.expected, c.name);
  }
}

TEST_F(ToPythonTest, MatrixThatIsNullOrNotADoubleMatrixRaisesTypeError) {
  EXPECT_FALSE(to_list(nullptr));
  expect_error(PyExc_TypeError, "ConvertJdarrToPydarr: the array is null");
  const Ref others[] = {java().int_rows({{{1}}}), java().boxed_double_rows({{{1.0}}})};
  for (const Ref& other : others) {
    EXPECT_FALSE(to_list(static_cast<jobjectArray>(other.get())));
    expect_error(PyExc_TypeError, "ConvertJdarrToPydarr: the array is not a double[][]");
  }
}

TEST_F(ToPythonTest, LargeMatrixHoldsOneRowReferenceAtATime) {
  Ref matrix = java().matrix(2000, 3);
  PyRef result = to_list(static_cast<jobjectArray>(matrix.get()));
  ASSERT_TRUE(result);
  PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));  // borrowed
  PyDict_SetItemString(globals, "result", result.get());
  EXPECT_TRUE(eval_bool(
      "result == [[float(r * 3 + c) for c in range(3)] for r in range(2000)]"
      " and all(type(x) is float for row in result for x in row)"));
  run_python("del result");
}

TEST_F(ToPythonTest, DroppingTheMatrixListFreesEverything) {
  Ref matrix = java().matrix(50, 50);
  to_list(static_cast<jobjectArray>(matrix.get()));
  const long before = allocated_blocks();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(to_list(static_cast<jobjectArray>(matrix.get())));
  EXPECT_EQ(allocated_blocks(), before);
}

TEST_F(ToPythonTest, MatrixAllocationFailureRaisesMemoryErrorAndLeaksNothing) {
  Ref matrix = java().double_rows({{{1.5, 2.5}}, std::nullopt, {{}}, {{3.5, 4.5, 5.5}}});
  const long failures =
      sweep_allocation_failures([&] { return to_list(static_cast<jobjectArray>(matrix.get())); });
  EXPECT_GT(failures, 5);
}

}  // namespace
}  // namespace topy
