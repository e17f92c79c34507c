// Cost of one plant step (Sense, Actions, Move) per load, on generated lines of 10, 150 and
// 1000 loads at the same density: a ring of 1000 mm belts, 0.4 components per load, every
// other belt without drive surfaces, a photo-eye and a blade on each, the blades of every
// fifth belt raised for 100 of every 400 steps, so queues form and dissolve and loads are
// handed over between belts every step. The cost per load-step should stay flat as the line
// grows; the ratio to the 10-load line is printed after the table, and the share of the
// 1000-load step each of Sense, Actions and Move takes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "collect.h"
#include "plant/plant.h"

namespace {

using namespace norv;

constexpr double kInf = std::numeric_limits<double>::infinity();

plant::Plant Ring(int loads) {
  const int n = std::max(4, loads * 2 / 5);
  std::vector<plant::Comp> cs(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    plant::Comp& c = cs[static_cast<size_t>(i)];
    c.L = 1000;
    c.Speed = 500;
    c.Out = {plant::Target{(i + 1) % n, 0}};
    c.In = {plant::Target{(i + n - 1) % n, 0}};
    if (i % 2 == 0) c.Surfaces.push_back(plant::Surface{-kInf, kInf, 0});
    c.Blades.push_back(plant::Blade{900, 1});
    c.Eyes.push_back(plant::Eye{plant::kPhotoEye, 850, 0, 0, 0});
    c.NAct = 2;
    c.NSen = 1;
  }
  auto p = plant::New(std::move(cs));
  if (!p) {
    std::fprintf(stderr, "%s\n", p.error().Message().c_str());
    std::abort();
  }
  const double spacing = 1000.0 * n / loads;
  for (int k = 0; k < loads; ++k) {
    const double at = spacing * k;
    const int comp = static_cast<int>(at / 1000);
    p->AddLoad(comp, 0, at - 1000.0 * comp + 150, 300, 300);
  }
  for (int i = 0; i < n; i += 2) p->St.Act[static_cast<size_t>(i)][0] = 1;
  return std::move(*p);
}

void Step(plant::Plant& p, int64_t step) {
  p.Sense();
  const uint8_t raised = step % 400 < 100 ? 1 : 0;
  for (size_t i = 0; i < p.St.Act.size(); i += 5) p.St.Act[i][1] = raised;
  p.Actions();
  p.Move(0.02);
  p.St.Events.clear();
}

// The line keeps its loads, and two runs agree.
void Check(int loads) {
  plant::Plant a = Ring(loads);
  plant::Plant b = Ring(loads);
  for (int64_t s = 0; s < 2000; ++s) {
    Step(a, s);
    Step(b, s);
  }
  if (a.St.Loads.size() != static_cast<size_t>(loads) || !(a.St == b.St) || a.St.Contact == 0 ||
      !a.Validate()) {
    std::fprintf(stderr, "plant ring of %d loads: unexpected state\n", loads);
    std::abort();
  }
}

void BM_PlantStep(benchmark::State& state) {
  const int loads = static_cast<int>(state.range(0));
  plant::Plant p = Ring(loads);
  int64_t step = 0;
  for (int i = 0; i < 400; ++i) Step(p, step++);  // warm: storage grown, queues formed
  for (auto _ : state) {
    Step(p, step++);
  }
  state.SetItemsProcessed(state.iterations() * loads);
}

BENCHMARK(BM_PlantStep)->Arg(10)->Arg(150)->Arg(1000);

// Loads stacked on one driven belt: piles on ten spots, each load overlapping the others of
// its pile, a blade holding the front. One step should cost about n log n, not n^2.
plant::Plant Pile(int loads) {
  std::vector<plant::Comp> cs(2);
  for (int i = 0; i < 2; ++i) {
    plant::Comp& c = cs[static_cast<size_t>(i)];
    c.L = 10000;
    c.Speed = 500;
    c.Out = {plant::Target{i == 0 ? 1 : -1, 0}};
    c.In = {plant::Target{i == 0 ? -1 : 0, 0}};
    c.Surfaces.push_back(plant::Surface{-kInf, kInf, 0});
    c.Blades.push_back(plant::Blade{9000, 1});
    c.Eyes.push_back(plant::Eye{plant::kPhotoEye, 8500, 0, 0, 0});
    c.NAct = 2;
    c.NSen = 1;
  }
  auto p = plant::New(std::move(cs));
  if (!p) std::abort();
  for (int k = 0; k < loads; ++k) p->AddLoad(0, 0, 500 + 800 * (k % 10) + (k % 7), 300, 300);
  for (auto& row : p->St.Act) row = {1, 1};
  return std::move(*p);
}

void BM_StackedStep(benchmark::State& state) {
  const int loads = static_cast<int>(state.range(0));
  plant::Plant p = Pile(loads);
  for (int i = 0; i < 50; ++i) {
    p.Sense();
    p.Actions();
    p.Move(0.02);
    p.St.Events.clear();
  }
  for (auto _ : state) {
    p.Sense();
    p.Actions();
    p.Move(0.02);
    p.St.Events.clear();
  }
  state.SetItemsProcessed(state.iterations() * loads);
}

BENCHMARK(BM_StackedStep)->Arg(2000)->Arg(8000)->Unit(benchmark::kMicrosecond);

// The seconds the 1000-load ring spends in Sense, Actions and Move over steps of the shape
// Step takes, timed phase by phase.
void Split(double secs[3]) {
  plant::Plant p = Ring(1000);
  int64_t step = 0;
  for (int i = 0; i < 400; ++i) Step(p, step++);
  auto now = [] { return std::chrono::steady_clock::now(); };
  for (int i = 0; i < 2000; ++i, ++step) {
    const auto t0 = now();
    p.Sense();
    const auto t1 = now();
    const uint8_t raised = step % 400 < 100 ? 1 : 0;
    for (size_t c = 0; c < p.St.Act.size(); c += 5) p.St.Act[c][1] = raised;
    const auto t2 = now();
    p.Actions();
    const auto t3 = now();
    p.Move(0.02);
    const auto t4 = now();
    p.St.Events.clear();
    secs[0] += std::chrono::duration<double>(t1 - t0).count();
    secs[1] += std::chrono::duration<double>(t3 - t2).count();
    secs[2] += std::chrono::duration<double>(t4 - t3).count();
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int n : {10, 150, 1000}) Check(n);
  benchmark::Initialize(&argc, argv);
  Collect rep(benchmark::kNanosecond);
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\n");
  double base = 0;
  for (int n : {10, 150, 1000}) {
    auto it = rep.time.find("BM_PlantStep/" + std::to_string(n));
    if (it == rep.time.end()) continue;
    const double per = it->second / n;
    if (n == 10) base = per;
    std::printf("plant step: %d loads, %.1f ns per load-step", n, per);
    if (base > 0 && n != 10) std::printf(" (%.2f x the 10-load line)", per / base);
    std::printf("\n");
  }
  if (rep.time.count("BM_PlantStep/1000") != 0) {
    double secs[3] = {0, 0, 0};
    Split(secs);
    const double all = secs[0] + secs[1] + secs[2];
    std::printf(
        "plant step: 1000 loads: %.0f%% of the step in Sense, %.0f%% in Actions, %.0f%% in Move\n",
        100 * secs[0] / all, 100 * secs[1] / all, 100 * secs[2] / all);
  }
  for (int n : {2000, 8000}) {
    auto it = rep.time.find("BM_StackedStep/" + std::to_string(n));
    if (it == rep.time.end()) continue;
    std::printf(
        "plant step: %d loads stacked on one component, %.1f us per step (%.1f ns per load)\n", n,
        it->second / 1000, it->second / n);
  }
  benchmark::Shutdown();
  return 0;
}
