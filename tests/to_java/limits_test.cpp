// SPDX-License-Identifier: Apache-2.0
// Cycles, depth, stack size, local references and a Java heap that runs out.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "jni/local_frame.h"
#include "py/py_ref.h"
#include "support/child_process.h"
#include "to_java/to_java_fixture.h"
#include "xanpy.h"

namespace {

using xantest::Case;

class ToJavaLimits : public xantest::ToJavaTest {
 protected:
  // Arrived.chain along 'k' of what `expression` converts to.
  std::string chain_of(const std::string& expression) {
    xanpy::PyRef dict = xanpy::PyRef::steal(eval_python(expression));
    if (!dict) return "<error>";
    xanpy::LocalRef<jobject> map = xantest::convert(env_, dict.get());
    return xantest::chain(env_, map.get(), "k");
  }
};

TEST_F(ToJavaLimits, TheDictClosingACycleBecomesNull) {
  run_python(R"(
selfish = {'a': 1}
selfish['self'] = selfish
ring = {'n': 1}
ring['next'] = {'back': ring}
shared = {'x': 1}
)");
  expect_arrivals({
      {"selfish", "{a=1L, self=null}"},
      {"ring", "{n=1L, next={back=null}}"},
      {"{'r': ring}", "{r={n=1L, next={back=null}}}"},
      {"{'l': [selfish]}", "{l=null}"},
      // Reached twice without a cycle: whole both times.
      {"{'p': shared, 'q': shared, 'r': {'s': shared}}", "{p={x=1L}, q={x=1L}, r={s={x=1L}}}"},
  });
}

// A dict reached by more than one path (levels each with two keys to the same
// child: 2**levels paths) converts once, and its map is shared where the dict
// is. The deep one finishes only when the time is linear in distinct dicts.
TEST_F(ToJavaLimits, SharedDictsConvertOnceAndShareTheirMap) {
  run_python(R"(
def dag(levels):
    d = {'leaf': 1.5}
    for _ in range(levels):
        d = {'a': d, 'b': d}
    return d
)");
  for (const char* python : {"dag(16)", "{'x': dag(300)}['x']"}) {
    SCOPED_TRACE(python);
    xanpy::PyRef dict = xanpy::PyRef::steal(eval_python(python));
    ASSERT_TRUE(dict);
    xanpy::LocalRef<jobject> map = xantest::convert(env_, dict.get());
    xanpy::LocalRef<jclass> arrived(env_, env_->FindClass("xan/test/tojava/Arrived"));
    jmethodID dag =
        env_->GetStaticMethodID(arrived.get(), "dag", "(Ljava/lang/Object;)Ljava/lang/String;");
    xanpy::LocalRef<jstring> text(
        env_, static_cast<jstring>(env_->CallStaticObjectMethod(arrived.get(), dag, map.get())));
    ASSERT_FALSE(env_->ExceptionCheck());
    const char* utf = env_->GetStringUTFChars(text.get(), nullptr);
    const std::string seen = utf != nullptr ? utf : "<no text>";
    if (utf != nullptr) env_->ReleaseStringUTFChars(text.get(), utf);
    ASSERT_EQ(seen, std::string("levels=") + (python[0] == 'd' ? "16" : "300") +
                        " shared end={leaf=1.5d}");
  }
}

// Maps nest 1000 deep below the top one; deeper, the dict at the cut becomes
// null and its key stays. Each level also holds a list of lists, so any local
// reference kept per entry would show as a capacity warning.
TEST_F(ToJavaLimits, DeepDictsConvertUpToTheBound) {
  const std::vector<Case> cases = {
      {"nest(1000, l=[[0.5], [1.5]])", "maps=1001 end=absent"},
      {"nest(1001, l=[[0.5], [1.5]])", "maps=1001 end=null"},
      {"nest(100000)", "maps=1001 end=null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.python);
    EXPECT_EQ(chain_of(c.python), c.java);
  }
}

// Runs `body` on a new thread with a stack of `stack_bytes`, and waits for it.
void run_on_small_stack(size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &body), 0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

TEST_F(ToJavaLimits, DeepDictOnAJavaThreadWithASmallStack) {
  xanpy::PyRef deep = xanpy::PyRef::steal(eval_python("nest(100000)"));
  ASSERT_TRUE(deep);
  std::string seen = "<not run>";
  PyThreadState* saved = PyEval_SaveThread();
  run_on_small_stack(256 * 1024, [&] {
    JNIEnv* env = nullptr;
    if (xantest::jvm()->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
      seen = "<attach failed>";
      return;
    }
    PyGILState_STATE gil = PyGILState_Ensure();
    {
      xanpy::LocalRef<jobject> map = xantest::convert(env, deep.get());
      seen = xantest::chain(env, map.get(), "k");
    }
    PyGILState_Release(gil);
    xantest::expect_jni_clean(env);
    xantest::jvm()->DetachCurrentThread();
  });
  PyEval_RestoreThread(saved);
  EXPECT_EQ(seen, "maps=1001 end=null");
}

TEST_F(ToJavaLimits, WideDictsKeepFewLocalReferences) {
  run_python(R"(
wide = {str(i): [[float(j) for j in range(40)] for _ in range(3)] for i in range(300)}
wide.update({'d%d' % i: {'x': [0.5] * 40, 's': 'text'} for i in range(300)})
)");
  xanpy::PyRef wide = xanpy::PyRef::steal(eval_python("wide"));
  ASSERT_TRUE(wide);
  xanpy::LocalRef<jobject> map = xantest::convert(env_, wide.get());
  const std::string text = xantest::describe(env_, map.get());
  EXPECT_NE(text.find("299=[[0.0d, 1.0d"), std::string::npos);
  EXPECT_NE(text.find(R"(d299={s="text", x=[0.5d)"), std::string::npos);
}

// Where the Java heap runs out inside a conversion: the call returns null with
// the OutOfMemoryError pending, and the next call works. Runs in a child of
// this executable whose JVM has a small heap.
class ToJavaHeap : public xantest::ToJavaTest {
 protected:
  static bool in_child() { return std::getenv("XAN_TO_JAVA_SMALL_HEAP") != nullptr; }
  void SetUp() override {
    if (in_child()) ToJavaTest::SetUp();
  }
  void TearDown() override {
    if (in_child()) ToJavaTest::TearDown();
  }
  // Runs this case again in a child whose JVM has a 24 MB heap, and checks
  // that it passed there with no JNI warning.
  static void run_in_child() {
    xantest::expect_passes_in_child(
        {{"XAN_TEST_JVM_OPTIONS", "-Xmx24m"}, {"XAN_TO_JAVA_SMALL_HEAP", "1"}});
  }
};

TEST_F(ToJavaHeap, ExhaustedHeapLeavesOutOfMemoryErrorPending) {
  if (!in_child()) return run_in_child();
  const std::vector<const char*> exhausting = {
      "{'a': 1.5, 'big': [[0.5] * 1000] * 4000}",    // the Doubles
      "{'big': [0.5] * 10000000}",                   // one Double[]
      "{'big': [[0.5]] * 10000000}",                 // one Double[][]
      R"({'s': '\u20ac' * 20000000})",               // a String value
      R"({'\u20ac' * 20000000: 1})",                 // a String key
      "{'a': {'b': {'c': {'big': [[0.5] * 1000] * 4000}}}}",  // inside nested maps
  };
  xanpy::LocalRef<jclass> out_of_memory(env_, env_->FindClass("java/lang/OutOfMemoryError"));
  ASSERT_FALSE(env_->ExceptionCheck());
  for (const char* python : exhausting) {
    SCOPED_TRACE(python);
    xanpy::PyRef dict = xanpy::PyRef::steal(eval_python(python));
    ASSERT_TRUE(dict);
    xanpy::LocalRef<jobject> map = xantest::convert(env_, dict.get());
    EXPECT_FALSE(map);
    xanpy::LocalRef<jthrowable> thrown(env_, env_->ExceptionOccurred());
    env_->ExceptionClear();
    ASSERT_TRUE(thrown);
    EXPECT_TRUE(env_->IsInstanceOf(thrown.get(), out_of_memory.get()));
  }
  EXPECT_EQ(arrived("{'ok': [1.5]}"), "{ok=[1.5d]}");
}

// A long list that fits no shape is null without any Java array made for it:
// each of these would need more than the whole heap.
TEST_F(ToJavaHeap, ListsThatFitNoShapeCostNoJavaMemory) {
  if (!in_child()) return run_in_child();
  EXPECT_EQ(arrived("{'ids': [1] * 10000000, 'ok': 1.5}"), "{ids=null, ok=1.5d}");
  EXPECT_EQ(arrived("{'rows': [[0.5]] * 10000000 + [[1]]}"), "{rows=null}");
  EXPECT_EQ(arrived("{'rows': [[0.5]] * 10000000 + [0.5]}"), "{rows=null}");
}

}  // namespace
