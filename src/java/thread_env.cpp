// SPDX-License-Identifier: Apache-2.0
#include "java/thread_env.h"

#include <pthread.h>

namespace xanpy {
namespace {

// Detaches a thread that thread_env attached when it ends (a pthread key's
// destructor: `vm` is the key's value).
void detach_at_exit(void* vm) { static_cast<JavaVM*>(vm)->DetachCurrentThread(); }

pthread_key_t attached_key;
const bool attached_key_made = pthread_key_create(&attached_key, &detach_at_exit) == 0;

}  // namespace

JNIEnv* thread_env(JavaVM* vm, const char* name) {
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8) == JNI_OK) return env;
  JavaVMAttachArgs args{JNI_VERSION_1_8, const_cast<char*>(name), nullptr};
  if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &args) != JNI_OK) {
    return nullptr;
  }
  if (attached_key_made) pthread_setspecific(attached_key, vm);
  return env;
}

}  // namespace xanpy
