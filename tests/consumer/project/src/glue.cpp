// SPDX-License-Identifier: Apache-2.0
// Natives of consumer.Main, over libxanpy's header: consumer_model.score on a
// HashMap, giving a HashMap back.
#include <jni.h>
#include <xanpy.h>

namespace {

// Throws a java.lang.RuntimeException with `message` unless an exception is
// already pending (which then goes on as it is). Prints a Python error first.
void fail(JNIEnv* env, const char* message) {
  if (PyErr_Occurred() != nullptr) PyErr_Print();
  if (env->ExceptionCheck()) return;
  jclass type = env->FindClass("java/lang/RuntimeException");
  if (type != nullptr) env->ThrowNew(type, message);
}

}  // namespace

// Returns consumer_model.score(args) as a new HashMap, or null with an
// exception pending. Any Java thread; no lock held on entry.
extern "C" JNIEXPORT jobject JNICALL Java_consumer_Main_score(JNIEnv* env, jclass, jobject args) {
  xanpy::PyCall call;
  if (!call.entered()) {
    fail(env, "no Python interpreter runs");
    return nullptr;
  }
  static const char kModule[] = "consumer_model";
  PyObject* module = py_importModule(kModule, sizeof kModule - 1);  // borrowed
  PyObject* dict = module != nullptr ? ConvertJhmapToPydict(env, args) : nullptr;
  PyObject* result = dict != nullptr ? PyObject_CallMethod(module, "score", "O", dict) : nullptr;
  jobject map = result != nullptr ? ConvertPydictToJhmap(env, result) : nullptr;
  Py_XDECREF(result);
  Py_XDECREF(dict);
  if (map == nullptr) fail(env, "consumer_model.score failed");
  return map;
}
