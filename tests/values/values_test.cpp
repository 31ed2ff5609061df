// SPDX-License-Identifier: Apache-2.0
#include "values/values_test.h"

#include "jni/local_frame.h"
#include "stress/java_render.h"
#include "py/fetched_error.h"

namespace values {
namespace {

// The text of a Java String, as UTF-8 (the renderings are ASCII).
std::string utf8_of(JNIEnv* env, jstring text) {
  if (text == nullptr) return "<null>";
  const char* utf = env->GetStringUTFChars(text, nullptr);
  // The failed call leaves a Java exception pending; take_failure clears it after building its
  // message.
  if (utf == nullptr) return "<GetStringUTFChars failed>";
  // The characters belong to the JVM until released, so they are copied first.
  std::string out = utf;
  env->ReleaseStringUTFChars(text, utf);
  return out;
}

// A Python str's UTF-8 (error cleared: "<no text>").
std::string utf8_of(PyObject* text) {
  // The buffer belongs to the str object, so the returned std::string must copy it before the
  // caller drops its reference. A null text usually means the call that should have made it
  // raised; that error is cleared below too.
  const char* utf8 = text != nullptr ? PyUnicode_AsUTF8(text) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<no text>";
  }
  return utf8;
}

}  // namespace

void ValuesTest::SetUp() {
  BridgeTest::SetUp();
  run_python("import xan_values");
}

Ref ValuesTest::java(const std::string& name) {
  xanpy::LocalRef<jclass> rows(env_, env_->FindClass("xan/test/values/Rows"));
  jmethodID make =
      rows ? env_->GetStaticMethodID(rows.get(), "make", "(Ljava/lang/String;)Ljava/lang/Object;")
           : nullptr;
  xanpy::LocalRef<jstring> java_name(env_, env_->NewStringUTF(name.c_str()));
  // A failed class or method lookup skips the call, and its pending exception is reported below.
  Ref value(env_, make ? env_->CallStaticObjectMethod(rows.get(), make, java_name.get()) : nullptr);
  if (env_->ExceptionCheck()) {
    // ExceptionDescribe also clears the exception, so later JNI calls start with none pending.
    env_->ExceptionDescribe();
    ADD_FAILURE() << "Rows.make(\"" << name << "\") threw";
  }
  return value;
}

std::string ValuesTest::show(jobject value) {
  return xanstress::render_java(env_, value, "xan/test/values/Show", "show");
}

std::string ValuesTest::show(PyObject* value) {
  // Each step runs only if the one before gave an object, so the first error is still set when
  // PyErr_Print prints and clears it.
  PyRef module = PyRef::steal(PyImport_ImportModule("xan_values"));
  PyRef show = PyRef::steal(module ? PyObject_GetAttrString(module.get(), "show") : nullptr);
  PyRef text =
      PyRef::steal(show ? PyObject_CallFunctionObjArgs(show.get(), value, nullptr) : nullptr);
  if (!text) {
    PyErr_Print();
    return "<show raised>";
  }
  return utf8_of(text.get());
}

PyRef ValuesTest::eval(const std::string& expression) {
  return PyRef::steal(eval_python(expression));
}

std::string ValuesTest::take_failure() {
  // Both states are read before anything is cleared, since the calls below can raise errors of
  // their own.
  const bool java = env_->ExceptionCheck();
  const bool python = PyErr_Occurred() != nullptr;
  std::string failure;
  if (java && python) failure = "BOTH a Java exception and a Python error; ";
  if (java) {
    xanpy::LocalRef<jthrowable> thrown(env_, env_->ExceptionOccurred());
    // The calls that follow may not be made with an exception pending; thrown keeps the object for
    // toString.
    env_->ExceptionClear();
    jclass object = env_->FindClass("java/lang/Object");
    jmethodID to_string = env_->GetMethodID(object, "toString", "()Ljava/lang/String;");
    xanpy::LocalRef<jstring> text(
        env_, static_cast<jstring>(env_->CallObjectMethod(thrown.get(), to_string)));
    env_->DeleteLocalRef(object);
    // The check comes before text is read, as a toString that threw has no usable result.
    failure += "Java: " + (env_->ExceptionCheck() ? "<toString threw>" : utf8_of(env_, text.get()));
    env_->ExceptionClear();
  }
  if (python) {
    xanpy::FetchedError error;
    // ValueError("bad") becomes "ValueError: bad". If str() itself raises, utf8_of clears that
    // error and the message part is "<no text>".
    PyRef name = PyRef::steal(PyObject_GetAttrString(error.type(), "__name__"));
    PyRef message = PyRef::steal(PyObject_Str(error.value()));
    failure += utf8_of(name.get()) + ": " + utf8_of(message.get());
  }
  if (!java && !python) failure = "NEITHER a Java exception nor a Python error";
  return failure;
}

PyRef ValuesTest::to_python(jobject value, bool numpy, std::string* failure) {
  return converted_to_python(numpy, failure, [&](const xanpy::ValueOptions& options) {
    return xanpy::to_python_value(env_, value, options);
  });
}

PyRef ValuesTest::to_python_flat(jarray items, jint rows, jint columns, bool numpy,
                                 std::string* failure) {
  return converted_to_python(numpy, failure, [&](const xanpy::ValueOptions& options) {
    return xanpy::to_python_matrix(env_, items, rows, columns, options);
  });
}

// Shared by to_python and to_python_flat, which differ only in the call they pass. That call must
// return a new reference, or null on failure; None is an object and so counts as success.
template <typename Convert>
PyRef ValuesTest::converted_to_python(bool numpy, std::string* failure, Convert convert) {
  xanpy::ValueOptions options;
  options.numpy_arrays = numpy;
  options.root_name = "args";
  PyRef result;
  {
    xanpy::LocalFrame frame(env_, 16);
    result = PyRef::steal(convert(options));
  }
  if (!result) {
    // Runs even when failure is null, so that no error stays pending for later calls.
    const std::string why = take_failure();
    if (failure != nullptr) {
      *failure = why;
    } else {
      ADD_FAILURE() << "the conversion to Python failed: " << why;
    }
  }
  return result;
}

Ref ValuesTest::to_java(PyObject* value, std::string* failure) {
  xanpy::ValueOptions options;
  options.root_name = "result";
  jobject result = nullptr;
  // Success is told by this flag and not by result, so a null result alone is no failure.
  bool converted = false;
  {
    xanpy::LocalFrame frame(env_, 16);
    jobject inner = nullptr;
    converted = xanpy::to_java_value(env_, value, options, &inner);
    // inner dies with the frame, so pop has to carry it out to the enclosing one.
    result = frame.pop(inner);
  }
  if (!converted) {
    const std::string why = take_failure();
    if (failure != nullptr) {
      *failure = why;
    } else {
      ADD_FAILURE() << "to_java_value failed: " << why;
    }
  }
  return Ref(env_, result);
}

std::string ValuesTest::numpy_unavailable() {
  // Under Python 3.12 the path ends in lib/python3.12/site-packages. It is appended, so earlier
  // sys.path entries win, and the membership test keeps repeated calls from adding it twice.
  run_python(std::string("import os, sys\n"
                         "site = os.path.join(") +
             '"' + XAN_TEST_VENV + '"' +
             R"(, 'lib', 'python%d.%d' % sys.version_info[:2], 'site-packages')
if os.path.isdir(site) and site not in sys.path:
    sys.path.append(site)
try:
    import numpy
    numpy_missing = ''
except ImportError as error:
    numpy_missing = 'numpy does not import from %s: %s' % (site, error)
)");
  return eval_str("numpy_missing");
}

}  // namespace values
