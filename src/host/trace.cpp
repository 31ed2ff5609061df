// SPDX-License-Identifier: Apache-2.0
#include "host/trace.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "xanpy.h"

namespace xanpy {
namespace {

// -1: not decided yet; then 0 or 1.
std::atomic<int> trace_state{-1};

int from_environment() noexcept {
  const char* value = std::getenv("XANPY_TRACE");
  if (value == nullptr) return 1;
  for (const char* off : {"0", "off", "false", "no", "OFF", "FALSE", "NO"}) {
    if (std::strcmp(value, off) == 0) return 0;
  }
  return 1;
}

}  // namespace

bool trace_enabled() noexcept {
  int state = trace_state.load(std::memory_order_relaxed);
  if (state < 0) {
    int expected = -1;
    trace_state.compare_exchange_strong(expected, from_environment());
    state = trace_state.load(std::memory_order_relaxed);
  }
  return state == 1;
}

void trace(std::string_view line) {
  if (trace_enabled()) std::cout << line << std::endl;
}

}  // namespace xanpy

void py_setTrace(int32_t on) { xanpy::trace_state.store(on != 0 ? 1 : 0); }

int32_t py_getTrace() { return xanpy::trace_enabled() ? 1 : 0; }
