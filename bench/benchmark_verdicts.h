#pragma once
// For the benchmarks built on Google Benchmark: its console report as usual,
// with each benchmark's median over its repetitions handed to the shared
// verdicts (load_average.h), and a benchmark that reports an error failing
// the run.
#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "load_average.h"

namespace quorlane::bench {

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  explicit MedianReporter(Verdicts& verdicts) : ConsoleReporter(OO_Tabular), verdicts_(verdicts) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const std::string name = r.run_name.function_name;
      if (r.error_occurred) {
        if (failed_.insert(name).second) verdicts_.fail(name + ": " + r.error_message);
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians_[name] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
  }
  // The median real time per iteration in seconds; nothing for a benchmark
  // that did not run (left out by a filter, or failed).
  std::optional<double> median_seconds(const std::string& name) const {
    auto it = medians_.find(name);
    return it == medians_.end() ? std::nullopt : std::optional<double>(it->second);
  }

 private:
  Verdicts& verdicts_;
  std::map<std::string, double> medians_;
  std::set<std::string> failed_;
};

// Runs the benchmarks the command line selects, lets `judge` turn their
// medians into verdicts, and gives the exit status.
inline int run_and_judge(int argc, char** argv,
                         const std::function<void(Verdicts&, const MedianReporter&)>& judge) {
  Verdicts verdicts;
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter(verdicts);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  judge(verdicts, reporter);
  std::fflush(stdout);
  return verdicts.finish();
}

}  // namespace quorlane::bench
