// SPDX-License-Identifier: Apache-2.0
#include "java/value_mapping.h"

#include "java/api_classes.h"
#include "java/java_text.h"
#include "java/python_failure.h"
#include "java/java_objects.h"

namespace xanpy {
namespace {

// A new tovi.xan.python.PythonException describing `exception` (borrowed), or
// nullptr with a Java exception pending. The interpreter lock is held.
jobject python_exception_object(JNIEnv* env, PyObject* exception) {
  const PythonFailure failure = describe_exception(exception);
  LocalRef<jstring> type(env, java_text(env, failure.type));
  if (!type) return nullptr;
  LocalRef<jstring> message(env, java_text(env, failure.message));
  if (!message) return nullptr;
  LocalRef<jstring> traceback(env, java_text(env, failure.traceback));
  if (!traceback) return nullptr;
  const ApiClasses& classes = api_classes();
  return env->NewObject(classes.python_exception, classes.python_exception_init, type.get(),
                        message.get(), traceback.get());
}

}  // namespace

ValueOptions value_options(int32_t flags, const char* root_name) {
  ValueOptions options;
  options.numpy_arrays = (flags & 1) != 0;
  if ((flags & 2) != 0) options.exception_item = &python_exception_object;
  options.root_name = root_name;
  options.other_java_value = &other_java_value;
  return options;
}

PyRef python_value(JNIEnv* env, jobject value, const ValueOptions& options) {
  const ApiClasses& classes = api_classes();
  if (value != nullptr && options.numpy_arrays && env->IsInstanceOf(value, classes.flat_matrix)) {
    LocalRef<jarray> items(
        env, static_cast<jarray>(env->GetObjectField(value, classes.flat_matrix_items)));
    const jint rows = env->GetIntField(value, classes.flat_matrix_rows);
    const jint columns = env->GetIntField(value, classes.flat_matrix_columns);
    return PyRef::steal(to_python_matrix(env, items.get(), rows, columns, options));
  }
  return PyRef::steal(to_python_value(env, value, options));
}

bool java_value(JNIEnv* env, PyObject* value, const ValueOptions& options,
                LocalRef<jobject>* out) {
  jobject converted = nullptr;
  const bool ok = to_java_value(env, value, options, &converted);
  *out = LocalRef<jobject>(env, converted);
  return ok;
}

}  // namespace xanpy
