// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_HOST_CALL_INTERRUPT_H
#define XANPY_HOST_CALL_INTERRUPT_H

namespace xanpy {

// Interrupts of Python code that another thread runs in the main interpreter.
// Python offers no way to stop a thread from outside; the one it has is an
// exception that the thread raises at its next bytecode (an asynchronous
// exception). A thread waiting in time.sleep would see it only when the sleep
// ends, so the main interpreter's time.sleep becomes one that wakes for it.
// C code that runs long without returning to Python sees it when it returns.

// The calling thread's id as Python's thread states know it. Any thread.
unsigned long python_thread_id();

// Makes the running main interpreter ready for interrupts: the exception
// class (xanpy.Interrupted, a KeyboardInterrupt) and a time.sleep that wakes
// for an interrupt. Idempotent. True on success; false with the Python error
// set. The calling thread holds the main interpreter's lock.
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

// Drops an interrupt sent to the thread `thread_id` that its Python code has
// not raised yet (its call ended first). Same threads and locks as above.
void drop_python_interrupt(unsigned long thread_id);

}  // namespace xanpy

#endif  // XANPY_HOST_CALL_INTERRUPT_H
