// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_BENCH_SUPPORT_MEDIAN_REPORTER_H
#define XANPY_BENCH_SUPPORT_MEDIAN_REPORTER_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace xanbench {

// The console output, plus the median over the repetitions of every counter,
// for a summary after the run (needs --benchmark_repetitions of 2 or more).
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.error_occurred || !median) continue;
      for (const auto& [name, counter] : run.counters) medians_[name] = counter.value;
    }
  }

  // The median of counter `name`, or nullptr when no run reported it.
  const double* median(const std::string& name) const {
    auto found = medians_.find(name);
    return found != medians_.end() ? &found->second : nullptr;
  }

 private:
  std::map<std::string, double> medians_;
};

// Prints one summary line: `what`, the median of counter `name` and `target`
// (e.g. "(target >= 0.8)"); nothing when no run reported that counter.
inline void print_median(const MedianReporter& reporter, const char* name, const char* what,
                         const char* target) {
  if (const double* median = reporter.median(name)) {
    std::printf("  %-58s %10.3f  %s\n", what, *median, target);
  }
}

// The flags for `repetitions` repetitions with aggregates only, defaults that
// steady the medians on a busy machine (for initialize_benchmarks).
inline std::vector<std::string> median_flags(int repetitions) {
  return {"--benchmark_repetitions=" + std::to_string(repetitions),
          "--benchmark_display_aggregates_only=true"};
}

}  // namespace xanbench

#endif  // XANPY_BENCH_SUPPORT_MEDIAN_REPORTER_H
