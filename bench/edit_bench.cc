// What a dragged component costs per pointer move: the snap preview of one instance of a line of
// N straight conveyors, each linked to the next, as the snap endpoint runs it (the other
// instances, no systems, the current build; only the dragged instance is resolved), against
// the build of the whole line alone (what a trial build would cost). A move edit, which builds
// the changed line once, is timed beside it.
//
// After the table: "layout snap: N instances, X us per move" for N = 100 (goal: < 150 us).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog.h"
#include "collect.h"
#include "layout/build.h"
#include "layout/edit.h"
#include "layout/fixture_testing.h"
#include "layout/layout.h"
#include "layout/snap.h"

namespace {

using namespace norv;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// The floor-edit tests' catalog (its "straight": one eye, control parameters of every kind).
const catalog::Catalog& Cat() {
  static const catalog::Catalog c = [] {
    auto cat = layout::testing::EditCatalog();
    if (!cat) Die(cat.error().Message());
    return std::move(*cat);
  }();
  return c;
}

// N straights of 2 m end to end, every third with its own length and run-on time.
layout::Layout Line(int n) {
  layout::Layout l;
  auto& insts = l.Insts();
  double x = 0;
  for (int i = 0; i < n; ++i) {
    layout::Instance inst;
    inst.ID = "ST" + std::to_string(i + 1);
    inst.Type = "straight";
    inst.X = x;
    double len = 2000;
    if (i % 3 == 0) {
      len = 1500;
      inst.Params["length"] = norvpkg::Value{len, false};
      inst.Params["runTime"] = norvpkg::Value{1.5, false};
    }
    insts.push_back(std::move(inst));
    x += len;
  }
  return l;
}

struct Drag {
  layout::Layout others;  // the line without the dragged instance
  std::shared_ptr<const layout::Built> current;
  layout::Instance moving;
};

Drag Setup(int n) {
  Drag d;
  layout::Layout l = Line(n);
  auto b = layout::Build(Cat(), l);
  if (!b) Die(b.error().Message());
  if ((*b)->Links.size() != static_cast<size_t>(n - 1)) Die("the line is not linked end to end");
  d.current = *b;
  const size_t k = static_cast<size_t>(n / 2);
  d.moving = l.Insts()[k];
  d.others = l;
  d.others.Insts().erase(d.others.Insts().begin() + static_cast<long>(k));
  // The preview of a pointer near the old place snaps back onto it.
  layout::Instance probe = d.moving;
  probe.X += 37;
  probe.Y -= 41;
  layout::Placement p = layout::Snap(Cat(), d.current.get(), d.others, probe);
  if (p.Result.Snapped.empty() || p.Inst.X != d.moving.X || p.Inst.Y != d.moving.Y) {
    Die("the dragged instance does not snap back: " + p.Result.Refused);
  }
  return d;
}

void BM_SnapPreview(benchmark::State& state) {
  const Drag d = Setup(static_cast<int>(state.range(0)));
  layout::Instance probe = d.moving;
  int step = 0;
  for (auto _ : state) {
    probe.X = d.moving.X + static_cast<double>(step % 200) - 100;
    probe.Y = d.moving.Y + static_cast<double>((step * 7) % 120) - 60;
    ++step;
    layout::Placement p = layout::Snap(Cat(), d.current.get(), d.others, probe);
    benchmark::DoNotOptimize(p);
  }
}

void BM_BuildLine(benchmark::State& state) {
  const layout::Layout l = Line(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto b = layout::Build(Cat(), l);
    benchmark::DoNotOptimize(b);
  }
}

void BM_MoveEdit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const layout::Layout l = Line(n);
  auto b = layout::Build(Cat(), l);
  if (!b) Die(b.error().Message());
  layout::Edit e;
  e.Op = "move";
  e.ID = l.Insts()[static_cast<size_t>(n / 2)].ID;
  const double x = l.Insts()[static_cast<size_t>(n / 2)].X;
  int step = 0;
  for (auto _ : state) {
    e.X = x + static_cast<double>(step % 200) - 100;
    e.Y = static_cast<double>((step * 7) % 120) - 60;
    ++step;
    auto a = layout::Apply(Cat(), b->get(), l, e);
    if (!a) Die(a.error().Message());
    benchmark::DoNotOptimize(a);
  }
}

BENCHMARK(BM_SnapPreview)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildLine)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MoveEdit)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect rep(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double snap = rep.time["BM_SnapPreview/100"];
  const double build = rep.time["BM_BuildLine/100"];
  const double move = rep.time["BM_MoveEdit/100"];
  if (snap > 0) {
    std::printf("\nlayout snap: 100 instances, %.0f us per move\n", snap);
    if (build > 0) std::printf("snap preview / line build: %.2f\n", snap / build);
    if (move > 0) std::printf("move edit (snap and rebuild): %.0f us\n", move);
  }
  benchmark::Shutdown();
  return 0;
}
