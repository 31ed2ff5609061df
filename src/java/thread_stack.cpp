// SPDX-License-Identifier: Apache-2.0
// The native side of tovi.xan.python.ThreadStacks: how big the calling
// thread's stack is, and whether the thread runs Python now.
#include <jni.h>
#include <pthread.h>

#include "py/thread_state.h"

namespace {

// The calling thread's stack size in bytes, or 0 when the system does not
// say. For the process's first thread that is its stack limit (glibc reads it
// from /proc, about 20 us), so the Java side asks once per thread.
jlong this_thread_stack_bytes() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  void* low = nullptr;
  size_t bytes = 0;
  const int status = pthread_attr_getstack(&attributes, &low, &bytes);
  pthread_attr_destroy(&attributes);
  return status == 0 ? static_cast<jlong>(bytes) : 0;
}

}  // namespace

// NativeCalls.threadStackBytes(): the calling thread's stack size, 0 unknown.
extern "C" JNIEXPORT jlong JNICALL Java_tovi_xan_python_NativeCalls_threadStackBytes(JNIEnv*, jclass) {
  return this_thread_stack_bytes();
}

// NativeCalls.inPython(): whether the calling thread holds an interpreter's
// lock now (a thread state of its own is current): Java code that Python
// called, inside a call.
extern "C" JNIEXPORT jboolean JNICALL Java_tovi_xan_python_NativeCalls_inPython(JNIEnv*, jclass) {
  if (!Py_IsInitialized()) return JNI_FALSE;
#if PY_VERSION_HEX >= 0x030C0000
  // The current thread state is the calling thread's own (an interpreter of
  // the pool's included).
  return xanpy::current_thread_state() != nullptr ? JNI_TRUE : JNI_FALSE;
#else
  // The current thread state is the process's, whichever thread holds the
  // lock: it must be this thread's own.
  PyThreadState* mine = PyGILState_GetThisThreadState();
  return mine != nullptr && mine == xanpy::current_thread_state() ? JNI_TRUE : JNI_FALSE;
#endif
}
