// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_TESTS_STRESS_PROCESS_MEMORY_H
#define XANPY_TESTS_STRESS_PROCESS_MEMORY_H

#include <fstream>
#include <string>

namespace xanstress {

// Resident set size of this process in KiB (VmRSS), or -1 when unreadable.
inline long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace xanstress

#endif  // XANPY_TESTS_STRESS_PROCESS_MEMORY_H
