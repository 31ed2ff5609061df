// SPDX-License-Identifier: Apache-2.0
// The call guard (py_enterCall / py_leaveCall, xanpy::PyCall) in-process:
// refusals, nesting, one kept thread state per calling thread, stops that
// wait for calls and stops made from inside one, crash handlers put back.
#include <Python.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "py/py_ref.h"
#include "py/thread_state.h"
#include "service/started_interpreter.h"
#include "xanpy.h"

namespace {

using xanpy::current_thread_state;
using xanpy::PyCall;
using xantest::eval;
using xantest::run;

// Waits for `done` to become ready; ends the process (a stuck thread cannot
// be joined) with a message when it does not within the time.
template <typename Future>
void expect_ready(Future& done, const char* what, int seconds = 30) {
  if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish within %d s: deadlock\n", what, seconds);
    std::_Exit(3);
  }
}

// Thread states of the main interpreter. The lock is held.
long thread_states() {
  long count = 0;
  for (PyThreadState* t = PyInterpreterState_ThreadHead(PyInterpreterState_Main()); t != nullptr;
       t = PyThreadState_Next(t)) {
    ++count;
  }
  return count;
}

// Thread states now, counted inside a guarded call of the calling thread
// (the starting thread, whose own state always exists).
long thread_states_now() {
  PyCall call;
  return call.entered() ? thread_states() : -1;
}

using CallGuard = xantest::StartedInterpreter;

TEST(CallGuardRefusal, NoInterpreterNoCall) {
  py_setTrace(0);
  EXPECT_EQ(py_enterCall(), 0);
  py_leaveCall(0);  // does nothing
  ASSERT_EQ(py_initialize(), 1);
  {
    PyCall call;
    EXPECT_TRUE(call.entered());
    EXPECT_TRUE(run("x = 1"));
  }
  ASSERT_EQ(py_finalize(), 0);
  PyCall after;
  EXPECT_FALSE(after.entered());
  EXPECT_EQ(current_thread_state(), nullptr);
}

TEST_F(CallGuard, CallsNestAndGiveTheLockBack) {
  {
    PyCall outer;
    ASSERT_TRUE(outer.entered());
    {
      PyCall inner;
      ASSERT_TRUE(inner.entered());
      EXPECT_TRUE(run("y = 2"));
    }
    EXPECT_NE(current_thread_state(), nullptr) << "the outer call still holds the lock";
  }
  EXPECT_EQ(current_thread_state(), nullptr);
  // Another thread gets in now: nothing was left held.
  auto other = std::async(std::launch::async, [] {
    PyCall call;
    return call.entered() && run("z = 3");
  });
  expect_ready(other, "a call from another thread");
  EXPECT_TRUE(other.get());
}

// A thread that calls in keeps one thread state: its later calls find what
// the first left in it, instead of a new state each time.
TEST_F(CallGuard, APoolThreadKeepsItsThreadState) {
  auto calls = std::async(std::launch::async, [] {
    std::vector<PyThreadState*> states;
    bool marked = true;
    for (int i = 0; i < 3; ++i) {
      PyCall call;
      if (!call.entered()) return false;
      states.push_back(current_thread_state());
      PyObject* dict = PyThreadState_GetDict();  // borrowed: the thread state's own
      if (dict == nullptr) return false;
      if (i == 0) {
        if (PyDict_SetItemString(dict, "xan_marker", Py_True) != 0) return false;
      } else {
        marked = marked && PyDict_GetItemString(dict, "xan_marker") == Py_True;
      }
    }
    return marked && states[1] == states[0] && states[2] == states[0];
  });
  expect_ready(calls, "a pool thread's calls");
  EXPECT_TRUE(calls.get());
}

// A thread that ends gives its kept thread state back: many short-lived
// threads leave the interpreter with as many thread states as before.
TEST_F(CallGuard, ShortLivedThreadsLeaveNoThreadStates) {
  const long before = thread_states_now();
  ASSERT_GT(before, 0);
  constexpr int kThreads = 300;
  std::atomic<int> entered{0};
  for (int i = 0; i < kThreads; ++i) {
    std::thread([&entered] {
      for (int k = 0; k < 2; ++k) {
        PyCall call;
        if (call.entered()) ++entered;
      }
    }).join();
  }
  EXPECT_EQ(entered.load(), 2 * kThreads);
  EXPECT_EQ(thread_states_now(), before);
}

