// Parsing speed of Structured Text: about 1 MiB of source in the style of the shipped control
// packages (function blocks with variable blocks, initial values, IF/CASE/FOR, calls with named
// arguments, comments, strings and typed literals), generated here so the figure does not depend
// on files. Parse is compared with two simpler passes over the same bytes: the lexer alone, and
// a plain line count (the cost of reading the text at all).
//
// Compiling wide structures: a STRUCT of 10,000 and of 100,000 members (four names per
// declaration), laid out in a function block that writes its last member. Compile time must
// grow linearly with the member count; the summary line after the table gives the ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/format.h"
#include "collect.h"
#include "st/lexer.h"
#include "st/parser.h"
#include "st/unit.h"

namespace {

using norv::base::Sprintf;

// Starts with a fixed TYPE block, then appends generated function blocks until the next one would
// push the text past bytes, so the result never grows beyond bytes once the header fits. The seed
// is fixed, so every run parses the same text.
std::string MakeSource(size_t bytes) {
  std::string out;
  uint32_t seed = 12345;
  // A linear congruential step; it returns the bits from 16 up, reduced modulo n, so rnd(60)
  // yields 0 to 59. n must not be zero.
  auto rnd = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  out +=
      "TYPE\n"
      "  E_BeltStep : (IDLE, STARTING, RUNNING := 10, STOPPING, FAULT);\n"
      "  ST_Handshake : STRUCT\n"
      "    bReady, bBusy : BOOL;\n"
      "    nLoadId : DINT := -1;\n"
      "    sLabel : STRING[32] := 'none';\n"
      "  END_STRUCT\n"
      "END_TYPE\n";
  // The loop has no condition of its own; it ends only at the size check below. Each block's name
  // carries n, so the names differ.
  for (int n = 0;; n++) {
    // The varying numbers: timer seconds 1 to 60 (1 + rnd(60)), array upper bound 7 to 14, a
    // repeat count of 4 in the array's initial value, and kMaxLoads 2 to 21.
    std::string fb = Sprintf(
        "(* Conveyor section %d: runs the belt while a load is present and hands it on. *)\n"
        "FUNCTION_BLOCK FB_Section%d\n"
        "VAR_INPUT\n"
        "  bEnable : BOOL;            // released by the line controller\n"
        "  bSensorIn, bSensorOut : BOOL;\n"
        "  rSpeed : REAL := 0.5;\n"
        "  stFromUp : ST_Handshake;\n"
        "END_VAR\n"
        "VAR_OUTPUT\n"
        "  bMotor : BOOL;\n"
        "  eStep : E_BeltStep := E_BeltStep#IDLE;\n"
        "  stToDown : ST_Handshake := (bReady := FALSE, nLoadId := -1);\n"
        "END_VAR\n"
        "VAR\n"
        "  tRun : TON := (PT := T#%ds);\n"
        "  aHistory : ARRAY[0..%d] OF DINT := [%d(0)];\n"
        "  nCount, i : DINT;\n"
        "END_VAR\n"
        "VAR CONSTANT\n"
        "  kMaxLoads : DINT := %d;\n"
        "END_VAR\n",
        n, n, 1 + rnd(60), 7 + rnd(8), 4, 2 + rnd(20));
    // The body is the same for every block. Its FOR loop indexes 0 to 7, which fits the smallest
    // upper bound of 7 chosen above.
    fb +=
        "CASE eStep OF\n"
        "  E_BeltStep.IDLE:\n"
        "    bMotor := FALSE;\n"
        "    IF bEnable AND bSensorIn AND NOT stToDown.bBusy THEN\n"
        "      eStep := E_BeltStep.STARTING;\n"
        "    END_IF;\n"
        "  E_BeltStep.STARTING, E_BeltStep.RUNNING:\n"
        "    bMotor := TRUE;\n"
        "    tRun(IN := bMotor AND NOT bSensorOut, PT := T#30s);\n"
        "    IF tRun.Q THEN\n"
        "      eStep := E_BeltStep.FAULT;\n"
        "    ELSIF bSensorOut AND (stToDown.bReady OR nCount >= kMaxLoads) THEN\n"
        "      stToDown.nLoadId := stFromUp.nLoadId;\n"
        "      stToDown.sLabel := 'load $'handed$' on';\n"
        "      nCount := (nCount + 1) MOD kMaxLoads;\n"
        "      aHistory[nCount] := stFromUp.nLoadId * 16#10 + 2#1010;\n"
        "      eStep := E_BeltStep.STOPPING;\n"
        "    END_IF;\n"
        "  E_BeltStep.STOPPING:\n"
        "    bMotor := rSpeed > 0.25 AND NOT bSensorOut;\n"
        "    eStep := E_BeltStep.IDLE;\n"
        "ELSE\n"
        "  bMotor := FALSE;\n"
        "END_CASE;\n"
        "FOR i := 0 TO 7 BY 1 DO\n"
        "  IF aHistory[i] < 0 THEN\n"
        "    aHistory[i] := -aHistory[i] + LIMIT(0, nCount, 100) - MAX(a := 1, b := 2);\n"
        "    EXIT;\n"
        "  END_IF;\n"
        "END_FOR;\n"
        "END_FUNCTION_BLOCK\n\n";
    // The check comes before the append, so a block that would overflow is dropped whole rather
    // than cut.
    if (out.size() + fb.size() > bytes) break;
    out += fb;
  }
  return out;
}

// Generated once, on first use, at kMaxSourceSize. That is the same limit BM_CompileStruct checks
// against. The first call happens before a benchmark's timed loop, so generation is not timed.
const std::string& Source() {
  static const std::string src = MakeSource(norv::st::kMaxSourceSize);
  return src;
}

// Parses the whole text each iteration; a parse error stops the benchmark with its message. The
// MB/s counter is bytes / 1e6 per iteration, turned into a rate, so it reads as megabytes per
// second.
void BM_Parse(benchmark::State& state) {
  const std::string& src = Source();
  for (auto _ : state) {
    auto r = norv::st::Parse("bench.st", src);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(src.size()) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

// A fresh Arena each iteration keeps tokens from piling up across iterations. Its construction is
// inside the timed loop.
void BM_LexOnly(benchmark::State& state) {
  const std::string& src = Source();
  for (auto _ : state) {
    norv::st::Arena arena;
    auto r = norv::st::Lex("bench.st", src, arena);
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(src.size()) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

// The floor for the two passes above: one look at every byte and nothing else.
void BM_CountLines(benchmark::State& state) {
  const std::string& src = Source();
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::count(src.begin(), src.end(), '\n'));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(src.size()) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

// A TYPE with one STRUCT of n members and a function block using it.
std::string StructSource(int n) {
  // Members are declared four to a line, and the type cycles per line. For n = 6 this gives
  // "m0,m1,m2,m3 : INT;" then "m4,m5 : BOOL;"; the std::min shortens the last group.
  static const char* const kTypes[] = {"INT", "BOOL", "LREAL", "DINT"};
  std::string out = "TYPE ST_Wide : STRUCT\n";
  for (int i = 0; i < n; i += 4) {
    for (int j = i; j < std::min(n, i + 4); ++j) {
      if (j > i) out += ',';
      out += Sprintf("m%d", j);
    }
    out += Sprintf(" : %s;\n", kTypes[(i / 4) % 4]);
  }
  out += "END_STRUCT; END_TYPE\n";
  // The block writes s.m(n-1) from s.m0, so compiling it must resolve both the first and the last
  // member.
  out += Sprintf(
      "FUNCTION_BLOCK FB_Wide VAR s : ST_Wide; END_VAR s.m%d := s.m0; END_FUNCTION_BLOCK\n", n - 1);
  return out;
}

void BM_CompileStruct(benchmark::State& state) {
  const std::string src = StructSource(static_cast<int>(state.range(0)));
  // A source over the size limit is skipped rather than compiled.
  if (src.size() > norv::st::kMaxSourceSize) {
    state.SkipWithError("source too large");
    return;
  }
  std::vector<norv::st::Source> sources{{"wide.st", src}};
  for (auto _ : state) {
    // The unit is compiled from scratch each iteration, so the time covers the whole compile.
    auto u = norv::st::Compile("wide", sources, {}, {});
    if (!u) {
      state.SkipWithError(u.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(u->get());
  }
}

BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LexOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CountLines)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompileStruct)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect rep(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks(&rep);
  // The names end in /real_time because of UseRealTime. A benchmark that did not run reads as 0,
  // hence the guard below.
  double small = rep.time["BM_CompileStruct/10000/real_time"];
  double large = rep.time["BM_CompileStruct/100000/real_time"];
  // Ten times the members should cost about ten times as much if compile time is linear. The goal
  // of 12 allows some slack.
  if (small > 0 && large > 0) {
    std::printf(
        "\nstruct: 10000 members %.1f ms, 100000 members %.1f ms, ratio %.1f (goal <= 12)\n", small,
        large, large / small);
  }
  benchmark::Shutdown();
  return 0;
}
