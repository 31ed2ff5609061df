// SPDX-License-Identifier: Apache-2.0
#include "host/crash_handlers.h"

#include <Python.h>
#include <link.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "host/import_slot.h"
#include "py/py_ref.h"

namespace xanpy {
namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGQUIT};

// Written by the start only (lifecycle lock), read by calls after it.
struct sigaction remembered[NSIG];
std::atomic<bool> have_remembered{false};
std::atomic<bool> warned{false};

// Reading a disposition is a system call (about 0.5 us here), too dear for
// every call. Two things can change one: Python's own functions for it
// (faulthandler.enable and .register, signal.signal), which are watched
// below, and native code, which can only arrive by loading a shared object.
// So a call checks the dispositions only when a watched function ran or a
// shared object was loaded since the last check.
std::atomic<bool> signal_function_called{false};
std::atomic<unsigned long long> objects_loaded_at_check{0};

int first_object_loads(struct dl_phdr_info* info, size_t, void* data) {
  *static_cast<unsigned long long*>(data) = info->dlpi_adds;
  return 1;  // one object tells: the count is the process's
}

// Shared objects loaded into the process so far (about 30 ns).
unsigned long long objects_loaded() {
  unsigned long long adds = 0;
  dl_iterate_phdr(&first_object_loads, &adds);
  return adds;
}

// Same handler and flags: what decides whether the JVM still owns the signal.
bool same_disposition(const struct sigaction& a, const struct sigaction& b) {
  const bool a_info = (a.sa_flags & SA_SIGINFO) != 0;
  const bool b_info = (b.sa_flags & SA_SIGINFO) != 0;
  if (a_info != b_info) return false;
  return a_info ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler;
}

// Puts back `signal_number`'s remembered disposition if it changed; true when
// it did.
bool restore(int signal_number) {
  struct sigaction now {};
  if (sigaction(signal_number, nullptr, &now) != 0) return false;
  if (same_disposition(now, remembered[signal_number])) return false;
  sigaction(signal_number, &remembered[signal_number], nullptr);
  return true;
}

// The watched function: calls the original (the wrapper's self) and notes
// that a disposition may have changed, whatever the outcome. faulthandler
// also gives the calling thread an alternate signal stack of its own, which
// it frees when the interpreter stops (from whichever thread): the thread's
// own goes back at once.
PyObject* call_watched(PyObject* original, PyObject* args, PyObject* kwargs) {
  const stack_t before = signal_stack();
  PyObject* result = PyObject_Call(original, args, kwargs);
  restore_signal_stack(before);
  signal_function_called.store(true);
  return result;
}

// One method table entry per watched name: a builtin's name comes from it.
PyMethodDef watched_enable = {"enable", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_watched)),
                              METH_VARARGS | METH_KEYWORDS, "faulthandler.enable, watched by xanpy."};
PyMethodDef watched_register = {"register",
                                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_watched)),
                                METH_VARARGS | METH_KEYWORDS, "faulthandler.register, watched by xanpy."};
PyMethodDef watched_signal = {"signal", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_watched)),
                              METH_VARARGS | METH_KEYWORDS, "_signal.signal, watched by xanpy."};

// Replaces module.<def->ml_name> with a watched wrapper around it.
void watch(const char* module_name, PyMethodDef* def) {
  PyRef module = PyRef::steal(PyImport_ImportModule(module_name));
  PyRef original = PyRef::steal(module ? PyObject_GetAttrString(module.get(), def->ml_name) : nullptr);
  PyRef name = PyRef::steal(module ? PyUnicode_FromString(module_name) : nullptr);
  PyRef wrapper = PyRef::steal(original && name ? PyCFunction_NewEx(def, original.get(), name.get()) : nullptr);
  if (!wrapper || PyObject_SetAttrString(module.get(), def->ml_name, wrapper.get()) != 0) PyErr_Clear();
}

// Python's own handler of `signal_number` as signal.signal set it (a new
// reference), or nullptr when it has none there (None, SIG_DFL, SIG_IGN).
// Leaves no Python error set.
PyObject* python_handler(PyObject* signal_module, int signal_number) {
  PyRef handler = PyRef::steal(PyObject_CallMethod(signal_module, "getsignal", "i", signal_number));
  if (!handler) PyErr_Clear();
  return handler && PyCallable_Check(handler.get()) ? handler.release() : nullptr;
}

// The signal module puts SIG_DFL on every signal it holds a Python handler
// for when the interpreter finalises: for a while before the stop puts the
// JVM's back, a NullPointerException or a SIGTERM would end the JVM. So it is
// made to drop its handler now (SIG_DFL for the moment of one system call) and
// the remembered disposition goes back at once. Only the interpreter's main
// thread may set handlers; on any other, Python keeps its handler. The lock is
// held; leaves no Python error set.
void drop_python_handler(PyObject* signal_module, int signal_number) {
  PyRef handler = PyRef::steal(python_handler(signal_module, signal_number));
  if (!handler) return;
  PyRef default_action = PyRef::steal(PyObject_GetAttrString(signal_module, "SIG_DFL"));
  PyRef previous = PyRef::steal(
      default_action
          ? PyObject_CallMethod(signal_module, "signal", "iO", signal_number, default_action.get())
          : nullptr);
  if (!previous) PyErr_Clear();
  restore(signal_number);
}

