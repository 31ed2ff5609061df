// SPDX-License-Identifier: Apache-2.0
#include "faults/faults_test.h"

#include <gtest/gtest.h>

#include "py/fetched_error.h"
#include "xanpy.h"

namespace faults {

Ref FaultsTest::checked(jobject made) {
  if (env_->ExceptionCheck()) {
    env_->ExceptionDescribe();  // prints and clears
    ADD_FAILURE() << "Java threw while building a test input";
    if (made != nullptr) env_->DeleteLocalRef(made);
    return Ref(env_, nullptr);
  }
  return Ref(env_, made);
}

PyRef FaultsTest::to_dict(jobject map) {
  xanpy::LocalFrame frame(env_, 16);
  return PyRef::steal(ConvertJhmapToPydict(env_, map));
}

PyRef FaultsTest::to_list(jobject matrix) {
  xanpy::LocalFrame frame(env_, 16);
  return PyRef::steal(ConvertJdarrToPydarr(env_, static_cast<jobjectArray>(matrix)));
}

Ref FaultsTest::to_map(PyObject* dict) {
  xanpy::LocalFrame frame(env_, 16);
  jobject map = ConvertPydictToJhmap(env_, dict);
  return Ref(env_, frame.pop(map));
}

Ref FaultsTest::java_string(const char* ascii) { return checked(env_->NewStringUTF(ascii)); }

Ref FaultsTest::input(const char* name) {
  Ref java_name = java_string(name);
  return call_static("xan/test/faults/Inputs", "make", "(Ljava/lang/String;)Ljava/lang/Object;",
                     java_name.get());
}

std::string FaultsTest::describe(jobject value) {
  auto text = xanpy::LocalRef<jstring>(
      env_, static_cast<jstring>(call_static("xan/test/tojava/Arrived", "describe",
                                             "(Ljava/lang/Object;)Ljava/lang/String;", value)
                                     .release()));
  if (!text) return "<describe failed>";
  const jsize length = env_->GetStringUTFLength(text.get());  // ASCII: Arrived escapes the rest
  std::string out(static_cast<size_t>(length) + 1, '\0');
  env_->GetStringUTFRegion(text.get(), 0, env_->GetStringLength(text.get()), out.data());
  out.pop_back();
  return out;
}

PyRef FaultsTest::eval(const std::string& expression) {
  return PyRef::steal(eval_python(expression));
}

std::string FaultsTest::escaped(PyObject* text) {
  const std::string shown = ascii(text);
  return shown.size() >= 2 ? shown.substr(1, shown.size() - 2) : shown;
}

std::string FaultsTest::take_python_error() {
  if (PyErr_Occurred() == nullptr) return "no error";
  xanpy::FetchedError error;
  const std::string name = reinterpret_cast<PyTypeObject*>(error.type())->tp_name;
  PyRef message = PyRef::steal(error.value() ? PyObject_Str(error.value()) : nullptr);
  if (!message) {
    PyErr_Clear();
    return name + ": <str() failed>";
  }
  return PyUnicode_GET_LENGTH(message.get()) > 0 ? name + ": " + escaped(message.get()) : name;
}

xanpy::LocalRef<jthrowable> FaultsTest::take_java_exception() {
  xanpy::LocalRef<jthrowable> thrown(env_, env_->ExceptionOccurred());
  env_->ExceptionClear();
  return thrown;
}

PythonBaseline FaultsTest::python_baseline() {
  PythonBaseline baseline;
  PyRef small_ints = eval("[-2, 0, 1, 2, 3, 5, 7, 65, 255]");
  // The interpreter's own cached single characters and empty str.
  PyRef strs = eval("['', 'x', 'a', '\\x00', '\\xff']");
  std::vector<PyObject*> shared = {Py_None, Py_True, Py_False};
  for (PyObject* list : {small_ints.get(), strs.get()}) {
    for (Py_ssize_t i = 0; list != nullptr && i < PyList_GET_SIZE(list); ++i) {
      shared.push_back(PyList_GET_ITEM(list, i));
    }
  }
  // Counted with the lists gone, so only the interpreter's caches hold these.
  small_ints = PyRef();
  strs = PyRef();
  // Counted after the look-ups above, which may make a cached character.
  run_python("import gc, sys; gc.collect()");
  baseline.blocks = eval_long("sys.getallocatedblocks()");
  for (PyObject* object : shared) baseline.refcounts.emplace_back(object, Py_REFCNT(object));
  return baseline;
}

void FaultsTest::expect_back_to(const PythonBaseline& baseline) {
  run_python("import gc, sys; gc.collect()");
  EXPECT_EQ(eval_long("sys.getallocatedblocks()"), baseline.blocks) << "Python blocks left behind";
  for (const auto& [object, count] : baseline.refcounts) {
    EXPECT_EQ(Py_REFCNT(object), count) << "references to " << ascii(object) << " left behind";
  }
}

}  // namespace faults
