// SPDX-License-Identifier: Apache-2.0
#include "to_python/to_python_test.h"

#include <gtest/gtest.h>

#include <cstdarg>

#include "jni/local_frame.h"
#include "py/fetched_error.h"
#include "support/failing_allocator.h"
#include "xanpy.h"

namespace topy {

Ref JavaValues::checked(jobject made) {
  if (env_->ExceptionCheck()) {
    env_->ExceptionDescribe();
    ADD_FAILURE() << "Java threw while building a test value";
    if (made != nullptr) env_->DeleteLocalRef(made);
    return Ref(env_, nullptr);
  }
  return Ref(env_, made);
}

Ref JavaValues::box(const char* class_name, const char* signature, ...) {
  xanpy::LocalRef<jclass> cls(env_, env_->FindClass(class_name));
  if (!cls) return checked(nullptr);
  jmethodID value_of = env_->GetStaticMethodID(cls.get(), "valueOf", signature);
  if (value_of == nullptr) return checked(nullptr);
  va_list args;
  va_start(args, signature);
  jobject boxed = env_->CallStaticObjectMethodV(cls.get(), value_of, args);
  va_end(args);
  return checked(boxed);
}

// Arguments pass through C varargs, so jboolean and jchar travel as int.
Ref JavaValues::integer(jint value) { return box("java/lang/Integer", "(I)Ljava/lang/Integer;", value); }
Ref JavaValues::real(jdouble value) { return box("java/lang/Double", "(D)Ljava/lang/Double;", value); }
Ref JavaValues::boolean(bool value) {
  return box("java/lang/Boolean", "(Z)Ljava/lang/Boolean;", static_cast<int>(value));
}
Ref JavaValues::character(jchar value) {
  return box("java/lang/Character", "(C)Ljava/lang/Character;", static_cast<int>(value));
}
Ref JavaValues::long_integer(jlong value) { return box("java/lang/Long", "(J)Ljava/lang/Long;", value); }

Ref JavaValues::string(const std::u16string& units) {
  return checked(env_->NewString(reinterpret_cast<const jchar*>(units.data()),
                                 static_cast<jsize>(units.size())));
}

Ref JavaValues::doubles(const std::vector<jdouble>& values) {
  const auto length = static_cast<jsize>(values.size());
  Ref array = checked(env_->NewDoubleArray(length));
  if (array) env_->SetDoubleArrayRegion(static_cast<jdoubleArray>(array.get()), 0, length, values.data());
  return array;
}

Ref JavaValues::ints(const std::vector<jint>& values) {
  const auto length = static_cast<jsize>(values.size());
  Ref array = checked(env_->NewIntArray(length));
  if (array) env_->SetIntArrayRegion(static_cast<jintArray>(array.get()), 0, length, values.data());
  return array;
}

Ref JavaValues::booleans(const std::vector<bool>& values) {
  const auto length = static_cast<jsize>(values.size());
  Ref array = checked(env_->NewBooleanArray(length));
  for (jsize i = 0; array && i < length; ++i) {
    const jboolean flag = values[i] ? JNI_TRUE : JNI_FALSE;
    env_->SetBooleanArrayRegion(static_cast<jbooleanArray>(array.get()), i, 1, &flag);
  }
  return array;
}

Ref JavaValues::boxed_doubles(const std::vector<jdouble>& values) {
  xanpy::LocalRef<jclass> cls(env_, env_->FindClass("java/lang/Double"));
  if (!cls) return checked(nullptr);
  Ref array = checked(env_->NewObjectArray(static_cast<jsize>(values.size()), cls.get(), nullptr));
  for (size_t i = 0; array && i < values.size(); ++i) {
    Ref item = real(values[i]);
    env_->SetObjectArrayElement(static_cast<jobjectArray>(array.get()), static_cast<jsize>(i),
                                item.get());
  }
  return array;
}

template <typename T>
Ref JavaValues::rows_of(const char* row_class,
                        const std::vector<std::optional<std::vector<T>>>& rows,
                        Ref (JavaValues::*make_row)(const std::vector<T>&)) {
  xanpy::LocalRef<jclass> cls(env_, env_->FindClass(row_class));
  if (!cls) return checked(nullptr);
  Ref matrix = checked(env_->NewObjectArray(static_cast<jsize>(rows.size()), cls.get(), nullptr));
  for (size_t i = 0; matrix && i < rows.size(); ++i) {
    if (!rows[i]) continue;
    Ref row = (this->*make_row)(*rows[i]);
    env_->SetObjectArrayElement(static_cast<jobjectArray>(matrix.get()), static_cast<jsize>(i),
                                row.get());
  }
  return matrix;
}

Ref JavaValues::double_rows(const std::vector<std::optional<std::vector<jdouble>>>& rows) {
  return rows_of("[D", rows, &JavaValues::doubles);
}
Ref JavaValues::int_rows(const std::vector<std::optional<std::vector<jint>>>& rows) {
  return rows_of("[I", rows, &JavaValues::ints);
}

Ref JavaValues::boxed_double_rows(const std::vector<std::optional<std::vector<jdouble>>>& rows) {
  return rows_of("[Ljava/lang/Double;", rows, &JavaValues::boxed_doubles);
}

Ref JavaValues::object(const char* class_name) {
  xanpy::LocalRef<jclass> cls(env_, env_->FindClass(class_name));
  if (!cls) return checked(nullptr);
  jmethodID init = env_->GetMethodID(cls.get(), "<init>", "()V");
  if (init == nullptr) return checked(nullptr);
  return checked(env_->NewObject(cls.get(), init));
}

Ref JavaValues::faulty_map(const char* method, int after, const char* how) {
  xanpy::LocalRef<jclass> cls(env_, env_->FindClass("xan/test/topython/FaultyMap"));
  if (!cls) return checked(nullptr);
  jmethodID init = env_->GetMethodID(cls.get(), "<init>", "(Ljava/lang/String;ILjava/lang/String;)V");
  if (init == nullptr) return checked(nullptr);
  Ref method_name = checked(env_->NewStringUTF(method));
  Ref how_name = checked(env_->NewStringUTF(how));
  return checked(env_->NewObject(cls.get(), init, method_name.get(), static_cast<jint>(after),
                                 how_name.get()));
}

void JavaValues::put(jobject map, jobject key, jobject value) {
  xanpy::LocalRef<jclass> cls(env_, env_->FindClass("java/util/Map"));
  if (!cls) return static_cast<void>(checked(nullptr));
  jmethodID put = env_->GetMethodID(cls.get(), "put",
                                    "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
  if (put == nullptr) return static_cast<void>(checked(nullptr));
  checked(env_->CallObjectMethod(map, put, key, value));
}

void JavaValues::fill_mixed(jobject map, int n) {
  xanpy::LocalRef<jclass> cls(env_, env_->FindClass("xan/test/topython/Fill"));
  if (!cls) return static_cast<void>(checked(nullptr));
  jmethodID mixed = env_->GetStaticMethodID(cls.get(), "mixed", "(Ljava/util/Map;I)V");
  if (mixed == nullptr) return static_cast<void>(checked(nullptr));
  env_->CallStaticVoidMethod(cls.get(), mixed, map, static_cast<jint>(n));
  checked(nullptr);
}

Ref JavaValues::matrix(int rows, int columns) {
  xanpy::LocalRef<jclass> cls(env_, env_->FindClass("xan/test/topython/Fill"));
  if (!cls) return checked(nullptr);
  jmethodID matrix = env_->GetStaticMethodID(cls.get(), "matrix", "(II)[[D");
  if (matrix == nullptr) return checked(nullptr);
  return checked(env_->CallStaticObjectMethod(cls.get(), matrix, static_cast<jint>(rows),
                                              static_cast<jint>(columns)));
}

PyRef JavaValues::keys_in_order(jobject map) {
  xanpy::LocalRef<jclass> cls(env_, env_->FindClass("xan/test/topython/Fill"));
  jmethodID keys_method =
      cls ? env_->GetStaticMethodID(cls.get(), "keys", "(Ljava/util/Map;)[Ljava/lang/Object;")
          : nullptr;
  Ref keys = checked(keys_method ? env_->CallStaticObjectMethod(cls.get(), keys_method, map)
                                 : nullptr);
  if (!keys) return {};
  auto array = static_cast<jobjectArray>(keys.get());
  const jsize count = env_->GetArrayLength(array);
  PyRef list = PyRef::steal(PyList_New(0));
  for (jsize i = 0; i < count; ++i) {
    xanpy::LocalRef<jstring> key(env_, static_cast<jstring>(env_->GetObjectArrayElement(array, i)));
    const char* utf = env_->GetStringUTFChars(key.get(), nullptr);  // test keys are ASCII
    PyRef text = PyRef::steal(PyUnicode_FromString(utf));
    env_->ReleaseStringUTFChars(key.get(), utf);
    PyList_Append(list.get(), text.get());
  }
  return list;
}

const char* map_kind_name(MapKind kind) {
  return kind == MapKind::plain ? "HashMap" : "HashMap subclass";
}

void ToPythonTest::SetUp() {
  xantest::BridgeTest::SetUp();
  java_.emplace(env_);
}

Ref ToPythonTest::new_map(MapKind kind) {
  return kind == MapKind::plain ? java().object("java/util/HashMap")
                                : java().faulty_map("none", 0, "throw");
}

void ToPythonTest::put(const Ref& map, const std::u16string& key, const Ref& value) {
  Ref key_string = java().string(key);
  java().put(map.get(), key_string.get(), value.get());
}

PyRef ToPythonTest::to_dict(jobject map) {
  xanpy::LocalFrame frame(env_, 16);
  return PyRef::steal(ConvertJhmapToPydict(env_, map));
}

PyRef ToPythonTest::to_list(jobjectArray matrix) {
  xanpy::LocalFrame frame(env_, 16);
  return PyRef::steal(ConvertJdarrToPydarr(env_, matrix));
}

void ToPythonTest::expect_ascii(const PyRef& result, const std::string& expected,
                                const std::string& what) {
  if (!result) {
    PyErr_Print();
    ADD_FAILURE() << what << ": the conversion failed";
    return;
  }
  PyRef want = PyRef::steal(eval_python(expected));
  if (!want) return;
  EXPECT_EQ(ascii(result.get()), ascii(want.get())) << what;
  EXPECT_EQ(Py_REFCNT(result.get()), 1) << what << ": the caller must own the only reference";
}

void ToPythonTest::expect_error(PyObject* type, const char* message) {
  PyObject* raised = PyErr_Occurred();  // borrowed
  if (raised == nullptr) {
    ADD_FAILURE() << "no Python error was set";
    return;
  }
  xanpy::FetchedError error;
  EXPECT_TRUE(PyErr_GivenExceptionMatches(error.type(), type)) << "raised " << ascii(error.type());
  if (message != nullptr) {
    PyRef text = PyRef::steal(PyObject_Str(error.value()));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    EXPECT_STREQ(utf8, message);
  }
}

long ToPythonTest::allocated_blocks() {
  run_python("import gc, sys; gc.collect()");
  return eval_long("sys.getallocatedblocks()");
}

long ToPythonTest::sweep_allocation_failures(const std::function<PyRef()>& call) {
  call();  // fills the interpreter's caches and free lists first
  const long before = allocated_blocks();
  long failures = 0;
  for (long n = 1;; ++n) {
    bool failed = false;
    PyRef result;
    {
      xantest::FailingAllocator allocator(n, false);
      result = call();
      failed = allocator.failed();
    }
    if (!failed) {
      EXPECT_TRUE(result) << "a call with no failed allocation must succeed";
      break;
    }
    if (result) {
      EXPECT_EQ(PyErr_Occurred(), nullptr) << "allocation " << n;
    } else {
      ++failures;
      EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_MemoryError)) << "allocation " << n;
      PyErr_Clear();
    }
  }
  EXPECT_EQ(allocated_blocks(), before) << "blocks left behind by the failed calls";
  return failures;
}

}  // namespace topy
