// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_JAVA_ENTRY_TIME_H
#define XANPY_JAVA_ENTRY_TIME_H

namespace xanpy {

// When the calling thread's latest call of the Java API got into Python, for
// the runtime's metrics: the Java side reads it after each call
// (NativeCalls.takeEnteredNanos) and splits the call's time there into the
// wait to enter and the time inside.

// Notes the time now (CLOCK_MONOTONIC, System.nanoTime's clock) as the calling
// thread's entry. Any thread; the interpreter lock may be held.
void mark_entered() noexcept;

}  // namespace xanpy

#endif  // XANPY_JAVA_ENTRY_TIME_H
