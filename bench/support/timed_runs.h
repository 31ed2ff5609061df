// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_BENCH_SUPPORT_TIMED_RUNS_H
#define XANPY_BENCH_SUPPORT_TIMED_RUNS_H

#include <benchmark/benchmark.h>

#include "support/median_reporter.h"

namespace xanbench {

// Registers `run` as one timed block per repetition: it sets its own
// iteration time, runs once, and reports in `unit`.
inline void register_timed_block(const char* name, void (*run)(benchmark::State&),
                                 benchmark::TimeUnit unit = benchmark::kSecond) {
  benchmark::RegisterBenchmark(name, run)->UseManualTime()->Iterations(1)->Unit(unit);
}

// Runs the registered benchmarks into `reporter`, then shuts the library down;
// the medians stay in `reporter` for the summary.
inline void run_for_medians(MedianReporter& reporter) {
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}

// A print(counter, what, target) for the summary lines: print_median over
// `reporter`, which must outlive it.
inline auto median_printer(const MedianReporter& reporter) {
  return [&reporter](const char* counter, const char* what, const char* target) {
    print_median(reporter, counter, what, target);
  };
}

}  // namespace xanbench

#endif  // XANPY_BENCH_SUPPORT_TIMED_RUNS_H
