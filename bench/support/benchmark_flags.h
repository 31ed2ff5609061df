// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_BENCH_SUPPORT_BENCHMARK_FLAGS_H
#define XANPY_BENCH_SUPPORT_BENCHMARK_FLAGS_H

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace xanbench {

// benchmark::Initialize with `defaults` placed before the command line's flags,
// so that a flag given on the command line wins. False when an argument is unknown.
inline bool initialize_benchmarks(int argc, char** argv, std::vector<std::string> defaults) {
  std::vector<char*> args(argv, argv + argc);
  std::vector<char*> flags;
  for (std::string& flag : defaults) flags.push_back(&flag[0]);
  args.insert(args.begin() + 1, flags.begin(), flags.end());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

}  // namespace xanbench

#endif  // XANPY_BENCH_SUPPORT_BENCHMARK_FLAGS_H
