// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_TESTS_VALUES_VALUES_TEST_H
#define XANPY_TESTS_VALUES_VALUES_TEST_H

#include <Python.h>
#include <jni.h>

#include <string>

#include "bridge/values.h"
#include "jni/local_ref.h"
#include "py/py_ref.h"
#include "support/jvm.h"

namespace values {

using Ref = xanpy::LocalRef<jobject>;
using xanpy::PyRef;

// The JVM and the interpreter up, the lock held by the test thread, and the
// fixture module xan_values imported into __main__. The conversions run
// inside a 16-reference local frame, as a native method's would.
class ValuesTest : public xantest::BridgeTest {
 protected:
  void SetUp() override;

  // xan.test.values.Rows.make(name): a new local reference (empty for null).
  Ref java(const std::string& name);
  // xan.test.values.Show.show(value) / xan_values.show(value).
  std::string show(jobject value);
  std::string show(PyObject* value);
  // A new reference to the value of a Python expression in __main__.
  PyRef eval(const std::string& expression);

  // The conversions, their values named "args" (to Python) and "result" (to
  // Java) in error messages. On failure they give an empty result and set *failure
  // to what failed ("TypeError: message", or "Java: " and the exception's
  // toString()), clearing it; without `failure` a failure fails the test.
  // Either way a failure must leave exactly one of the two pending.
  PyRef to_python(jobject value, bool numpy, std::string* failure = nullptr);
  // to_python_matrix of `items` as rows x columns, as to_python.
  PyRef to_python_flat(jarray items, jint rows, jint columns, bool numpy,
                       std::string* failure = nullptr);
  Ref to_java(PyObject* value, std::string* failure = nullptr);

  // "" when numpy imports from the build's virtual environment (its
  // site-packages put on sys.path), else why not.
  std::string numpy_unavailable();

 private:
  template <typename Convert>
  PyRef converted_to_python(bool numpy, std::string* failure, Convert convert);
  std::string take_failure();
};

}  // namespace values

#endif  // XANPY_TESTS_VALUES_VALUES_TEST_H
