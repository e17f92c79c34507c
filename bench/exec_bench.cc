// Cost of the executor itself: a Call whose body is 1000 minimal statements (one increment
// each), against the same 1000 increments as plain C++, and the Call of a built-in TON (the
// fixed cost of one instance call). Prints the engine/native ratio and ns per statement.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "collect.h"
#include "st/frame.h"
#include "st/instr.h"
#include "st/stdfb.h"
#include "st/types.h"

namespace {

using norv::st::Frame;
using norv::st::StmtFn;

constexpr int kStatements = 1000;

struct IncI : StmtFn {
  int64_t cell;
  static void Run(const StmtFn* s, Frame& f) { ++f.I[static_cast<const IncI*>(s)->cell]; }
};

struct Block {
  norv::st::FBType fb;
  std::vector<IncI> nodes;
  std::vector<norv::st::Instr> code;
  Block() {
    fb.Name = "FB_Bench";
    fb.Size.I = 4;
    fb.init = norv::st::newMem(fb.Size);
    nodes.reserve(kStatements);
    for (int i = 0; i < kStatements; ++i) nodes.push_back(IncI{{&IncI::Run}, i % 4});
    // Each node run by the dispatch loop's Run instruction, then the body's End.
    for (const IncI& n : nodes) {
      norv::st::Instr in;
      in.op = norv::st::OpOf(norv::st::What::kRun, norv::st::Form::kNone, norv::st::Form::kNone, 0);
      in.node = &n;
      code.push_back(in);
    }
    code.push_back(norv::st::Instr{});
    norv::st::Link(code.data(), code.data() + kStatements);
    fb.body = code.data();
    fb.bodyEnd = code.data() + kStatements;
  }
};

void BM_EngineStatements(benchmark::State& state) {
  Block b;
  norv::st::Exec ex = norv::st::NewExec();
  norv::st::Instance inst = norv::st::NewInstance(b.fb);
  for (auto _ : state) {
    auto s = inst.Call(ex);
    benchmark::DoNotOptimize(s);
  }
  state.counters["ns_per_stmt"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kStatements,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EngineStatements);

void BM_NativeStatements(benchmark::State& state) {
  std::vector<int64_t> cells(4);
  for (auto _ : state) {
    int64_t* p = cells.data();
    benchmark::DoNotOptimize(p);
    for (int i = 0; i < kStatements; ++i) {
      ++p[i % 4];
      benchmark::ClobberMemory();
    }
  }
}
BENCHMARK(BM_NativeStatements);

void BM_CallTON(benchmark::State& state) {
  auto ton = norv::st::builtinFB("TON");
  norv::st::Exec ex = norv::st::NewExec();
  norv::st::Instance inst = norv::st::NewInstance(*ton);
  inst.Mem.B[0] = 1;
  inst.Mem.I[0] = 1000;
  for (auto _ : state) {
    auto s = inst.Call(ex);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_CallTON);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect rep(benchmark::kNanosecond);
  benchmark::RunSpecifiedBenchmarks(&rep);
  // The engine/native ratio after the usual console report.
  auto e = rep.time.find("BM_EngineStatements"), n = rep.time.find("BM_NativeStatements");
  if (e != rep.time.end() && n != rep.time.end() && n->second > 0) {
    std::printf("engine / native (1000 increments): %.2fx\n", e->second / n->second);
  }
  benchmark::Shutdown();
  return 0;
}
