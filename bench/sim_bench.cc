// Speed of the simulator on generated lines of the test packages (src/sim/testdata): a source,
// straights of 1500 mm with external logic, a sink; 1, 10, 100, 1,000 and 10,000 components,
// each on both back ends of the ST engine: native code (made before the line is built) and the
// interpreter.
//
// Every line size is measured in a child process of its own, forked from one state of this
// process (both catalogs made, the test line's fingerprint checked), so that no figure depends
// on which lines ran before it, on the benchmark filter or on what other lines left in the
// allocator, the caches and the TLB. The child builds the line once per back end, runs each to
// its steady state (the lines up to 100 components; the 100-component line then carries about
// 150 loads) or, for the longer ones, for as many scans as the 100-component line in all, so
// loads fill their first stretch; both lines then run the same scans, so they are in the same
// state whenever one is timed, and their fingerprints are checked equal. The summary's figures
// are taken first, in stretches alternated between the two back ends, so that a change of the
// machine's speed (other load, the host) falls on both alike. Google Benchmark's loops (one
// Step per iteration) run last, for a fixed number of Steps per line size, the same on both back
// ends (the longer lines are still filling with loads, so a count that followed the speed would
// measure each back end in another state), in parts alternated between the back ends; a row of
// the table is the part of the median CPU time (with --benchmark_repetitions, Google Benchmark's
// own repetitions and aggregates). The children print the table's rows in turn.
//
// After the table: per line size the summary "sim: N components, M loads, X us per scan, Yx
// real time" of native code (plant seconds per second of the stepping thread's CPU time, the
// median of the stretches, so that other load on the machine does not count; the wall-clock
// figures follow on their own lines, equal to these on an idle machine), then native code
// against the interpreter per line size (their medians and the median of the paired ratios),
// the share of the scan spent in function-block calls, in the plant and in the wiring between
// them, the tables of microseconds per scan by phase of the scan (sim::Phase) for every line,
// one per back end, the cost per component of the largest line against the 1-component line and
// of the 1,000- and 10,000-component lines against the 100-component line, and the heap each
// line holds per component (its built layout and simulator). With NORV_ST_EXEC=interp (or no
// code generator) only the interpreter runs, and the summary's lines are its figures.
//
// Before timing, the 3-component test line is run for 3000 scans on each back end and its
// fingerprint checked against the one the tests pin, so a Release build shows the same run as
// the Debug tests.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/alloccount_testing.h"
#include "base/format.h"
#include "sim/fixture_testing.h"
#include "sim/sim.h"
#include "st/native.h"

