// SPDX-License-Identifier: Apache-2.0
#include "host/stop_note.h"

#include <cstdio>

namespace xanpy {
namespace {

thread_local bool holding = false;
thread_local std::string held;

}  // namespace

HeldStopNote::HeldStopNote() {
  holding = true;
  held.clear();
}

HeldStopNote::~HeldStopNote() { holding = false; }

void note_interpreter_kept(const std::string& why) {
  const std::string line = "py_finalize: the interpreter keeps running: " + why;
  if (holding) {
    held = line;
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

std::string take_stop_note() {
  std::string note;
  note.swap(held);
  return note;
}

}  // namespace xanpy
