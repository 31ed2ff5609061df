// SPDX-License-Identifier: Apache-2.0
#include "host/call_interrupt.h"

#include <Python.h>
#include <pythread.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "host/call_gate.h"
#include "py/py_ref.h"

namespace xanpy {
namespace {

// The exception class of the running main interpreter, made by
// prepare_interrupts; null until then and after the interpreter ended. The
// interpreter lock guards it.
PyObject* interrupted_class = nullptr;

// Registered with Py_AtExit: the class dies with its interpreter.
void forget_interrupted_class() { interrupted_class = nullptr; }

#if PY_VERSION_HEX >= 0x030D0000
// Where an interpreter of the pool keeps its own exception class: its state
// dict, which ends with it (no object passes between interpreters).
constexpr const char* kClassKey = "xanpy.Interrupted";

// Whether the attached thread state is of a sub-interpreter. The lock is held.
bool in_sub_interpreter() { return PyInterpreterState_Get() != PyInterpreterState_Main(); }
#endif

// The exception class of the interpreter whose lock the calling thread holds;
// borrowed, nullptr when prepare_interrupts has not made it there.
PyObject* interrupted_class_here() {
#if PY_VERSION_HEX >= 0x030D0000
  if (in_sub_interpreter()) {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    return dict != nullptr ? PyDict_GetItemString(dict, kClassKey) : nullptr;
  }
#endif
  return interrupted_class;
}

// One thread inside time.sleep. Lives on that thread's stack while it sleeps.
struct Sleeper {
  std::mutex mutex;
  std::condition_variable woken_up;
  bool woken = false;  // guarded by mutex
};

// The sleeping threads by Python thread id. Never destroyed: threads may
// sleep while the process exits.
struct Sleepers {
  std::mutex mutex;
  std::unordered_map<unsigned long, Sleeper*> by_thread;
};

Sleepers& sleepers() {
  static Sleepers* const instance = new Sleepers();
  return *instance;
}

// Wakes the thread `thread_id` if it sleeps in time.sleep. Any thread.
void wake_sleeper(unsigned long thread_id) {
  Sleepers& all = sleepers();
  std::lock_guard<std::mutex> lock(all.mutex);
  const auto found = all.by_thread.find(thread_id);
  if (found == all.by_thread.end()) return;
  Sleeper& sleeper = *found->second;
  {
    std::lock_guard<std::mutex> sleeping(sleeper.mutex);
    sleeper.woken = true;
  }
  sleeper.woken_up.notify_one();
}

// Registers the calling thread as `sleeper` for the scope of the object.
class SleepRegistration {
 public:
  SleepRegistration(unsigned long thread_id, Sleeper* sleeper) : thread_id_(thread_id) {
    Sleepers& all = sleepers();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.by_thread[thread_id_] = sleeper;
  }
  ~SleepRegistration() {
    Sleepers& all = sleepers();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.by_thread.erase(thread_id_);
  }
  SleepRegistration(const SleepRegistration&) = delete;
  SleepRegistration& operator=(const SleepRegistration&) = delete;