namespace {

using namespace norv;

constexpr uint64_t kTestLineFP = 0x12830dbe27ce0beeull;  // sim_test.cc pins the same

struct LineSpec {
  int n;
  int every;      // scans between spawns
  double length;  // of a straight
  int64_t warm;
  int64_t steps;  // Google Benchmark's iterations, the same on both back ends
};
constexpr LineSpec kLines[] = {
    {1, 50, 1500, 2000, 2000000}, {10, 50, 1500, 4000, 200000}, {100, 55, 1500, 20000, 20000},
    {1000, 55, 1500, 4000, 4000}, {10000, 55, 1500, 400, 100},
};
constexpr int kSizes = static_cast<int>(std::size(kLines));

// Scans per stretch of the phase tables: about the same work on every line.
int64_t Scans(const LineSpec& l) { return std::max<int64_t>(20, 2000 * 100 / std::max(l.n, 100)); }
// The summary's stretches per back end, each of a fifth of those scans: short, so that the two
// of a pair see the machine alike.
constexpr int kRounds = 45;
int64_t ShortScans(const LineSpec& l) { return Scans(l) / 5; }
// Stretches per back end for each phase table.
constexpr int kPhaseRounds = 3;
// Parts of each Google Benchmark loop, alternated between the back ends.
constexpr int kBenchRounds = 5;

// The back ends, native code first; the first one present is the one the summary's lines give.
enum Backend { kNative, kInterp };
constexpr int kBackends = 2;
constexpr const char* kBackendNames[kBackends] = {"native", "interp"};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "sim_bench: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// The catalog of the fixture packages compiled with native code made at compile (kNative) or
// none; nullopt when native code cannot be made (NORV_ST_EXEC=interp, no code generator).
std::optional<catalog::Catalog> MakeCatalog(Backend b) {
  if (b == kNative && !st::NativeEnabled()) return std::nullopt;
  st::SetNativeMode(b == kNative ? st::NativeMode::kAtCompile : st::NativeMode::kNever);
  auto r = sim::testing::FixtureCatalog();
  st::SetNativeMode(std::nullopt);
  if (!r) {
    if (b == kNative) {
      std::printf("sim: no native code (%s): the interpreter alone\n", r.error().Message().c_str());
      return std::nullopt;
    }
    Die("catalog: " + r.error().Message());
  }
  return std::move(*r);
}

std::unique_ptr<sim::Sim> MustNew(const catalog::Catalog& cat, const std::string& json) {
  auto b = sim::testing::BuildLine(cat, json);
  if (!b) Die("build: " + b.error().Message());
  auto s = sim::Sim::New(*b);
  if (!s) Die("sim: " + s.error().Message());
  return std::move(*s);
}

void MustRun(sim::Sim& s, int64_t n) {
  if (auto r = s.Run(n); !r) Die("run: " + r.error().Message());
}

void CheckFingerprint(const catalog::Catalog& cat, Backend b) {
  auto s = MustNew(cat, sim::testing::LineJSON());
  MustRun(*s, 3000);
  if (s->FP() != kTestLineFP) {
    Die(base::Sprintf("%s: fingerprint %x of the test line, want %x", kBackendNames[b], s->FP(),
                      kTestLineFP));
  }
}

// Whether every control block and external logic of s has native code.
bool AllNative(const sim::Sim& s) {
  for (int i = 0; i < static_cast<int>(s.B().Comps.size()); ++i) {
    if (s.Instance(i).Type->nativeBody.load() == nullptr) return false;
    const st::Instance* x = s.XLInstance(i);
    if (x != nullptr && x->Type->nativeBody.load() == nullptr) return false;
  }
  return true;
}

double WallSec() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
double CpuSec() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- what a child measures, handed to this process ----

// One back end on one line size.
struct Figures {
  double cpu_us = 0;      // per scan, this thread's CPU clock: the median of the stretches
  double wall_us = 0;     // the same on the wall clock
  int64_t loads = 0;      // after the timed stretches
  size_t bytes = 0;       // heap held by the built line and its simulator
  sim::StepTimes calls;   // every call timed
  sim::StepTimes phases;  // phases timed, calls not
};
struct SizeFigures {
  Figures b[kBackends];
  double ratio = 0;  // native over interpreted CPU time: the median of the paired stretches
};
static_assert(std::is_trivially_copyable_v<SizeFigures>);

// The table's rows, printed by each child for its benchmarks, in turn: this process prints the
// context first, and the first child the header.
class Table : public benchmark::ConsoleReporter {
 public:
  Table(size_t width, bool header)
      : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Color : OO_None) {
    name_field_width_ = width;
    printed_header_ = !header;
  }
  bool ReportContext(const Context&) override { return true; }
  // Without the fixed iteration count Google Benchmark appends to the name.
  void PrintRunData(const Run& run) override {
    Run r = run;
    r.run_name.iterations.clear();
    ConsoleReporter::PrintRunData(r);
  }
};

std::string BenchName(Backend b, const LineSpec& l) {
  return base::Sprintf("BM_Step/%s/%d", kBackendNames[b], l.n);
}

// Whether Google Benchmark's filter selects name (its own rule: an extended regular expression
// found in the name, all for "" and "all", none of the matches for a leading '-').
bool Selected(const std::string& name) {
  std::string f = benchmark::GetBenchmarkFilter();
  if (f.empty() || f == "all") return true;
  const bool negative = f[0] == '-';
  if (negative) f.erase(0, 1);
  const bool found = std::regex_search(name, std::regex(f, std::regex::extended));
  return found != negative;
}

// ---- the child of one line size ----

// Times one stretch of s: per scan, CPU and wall-clock microseconds.
std::pair<double, double> Stretch(sim::Sim& s, int64_t scans) {
  const double c0 = CpuSec(), w0 = WallSec();
  MustRun(s, scans);
  return {(CpuSec() - c0) * 1e6 / static_cast<double>(scans),
          (WallSec() - w0) * 1e6 / static_cast<double>(scans)};
}

