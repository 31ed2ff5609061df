// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_JNI_OBJECT_STORE_H
#define XANPY_JNI_OBJECT_STORE_H

#include <jni.h>

#include <utility>
#include <vector>

#include "jni/local_ref.h"

namespace xanpy {

// Java objects that one conversion keeps for its whole length, however many:
// held in Object[] chunks (kFirst slots, then kChunk each), so they cost one
// local reference per chunk rather than one each (the JVM lets a frame ensure
// only some 65,000), and a small conversion allocates and clears little.
// The chunks' references are deleted with the store. Lives on the thread that
// owns `env`, inside one native call.
class ObjectStore {
 public:
  static constexpr jsize kFirst = 16;
  static constexpr jsize kChunk = 1024;

  // `object_class` is java.lang.Object (borrowed; it must outlive the store).
  ObjectStore(JNIEnv* env, jclass object_class) noexcept : env_(env), object_class_(object_class) {}
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  // Keeps `object` (the caller's reference stays the caller's); its slot, or -1
  // with a Java exception pending. A new chunk is one more local reference.
  jsize add(jobject object) {
    const jsize slot = size_;
    if (index_in_chunk(slot) == 0) {
      const jsize length = slot == 0 ? kFirst : kChunk;
      LocalRef<jobjectArray> chunk(env_, env_->NewObjectArray(length, object_class_, nullptr));
      if (env_->ExceptionCheck()) return -1;
      chunks_.push_back(std::move(chunk));
    }
    env_->SetObjectArrayElement(chunks_.back().get(), index_in_chunk(slot), object);
    if (env_->ExceptionCheck()) return -1;
    ++size_;
    return slot;
  }

  // A new local reference to the object in `slot` (a result of add); empty
  // with a Java exception pending when Java fails.
  LocalRef<jobject> get(jsize slot) const {
    LocalRef<jobject> object(
        env_, env_->GetObjectArrayElement(chunks_[static_cast<size_t>(chunk_of(slot))].get(),
                                          index_in_chunk(slot)));
    if (env_->ExceptionCheck()) object.reset();
    return object;
  }

  // Local references the store holds.
  jsize references() const noexcept { return static_cast<jsize>(chunks_.size()); }

 private:
  static jsize chunk_of(jsize slot) noexcept { return slot < kFirst ? 0 : 1 + (slot - kFirst) / kChunk; }
  static jsize index_in_chunk(jsize slot) noexcept {
    return slot < kFirst ? slot : (slot - kFirst) % kChunk;
  }

  JNIEnv* env_;
  jclass object_class_;
  std::vector<LocalRef<jobjectArray>> chunks_;
  jsize size_ = 0;
};

}  // namespace xanpy

#endif  // XANPY_JNI_OBJECT_STORE_H
