#ifndef XANPY_TESTS_STRESS_JAVA_RENDER_H
#define XANPY_TESTS_STRESS_JAVA_RENDER_H

#include <jni.h>

#include <string>

#include "jni/local_frame.h"

namespace xanstress {

// xan.test.stress.Render.render(value): a Java value as one canonical line.
// "<Render threw>" (the exception described and cleared) when Java fails.
inline std::string render_java(JNIEnv* env, jobject value) {
  xanpy::LocalFrame frame(env, 8);
  jclass render = env->FindClass("xan/test/stress/Render");
  jmethodID method = render == nullptr ? nullptr
                                       : env->GetStaticMethodID(render, "render",
                                                                "(Ljava/lang/Object;)Ljava/lang/String;");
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