// Builds line l on each back end whose catalog is given (into s), runs both to the steady
// state and measures them.
SizeFigures MeasureLine(const LineSpec& l, const std::optional<catalog::Catalog>* cats,
                        std::unique_ptr<sim::Sim>* s) {
  const std::string json = sim::testing::GeneratedLineJSON(l.n, l.every, l.length);
  SizeFigures out;
  std::vector<int> present;
  for (int b = 0; b < kBackends; ++b) {
    if (!cats[b]) continue;
    present.push_back(b);
    const size_t from = base::testing::HeapInUse();
    s[b] = MustNew(*cats[b], json);
    out.b[b].bytes = base::testing::HeapInUse() - from;
    if (b == kNative && !AllNative(*s[b])) Die("native: a block without native code");
  }
  for (int b : present) MustRun(*s[b], l.warm);
  // Alternated stretches: N I, I N, N I, ...
  std::vector<double> cpu[kBackends], wall[kBackends], ratios;
  for (int k = 0; k < kRounds; ++k) {
    double round[kBackends] = {};
    for (size_t j = 0; j < present.size(); ++j) {
      const int b = present[k % 2 == 0 ? j : present.size() - 1 - j];
      const auto [c, wl] = Stretch(*s[b], ShortScans(l));
      cpu[b].push_back(c);
      wall[b].push_back(wl);
      round[b] = c;
    }
    if (present.size() == kBackends) ratios.push_back(round[kNative] / round[kInterp]);
  }
  for (int b : present) {
    out.b[b].cpu_us = Median(cpu[b]);
    out.b[b].wall_us = Median(wall[b]);
    out.b[b].loads = static_cast<int64_t>(s[b]->P().St.Loads.size());
  }
  if (!ratios.empty()) out.ratio = Median(ratios);
  const int64_t scans = Scans(l);
  for (int k = 0; k < kPhaseRounds; ++k) {
    for (int b : present) {
      s[b]->SetStepTimes(&out.b[b].calls);
      MustRun(*s[b], scans);
      s[b]->SetStepTimes(nullptr);
    }
  }
  for (int k = 0; k < kPhaseRounds; ++k) {
    for (int b : present) {
      out.b[b].phases.Calls = false;
      s[b]->SetStepTimes(&out.b[b].phases);
      MustRun(*s[b], scans);
      s[b]->SetStepTimes(nullptr);
    }
  }
  if (present.size() == kBackends && s[kNative]->FP() != s[kInterp]->FP()) {
    Die(base::Sprintf("%d components: fingerprint %x native, %x interpreted", l.n, s[kNative]->FP(),
                      s[kInterp]->FP()));
  }
  return out;
}

using Run = benchmark::BenchmarkReporter::Run;

// The runs of the benchmarks run with it.
class Keep : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    kept.insert(kept.end(), runs.begin(), runs.end());
  }
  std::vector<Run> kept;
};

// Runs the benchmarks of line l that the filter selects, one per line in s, and prints their
// rows (the header too when header is set). Each runs in kBenchRounds parts alternated between
// the back ends, and its row is the part of the median CPU time, so that a change of the machine's
// speed falls on both alike; with repetitions, Google Benchmark's own runs and aggregates, each
// back end's after the other's.
void RunBenchmarks(const LineSpec& l, const std::unique_ptr<sim::Sim>* s, size_t width, bool header,
                   bool repetitions) {
  const int rounds = repetitions ? 1 : kBenchRounds;
  std::vector<int> chosen;
  for (int b = 0; b < kBackends; ++b) {
    const std::string name = BenchName(static_cast<Backend>(b), l);
    if (s[b] == nullptr || !Selected(name)) continue;
    chosen.push_back(b);
    sim::Sim* line = s[b].get();
    benchmark::RegisterBenchmark(name.c_str(),
                                 [line, n = l.n](benchmark::State& state) {
                                   for (auto _ : state) {
                                     if (auto r = line->Step({}, false); !r) {
                                       state.SkipWithError(r.error().Message().c_str());
                                       break;
                                     }
                                   }
                                   state.counters["components"] = n;
                                   state.counters["loads"] =
                                       static_cast<double>(line->P().St.Loads.size());
                                 })
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(l.steps / rounds);
  }
  Keep runs[kBackends];
  for (int k = 0; k < rounds; ++k) {
    for (int b : chosen) {
      // Google Benchmark's own names end in "/iterations:N" (Table leaves it out).
      benchmark::RunSpecifiedBenchmarks(&runs[b],
                                        base::Sprintf("^BM_Step/%s/%d/", kBackendNames[b], l.n));
    }
  }
  Table table(width, header);
  for (int b : chosen) {
    std::vector<Run>& v = runs[b].kept;
    if (rounds == 1 || v.size() != static_cast<size_t>(rounds)) {
      table.ReportRuns(v);
      continue;
    }
    std::sort(v.begin(), v.end(), [](const Run& x, const Run& y) {
      return x.GetAdjustedCPUTime() < y.GetAdjustedCPUTime();
    });
    table.ReportRuns({v[v.size() / 2]});
  }
}

