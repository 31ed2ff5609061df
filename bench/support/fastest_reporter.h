// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_BENCH_SUPPORT_FASTEST_REPORTER_H
#define XANPY_BENCH_SUPPORT_FASTEST_REPORTER_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace xanbench {

// The console report, keeping each benchmark's fastest repetition.
class FastestReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      double& fastest = fastest_[run.run_name.function_name];
      // Seconds, whatever unit the run reports in.
      const double time =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (fastest == 0 || time < fastest) fastest = time;
    }
  }
  // The fastest repetition's seconds per iteration, or 0 when it did not run.
  double fastest(const std::string& name) const {
    auto found = fastest_.find(name);
    return found == fastest_.end() ? 0 : found->second;
  }

 private:
  std::map<std::string, double> fastest_;
};

// The flag that interleaves the repetitions of all benchmarks, so that a change
// of load on the machine reaches conversions and floors alike (for initialize_benchmarks).
inline std::vector<std::string> interleaved_flags() {
  return {"--benchmark_enable_random_interleaving=true"};
}

}  // namespace xanbench

#endif  // XANPY_BENCH_SUPPORT_FASTEST_REPORTER_H
