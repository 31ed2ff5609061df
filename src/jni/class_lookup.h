#ifndef XANPY_JNI_CLASS_LOOKUP_H
#define XANPY_JNI_CLASS_LOOKUP_H

#include <jni.h>

#include "jni/local_ref.h"

namespace xanpy {

// The look-ups a conversion makes once per call. Each returns false with the
// Java exception (NoClassDefFoundError, NoSuchMethodError, ...) pending.

// Looks a class up by its JNI name into `out`, which owns the local reference.
inline bool find_class(JNIEnv* env, const char* name, LocalRef<jclass>* out) {
  out->reset(env->FindClass(name));
  return static_cast<bool>(*out);
}

// Looks an instance method (or constructor, "<init>") of `cls` up into `out`.
inline bool find_method(JNIEnv* env, const LocalRef<jclass>& cls, const char* name,
                        const char* signature, jmethodID* out) {
  *out = env->GetMethodID(cls.get(), name, signature);
  return *out != nullptr;
}

}  // namespace xanpy

#endif  // XANPY_JNI_CLASS_LOOKUP_H