// Measures line l and runs its benchmarks in a child process; the child's figures.
SizeFigures MeasureInChild(const LineSpec& l, const std::optional<catalog::Catalog>* cats,
                           size_t width, bool header, bool repetitions) {
  int fds[2];
  if (pipe(fds) != 0) Die(base::Sprintf("pipe: %s", std::strerror(errno)));
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) Die(base::Sprintf("fork: %s", std::strerror(errno)));
  if (pid == 0) {
    close(fds[0]);
    std::unique_ptr<sim::Sim> s[kBackends];
    const SizeFigures f = MeasureLine(l, cats, s);
    RunBenchmarks(l, s, width, header, repetitions);
    std::fflush(stdout);
    const char* p = reinterpret_cast<const char*>(&f);
    for (size_t at = 0; at < sizeof f;) {
      const ssize_t k = write(fds[1], p + at, sizeof f - at);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) _exit(3);
      at += static_cast<size_t>(k);
    }
    // No exit handlers: they belong to this process (the native worker, the code generator).
    _exit(0);
  }
  close(fds[1]);
  SizeFigures f;
  char* p = reinterpret_cast<char*>(&f);
  size_t at = 0;
  while (at < sizeof f) {
    const ssize_t k = read(fds[0], p + at, sizeof f - at);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    at += static_cast<size_t>(k);
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at != sizeof f) {
    Die(base::Sprintf("%d components: the measuring process failed (status %d)", l.n, status));
  }
  return f;
}

// ---- the summary ----

// A figure with three significant digits for the smaller ones.
std::string Us(double us) {
  return base::Sprintf(us < 10 ? "%.3f" : us < 100 ? "%.2f" : "%.1f", us);
}

// The table of the timed scans by phase of back end b: per line size the microseconds per scan
// in each phase (phases timed, calls not), and on their own rows the calls' part of the external
// phase and of the task, from the scans with every call timed (each carries a clock read more).
void PrintPhases(Backend b, const std::vector<int>& sizes, const SizeFigures* figs) {
  // What one clock read costs here: every timed call carries about one more.
  constexpr int kReads = 100000;
  const auto c0 = std::chrono::steady_clock::now();
  int64_t sink = 0;
  for (int k = 0; k < kReads; k++) {
    sink += std::chrono::steady_clock::now().time_since_epoch().count() & 1;
  }
  const double read_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - c0).count() /
      kReads;
  benchmark::DoNotOptimize(sink);
  std::printf("sim: us per scan by phase%s (calls: timed one by one, %.0f ns of clock read each)\n",
              b == kNative ? "" : ", interpreted", read_ns);
  std::printf("sim: %-18s", "phase");
  for (int k : sizes) std::printf(" %9d", kLines[k].n);
  std::printf("\n");
  auto row = [&](std::string_view name, auto times, auto value) {
    std::printf("sim: %-18.*s", static_cast<int>(name.size()), name.data());
    for (int k : sizes) {
      const double n = static_cast<double>(Scans(kLines[k]) * kPhaseRounds);
      std::printf(" %9.2f", static_cast<double>(value(figs[k].b[b].*times)) / n / 1e3);
    }
    std::printf("\n");
  };
  for (int p = 0; p < sim::kPhases; p++) {
    const auto ph = static_cast<sim::Phase>(p);
    row(sim::PhaseName(ph), &Figures::phases, [p](const sim::StepTimes& t) { return t.Phases[p]; });
    if (ph == sim::Phase::kExternal) {
      row("  of it calls", &Figures::calls, [](const sim::StepTimes& t) { return t.ExternalST; });
    } else if (ph == sim::Phase::kTask) {
      row("  of it calls", &Figures::calls, [](const sim::StepTimes& t) { return t.TaskST; });
    }
  }
  row("scan", &Figures::phases, [](const sim::StepTimes& t) { return t.Total; });
}

}  // namespace

