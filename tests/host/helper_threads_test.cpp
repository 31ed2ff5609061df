// SPDX-License-Identifier: Apache-2.0
// run_parts: every part once, beside the caller or without helpers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "host/helper_threads.h"

namespace {

// Runs `parts` parts that each take `each`, counting the runs of each part
// and those that ran on another thread than the caller's.
struct Counted {
  explicit Counted(size_t parts) : runs(parts) {}
  std::vector<std::atomic<int>> runs;
  std::atomic<int> elsewhere{0};

  void run(std::chrono::microseconds each, unsigned helpers) {
    const std::thread::id caller = std::this_thread::get_id();
    xanpy::run_parts(runs.size(), helpers, [&](size_t p) {
      runs[p].fetch_add(1);
      if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
      std::this_thread::sleep_for(each);
    });
  }
  bool each_once() const {
    for (const auto& r : runs) {
      if (r.load() != 1) return false;
    }
    return true;
  }
};

TEST(HelperThreads, EveryPartRunsOnceAndHelpersTakeSome) {
  if (xanpy::helper_thread_count() == 0) GTEST_SKIP() << "one processor: no helpers";
  for (int round = 0; round < 3; ++round) {
    Counted parts(64);
    parts.run(std::chrono::microseconds(500), 3);
    EXPECT_TRUE(parts.each_once());
    EXPECT_GT(parts.elsewhere.load(), 0) << "round " << round;
  }
  Counted alone(64);
  alone.run(std::chrono::microseconds(0), 0);
  EXPECT_TRUE(alone.each_once());
  EXPECT_EQ(alone.elsewhere.load(), 0);
}

// Two callers at once: the second finds the helpers taken and runs its own parts.
TEST(HelperThreads, CallersAtOnceEachGetEveryPart) {
  std::vector<std::unique_ptr<Counted>> jobs;
  for (int i = 0; i < 4; ++i) jobs.push_back(std::make_unique<Counted>(200));
  std::vector<std::thread> callers;
  for (auto& job : jobs) {
    callers.emplace_back([&job] { job->run(std::chrono::microseconds(50), 3); });
  }
  for (std::thread& caller : callers) caller.join();
  for (const auto& job : jobs) EXPECT_TRUE(job->each_once());
}

// A first step that fails stops the parts not taken; those taken finish first.
TEST(HelperThreads, FailedFirstStepRunsNoPartAfterIt) {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  xanpy::run_parts(
      1000, 3,
      [&](size_t) {
        started.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        finished.fetch_add(1);
      },
      [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return false;
      });
  EXPECT_EQ(started.load(), finished.load());
  EXPECT_LT(started.load(), 1000);
}

// A forked child has none of the parent's helpers: its parts run on its own thread.
TEST(HelperThreads, ForkedChildRunsPartsItself) {
  Counted before(16);
  before.run(std::chrono::microseconds(100), 3);  // the helpers exist now
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Counted parts(16);
    parts.run(std::chrono::microseconds(10), 3);
    _exit(parts.each_once() && parts.elsewhere.load() == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(HelperThreads, NoneWhenTheEnvironmentSaysZero) {
  setenv("XANPY_HELPER_THREADS", "0", 1);
  EXPECT_EQ(xanpy::helper_thread_count(), 0u);
  Counted parts(32);
  parts.run(std::chrono::microseconds(100), 3);
  EXPECT_TRUE(parts.each_once());
  EXPECT_EQ(parts.elsewhere.load(), 0);
}

}  // namespace
