// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_HOST_CALL_GATE_H
#define XANPY_HOST_CALL_GATE_H

namespace xanpy {

// The lifecycle's side of the call guard (py_enterCall / py_leaveCall).
// Every function here but the last two is called with the lifecycle lock held.

// A start is under way: new calls wait until it ends (open_calls or
// refuse_calls).
void mark_starting();

// The interpreter runs: calls are let in.
void open_calls();

// No interpreter runs (or a start failed): calls are refused.
void refuse_calls();

// A stop begins: refuses new calls, then waits until no call of another
// thread is in flight. A thread that holds the interpreter lock gives it up
// while it waits (the calls in flight need it to finish) and has it back on
// return. The interpreter runs.
void close_calls_and_wait(bool this_thread_holds_lock);

// The interpreter is gone: its thread states with it, so threads will make
// new ones, and calls begun under it (the calling thread's own) no longer count.
void end_generation();

// Whether the calling thread is inside a guarded call of the running
// interpreter. Any thread, no lock needed.
bool this_thread_in_call();

// Counts the calling thread as running Java code for Python (a Java callable
// that Python called, with the conversions of its arguments and result) while
// it lives. Python may call from a thread of its own (threading.Thread) that
// is in no guarded call, yet a call in flight may wait for that thread: a stop
// there is refused as one inside a call is. Any thread, no lock needed.
class CallbackScope {
 public:
  CallbackScope();
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};

// Whether the calling thread is inside a guarded call or runs Java code for
// Python (a CallbackScope lives): a stop here could never see its calls end.
// Any thread, no lock needed.
bool this_thread_in_call_or_callback();

// Whether a stop has begun and not ended. Any thread, no lock needed.
bool stop_under_way();

// Counts the calling thread in for a short piece of work on the interpreter
// that may run while a stop still waits for calls in flight (an interrupt of
// one of them) but never overlaps the finalisation. Returns false, counting
// nothing, when no interpreter runs or the stop no longer waits. Any thread,
// no lock held; the caller then takes the interpreter lock itself.
bool enter_service_call();

// Counts out what enter_service_call counted in. The caller gave the lock back.
void leave_service_call();

}  // namespace xanpy

#endif  // XANPY_HOST_CALL_GATE_H
