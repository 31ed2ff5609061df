// SPDX-License-Identifier: Apache-2.0
#include "java/api_classes.h"

#include "jni/local_ref.h"

namespace xanpy {
namespace {

ApiClasses table;

// A global reference to `local` (non-null) into *out. False with an
// OutOfMemoryError pending when the JVM has no room for one.
template <typename T>
bool keep_global(JNIEnv* env, const LocalRef<T>& local, T* out) {
  *out = static_cast<T>(env->NewGlobalRef(local.get()));
  if (*out != nullptr) return true;
  LocalRef<jclass> error(env, env->FindClass("java/lang/OutOfMemoryError"));
  if (error) env->ThrowNew(error.get(), "no memory for a JNI global reference");
  return false;
}

// A global reference to the class named `name` into *out. False with the
// Java exception pending.
bool global_class(JNIEnv* env, const char* name, jclass* out) {
  LocalRef<jclass> local(env, env->FindClass(name));
  return local && keep_global(env, local, out);
}

// An instance method (or constructor) of `cls` into *out. False with the
// Java exception pending.
bool method(JNIEnv* env, jclass cls, const char* name, const char* signature, jmethodID* out) {
  *out = env->GetMethodID(cls, name, signature);
  return *out != nullptr;
}

// An instance field of `cls` into *out. False with the Java exception pending.
bool field(JNIEnv* env, jclass cls, const char* name, const char* signature, jfieldID* out) {
  *out = env->GetFieldID(cls, name, signature);
  return *out != nullptr;
}

// One of the PythonException classes and its (String, String, String)
// constructor. False with the Java exception pending.
bool exception_class(JNIEnv* env, const char* name, jclass* cls, jmethodID* init) {
  return global_class(env, name, cls) &&
         method(env, *cls, "<init>", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V",
                init);
}

}  // namespace

bool load_api_classes(JNIEnv* env) {
  ApiClasses& t = table;
  LocalRef<jclass> runnable(env, env->FindClass("java/lang/Runnable"));
  return runnable && method(env, runnable.get(), "run", "()V", &t.runnable_run) &&
         global_class(env, "java/lang/IllegalStateException", &t.illegal_state) &&
         global_class(env, "java/lang/IllegalArgumentException", &t.illegal_argument) &&
         global_class(env, "java/lang/OutOfMemoryError", &t.out_of_memory) &&
         exception_class(env, "tovi/xan/python/PythonException", &t.python_exception,
                         &t.python_exception_init) &&
         exception_class(env, "tovi/xan/python/PythonImportException", &t.import_exception,
                         &t.import_exception_init) &&
         exception_class(env, "tovi/xan/python/PythonAttributeException", &t.attribute_exception,
                         &t.attribute_exception_init) &&
         exception_class(env, "tovi/xan/python/ValueConversionException", &t.conversion_exception,
                         &t.conversion_exception_init) &&
         global_class(env, "tovi/xan/python/FlatMatrix", &t.flat_matrix) &&
         field(env, t.flat_matrix, "items", "Ljava/lang/Object;", &t.flat_matrix_items) &&
         field(env, t.flat_matrix, "rows", "I", &t.flat_matrix_rows) &&
         field(env, t.flat_matrix, "columns", "I", &t.flat_matrix_columns) &&
         method(env, t.illegal_state, "<init>", "(Ljava/lang/String;)V", &t.illegal_state_init) &&
         global_class(env, "java/lang/String", &t.string) &&
         method(env, t.import_exception, "<init>",
                "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;[Ljava/lang/String;)V",
                &t.import_exception_searched_init);
}

const ApiClasses& api_classes() { return table; }

jmethodID exception_constructor(jclass exception_class) {
  const ApiClasses& t = table;
  if (exception_class == t.import_exception) return t.import_exception_init;
  if (exception_class == t.attribute_exception) return t.attribute_exception_init;
  if (exception_class == t.conversion_exception) return t.conversion_exception_init;
  return t.python_exception_init;
}

}  // namespace xanpy
