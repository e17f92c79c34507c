// The test command's pool: the built-in scenario suites run on 1, 2, 4 and 8 workers. Every
// run must give the same statuses and fingerprints; after the table one line per worker
// count,
//   test: W workers, N scenarios, X s, Y scenarios/s
// then the speed-up against one worker (goal: at least 0.8 x W up to the core count) and the
// share of a scenario's time spent building its catalog of the shipped packages.
//
// NORV_TEST_BENCH_SHORT=1 runs only the scenarios that `norv test -builtin -short` runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cmd/test_cmd.h"
#include "norvlib/shipped.h"

namespace {

using norv::cmd::testCase;

bool shortOnly() {
  const char* s = std::getenv("NORV_TEST_BENCH_SHORT");
  return s != nullptr && std::string(s) == "1";
}

struct Figure {
  int scenarios = 0;  // scenarios that ran (not skipped)
  double seconds = 0;
  double run_seconds = 0;  // the sum of the scenarios' own seconds
};
std::map<int, Figure>& figures() {
  static std::map<int, Figure> f;
  return f;
}
// Status and fingerprint of every case of the first run, compared with every later run.
std::vector<std::string>& reference() {
  static std::vector<std::string> r;
  return r;
}

void BM_Suite(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto cases = norv::cmd::builtinCases();
    if (!cases) {
      state.SkipWithError(cases.error().Message().c_str());
      return;
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    norv::cmd::runCases(*cases, workers, shortOnly());
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    std::vector<std::string> got;
    Figure f;
    f.seconds = secs;
    for (const testCase& c : *cases) {
      if (c.Status != "pass" && c.Status != "skip") {
        std::string why = c.File + ": " + c.Status;
        if (c.Error) why += ": " + c.Error->Text();
        for (const auto& x : c.Failures) why += ": " + x.String();
        state.SkipWithError(why.c_str());
        return;
      }
      if (c.Status == "pass") f.scenarios++;
      f.run_seconds += c.Seconds;
      got.push_back(c.Status + " " + (c.Result ? c.Result->Fingerprint : ""));
    }
    if (reference().empty()) reference() = got;
    if (got != reference()) {
      state.SkipWithError("results differ between worker counts");
      return;
    }
    figures()[workers] = f;
    state.counters["scenarios"] = f.scenarios;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Suite)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kSecond);

double catalogSeconds = 0;

void BM_ShippedCatalog(benchmark::State& state) {
  int64_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto cat = norv::norvlib::ShippedProfile("default");
    if (!cat) {
      state.SkipWithError(cat.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(cat);
    n++;
  }
  catalogSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                   static_cast<double>(n);
}
BENCHMARK(BM_ShippedCatalog)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::map<int, Figure>& f = figures();
  for (const auto& [w, x] : f) {
    std::printf("test: %d workers, %d scenarios, %.1f s, %.2f scenarios/s\n", w, x.scenarios,
                x.seconds, x.scenarios / x.seconds);
  }
  auto one = f.find(1);
  if (one != f.end()) {
    for (const auto& [w, x] : f) {
      if (w == 1) continue;
      std::printf("test: speed-up on %d workers %.2fx (goal %.1fx)\n", w,
                  one->second.seconds / x.seconds, 0.8 * w);
    }
    if (catalogSeconds > 0 && one->second.scenarios > 0) {
      double per = one->second.run_seconds / one->second.scenarios;
      std::printf("test: catalog per run %.3f s, %.1f%% of a scenario's %.2f s\n", catalogSeconds,
                  100 * catalogSeconds / per, per);
    }
  }
  return 0;
}
