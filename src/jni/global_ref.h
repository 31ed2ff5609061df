// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_JNI_GLOBAL_REF_H
#define XANPY_JNI_GLOBAL_REF_H

#include <jni.h>

namespace xanpy {

// A global reference to `object` for the scope of the object, so that other
// threads may reach it while the owner's native call runs; deleted on every
// path through the env of the thread that made it. Check get() first: nullptr
// means the JVM could not make it (an OutOfMemoryError is pending). Not copyable.
class GlobalRef {
 public:
  GlobalRef(JNIEnv* env, jobject object) noexcept : env_(env), ref_(env->NewGlobalRef(object)) {}
  ~GlobalRef() {
    if (ref_ != nullptr) env_->DeleteGlobalRef(ref_);
  }
  GlobalRef(const GlobalRef&) = delete;
  GlobalRef& operator=(const GlobalRef&) = delete;

  jobject get() const noexcept { return ref_; }

 private:
  JNIEnv* env_;
  jobject ref_;
};

}  // namespace xanpy

#endif  // XANPY_JNI_GLOBAL_REF_H
