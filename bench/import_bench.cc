// Speed of a whole batch import into a new catalog, as the shipped-catalog builder does on
// every call: six packages of every kind (a library, an interface, a load, a component, an
// animated object and a system), packed once. The import is compared with compiling the same
// packages in dependency order through Check alone, so the difference is what the catalog
// adds (checksums, batch order, supersede checks, the whole-catalog rules, the swap); the
// checksum verification alone is the third figure.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/filetree.h"
#include "catalog/catalog.h"
#include "norvpkg/codec.h"
#include "norvpkg/compiled.h"
#include "norvpkg/pack.h"

namespace {

using norv::norvpkg::Package;

// In dependency order.
const std::vector<std::shared_ptr<const Package>>& Batch() {
  static const auto batch = [] {
    norv::base::DirTree tree(NORV_SOURCE_DIR "/src/norvpkg/testdata/fixtures");
    std::vector<std::shared_ptr<const Package>> out;
    for (const char* dir : {"util", "belt2", "tote", "belt", "door", "wcs"}) {
      auto p = norv::norvpkg::Pack(tree, dir);
      if (!p) std::abort();
      out.push_back(std::make_shared<const Package>(std::move(*p)));
    }
    return out;
  }();
  return batch;
}

void BM_Import(benchmark::State& state) {
  const auto& batch = Batch();
  for (auto _ : state) {
    norv::catalog::Catalog c;
    auto r = c.Import(batch);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["packages/s"] = benchmark::Counter(static_cast<double>(batch.size()),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Import)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CheckOnly(benchmark::State& state) {
  const auto& batch = Batch();
  for (auto _ : state) {
    norv::norvpkg::Requirements reqs;
    for (const auto& p : batch) {
      auto c = norv::norvpkg::Check(p, reqs);
      if (!c) state.SkipWithError(c.error().Message().c_str());
      reqs[p->Name] = c ? *c : nullptr;
    }
    benchmark::DoNotOptimize(reqs);
  }
  state.counters["packages/s"] = benchmark::Counter(static_cast<double>(batch.size()),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CheckOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The checksum verification of the batch alone (one canonical form and SHA-256 per package).
void BM_VerifyChecksums(benchmark::State& state) {
  const auto& batch = Batch();
  for (auto _ : state) {
    for (const auto& p : batch) {
      auto st = norv::norvpkg::VerifyChecksum(*p);
      if (!st) state.SkipWithError(st.error().Message().c_str());
    }
  }
  state.counters["packages/s"] = benchmark::Counter(static_cast<double>(batch.size()),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VerifyChecksums)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
