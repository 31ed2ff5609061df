// SPDX-License-Identifier: Apache-2.0
#include <dlfcn.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "host/bootstrap.h"
#include "host/call_gate.h"
#include "host/child_processes.h"
#include "host/crash_handlers.h"
#include "host/embedding.h"
#include "host/interpreter_pool.h"
#include "host/module_cache.h"
#include "host/python_error.h"
#include "host/restart_hazard.h"
#include "host/start_check.h"
#include "host/stop_note.h"
#include "host/trace.h"
#include "host/virtual_env.h"
#include "py/py_ref.h"
#include "py/thread_state.h"
#include "xanpy.h"

namespace xanpy {
namespace {

// The JVM loads this library with local symbol scope, so libpython's symbols
// are invisible to extension modules that do not link libpython themselves
// (manylinux wheels, and the stdlib's own from 3.8 on). Re-open the libpython
// that is actually loaded with global scope. The handle is kept on purpose.
void promote_libpython_to_global_scope() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&Py_InitializeEx), &info) == 0 || info.dli_fname == nullptr) {
    return;
  }
  dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
}

// Whether the calling thread holds the interpreter lock, judged from the
// thread states themselves: its own registered state is the current one.
// (PyGILState_Check answers 1 on every thread once a sub-interpreter existed.)
bool this_thread_holds_lock() {
  PyThreadState* mine = PyGILState_GetThisThreadState();
  return mine != nullptr && mine == current_thread_state();
}

#if PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030D0000
// From 3.9 to 3.12, threading's shutdown waits for the lock of each non-daemon
// thread, its main (starting) thread's included, and releases that one itself
// only when it runs on the main thread; otherwise the lock goes only with the
// main thread's state, which the waiting finalisation never reaches: a stop
// from another thread hangs. Release it here, as 3.7, 3.8 and 3.13 do on
// whichever thread stops; other non-daemon threads are still waited for.
// The calling thread holds the interpreter lock.
void release_main_thread_for_shutdown() {
  static const char* const source =
      "import sys\n"
      "threading = sys.modules.get('threading')\n"
      "if threading is not None:\n"
      "    main = threading.main_thread()\n"
      "    lock = main._tstate_lock\n"
      "    if main.ident != threading.get_ident() and lock is not None and lock.locked():\n"
      "        lock.release()\n";
  // A namespace of its own, so that __main__ gains no names.
  PyRef globals = PyRef::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) {
    print_python_error();
    return;
  }
  PyRef result =
      PyRef::steal(PyRun_String(source, Py_file_input, globals.get(), globals.get()));
  if (!result) print_python_error();
}
#endif

#if PY_VERSION_HEX >= 0x030D0000
// The thread state the start made on the starting thread: the interpreter's
// main one. Lifecycle lock.
PyThreadState* main_thread_state = nullptr;

// From 3.13 on, finalising from a thread other than the starting one goes on
// with the main thread state while deleting, with all others, the one that
// is current on the calling thread, and then uses that one: a use after free
// that crashes the process. Make the main thread state the current one, as
// 3.13 does itself when the starting thread finalises. The calling thread
// holds the interpreter lock; the starting thread is outside Python (no call
// is in flight), and its state dies with the interpreter anyway.
void finalise_on_the_main_thread_state() {
  if (main_thread_state != nullptr && current_thread_state() != main_thread_state) {
    PyThreadState_Swap(main_thread_state);
  }
}
#endif

// Serialises every start and stop in the process: a service's pool threads
// may all try to start at once.
std::mutex& lifecycle_mutex() {
  static std::mutex* const mutex = new std::mutex();  // outlives static destruction
  return *mutex;
}

// Takes the lifecycle lock. A thread inside a guarded call does not wait for
// it while another thread's stop is under way, since that stop waits for this
// very call to leave: the lock comes back unlocked then.
std::unique_lock<std::mutex> lock_lifecycle() {
  std::unique_lock<std::mutex> lock(lifecycle_mutex(), std::defer_lock);
  if (!this_thread_in_call_or_callback()) {
    lock.lock();
    return lock;
  }
  // Whoever holds it now is a start that finds the interpreter running, or a
  // stop about to refuse calls: either lets go or says so at once.
  while (!lock.try_lock()) {
    if (stop_under_way()) return lock;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return lock;
}

// Imports _signal (signal's native part) now, while the JVM's dispositions are
// remembered: its first import installs a SIGINT handler wherever SIGINT had
// the default one (`java -Xrs`), and restore_signal_dispositions takes that
// back. The lock is held.
void import_signal() {
  PyRef signal = PyRef::steal(PyImport_ImportModule("_signal"));
  if (!signal) print_python_error();
}

// Imports threading on the starting thread, so that threading's idea of the
// main thread is this one and not a short-lived caller's. The lock is held.
void import_threading() {
  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  if (!threading) print_python_error();
}

}  // namespace
}  // namespace xanpy

