// SPDX-License-Identifier: Apache-2.0
// xanpy: embeds CPython in a Java process and converts values through JNI.
//
// Load the library with System.loadLibrary("xanpy"). Start the interpreter once
// (py_initialize or Environment.jniInit), call into Python from any Java thread
// inside the call guard (py_enterCall / py_leaveCall, or xanpy::PyCall), stop
// it once (py_finalize or Environment.jniRelease).
//
// Every function below except the lifecycle, call guard and trace ones must be
// called by a thread that holds the interpreter lock while the interpreter runs.
#ifndef XANPY_H
#define XANPY_H

#include <Python.h>
#include <jni.h>

#include "xanpy_version.h"  // XANPY_VERSION; checks that Python.h is the right one

#include <cstddef>
#include <cstdint>
#include <string>

#define XANPY_API extern "C" __attribute__((visibility("default")))

// ---- Interpreter lifecycle: no lock needed. Starts and stops are serialised
// inside the library; a service should still start once and stop once.

// Starts the interpreter and appends $XAN_PKGS (unless unset or empty) to
// sys.path. Returns 1 when it runs with the interpreter lock held by no
// thread, 0 when the start failed. Returns 1 at once, touching nothing, when
// an interpreter already runs (also when called from inside a guarded call
// that another thread's stop waits for); concurrent starts start one
// interpreter. Python sees what a plain python sees: locale categories other
// than LC_CTYPE at "C", sys.executable the python binary of the loaded
// libpython. Python changes no signal disposition the process had, nor the
// starting thread's alternate signal stack.
// In a virtual environment (py_setVirtualEnvironment, else $XANPY_VIRTUAL_ENV)
// it runs as that venv's bin/python; returns 0, with a line on stderr, when
// that one cannot serve (any more) or differs from the process's first start's.
XANPY_API int32_t py_initialize();

// Returns 1 while the interpreter runs, else 0. Any thread, lock or not.
XANPY_API int32_t py_isInitialized();

// Stops the interpreter, taking the lock first when the calling thread lacks
// it. Guarded calls in flight finish first (the lock is given up meanwhile),
// and so do Python's non-daemon threads, as at a python's exit; new guarded
// calls are refused from the start of the stop. Returns 0 (also when nothing
// ran), or -1 when flushing output failed. A caller that held the lock must
// not release it afterwards; a guarded call's py_leaveCall does what is left.
// Called from inside a guarded call while another thread's stop waits for
// that call, returns 0 at once: that stop goes on when the call leaves.
// Called from inside a guarded call (or one on the interpreter pool) of the
// calling thread otherwise, stops nothing and returns -2, with one line on
// stderr: the call's own frames still run on the interpreter.
// When finalising would make a later start crash the process (Python daemon
// threads still running, or an extension module from outside the standard
// library imported that does not declare support for several interpreters:
// numpy, Cython-built modules, most compiled wheels), the interpreter keeps
// running instead, with its modules; one line on stderr says why, naming
// them, the result is 0, py_isInitialized stays 1 and calls are let in again.
// A running interpreter pool (the Java API's) stops first, after its calls in
// flight.
XANPY_API int32_t py_finalize();

// Chooses the virtual environment the starts run in: a directory made by
// `python -m venv` with the embedded CPython (`length` bytes at `path`,
// relative to the working directory unless absolute). The interpreter then
// runs as its bin/python does: sys.executable, sys.prefix and sys.exec_prefix
// name the venv, its site-packages (and what their .pth files add) are on
// sys.path, the base installation's are not unless pyvenv.cfg says
// include-system-site-packages = true. A null `path` or zero `length` goes
// back to the default: $XANPY_VIRTUAL_ENV (unset or empty: none).
// CPython keeps the paths of the process's first start through every later
// start: after the first start only that same choice (venv or none) is taken.
// Returns 1 when chosen; else the earlier choice stays, and the one-line
// reason goes into `why` (NUL-terminated, cut to `why_size` bytes) when `why`
// is not null, else to stderr. Returns 0 when the directory cannot serve: no
// pyvenv.cfg, for another Python version (pyvenv.cfg `version`,
// lib/pythonX.Y), no bin/python, or made by another CPython installation;
// -1 when the process cannot take the choice now: the interpreter runs, or the
// choice differs from the first start's. Any thread, no lock needed.
XANPY_API int32_t py_setVirtualEnvironment(const char* path, size_t length, char* why,
                                           size_t why_size);

// The same three as natives of tovi.xan.model.common.Environment (static int
// methods); both JNI arguments are ignored.
XANPY_API jint JNICALL Java_tovi_xan_model_common_Environment_jniInit(JNIEnv* env, jclass cls);
XANPY_API jint JNICALL Java_tovi_xan_model_common_Environment_jniIsInit(JNIEnv* env, jclass cls);
XANPY_API jint JNICALL Java_tovi_xan_model_common_Environment_jniRelease(JNIEnv* env, jclass cls);

// ---- Call guard: how native code enters Python. Any thread, no lock held.

