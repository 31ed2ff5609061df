// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_HOST_POOL_INTERRUPT_H
#define XANPY_HOST_POOL_INTERRUPT_H

namespace xanpy {

// Interrupts of Python code that a thread runs on an interpreter of the pool.
// Each pool interpreter has a lock of its own and sees only its own thread
// states, so the interrupt is sent from inside the target's interpreter, with
// its lock, which the target may keep for long in C code: the thread that
// sends one waits for that lock, and so must not be one that others wait for.
//
// Each thread's outermost call on the pool notes its interpreter while it
// holds that interpreter's lock; an interrupt is sent only while the note
// stands, under the same lock, and the call's end drops one that its Python
// code did not raise (before it lets the lock go), so an interrupt reaches
// the call it was meant for and never the thread's next one.

// Notes that the calling thread's outermost pooled call runs on interpreter
// `index`. The calling thread holds that interpreter's lock, its state attached.
void note_pooled_call_entered(int index);

// Ends the note of the calling thread's outermost pooled call and drops an
// interrupt that its Python code has not raised. Same lock and state as above.
void note_pooled_call_leaving();

// The interpreter of the pool that the thread `thread_id`'s outermost pooled
// call runs on, or -1 when it is in none. Any thread, no lock needed.
int pooled_interpreter_of(unsigned long thread_id);

// Sends an interrupt to the thread `thread_id` inside its call on interpreter
// `index`: enters that interpreter (waiting for its lock) and there, when the
// thread is still in a call on it and claim(context) says the call is still
// the one meant, raises xanpy.Interrupted at its next bytecode and wakes it
// from time.sleep or a condition's wait. Returns 1 when claimed, 0 when not,
// -1 (nothing claimed) when the thread is in no call on that interpreter or
// no pool runs. Any thread inside no pooled call; may wait long.
int interrupt_pooled_thread(unsigned long thread_id, int index, bool (*claim)(void* context),
                            void* context);

}  // namespace xanpy

#endif  // XANPY_HOST_POOL_INTERRUPT_H
