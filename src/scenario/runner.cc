/*
 * Drives a simulator scan by scan and sums the run up. Run resets the per-run state and resolves
 * each component's fault and alarm-code refs once. Then, on each scan, it applies the due actions,
 * steps the simulator, records rising faults through watchAlarms and counts still scans toward a
 * lock. result and comps then read the simulator's statistics and instances into a Result, while
 * CommonOut, CompKPIs and Moving read one component or the plant directly.
 */
#include "scenario/runner.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/format.h"
#include "sim/sim_impl.h"

namespace norv::scenario {

// Each scan is 20 ms, so seconds become seconds * 50 rounded half up. For example, 600 gives
// 30000.5, which truncates to 30000; 0.01 gives 1; 0.009 gives 0.95, which truncates to 0.
base::Result<int64_t> ScanCount(double seconds) {
  if (!std::isfinite(seconds)) {
    return base::Fail(base::Errorf("%v seconds is not a number of scans", seconds));
  }
  double n = std::trunc(seconds * 1000 / 20 + 0.5);
  if (n <= 0) return int64_t{0};
  // The constant rounds to 2^63, the first double past int64's range, so anything at or above it
  // would make the cast undefined.
  if (n >= 9223372036854775807.0) {
    return base::Fail(base::Errorf("%v seconds is not a number of scans", seconds));
  }
  return static_cast<int64_t>(n);
}

namespace {

// The refs of "<out>.bFault" and "<out>.nAlarmCode" in component i's control block, when its
// package has a common interface and control logic and both are scalars of their class.
bool commonRefsOf(const sim::Sim& s, int i, st::Ref& fault, st::Ref& code) {
  const layout::Comp& c = s.B().Comps[static_cast<size_t>(i)];
  if (!c.Pkg->Pkg->Common || s.NoCtl(i)) return false;
  const st::FBType* t = s.Instance(i).Type;
  const std::string& out = c.Pkg->Pkg->Common->Out;
  auto f = t->Lookup(out + ".bFault");
  auto a = t->Lookup(out + ".nAlarmCode");
  // Both members must be scalars in the BOOL and integer slots so the later Mem::Bool and Mem::Int
  // reads match their storage; the out-parameters are written only when every check passes.
  if (!f || !a || !f->Type->IsScalar() || !a->Type->IsScalar()) return false;
  if (f->Type->Slot() != iec::Slot::B || a->Type->Slot() != iec::Slot::I) return false;
  fault = *f;
  code = *a;
  return true;
}

}  // namespace

CommonOutput CommonOut(const sim::Sim& s, int i) {
  st::Ref f, a;
  if (!commonRefsOf(s, i, f, a)) return {};
  const st::Mem& m = s.Instance(i).Mem;
  return {m.Bool(f), m.Int(a)};
}

std::map<std::string, double> CompKPIs(const sim::Sim& s, int i) {
  std::map<std::string, double> kpis;
  const norvpkg::Package& pkg = *s.B().Comps[static_cast<size_t>(i)].Pkg->Pkg;
  if (pkg.Monitor) sim::addKPIs(kpis, &*pkg.Monitor, &s.Instance(i), s.XLInstance(i));
  return kpis;
}

bool Moving(const sim::Sim& s) {
  for (const plant::Load& l : s.P().St.Loads) {
    if (l.V > 0) return true;
  }
  return false;
}

// Uses the refs cached by Run, so no name lookup happens per scan.
CommonOutput Runner::commonOf(size_t i) const {
  const commonRefs& r = common_[i];
  if (!r.ok) return {};
  const st::Mem& m = Simulator->Instance(static_cast<int>(i)).Mem;
  return {m.Bool(r.fault), m.Int(r.code)};
}

// An alarm is recorded only on a rising edge. lastFault_ holds the previous scan's value, so a
// fault that stays latched for many scans counts once, and counts again only after it has dropped
// and risen.
void Runner::watchAlarms() {
  const layout::Built& b = Simulator->B();
  for (size_t i = 0; i < common_.size(); i++) {
    CommonOutput o = commonOf(i);
    if (o.Fault && lastFault_[i] == 0) {
      alarms_.push_back(Alarm{round6(Simulator->T()), "=L1-" + b.Comps[i].Inst.ID, o.Code});
      alarmCount_[i]++;
    }
    lastFault_[i] = o.Fault ? 1 : 0;
  }
}

base::Result<Result> Runner::Run(bool components, double duration) {
  sim::Sim& s = *Simulator;
  const double lock_after = LockAfter > 0 ? LockAfter : 30;
  const size_t n = s.B().Comps.size();
  alarms_.clear();
  alarmCount_.assign(n, 0);
  lastFault_.assign(n, 0);
  // All per-run state is rebuilt here, so a Runner can run again with counts starting from zero;
  // the simulator itself is not reset.
  common_.assign(n, {});
  for (size_t i = 0; i < n; i++) {
    commonRefs& r = common_[i];
    r.ok = commonRefsOf(s, static_cast<int>(i), r.fault, r.code);
  }
  // The sort is stable, so actions for the same scan keep the order they were added in.
  std::stable_sort(actions.begin(), actions.end(),
                   [](const action& a, const action& b) { return a.scan < b.scan; });
  const auto start = std::chrono::steady_clock::now();
  base::Result<int64_t> scans = ScanCount(duration);
  if (!scans) return base::Fail(std::move(scans.error()));
  size_t next = 0;
  int64_t still = 0;
  std::optional<double> locked_at;
  sim::Inputs in;
  for (int64_t j = 1; j <= *scans; j++) {
    in.Ops.clear();
    in.LineReset = false;
    // Every action whose scan is at or before j runs now, so actions for scan 0 or less run before
    // the first step.
    for (; next < actions.size() && actions[next].scan <= j; next++) {
      if (base::Status st = actions[next].Do(s, in); !st) return base::Fail(std::move(st.error()));
    }
    if (base::Status st = s.Step(in); !st) return base::Fail(std::move(st.error()));
    watchAlarms();
    still = Moving(s) ? 0 : still + 1;
    // still counts consecutive scans with no load moving, and 250 of them make 5 seconds. The lock
    // time is set back by lock_after to when the stillness began: T 42 with lock_after 5 gives 37.
    // It is set only once, and an empty plant never locks.
    if (!locked_at && !s.P().St.Loads.empty() &&
        static_cast<double>(still) * 20 / 1000 >= lock_after) {
      locked_at = round6(s.T() - lock_after);
      if (StopOnLock) break;
    }
  }
  std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  return result(locked_at, wall.count(), components);
}

Result Runner::result(std::optional<double> locked_at, double wall, bool components) const {
  const sim::Sim& s = *Simulator;
  sim::Stats st = s.Stats();
  Result r;
  r.NORV = Version;
  r.Scenario = ScenarioName;
  r.Profile = Profile;
  r.LayoutHash = LayoutHash;
  r.Seed = Seed;
  r.KPIs = st.KPIs;
  r.KPIs["spawned"] = static_cast<double>(st.Spawned);
  r.KPIs["sunk"] = static_cast<double>(st.Sunk);
  r.KPIs["wip"] = static_cast<double>(st.WIP);
  // Kept if the statistics already hold a rejected KPI; otherwise it is 0.
  r.KPIs.try_emplace("rejected", 0.0);
  // Sunk loads per simulated hour: 120 sunk in 60 s gives 7200.
  r.KPIs["throughput"] = st.T > 0 ? round6(3600 * static_cast<double>(st.Sunk) / st.T) : 0;
  r.Duration = round6(st.T);
  r.Scans = st.Scan;
  r.WallSeconds = std::round(wall * 1000) / 1000;
  r.Contacts = st.Contacts;
  r.Falls = st.Falls;
  r.Overruns = st.Overruns;
  r.Alarms = alarms_;
  r.LockedAt = locked_at;
  r.Fingerprint = base::Sprintf("%x", st.FP);
  r.Removed = st.Removed;
  r.LinkErrors = s.B().Errors;
  if (components) r.Components = comps();
  return r;
}

std::vector<CompStats> Runner::comps() const {
  const sim::Sim& s = *Simulator;
  const layout::Built& b = s.B();
  const std::vector<int64_t>& removed = s.P().St.Removed;
  std::vector<int64_t> aboard(b.Comps.size(), 0);
  for (const plant::Load& l : s.P().St.Loads) {
    // Loads whose Comp index is negative or outside the built components are not counted.
    if (l.Comp >= 0 && static_cast<size_t>(l.Comp) < aboard.size()) aboard[l.Comp]++;
  }
  std::vector<CompStats> out;
  out.reserve(b.Comps.size());
  for (size_t i = 0; i < b.Comps.size(); i++) {
    const layout::Comp& c = b.Comps[i];
    CompStats cs;
    cs.ID = c.Inst.ID;
    cs.Designation = "=L1-" + c.Inst.ID;
    cs.Type = c.Inst.Type;
    cs.Aboard = aboard[i];
    // Only components with removers get a Removed count, which leaves the key out of the JSON for
    // all others.
    if (!c.Model.Removers.empty() && i < removed.size()) cs.Removed = removed[i];
    cs.Alarms = alarmCount_.size() > i ? alarmCount_[i] : 0;
    CommonOutput o = CommonOut(s, static_cast<int>(i));
    cs.Fault = o.Fault;
    cs.AlarmCode = o.Code;
    cs.KPIs = CompKPIs(s, static_cast<int>(i));
    out.push_back(std::move(cs));
  }
  return out;
}

}  // namespace norv::scenario