 private:
  unsigned long thread_id_;
};

// time.sleep(seconds), woken early by interrupt_python_thread: the interrupt
// is then raised by the caller's next bytecode. Same argument checks as the
// standard one. The calling thread holds the interpreter lock.
PyObject* interruptible_sleep(PyObject*, PyObject* arg) {
  const double seconds = PyFloat_AsDouble(arg);
  if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
  if (std::isnan(seconds)) {
    PyErr_SetString(PyExc_ValueError, "Invalid value NaN (not a number)");
    return nullptr;
  }
  if (seconds < 0) {
    PyErr_SetString(PyExc_ValueError, "sleep length must be non-negative");
    return nullptr;
  }
  if (seconds > 9.2e9) {  // the standard one's limit: 2**63 ns
    PyErr_SetString(PyExc_OverflowError, "timestamp too large to convert to C _PyTime_t");
    return nullptr;
  }
  PyThreadState* state = PyThreadState_Get();
  Sleeper sleeper;
  {
    SleepRegistration registration(python_thread_id(), &sleeper);
    // An interrupt sent before the registration is pending already: no sleep.
    if (state->async_exc != nullptr) Py_RETURN_NONE;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    Py_BEGIN_ALLOW_THREADS
    {
      // Given up before the interpreter lock is taken back: an interrupter holds that lock
      // while it takes this one to wake the sleep.
      std::unique_lock<std::mutex> lock(sleeper.mutex);
      sleeper.woken_up.wait_until(lock, deadline, [&sleeper] { return sleeper.woken; });
    }
    Py_END_ALLOW_THREADS
  }
  if (PyErr_CheckSignals() != 0) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef sleep_definition = {
    "sleep", interruptible_sleep, METH_O,
    "sleep(seconds)\n\nDelay execution for a given number of seconds. The argument may be\n"
    "a floating point number for subsecond precision. An interrupt of the\n"
    "Java caller ends the sleep early."};

// Whether `function` is this file's time.sleep.
bool is_interruptible_sleep(PyObject* function) {
  return PyCFunction_Check(function) &&
         PyCFunction_GET_FUNCTION(function) == reinterpret_cast<PyCFunction>(interruptible_sleep);
}

// Puts the interruptible sleep in place of time.sleep. False with the Python
// error set. The lock is held.
bool replace_time_sleep() {
  PyRef time = PyRef::steal(PyImport_ImportModule("time"));
  if (!time) return false;
  PyRef current = PyRef::steal(PyObject_GetAttrString(time.get(), "sleep"));
  if (!current) return false;
  if (is_interruptible_sleep(current.get())) return true;
  PyRef module_name = PyRef::steal(PyUnicode_FromString("time"));
  if (!module_name) return false;
  PyRef sleep = PyRef::steal(PyCFunction_NewEx(&sleep_definition, nullptr, module_name.get()));
  return sleep && PyObject_SetAttrString(time.get(), "sleep", sleep.get()) == 0;
}

// The code of threading.Condition.wait, or null when threading was never
// imported (then no thread waits there). Borrowed from threading's class,
// which outlives the call. The lock is held.
PyObject* condition_wait_code() {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  PyObject* threading = PyDict_GetItemString(modules, "threading");  // borrowed
  if (threading == nullptr) return nullptr;
  PyRef condition = PyRef::steal(PyObject_GetAttrString(threading, "Condition"));
  PyRef wait = condition ? PyRef::steal(PyObject_GetAttrString(condition.get(), "wait")) : PyRef();
  PyRef code = wait ? PyRef::steal(PyObject_GetAttrString(wait.get(), "__code__")) : PyRef();
  if (!code) PyErr_Clear();
  return code.get();  // kept alive by the function
}

// The frame of the Python code that the thread `thread_id` runs in the
// interpreter whose lock the calling thread holds; empty when none (no error
// left set). That thread waits for the lock, so its frames stand still. Only
// that interpreter's thread states are looked at: sys._current_frames()
// makes frame objects for the threads of every interpreter, including those
// of the pool that run meanwhile under locks of their own.
PyRef frame_of(unsigned long thread_id) {
#if PY_VERSION_HEX >= 0x03090000
  for (PyThreadState* state = PyInterpreterState_ThreadHead(PyInterpreterState_Get());
       state != nullptr; state = PyThreadState_Next(state)) {
    if (state->thread_id == thread_id) {
      return PyRef::steal(reinterpret_cast<PyObject*>(PyThreadState_GetFrame(state)));
    }
  }
  return PyRef();
#else
  PyObject* current_frames = PySys_GetObject("_current_frames");  // borrowed
  if (current_frames == nullptr) return PyRef();
  PyRef frames = PyRef::steal(PyObject_CallObject(current_frames, nullptr));
  PyRef id = PyRef::steal(PyLong_FromUnsignedLong(thread_id));
  PyObject* frame = frames && id ? PyDict_GetItem(frames.get(), id.get()) : nullptr;  // borrowed
  if (frame == nullptr) PyErr_Clear();
  return PyRef::borrow(frame);
#endif
}

// When the thread `thread_id` waits in threading.Condition.wait (Event.wait,
// Queue.get, Semaphore.acquire and the like wait there), wakes it as a
// notify() would: its waiter lock is taken off the condition's list and
// released, so that the interrupt is raised as soon as its acquire returns,
// before the wait counts itself notified; the wait's own clean-up then
// takes the condition's lock back as after any wake-up. A lock waited for
// directly (Lock.acquire()) is the caller's and is left alone. The lock is held.
void wake_condition_wait(unsigned long thread_id) {
  PyObject* code = condition_wait_code();
  if (code == nullptr) return;
  PyRef frame = frame_of(thread_id);
  PyRef frame_code = frame ? PyRef::steal(PyObject_GetAttrString(frame.get(), "f_code")) : PyRef();
  if (!frame_code || frame_code.get() != code) {
    PyErr_Clear();
    return;
  }
  PyRef locals = PyRef::steal(PyObject_GetAttrString(frame.get(), "f_locals"));
  PyRef waiter = locals ? PyRef::steal(PyMapping_GetItemString(locals.get(), "waiter")) : PyRef();
  PyRef condition = locals ? PyRef::steal(PyMapping_GetItemString(locals.get(), "self")) : PyRef();
  PyRef waiters =
      condition ? PyRef::steal(PyObject_GetAttrString(condition.get(), "_waiters")) : PyRef();
  if (!waiter || !waiters) {
    PyErr_Clear();
    return;
  }
  // Still listed: no notify() has released it yet.
  PyRef removed = PyRef::steal(PyObject_CallMethod(waiters.get(), "remove", "O", waiter.get()));
  if (removed) removed = PyRef::steal(PyObject_CallMethod(waiter.get(), "release", nullptr));
  PyErr_Clear();
}

#if PY_VERSION_HEX < 0x030C0000
// Before 3.12 a thread state that _thread.start_new_thread made for a thread
// not running yet carries the id of the thread that started it, and
// PyThreadState_SetAsyncExc sets the exception on the first state of that id
// only, which may be that one: the new thread would raise it at its first
// bytecode and the call would not see it. Such a state is the only one not
// noted for its thread yet (gilstate_counter 0). Its thread takes its own id
// without the interpreter lock, at any moment, so they are listed before
// PyThreadState_SetAsyncExc runs: none can be added while the lock is held.
struct UnstartedStates {
  static constexpr int kMost = 16;
  PyThreadState* states[kMost];
  int count = 0;
};

// The states of thread `thread_id` whose threads have not started (up to
// kMost). The caller holds the interpreter lock.
UnstartedStates unstarted_states(unsigned long thread_id) {
  UnstartedStates found;
  for (PyThreadState* state = PyInterpreterState_ThreadHead(PyThreadState_Get()->interp);
       state != nullptr && found.count < UnstartedStates::kMost; state = PyThreadState_Next(state)) {
    if (state->thread_id == thread_id && state->gilstate_counter == 0) {
      found.states[found.count++] = state;
    }
  }
  return found;
}

// Gives `raised` (nullptr: none) to every running state of thread
// `thread_id`, and none to `unstarted` or any other unstarted state of that
// id. The caller holds the interpreter lock (no state ends meanwhile).
void set_on_running_states(unsigned long thread_id, PyObject* raised,
                           const UnstartedStates& unstarted) {
  for (int i = 0; i < unstarted.count; ++i) Py_CLEAR(unstarted.states[i]->async_exc);
  for (PyThreadState* state = PyInterpreterState_ThreadHead(PyThreadState_Get()->interp);
       state != nullptr; state = PyThreadState_Next(state)) {
    if (state->thread_id != thread_id) continue;
    PyObject* wanted = state->gilstate_counter != 0 ? raised : nullptr;
    Py_XINCREF(wanted);
    Py_XSETREF(state->async_exc, wanted);
  }
}
#endif

}  // namespace

unsigned long python_thread_id() { return PyThread_get_thread_ident(); }

bool prepare_interrupts() {
  if (interrupted_class_here() == nullptr) {
    PyRef made = PyRef::steal(PyErr_NewExceptionWithDoc(
        "xanpy.Interrupted",
        "Raised in Python code whose Java caller was interrupted, or whose deadline passed.",
        PyExc_KeyboardInterrupt, nullptr));
    if (!made) return false;
#if PY_VERSION_HEX >= 0x030D0000
    if (in_sub_interpreter()) {
      PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
      if (dict == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the interpreter has no state dict");
        return false;
      }
      if (PyDict_SetItemString(dict, kClassKey, made.get()) != 0) return false;
      return replace_time_sleep();
    }
#endif
    if (Py_AtExit(&forget_interrupted_class) != 0) {
      PyErr_SetString(PyExc_RuntimeError, "no room for another Py_AtExit function");
      return false;
    }
    interrupted_class = made.release();  // the interpreter's until it ends
  }
  return replace_time_sleep();
}

void send_interrupt(unsigned long thread_id) {
  PyObject* found = interrupted_class_here();
  PyObject* raised = found != nullptr ? found : PyExc_KeyboardInterrupt;
#if PY_VERSION_HEX < 0x030C0000
  const UnstartedStates unstarted = unstarted_states(thread_id);
#endif
  const int reached = PyThreadState_SetAsyncExc(thread_id, raised);  // also signals the loop
#if PY_VERSION_HEX < 0x030C0000
  if (reached > 0) set_on_running_states(thread_id, raised, unstarted);
#endif
  if (reached > 0) {
    wake_sleeper(thread_id);
    wake_condition_wait(thread_id);
  }
}

namespace {

// A service call (enter_service_call) holding the main interpreter's lock for
// the scope of the object; check entered() first: false when no interpreter
// runs or a stop no longer waits, and nothing is then held. Any thread but
// one inside a call on the interpreter pool; stays on the thread that made it.
class ServiceCall {
 public:
  ServiceCall() : entered_(enter_service_call()) {
    if (entered_) gil_ = PyGILState_Ensure();
  }
  ~ServiceCall() {
    if (!entered_) return;
    PyGILState_Release(gil_);
    leave_service_call();
  }
  ServiceCall(const ServiceCall&) = delete;
  ServiceCall& operator=(const ServiceCall&) = delete;

  bool entered() const { return entered_; }

 private:
  bool entered_;
  PyGILState_STATE gil_{};
};

}  // namespace

int interrupt_python_thread(unsigned long thread_id, bool (*claim)(void* context),
                            void* context) {
  const ServiceCall service;
  if (!service.entered()) return -1;
  const bool claimed = claim(context);
  if (claimed) send_interrupt(thread_id);
  return claimed ? 1 : 0;
}

void drop_python_interrupt(unsigned long thread_id) {
  const ServiceCall service;
  if (!service.entered()) return;
  PyThreadState_SetAsyncExc(thread_id, nullptr);
#if PY_VERSION_HEX < 0x030C0000
  set_on_running_states(thread_id, nullptr, UnstartedStates());
#endif
}

}  // namespace xanpy
