// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_TESTS_STRESS_GLOBAL_REF_COUNTER_H
#define XANPY_TESTS_STRESS_GLOBAL_REF_COUNTER_H

#include <jni.h>

#include <atomic>

namespace xanstress {

// Counts the global and weak global references made and deleted through one
// thread's JNIEnv while it lives. It points that env's function table at a
// copy whose four global-reference entries count and then forward to the
// originals, with the same env; -Xcheck:jni's own checks stay in place, since
// the copy's other entries are the checked functions themselves. One counter
// at a time; construct and destroy it on the env's own thread, with no JNI
// call of that thread in flight.
class GlobalRefCounter {
 public:
  explicit GlobalRefCounter(JNIEnv* env) noexcept : env_(env), original_(env->functions) {
    table_ = *original_;
    table_.NewGlobalRef = &new_global_ref;
    table_.DeleteGlobalRef = &delete_global_ref;
    table_.NewWeakGlobalRef = &new_weak_global_ref;
    table_.DeleteWeakGlobalRef = &delete_weak_global_ref;
    forward_ = original_;
    reset();
    env_->functions = &table_;
  }
  ~GlobalRefCounter() {
    env_->functions = original_;
    forward_ = nullptr;
  }
  GlobalRefCounter(const GlobalRefCounter&) = delete;
  GlobalRefCounter& operator=(const GlobalRefCounter&) = delete;

  void reset() noexcept {
    made_ = 0;
    deleted_ = 0;
  }
  // Calls of NewGlobalRef and NewWeakGlobalRef since the last reset.
  long made() const noexcept { return made_; }
  // Calls of DeleteGlobalRef and DeleteWeakGlobalRef since the last reset.
  long deleted() const noexcept { return deleted_; }

 private:
  static jobject JNICALL new_global_ref(JNIEnv* env, jobject object) {
    ++made_;
    return forward_->NewGlobalRef(env, object);
  }
  static void JNICALL delete_global_ref(JNIEnv* env, jobject object) {
    ++deleted_;
    forward_->DeleteGlobalRef(env, object);
  }
  static jweak JNICALL new_weak_global_ref(JNIEnv* env, jobject object) {
    ++made_;
    return forward_->NewWeakGlobalRef(env, object);
  }
  static void JNICALL delete_weak_global_ref(JNIEnv* env, jweak object) {
    ++deleted_;
    forward_->DeleteWeakGlobalRef(env, object);
  }

  static inline const JNINativeInterface_* forward_ = nullptr;
  static inline std::atomic<long> made_{0};
  static inline std::atomic<long> deleted_{0};

  JNIEnv* env_;
  const JNINativeInterface_* original_;
  JNINativeInterface_ table_{};
};

}  // namespace xanstress

#endif  // XANPY_TESTS_STRESS_GLOBAL_REF_COUNTER_H
