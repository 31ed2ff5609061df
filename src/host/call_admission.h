#ifndef XANPY_HOST_CALL_ADMISSION_H
#define XANPY_HOST_CALL_ADMISSION_H

namespace xanpy {

// Guarded calls of the main interpreter take their turns here before they ask
// for the interpreter lock. Only one of them at a time then waits for that
// lock, and a thread that makes call after call keeps its turn for a time
// slice instead of handing the lock (and the interpreter's memory, hot in its
// core's cache) to another thread at every call: many callers together then
// run about as fast as one. Of the waiting threads, the one that came last
// goes first (it most often ran last, so its core's caches are warm), unless
// one has waited 100 ms: then the one that has waited longest. A turn that
// its holder gives back and does not take again at once goes to the next
// waiting thread within some tens of
// microseconds, so callers that are not back to back wait no longer than
// before. A turn that lasts too long (a call that waits for I/O with the lock
// given back, or just runs long) lets the others go straight to the
// interpreter lock for a while, as without this queue.

// Waits for the calling thread's turn, or gives up when the holder of the
// turn is stuck. True: the thread holds the turn and gives it back with
// leave_admission. No lock held; the thread does not hold the interpreter lock.
bool enter_admission();

// Gives the turn back (the caller holds it, from enter_admission), handing it
// to a waiting thread when the slice is over. No lock held.
void leave_admission();

}  // namespace xanpy

#endif  // XANPY_HOST_CALL_ADMISSION_H