int32_t py_initialize() {
  xanpy::trace("py_initialize");
  const std::unique_lock<std::mutex> lifecycle = xanpy::lock_lifecycle();
  // Running already (a stop that waits for this thread's call included): no
  // thread here may run Python without the lock, so touch nothing and report
  // it as running.
  if (!lifecycle.owns_lock() || Py_IsInitialized()) return 1;

  xanpy::clear_start_failure();
  xanpy::mark_starting();
  // CPython aborts the process where its start fails this way: refuse first.
  const std::string problem = xanpy::start_problem();
  if (!problem.empty()) {
    xanpy::record_start_failure(problem);
    xanpy::refuse_calls();
    return 0;
  }
  if (!xanpy::apply_virtual_environment()) {
    xanpy::refuse_calls();
    return 0;
  }
  xanpy::promote_libpython_to_global_scope();
  xanpy::remember_signal_dispositions();
  xanpy::keep_python_off_crash_handlers();
  xanpy::reset_jvm_signals_in_forked_children();
  xanpy::set_python_locale();
  const stack_t signal_stack = xanpy::signal_stack();
  // The JVM owns the process's signals: no Python signal handlers.
  Py_InitializeEx(0);
  xanpy::restore_signal_stack(signal_stack);
  if (!Py_IsInitialized()) {
    xanpy::record_start_failure("Py_InitializeEx left the interpreter unstarted");
    xanpy::restore_jvm_locale();
    xanpy::refuse_calls();
    return 0;
  }

  xanpy::run_bootstrap();
  xanpy::import_threading();
  xanpy::import_signal();
  xanpy::restore_signal_dispositions();
  xanpy::watch_signal_functions();
  xanpy::set_sys_executable();
  xanpy::set_sys_argv();
  xanpy::prefer_spawn_for_multiprocessing();
#if PY_VERSION_HEX < 0x03090000
  // From 3.9 on the lock always exists and these are deprecated no-ops.
  PyEval_InitThreads();
  if (!PyEval_ThreadsInitialized()) {
    xanpy::record_start_failure("the interpreter lock could not be made");
    xanpy::refuse_calls();
    return 0;
  }
#endif
#if PY_VERSION_HEX >= 0x030D0000
  xanpy::main_thread_state = PyThreadState_Get();
#endif
  // Detach (not destroy) this thread's state: it stays registered to this
  // thread, so PyGILState_Ensure here reuses it.
  PyEval_ReleaseThread(PyThreadState_Get());
  xanpy::open_calls();
  return 1;
}

int32_t py_isInitialized() { return Py_IsInitialized(); }

int32_t py_finalize() {
  xanpy::trace("py_finalize");
  const std::unique_lock<std::mutex> lifecycle = xanpy::lock_lifecycle();
  // Another thread's stop waits for this thread's call: it stops the
  // interpreter once the call has left.
  if (!lifecycle.owns_lock()) return 0;
  if (!Py_IsInitialized()) return 0;
  // Finalising under the frames of the thread's own call (Java code that a
  // conversion runs, say) would pull the interpreter from under them.
  if (xanpy::this_thread_in_call_or_callback() || xanpy::in_pooled_call()) {
    std::fprintf(stderr, "py_finalize: refused inside a call into Python on this thread\n");
    return -2;
  }
  // The interpreter pool goes first, after its calls in flight; a stop from
  // inside one of them stops nothing.
  if (!xanpy::stop_pool()) return 0;
  const bool held = xanpy::this_thread_holds_lock();
  // Calls in flight finish first; new ones are refused from here on.
  xanpy::close_calls_and_wait(held);
  // Finalising ends every thread state, so `gil` is released only when the
  // interpreter stays.
  const PyGILState_STATE gil = held ? PyGILState_LOCKED : PyGILState_Ensure();
  const std::string hazard = xanpy::restart_hazard();
  if (!hazard.empty()) {
    // Finalising now would crash this process on the next start (or in the
    // finalisation itself): the interpreter stays, and so do its modules.
    xanpy::note_interpreter_kept(hazard);
    // A caller that held the lock does not release it after a stop: do it
    // here, unless its guarded call's py_leaveCall will.
    if (held) {
      if (!xanpy::this_thread_in_call()) PyEval_SaveThread();
    } else {
      PyGILState_Release(gil);
    }
    xanpy::open_calls();
    return 0;
  }
#if PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030D0000
  xanpy::release_main_thread_for_shutdown();
#endif
  xanpy::drop_python_signal_handlers();
#if PY_VERSION_HEX >= 0x030D0000
  xanpy::finalise_on_the_main_thread_state();
#endif
  const int status = Py_FinalizeEx();
#if PY_VERSION_HEX >= 0x030D0000
  xanpy::main_thread_state = nullptr;
#endif
  // Its modules died with the interpreter; a new one must import afresh.
  xanpy::forget_cached_modules();
  xanpy::end_generation();
  xanpy::restore_signal_dispositions();
  xanpy::restore_jvm_locale();
  return status;
}

jint JNICALL Java_tovi_xan_model_common_Environment_jniInit(JNIEnv*, jclass) {
  return py_initialize();
}

jint JNICALL Java_tovi_xan_model_common_Environment_jniIsInit(JNIEnv*, jclass) {
  return py_isInitialized();
}

jint JNICALL Java_tovi_xan_model_common_Environment_jniRelease(JNIEnv*, jclass) {
  return py_finalize();
}
