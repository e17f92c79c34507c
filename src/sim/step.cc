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

// Adds the time since start to *acc and gives the new start.
int64_t lap(int64_t start, int64_t* acc) {
  int64_t t = nowNS();
  *acc += t - start;
  return t;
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

base::Status Sim::callTimed(st::Instance& in) {
  if (times_ == nullptr) [[likely]]
    return in.Call(ex_);
  int64_t t0 = nowNS();
  auto r = in.Call(ex_);
  lap(t0, &times_->ST);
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
  int64_t start = t0;
  scan_ = static_cast<int64_t>(static_cast<uint64_t>(scan_) + 1);
  t_ += kDT;
  plant::Plant& p = *plant_;
  p.Sense();
  if (force_ != nullptr) {
    for (const auto& [key, v] : *force_) {
      p.St.Sen[static_cast<size_t>(key.first)][static_cast<size_t>(key.second)] = v;
    }
  }
  if (times_ != nullptr) t0 = lap(t0, &times_->Plant);
  if (auto s = externalPhase(); !s) return s;
  const size_t n = x_->insts.size();
  for (size_t i = 0; i < n; i++) {
    if (x_->insts[i].noCtl) continue;
    writeInputs(i, line_reset);
    writeCommon(i, line_reset);
  }
  if (auto s = task(); !s) return s;
  monitorEvents();
  if (times_ != nullptr) t0 = nowNS();
  p.Actions();
  p.Move(kDT);
  account();
  if (times_ != nullptr) t0 = lap(t0, &times_->Plant);
  if (!p.St.Events.empty()) {
    const layout::Built& b = *built_;
    for (const plant::Event& e : p.St.Events) {
      if (log_.size() >= kMaxLog) break;
      log_.push_back(Event{scan_, e.Kind, b.Comps[static_cast<size_t>(e.Comp)].Inst.ID, e.Load,
                           e.Other, std::string()});
    }
    p.St.Events.clear();
  }
  if (scan_ % 10 == 0) {
    if (times_ != nullptr) t0 = nowNS();
    fold();
    if (times_ != nullptr) lap(t0, &times_->Plant);
  }
  if (times_ != nullptr) lap(start, &times_->Total);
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
    if (auto r = callTimed(*in.fb); !r) {
      const std::string& id = b.Comps[static_cast<size_t>(c)].Inst.ID;
      fault_ = Errorf("scan %d, instance %s: %w", scan_, id, r.error());
      log(Event{scan_, "fault", id, 0, 0, r.error().Message()});
      return Fail(*fault_);
    }
  }
  plant::State& st = plant_->St;
  for (size_t i = 0; i < insts.size(); i++) {
    inst& in = insts[i];
    const st::Mem& m = in.fb->Mem;
    plant::BoolRow& act = st.Act[i];
    for (int j : in.ctlActs) {
      act[static_cast<size_t>(j)] = getB(m, in.acts[static_cast<size_t>(j)]) ? 1 : 0;
    }
  }
  return {};
}

}  // namespace norv::sim
