// SPDX-License-Identifier: Apache-2.0
// The value mapping (bridge/values.h) against floors measured in the same run:
//
//   double[1000][1000] -> 2-D numpy array   vs one GetDoubleArrayRegion per row
//                                             into a preallocated buffer
//   2-D float64 numpy array -> double[][]   vs one NewDoubleArray and one
//                                             SetDoubleArrayRegion per row from a C buffer
//   a 10,000-entry mixed map, both ways     vs the header's converters on the
//                                             same entries
//
// Repetitions interleave, so a change of load reaches every variant; after the
// run a summary prints each ratio of the fastest repetitions with its target.
#include <Python.h>
#include <benchmark/benchmark.h>
#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bridge/values.h"
#include "py/py_ref.h"
#include "support/bench_jvm.h"
#include "support/benchmark_flags.h"
#include "support/fastest_reporter.h"
#include "xanpy.h"

namespace {

using xanpy::PyRef;

constexpr jsize kSide = 1000;
constexpr int kEntries = 10000;

// A global reference to xan.test.topython.Fill.matrix(rows, columns), or to
// a new HashMap filled by Fill.mixed(map, entries) (aborts on failure).
jobject fill_matrix(JNIEnv* env, jint rows, jint columns) {
  jclass cls = env->FindClass("xan/test/topython/Fill");
  if (cls == nullptr) {
    std::fprintf(stderr, "xan.test.topython.Fill not found (is the test jar built?)\n");
    std::abort();
  }
  jobject matrix = env->CallStaticObjectMethod(
      cls, env->GetStaticMethodID(cls, "matrix", "(II)[[D"), rows, columns);
  if (env->ExceptionCheck()) std::abort();
  jobject global = env->NewGlobalRef(matrix);
  env->DeleteLocalRef(matrix);
  env->DeleteLocalRef(cls);
  return global;
}

jobject fill_map(JNIEnv* env, jint entries) {
  jclass cls = env->FindClass("xan/test/topython/Fill");
  jclass hash_map = env->FindClass("java/util/HashMap");
  if (cls == nullptr || hash_map == nullptr) std::abort();
  jobject map = env->NewObject(hash_map, env->GetMethodID(hash_map, "<init>", "()V"));
  env->CallStaticVoidMethod(cls, env->GetStaticMethodID(cls, "mixed", "(Ljava/util/Map;I)V"), map,
                            entries);
  if (env->ExceptionCheck()) std::abort();
  jobject global = env->NewGlobalRef(map);
  env->DeleteLocalRef(map);
  env->DeleteLocalRef(hash_map);
  env->DeleteLocalRef(cls);
  return global;
}

// The inputs, made once: a 1000 x 1000 double[][] and its numpy twin, a
// Fill.mixed map of 10,000 entries and a mixed dict of as many.
struct Inputs {
  jobjectArray matrix = nullptr;  // global reference
  jobject map = nullptr;          // global reference
  PyRef ndarray;
  PyRef dict;
  std::vector<jdouble> data;  // the matrix's numbers, row-major
  bool numpy = false;
};

PyRef evaluate(const char* source, const char* expression) {
  PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));  // borrowed
  if (PyRun_SimpleString(source) != 0) std::abort();
  PyObject* value = PyRun_String(expression, Py_eval_input, globals, globals);
  if (value == nullptr) PyErr_Print();
  return PyRef::steal(value);
}

