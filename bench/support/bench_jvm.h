#ifndef XANPY_BENCH_SUPPORT_BENCH_JVM_H
#define XANPY_BENCH_SUPPORT_BENCH_JVM_H

#include <Python.h>
#include <jni.h>

namespace xanbench {

// The benchmark process's one JVM (no -Xcheck:jni: it would measure the
// checker) and the interpreter, started on first use. The calling thread's
// env; the interpreter lock is held by the calling thread from then on.
JNIEnv* bench_env();

}  // namespace xanbench

#endif  // XANPY_BENCH_SUPPORT_BENCH_JVM_H
