// SPDX-License-Identifier: Apache-2.0
// Java -> Python conversion against floors measured in the same run.
//
//   matrix: ConvertJdarrToPydarr of a 1000 x 1000 double[][] against a C++
//           loop that builds the same list of lists of floats from a C array.
//   map:    ConvertJhmapToPydict of a 10,000-entry HashMap of mixed kinds
//           against (i) the same dict built from C++ data (the Python side
//           alone) and (ii) the plainest JNI walk (hasNext, next, getKey,
//           getValue, one unboxing call or string read per entry, IDs looked
//           up once per call) plus that dict build.
//
// Every iteration of a comparison builds and drops each variant's result once,
// the order rotating, so floors and conversion share the machine's load. Each
// comparison runs 9 repetitions; after the run a summary prints the median of
// each ratio (ratios need --benchmark_repetitions of 2 or more).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/bench_jvm.h"
#include "support/benchmark_flags.h"
#include "support/median_reporter.h"
#include "xanpy.h"

namespace {

constexpr int kRows = 1000;
constexpr int kColumns = 1000;
constexpr int kEntries = 10000;
constexpr int kArrayLength = 16;

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr int kNativeUtf16Order = -1;
#else
constexpr int kNativeUtf16Order = 1;
#endif

PyObject* decode_utf16(const jchar* units, jsize length) {
  int byte_order = kNativeUtf16Order;
  return PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(units),
                               static_cast<Py_ssize_t>(length) * 2, "surrogatepass", &byte_order);
}

// ---- The inputs, made once.

enum class Kind { integer, real, text, boolean, doubles };

struct Entry {
  std::u16string key;
  Kind kind;
  jint integer = 0;
  jdouble real = 0;
  std::u16string text;
  bool boolean = false;
  std::vector<jdouble> doubles;
};

struct Inputs {
  std::vector<jdouble> matrix_data;  // row-major
  jobjectArray matrix = nullptr;     // global reference
  std::vector<Entry> entries;        // in the Java map's iteration order
  jobject map = nullptr;             // global reference: java.util.HashMap
  jobject subclassed_map = nullptr;  // global reference: the same puts, a HashMap subclass
};

std::u16string ascii16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// 10,000 entries: 30% Integer, 30% Double, 25% short String, 14% Boolean,
// 1% double[16].
std::vector<Entry> make_entries() {
  std::vector<Entry> entries(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    Entry& e = entries[i];
    e.key = ascii16("key" + std::to_string(i));
    const int slot = i % 100;
    if (slot < 30) {
      e.kind = Kind::integer;
      e.integer = i * 7 - 20000;
    } else if (slot < 60) {
      e.kind = Kind::real;
      e.real = i * 0.25;
    } else if (slot < 85) {
      e.kind = Kind::text;
      e.text = ascii16("v" + std::to_string(i));
    } else if (slot < 99) {
      e.kind = Kind::boolean;
      e.boolean = (i & 1) != 0;
    } else {
      e.kind = Kind::doubles;
      for (int k = 0; k < kArrayLength; ++k) e.doubles.push_back(i + k * 0.5);
    }
  }
  return entries;
}

jobject box(JNIEnv* env, const char* class_name, const char* signature, jvalue value) {
  jclass cls = env->FindClass(class_name);
  jmethodID value_of = env->GetStaticMethodID(cls, "valueOf", signature);
  jobject boxed = env->CallStaticObjectMethodA(cls, value_of, &value);
  env->DeleteLocalRef(cls);
  return boxed;
}

jobject to_java(JNIEnv* env, const Entry& e) {
  jvalue v{};
  switch (e.kind) {
    case Kind::integer:
      v.i = e.integer;
      return box(env, "java/lang/Integer", "(I)Ljava/lang/Integer;", v);
    case Kind::real:
      v.d = e.real;
      return box(env, "java/lang/Double", "(D)Ljava/lang/Double;", v);
    case Kind::text:
      return env->NewString(reinterpret_cast<const jchar*>(e.text.data()),
                            static_cast<jsize>(e.text.size()));
    case Kind::boolean:
      v.z = e.boolean ? JNI_TRUE : JNI_FALSE;
      return box(env, "java/lang/Boolean", "(Z)Ljava/lang/Boolean;", v);
    case Kind::doubles: {
      jdoubleArray array = env->NewDoubleArray(kArrayLength);
      env->SetDoubleArrayRegion(array, 0, kArrayLength, e.doubles.data());
      return array;
    }
  }
  return nullptr;
}

