// The reporter of the benchmark programs: it prints the usual console table and keeps, for the
// summary lines a program prints after it, what each benchmark measured:
//
//   Collect rep(benchmark::kMicrosecond);
//   benchmark::RunSpecifiedBenchmarks(&rep);
//   double us = rep.time["BM_Build/100"];            // 0 when it did not run
//   double mbs = rep.Counter("BM_Parse", "MB/s");     // 0 when it did not run
//
// Names are the benchmark names as the table shows them ("BM_Build/100", "BM_X/real_time").
#ifndef NORV_BENCH_COLLECT_H_
#define NORV_BENCH_COLLECT_H_

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

class Collect : public benchmark::ConsoleReporter {
 public:
  // Times are kept in unit, whatever unit each benchmark reports in.
  explicit Collect(benchmark::TimeUnit unit) : unit_(unit) {}

  // The adjusted real time per iteration of a benchmark's last run, in the unit given.
  std::map<std::string, double> time;

  // The largest value a counter of the benchmark reached over its runs, or 0 when there is
  // none.
  double Counter(const std::string& bench, const std::string& counter) const {
    auto b = counters_.find(bench);
    if (b == counters_.end()) return 0;
    auto c = b->second.find(counter);
    return c != b->second.end() ? c->second : 0;
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const std::string name = r.benchmark_name();
      time[name] = r.GetAdjustedRealTime() * (benchmark::GetTimeUnitMultiplier(unit_) /
                                              benchmark::GetTimeUnitMultiplier(r.time_unit));
      for (const auto& [key, counter] : r.counters) {
        auto [it, fresh] = counters_[name].try_emplace(key, counter.value);
        if (!fresh) it->second = std::max(it->second, static_cast<double>(counter.value));
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  benchmark::TimeUnit unit_;
  std::map<std::string, std::map<std::string, double>> counters_;
};

#endif  // NORV_BENCH_COLLECT_H_