// Enters Python for one call: waits out a start under way, then, when the
// interpreter runs and no stop has begun, takes the interpreter lock for the
// calling thread and counts the call in flight, so that a stop waits for it.
// Returns a non-zero token to hand to py_leaveCall on the same thread, or 0
// (nothing taken) when no interpreter runs, a stop is under way, or the thread
// is inside a call on the interpreter pool (the Java API's). Calls nest
// (a nested call is refused, too, once a stop has begun). The thread keeps one
// Python thread state for its life (until it ends or the interpreter stops),
// so repeated calls cost no thread-state set-up. Takes no lock of its own:
// an atomic operation on the way in and one on the way out.
XANPY_API int32_t py_enterCall();

// Leaves the call that `token` (from py_enterCall on this thread) entered:
// puts the JVM's handler of SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGQUIT back
// where Python replaced it during the call (one line on stderr the first
// time), gives the interpreter lock back and lets a waiting stop go on. The
// handlers are looked at when faulthandler.enable/register or signal.signal
// ran, or a shared library was loaded, since the last look; native code
// loaded earlier that sets a handler later is not seen. A zero token, or one
// whose interpreter this thread stopped inside the call, does nothing.
XANPY_API void py_leaveCall(int32_t token);

// ---- Console trace lines ("py_initialize", the module cache's lines).

// Turns them on (non-zero) or off for the whole process. Until called, the
// environment decides: XANPY_TRACE=0 (or off, false, no) turns them off;
// they are on otherwise. Any thread.
XANPY_API void py_setTrace(int32_t on);

// 1 while trace lines are written, else 0. Any thread.
XANPY_API int32_t py_getTrace();

// ---- Module loader: the calling thread holds the interpreter lock.

// Returns the module named `module_name` (its whole byte string is the cache
// key), imported on first request and cached for the life of this interpreter.
// Borrowed reference; nullptr when the import failed (the error is printed to
// sys.stderr and cleared; no entry is left). Every cache miss appends
// $XAN_PKGS to sys.path again. The caller must share this library's
// std::string ABI.
XANPY_API PyObject* create_py_module(std::string module_name);

// Returns the module named by the `length` bytes (UTF-8) at `name`, cached or
// newly imported into the same cache as create_py_module, with the same trace
// lines. Borrowed reference; nullptr with the import's Python error left set
// for the caller (nothing printed, no entry left) when the import fails. Does
// not touch sys.path: the start set it.
XANPY_API PyObject* py_importModule(const char* name, size_t length);

// ---- Java -> Python: the calling thread holds the interpreter lock; env is its own.

// Converts a java.util.HashMap (or a subclass) with String keys into a new
// dict. Values of kind Integer, Double, String, Boolean, Character, double[],
// int[], double[][] and int[][] convert; null values, and null rows of a
// matrix, become None; other kinds and non-String keys are left out. Returns
// a new reference, or nullptr with a Python error set: TypeError (null map, or
// not a java.util.HashMap), RuntimeError carrying the Java exception's
// toString() (the exception is cleared), MemoryError. No Java exception may be
// pending on entry.
XANPY_API PyObject* ConvertJhmapToPydict(JNIEnv* env, jobject map);

// Converts a double[][] into a new list of lists of floats; a null row becomes
// None. Returns a new reference, or nullptr with a Python error set, as above
// (TypeError: null, or not a double[][]).
XANPY_API PyObject* ConvertJdarrToPydarr(JNIEnv* env, jobjectArray matrix);

// ---- Python -> Java: the calling thread holds the interpreter lock; env is its own.

// Converts a dict (read only, borrowed) into a new java.util.HashMap local
// reference: bool -> Boolean, int -> Long (null outside 64 bits), float ->
// Double, str -> String (all of its UTF-16, surrogates included), float list
// -> Double[], list of float lists -> Double[][], dict -> HashMap, anything
// else -> null. A dict nested in itself, or more than 1000 maps deep, becomes
// null at that point; a dict reached again otherwise converts once, its map
// shared where the dict is. A list is checked for its shape before any Java
// array is made for it. Entries whose keys are not str are left out; a non-dict
// gives an empty map. Returns nullptr with the Java exception left pending
// when Java fails (e.g. OutOfMemoryError). Leaves no Python error set.
XANPY_API jobject ConvertPydictToJhmap(JNIEnv* env, PyObject* dict);

namespace xanpy {

// One call into Python for the scope of the object (py_enterCall and
// py_leaveCall). Check entered() before touching Python: false means no
// interpreter runs or a stop is under way. Stays on the thread that made it.
class PyCall {
 public:
  PyCall() noexcept : token_(py_enterCall()) {}
  ~PyCall() { py_leaveCall(token_); }
  PyCall(const PyCall&) = delete;
  PyCall& operator=(const PyCall&) = delete;

  bool entered() const noexcept { return token_ != 0; }

 private:
  int32_t token_;
};

}  // namespace xanpy

#endif  // XANPY_H
