// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_TESTS_TO_JAVA_TO_JAVA_FIXTURE_H
#define XANPY_TESTS_TO_JAVA_TO_JAVA_FIXTURE_H

#include <Python.h>
#include <jni.h>

#include <string>
#include <vector>

#include "jni/local_ref.h"
#include "support/jvm.h"

namespace xantest {

// Calls ConvertPydictToJhmap(env, dict) inside a 16-reference frame, as a
// native method's caller gets, so a JNI capacity warning counts the library's
// references alone. Fails the test when a Python error is left (and clears it).
// The map, or null with whatever Java exception the call left pending.
xanpy::LocalRef<jobject> convert(JNIEnv* env, PyObject* dict);

// xan.test.tojava.Arrived.describe(value) / .chain(value, key) as ASCII text.
std::string describe(JNIEnv* env, jobject value);
std::string chain(JNIEnv* env, jobject value, const char* key);

// A Python expression and what it arrives as (Arrived.describe's text).
struct Case {
  const char* python;
  const char* java;
};

// The bridge up, plus Python helpers in __main__: subclasses Int, Float, Str,
// List, Dict whose overridden methods would give other values if called; Key, a
// str subclass whose equal texts are distinct dict keys; nest(depth, **extra),
// a dict nested `depth` deep under the key 'k', built without recursion.
class ToJavaTest : public BridgeTest {
 protected:
  void SetUp() override;

  // What the dict (or other object) `expression` arrives as in Java.
  std::string arrived(const std::string& expression);
  // arrived(c.python) == c.java for each case.
  void expect_arrivals(const std::vector<Case>& cases);
};

}  // namespace xantest

#endif  // XANPY_TESTS_TO_JAVA_TO_JAVA_FIXTURE_H
