// SPDX-License-Identifier: Apache-2.0
// send_interrupt and drop_python_interrupt, in-process, with the lock held by the test.
#include <Python.h>
#include <gtest/gtest.h>

#include "host/call_interrupt.h"
#include "support/python_test.h"

namespace {

class CallInterrupt : public xantest::PythonTest {};

// _thread.start_new_thread makes the new thread's state before that thread
// runs; until 3.12 it carries the starting thread's id meanwhile. An interrupt
// of the starting thread must stay with it: the new thread would raise it at
// its first bytecode, and a dropped one must leave neither state.
TEST_F(CallInterrupt, ReachesTheRunningThreadStateOnly) {
#if PY_VERSION_HEX >= 0x030C0000
  GTEST_SKIP() << "a new thread state takes its thread's id when the thread starts";
#else
  PyThreadState* running = PyThreadState_Get();
  PyThreadState* unstarted = _PyThreadState_Prealloc(running->interp);
  ASSERT_NE(unstarted, nullptr);
  ASSERT_EQ(unstarted->thread_id, running->thread_id);

  xanpy::send_interrupt(xanpy::python_thread_id());
  EXPECT_NE(running->async_exc, nullptr);
  EXPECT_EQ(unstarted->async_exc, nullptr);

  xanpy::drop_python_interrupt(xanpy::python_thread_id());  // as a call that ended first
  EXPECT_EQ(running->async_exc, nullptr);
  EXPECT_EQ(unstarted->async_exc, nullptr);

  PyThreadState_Clear(unstarted);
  PyThreadState_Delete(unstarted);
#endif
}

}  // namespace
