// SPDX-License-Identifier: Apache-2.0
// Python -> Java conversion against floors of the JNI work it cannot avoid,
// measured in the same run. Each pair prints the conversion's time as a ratio
// of its floor's (the fastest repetition of each).
#include <Python.h>
#include <benchmark/benchmark.h>
#include <jni.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "py/py_ref.h"
#include "support/bench_jvm.h"
#include "support/benchmark_flags.h"
#include "support/fastest_reporter.h"
#include "xanpy.h"

namespace {

constexpr int kEntries = 10000;
constexpr int kSide = 1000;

// A new reference to the value of `expression` in __main__ (aborts if it raises).
xanpy::PyRef evaluate(const char* source, const char* expression) {
  PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));  // borrowed
  if (PyRun_SimpleString(source) != 0) std::abort();
  PyObject* value = PyRun_String(expression, Py_eval_input, globals, globals);
  if (value == nullptr) {
    PyErr_Print();
    std::abort();
  }
  return xanpy::PyRef::steal(value);
}

// 10,000 entries: ints, floats, short strs, bools, and ten lists of 16 floats.
xanpy::PyRef mixed_dict() {
  return evaluate(R"(
def mixed():
    d = {}
    for i in range(10000):
        if i % 1000 == 999:
            v = [i + j / 16 for j in range(16)]
        else:
            v = (i, i + 0.5, 'v%d' % i, i % 8 == 3)[i % 4]
        d['key%d' % i] = v
    return d
)",
                  "mixed()");
}

xanpy::PyRef matrix_dict() {
  return evaluate("", "{'m': [[r + c / 1000 for c in range(1000)] for r in range(1000)]}");
}

void convert(benchmark::State& state, PyObject* dict) {
  JNIEnv* env = xanbench::bench_env();
  for (auto _ : state) {
    jobject map = ConvertPydictToJhmap(env, dict);
    if (map == nullptr) {
      env->ExceptionDescribe();
      state.SkipWithError("ConvertPydictToJhmap failed");
      break;
    }
    env->DeleteLocalRef(map);
  }
}

// Runs `floor` (false when a JNI call threw) once per iteration.
template <typename Floor>
void run_floor(benchmark::State& state, Floor floor) {
  JNIEnv* env = xanbench::bench_env();
  for (auto _ : state) {
    if (!floor(env)) {
      env->ExceptionDescribe();
      state.SkipWithError("a Java exception");
      break;
    }
  }
}

void BM_MixedDict(benchmark::State& state) {
  xanpy::PyRef dict = mixed_dict();
  convert(state, dict.get());
}

// Per entry one NewString, one boxing NewObject and one put, IDs looked up
// once per map, every call checked and every reference deleted.
void BM_MixedDictFloor(benchmark::State& state) {
  std::vector<std::u16string> keys;
  for (int i = 0; i < kEntries; ++i) {
    const std::string key = "key" + std::to_string(i);
    keys.emplace_back(key.begin(), key.end());
  }
  run_floor(state, [&keys](JNIEnv* env) {
    jclass map_class = env->FindClass("java/util/HashMap");
    jmethodID map_init = env->GetMethodID(map_class, "<init>", "()V");
    jmethodID put = env->GetMethodID(map_class, "put",
                                     "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
    jclass long_class = env->FindClass("java/lang/Long");
    jmethodID long_init = env->GetMethodID(long_class, "<init>", "(J)V");
    jobject map = env->NewObject(map_class, map_init);
    bool ok = !env->ExceptionCheck();
    for (int i = 0; ok && i < kEntries; ++i) {
      const std::u16string& key = keys[static_cast<size_t>(i)];
      jstring java_key = env->NewString(reinterpret_cast<const jchar*>(key.data()),
                                        static_cast<jsize>(key.size()));
      if (!(ok = !env->ExceptionCheck())) break;
      jobject value = env->NewObject(long_class, long_init, static_cast<jlong>(i));
      if ((ok = !env->ExceptionCheck())) {
        jobject previous = env->CallObjectMethod(map, put, java_key, value);
        ok = !env->ExceptionCheck();
        env->DeleteLocalRef(previous);
      }
      env->DeleteLocalRef(value);
      env->DeleteLocalRef(java_key);
    }
    env->DeleteLocalRef(map);
    env->DeleteLocalRef(long_class);
    env->DeleteLocalRef(map_class);
    return ok;
  });
}

void BM_Matrix(benchmark::State& state) {
  xanpy::PyRef dict = matrix_dict();
  convert(state, dict.get());
}

// One NewObject per float, one NewObjectArray per row (and the outer array),
// IDs looked up once per matrix, every call checked and every reference deleted.
void BM_MatrixFloor(benchmark::State& state) {
  std::vector<double> values;
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) values.push_back(r + c / 1000.0);
  }
  run_floor(state, [&values](JNIEnv* env) {
    jclass double_class = env->FindClass("java/lang/Double");
    jmethodID double_init = env->GetMethodID(double_class, "<init>", "(D)V");
    jclass row_class = env->FindClass("[Ljava/lang/Double;");
    jobjectArray rows = env->NewObjectArray(kSide, row_class, nullptr);
    bool ok = !env->ExceptionCheck();
    for (jsize r = 0; ok && r < kSide; ++r) {
      jobjectArray row = env->NewObjectArray(kSide, double_class, nullptr);
      ok = !env->ExceptionCheck();
      for (jsize c = 0; ok && c < kSide; ++c) {
        jobject element = env->NewObject(double_class, double_init, values[r * kSide + c]);
        if ((ok = !env->ExceptionCheck())) {
          env->SetObjectArrayElement(row, c, element);
          ok = !env->ExceptionCheck();
        }
        env->DeleteLocalRef(element);
      }
      if (ok) {
        env->SetObjectArrayElement(rows, r, row);
        ok = !env->ExceptionCheck();
      }
      env->DeleteLocalRef(row);
    }
    env->DeleteLocalRef(rows);
    env->DeleteLocalRef(row_class);
    env->DeleteLocalRef(double_class);
    return ok;
  });
}

BENCHMARK(BM_MixedDictFloor)->Unit(benchmark::kMicrosecond)->Repetitions(7);
BENCHMARK(BM_MixedDict)->Unit(benchmark::kMicrosecond)->Repetitions(7);
BENCHMARK(BM_MatrixFloor)->Unit(benchmark::kMillisecond)->Repetitions(7);
BENCHMARK(BM_Matrix)->Unit(benchmark::kMillisecond)->Repetitions(7);

}  // namespace

int main(int argc, char** argv) {
  if (!xanbench::initialize_benchmarks(argc, argv, xanbench::interleaved_flags())) return 1;
  xanbench::bench_env();
  xanbench::FastestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* name : {"BM_MixedDict", "BM_Matrix"}) {
    const double measured = reporter.fastest(name);
    const double floor = reporter.fastest(std::string(name) + "Floor");
    if (measured > 0 && floor > 0) {
      std::printf("%s: %.2fx its floor (target <= 1.2x)\n", name, measured / floor);
    }
  }
  benchmark::Shutdown();
  return 0;
}
