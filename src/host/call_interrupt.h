// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_HOST_CALL_INTERRUPT_H
#define XANPY_HOST_CALL_INTERRUPT_H

namespace xanpy {

// Interrupts of Python code that another thread runs (in the main interpreter
// here; pool_interrupt.h for the interpreters of the pool).
// Python offers no way to stop a thread from outside; the one it has is an
// exception that the thread raises at its next bytecode (an asynchronous
// exception). A thread waiting in time.sleep would see it only when the sleep
// ends, so each interpreter's time.sleep becomes one that wakes for it.
// C code that runs long without returning to Python sees it when it returns.

// The calling thread's id as Python's thread states know it. Any thread.
unsigned long python_thread_id();

// Makes the interpreter whose lock the calling thread holds (the main one,
// or one of the pool as it starts) ready for interrupts: its exception class
// (xanpy.Interrupted, a KeyboardInterrupt) and a time.sleep that wakes for an
// interrupt. Idempotent. True on success; false with the Python error set.
bool prepare_interrupts();

// Takes the interpreter lock and there, when claim(context) says the call
// is still the one meant, raises xanpy.Interrupted in the Python code that
// the thread `thread_id` runs in the main interpreter, at its next bytecode,
// and wakes it from time.sleep. Returns 1 when claimed, 0 when not, -1
// (nothing done) when no interpreter runs or a stop no longer waits for
// calls. Waits while another thread holds the lock (C code that never gives
// it up holds this up too). Any thread but one inside a call on the
// interpreter pool; a thread that holds the main interpreter's lock may call.
int interrupt_python_thread(unsigned long thread_id, bool (*claim)(void* context),
                            void* context);

// Raises xanpy.Interrupted (of the interpreter whose lock the calling thread
// holds, main or of the pool) in the Python code that the thread `thread_id`
// runs there, at its next bytecode, and wakes it from time.sleep or a
// threading condition's wait. Does nothing when that thread has no thread
// state in that interpreter. The caller holds that interpreter's lock.
void send_interrupt(unsigned long thread_id);

// Drops an interrupt sent to the thread `thread_id` that its Python code has
// not raised yet (its call ended first). Same threads and locks as above.
void drop_python_interrupt(unsigned long thread_id);

}  // namespace xanpy

#endif  // XANPY_HOST_CALL_INTERRUPT_H
