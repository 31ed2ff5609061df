// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_JNI_LOCAL_CAPACITY_H
#define XANPY_JNI_LOCAL_CAPACITY_H

#include <jni.h>

namespace xanpy {

// The room a walk asks of the current local frame for the references it keeps
// while it goes deeper. The JVM counts a request only when it passes the
// capacity last granted, so a request that must grow it doubles. Lives on the
// thread that owns `env`, inside one native call.
class LocalCapacity {
 public:
  // `granted`: what the current frame was pushed (or ensured) with.
  LocalCapacity(JNIEnv* env, jint granted) noexcept : env_(env), granted_(granted) {}

  // Room for `wanted` local references. False with the JVM's
  // OutOfMemoryError pending when it cannot give it.
  bool ensure(jint wanted) {
    if (wanted <= granted_) return true;
    granted_ = 2 * wanted;
    return env_->EnsureLocalCapacity(granted_) == JNI_OK && !env_->ExceptionCheck();
  }

 private:
  JNIEnv* env_;
  jint granted_;
};

}  // namespace xanpy

#endif  // XANPY_JNI_LOCAL_CAPACITY_H
