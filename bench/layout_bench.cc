// Speed of the line build, of the simulator's construction and of reading a layout. The build
// runs after every edit and up to twice per pointer move while snapping, so a full build must
// stay well inside one 60 Hz frame (below 2 ms for 100 instances); both the build and the
// construction grow linearly with the line: the summary prints the time per build for 100 to
// 50,000 instances and the cost per instance against the 1,000 line.
//
// The line is a chain of straight conveyors with three repeated merge lanes, every fifth
// served by a system, built against the layout's test packages.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/filetree.h"
#include "base/format.h"
#include "base/json_write.h"
#include "catalog/catalog.h"
#include "collect.h"
#include "layout/build.h"
#include "layout/layout.h"
#include "norvpkg/pack.h"
#include "sim/sim.h"

namespace {

using namespace norv;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "layout_bench: %s\n", what.c_str());
  std::abort();
}

const catalog::Catalog& Packages() {
  static const catalog::Catalog cat = [] {
    std::vector<norvpkg::Package> batch;
    base::DirTree shared(NORV_SOURCE_DIR "/src/norvpkg/testdata");
    base::DirTree own(NORV_SOURCE_DIR "/src/layout/testdata");
    for (const char* dir : {"fixtures/belt2", "fixtures/tote", "fixtures/wcs"}) {
      auto p = norvpkg::Pack(shared, dir);
      if (!p) Die(p.error().Message());
      batch.push_back(*p);
    }
    for (const char* dir : {"conv", "curve"}) {
      auto p = norvpkg::Pack(own, dir);
      if (!p) Die(p.error().Message());
      batch.push_back(*p);
    }
    catalog::Catalog c;
    if (auto r = c.Import(std::move(batch)); !r) Die(r.error().Message());
    return c;
  }();
  return cat;
}

layout::Layout Line(int n) {
  layout::Layout l;
  auto& insts = l.Insts();
  for (int i = 0; i < n; ++i) {
    layout::Instance inst;
    inst.ID = "CV" + std::to_string(i + 1);
    inst.Type = "conv";
    inst.X = 2000.0 * i;
    if (i % 3 == 0) inst.Params["jamTime"] = norvpkg::Value{2.5, false};
    insts.push_back(std::move(inst));
  }
  for (int i = 0; i + 5 <= n; i += 20) {
    layout::SystemInst s;
    s.ID = "WCS" + std::to_string(i / 20 + 1);
    s.Type = "wcs";
    for (int k = 0; k < 4; ++k) s.Serves.push_back(insts[static_cast<size_t>(i + 5 * k)].ID);
    l.Systems.push_back(std::move(s));
  }
  return l;
}

void Check(const layout::Layout& l) {
  auto b = layout::Build(Packages(), l);
  if (!b) Die(b.error().Message());
  size_t n = l.Insts().size();
  if ((*b)->Comps.size() != n || (*b)->Links.size() + 1 != n || (*b)->Order.size() != n ||
      !(*b)->CutEdges.empty()) {
    Die("the generated line does not build as a chain");
  }
}

void BM_Build(benchmark::State& state) {
  layout::Layout l = Line(static_cast<int>(state.range(0)));
  Check(l);
  for (auto _ : state) {
    auto b = layout::Build(Packages(), l);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_Build)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMicrosecond);

// A simulator of the built line, from the instances to the cold start.
void BM_Sim(benchmark::State& state) {
  layout::Layout l = Line(static_cast<int>(state.range(0)));
  Check(l);
  auto b = layout::Build(Packages(), l);
  if (!b) Die(b.error().Message());
  if (auto s = sim::Sim::New(*b); !s) Die(s.error().Message());
  for (auto _ : state) {
    auto s = sim::Sim::New(*b);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Sim)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);

// A layout document of about 1 MiB (written in the project file's style).
std::string MiB() {
  auto write = [](int n) {
    auto s = layout::Write(Line(n), base::json::kTwoSpace);
    if (!s) Die(s.error().Message());
    return *s;
  };
  std::string small = write(1000);
  return write(static_cast<int>(1000.0 * (1 << 20) / static_cast<double>(small.size())) + 1);
}

void BM_Decode(benchmark::State& state) {
  static const std::string text = MiB();
  if (!layout::Decode(text)) Die("the generated layout does not decode");
  for (auto _ : state) {
    auto l = layout::Decode(text);
    benchmark::DoNotOptimize(l);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect rep(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\n");
  // The time of each size, and the cost per instance against the 1,000 line.
  auto sizes = [&](const std::string& bench, std::initializer_list<int> ns, const char* what,
                   const char* unit, const char* tail) {
    std::string ratios;
    double per_1000 = rep.time[bench + "/1000"] / 1000;
    for (int n : ns) {
      double us = rep.time[bench + "/" + std::to_string(n)];
      if (us == 0) continue;
      std::printf("%s: %d %s, %.1f us%s\n", what, n, unit, us, tail);
      if (n > 1000 && per_1000 > 0) ratios += base::Sprintf(", %d %.2fx", n, us / n / per_1000);
    }
    return ratios;
  };
  std::string build =
      sizes("BM_Build", {100, 1000, 10000, 50000}, "layout build", "instances", " per build");
  std::string sim = sizes("BM_Sim", {1000, 10000, 50000}, "sim build", "components", "");
  if (double us = rep.time["BM_Decode"]; us > 0) {
    // The document is about 1 MiB; the figure is scaled to exactly 1 MiB.
    std::printf("layout decode: 1 MiB in %.1f us\n",
                us * (1 << 20) / rep.Counter("BM_Decode", "bytes"));
  }
  if (double small = rep.time["BM_Build/100"], big = rep.time["BM_Build/1000"]; small > 0 && big > 0) {
    std::printf("(cost per instance, 1000 against 100: %.2fx)\n", big / 1000 / (small / 100));
  }
  if (!build.empty()) std::printf("(layout build per instance against 1000%s)\n", build.c_str());
  if (!sim.empty()) std::printf("(sim build per component against 1000%s)\n", sim.c_str());
  benchmark::Shutdown();
  return 0;
}
