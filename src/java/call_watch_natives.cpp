// SPDX-License-Identifier: Apache-2.0
// Natives of tovi.xan.python.CallWatch: what the Java API's interrupts,
// deadlines and bounded stops need from the interpreter and the call guard.
#include <Python.h>
#include <jni.h>

#include "host/call_gate.h"
#include "host/call_interrupt.h"
#include "host/interpreter_pool.h"
#include "host/pool_interrupt.h"
#include "host/python_error.h"
#include "java/runtime_epoch.h"
#include "xanpy.h"

#define XANPY_NATIVE extern "C" JNIEXPORT

// CallWatch.pythonThreadId(): the calling thread's id in Python's thread states.
XANPY_NATIVE jlong JNICALL Java_tovi_xan_python_CallWatch_pythonThreadId(JNIEnv*, jclass) {
  return static_cast<jlong>(xanpy::python_thread_id());
}

namespace {

// CallWatch.claim(running, state) for one interrupt.
struct Claim {
  JNIEnv* env;
  jclass watch;
  jobject running;
  jlong state;
};

// Whether CallWatch.claim took the call; a Java exception it threw stays
// pending for the watcher. The interpreter lock is held.
bool claim_call(void* context) {
  const Claim& claim = *static_cast<const Claim*>(context);
  JNIEnv* env = claim.env;
  const jmethodID method =
      env->GetStaticMethodID(claim.watch, "claim", "(Ltovi/xan/python/CallWatch$Running;J)Z");
  if (method == nullptr) return false;
  const jboolean claimed =
      env->CallStaticBooleanMethod(claim.watch, method, claim.running, claim.state);
  return !env->ExceptionCheck() && claimed == JNI_TRUE;
}

}  // namespace

// CallWatch.interrupt(running, id, state): under the interpreter lock, when
// CallWatch.claim(running, state) claims the call, sends an interrupt to the
// Python thread `id`. 1 when claimed, 0 when not, -1 when no interpreter runs
// or a stop no longer lets it in.
XANPY_NATIVE jint JNICALL Java_tovi_xan_python_CallWatch_interrupt(JNIEnv* env, jclass watch,
                                                                  jobject running, jlong id,
                                                                  jlong state) {
  Claim claim{env, watch, running, state};
  return xanpy::interrupt_python_thread(static_cast<unsigned long>(id), &claim_call, &claim);
}

// CallWatch.pooledInterpreter(id): the interpreter of the pool that the Python
// thread `id` runs a call on, or -1. Waits for no interpreter lock.
XANPY_NATIVE jint JNICALL Java_tovi_xan_python_CallWatch_pooledInterpreter(JNIEnv*, jclass,
                                                                          jlong id) {
  return xanpy::pooled_interpreter_of(static_cast<unsigned long>(id));
}

// CallWatch.interruptPooled(running, id, state, index): inside interpreter
// `index` of the pool, under its lock, when the thread `id` is in a call
// there and CallWatch.claim(running, state) claims it, sends it an interrupt.
// 1 when claimed, 0 when not, -1 when the thread is in no call there or no
// pool runs. Waits for that interpreter's lock.
XANPY_NATIVE jint JNICALL Java_tovi_xan_python_CallWatch_interruptPooled(
    JNIEnv* env, jclass watch, jobject running, jlong id, jlong state, jint index) {
  Claim claim{env, watch, running, state};
  return xanpy::interrupt_pooled_thread(static_cast<unsigned long>(id), index, &claim_call,
                                        &claim);
}

// CallWatch.dropInterrupt(id): drops an interrupt the thread has not raised.
XANPY_NATIVE void JNICALL Java_tovi_xan_python_CallWatch_dropInterrupt(JNIEnv*, jclass,
                                                                      jlong id) {
  xanpy::drop_python_interrupt(static_cast<unsigned long>(id));
}

// CallWatch.insideCall(): whether the calling thread is inside a call into
// Python (the call guard's, a batch's, or one on the interpreter pool), or
// runs a Java callable for Python, on whichever thread Python called it.
XANPY_NATIVE jboolean JNICALL Java_tovi_xan_python_CallWatch_insideCall(JNIEnv*, jclass) {
  return xanpy::this_thread_in_call_or_callback() || xanpy::in_pooled_call() ? JNI_TRUE
                                                                             : JNI_FALSE;
}

// CallWatch.prepare(): makes the running interpreter ready for interrupts; a
// failure is printed and leaves calls uninterruptible in time.sleep.
XANPY_NATIVE void JNICALL Java_tovi_xan_python_CallWatch_prepare(JNIEnv*, jclass) {
  xanpy::PyCall call;
  if (call.entered() && !xanpy::prepare_interrupts()) xanpy::print_python_error();
}

// CallWatch.endEpoch(): new calls of the open runtime are refused from here
// on; those in flight go on.
XANPY_NATIVE void JNICALL Java_tovi_xan_python_CallWatch_endEpoch(JNIEnv*, jclass) {
  xanpy::end_epoch();
}
