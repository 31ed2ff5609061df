// SPDX-License-Identifier: Apache-2.0
// What the embedded interpreter shares with a plain python, in-process.
#include <gtest/gtest.h>

#include "support/python_test.h"

namespace {

using PlainPython = xantest::PythonTest;

// A plain python always has sys.argv[0] ('' without a script); argparse (and
// with it pytest.main) reads it. CPython 3.7 embedded left sys.argv empty.
TEST_F(PlainPython, SysArgvHasItsOneEmptyEntry) {
  EXPECT_EQ(eval_str("repr(sys.argv)"), "['']");
  EXPECT_EQ(eval_str("__import__('argparse').ArgumentParser().prog"), "");
}

}  // namespace
