// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_TESTS_FAULTS_FAULTS_TEST_H
#define XANPY_TESTS_FAULTS_FAULTS_TEST_H

#include <Python.h>
#include <jni.h>

#include <string>
#include <utility>
#include <vector>

#include "jni/local_frame.h"
#include "jni/local_ref.h"
#include "py/py_ref.h"
#include "support/jvm.h"

namespace faults {

using Ref = xanpy::LocalRef<jobject>;
using xanpy::PyRef;

// What the leak checks compare: Python's allocated blocks after gc.collect(),
// and the reference counts of the shared objects a conversion hands out (None,
// True, False, small ints, one-character and empty strs), whose leaked
// references allocate no block.
struct PythonBaseline {
  long blocks = 0;
  std::vector<std::pair<PyObject*, Py_ssize_t>> refcounts;
};

// The JVM and the interpreter up, the lock held by the test thread.
class FaultsTest : public xantest::BridgeTest {
 protected:
  // The library calls, each inside a 16-reference local frame as a native
  // method gets, so that a capacity warning counts the library's references.
  PyRef to_dict(jobject map);
  PyRef to_list(jobject matrix);
  Ref to_map(PyObject* dict);

  // new `class_name`(args) / `class_name`.method(args), with JNI class names
  // ("xan/test/faults/Inputs"). A new local reference, or empty (and a test
  // failure) when Java throws.
  template <typename... Args>
  Ref new_object(const char* class_name, const char* signature, Args... args) {
    xanpy::LocalRef<jclass> cls(env_, env_->FindClass(class_name));
    jmethodID init = cls ? env_->GetMethodID(cls.get(), "<init>", signature) : nullptr;
    return checked(init ? env_->NewObject(cls.get(), init, args...) : nullptr);
  }
  template <typename... Args>
  Ref call_static(const char* class_name, const char* method, const char* signature,
                  Args... args) {
    xanpy::LocalRef<jclass> cls(env_, env_->FindClass(class_name));
    jmethodID id = cls ? env_->GetStaticMethodID(cls.get(), method, signature) : nullptr;
    return checked(id ? env_->CallStaticObjectMethod(cls.get(), id, args...) : nullptr);
  }
  Ref java_string(const char* ascii);

  // Inputs.make(name): the Java input of that name.
  Ref input(const char* name);
  // A new `class_name`(constructor args) filled by Inputs.everyKind.
  template <typename... Args>
  Ref every_kind(const char* class_name, const char* signature, Args... args) {
    Ref map = new_object(class_name, signature, args...);
    return call_static("xan/test/faults/Inputs", "everyKind", "(Ljava/util/Map;)Ljava/util/Map;",
                       map.get());
  }

  // xan.test.tojava.Arrived.describe(value) as ASCII text.
  std::string describe(jobject value);
  // A new reference to what the Python expression gives in __main__.
  PyRef eval(const std::string& expression);
  // The text of a str as ascii() shows it, without the quotes.
  std::string escaped(PyObject* text);
  // "Type: message" ("Type" alone for an empty message; the message escaped)
  // of the Python error set, which is cleared; "no error" when none is set.
  std::string take_python_error();
  // The pending Java exception, cleared; empty when none is pending.
  xanpy::LocalRef<jthrowable> take_java_exception();

  PythonBaseline python_baseline();
  void expect_back_to(const PythonBaseline& baseline);

 private:
  Ref checked(jobject made);
};

}  // namespace faults

#endif  // XANPY_TESTS_FAULTS_FAULTS_TEST_H
