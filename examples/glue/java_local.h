#ifndef XANPY_EXAMPLES_GLUE_JAVA_LOCAL_H
#define XANPY_EXAMPLES_GLUE_JAVA_LOCAL_H

#include <jni.h>

namespace xancaller {

// Deletes one JNI local reference (or nullptr) on scope exit; allowed with an
// exception pending. Not for references the JVM passed in.
template <typename T>
class JavaLocal {
 public:
  JavaLocal(JNIEnv* env, T ref) noexcept : env_(env), ref_(ref) {}
  ~JavaLocal() {
    if (ref_ != nullptr) env_->DeleteLocalRef(ref_);
  }
  JavaLocal(const JavaLocal&) = delete;
  JavaLocal& operator=(const JavaLocal&) = delete;

  T get() const noexcept { return ref_; }
  explicit operator bool() const noexcept { return ref_ != nullptr; }

 private:
  JNIEnv* env_;
  T ref_;
};

}  // namespace xancaller

#endif  // XANPY_EXAMPLES_GLUE_JAVA_LOCAL_H
