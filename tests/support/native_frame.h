#ifndef XANPY_TESTS_SUPPORT_NATIVE_FRAME_H
#define XANPY_TESTS_SUPPORT_NATIVE_FRAME_H

#include <jni.h>

namespace xantest {

// What a native method gets from the JVM on entry: a fresh local frame with
// the 16 references JNI guarantees. Wrap a library call in one so that
// -Xcheck:jni's "exceeds capacity" counts the library's references alone and
// not the test's. Everything made inside is freed at scope exit except what
// keep() returns.
class NativeFrame {
 public:
  explicit NativeFrame(JNIEnv* env) : env_(env), pushed_(env->PushLocalFrame(16) == JNI_OK) {}
  ~NativeFrame() {
    if (pushed_) env_->PopLocalFrame(nullptr);
  }
  NativeFrame(const NativeFrame&) = delete;
  NativeFrame& operator=(const NativeFrame&) = delete;

  // Pops the frame, keeping `result` as a local reference of the outer frame.
  jobject keep(jobject result) {
    if (!pushed_) return result;
    pushed_ = false;
    return env_->PopLocalFrame(result);
  }

 private:
  JNIEnv* env_;
  bool pushed_;
};

}  // namespace xantest

#endif  // XANPY_TESTS_SUPPORT_NATIVE_FRAME_H
