// Speed of the simulator on generated lines of the test packages (src/sim/testdata): a source,
// straights of 1500 mm with external logic, a sink; 1, 10, 100, 1,000 and 10,000 components.
// Each line up to 100 components is run to its steady state first (the 100-component line then
// carries about 150 loads); the longer ones are run for as many scans as the 100-component line
// in all, so loads fill their first stretch. Then one Step is timed per iteration.
//
// After the table: per line size the summary "sim: N components, M loads, X us per scan, Yx
// real time" (plant seconds per second of the stepping thread's CPU time, the median of several
// stretches, so that other load on the machine does not count; the wall-clock figures follow on
// their own lines, equal to these on an idle machine), the share of the
// scan spent in function-block calls, in the plant and in the wiring between them, the table of
// microseconds per scan by phase of the scan (sim::Phase) for every line, and the
// cost per component of the largest line against the 1-component line and of the 1,000- and
// 10,000-component lines against the 100-component line, and the heap each line holds per
// component (its built layout and simulator).
//
// Before timing, the 3-component test line is run for 3000 scans and its fingerprint checked
// against the one the tests pin, so a Release build shows the same run as the Debug tests.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/alloccount_testing.h"
#include "sim/fixture_testing.h"
#include "sim/sim.h"

namespace {

using namespace norv;

constexpr uint64_t kTestLineFP = 0x12830dbe27ce0beeull;  // sim_test.cc pins the same

struct Line {
  int n;
  int every;      // scans between spawns
  double length;  // of a straight
  int64_t warm;
  std::unique_ptr<sim::Sim> s;
  size_t bytes = 0;  // heap held by the built line and its simulator
};

const catalog::Catalog& Cat() {
  static const catalog::Catalog c = [] {
    auto r = sim::testing::FixtureCatalog();
    if (!r) {
      std::fprintf(stderr, "catalog: %s\n", r.error().Message().c_str());
      std::abort();
    }
    return std::move(*r);
  }();
  return c;
}

std::unique_ptr<sim::Sim> MustNew(const std::string& json) {
  auto b = sim::testing::BuildLine(Cat(), json);
  if (!b) {
    std::fprintf(stderr, "build: %s\n", b.error().Message().c_str());
    std::abort();
  }
  auto s = sim::Sim::New(*b);
  if (!s) {
    std::fprintf(stderr, "sim: %s\n", s.error().Message().c_str());
    std::abort();
  }
  return std::move(*s);
}

void MustRun(sim::Sim& s, int64_t n) {
  if (auto r = s.Run(n); !r) {
    std::fprintf(stderr, "run: %s\n", r.error().Message().c_str());
    std::abort();
  }
}

std::vector<Line>& Lines() {
  static std::vector<Line> lines = [] {
    std::vector<Line> v;
    v.push_back(Line{1, 50, 1500, 2000, nullptr});
    v.push_back(Line{10, 50, 1500, 4000, nullptr});
    v.push_back(Line{100, 55, 1500, 20000, nullptr});
    v.push_back(Line{1000, 55, 1500, 4000, nullptr});
    v.push_back(Line{10000, 55, 1500, 400, nullptr});
    for (Line& l : v) {
      const std::string json = sim::testing::GeneratedLineJSON(l.n, l.every, l.length);
      const size_t from = base::testing::HeapInUse();
      l.s = MustNew(json);
      l.bytes = base::testing::HeapInUse() - from;
      MustRun(*l.s, l.warm);
    }
    return v;
  }();
  return lines;
}

void CheckFingerprint() {
  auto s = MustNew(sim::testing::LineJSON());
  MustRun(*s, 3000);
  if (s->FP() != kTestLineFP) {
    std::fprintf(stderr, "sim: fingerprint %llx of the test line, want %llx\n",
                 static_cast<unsigned long long>(s->FP()),
                 static_cast<unsigned long long>(kTestLineFP));
    std::abort();
  }
}

void BM_Step(benchmark::State& state) {
  Line& l = Lines()[static_cast<size_t>(state.range(0))];
  for (auto _ : state) {
    if (auto r = l.s->Step({}, false); !r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
  }
  state.counters["components"] = l.n;
  state.counters["loads"] = static_cast<double>(l.s->P().St.Loads.size());
}
BENCHMARK(BM_Step)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMicrosecond);

double wallSec() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
double cpuSec() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct PerScan {
  double cpu_us;
  double wall_us;
};

// Microseconds per scan, on this thread's CPU clock and on the wall clock: the medians of
// several stretches of scans.
PerScan MedianPerScan(sim::Sim& s, int64_t scans, int stretches) {
  std::vector<double> cpu, wall;
  for (int k = 0; k < stretches; k++) {
    double c0 = cpuSec(), w0 = wallSec();
    MustRun(s, scans);
    cpu.push_back((cpuSec() - c0) * 1e6 / static_cast<double>(scans));
    wall.push_back((wallSec() - w0) * 1e6 / static_cast<double>(scans));
  }
  std::sort(cpu.begin(), cpu.end());
  std::sort(wall.begin(), wall.end());
  return PerScan{cpu[cpu.size() / 2], wall[wall.size() / 2]};
}

// The table of the timed scans by phase: per line size the microseconds per scan in each
// phase (phases timed, calls not), and on their own rows the calls' part of the external phase
// and of the task, from the scans with every call timed (each carries a clock read more).
template <class Scans>
void PrintPhases(const std::vector<sim::StepTimes>& phases,
                 const std::vector<sim::StepTimes>& calls, const Scans& scans) {
  // What one clock read costs here: every timed call carries about one more.
  constexpr int kReads = 100000;
  const auto c0 = std::chrono::steady_clock::now();
  int64_t sink = 0;
  for (int k = 0; k < kReads; k++) {
    sink += std::chrono::steady_clock::now().time_since_epoch().count() & 1;
  }
  const double read_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - c0).count() /
      kReads;
  benchmark::DoNotOptimize(sink);
  std::printf("sim: us per scan by phase (calls: timed one by one, %.0f ns of clock read each)\n",
              read_ns);
  std::printf("sim: %-18s", "phase");
  for (const Line& l : Lines()) std::printf(" %9d", l.n);
  std::printf("\n");
  auto row = [&](std::string_view name, const std::vector<sim::StepTimes>& times, auto value) {
    std::printf("sim: %-18.*s", static_cast<int>(name.size()), name.data());
    for (size_t k = 0; k < times.size(); k++) {
      const double n = static_cast<double>(scans(Lines()[k]));
      std::printf(" %9.2f", static_cast<double>(value(times[k])) / n / 1e3);
    }
    std::printf("\n");
  };
  for (int p = 0; p < sim::kPhases; p++) {
    const auto ph = static_cast<sim::Phase>(p);
    row(sim::PhaseName(ph), phases, [p](const sim::StepTimes& t) { return t.Phases[p]; });
    if (ph == sim::Phase::kExternal) {
      row("  of it calls", calls, [](const sim::StepTimes& t) { return t.ExternalST; });
    } else if (ph == sim::Phase::kTask) {
      row("  of it calls", calls, [](const sim::StepTimes& t) { return t.TaskST; });
    }
  }
  row("scan", phases, [](const sim::StepTimes& t) { return t.Total; });
}

}  // namespace

