// Speed of the scene on the simulator benchmark's 100-component line (a source, straights of
// 1500 mm with external logic, a sink) run to its steady state of about 150 loads: the
// scene's Build, one frame (built and written as JSON, through Framer::Write and through
// Publish's pooled buffer), and the component table.
//
// After the table: "scene: N components, X us" (Build), "frame: N components, M loads, X us,
// B bytes" (Write), the table's time, and the allocations of a frame after the first (counted
// by this program's operator new; goal 0). The frame's goal is well under 1 ms: the view
// gets one every 40 ms on the simulation thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/alloccount_testing.h"
#include "scene/frame.h"
#include "scene/scene.h"
#include "sim/fixture_testing.h"
#include "sim/sim.h"

namespace {

using namespace norv;

struct Line {
  std::unique_ptr<sim::Sim> s;
  std::unique_ptr<scene::Scene> sc;
  std::unique_ptr<scene::Framer> fr;
};

[[noreturn]] void Die(const char* what, const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.Message().c_str());
  std::abort();
}

Line& L() {
  static Line l = [] {
    auto cat = sim::testing::FixtureCatalog();
    if (!cat) Die("catalog", cat.error());
    static catalog::Catalog c = std::move(*cat);
    auto b = sim::testing::BuildLine(c, sim::testing::GeneratedLineJSON(100, 55, 1500));
    if (!b) Die("build", b.error());
    auto s = sim::Sim::New(*b);
    if (!s) Die("sim", s.error());
    if (auto r = (*s)->Run(20000); !r) Die("run", r.error());
    auto sc = scene::Build(**s);
    if (!sc) Die("scene", sc.error());
    Line out;
    out.s = std::move(*s);
    out.sc = std::make_unique<scene::Scene>(std::move(*sc));
    out.fr = std::make_unique<scene::Framer>(*out.sc);
    return out;
  }();
  return l;
}

void BM_Build(benchmark::State& state) {
  for (auto _ : state) {
    auto sc = scene::Build(*L().s);
    benchmark::DoNotOptimize(sc);
  }
}
BENCHMARK(BM_Build)->Unit(benchmark::kMicrosecond);

void BM_Frame(benchmark::State& state) {
  for (auto _ : state) {
    auto t = L().fr->Write(*L().s);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_Frame)->Unit(benchmark::kMicrosecond);

void BM_Publish(benchmark::State& state) {
  for (auto _ : state) {
    auto t = L().fr->Publish(*L().s);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_Publish)->Unit(benchmark::kMicrosecond);

void BM_Table(benchmark::State& state) {
  std::vector<scene::Row> rows;
  for (auto _ : state) {
    scene::Table(*L().sc, *L().s, rows);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_Table)->Unit(benchmark::kMicrosecond);

double nowUs() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The median of several stretches of n calls of f, in microseconds per call.
template <class F>
double Median(int n, F f) {
  std::vector<double> us;
  for (int k = 0; k < 9; k++) {
    double t0 = nowUs();
    for (int i = 0; i < n; i++) f();
    us.push_back((nowUs() - t0) / n);
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Line& l = L();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n");
  size_t n = l.sc->Instances.size();
  size_t loads = l.s->P().St.Loads.size();
  double build = Median(20, [&] { benchmark::DoNotOptimize(scene::Build(*l.s)); });
  std::printf("scene: %zu components, %.1f us\n", n, build);
  size_t bytes = l.fr->Write(*l.s)->size();
  double frame = Median(2000, [&] { benchmark::DoNotOptimize(l.fr->Write(*l.s)); });
  std::printf("frame: %zu components, %zu loads, %.1f us, %zu bytes\n", n, loads, frame, bytes);
  std::vector<scene::Row> rows;
  double table = Median(2000, [&] { scene::Table(*l.sc, *l.s, rows); });
  std::printf("table: %zu components, %.1f us\n", n, table);
  // Allocations per frame once warm, with the simulation moving on between frames.
  (void)l.fr->Publish(*l.s);
  long allocs = 0;
  for (int k = 0; k < 100; k++) {
    if (auto r = l.s->Run(2); !r) Die("run", r.error());
    long before = base::testing::AllocCount();
    auto t = l.fr->Write(*l.s);
    auto buf = l.fr->Publish(*l.s);
    allocs += base::testing::AllocCount() - before;
    benchmark::DoNotOptimize(t);
  }
  std::printf("frame allocations after the first: %.2f per frame (goal 0)\n",
              static_cast<double>(allocs) / 100);
  return 0;
}
