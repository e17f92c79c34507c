// Speed of compiled ST against the same logic written as plain C++ (the limit), side by side in
// one process: (a) a conveyor-like FB with timers, an edge trigger, a tracking table and REAL
// arithmetic, (b) an integer kernel (insertion sort of 64 DINTs), (c) a REAL/LREAL kernel. The
// engine runs each twice: with its native back end (Engine) and with the interpreter (Interp,
// Exec::Interp). After the runs the ratios to native C++ and the time per executed statement
// are printed, then the summary lines
//   st native: Conveyor X, Sort Y, Osc Z times native
//   st native compile: default profile X ms, 1tk11 Y ms
// (the CPU time spent compiling native code for each shipped profile's catalog, which is done on
// a worker thread while the interpreter runs, so start-up and import do not wait for it). Each
// pair is checked to compute identical results before it is timed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "base/background.h"
#include "collect.h"
#include "norvlib/shipped.h"
#include "st/exec.h"
#include "st/native.h"
#include "st/unit.h"

namespace {

using namespace norv;

std::shared_ptr<const st::Unit> Build(const char* src) {
  st::Source s{"bench.st", src};
  std::string builtins[] = {"TON", "R_TRIG"};
  auto u = st::Compile("bench", std::span<const st::Source>(&s, 1), {}, builtins);
  if (!u) {
    std::fprintf(stderr, "%s\n", u.error().Message().c_str());
    std::abort();
  }
  // Waits for the unit's native code, which the summary says is made on a worker thread; without
  // the wait, the first timed calls of an Engine run could still be interpreted.
  if (auto s = st::AwaitNative(**u); !s) {
    std::fprintf(stderr, "%s\n", s.error().Message().c_str());
    std::abort();
  }
  return *u;
}

// Filled by each Engine or Interp benchmark after its loop, keyed by case name; Google Benchmark
// may call a benchmark function several times, so the value left is the one from the last call to
// finish. main divides engine time by it to get ns per statement.
std::map<std::string, double> g_stmts;  // statements per engine iteration

// ---- (a) conveyor ----
constexpr const char* kConveyor = R"(
FUNCTION_BLOCK FB_Conveyor
VAR_INPUT bRun : BOOL; bSensor : BOOL; rSpeed : REAL := 0.5; END_VAR
VAR_OUTPUT bMotor : BOOL; nCount : DINT; rPos : REAL; bJam : BOOL; END_VAR
VAR
  tStart : TON; tJam : TON; edge : R_TRIG;
  anTrack : ARRAY[0..15] OF DINT; i : INT; nNext : DINT; rAcc : REAL;
END_VAR
tStart(IN := bRun, PT := T#200ms);
bMotor := tStart.Q;
edge(CLK := bSensor);
IF edge.Q THEN
  nNext := nNext + 1;
  anTrack[0] := nNext;
  nCount := nCount + 1;
END_IF;
IF bMotor THEN
  rAcc := rAcc + rSpeed * 0.02;
  IF rAcc >= 1.0 THEN
    rAcc := rAcc - 1.0;
    FOR i := 15 TO 1 BY -1 DO anTrack[i] := anTrack[i - 1]; END_FOR;
    anTrack[0] := 0;
  END_IF;
  rPos := rPos + rSpeed * 0.02;
END_IF;
tJam(IN := bSensor AND NOT bMotor, PT := T#2s);
bJam := tJam.Q;
END_FUNCTION_BLOCK
)";

// Hand-written mirror of FB_Conveyor for a 20 ms cycle, with times in ms; its outputs must match
// the engine exactly for CheckConveyor to pass.
struct NativeConveyor {
  bool bRun = false, bSensor = false;
  float rSpeed = 0.5f;
  bool bMotor = false, bJam = false;
  int32_t nCount = 0, nNext = 0;
  float rPos = 0, rAcc = 0;
  int32_t track[16] = {};
  struct Ton {
    bool in = false, q = false;
    int64_t pt = 0, et = 0;
    // ET saturates at PT and resets while IN is false; with pt 200 and cycle 20, Q first turns
    // true on the tenth call with IN held.
    void Run(int64_t cycle) {
      et = in ? std::min(pt, et + cycle) : 0;
      q = in && et >= pt;
    }
  } tStart, tJam;
  // R_TRIG's state: m holds the previous CLK, so edgeQ is true only on the call where CLK goes
  // from false to true.
  bool clk = false, m = false, edgeQ = false;

  void Call() {
    tStart.in = bRun;
    tStart.pt = 200;
    tStart.Run(20);
    bMotor = tStart.q;
    clk = bSensor;
    edgeQ = clk && !m;
    m = clk;
    if (edgeQ) {
      track[0] = ++nNext;
      ++nCount;
    }
    if (bMotor) {
      // The constant is rounded to float first, so rAcc and rPos follow REAL arithmetic and match
      // the engine's values under CheckConveyor's exact comparison.
      rAcc = rAcc + rSpeed * static_cast<float>(0.02);
      if (rAcc >= 1.0f) {
        rAcc = rAcc - 1.0f;
        for (int i = 15; i >= 1; --i) track[i] = track[i - 1];
        track[0] = 0;
      }
      rPos = rPos + rSpeed * static_cast<float>(0.02);
    }
    tJam.in = bSensor && !bMotor;
    tJam.pt = 2000;
    tJam.Run(20);
    bJam = tJam.q;
  }
};

// Members initialise in declaration order: unit before fb before inst, so that order must be kept;
// ex.Interp is set in the constructor body, after all of them.
struct EngineConveyor {
  explicit EngineConveyor(bool interp = false) { ex.Interp = interp; }
  std::shared_ptr<const st::Unit> unit = Build(kConveyor);
  const st::FBType* fb = unit->POU("FB_Conveyor");
  st::Instance inst = st::NewInstance(*fb);
  st::Exec ex = st::NewExec();
  // Offsets into the instance's per-type memory arrays: the BOOL inputs index Mem.B, nCount Mem.I
  // and rPos Mem.F.
  int64_t run = fb->Var("bRun")->Off.B, sensor = fb->Var("bSensor")->Off.B;
  int64_t count = fb->Var("nCount")->Off.I, pos = fb->Var("rPos")->Off.F;
  int64_t stmts = 0;

  void Call(bool r, bool s) {
    inst.Mem.B[run] = r;
    inst.Mem.B[sensor] = s;
    if (!inst.Call(ex)) std::abort();
    // Counts statements executed across all calls; divided by the call count, this gives
    // statements per scan.
    stmts += ex.Count();
  }
};

// True for i % 23 in 0..4, so one rising edge every 23 calls (at i = 0, 23, 46, ...).
bool Sensor(int64_t i) { return i % 23 < 5; }

void CheckConveyor(bool interp) {
  EngineConveyor e(interp);
  NativeConveyor n;
  for (int64_t i = 0; i < 5000; ++i) {
    n.bRun = true;
    n.bSensor = Sensor(i);
    n.Call();
    e.Call(true, Sensor(i));
  }
  // rPos is held as a double in Mem.F, so the float from the native mirror is widened before the
  // exact comparison.
  if (e.inst.Mem.I[e.count] != n.nCount || e.inst.Mem.F[e.pos] != static_cast<double>(n.rPos)) {
    std::fprintf(stderr, "conveyor: engine and native differ\n");
    std::abort();
  }
}

void BM_Conveyor_Engine(benchmark::State& state, bool interp) {
  EngineConveyor e(interp);
  int64_t i = 0;
  // The instance keeps its state across iterations, so every iteration after the first continues
  // the same run.
  for (auto _ : state) e.Call(true, Sensor(i++));
  g_stmts["Conveyor"] = static_cast<double>(e.stmts) / static_cast<double>(i);
}
void BM_Conveyor_Native(benchmark::State& state) {
  NativeConveyor n;
  int64_t i = 0;
  for (auto _ : state) {
    n.bRun = true;
    n.bSensor = Sensor(i++);
    n.Call();
    // Keeps the compiler from discarding the work on n, whose results are never read.
    benchmark::DoNotOptimize(n);
  }
}

// ---- (b) insertion sort ----
constexpr const char* kSort = R"(
FUNCTION_BLOCK FB_Sort
VAR a : ARRAY[0..63] OF DINT; seed : DINT := 1; i, j, k : INT; key : DINT; END_VAR
FOR i := 0 TO 63 DO seed := seed * 1103515245 + 12345; a[i] := seed; END_FOR;
FOR i := 1 TO 63 DO
  key := a[i];
  k := i;
  FOR j := 1 TO 63 DO
    IF k = 0 THEN EXIT; END_IF;
    IF a[k - 1] <= key THEN EXIT; END_IF;
    a[k] := a[k - 1];
    k := k - 1;
  END_FOR;
  a[k] := key;
END_FOR;
END_FUNCTION_BLOCK
)";

// Native mirror of FB_Sort; seed persists across calls, so each call sorts 64 new values.
struct NativeSort {
  int32_t a[64] = {};
  int32_t seed = 1;
  void Call() {
    for (int i = 0; i < 64; ++i) {
      // Multiplies in uint32_t so DINT overflow wraps as in the ST code, without signed-overflow
      // undefined behaviour in C++.
      seed = static_cast<int32_t>(static_cast<uint32_t>(seed) * 1103515245u + 12345u);
      a[i] = seed;
    }
    for (int i = 1; i < 64; ++i) {
      int32_t key = a[i];
      int k = i;
      // Matches the ST loop with its two EXITs: k starts at i ≤ 63, so the ST loop's bound of 63
      // passes is never what stops it.
      while (k > 0 && a[k - 1] > key) {
        a[k] = a[k - 1];
        --k;
      }
      a[k] = key;
    }
  }
};

// Generic engine harness for FBs without inputs; the same member-order rule as EngineConveyor
// applies.
struct Engine {
  std::shared_ptr<const st::Unit> unit;
  const st::FBType* fb;
  st::Instance inst;
  st::Exec ex = st::NewExec();
  int64_t stmts = 0;
  Engine(const char* src, const char* name, bool interp = false)
      : unit(Build(src)), fb(unit->POU(name)), inst(st::NewInstance(*fb)) {
    ex.Interp = interp;
  }
  void Call() {
    if (!inst.Call(ex)) std::abort();
    stmts += ex.Count();
  }
};

void CheckSort(bool interp) {
  Engine e(kSort, "FB_Sort", interp);
  NativeSort n;
  for (int c = 0; c < 10; ++c) {
    e.Call();
    n.Call();
  }
  // The array's elements sit at consecutive Mem.I slots from this offset.
  int64_t a = e.fb->Var("a")->Off.I;
  for (int i = 0; i < 64; ++i) {
    if (e.inst.Mem.I[a + i] != n.a[i]) {
      std::fprintf(stderr, "sort: engine and native differ\n");
      std::abort();
    }
  }
}

void BM_Sort_Engine(benchmark::State& state, bool interp) {
  Engine e(kSort, "FB_Sort", interp);
  int64_t n = 0;
  for (auto _ : state) {
    e.Call();
    ++n;
  }
  g_stmts["Sort"] = static_cast<double>(e.stmts) / static_cast<double>(n);
}
void BM_Sort_Native(benchmark::State& state) {
  NativeSort n;
  for (auto _ : state) {
    n.Call();
    benchmark::DoNotOptimize(n);
  }
}

// ---- (c) REAL/LREAL kernel: a damped oscillator ----
constexpr const char* kOsc = R"(
FUNCTION_BLOCK FB_Osc
VAR x : LREAL := 1.0; v : LREAL; k : REAL := 4.0; c : REAL := 0.1; dt : LREAL := 0.001;
    i : INT; e : REAL; END_VAR
FOR i := 1 TO 100 DO
  v := v - (k * x + c * v) * dt;
  x := x + v * dt;
  e := e + LREAL_TO_REAL(x * x) * REAL#0.5;
END_FOR;
END_FUNCTION_BLOCK
)";

