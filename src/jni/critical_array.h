// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_JNI_CRITICAL_ARRAY_H
#define XANPY_JNI_CRITICAL_ARRAY_H

#include <jni.h>

namespace xanpy {

// A primitive array's items pinned by GetPrimitiveArrayCritical for the scope
// of the object, released with `release_mode` (0: written back, JNI_ABORT:
// read only) on every path. While one lives its thread makes no other JNI
// call and does not block: a collection waits for it. Check items() first:
// nullptr means the JVM could not give the array (an exception is pending).
// Stays on the thread that owns env; not copyable.
template <typename Element>
class CriticalArray {
 public:
  CriticalArray(JNIEnv* env, jarray array, jint release_mode) noexcept
      : env_(env),
        array_(array),
        mode_(release_mode),
        items_(static_cast<Element*>(env->GetPrimitiveArrayCritical(array, nullptr))) {}
  ~CriticalArray() {
    if (items_ != nullptr) env_->ReleasePrimitiveArrayCritical(array_, items_, mode_);
  }
  CriticalArray(const CriticalArray&) = delete;
  CriticalArray& operator=(const CriticalArray&) = delete;

  // The array's first item; nullptr when it could not be pinned.
  Element* items() const noexcept { return items_; }

 private:
  JNIEnv* env_;
  jarray array_;
  jint mode_;
  Element* items_;
};

}  // namespace xanpy

#endif  // XANPY_JNI_CRITICAL_ARRAY_H
