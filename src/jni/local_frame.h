// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_JNI_LOCAL_FRAME_H
#define XANPY_JNI_LOCAL_FRAME_H

#include <jni.h>

namespace xanpy {

// A JNI local frame for work whose local references grow with depth. On scope
// exit every local reference made inside the frame is freed, except the one
// handed to pop(), which survives as a new local reference in the outer frame.
// Check ok() after construction: PushLocalFrame can fail with OutOfMemoryError
// pending, and then no frame exists to pop.
class LocalFrame {
 public:
  // With `push` false no frame is made: references then stay in the caller's
  // frame, and pop() hands its result through.
  LocalFrame(JNIEnv* env, jint capacity, bool push = true) noexcept
      : env_(env), pushed_(push && env->PushLocalFrame(capacity) == JNI_OK), ok_(!push || pushed_) {}
  ~LocalFrame() {
    if (pushed_) env_->PopLocalFrame(nullptr);
  }
  LocalFrame(const LocalFrame&) = delete;
  LocalFrame& operator=(const LocalFrame&) = delete;

  bool ok() const noexcept { return ok_; }

  // Pops the frame, keeping `result` alive outside it. Returns the outer-frame
  // reference to `result` (nullptr for nullptr). PopLocalFrame may be called
  // with an exception pending.
  [[nodiscard]] jobject pop(jobject result) noexcept {
    if (!pushed_) return result;
    pushed_ = false;
    return env_->PopLocalFrame(result);
  }

 private:
  JNIEnv* env_;
  bool pushed_;
  bool ok_;
};

}  // namespace xanpy

#endif  // XANPY_JNI_LOCAL_FRAME_H