// A thread that keeps a state across a stop and a start gets a fresh one from
// the new interpreter; when it ends, the new one is given back.
TEST_F(CallGuard, KeptThreadStatesLiveThroughARestart) {
  std::promise<void> called;
  std::promise<void> stopped;
  std::promise<void> restarted;
  auto worker = std::async(std::launch::async, [&] {
    bool ok = false;
    {
      PyCall call;
      ok = call.entered() && run("a = 1");
    }
    called.set_value();
    stopped.get_future().wait();
    {
      PyCall refused;
      ok = ok && !refused.entered();
    }
    restarted.get_future().wait();
    PyCall call;
    return ok && call.entered() && run("b = 2");
  });
  called.get_future().wait();
  ASSERT_EQ(py_finalize(), 0);
  stopped.set_value();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(py_initialize(), 1);
  const long before = thread_states_now();
  restarted.set_value();
  expect_ready(worker, "the worker");
  EXPECT_TRUE(worker.get());
  EXPECT_EQ(thread_states_now(), before);
}

// A stop waits for a call in flight (here sleeping in Python with the lock
// given up), lets it finish, and only then finalises.
TEST_F(CallGuard, AStopWaitsForTheCallInFlight) {
  std::promise<void> inside;
  std::atomic<bool> python_finished{false};
  auto call = std::async(std::launch::async, [&] {
    PyCall guarded;
    if (!guarded.entered()) return false;
    inside.set_value();
    const bool ran = run("import time\ntime.sleep(0.3)");
    python_finished = true;
    return ran;
  });
  inside.get_future().wait();
  auto stop = std::async(std::launch::async, [] { return py_finalize(); });
  expect_ready(stop, "the stop");
  EXPECT_TRUE(python_finished.load()) << "the stop finalised while a call was inside Python";
  EXPECT_EQ(stop.get(), 0);
  EXPECT_TRUE(call.get());
  EXPECT_EQ(py_isInitialized(), 0);
  ASSERT_EQ(py_initialize(), 1);  // for TearDown
}

// Calls take turns, but a call that waits with the lock given up holds no one
// up: here the first call waits for an event that only the other threads'
// calls, made meanwhile, set.
TEST_F(CallGuard, ACallWaitingWithTheLockGivenUpHoldsNoOneUp) {
  {
    PyCall call;
    ASSERT_TRUE(call.entered());
    ASSERT_TRUE(run("import threading\ngate = threading.Event()\ncalls = 0"));
  }
  std::promise<void> inside;
  auto waiter = std::async(std::launch::async, [&] {
    PyCall call;
    if (!call.entered()) return std::string("refused");
    inside.set_value();
    return eval("gate.wait(20)");  // gives the lock up while it waits
  });
  inside.get_future().wait();
  std::vector<std::future<bool>> callers;
  for (int t = 0; t < 4; ++t) {
    callers.push_back(std::async(std::launch::async, [t] {
      bool ok = true;
      for (int i = 0; i < 200 && ok; ++i) {
        PyCall call;
        ok = call.entered() && run(t == 3 && i == 199 ? "calls += 1\ngate.set()" : "calls += 1");
      }
      return ok;
    }));
  }
  for (auto& caller : callers) {
    expect_ready(caller, "a caller");
    EXPECT_TRUE(caller.get());
  }
  expect_ready(waiter, "the waiting call");
  EXPECT_EQ(waiter.get(), "True") << "the other calls waited for the waiting one";
  PyCall call;
  EXPECT_EQ(eval("calls"), "800");
}

// Calls from many threads that give the lock back inside Python (here in
// time.sleep, as C code that waits or computes without it does) run at the
// same time: the Python side counts the calls asleep at once. A GIL-bound
// call between them keeps them taking turns as before.
struct OverlapCase {
  const char* name;
  const char* seconds;  // each call's sleep
  int calls;            // per thread
};

class OverlappingCalls : public xantest::StartedInterpreter,
                         public testing::WithParamInterface<OverlapCase> {};

TEST_P(OverlappingCalls, RunAtOnceWhileTheLockIsGivenBack) {
  const OverlapCase& c = GetParam();
  constexpr int kThreads = 8;
  {
    PyCall call;
    ASSERT_TRUE(call.entered());
    ASSERT_TRUE(run("import threading, time\n"
                    "counting = threading.Lock()\n"
                    "asleep = most = done = 0\n"
                    "def nap(seconds):\n"
                    "    global asleep, most, done\n"
                    "    with counting:\n"
                    "        asleep += 1\n"
                    "        most = max(most, asleep)\n"
                    "    time.sleep(seconds)\n"
                    "    with counting:\n"
                    "        asleep -= 1\n"
                    "        done += 1\n"));
  }
  const std::string nap = std::string("nap(") + c.seconds + ")";
  std::vector<std::future<bool>> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.push_back(std::async(std::launch::async, [&] {
      bool ok = true;
      for (int i = 0; i < c.calls && ok; ++i) {
        PyCall call;
        ok = call.entered() && run(nap) && run("sum(range(100))");
      }
      return ok;
    }));
  }
  for (auto& caller : callers) {
    expect_ready(caller, "a sleeping caller");
    EXPECT_TRUE(caller.get());
  }
  PyCall call;
  EXPECT_EQ(eval("done"), std::to_string(kThreads * c.calls));
  EXPECT_GT(std::stoi(eval("most")), 1) << "the sleeping calls ran one after another";
}

