// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_BENCH_SUPPORT_BENCH_JVM_H
#define XANPY_BENCH_SUPPORT_BENCH_JVM_H

#include <Python.h>
#include <jni.h>

#include <string>
#include <vector>

namespace xanbench {

// The benchmark process's one JVM (no -Xcheck:jni: it would measure the
// checker), created on the first call with `class_path` and `options`; later
// calls return it as it is. The env of the creating thread, which must be
// the calling one.
JNIEnv* bench_vm(const std::string& class_path, const std::vector<std::string>& options = {});

// bench_vm with the test jar, and the interpreter started on first use. The
// calling thread's env; the interpreter lock is held by the calling thread
// from then on.
JNIEnv* bench_env();

// Aborts the benchmark, describing the exception and naming `what`, when a
// Java exception is pending on `env` (the calling thread's); else nothing.
void check_jni(JNIEnv* env, const char* what);

// A global reference to the class `name` (e.g. "xan/bench/ApiBench"), kept
// for the process's life; aborts the benchmark when it is not found.
jclass global_class(JNIEnv* env, const char* name);

}  // namespace xanbench

#endif  // XANPY_BENCH_SUPPORT_BENCH_JVM_H
