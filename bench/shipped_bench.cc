// Speed of building the shipped catalogs: packing a list of library directories from the
// embedded tree (the baseline: read, decode, canonical form, checksum) and packing plus
// importing them into a new catalog (validation, compilation, binding), for each profile.
// Until the conveying components are shipped, the full profiles fail and are reported as
// skipped; the partial profiles hold the packages the library ships so far. After the runs the
// time per profile build and its ratio to packing alone are printed. Every build after a
// profile's first finds its units already compiled (st/unit_cache.h), so the figure is the cost
// of a catalog of packages that the process has loaded before (the scenario runner's case).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvlib/shipped.h"

namespace {

using namespace norv;

struct Timing {
  double pack_ns = 0, build_ns = 0;
};
std::map<std::string, Timing> g_timing;

void Record(benchmark::State& state, const std::string& name, bool build,
            std::chrono::steady_clock::duration total) {
  if (state.iterations() == 0) return;
  const double ns = std::chrono::duration<double, std::nano>(total).count() /
                    static_cast<double>(state.iterations());
  (build ? g_timing[name].build_ns : g_timing[name].pack_ns) = ns;
}

void BM_Pack(benchmark::State& state, std::string name, std::span<const std::string_view> dirs) {
  auto total = std::chrono::steady_clock::duration::zero();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto pkgs = norvlib::PackDirs(norvlib::Library(), dirs);
    total += std::chrono::steady_clock::now() - t0;
    if (!pkgs) {
      state.SkipWithError(pkgs.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(pkgs);
  }
  state.counters["packages"] = static_cast<double>(dirs.size());
  Record(state, name, false, total);
}

void BM_Build(benchmark::State& state, std::string name, std::span<const std::string_view> dirs) {
  auto total = std::chrono::steady_clock::duration::zero();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto c = norvlib::ImportDirs(dirs);
    total += std::chrono::steady_clock::now() - t0;
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(c);
  }
  state.counters["packages"] = static_cast<double>(dirs.size());
  Record(state, name, true, total);
}

std::span<const std::string_view> Profile(std::string_view name) {
  auto dirs = norvlib::ProfileDirs(name);
  return dirs ? *dirs : std::span<const std::string_view>();
}

// The directories of a profile that the library already ships.
std::vector<std::string_view> ShippedPart(std::string_view name) {
  std::vector<std::string_view> out;
  for (std::string_view dir : Profile(name)) {
    if (norvlib::Library().Find(std::string(dir) + "/norv-package.json")) out.push_back(dir);
  }
  return out;
}

BENCHMARK_CAPTURE(BM_Pack, default_part, "default (shipped part)", ShippedPart("default"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Build, default_part, "default (shipped part)", ShippedPart("default"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pack, classic_part, "1tk11 (shipped part)", ShippedPart("1tk11"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Build, classic_part, "1tk11 (shipped part)", ShippedPart("1tk11"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pack, default, "default", Profile("default"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Build, default, "default", Profile("default"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pack, classic, "1tk11", Profile("1tk11"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Build, classic, "1tk11", Profile("1tk11"))->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nprofile build (pack + import into a new catalog), one thread:\n");
  for (const auto& [name, t] : g_timing) {
    if (t.build_ns == 0) continue;
    std::printf("  %-24s %8.2f ms per build", name.c_str(), t.build_ns / 1e6);
    if (t.pack_ns > 0)
      std::printf("  (%.1fx packing alone, %.2f ms)", t.build_ns / t.pack_ns, t.pack_ns / 1e6);
    std::printf("\n");
  }
  return 0;
}