INSTANTIATE_TEST_SUITE_P(Sleeps, OverlappingCalls,
                         testing::Values(OverlapCase{"OneLongSleepEach", "0.2", 1},
                                         OverlapCase{"ManyShortSleeps", "0.002", 40}),
                         [](const testing::TestParamInfo<OverlapCase>& info) {
                           return std::string(info.param.name);
                         });

// Each round a short-lived thread starts the interpreter and another thread,
// which called in, stops it: the stop must not use the thread state of the
// stopping thread after finalisation deleted it (CPython 3.13 does).
TEST(CallGuardStop, FromAThreadOtherThanTheStartingOne) {
  py_setTrace(0);
  for (int round = 0; round < 30; ++round) {
    std::thread([] { ASSERT_EQ(py_initialize(), 1); }).join();
    {
      PyCall call;
      ASSERT_TRUE(call.entered());
      ASSERT_TRUE(run("import sys\nentries = sys.path.count(sdk_path)"));
    }
    ASSERT_EQ(py_finalize(), 0) << "round " << round;
  }
}

// A stop asked from inside a guarded call of the same thread (nested or not)
// is refused, with one line on stderr: the call goes on with the interpreter
// and its objects. Returns what the stop after the call returned, with what
// stderr got meanwhile in *err.
int refused_inside_then_stopped(const char* statements, std::string* err) {
  testing::internal::CaptureStderr();
  {
    PyCall call;
    EXPECT_TRUE(call.entered());
    EXPECT_TRUE(run(statements));
    EXPECT_TRUE(run("kept = [1, 2, 3]"));
    EXPECT_EQ(py_finalize(), -2);
    {
      PyCall nested;
      EXPECT_TRUE(nested.entered());
      EXPECT_EQ(py_finalize(), -2);
    }
    EXPECT_EQ(py_isInitialized(), 1);
    EXPECT_TRUE(run("assert kept == [1, 2, 3]"));
  }
  EXPECT_EQ(current_thread_state(), nullptr);
  const int stopped = py_finalize();
  *err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err->find("py_finalize: refused inside a call into Python on this thread"),
            std::string::npos)
      << *err;
  return stopped;
}

TEST(CallGuardStop, FromInsideACallIsRefused) {
  py_setTrace(0);
  ASSERT_EQ(py_initialize(), 1);
  std::string err;
  EXPECT_EQ(refused_inside_then_stopped("b = 2", &err), 0);
  EXPECT_EQ(py_isInitialized(), 0);
  ASSERT_EQ(py_initialize(), 1);
  {
    PyCall call;
    ASSERT_TRUE(call.entered());
    EXPECT_TRUE(run("c = 3"));
  }
  EXPECT_EQ(py_finalize(), 0);
}

// The same where the stop after the call keeps the interpreter (a daemon
// thread): calls go on as before.
TEST(CallGuardStop, FromInsideACallThatKeepsTheInterpreter) {
  py_setTrace(0);
  ASSERT_EQ(py_initialize(), 1);
  std::string err;
  EXPECT_EQ(refused_inside_then_stopped(
                "import threading, time\n"
                "threading.Thread(target=time.sleep, args=(600,), daemon=True).start()",
                &err),
            0);
  EXPECT_NE(err.find("the interpreter keeps running: Python daemon threads"), std::string::npos) << err;
  EXPECT_EQ(py_isInitialized(), 1);
  EXPECT_EQ(current_thread_state(), nullptr);
  PyCall again;
  ASSERT_TRUE(again.entered());
  EXPECT_TRUE(run("e = 5"));
}

// While another thread's stop waits for this thread's call, the call may
// itself ask to start or stop: it is answered at once (running; the waiting
// stop does the stop), and nothing deadlocks.
TEST_F(CallGuard, LifecycleCallsFromACallThatAStopWaitsFor) {
  std::promise<void> inside;
  std::promise<void> stop_begun;
  auto call = std::async(std::launch::async, [&] {
    PyCall guarded;
    if (!guarded.entered()) return std::string("refused");
    inside.set_value();
    stop_begun.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the stop is waiting now
    const int started = py_initialize();
    const int stopped = py_finalize();
    return std::to_string(started) + "," + std::to_string(stopped) + "," + std::to_string(py_isInitialized());
  });
  inside.get_future().wait();
  auto stop = std::async(std::launch::async, [] { return py_finalize(); });
  stop_begun.set_value();
  expect_ready(call, "the call");
  expect_ready(stop, "the stop");
  EXPECT_EQ(call.get(), "1,0,1");
  EXPECT_EQ(stop.get(), 0);
  EXPECT_EQ(py_isInitialized(), 0);
  ASSERT_EQ(py_initialize(), 1);  // for TearDown
}