int main(int argc, char** argv) {
  CheckFingerprint();
  Lines();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n");
  std::vector<double> per_scan;
  std::vector<PerScan> measured;
  // Stretches of about the same work on every line.
  auto scans = [](const Line& l) { return std::max<int64_t>(20, 2000 * 100 / std::max(l.n, 100)); };
  for (Line& l : Lines()) {
    PerScan m = MedianPerScan(*l.s, scans(l), 7);
    measured.push_back(m);
    per_scan.push_back(m.cpu_us);
    std::printf("sim: %d components, %zu loads, %.1f us per scan, %.0fx real time\n", l.n,
                l.s->P().St.Loads.size(), m.cpu_us, sim::kDT * 1e6 / m.cpu_us);
  }
  for (size_t k = 0; k < measured.size(); k++) {
    std::printf("sim: %d components: wall clock %.1f us per scan, %.0fx real time\n", Lines()[k].n,
                measured[k].wall_us, sim::kDT * 1e6 / measured[k].wall_us);
  }
  std::vector<sim::StepTimes> times(Lines().size());
  for (size_t k = 0; k < Lines().size(); k++) {
    Line& l = Lines()[k];
    sim::StepTimes& t = times[k];
    l.s->SetStepTimes(&t);
    MustRun(*l.s, scans(l));
    l.s->SetStepTimes(nullptr);
    double total = static_cast<double>(t.Total);
    double st = 100 * static_cast<double>(t.ST) / total;
    double plant = 100 * static_cast<double>(t.Plant) / total;
    std::printf(
        "sim: %d components: %.0f%% of the scan in ST, %.0f%% in the plant, %.0f%% in wiring\n",
        l.n, st, plant, 100 - st - plant);
  }
  std::vector<sim::StepTimes> phases(Lines().size());
  for (size_t k = 0; k < Lines().size(); k++) {
    Line& l = Lines()[k];
    phases[k].Calls = false;
    l.s->SetStepTimes(&phases[k]);
    MustRun(*l.s, scans(l));
    l.s->SetStepTimes(nullptr);
  }
  PrintPhases(phases, times, scans);
  const Line& big = Lines()[2];
  double per_comp = per_scan[2] / big.n;
  std::printf(
      "sim: cost per component of the %d-component line: %.2f us, %.2fx the 1-component line "
      "(%.2f us)\n",
      big.n, per_comp, per_comp / per_scan.front(), per_scan.front());
  for (size_t k = 3; k < Lines().size(); k++) {
    const double per = per_scan[k] / Lines()[k].n;
    std::printf(
        "sim: cost per component of the %d-component line: %.3f us, %.2fx the %d-component line\n",
        Lines()[k].n, per, per / per_comp, big.n);
  }
  for (const Line& l : Lines()) {
    std::printf("sim: %d components, %zu bytes per component\n", l.n,
                l.bytes / static_cast<size_t>(l.n));
  }
  benchmark::Shutdown();
  return 0;
}
