// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_TESTS_STRESS_JAVA_RENDER_H
#define XANPY_TESTS_STRESS_JAVA_RENDER_H

#include <jni.h>

#include <string>

#include "jni/local_frame.h"

namespace xanstress {

// xan.test.stress.Render.render(value), or another static String method of
// one Object (class_name in JNI form): a Java value as one canonical line.
// "<Render threw>" (the exception described and cleared) when Java fails.
inline std::string render_java(JNIEnv* env, jobject value,
                               const char* class_name = "xan/test/stress/Render",
                               const char* method_name = "render") {
  xanpy::LocalFrame frame(env, 8);
  jclass render = env->FindClass(class_name);
  jmethodID method =
      render == nullptr
          ? nullptr
          : env->GetStaticMethodID(render, method_name, "(Ljava/lang/Object;)Ljava/lang/String;");
  auto text = method == nullptr
                  ? nullptr
                  : static_cast<jstring>(env->CallStaticObjectMethod(render, method, value));
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    return "<Render threw>";
  }
  const char* utf = env->GetStringUTFChars(text, nullptr);  // the rendering is ASCII
  if (utf == nullptr) return "<GetStringUTFChars failed>";
  std::string rendered = utf;
  env->ReleaseStringUTFChars(text, utf);
  return rendered;
}

}  // namespace xanstress

#endif  // XANPY_TESTS_STRESS_JAVA_RENDER_H
