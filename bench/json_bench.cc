// Speed of the JSON layer on a 4 MiB layout-like document (many small objects with numbers,
// short strings and maps: the worst case for a tree reader): reading the tree, decoding it
// into records, writing the records two-space indented, and the canonical form. Compared with
// two simpler passes over the same bytes: copying them, and counting quotes (the cost of
// looking at every byte).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/json_write.h"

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

const std::string& Document() {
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

const Layout& Decoded() {
  static const Layout layout = *json::Decode<Layout>(Document());
  return layout;
}

void Rate(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ParseTree(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto v = json::Parse(doc);
    if (!v) {
      state.SkipWithError(v.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(v->Members().data());
  }
  Rate(state, doc.size());
}

void BM_DecodeRecords(benchmark::State& state) {
  const std::string& doc = Document();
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
  Rate(state, Document().size());
}

void BM_Canonical(benchmark::State& state) {
  const Layout& layout = Decoded();
  for (auto _ : state) {
    auto s = json::CanonicalOf(layout);
    benchmark::DoNotOptimize(s->data());
  }
  Rate(state, Document().size());
}

void BM_CopyBytes(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    std::string copy = doc;
    benchmark::DoNotOptimize(copy.data());
  }
  Rate(state, doc.size());
}

void BM_CountQuotes(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::count(doc.begin(), doc.end(), '"'));
  }
  Rate(state, doc.size());
}

BENCHMARK(BM_ParseTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeRecords)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeTwoSpace)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Canonical)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CountQuotes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
