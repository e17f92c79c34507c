/*
 * Runs the simulator headless for the run command and reports the outcome. cmdRun parses the
 * flags, loads the line and builds one simulator. With -json, a scenario runner drives it and the
 * encoded result is printed. Otherwise advance steps it for the scan count of -seconds while the
 * wall clock is timed, and printStats formats the text report. In both paths writeOutputs writes
 * the state and replay files from the simulator as it stands after the run, before anything is
 * printed, so a failed write leaves standard output empty.
 */
#include "cmd/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ostream>

#include "base/files.h"
#include "base/format.h"
#include "base/numparse.h"
#include "base/options.h"
#include "cmd/dispatch.h"
#include "cmd/source.h"
#include "scenario/apply.h"
#include "scenario/result.h"
#include "scenario/runner.h"
#include "sim/state.h"

namespace norv::cmd {

namespace {

// A -seconds option: a finite decimal number whose scan count fits int64.
base::FlagSet::Value secondsOption(double* p) {
  base::FlagSet::Value v;
  // A NumError of kind kRange becomes "value out of range"; any other parse failure becomes "parse
  // error", which the tests show for inf.
  v.set = [p](std::string_view s) -> base::Status {
    base::Result<double> x = base::ParseFloat(s);
    if (!x) {
      const base::NumError* n = x.error().As<base::NumError>();
      if (n != nullptr && n->kind == base::NumError::kRange)
        return base::Fail("value out of range");
      return base::Fail("parse error");
    }
    // A parsed value is also refused when ScanCount cannot turn it into a scan count, so 1e300
    // seconds is refused here while the flags are parsed.
    if (!scenario::ScanCount(*x)) return base::Fail("value out of range");
    *p = *x;
    return {};
  };
  // text and type_name serve the flag set's usage output; the current value is printed with %v.
  v.text = [p] { return base::Sprintf("%v", *p); };
  v.type_name = "float";
  return v;
}

}  // namespace

base::Result<std::optional<double>> advance(sim::Sim& s, int64_t scans, double still_seconds) {
  int64_t still = 0;
  // Each iteration is one Step with no inputs. The loop ends early only through the standstill
  // return or a step error.
  for (int64_t j = 0; j < scans; j++) {
    if (base::Status st = s.Step({}, false); !st) return base::Fail(std::move(st.error()));
    // With no positive stillness time the counter is never kept, so every scan runs.
    if (still_seconds <= 0) continue;
    // still counts consecutive scans without movement and drops to 0 on any scan with movement;
    // scans with an empty plant count as still as well.
    still = s.Moving() ? 0 : still + 1;
    // Each scan is 0.02 s. With still_seconds 5, the stop comes at the scan where still reaches
    // 250 (250 × 0.02 = 5). T() is the time after that scan, so subtracting 5 gives the moment the
    // stillness began.
    if (!s.P().St.Loads.empty() && still_seconds <= static_cast<double>(still) * 0.02) {
      return std::optional<double>(s.T() - still_seconds);
    }
  }
  return std::optional<double>();
}

base::Status writeOutputs(const project::Project& p, const sim::Sim& s,
                          const std::string& state_out, const std::string& replay_out) {
  // An empty name skips its file. The state is encoded from Dump() and written before the replay
  // log.
  if (!state_out.empty()) {
    base::Result<std::string> text = sim::EncodeState(s.Dump());
    if (!text) return base::Fail(std::move(text.error()));
    if (base::Status st = base::WriteReplacing(state_out, *text); !st) return st;
  }
  if (!replay_out.empty()) {
    // The project checksum and the simulator's signature record which line the log belongs to.
    // Scan() and FP() record how far the run went and the fingerprint it reached.
    base::Result<std::string> sum = project::Checksum(p);
    if (!sum) return base::Fail(std::move(sum.error()));
    sim::Replay r;
    r.Format = std::string(sim::kReplayFormat);
    r.Project = std::move(*sum);
    r.Signature = s.Signature();
    r.Seed = p.Run.Seed;
    r.Scans = s.Scan();
    // %x writes the fingerprint in the same hex form as the last line of the text report, which
    // the tests compare against.
    r.Fingerprint = base::Sprintf("%x", s.FP());  // Events stay absent: written as null
    base::Result<std::string> text = sim::EncodeReplay(r);
    if (!text) return base::Fail(std::move(text.error()));
    if (base::Status st = base::WriteReplacing(replay_out, *text); !st) return st;
  }
  return {};
}

std::string printStats(const layout::Built& b, const sim::Sim& s, std::optional<double> standstill,
                       double wall_seconds, const sim::Stats& st) {
  // The lines come in a fixed order, with the fingerprint always last, which is the line the tests
  // read it from.
  std::string out;
  out += base::Sprintf("components %d, links %d, cut edges %v\n", b.Comps.size(), b.Links.size(),
                       b.CutEdges);
  for (const std::string& e : b.Errors) out += "link error: " + e + "\n";
  // The divisor is at least 1 ns of wall time, so a run measured at zero duration gives a large
  // finite factor instead of a division by zero.
  out += base::Sprintf("t %.2f s (%d scans) in %.3f s wall = %.1fx real time\n", st.T, st.Scan,
                       wall_seconds, st.T / std::max(wall_seconds, 0.000000001));
  out += base::Sprintf("spawned %d, sunk %d, wip %d (moving %d), contacts %d\n", st.Spawned,
                       st.Sunk, st.WIP, st.Moving, st.Contacts);
  // Falls and overruns are printed only when one of them is non-zero.
  if (st.Falls > 0 || st.Overruns > 0) {
    out += base::Sprintf("falls %d, overruns %d (load-scans)\n", st.Falls, st.Overruns);
  }
  std::string removed;
  const std::vector<int64_t>& per = s.P().St.Removed;
  // Only components whose model has removers are listed. Their counts are read by component index,
  // and 0 is printed past the end of Removed. A line without removers prints an empty list after
  // the colon.
  for (size_t i = 0; i < b.Comps.size(); i++) {
    if (b.Comps[i].Model.Removers.empty()) continue;
    if (!removed.empty()) removed += ' ';
    removed += base::Sprintf("%s=%d", b.Comps[i].Inst.ID, i < per.size() ? per[i] : 0);
  }
  out += "removed per remover: " + removed + "\n";
  // Each KPI is printed with %g in the iteration order of st.KPIs.
  for (const auto& [name, v] : st.KPIs) out += base::Sprintf("kpi %s = %g\n", name, v);
  if (standstill) out += base::Sprintf("deadlock: nothing moved since t = %.2f s\n", *standstill);
  out += base::Sprintf("fingerprint %x\n", st.FP);
  return out;
}

base::Status cmdRun(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  base::FlagSet fs("run", err);
  source src;
  flags(src, fs);
  // The default run is 600 simulated seconds, that is 30000 scans. A stop_still of 0 keeps the
  // standstill check off.
  double seconds = 600;
  double stop_still = 0;
  bool json = false;
  bool components = false;
  std::string state_out, replay_out;
  // -seconds goes through secondsOption, so infinite and too-large values are refused during
  // parsing, before anything is loaded.
  fs.Var(secondsOption(&seconds), "seconds", "simulated seconds");
  fs.Float(&stop_still, "stop-still", 0,
           "stop when no load moved for this many seconds with loads in the plant (0 = off)");
  fs.Bool(&json, "json", false,
          "print one machine-readable result object (norv-result/1, see norv schema result)");
  fs.Bool(&components, "components", false, "with -json: add per-component statistics");
  fs.String(&state_out, "state-out", "", "write the final state (norv-state/1)");
  fs.String(&replay_out, "replay-out", "", "write the replay log (norv-replay/1)");
  if (base::Status st = fs.Parse(args); !st) return st;

  base::Result<loaded> line = load(src, err);
  if (!line) return base::Fail(std::move(line.error()));
  base::Result<std::unique_ptr<sim::Sim>> made = sim::Sim::New(line->Built);
  if (!made) return base::Fail(std::move(made.error()));
  sim::Sim& s = **made;

  // In JSON mode the runner drives the simulator. The stillness settings reach it as LockAfter and
  // StopOnLock, and the output files are written only after the result has been encoded.
  if (json) {
    scenario::Runner r;
    r.Simulator = &s;
    r.Version = std::string(kVersion);
    // A project run reports its profile as "project"; a layout run reports the package profile it
    // used.
    r.Profile = src.projectPath.empty() ? src.profile : "project";
    base::Result<std::string> hash = scenario::HashLayout(*line->Project.Layout);
    if (!hash) return base::Fail(std::move(hash.error()));
    r.LayoutHash = std::move(*hash);
    // Only a non-negative src.seed is passed on to the runner; a run without -seed reports null,
    // as the tests check.
    if (src.seed >= 0) r.Seed = static_cast<uint32_t>(static_cast<uint64_t>(src.seed));
    r.LockAfter = stop_still;
    r.StopOnLock = stop_still > 0;
    base::Result<scenario::Result> res = r.Run(components, seconds);
    if (!res) return base::Fail(std::move(res.error()));
    base::Result<std::string> text = scenario::EncodeResult(*res);
    if (!text) return base::Fail(std::move(text.error()));
    if (base::Status st = writeOutputs(line->Project, s, state_out, replay_out); !st) return st;
    out << *text;
    return {};
  }

  // Scan counts round to the nearest whole scan at 0.02 s: 120 s gives 6000 scans, 0.01 s gives 1
  // and 0.009 s gives 0.
  base::Result<int64_t> scans = scenario::ScanCount(seconds);
  if (!scans) return base::Fail(std::move(scans.error()));
  // Only advance is timed, so the wall time covers the stepping alone, not loading, writing or
  // formatting.
  const auto start = std::chrono::steady_clock::now();
  base::Result<std::optional<double>> standstill = advance(s, *scans, stop_still);
  std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  if (!standstill) return base::Fail(std::move(standstill.error()));
  // The files are written before the report, so a failed write leaves standard output empty.
  if (base::Status st = writeOutputs(line->Project, s, state_out, replay_out); !st) return st;
  out << printStats(*line->Built, s, *standstill, wall.count(), s.Stats());
  return {};
}

}  // namespace norv::cmd