// ---- Crash handlers: the test process stands in for the JVM with a SIGSEGV
// and a SIGQUIT handler of its own, installed before the start. What Python
// itself asks for (faulthandler, signal.signal) never takes the handler, not
// even during the call; a native library that installs its own loses it at
// the end of the call, with one warning.

void stand_in_handler(int, siginfo_t*, void*) {}

struct CrashHandlerCase {
  const char* name;
  const char* statements;  // run in one guarded call, replacing the handler each time
  int signal_number;       // the one it asks for
  int rounds;
  bool replaces;  // replaces the handler for the rest of the call (native code does)
};

void PrintTo(const CrashHandlerCase& c, std::ostream* out) { *out << c.name; }

class CrashHandlers : public testing::TestWithParam<CrashHandlerCase> {};

TEST_P(CrashHandlers, ArePutBackWhenTheCallEnds) {
  const CrashHandlerCase& c = GetParam();
  struct sigaction mine {};
  mine.sa_sigaction = stand_in_handler;
  mine.sa_flags = SA_SIGINFO;
  ASSERT_EQ(sigaction(SIGSEGV, &mine, nullptr), 0);
  ASSERT_EQ(sigaction(SIGQUIT, &mine, nullptr), 0);
  stack_t stack_before{};
  ASSERT_EQ(sigaltstack(nullptr, &stack_before), 0);
  py_setTrace(0);
  ASSERT_EQ(py_initialize(), 1);
  testing::internal::CaptureStderr();
  for (int round = 0; round < c.rounds; ++round) {
    {
      PyCall call;
      ASSERT_TRUE(call.entered());
      ASSERT_TRUE(run(c.statements)) << c.statements;
      struct sigaction during {};
      sigaction(c.signal_number, nullptr, &during);
      if (c.replaces) {
        EXPECT_NE(during.sa_sigaction, &stand_in_handler) << "the case replaces no handler";
      } else {
        EXPECT_EQ(during.sa_sigaction, &stand_in_handler) << "Python took the handler";
      }
    }
    struct sigaction after {};
    sigaction(c.signal_number, nullptr, &after);
    EXPECT_EQ(after.sa_sigaction, &stand_in_handler) << "round " << round;
    // faulthandler's own alternate signal stack is freed at the stop: the
    // thread keeps its own.
    stack_t stack_after{};
    sigaltstack(nullptr, &stack_after);
    EXPECT_EQ(stack_after.ss_sp, stack_before.ss_sp) << "round " << round;
  }
  // Not even for a moment during the stop may the signal lose its handler.
  std::atomic<bool> stopping{true};
  std::atomic<long> lost{0};
  std::thread watcher([&] {
    while (stopping) {
      struct sigaction now {};
      sigaction(c.signal_number, nullptr, &now);
      if (now.sa_sigaction != &stand_in_handler) ++lost;
    }
  });
  EXPECT_EQ(py_finalize(), 0);
  stopping = false;
  watcher.join();
  EXPECT_EQ(lost.load(), 0) << "the handler was away during the stop";
  struct sigaction stopped {};
  sigaction(c.signal_number, nullptr, &stopped);
  EXPECT_EQ(stopped.sa_sigaction, &stand_in_handler);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string warning = "xanpy: Python replaced the JVM's handler";
  const auto first = err.find(warning);
  if (!c.replaces) {
    EXPECT_EQ(first, std::string::npos) << err;
    return;
  }
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(warning, first + 1), std::string::npos) << "one warning only\n" << err;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, CrashHandlers,
    testing::Values(
        CrashHandlerCase{"faulthandler_enable",
                         "import faulthandler\nfaulthandler.disable()\nfaulthandler.enable()", SIGSEGV, 2,
                         false},
        CrashHandlerCase{"faulthandler_register",
                         "import faulthandler, signal\nfaulthandler.unregister(signal.SIGQUIT)\n"
                         "faulthandler.register(signal.SIGQUIT)",
                         SIGQUIT, 2, false},
        CrashHandlerCase{"signal_signal", "import signal\nsignal.signal(signal.SIGSEGV, lambda *a: None)",
                         SIGSEGV, 2, false},
        // A native library that installs its handler as it is loaded (once).
        CrashHandlerCase{"library_loaded",
                         "import ctypes, os\n"
                         "ctypes.CDLL(os.path.join(os.environ['XAN_PKGS'], 'libxan_sighandler.so'))",
                         SIGSEGV, 1, true}),
    [](const testing::TestParamInfo<CrashHandlerCase>& info) { return std::string(info.param.name); });

}  // namespace
