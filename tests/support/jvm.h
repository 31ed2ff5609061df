// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_TESTS_SUPPORT_JVM_H
#define XANPY_TESTS_SUPPORT_JVM_H

#include <Python.h>
#include <gtest/gtest.h>
#include <jni.h>

#include <string>

#include "support/python_test.h"

namespace xantest {

// The process's one in-process JVM, created on first use with -Xcheck:jni and
// the test classes on its class path. Returns the calling thread's env; a
// thread other than the creating one is attached (as a daemon) on first use.
JNIEnv* jvm_env();
JavaVM* jvm();

// Fails the current test when a Java exception is pending; clears it.
void expect_no_pending_exception(JNIEnv* env);

// expect_no_pending_exception, then one checked JNI call so that -Xcheck:jni
// reports a missed exception check now, inside the current case.
void expect_jni_clean(JNIEnv* env);

// A test with the JVM up. TearDown fails on a pending Java exception and makes
// one more JNI call so that -Xcheck:jni reports misuse inside this test.
class JvmTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  JNIEnv* env_ = nullptr;
};

// The JVM up and the interpreter started, its lock held by the test thread;
// TearDown checks both sides: no Python error, no Java exception, no misuse.
class BridgeTest : public PythonTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  JNIEnv* env_ = nullptr;
};

}  // namespace xantest

#endif  // XANPY_TESTS_SUPPORT_JVM_H
