// SPDX-License-Identifier: Apache-2.0
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>

extern char** environ;

namespace xantest {

ChildResult run_this_case(const EnvChanges& env) {
  char self[PATH_MAX] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return ChildResult{};
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return run_child(
      {self, std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()}, env);
}

void expect_passes_in_child(const EnvChanges& env) {
  const ChildResult child = run_this_case(env);
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out << child.err;
  EXPECT_EQ(jni_warnings(child.out + child.err), "");
}

EnvChanges own_modules_env() {
  return {{"XAN_PKGS", std::nullopt}, {"PYTHONDONTWRITEBYTECODE", "1"}};
}

std::string shown(const ChildResult& run) {
  return "exit " + std::to_string(run.exit_code) + "\n--- stdout\n" + run.out + "--- stderr\n" +
         run.err;
}

void expect_case_passed(const ChildResult& run, const std::string& name) {
  EXPECT_EQ(run.exit_code, 0) << shown(run);
  EXPECT_NE(run.out.find("ok " + name + "\n"), std::string::npos) << shown(run);
  EXPECT_EQ(jni_warnings(run.out + run.err), "") << shown(run);
}

ChildResult run_child(const std::vector<std::string>& argv,
                      const EnvChanges& env, int timeout_seconds) {
  ChildResult result;
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr) merged[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [key, value] : env) {
    if (value) {
      merged[key] = *value;
    } else {
      merged.erase(key);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [key, value] : merged) env_strings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.err = std::string("posix_spawn failed: ") + std::strerror(spawned);
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  bool timed_out = false;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (timed_out) {
    result.exit_code = 124;
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = 128 + WTERMSIG(status);
  }
  return result;
}

ChildResult run_launcher(const std::vector<std::string>& args, const EnvChanges& env,
                         int timeout_seconds) {
  const char* java = std::getenv("XAN_TEST_JAVA");  // e.g. another JDK's bin/java
  std::vector<std::string> argv = {java != nullptr && *java != '\0' ? java : XAN_TEST_JAVA_DEFAULT,
                                   "-Xcheck:jni", "-Djava.library.path=" XAN_TEST_LIBDIR};
  if (const char* extra = std::getenv("XAN_TEST_JAVA_OPTIONS")) {
    std::istringstream words(extra);
    for (std::string word; words >> word;) argv.push_back(word);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  EnvChanges full_env;
#ifdef XAN_TEST_ASAN_RUNTIME
  // The launcher itself is not instrumented: preload the runtime our library needs.
  full_env["LD_PRELOAD"] = std::string(XAN_TEST_ASAN_RUNTIME);
  full_env["ASAN_OPTIONS"] = std::string("detect_leaks=0:use_sigaltstack=0");
#endif
  for (const auto& [key, value] : env) full_env[key] = value;
  return run_child(argv, full_env, timeout_seconds);
}

ChildResult run_java(const std::string& main_class, const std::vector<std::string>& args,
                     const EnvChanges& env, const std::vector<std::string>& jvm_options,
                     int timeout_seconds) {
  std::vector<std::string> launcher_args = {"-cp", XAN_TEST_JAR};
  launcher_args.insert(launcher_args.end(), jvm_options.begin(), jvm_options.end());
  launcher_args.push_back(main_class);
  launcher_args.insert(launcher_args.end(), args.begin(), args.end());
  EnvChanges full_env = {{"XAN_PKGS", std::string(XAN_TEST_PKGS)}};
  for (const auto& [key, value] : env) full_env[key] = value;
  return run_launcher(launcher_args, full_env, timeout_seconds);
}

std::string jni_warnings(const std::string& text) {
  static const std::regex misuse(
      "WARNING in native method|exceeds capacity|FATAL ERROR in native method|"
      "JNI call made with exception pending|restricted method");
  std::string found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, misuse)) found += line + "\n";
  }
  return found;
}

}  // namespace xantest
