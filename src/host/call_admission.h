// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_HOST_CALL_ADMISSION_H
#define XANPY_HOST_CALL_ADMISSION_H

namespace xanpy {

// Guarded calls of the main interpreter take their turns here before they ask
// for the interpreter lock. Only one of them at a time then waits for that
// lock, and a thread that makes call after call keeps its turn for a time
// slice instead of handing the lock (and the interpreter's memory, hot in its
// core's cache) to another thread at every call: many callers of short calls
// together then run about as fast as one. Of the waiting threads, the one that
// came last goes first (it most often ran last, so its core's caches are
// warm), unless one has waited 100 ms: then the one that has waited longest.
// A turn that its holder gives back and does not take again at once goes to
// the next waiting thread within some tens of microseconds, so callers that
// are not back to back wait no longer than before.
//
// Turns are for short calls only. Once the call that holds the turn has run
// for longer than a hand-over of the interpreter lock costs (tens of
// microseconds), the other threads no longer wait for it: they go straight
// to the interpreter lock, where CPython's own hand-over decides. A call that
// gives the lock back inside C code (a sleep, I/O, a numpy or onnxruntime
// kernel) then lets theirs run meanwhile; one that keeps the lock makes them
// wait there as plain Python threads do, for at most a switch interval.

// Waits for the calling thread's turn, or lets it pass when the call holding
// the turn is a long one. True: the thread holds the turn and gives it back
// with leave_admission; false: it takes the interpreter lock without one.
// No lock held; the thread does not hold the interpreter lock.
bool enter_admission();

// The call holding the turn (the caller's, from enter_admission) has the
// interpreter lock now: from here on its time counts towards a long call.
// The interpreter lock is held.
void admission_call_running();

// Gives the turn back (the caller holds it, from enter_admission), handing it
// to a waiting thread when the slice is over. No lock held.
void leave_admission();

}  // namespace xanpy

#endif  // XANPY_HOST_CALL_ADMISSION_H
