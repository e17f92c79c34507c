// Speed and size of the JSON layer on three kinds of document: a 16 MiB array of small
// numbers (the most values per byte), the transport forms of the library's packages (typical
// manifests: keys, short strings, source texts with escapes) and a 4 MiB layout-like document
// (many small objects with numbers, short strings and maps). For each: reading the tree; for
// the layout also decoding it into records, writing the records two-space indented, and the
// canonical form. Compared with two simpler passes over the same bytes: copying them, and
// counting quotes (the cost of looking at every byte).
//
// After the table, one line per document kind:
//   json: NAME, N values, X bytes per value, Y MB/s
// N counts every value of the tree (members' values and array elements included), X is the
// most heap the reading took at once (the tree with its copy of the input, and the reader's
// own work space) divided by N, Y the reading rate of the fastest run of the table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/alloccount_testing.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "collect.h"
#include "norvlib/shipped.h"
#include "norvpkg/codec.h"

namespace {

namespace json = norv::base::json;

struct Instance {
  std::string ID;
  std::string Type;
  double X = 0;
  double Y = 0;
  int Rot = 0;
  bool Flip = false;
  std::map<std::string, double> Params;
  static const json::Fields<Instance>& JSONFields() {
    static const auto f = json::Fields<Instance>("Instance")
                              .Field("id", &Instance::ID)
                              .Field("type", &Instance::Type)
                              .Field("x", &Instance::X)
                              .Field("y", &Instance::Y)
                              .Field("rot", &Instance::Rot)
                              .Field("flip", &Instance::Flip, json::Rule::kWhenSet)
                              .Field("params", &Instance::Params, json::Rule::kWhenSet);
    return f;
  }
};

struct Layout {
  std::vector<Instance> Instances;
  static const json::Fields<Layout>& JSONFields() {
    static const auto f = json::Fields<Layout>("Layout").Field("instances", &Layout::Instances);
    return f;
  }
};

const std::string& LayoutDoc() {
  static const std::string doc = [] {
    std::string s = "{\"instances\": [";
    for (int n = 0; s.size() < 4 * 1024 * 1024 - 256; n++) {
      if (n > 0) s += ",\n";
      s += norv::base::Sprintf(
          "{\"id\": \"ST%d\", \"type\": \"straight-conveyor\", \"x\": %d.5, \"y\": -%d, "
          "\"rot\": 90, \"flip\": %s, \"params\": {\"length\": 2000, \"speed\": 0.5, "
          "\"gap\": 1e-3}}",
          n, n * 50, n % 700, n % 3 == 0 ? "true" : "false");
    }
    s += "]}\n";
    return s;
  }();
  return doc;
}

const std::string& NumbersDoc() {
  static const std::string doc = [] {
    std::string s = "[";
    uint32_t x = 12345;
    for (int n = 0; s.size() < 16 * 1024 * 1024 - 16; n++) {
      if (n > 0) s += n % 16 == 0 ? ",\n" : ",";
      x = x * 1103515245u + 12345u;
      s += std::to_string((x >> 16) % 10000);
    }
    s += "]\n";
    return s;
  }();
  return doc;
}

// The transport form of every package of the embedded library, as the catalog and project
// files hold them.
const std::vector<std::string>& Manifests() {
  static const std::vector<std::string> docs = [] {
    const auto& lib = norv::norvlib::Library();
    std::vector<std::string> dirs;
    for (const auto& f : lib.Files()) {
      constexpr std::string_view kName = "/norv-package.json";
      if (f.path.ends_with(kName))
        dirs.emplace_back(f.path.substr(0, f.path.size() - kName.size()));
    }
    std::vector<std::string_view> views(dirs.begin(), dirs.end());
    auto pkgs = norv::norvlib::PackDirs(lib, views);
    if (!pkgs || pkgs->empty()) {
      std::fprintf(stderr, "shipped packages: %s\n",
                   pkgs ? "none" : pkgs.error().Message().c_str());
      std::exit(1);
    }
    std::vector<std::string> out;
    for (const auto& p : *pkgs) {
      auto text = norv::norvpkg::Encode(p);
      if (!text) std::exit(1);
      out.push_back(std::move(*text));
    }
    return out;
  }();
  return docs;
}

size_t Bytes(const std::vector<std::string>& docs) {
  size_t n = 0;
  for (const auto& d : docs) n += d.size();
  return n;
}

size_t CountValues(const json::Value& root) {
  size_t n = 0;
  std::vector<const json::Value*> work{&root};
  while (!work.empty()) {
    const json::Value* v = work.back();
    work.pop_back();
    ++n;
    for (const json::Value& c : v->Items()) work.push_back(&c);
    for (const json::Member& m : v->Members()) work.push_back(&m.value);
  }
  return n;
}

struct Kind {
  const char* name;
  std::vector<std::string> docs;
  size_t values = 0;
  double bytes_per_value = 0;
  double best_mbs = 0;
};

std::map<std::string, Kind>& Kinds() {
  static std::map<std::string, Kind> kinds = [] {
    std::map<std::string, Kind> k;
    k["numbers"] = Kind{"numbers", {NumbersDoc()}};
    k["manifest"] = Kind{"manifest", Manifests()};
    k["layout"] = Kind{"layout", {LayoutDoc()}};
    for (auto& [name, kind] : k) {
      // The most heap any one document's reading takes, per value.
      double worst = 0;
      for (const std::string& d : kind.docs) {
        norv::base::testing::ResetHeapPeak();
        size_t before = norv::base::testing::HeapInUse();
        auto v = json::Parse(d);
        if (!v) {
          std::fprintf(stderr, "%s: %s\n", name.c_str(), v.error().Message().c_str());
          std::exit(1);
        }
        size_t peak = norv::base::testing::HeapPeak() - before;
        size_t n = CountValues(*v);
        kind.values += n;
        worst = std::max(worst, static_cast<double>(peak) / static_cast<double>(n));
      }
      kind.bytes_per_value = worst;
    }
    return k;
  }();
  return kinds;
}

void Rate(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

void ParseKind(benchmark::State& state, const std::string& name) {
  Kind& kind = Kinds()[name];
  const size_t bytes = Bytes(kind.docs);
  for (auto _ : state) {
    for (const std::string& d : kind.docs) {
      auto v = json::Parse(d);
      if (!v) {
        state.SkipWithError(v.error().Message().c_str());
        return;
      }
      benchmark::DoNotOptimize(v->Begin());
    }
  }
  Rate(state, bytes);
}

void BM_ParseNumbers(benchmark::State& state) { ParseKind(state, "numbers"); }
void BM_ParseManifests(benchmark::State& state) { ParseKind(state, "manifest"); }
void BM_ParseLayout(benchmark::State& state) { ParseKind(state, "layout"); }

const Layout& Decoded() {
  static const Layout layout = *json::Decode<Layout>(LayoutDoc());
  return layout;
}

void BM_DecodeRecords(benchmark::State& state) {
  const std::string& doc = LayoutDoc();
  for (auto _ : state) {
    auto l = json::Decode<Layout>(doc);
    if (!l) {
      state.SkipWithError(l.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(l->Instances.data());
  }
  Rate(state, doc.size());
}

void BM_EncodeTwoSpace(benchmark::State& state) {
  const Layout& layout = Decoded();
  for (auto _ : state) {
    auto s = json::Encode(layout, json::kTwoSpace);
    benchmark::DoNotOptimize(s->data());
  }
  Rate(state, LayoutDoc().size());
}

void BM_Canonical(benchmark::State& state) {
  const Layout& layout = Decoded();
  for (auto _ : state) {
    auto s = json::CanonicalOf(layout);
    benchmark::DoNotOptimize(s->data());
  }
  Rate(state, LayoutDoc().size());
}

void BM_CopyBytes(benchmark::State& state) {
  const std::string& doc = LayoutDoc();
  for (auto _ : state) {
    std::string copy = doc;
    benchmark::DoNotOptimize(copy.data());
  }
  Rate(state, doc.size());
}

void BM_CountQuotes(benchmark::State& state) {
  const std::string& doc = LayoutDoc();
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::count(doc.begin(), doc.end(), '"'));
  }
  Rate(state, doc.size());
}

BENCHMARK(BM_ParseNumbers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseManifests)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ParseLayout)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeRecords)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeTwoSpace)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Canonical)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CountQuotes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Kinds();  // documents made and measured before timing
  benchmark::Initialize(&argc, argv);
  Collect rep(benchmark::kNanosecond);
  benchmark::RunSpecifiedBenchmarks(&rep);
  const std::pair<const char*, const char*> rows[] = {{"numbers", "BM_ParseNumbers/real_time"},
                                                      {"manifest", "BM_ParseManifests/real_time"},
                                                      {"layout", "BM_ParseLayout/real_time"}};
  std::printf("\n");
  for (const auto& [name, bench] : rows) {
    const Kind& k = Kinds()[name];
    std::printf("json: %s, %zu values, %.1f bytes per value, %.0f MB/s\n", name, k.values,
                k.bytes_per_value, rep.Counter(bench, "MB/s"));
  }
  benchmark::Shutdown();
  return 0;
}