// A global reference to a new `class_name` filled with `entries`.
jobject make_map(JNIEnv* env, const char* class_name, const std::vector<Entry>& entries) {
  jclass cls = env->FindClass(class_name);
  if (cls == nullptr) {
    std::fprintf(stderr, "class %s not found (is the test jar built?)\n", class_name);
    std::abort();
  }
  jobject map = env->NewObject(cls, env->GetMethodID(cls, "<init>", "()V"));
  jmethodID put =
      env->GetMethodID(cls, "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
  for (const Entry& e : entries) {
    jstring key = env->NewString(reinterpret_cast<const jchar*>(e.key.data()),
                                 static_cast<jsize>(e.key.size()));
    jobject value = to_java(env, e);
    env->DeleteLocalRef(env->CallObjectMethod(map, put, key, value));
    env->DeleteLocalRef(value);
    env->DeleteLocalRef(key);
  }
  jobject global = env->NewGlobalRef(map);
  env->DeleteLocalRef(map);
  env->DeleteLocalRef(cls);
  return global;
}

// `entries` reordered to the map's iteration order, so that both floors
// insert in the order the conversion does.
std::vector<Entry> in_iteration_order(JNIEnv* env, jobject map, std::vector<Entry> entries) {
  std::unordered_map<std::u16string, size_t> index;
  for (size_t i = 0; i < entries.size(); ++i) index[entries[i].key] = i;
  jclass map_class = env->FindClass("java/util/Map");
  jmethodID key_set = env->GetMethodID(map_class, "keySet", "()Ljava/util/Set;");
  jclass set_class = env->FindClass("java/util/Set");
  jmethodID to_array = env->GetMethodID(set_class, "toArray", "()[Ljava/lang/Object;");
  jobject keys = env->CallObjectMethod(map, key_set);
  auto array = static_cast<jobjectArray>(env->CallObjectMethod(keys, to_array));
  std::vector<Entry> ordered;
  for (jsize i = 0; i < env->GetArrayLength(array); ++i) {
    auto key = static_cast<jstring>(env->GetObjectArrayElement(array, i));
    const jchar* units = env->GetStringChars(key, nullptr);
    std::u16string text(reinterpret_cast<const char16_t*>(units), env->GetStringLength(key));
    env->ReleaseStringChars(key, units);
    env->DeleteLocalRef(key);
    ordered.push_back(std::move(entries[index.at(text)]));
  }
  env->DeleteLocalRef(array);
  env->DeleteLocalRef(keys);
  env->DeleteLocalRef(set_class);
  env->DeleteLocalRef(map_class);
  return ordered;
}

const Inputs& inputs() {
  static const Inputs made = [] {
    JNIEnv* env = xanbench::bench_env();
    Inputs in;
    in.matrix_data.resize(static_cast<size_t>(kRows) * kColumns);
    for (size_t i = 0; i < in.matrix_data.size(); ++i) in.matrix_data[i] = i * 0.5 - 1000.0;
    jclass row_class = env->FindClass("[D");
    jobjectArray matrix = env->NewObjectArray(kRows, row_class, nullptr);
    for (int r = 0; r < kRows; ++r) {
      jdoubleArray row = env->NewDoubleArray(kColumns);
      env->SetDoubleArrayRegion(row, 0, kColumns, &in.matrix_data[static_cast<size_t>(r) * kColumns]);
      env->SetObjectArrayElement(matrix, r, row);
      env->DeleteLocalRef(row);
    }
    in.matrix = static_cast<jobjectArray>(env->NewGlobalRef(matrix));
    env->DeleteLocalRef(matrix);
    env->DeleteLocalRef(row_class);

    std::vector<Entry> entries = make_entries();
    in.map = make_map(env, "java/util/HashMap", entries);
    in.subclassed_map = make_map(env, "xan/test/topython/SubclassedMap", entries);
    in.entries = in_iteration_order(env, in.map, std::move(entries));
    if (env->ExceptionCheck()) {
      env->ExceptionDescribe();
      std::abort();
    }
    return in;
  }();
  return made;
}

// ---- Floors.

PyObject* float_list(const jdouble* values, Py_ssize_t length) {
  PyObject* list = PyList_New(length);
  for (Py_ssize_t i = 0; i < length; ++i) PyList_SET_ITEM(list, i, PyFloat_FromDouble(values[i]));
  return list;
}

PyObject* matrix_floor(const std::vector<jdouble>& data) {
  PyObject* outer = PyList_New(kRows);
  for (int r = 0; r < kRows; ++r) {
    PyList_SET_ITEM(outer, r, float_list(&data[static_cast<size_t>(r) * kColumns], kColumns));
  }
  return outer;
}

PyObject* python_value(const Entry& e) {
  switch (e.kind) {
    case Kind::integer: return PyLong_FromLong(e.integer);
    case Kind::real: return PyFloat_FromDouble(e.real);
    case Kind::text:
      return decode_utf16(reinterpret_cast<const jchar*>(e.text.data()),
                          static_cast<jsize>(e.text.size()));
    case Kind::boolean: return PyBool_FromLong(e.boolean);
    case Kind::doubles: return float_list(e.doubles.data(), kArrayLength);
  }
  return nullptr;
}

void insert(PyObject* dict, PyObject* key, PyObject* value) {
  PyDict_SetItem(dict, key, value);
  Py_DECREF(key);
  Py_DECREF(value);
}

// Floor (i): the same dict, in the same order, from C++ data.
PyObject* dict_floor(const std::vector<Entry>& entries) {
  PyObject* dict = PyDict_New();
  for (const Entry& e : entries) {
    insert(dict,
           decode_utf16(reinterpret_cast<const jchar*>(e.key.data()), static_cast<jsize>(e.key.size())),
           python_value(e));
  }
  return dict;
}

// Reads a string as the conversion does: one region copy, one decode.
PyObject* read_text(JNIEnv* env, jstring text, std::vector<jchar>& units) {
  const jsize length = env->GetStringLength(text);
  if (units.size() < static_cast<size_t>(length)) units.resize(length);
  env->GetStringRegion(text, 0, length, units.data());
  return decode_utf16(units.data(), length);
}

// Floor (ii): the plainest JNI walk that knows each entry's kind in advance,
// plus the dict build. IDs looked up once per call, references freed per entry.
PyObject* jni_walk_floor(JNIEnv* env, jobject map, const std::vector<Entry>& entries) {
  jclass map_class = env->FindClass("java/util/HashMap");
  jclass set_class = env->FindClass("java/util/Set");
  jclass iterator_class = env->FindClass("java/util/Iterator");
  jclass entry_class = env->FindClass("java/util/Map$Entry");
  jclass integer_class = env->FindClass("java/lang/Integer");
  jclass double_class = env->FindClass("java/lang/Double");
  jclass boolean_class = env->FindClass("java/lang/Boolean");
  jmethodID entry_set = env->GetMethodID(map_class, "entrySet", "()Ljava/util/Set;");
  jmethodID iterator = env->GetMethodID(set_class, "iterator", "()Ljava/util/Iterator;");
  jmethodID has_next = env->GetMethodID(iterator_class, "hasNext", "()Z");
  jmethodID next = env->GetMethodID(iterator_class, "next", "()Ljava/lang/Object;");
  jmethodID get_key = env->GetMethodID(entry_class, "getKey", "()Ljava/lang/Object;");
  jmethodID get_value = env->GetMethodID(entry_class, "getValue", "()Ljava/lang/Object;");
  jmethodID int_value = env->GetMethodID(integer_class, "intValue", "()I");
  jmethodID double_value = env->GetMethodID(double_class, "doubleValue", "()D");
  jmethodID boolean_value = env->GetMethodID(boolean_class, "booleanValue", "()Z");
  jobject set = env->CallObjectMethod(map, entry_set);
  jobject it = env->CallObjectMethod(set, iterator);
  std::vector<jchar> units(64);
  jdouble doubles[kArrayLength];
  PyObject* dict = PyDict_New();
  for (size_t i = 0; env->CallBooleanMethod(it, has_next); ++i) {
    jobject entry = env->CallObjectMethod(it, next);
    jobject key = env->CallObjectMethod(entry, get_key);
    jobject value = env->CallObjectMethod(entry, get_value);
    PyObject* py_value = nullptr;
    switch (entries[i].kind) {
      case Kind::integer: py_value = PyLong_FromLong(env->CallIntMethod(value, int_value)); break;
      case Kind::real: py_value = PyFloat_FromDouble(env->CallDoubleMethod(value, double_value)); break;
      case Kind::text: py_value = read_text(env, static_cast<jstring>(value), units); break;
      case Kind::boolean: py_value = PyBool_FromLong(env->CallBooleanMethod(value, boolean_value)); break;
      case Kind::doubles:
        env->GetDoubleArrayRegion(static_cast<jdoubleArray>(value), 0, kArrayLength, doubles);
        py_value = float_list(doubles, kArrayLength);
        break;
    }
    insert(dict, read_text(env, static_cast<jstring>(key), units), py_value);
    env->DeleteLocalRef(value);
    env->DeleteLocalRef(key);
    env->DeleteLocalRef(entry);
  }
  for (jobject ref : {it, set, static_cast<jobject>(map_class), static_cast<jobject>(set_class),
                      static_cast<jobject>(iterator_class), static_cast<jobject>(entry_class),
                      static_cast<jobject>(integer_class), static_cast<jobject>(double_class),
                      static_cast<jobject>(boolean_class)}) {
    env->DeleteLocalRef(ref);
  }
  return dict;
}

// ---- Comparisons: each iteration builds and drops every variant's result.

using Build = PyObject* (*)(JNIEnv* env, const Inputs& in);

struct Variant {
  const char* name;
  Build build;
};

// A ratio counter: time of variant `measured` over time of variant `floor`.
struct Ratio {
  const char* counter;
  size_t measured;
  size_t floor;
  const char* what;
  const char* target;
};

// Every iteration builds and drops each variant's result once, in an order
// that rotates from one iteration to the next, so that other load on the
// machine falls on the floors and the conversion alike. Counters: each
// variant's milliseconds per build, and each ratio.
void compare(benchmark::State& state, const std::vector<Variant>& variants,
             const std::vector<Ratio>& ratios) {
  JNIEnv* env = xanbench::bench_env();
  const Inputs& in = inputs();
  std::vector<double> seconds(variants.size(), 0.0);
  size_t turn = 0;
  for (auto _ : state) {
    double iteration = 0;
    for (size_t k = 0; k < variants.size(); ++k) {
      const size_t v = (turn + k) % variants.size();
      const auto start = std::chrono::steady_clock::now();
      PyObject* result = variants[v].build(env, in);
      if (result == nullptr) {
        PyErr_Print();
        state.SkipWithError(variants[v].name);
        return;
      }
      Py_DECREF(result);
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      seconds[v] += elapsed.count();
      iteration += elapsed.count();
    }
    state.SetIterationTime(iteration);
    ++turn;
  }
  for (size_t v = 0; v < variants.size(); ++v) {
    state.counters[std::string(variants[v].name) + "_ms"] =
        benchmark::Counter(seconds[v] * 1e3, benchmark::Counter::kAvgIterations);
  }
  for (const Ratio& r : ratios) state.counters[r.counter] = seconds[r.measured] / seconds[r.floor];
}

const std::vector<Variant> kMatrixVariants = {
    {"floor", [](JNIEnv*, const Inputs& in) { return matrix_floor(in.matrix_data); }},
    {"convert", [](JNIEnv* env, const Inputs& in) { return ConvertJdarrToPydarr(env, in.matrix); }},
};
const std::vector<Ratio> kMatrixRatios = {
    {"convert/floor", 1, 0, "matrix 1000x1000: convert / C++ lists", "(target <= 1.05)"},
};

const std::vector<Variant> kMapVariants = {
    {"floor_i", [](JNIEnv*, const Inputs& in) { return dict_floor(in.entries); }},
    {"floor_ii", [](JNIEnv* env, const Inputs& in) { return jni_walk_floor(env, in.map, in.entries); }},
    {"convert", [](JNIEnv* env, const Inputs& in) { return ConvertJhmapToPydict(env, in.map); }},
    // A subclass that overrides nothing: the same map, walked with its iterator.
    {"subclass",
     [](JNIEnv* env, const Inputs& in) { return ConvertJhmapToPydict(env, in.subclassed_map); }},
};
const std::vector<Ratio> kMapRatios = {
    {"convert/floor_ii", 2, 1, "map 10,000: convert / floor (ii) JNI walk + dict", "(target <= 1.2)"},
    {"convert/floor_i", 2, 0, "map 10,000: convert / floor (i) dict from C++ data", ""},
    {"subclass/floor_ii", 3, 1, "map 10,000: subclass (iterator walk) / floor (ii)", ""},
    {"convert/subclass", 2, 3, "map 10,000: plain HashMap (toArray) / subclass", ""},
};

// Registers one comparison after a few untimed builds of each variant, which
// let the JIT compile the Java methods they call.
void add(const char* name, const std::vector<Variant>& variants, const std::vector<Ratio>& ratios) {
  for (const Variant& variant : variants) {
    for (int i = 0; i < 20; ++i) Py_XDECREF(variant.build(xanbench::bench_env(), inputs()));
  }
  PyErr_Clear();
  benchmark::RegisterBenchmark(name, compare, variants, ratios)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

void print(const xanbench::MedianReporter& reporter, const std::vector<Ratio>& ratios) {
  for (const Ratio& r : ratios) {
    if (const double* median = reporter.median(r.counter)) {
      std::printf("  %-52s %6.3fx  %s\n", r.what, *median, r.target);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!xanbench::initialize_benchmarks(argc, argv, xanbench::median_flags(9))) return 1;
  inputs();  // JVM, interpreter and inputs before any timing
  add("matrix_1000x1000", kMatrixVariants, kMatrixRatios);
  add("map_10000_mixed", kMapVariants, kMapRatios);
  xanbench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nRatios to floors measured in the same iterations (median of the repetitions):\n");
  print(reporter, kMatrixRatios);
  print(reporter, kMapRatios);
  return 0;
}
