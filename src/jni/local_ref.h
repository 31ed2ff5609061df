// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_JNI_LOCAL_REF_H
#define XANPY_JNI_LOCAL_REF_H

#include <jni.h>

#include <utility>

namespace xanpy {

// Owns one JNI local reference and deletes it on scope exit. Move-only.
// DeleteLocalRef is allowed with an exception pending, so this is safe on every
// path. Never wrap a reference the caller passed in: those are not ours.
template <typename T = jobject>
class LocalRef {
 public:
  LocalRef(JNIEnv* env, T ref) noexcept : env_(env), ref_(ref) {}
  ~LocalRef() { reset(); }

  LocalRef(LocalRef&& other) noexcept : env_(other.env_), ref_(other.ref_) { other.ref_ = nullptr; }
  LocalRef& operator=(LocalRef&& other) noexcept {
    if (this != &other) {
      reset();
      env_ = other.env_;
      ref_ = std::exchange(other.ref_, nullptr);
    }
    return *this;
  }
  LocalRef(const LocalRef&) = delete;
  LocalRef& operator=(const LocalRef&) = delete;

  T get() const noexcept { return ref_; }
  explicit operator bool() const noexcept { return ref_ != nullptr; }

  // Gives up ownership: the caller now deletes (or returns) the reference.
  [[nodiscard]] T release() noexcept { return std::exchange(ref_, nullptr); }

  void reset(T ref = nullptr) noexcept {
    if (ref_ != nullptr) env_->DeleteLocalRef(ref_);
    ref_ = ref;
  }

 private:
  JNIEnv* env_;
  T ref_;
};

}  // namespace xanpy

#endif  // XANPY_JNI_LOCAL_REF_H
