// SPDX-License-Identifier: Apache-2.0
// The host through the real `java` launcher: System.loadLibrary, the natives,
// extension modules, signals and threads, each case a JVM of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

using xantest::jni_warnings;
using xantest::run_java;

// Fails on a non-zero exit or any JNI misuse line; returns stdout.
std::string run_host_case(const std::vector<std::string>& args,
                          const xantest::EnvChanges& env = {}, std::string* err = nullptr) {
  const xantest::ChildResult result = run_java("xan.test.HostMain", args, env);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(jni_warnings(result.out + result.err), "");
  if (err != nullptr) *err = result.err;
  return result.out;
}

TEST(Launcher, NativesBehaveAsThePlainFunctions) {
  EXPECT_EQ(run_host_case({"lifecycle"}),
            "isInit=0\n"
            "py_initialize\n"
            "init=1\n"
            "isInit=1\n"
            "py_initialize\n"
            "init=1\n"
            "py_finalize\n"
            "release=0\n"
            "isInit=0\n"
            "py_finalize\n"
            "release=0\n"
            "py_initialize\n"
            "init=1\n"
            "isInit=1\n"
            "py_finalize\n"
            "release=0\n");
}

// Extension modules need libpython's symbols in global scope; xan_ext is
// built without linking libpython, as manylinux wheels are.
TEST(Launcher, ExtensionModulesImport) {
  const std::vector<std::string> modules = {"math", "_json", "_decimal", "ctypes", "xan_ext"};
  std::vector<std::string> args = {"import"};
  args.insert(args.end(), modules.begin(), modules.end());
  std::string err;
  const std::string out = run_host_case(args, {}, &err);
  for (const std::string& module : modules) {
    EXPECT_NE(out.find(module + "=1\n"), std::string::npos) << module << "\n" << out << err;
  }
  EXPECT_NE(out.find("answer=42\n"), std::string::npos) << out;
  EXPECT_EQ(err.find("undefined symbol"), std::string::npos) << err;
}

// The JVM owns the signals: the interpreter installs no handlers, so children
// of the Java application do not inherit SIGPIPE or SIGXFSZ ignored.
TEST(Launcher, LeavesTheJvmSignalsAlone) {
  std::string err;
  const std::string out = run_host_case({"signals"}, {}, &err);
  const auto at = out.find("child SigIgn:");
  ASSERT_NE(at, std::string::npos) << out;
  const unsigned long long ignored =
      std::stoull(out.substr(at + 13, out.find('\n', at) - at - 13), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (13 - 1)), 0u) << "SIGPIPE ignored";
  EXPECT_EQ(ignored & (1ULL << (25 - 1)), 0u) << "SIGXFSZ ignored";
  EXPECT_EQ((out + err).find("handler modified"), std::string::npos) << out << err;
}

TEST(Launcher, StopFromAnotherJavaThread) {
  for (const char* mode : {"without-lock", "holding-lock"}) {
    std::string err;
    const std::string out = run_host_case({"stop-from-thread", mode}, {}, &err);
    EXPECT_NE(out.find("release=0\nisInit=0\npy_initialize\ninit=1\n"), std::string::npos)
        << mode << "\n" << out << err;
    // The second interpreter imports afresh: its cache was emptied.
    EXPECT_EQ(out.find("get_module_from_cache"), std::string::npos) << mode << "\n" << out;
    EXPECT_EQ(out.find("fixture=0"), std::string::npos) << mode << "\n" << out << err;
  }
}

TEST(Launcher, ThreadingFirstUsedOnAShortLivedThread) {
  std::string err;
  const std::string out = run_host_case({"threading-on-short-thread"}, {}, &err);
  EXPECT_NE(out.find("exec=0\n"), std::string::npos) << out;
  EXPECT_EQ(err.find("Exception ignored"), std::string::npos) << err;
  EXPECT_EQ(err.find("_shutdown"), std::string::npos) << err;
}

TEST(Launcher, UnsetPackageDirectory) {
  std::string err;
  const std::string out = run_host_case({"import", "json"}, {{"XAN_PKGS", std::nullopt}}, &err);
  EXPECT_NE(out.find("create_py_module,path:\\json\n"), std::string::npos) << out;
  EXPECT_NE(out.find("json=1\n"), std::string::npos) << out << err;
}

}  // namespace