int main(int argc, char** argv) {
  bool repetitions = false;
  for (int k = 1; k < argc; ++k) {
    constexpr std::string_view kFlag = "--benchmark_repetitions=";
    const std::string_view a = argv[k];
    repetitions = repetitions || (a.starts_with(kFlag) && std::atoi(argv[k] + kFlag.size()) > 1);
  }
  benchmark::Initialize(&argc, argv);
  std::optional<catalog::Catalog> cats[kBackends] = {MakeCatalog(kNative), MakeCatalog(kInterp)};
  std::vector<int> backends;
  for (int b = 0; b < kBackends; ++b) {
    if (!cats[b]) continue;
    CheckFingerprint(*cats[b], static_cast<Backend>(b));
    backends.push_back(b);
  }
  const auto main_b = static_cast<Backend>(backends.front());
  std::vector<int> sizes;
  size_t width = 0;
  for (int k = 0; k < kSizes; ++k) {
    bool any = false;
    for (int b : backends) {
      const std::string name = BenchName(static_cast<Backend>(b), kLines[k]);
      any = any || Selected(name);
      width = std::max(width, name.size());
    }
    if (any) sizes.push_back(k);
  }
  // The table as Google Benchmark's console reporter prints it; with repetitions, room for the
  // aggregates' suffixes ("_stddev").
  width += repetitions ? 7 : 0;
  {
    benchmark::ConsoleReporter context;
    benchmark::BenchmarkReporter::Context ctx;
    ctx.name_field_width = width;
    context.ReportContext(ctx);
  }
  SizeFigures figs[kSizes];
  for (int k : sizes) {
    figs[k] = MeasureInChild(kLines[k], cats, width, k == sizes.front(), repetitions);
  }
  std::printf("\n");
  auto fig = [&](int k, Backend b) -> const Figures& { return figs[k].b[b]; };
  for (int k : sizes) {
    const Figures& f = fig(k, main_b);
    std::printf("sim: %d components, %lld loads, %.1f us per scan, %.0fx real time\n", kLines[k].n,
                static_cast<long long>(f.loads), f.cpu_us, sim::kDT * 1e6 / f.cpu_us);
  }
  for (int k : sizes) {
    const Figures& f = fig(k, main_b);
    std::printf("sim: %d components: wall clock %.1f us per scan, %.0fx real time\n", kLines[k].n,
                f.wall_us, sim::kDT * 1e6 / f.wall_us);
  }
  if (backends.size() == kBackends) {
    for (int k : sizes) {
      std::printf(
          "sim: %d components: native code %s us per scan, interpreted %s us, %.2fx the "
          "interpreter's time\n",
          kLines[k].n, Us(fig(k, kNative).cpu_us).c_str(), Us(fig(k, kInterp).cpu_us).c_str(),
          figs[k].ratio);
    }
  }
  for (int b : backends) {
    for (int k : sizes) {
      const sim::StepTimes& t = fig(k, static_cast<Backend>(b)).calls;
      const double total = static_cast<double>(t.Total);
      const double st = 100 * static_cast<double>(t.ST) / total;
      const double plant = 100 * static_cast<double>(t.Plant) / total;
      std::printf(
          "sim: %d components%s: %.0f%% of the scan in ST, %.0f%% in the plant, %.0f%% in "
          "wiring\n",
          kLines[k].n, b == main_b ? "" : ", interpreted", st, plant, 100 - st - plant);
    }
  }
  for (int b : backends) PrintPhases(static_cast<Backend>(b), sizes, figs);
  auto has = [&](int k) { return std::find(sizes.begin(), sizes.end(), k) != sizes.end(); };
  if (has(0) && has(2)) {
    const double one = fig(0, main_b).cpu_us;
    const double per_comp = fig(2, main_b).cpu_us / kLines[2].n;
    std::printf(
        "sim: cost per component of the %d-component line: %.2f us, %.2fx the 1-component line "
        "(%.2f us)\n",
        kLines[2].n, per_comp, per_comp / one, one);
  }
  if (has(2)) {
    const double per_comp = fig(2, main_b).cpu_us / kLines[2].n;
    for (int k = 3; k < kSizes; k++) {
      if (!has(k)) continue;
      const double per = fig(k, main_b).cpu_us / kLines[k].n;
      std::printf(
          "sim: cost per component of the %d-component line: %.3f us, %.2fx the %d-component "
          "line\n",
          kLines[k].n, per, per / per_comp, kLines[2].n);
    }
  }
  for (int k : sizes) {
    std::printf("sim: %d components, %zu bytes per component\n", kLines[k].n,
                fig(k, main_b).bytes / static_cast<size_t>(kLines[k].n));
  }
  benchmark::Shutdown();
  return 0;
}