struct NativeOsc {
  double x = 1.0, v = 0, dt = 0.001;
  float k = 4.0f, c = 0.1f, e = 0;
  void Call() {
    for (int i = 1; i <= 100; ++i) {
      // k and c are widened to double as in the ST's mixed REAL/LREAL expression; x*x stays double
      // until it is narrowed, as LREAL_TO_REAL does.
      v = v - (static_cast<double>(k) * x + static_cast<double>(c) * v) * dt;
      x = x + v * dt;
      e = e + static_cast<float>(x * x) * 0.5f;
    }
  }
};

void CheckOsc(bool interp) {
  Engine e(kOsc, "FB_Osc", interp);
  NativeOsc n;
  for (int c = 0; c < 10; ++c) {
    e.Call();
    n.Call();
  }
  // Both checks need exact equality, so any change to the float/double casts in NativeOsc breaks
  // them.
  if (e.inst.Mem.F[e.fb->Var("x")->Off.F] != n.x ||
      e.inst.Mem.F[e.fb->Var("e")->Off.F] != static_cast<double>(n.e)) {
    std::fprintf(stderr, "oscillator: engine and native differ\n");
    std::abort();
  }
}

void BM_Osc_Engine(benchmark::State& state, bool interp) {
  Engine e(kOsc, "FB_Osc", interp);
  int64_t n = 0;
  for (auto _ : state) {
    e.Call();
    ++n;
  }
  g_stmts["Osc"] = static_cast<double>(e.stmts) / static_cast<double>(n);
}
void BM_Osc_Native(benchmark::State& state) {
  NativeOsc n;
  for (auto _ : state) {
    n.Call();
    benchmark::DoNotOptimize(n);
  }
}

