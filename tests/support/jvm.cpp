// SPDX-License-Identifier: Apache-2.0
#include "support/jvm.h"

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "xanpy.h"

namespace xantest {
namespace {

JavaVM* g_vm = nullptr;

void create_vm() {
  std::vector<std::string> options = {
      "-Xcheck:jni",
      std::string("-Djava.class.path=") + XAN_TEST_JAR,
      std::string("-Djava.library.path=") + XAN_TEST_LIBDIR,
      "-Xss8m",
      "-XX:+UseSerialGC",
      "-XX:TieredStopAtLevel=1",
  };
  // Extra options for one test process, separated by blanks (e.g. a small heap).
  if (const char* extra = std::getenv("XAN_TEST_JVM_OPTIONS")) {
    std::istringstream words(extra);
    for (std::string word; words >> word;) options.push_back(word);
  }
  std::vector<JavaVMOption> raw(options.size());
  for (size_t i = 0; i < options.size(); ++i) {
    raw[i].optionString = const_cast<char*>(options[i].c_str());
    raw[i].extraInfo = nullptr;
  }
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_8;
  args.nOptions = static_cast<jint>(raw.size());
  args.options = raw.data();
  args.ignoreUnrecognized = JNI_FALSE;
  JNIEnv* env = nullptr;
  if (JNI_CreateJavaVM(&g_vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) {
    fprintf(stderr, "JNI_CreateJavaVM failed\n");
    std::abort();
  }
}

}  // namespace

JavaVM* jvm() {
  static std::once_flag once;
  std::call_once(once, create_vm);
  return g_vm;
}

JNIEnv* jvm_env() {
  JavaVM* vm = jvm();
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8) == JNI_OK) return env;
  if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
    fprintf(stderr, "AttachCurrentThread failed\n");
    std::abort();
  }
  return env;
}

void expect_no_pending_exception(JNIEnv* env) {
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();  // prints and clears
    ADD_FAILURE() << "a Java exception was left pending";
  }
}

void JvmTest::SetUp() { env_ = jvm_env(); }

void expect_jni_clean(JNIEnv* env) {
  expect_no_pending_exception(env);
  // -Xcheck:jni reports a missed exception check at the next JNI call, so make
  // one here, inside this case.
  jclass object_class = env->FindClass("java/lang/Object");
  if (object_class != nullptr) env->DeleteLocalRef(object_class);
  expect_no_pending_exception(env);
}

void JvmTest::TearDown() { expect_jni_clean(env_); }

void BridgeTest::SetUp() {
  env_ = jvm_env();
  PythonTest::SetUp();
}

void BridgeTest::TearDown() {
  PythonTest::TearDown();
  expect_jni_clean(env_);
}

}  // namespace xantest
