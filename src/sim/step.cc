// The scan: Step, the control task, input writing, the event log.
#include <chrono>
#include <utility>

#include "base/format.h"
#include "sim/sim.h"
#include "sim/sim_impl.h"

namespace norv::sim {

using base::Errorf;
using base::Fail;
using base::Sprintf;

namespace {

int64_t nowNS() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void AppendV(std::string& out, const OpEvent& e, bool plus) {
  if (plus) {
    out += Sprintf("{Comp:%d Device:%d On:%v}", e.Comp, e.Device, e.On);
  } else {
    out += Sprintf("{%d %d %v}", e.Comp, e.Device, e.On);
  }
}

void Sim::log(Event e) {
  if (log_.size() < kMaxLog) log_.push_back(std::move(e));
}

base::Status Sim::callTimed(st::Instance& in, int64_t StepTimes::*part) {
  if (times_ == nullptr || !times_->Calls) [[likely]]
    return in.Call(ex_);
  int64_t t0 = nowNS();
  auto r = in.Call(ex_);
  int64_t d = nowNS() - t0;
  times_->ST += d;
  times_->*part += d;
  return r;
}

base::Status Sim::Run(int64_t n) {
  for (int64_t k = 0; k < n; k++) {
    if (auto s = Step({}, false); !s) return s;
  }
  return {};
}

base::Status Sim::Step(std::span<const OpEvent> ops, bool line_reset) {
  if (fault_) return Fail(*fault_);
  for (const OpEvent& e : ops) {
    if (e.Comp < 0 || static_cast<size_t>(e.Comp) >= ops_.size() || e.Device < 0 ||
        static_cast<size_t>(e.Device) >= ops_[static_cast<size_t>(e.Comp)].size()) {
      return Fail(Sprintf("operator event %+v: no such device", e));
    }
    ops_[static_cast<size_t>(e.Comp)][static_cast<size_t>(e.Device)] = e.On ? 1 : 0;
  }
  int64_t t0 = times_ != nullptr ? nowNS() : 0;
  const int64_t start = t0;
  // Adds the time since the last mark to phase ph (and to the plant's part when plant is set).
  auto mark = [this, &t0](Phase ph, bool plant) {
    if (times_ == nullptr) [[likely]]
      return;
    int64_t t = nowNS();
    times_->Phases[static_cast<int>(ph)] += t - t0;
    if (plant) times_->Plant += t - t0;
    t0 = t;
  };
  scan_ = static_cast<int64_t>(static_cast<uint64_t>(scan_) + 1);
  t_ += kDT;
  plant::Plant& p = *plant_;
  p.Sense();
  mark(Phase::kSense, true);
  if (force_ != nullptr) {
    for (const auto& [key, v] : *force_) {
      p.St.Sen[static_cast<size_t>(key.first)][static_cast<size_t>(key.second)] = v;
    }
  }
  mark(Phase::kForce, true);
  if (auto s = externalPhase(); !s) return s;
  mark(Phase::kExternal, false);
  const size_t n = x_->insts.size();
  for (size_t i = 0; i < n; i++) {
    if (x_->insts[i].noCtl) continue;
    writeInputs(i, line_reset);
  }
  mark(Phase::kInputs, false);
  for (size_t i = 0; i < n; i++) {
    if (x_->insts[i].noCtl) continue;
    writeCommon(i, line_reset);
  }
  mark(Phase::kCommon, false);
  if (auto s = task(); !s) return s;
  mark(Phase::kTask, false);
  outputs();
  mark(Phase::kOutputs, false);
  monitorEvents();
  mark(Phase::kEvents, false);
  p.Actions();
  mark(Phase::kActions, true);
  p.Move(kDT);
  mark(Phase::kMove, true);
  account();
  mark(Phase::kAccount, true);
  if (!p.St.Events.empty()) {
    const layout::Built& b = *built_;
    for (const plant::Event& e : p.St.Events) {
      if (log_.size() >= kMaxLog) break;
      log_.push_back(Event{scan_, e.Kind, b.Comps[static_cast<size_t>(e.Comp)].Inst.ID, e.Load,
                           e.Other, std::string()});
    }
    p.St.Events.clear();
  }
  mark(Phase::kLog, false);
  if (scan_ % 10 == 0) {
    fold();
    mark(Phase::kFold, true);
  }
  if (times_ != nullptr) times_->Total += nowNS() - start;
  return {};
}

void Sim::writeInputs(size_t i, bool line_reset) {
  inst& in = x_->insts[i];
  st::Mem& m = in.fb->Mem;
  const plant::IntRow& sen = plant_->St.Sen[i];
  for (size_t k = 0; k < in.sens.size(); k++) {
    const sensorRef& s = in.sens[k];
    if (s.ref.Var == nullptr) continue;
    if (s.scanner) {
      m.SetInt(s.ref, sen[k]);
    } else {
      setB(m, s.ref, sen[k] != 0);
    }
  }
  const std::vector<uint8_t>& ops = ops_[i];
  for (size_t j = 0; j < in.ops.size(); j++) {
    const opRef& o = in.ops[j];
    if (o.ref.Var == nullptr) continue;
    setB(m, o.ref, o.lineReset ? line_reset : ops[j] != 0);
  }
}

base::Status Sim::task() {
  const layout::Built& b = *built_;
  std::vector<inst>& insts = x_->insts;
  for (int c : b.Order) {
    inst& in = insts[static_cast<size_t>(c)];
    if (in.noCtl) continue;
    st::Mem& m = in.fb->Mem;
    for (const wire& w : in.wires) {
      st::CopyValue(m, w.dst, insts[static_cast<size_t>(w.from)].fb->Mem, w.src);
    }
    if (auto r = callTimed(*in.fb, &StepTimes::TaskST); !r) {
      const std::string& id = b.Comps[static_cast<size_t>(c)].Inst.ID;
      fault_ = Errorf("scan %d, instance %s: %w", scan_, id, r.error());
      log(Event{scan_, "fault", id, 0, 0, r.error().Message()});
      return Fail(*fault_);
    }
  }
  return {};
}

void Sim::outputs() {
  std::vector<inst>& insts = x_->insts;
  plant::State& st = plant_->St;
  for (size_t i = 0; i < insts.size(); i++) {
    inst& in = insts[i];
    const st::Mem& m = in.fb->Mem;
    plant::BoolRow& act = st.Act[i];
    for (int j : in.ctlActs) {
      act[static_cast<size_t>(j)] = getB(m, in.acts[static_cast<size_t>(j)]) ? 1 : 0;
    }
  }
}

std::string_view PhaseName(Phase p) {
  static constexpr std::string_view kNames[kPhases] = {
      "sense",  "force",   "external", "inputs",  "common", "task", "outputs",
      "events", "actions", "move",     "account", "log",    "fold"};
  return kNames[static_cast<int>(p)];
}

}  // namespace norv::sim
