// SPDX-License-Identifier: Apache-2.0
// The time of each thread's latest entry into Python, read once by the Java
// side after the call (tovi.xan.python.NativeCalls.takeEnteredNanos, or on a
// call thread straight from memory through enteredNanosBuffer).
#include "java/entry_time.h"

#include <jni.h>
#include <time.h>

#include <cstdint>

namespace xanpy {
namespace {

// The calling thread's latest entry, in CLOCK_MONOTONIC nanoseconds; 0 once read.
thread_local int64_t entered_nanos = 0;

}  // namespace

void mark_entered() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  entered_nanos = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace xanpy

// Returns the calling thread's latest entry and forgets it: 0 when no call got
// into Python since the last read.
extern "C" JNIEXPORT jlong JNICALL Java_tovi_xan_python_NativeCalls_takeEnteredNanos(JNIEnv*,
                                                                                      jclass) {
  const int64_t entered = xanpy::entered_nanos;
  xanpy::entered_nanos = 0;
  return entered;
}

// Returns a direct buffer over the calling thread's latest entry (8 bytes in
// the platform's order), for that thread alone and while it lives: a call
// thread reads and clears it after each call without a native call. Null with
// an exception pending when the JVM cannot make one.
extern "C" JNIEXPORT jobject JNICALL Java_tovi_xan_python_NativeCalls_enteredNanosBuffer(JNIEnv* env,
                                                                                         jclass) {
  return env->NewDirectByteBuffer(&xanpy::entered_nanos, sizeof xanpy::entered_nanos);
}