// Empty capture tags, renamed; the bool selects the interpreter. main looks up times by these
// exact names ("BM_<case>_Engine", "_Interp", "_Native").
BENCHMARK_CAPTURE(BM_Conveyor_Engine, , false)->Name("BM_Conveyor_Engine");
BENCHMARK_CAPTURE(BM_Conveyor_Engine, , true)->Name("BM_Conveyor_Interp");
BENCHMARK(BM_Conveyor_Native);
BENCHMARK_CAPTURE(BM_Sort_Engine, , false)->Name("BM_Sort_Engine");
BENCHMARK_CAPTURE(BM_Sort_Engine, , true)->Name("BM_Sort_Interp");
BENCHMARK(BM_Sort_Native);
BENCHMARK_CAPTURE(BM_Osc_Engine, , false)->Name("BM_Osc_Engine");
BENCHMARK_CAPTURE(BM_Osc_Engine, , true)->Name("BM_Osc_Interp");
BENCHMARK(BM_Osc_Native);

// The CPU milliseconds spent compiling native code while the catalog of profile is built.
double CompileMillis(const char* profile) {
  // The compile counter is read before and after, so CompileMillis returns only the time spent on
  // this profile.
  const int64_t before = st::NativeCompileNanos();
  auto c = norvlib::ShippedProfile(profile);
  if (!c) {
    std::fprintf(stderr, "%s: %s\n", profile, c.error().Message().c_str());
    std::abort();
  }
  // Compilation runs in the background, so the counter is read only after it is awaited; without
  // this the figure would miss work still pending.
  base::AwaitBackground();
  return static_cast<double>(st::NativeCompileNanos() - before) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  // Every pair is checked on both back ends before any timing; a mismatch aborts the run.
  for (bool interp : {false, true}) {
    CheckConveyor(interp);
    CheckSort(interp);
    CheckOsc(interp);
  }
  benchmark::Initialize(&argc, argv);
  Collect rep(benchmark::kNanosecond);
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\n%-10s %-8s %12s %12s %14s %12s\n", "case", "back end", "engine ns", "native ns",
              "engine/native", "ns/stmt");
  std::map<std::string, double> ratio;
  for (const char* c : {"Conveyor", "Sort", "Osc"}) {
    const double n = rep.time["BM_" + std::string(c) + "_Native"];
    for (const char* b : {"Engine", "Interp"}) {
      const double e = rep.time["BM_" + std::string(c) + "_" + b];
      // Skips a pair when either time is zero, so no division by zero is printed.
      if (e == 0 || n == 0) continue;
      // A case with no recorded count reads 0 here, and its ns/stmt column then prints 0.0.
      const double stmts = g_stmts[c];
      std::printf("%-10s %-8s %12.1f %12.1f %14.2f %12.2f\n", c,
                  std::string_view(b) == "Engine" ? "native" : "interp", e, n, e / n,
                  stmts > 0 ? e / stmts : 0.0);
      if (std::string_view(b) == "Engine") ratio[c] = e / n;
    }
  }
  // The summary line appears only when all three cases have both an Engine and a Native time.
  if (ratio.size() == 3) {
    std::printf("st native: Conveyor %.2f, Sort %.2f, Osc %.2f times native\n", ratio["Conveyor"],
                ratio["Sort"], ratio["Osc"]);
  }
  // Compile times are measured only when native code can be made at all.
  if (st::NativeEnabled()) {
    const double def = CompileMillis("default");
    const double classic = CompileMillis("1tk11");
    std::printf("st native compile: default profile %.1f ms, 1tk11 %.1f ms\n", def, classic);
  }
  benchmark::Shutdown();
  return 0;
}
