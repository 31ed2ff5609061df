// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_TESTS_TO_PYTHON_TO_PYTHON_TEST_H
#define XANPY_TESTS_TO_PYTHON_TO_PYTHON_TEST_H

#include <Python.h>
#include <jni.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "jni/local_ref.h"
#include "py/py_ref.h"
#include "support/jvm.h"

namespace topy {

using Ref = xanpy::LocalRef<jobject>;
using xanpy::PyRef;

// Java values for test inputs. Each maker returns a new local reference owned
// by the caller and fails the test (returning an empty Ref) if Java throws.
class JavaValues {
 public:
  explicit JavaValues(JNIEnv* env) : env_(env) {}

  Ref integer(jint value);
  Ref real(jdouble value);
  Ref boolean(bool value);
  Ref character(jchar value);
  Ref long_integer(jlong value);
  Ref string(const std::u16string& units);
  Ref doubles(const std::vector<jdouble>& values);
  Ref ints(const std::vector<jint>& values);
  Ref booleans(const std::vector<bool>& values);
  Ref boxed_doubles(const std::vector<jdouble>& values);  // Double[]
  // A double[][] / int[][]; nullopt leaves that row null.
  Ref double_rows(const std::vector<std::optional<std::vector<jdouble>>>& rows);
  Ref int_rows(const std::vector<std::optional<std::vector<jint>>>& rows);
  Ref boxed_double_rows(const std::vector<std::optional<std::vector<jdouble>>>& rows);  // Double[][]

  // new `class_name`(); or, for FaultyMap, new FaultyMap(method, after, how).
  Ref object(const char* class_name);
  Ref faulty_map(const char* method, int after, const char* how);
  // map.put(key, value); either may be null.
  void put(jobject map, jobject key, jobject value);
  // xan.test.topython.Fill.mixed(map, n) / Fill.matrix(rows, columns).
  void fill_mixed(jobject map, int n);
  Ref matrix(int rows, int columns);
  // The map's keys in its iteration order, as a Python list of str.
  PyRef keys_in_order(jobject map);

 private:
  Ref checked(jobject made);
  // `class_name`.valueOf(one argument), the argument passed as C varargs.
  Ref box(const char* class_name, const char* signature, ...);
  template <typename T>
  Ref rows_of(const char* row_class, const std::vector<std::optional<std::vector<T>>>& rows,
              Ref (JavaValues::*make_row)(const std::vector<T>&));
  JNIEnv* env_;
};

// A map kind the walk treats differently: a plain HashMap (read through one
// snapshot) or a subclass (walked with its own iterator).
enum class MapKind { plain, subclass };
const char* map_kind_name(MapKind kind);

// The JVM and interpreter up, the lock held; each library call runs inside a
// 16-reference local frame, as a native method's would.
class ToPythonTest : public xantest::BridgeTest {
 protected:
  void SetUp() override;

  JavaValues& java() { return *java_; }
  Ref new_map(MapKind kind);
  // map.put(String key, value).
  void put(const Ref& map, const std::u16string& key, const Ref& value);

  // The library calls: a new reference, or nullptr with a Python error set.
  PyRef to_dict(jobject map);
  PyRef to_list(jobjectArray matrix);

  // ascii() of `result` equals ascii() of the Python expression `expected`
  // (ascii shows types: 1 vs 1.0 vs True, and escapes surrogates).
  void expect_ascii(const PyRef& result, const std::string& expected, const std::string& what);
  // Clears the error set by a failed call; fails the test unless its type is
  // `type` and its message is `message` (when given).
  void expect_error(PyObject* type, const char* message = nullptr);

  // sys.getallocatedblocks() after gc.collect().
  long allocated_blocks();

  // Runs `call` with the n-th Python allocation failing (once), for n = 1, 2,
  // ... until a call makes fewer than n allocations. Each call must give a
  // result and no error, or nullptr with MemoryError (then cleared), and all
  // it made must be freed: the block count after the sweep is the one before.
  // Returns the number of calls that failed.
  long sweep_allocation_failures(const std::function<PyRef()>& call);

 private:
  std::optional<JavaValues> java_;
};

}  // namespace topy

#endif  // XANPY_TESTS_TO_PYTHON_TO_PYTHON_TEST_H
