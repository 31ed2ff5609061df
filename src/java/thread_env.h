// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_JAVA_THREAD_ENV_H
#define XANPY_JAVA_THREAD_ENV_H

#include <jni.h>

namespace xanpy {

// The JNIEnv of the calling thread in `vm`. A thread the JVM does not know (a
// thread of Python's own, a helper thread of the library) is attached as a
// daemon named `name` (nullptr: the JVM's default), and detached when it ends.
// nullptr when the JVM refuses. Any thread; no lock needed.
JNIEnv* thread_env(JavaVM* vm, const char* name = nullptr);

}  // namespace xanpy

#endif  // XANPY_JAVA_THREAD_ENV_H
