// SPDX-License-Identifier: Apache-2.0
#include "to_java/to_java_fixture.h"

#include "jni/local_frame.h"
#include "py/py_ref.h"
#include "xanpy.h"

namespace xantest {
namespace {

// Calls a static String method of Arrived; "<error>" (and a test failure) if it throws.
template <typename... Args>
std::string call_arrived(JNIEnv* env, const char* method, const char* signature, Args... args) {
  xanpy::LocalFrame frame(env, 8);
  jclass arrived = env->FindClass("xan/test/tojava/Arrived");
  if (env->ExceptionCheck()) {
    expect_no_pending_exception(env);
    return "<error>";
  }
  jmethodID id = env->GetStaticMethodID(arrived, method, signature);
  if (env->ExceptionCheck()) {
    expect_no_pending_exception(env);
    return "<error>";
  }
  auto text = static_cast<jstring>(env->CallStaticObjectMethod(arrived, id, args...));
  if (env->ExceptionCheck()) {
    expect_no_pending_exception(env);
    return "<error>";
  }
  std::string out(static_cast<size_t>(env->GetStringUTFLength(text)) + 1, '\0');
  env->GetStringUTFRegion(text, 0, env->GetStringLength(text), out.data());
  out.pop_back();
  return out;
}

}  // namespace

xanpy::LocalRef<jobject> convert(JNIEnv* env, PyObject* dict) {
  jobject map = nullptr;
  {
    xanpy::LocalFrame frame(env, 16);
    EXPECT_TRUE(frame.ok());
    map = frame.pop(ConvertPydictToJhmap(env, dict));
  }
  if (PyErr_Occurred() != nullptr) {
    PyErr_Print();
    ADD_FAILURE() << "ConvertPydictToJhmap left a Python error set";
  }
  return xanpy::LocalRef<jobject>(env, map);
}

std::string describe(JNIEnv* env, jobject value) {
  return call_arrived(env, "describe", "(Ljava/lang/Object;)Ljava/lang/String;", value);
}

std::string chain(JNIEnv* env, jobject value, const char* key) {
  xanpy::LocalRef<jstring> java_key(env, env->NewStringUTF(key));
  if (env->ExceptionCheck()) {
    expect_no_pending_exception(env);
    return "<error>";
  }
  return call_arrived(env, "chain", "(Ljava/lang/Object;Ljava/lang/String;)Ljava/lang/String;",
                      value, java_key.get());
}

void ToJavaTest::SetUp() {
  BridgeTest::SetUp();
  run_python(R"(
class Int(int):
    def __int__(self): return 0
    def __index__(self): return 0
class Float(float):
    def __float__(self): return 0.0
class Str(str):
    def __str__(self): return 'other'
class List(list):
    def __len__(self): return 0
    def __iter__(self): return iter([])
    def __getitem__(self, i): raise IndexError(i)
class Dict(dict):
    def __len__(self): return 0
    def __iter__(self): return iter([])
    def items(self): return []
    def __getitem__(self, k): raise KeyError(k)
class Key(str):
    __hash__ = object.__hash__
    def __eq__(self, other): return self is other
def nest(depth, **extra):
    d = {}
    for _ in range(depth):
        d = dict(extra, k=d)
    return d
)");
}

std::string ToJavaTest::arrived(const std::string& expression) {
  xanpy::PyRef dict = xanpy::PyRef::steal(eval_python(expression));
  if (!dict) return "<error>";
  xanpy::LocalRef<jobject> map = convert(env_, dict.get());
  if (env_->ExceptionCheck()) {
    expect_no_pending_exception(env_);
    return "<exception>";
  }
  return describe(env_, map.get());
}

void ToJavaTest::expect_arrivals(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.python);
    EXPECT_EQ(arrived(c.python), c.java);
  }
}

}  // namespace xantest
