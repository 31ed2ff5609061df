// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_HOST_CRASH_HANDLERS_H
#define XANPY_HOST_CRASH_HANDLERS_H

#include <signal.h>

namespace xanpy {

// The JVM owns the process's signals: it turns SIGSEGV into
// NullPointerException, SIGQUIT into a thread dump, and so on. Python must
// change none of them.

// The calling thread's alternate signal stack (ss_flags SS_DISABLE when none).
stack_t signal_stack();

// Gives the calling thread back the alternate signal stack `before` (from
// signal_stack) if it has another now. Python's faulthandler installs one of
// its own (CPython 3.7 at every start, later ones at faulthandler.enable) and
// frees it when the interpreter stops, wherever the stop runs: a thread left
// with it would take its next signal on freed memory.
void restore_signal_stack(const stack_t& before);

// Records every signal's disposition as the process has it now (the JVM's).
// Called by the start, before the interpreter exists, lifecycle lock held.
void remember_signal_dispositions();

// From here on, libpython's own calls of sigaction (faulthandler, the signal
// module, finalisation) change no crash signal that the JVM handles: they
// are answered as done and leave the JVM's handler. Its other signals and a
// forked child's (where the JVM's handlers are gone) are not kept. After
// remember_signal_dispositions, before the interpreter starts; lifecycle lock.
void keep_python_off_crash_handlers();

// Whether `signal_number`'s disposition now is the handler the start found
// (the JVM's). Any thread, no lock; async-signal-safe.
bool is_jvm_handler_now(int signal_number);

// Puts back every disposition that changed since remember_signal_dispositions
// (e.g. the SIGINT handler that importing `signal` installs under -Xrs).
// Lifecycle lock held.
void restore_signal_dispositions();

// Wraps faulthandler.enable, faulthandler.register and _signal.signal (which
// signal.signal calls) so that a call of one is noticed. Called by the start
// after importing signal, interpreter lock held; leaves no Python error set.
void watch_signal_functions();

// Makes the signal module drop the Python handlers that signal.signal set, so
// that finalising puts SIG_DFL on none of the JVM's signals; the remembered
// dispositions stay (a system call's moment of SIG_DFL each). Works on the
// interpreter's main thread only. Called by the stop before finalising,
// interpreter lock held; leaves no Python error set.
void drop_python_signal_handlers();

// Puts back the JVM's handler of SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGQUIT
// where Python replaced it (faulthandler.enable() does), writing one warning
// line on stderr the first time. Reads the dispositions only when a watched
// function ran or a shared object was loaded since the last check, else costs
// about 30 ns. Called at the end of every guarded call, interpreter lock held.
void restore_crash_handlers();

}  // namespace xanpy

#endif  // XANPY_HOST_CRASH_HANDLERS_H
