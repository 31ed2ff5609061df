// SPDX-License-Identifier: Apache-2.0
#include "support/bench_jvm.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "xanpy.h"

namespace xanbench {

JNIEnv* bench_vm(const std::string& class_path, const std::vector<std::string>& options) {
  static JNIEnv* env = [&] {
    std::vector<std::string> texts = {"-Djava.class.path=" + class_path, "-Xmx4g"};
    texts.insert(texts.end(), options.begin(), options.end());
    std::vector<JavaVMOption> vm_options;
    for (std::string& text : texts) vm_options.push_back({&text[0], nullptr});
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = static_cast<jint>(vm_options.size());
    args.options = vm_options.data();
    JavaVM* vm = nullptr;
    JNIEnv* created = nullptr;
    if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&created), &args) != JNI_OK) {
      std::fprintf(stderr, "JNI_CreateJavaVM failed\n");
      std::abort();
    }
    return created;
  }();
  return env;
}

JNIEnv* bench_env() {
  static JNIEnv* env = [] {
    JNIEnv* created = bench_vm(XAN_BENCH_JAR);
    if (py_initialize() != 1) std::abort();
    static_cast<void>(PyGILState_Ensure());
    return created;
  }();
  return env;
}

void check_jni(JNIEnv* env, const char* what) {
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    std::fprintf(stderr, "%s failed\n", what);
    std::abort();
  }
}

jclass global_class(JNIEnv* env, const char* name) {
  jclass local = env->FindClass(name);
  check_jni(env, name);
  auto global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  return global;
}

}  // namespace xanbench
