// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_HOST_TRACE_H
#define XANPY_HOST_TRACE_H

#include <string_view>

namespace xanpy {

// Whether console trace lines are written: py_setTrace decides, else the
// environment's XANPY_TRACE ("0", "off", "false", "no": off), else on.
// Any thread.
bool trace_enabled() noexcept;

// Writes one trace line (the text, a newline, a flush) on standard output
// when tracing is on. Any thread.
void trace(std::string_view line);

}  // namespace xanpy

#endif  // XANPY_HOST_TRACE_H