// Whether `action` runs a handler (rather than SIG_DFL or SIG_IGN).
bool runs_handler(const struct sigaction& action) {
  if ((action.sa_flags & SA_SIGINFO) != 0) return action.sa_sigaction != nullptr;
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

bool is_crash_signal(int signal_number) {
  for (int s : kCrashSignals) {
    if (s == signal_number) return true;
  }
  return false;
}

// Whether `now`, the disposition `signal_number` has, is the JVM's handler of
// it as the start found it.
bool jvm_handles(int signal_number, const struct sigaction& now) {
  if (!have_remembered.load() || signal_number <= 0 || signal_number >= NSIG) return false;
  const struct sigaction& jvm = remembered[signal_number];
  return runs_handler(jvm) && same_disposition(now, jvm);
}

// libpython's sigaction (faulthandler.enable and .register, signal.signal and
// the interpreter's own finalisation all call it): a change of a crash signal
// that the JVM handles is answered as done, with the JVM's handler as the
// previous one, and leaves the JVM's in place, so that there is no moment at
// which a fault the JVM relies on (an implicit NullPointerException, a
// safepoint poll) reaches Python's handler. Everything else goes through.
int python_sigaction(int signal_number, const struct sigaction* action, struct sigaction* previous) {
  if (action != nullptr && is_crash_signal(signal_number)) {
    struct sigaction now {};
    if (sigaction(signal_number, nullptr, &now) == 0 && jvm_handles(signal_number, now) &&
        !same_disposition(*action, now)) {
      if (previous != nullptr) *previous = now;
      return 0;
    }
  }
  return sigaction(signal_number, action, previous);
}

}  // namespace

stack_t signal_stack() {
  stack_t now{};
  if (sigaltstack(nullptr, &now) != 0) now.ss_flags = SS_DISABLE;
  return now;
}

void restore_signal_stack(const stack_t& before) {
  const stack_t now = signal_stack();
  if (now.ss_sp == before.ss_sp && now.ss_size == before.ss_size &&
      (now.ss_flags & SS_DISABLE) == (before.ss_flags & SS_DISABLE)) {
    return;
  }
  stack_t wanted = before;
  wanted.ss_flags &= SS_DISABLE;  // SS_ONSTACK is a state, not a setting
  sigaltstack(&wanted, nullptr);
}

void remember_signal_dispositions() {
  for (int s = 1; s < NSIG; ++s) {
    if (sigaction(s, nullptr, &remembered[s]) != 0) std::memset(&remembered[s], 0, sizeof(remembered[s]));
  }
  have_remembered.store(true);
}

bool is_jvm_handler_now(int signal_number) {
  struct sigaction now {};
  return sigaction(signal_number, nullptr, &now) == 0 && jvm_handles(signal_number, now);
}

void keep_python_off_crash_handlers() {
  static bool redirected = false;  // libpython stays loaded: once per process
  if (redirected) return;
  redirected = redirect_import(reinterpret_cast<const void*>(&Py_InitializeEx), "sigaction",
                               reinterpret_cast<void*>(&python_sigaction)) > 0;
}

void restore_signal_dispositions() {
  if (!have_remembered.load()) return;
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    restore(s);
  }
}

void watch_signal_functions() {
  watch("faulthandler", &watched_enable);
  watch("faulthandler", &watched_register);
  // signal.signal calls _signal.signal by its module attribute.
  watch("_signal", &watched_signal);
  signal_function_called.store(false);
  objects_loaded_at_check.store(objects_loaded());
}

void drop_python_signal_handlers() {
  PyRef signal_module = PyRef::steal(PyImport_ImportModule("_signal"));
  if (!signal_module) {
    PyErr_Clear();
    return;
  }
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) drop_python_handler(signal_module.get(), s);
  }
}

void restore_crash_handlers() {
  if (!have_remembered.load(std::memory_order_relaxed)) return;
  const unsigned long long loaded = objects_loaded();
  if (!signal_function_called.load(std::memory_order_relaxed) &&
      loaded == objects_loaded_at_check.load(std::memory_order_relaxed)) {
    return;
  }
  signal_function_called.store(false);
  objects_loaded_at_check.store(loaded);
  bool restored = false;
  for (int s : kCrashSignals) {
    // A signal the JVM left at its default is Python's to report.
    if (!runs_handler(remembered[s]) || !restore(s)) continue;
    restored = true;
    PyRef signal_module = PyRef::steal(PyImport_ImportModule("_signal"));
    if (signal_module) {
      drop_python_handler(signal_module.get(), s);
    } else {
      PyErr_Clear();
    }
  }
  if (restored && !warned.exchange(true)) {
    std::fprintf(stderr,
                 "xanpy: Python replaced the JVM's handler of SIGSEGV, SIGBUS, SIGFPE, SIGILL or "
                 "SIGQUIT (native code loaded in the call?); it was put back at the end of the call\n");
  }
}

}  // namespace xanpy
