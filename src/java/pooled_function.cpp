// SPDX-License-Identifier: Apache-2.0
// The Java API in pool mode: resolving a handle's function in the
// interpreter that serves a call, and NativeCalls.startPool.
#include "java/pooled_function.h"

#include <jni.h>

#include <string>
#include <vector>

#include "host/interpreter_pool.h"
#include "java/api_classes.h"
#include "java/java_text.h"
#include "java/python_failure.h"
#include "py/py_ref.h"
#include "xanpy.h"

namespace xanpy {
namespace {

// The UTF-8 of each String of `dirs` into *out. False with a Java exception
// pending or a Python error set (a lone surrogate has no UTF-8). The lock is held.
bool utf8_directories(JNIEnv* env, jobjectArray dirs, std::vector<std::string>* out) {
  return each_python_text(env, dirs, [out](PyObject* text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) return false;
    out->emplace_back(utf8, static_cast<size_t>(size));
    return true;
  });
}

// The UTF-16 of a UTF-8 message, invalid bytes replaced. The lock is held.
std::u16string utf16_of_utf8(const std::string& text) {
  PyRef decoded = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!decoded) {
    PyErr_Clear();
    return u"the interpreter pool did not start";
  }
  return text_of(decoded.get(), u"the interpreter pool did not start");
}

}  // namespace

PyObject* pooled_callable(const FunctionHandle& handle, bool* import_failed) {
  PyObject* callable = pool_attribute(handle.module.data(), handle.module.size(),
                                      handle.name.data(), handle.name.size(), import_failed);
  if (callable == nullptr || PyCallable_Check(callable)) return callable;
  PyErr_Format(PyExc_TypeError, "%s.%s is %.200s, not callable", handle.module.c_str(),
               handle.name.c_str(), Py_TYPE(callable)->tp_name);
  return nullptr;
}

}  // namespace xanpy

// NativeCalls.startPool(dirs, count): null once `count` interpreters run,
// else why not (the pool's message). The main interpreter runs; no Java
// exception is thrown unless the JVM throws one (then null, pending).
extern "C" JNIEXPORT jstring JNICALL Java_tovi_xan_python_NativeCalls_startPool(
    JNIEnv* env, jclass, jobjectArray dirs, jint count) {
  try {
    std::vector<std::string> directories;
    std::string error;
    {
      xanpy::PyCall call;
      if (!call.entered()) return xanpy::java_text(env, u"the Python interpreter does not run");
      if (!xanpy::utf8_directories(env, dirs, &directories)) {
        if (env->ExceptionCheck()) {
          PyErr_Clear();
          return nullptr;
        }
        return xanpy::java_text(env, u"a module directory has no UTF-8 name: " +
                                         xanpy::take_python_failure().message);
      }
    }
    if (xanpy::start_pool(count, directories, &error)) return nullptr;
    std::u16string message;
    {
      xanpy::PyCall call;
      message = call.entered() ? xanpy::utf16_of_utf8(error)
                               : u"the interpreter pool did not start (the interpreter stopped)";
    }
    return xanpy::java_text(env, message);
  } catch (...) {
    // std::bad_alloc from a string or vector: the JVM must not see it.
    if (!env->ExceptionCheck()) {
      env->ThrowNew(xanpy::api_classes().out_of_memory, "out of native memory starting the pool");
    }
    return nullptr;
  }
}

// NativeCalls.stopIdlePool(): stops a pool that an earlier runtime left
// running once no call runs on it; false while calls still do.
extern "C" JNIEXPORT jboolean JNICALL Java_tovi_xan_python_NativeCalls_stopIdlePool(JNIEnv*,
                                                                                   jclass) {
  return xanpy::stop_idle_pool() ? JNI_TRUE : JNI_FALSE;
}
