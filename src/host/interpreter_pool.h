// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_HOST_INTERPRETER_POOL_H
#define XANPY_HOST_INTERPRETER_POOL_H

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "py/detached_thread_state.h"

namespace xanpy {

// A pool of interpreters beside the main one, each with a lock of its own
// (CPython 3.13, release builds), so that calls on different interpreters run
// in parallel. Each interpreter serves one call at a time; no Python object
// passes from one to another. Elsewhere no pool can start (3.12 has the
// locks, but its sub-interpreters crash on common standard modules).
//
// start_pool, stop_pool, pool_size, in_pooled_call and PooledCall may be
// used by any thread, with or without an interpreter lock: a lock the caller
// holds is given up while they wait or work in another interpreter, and is
// held again on return. Inside a PooledCall the thread must not take the main
// interpreter's lock (PyGILState_Ensure aborts there; py_enterCall refuses).

// Starts `count` (>= 1) interpreters while the main interpreter runs, each
// with its own lock and object allocator, refusing extension modules that
// cannot live in several interpreters, allowing threads but no daemon threads,
// fork or exec; each appends $XAN_PKGS (unless unset or empty) and then
// `module_dirs` to its sys.path, once; datetime uses its Python
// implementation there. Returns true when all run. Returns false with *error
// set, and nothing left running, when count < 1, the CPython is not a
// release build of 3.13 (the message ends "use interpreters = 1"), no
// interpreter runs or a stop is under way, a pool runs already, or an
// interpreter failed to start. Starts and stops of the pool are serialised.
bool start_pool(int count, const std::vector<std::string>& module_dirs, std::string* error);

// Stops the pool: refuses new calls from its start, waits for the calls in
// flight on every interpreter, then ends each interpreter (its non-daemon
// Python threads are waited for), dropping what pool_import and
// pool_attribute cached. Returns true when no pool runs on return (also when
// none ran). Returns false, changing nothing and writing one line on stderr,
// when the calling thread is inside a PooledCall (its own call could never
// finish). py_finalize calls it first.
bool stop_pool();

// Stops the pool as stop_pool does when no call is in flight on it (calls an
// earlier user of the pool left running may still be); returns true when no
// pool runs on return. False, changing nothing, while calls are in flight.
bool stop_idle_pool();

// The number of interpreters of the running pool; 0 when none runs or a stop
// is under way.
int pool_size();

// Whether the calling thread is inside an entered PooledCall.
bool in_pooled_call() noexcept;

// The interpreter that the calling thread's entered PooledCall holds, 0 to
// pool_size() - 1; -1 outside one.
int held_interpreter() noexcept;

// One call on an interpreter of the pool for the scope of the object. Check
// entered() before touching Python: false means no pool runs, a stop is under
// way, or no thread state could be made; nothing is then held. Entered, the
// calling thread holds that interpreter, its lock and its thread state until
// the object ends; it stays on the thread that made it.
// A thread gets the interpreter of its previous call when that one is free,
// else any free one (one where it has a thread state first); it waits while
// all are busy. While others wait, a thread calling back to back keeps its
// interpreter for turns of 250 us, each ending with a hand-over to the caller
// that has waited longest. Each thread keeps one thread state per interpreter it used
// until it ends or the pool stops. A PooledCall made while the thread is
// inside another one nests: it uses the same interpreter (refused once a stop
// began, like any new call).
class PooledCall {
 public:
  PooledCall();
  // A call on interpreter `wanted` of the pool (waiting while it is busy), or
  // on any for -1. Nested in a call on another interpreter, or with no such
  // interpreter, it is refused.
  explicit PooledCall(int wanted);
  ~PooledCall();
  PooledCall(const PooledCall&) = delete;
  PooledCall& operator=(const PooledCall&) = delete;

  bool entered() const noexcept { return index_ >= 0; }
  // Which interpreter serves the call, 0 to pool_size() - 1; -1 when not entered.
  int interpreter_index() const noexcept { return index_; }

 private:
  // The thread state attached before the call, given up for its duration
  // (destroyed after the destructor's body: attached again last).
  std::optional<DetachedThreadState> before_;
  // The thread's PyGILState state when the call began: CPython may unregister
  // it meanwhile (importing an extension module in a sub-interpreter does).
  PyThreadState* registered_ = nullptr;
  int index_ = -1;
  bool outermost_ = false;  // took the interpreter (else nested in a call that did)
};

// Returns the module named by the `length` bytes (UTF-8) at `name`, imported
// in the interpreter that the calling thread's PooledCall holds on first
// request and cached there until the pool stops. Borrowed; nullptr with the
// import's error left set (no entry left). When an extension module that
// cannot load in a sub-interpreter (e.g. numpy's) made the import fail, the
// error is an ImportError that names both modules and says to use one
// interpreter, the original error as its __cause__. The calling thread is
// inside an entered PooledCall.
PyObject* pool_import(const char* name, size_t length);

// Returns attribute `attribute` (`attribute_length` bytes, UTF-8) of the
// module that pool_import(module, module_length) gives, looked up once per
// interpreter and cached there until the pool stops. Borrowed; nullptr with
// the Python error left set, *import_failed telling whether the import failed
// (true) or the lookup (false). Same thread and call as pool_import.
PyObject* pool_attribute(const char* module, size_t module_length, const char* attribute,
                         size_t attribute_length, bool* import_failed);

// Runs work(context) on the calling thread inside interpreter `index` of the
// pool, with that interpreter's lock and a thread state made for the visit
// (deleted after it), whether or not a call holds the interpreter: it waits
// for the lock as long as the holder keeps it. A stop of the pool waits for
// the visit. Returns false without running `work` when no pool runs, a stop
// began, there is no interpreter `index`, no thread state could be made, or
// the calling thread is inside a PooledCall. A lock the caller holds is given
// up meanwhile. For work a call's holder cannot do itself (an interrupt).
bool visit_pool_interpreter(int index, void (*work)(void* context), void* context);

}  // namespace xanpy

#endif  // XANPY_HOST_INTERPRETER_POOL_H
