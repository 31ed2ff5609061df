#include "support/bench_jvm.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "xanpy.h"

namespace xanbench {

JNIEnv* bench_env() {
  static JNIEnv* env = [] {
    std::string class_path = std::string("-Djava.class.path=") + XAN_BENCH_JAR;
    JavaVMOption options[] = {{const_cast<char*>(class_path.c_str()), nullptr},
                              {const_cast<char*>("-Xmx4g"), nullptr}};
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = 2;
    args.options = options;
    JavaVM* vm = nullptr;
    JNIEnv* created = nullptr;
    if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&created), &args) != JNI_OK) {
      std::fprintf(stderr, "JNI_CreateJavaVM failed\n");
      std::abort();
    }
    if (py_initialize() != 1) std::abort();
    static_cast<void>(PyGILState_Ensure());
    return created;
  }();
  return env;
}

}  // namespace xanbench