const Inputs& inputs() {
  static const Inputs made = [] {
    JNIEnv* env = xanbench::bench_env();
    Inputs in;
    in.matrix = static_cast<jobjectArray>(fill_matrix(env, kSide, kSide));
    in.map = fill_map(env, kEntries);
    for (jsize r = 0; r < kSide; ++r) {
      for (jsize c = 0; c < kSide; ++c) in.data.push_back(static_cast<jdouble>(r * kSide + c));
    }
    // numpy from the build's virtual environment.
    const std::string site = std::string("import os, sys\nsite = os.path.join('") + XAN_BENCH_VENV +
                             "', 'lib', 'python%d.%d' % sys.version_info[:2], 'site-packages')\n"
                             "sys.path.append(site)\n";
    in.ndarray =
        evaluate((site + "try:\n  import numpy\nexcept ImportError:\n  numpy = None\n").c_str(),
                 "numpy and numpy.arange(1000000.0).reshape(1000, 1000)");
    in.numpy = in.ndarray && in.ndarray.get() != Py_None;
    // The header's to_java benchmark's mix: ints, floats, short strs, bools,
    // and ten lists of 16 floats.
    in.dict = evaluate(R"(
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
    if (!in.dict) std::abort();
    return in;
  }();
  return made;
}

// Runs `body` (false: a failure, reported) once per iteration.
template <typename Body>
void run(benchmark::State& state, Body body) {
  JNIEnv* env = xanbench::bench_env();
  for (auto _ : state) {
    if (!body(env)) {
      if (env->ExceptionCheck()) env->ExceptionDescribe();
      if (PyErr_Occurred()) PyErr_Print();
      state.SkipWithError("the conversion failed");
      break;
    }
  }
}

xanpy::ValueOptions numpy_options() {
  xanpy::ValueOptions options;
  options.numpy_arrays = true;
  return options;
}

void BM_MatrixToNumpy(benchmark::State& state) {
  const Inputs& in = inputs();
  if (!in.numpy) return state.SkipWithError("numpy is not in the build's virtual environment");
  const xanpy::ValueOptions options = numpy_options();
  run(state, [&](JNIEnv* env) {
    PyRef array = PyRef::steal(xanpy::to_python_value(env, in.matrix, options));
    return static_cast<bool>(array);
  });
}

// One GetObjectArrayElement and one GetDoubleArrayRegion per row, straight
// into a buffer of the same size made once.
void BM_MatrixToNumpyFloor(benchmark::State& state) {
  const Inputs& in = inputs();
  std::vector<jdouble> buffer(static_cast<size_t>(kSide) * kSide);
  run(state, [&](JNIEnv* env) {
    for (jsize r = 0; r < kSide; ++r) {
      auto row = static_cast<jdoubleArray>(env->GetObjectArrayElement(in.matrix, r));
      if (env->ExceptionCheck()) return false;
      env->GetDoubleArrayRegion(row, 0, kSide, buffer.data() + static_cast<size_t>(r) * kSide);
      env->DeleteLocalRef(row);
      if (env->ExceptionCheck()) return false;
    }
    benchmark::DoNotOptimize(buffer.data());
    return true;
  });
}

void BM_NumpyToMatrix(benchmark::State& state) {
  const Inputs& in = inputs();
  if (!in.numpy) return state.SkipWithError("numpy is not in the build's virtual environment");
  const xanpy::ValueOptions options;
  run(state, [&](JNIEnv* env) {
    jobject matrix = nullptr;
    if (!xanpy::to_java_value(env, in.ndarray.get(), options, &matrix)) return false;
    env->DeleteLocalRef(matrix);
    return true;
  });
}

// One NewObjectArray, and per row one NewDoubleArray, one SetDoubleArrayRegion
// from a C buffer and one SetObjectArrayElement.
void BM_NumpyToMatrixFloor(benchmark::State& state) {
  const Inputs& in = inputs();
  run(state, [&](JNIEnv* env) {
    jclass row_class = env->FindClass("[D");
    jobjectArray matrix = env->NewObjectArray(kSide, row_class, nullptr);
    bool ok = !env->ExceptionCheck();
    for (jsize r = 0; ok && r < kSide; ++r) {
      jdoubleArray row = env->NewDoubleArray(kSide);
      if (!(ok = !env->ExceptionCheck())) break;
      env->SetDoubleArrayRegion(row, 0, kSide, in.data.data() + static_cast<size_t>(r) * kSide);
      if ((ok = !env->ExceptionCheck())) {
        env->SetObjectArrayElement(matrix, r, row);
        ok = !env->ExceptionCheck();
      }
      env->DeleteLocalRef(row);
    }
    env->DeleteLocalRef(matrix);
    env->DeleteLocalRef(row_class);
    return ok;
  });
}

void BM_MapToPython(benchmark::State& state) {
  const Inputs& in = inputs();
  const xanpy::ValueOptions options;
  run(state, [&](JNIEnv* env) {
    return static_cast<bool>(PyRef::steal(xanpy::to_python_value(env, in.map, options)));
  });
}

void BM_MapToPythonHeader(benchmark::State& state) {
  const Inputs& in = inputs();
  run(state, [&](JNIEnv* env) {
    return static_cast<bool>(PyRef::steal(ConvertJhmapToPydict(env, in.map)));
  });
}

void BM_DictToJava(benchmark::State& state) {
  const Inputs& in = inputs();
  const xanpy::ValueOptions options;
  run(state, [&](JNIEnv* env) {
    jobject map = nullptr;
    if (!xanpy::to_java_value(env, in.dict.get(), options, &map)) return false;
    env->DeleteLocalRef(map);
    return true;
  });
}

void BM_DictToJavaHeader(benchmark::State& state) {
  const Inputs& in = inputs();
  run(state, [&](JNIEnv* env) {
    jobject map = ConvertPydictToJhmap(env, in.dict.get());
    env->DeleteLocalRef(map);
    return map != nullptr;
  });
}

// A Python int of `digits` decimal digits to a BigInteger: time linear in the
// digits gives 10x for 10x the digits (a quadratic parse gave 100x).
void huge_int_to_java(benchmark::State& state, int digits) {
  PyRef number = PyRef::steal(PyNumber_Power(PyRef::steal(PyLong_FromLong(10)).get(),
                                             PyRef::steal(PyLong_FromLong(digits - 1)).get(), Py_None));
  const xanpy::ValueOptions options;
  run(state, [&](JNIEnv* env) {
    jobject big = nullptr;
    if (!xanpy::to_java_value(env, number.get(), options, &big)) return false;
    env->DeleteLocalRef(big);
    return true;
  });
}

void BM_IntOf100kDigitsToJava(benchmark::State& state) { huge_int_to_java(state, 100'000); }
void BM_IntOf1MDigitsToJava(benchmark::State& state) { huge_int_to_java(state, 1'000'000); }

BENCHMARK(BM_IntOf100kDigitsToJava)->Unit(benchmark::kMillisecond)->Repetitions(9);
BENCHMARK(BM_IntOf1MDigitsToJava)->Unit(benchmark::kMillisecond)->Repetitions(9);
BENCHMARK(BM_MatrixToNumpyFloor)->Unit(benchmark::kMillisecond)->Repetitions(9);
BENCHMARK(BM_MatrixToNumpy)->Unit(benchmark::kMillisecond)->Repetitions(9);
BENCHMARK(BM_NumpyToMatrixFloor)->Unit(benchmark::kMillisecond)->Repetitions(9);
BENCHMARK(BM_NumpyToMatrix)->Unit(benchmark::kMillisecond)->Repetitions(9);
BENCHMARK(BM_MapToPythonHeader)->Unit(benchmark::kMicrosecond)->Repetitions(9);
BENCHMARK(BM_MapToPython)->Unit(benchmark::kMicrosecond)->Repetitions(9);
BENCHMARK(BM_DictToJavaHeader)->Unit(benchmark::kMicrosecond)->Repetitions(9);
BENCHMARK(BM_DictToJava)->Unit(benchmark::kMicrosecond)->Repetitions(9);

}  // namespace

int main(int argc, char** argv) {
  if (!xanbench::initialize_benchmarks(argc, argv, xanbench::interleaved_flags())) return 1;
  xanbench::bench_env();
  xanbench::FastestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  struct Target {
    const char* measured;
    const char* floor;
    double most;
  };
  const Target targets[] = {
      {"BM_MatrixToNumpy", "BM_MatrixToNumpyFloor", 1.3},
      {"BM_NumpyToMatrix", "BM_NumpyToMatrixFloor", 1.3},
      {"BM_MapToPython", "BM_MapToPythonHeader", 1.0},
      {"BM_DictToJava", "BM_DictToJavaHeader", 1.0},
      // Ten times the digits of the floor's int.
      {"BM_IntOf1MDigitsToJava", "BM_IntOf100kDigitsToJava", 15.0},
  };
  for (const Target& t : targets) {
    const double measured = reporter.fastest(t.measured);
    const double floor = reporter.fastest(t.floor);
    if (measured > 0 && floor > 0) {
      std::printf("%s: %.3f ms, %.2fx %s's %.3f ms (target <= %.1fx)\n", t.measured, measured * 1e3,
                  measured / floor, t.floor, floor * 1e3, t.most);
    }
  }
  benchmark::Shutdown();
  return 0;
}
