// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_HOST_STOP_NOTE_H
#define XANPY_HOST_STOP_NOTE_H

#include <string>

namespace xanpy {

// A stop that keeps the interpreter running says why in one line. A native
// caller's stop writes it on stderr; the Java API's holds it for the jar,
// which logs it, so that a service that stops often can turn it off.

// While one lives, stops on this thread hold their line instead of writing
// it; the line of an earlier stop is dropped. Not nested.
class HeldStopNote {
 public:
  HeldStopNote();
  ~HeldStopNote();
  HeldStopNote(const HeldStopNote&) = delete;
  HeldStopNote& operator=(const HeldStopNote&) = delete;
};

// Says that the interpreter keeps running and `why`: held for the thread or
// written on stderr. Any thread.
void note_interpreter_kept(const std::string& why);

// The line the last held stop of this thread kept ("" when none), forgotten here.
std::string take_stop_note();

}  // namespace xanpy

#endif  // XANPY_HOST_STOP_NOTE_H
