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

// plus selects the field-named form {Comp:… Device:… On:…}; otherwise the values are written bare
// inside braces.
void AppendV(std::string& out, const OpEvent& e, bool plus) {
  if (plus) {
    out += Sprintf("{Comp:%d Device:%d On:%v}", e.Comp, e.Device, e.On);
  } else {
    out += Sprintf("{%d %d %v}", e.Comp, e.Device, e.On);
  }
}

// Once kMaxLog entries are held, further events are dropped without notice.
void Sim::log(Event e) {
  if (log_.size() < kMaxLog) log_.push_back(std::move(e));
}

// times_ must be non-null. The elapsed time is added both to the ST total and to the field that
// part points at.
base::Status Sim::callMeasured(st::Instance& in, int64_t StepTimes::*part) {
  int64_t t0 = nowNS();
  auto r = in.Call(ex_);
  int64_t d = nowNS() - t0;
  times_->ST += d;
  times_->*part += d;
  return r;
}

// Runs n scans with no operator events and no line reset, stopping at the first failing Step. When
// n is zero or negative it does nothing.
base::Status Sim::Run(int64_t n) {
  for (int64_t k = 0; k < n; k++) {
    if (auto s = Step({}, false); !s) return s;
  }
  return {};
}

base::Status Sim::Step(std::span<const OpEvent> ops, bool line_reset) {
  // After a fault has been recorded, every later Step fails with that same fault.
  if (fault_) return Fail(*fault_);
  for (const OpEvent& e : ops) {
    if (e.Comp < 0 || static_cast<size_t>(e.Comp) >= ops_.size() || e.Device < 0 ||
        static_cast<size_t>(e.Device) >= ops_[static_cast<size_t>(e.Comp)].size()) {
      return Fail(Sprintf("operator event %+v: no such device", e));
    }
    // Events are written in order, so an out-of-range event fails after the events before it have
    // already been applied to ops_.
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
  // The increment goes through uint64_t so that overflow wraps rather than being signed overflow.
  scan_ = static_cast<int64_t>(static_cast<uint64_t>(scan_) + 1);
  t_ += kDT;
  plant::Plant& p = *plant_;
  p.Sense();
  mark(Phase::kSense, true);
  // Forced values overwrite what Sense just read, so the task sees the forced value.
  for (const forced& f : x_->forces) {
    p.St.Sen[static_cast<size_t>(f.comp)][static_cast<size_t>(f.slot)] = f.v;
  }
  mark(Phase::kForce, true);
  if (auto s = externalPhase(); !s) return s;
  mark(Phase::kExternal, false);
  // On a task failure Step returns before outputs, actions and move, but scan_ and t_ have already
  // advanced.
  if (auto s = task(line_reset); !s) return s;
  mark(Phase::kTask, false);
  outputs();
  mark(Phase::kOutputs, false);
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
    // The plant's events are cleared even when the log cap dropped some of them.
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

namespace {

// Writes a block's inputs and common signals.
[[gnu::always_inline]] inline void inputs(const taskSeg& g, const plan& pl, plant::State& st,
                                          std::vector<std::vector<uint8_t>>& ops, bool line_reset,
                                          const int64_t* sig) {
  // Writes control ops only when the segment has any. It then copies wire runs g.begin to g.wires;
  // task() copies g.wires to g.end after this, so a block's wires are split into two ranges.
  if (g.opBegin != g.opEnd) {
    const rows r = rowsOf(st.Sen[g.comp], st.Act[g.comp], ops[g.comp], line_reset, sig);
    applyOps(pl.ctlOps.data() + g.opBegin, pl.ctlOps.data() + g.opEnd, g.c, g.fb->Mem, r);
  }
  const cellRun* runs = pl.wires.data();
  assert(bound(runs + g.begin, runs + g.wires, pl.wireSites.data() + g.begin));
  for (const cellRun* r = runs + g.begin; r != runs + g.wires; ++r) copyRun(*r);
}

}  // namespace

// Computes the common signals once per scan and writes them into the common cells. Loose segments
// then get inputs only, with no call. Each task segment then gets inputs and wires and has its
// block called, in plan order.
base::Status Sim::task(bool line_reset) {
  int64_t sig[kCommonSigs];
  for (int k = 0; k < kCommonSigs; k++) {
    sig[k] = signalValue(static_cast<CommonSig>(k), scan_, line_reset);
  }
  plant::State& st = plant_->St;
  plan& pl = x_->plan;
  {
    rows signals;
    signals.sig = sig;
    applyOps(pl.comCells.data(), pl.comCells.data() + pl.comCells.size(), cellsOf(pl.common),
             pl.common, signals);
  }
  for (const taskSeg& g : pl.loose) inputs(g, pl, st, ops_, line_reset, sig);
  const cellRun* runs = pl.wires.data();
  const size_t n = pl.task.size();
  for (size_t k = 0; k < n; k++) {
    const taskSeg& g = pl.task[k];
    // When the plan enables it, prefetches the segment kAhead positions ahead as a cache hint
    // only.
    if (pl.ahead && k + kAhead < n) {
      const taskSeg& a = pl.task[k + kAhead];
      prefetchInst(a.fb, a.c);
      prefetchRows(st.Sen[a.comp], st.Act[a.comp], ops_[a.comp]);
      for (const cellRun* r = runs + a.wires; r != runs + a.end; ++r) __builtin_prefetch(r->from);
    }
    inputs(g, pl, st, ops_, line_reset, sig);
    assert(bound(runs + g.wires, runs + g.end, pl.wireSites.data() + g.wires));
    for (const cellRun* r = runs + g.wires; r != runs + g.end; ++r) copyRun(*r);
    if (auto r = callTimed(*g.fb, &StepTimes::TaskST); !r) {
      // The blocks not called in this scan still get their inputs.
      for (size_t j = k + 1; j < n; j++) inputs(pl.task[j], pl, st, ops_, line_reset, sig);
      const std::string& id = built_->Comps[g.comp].Inst.ID;
      fault_ = Errorf("scan %d, instance %s: %w", scan_, id, r.error());
      log(Event{scan_, "fault", id, 0, 0, r.error().Message()});
      return Fail(*fault_);
    }
  }
  return {};
}

// For each post segment, writes output ops into the actuator row, counts the component as driven
// at most once per scan, and logs event edges.
void Sim::outputs() {
  const layout::Built& b = *built_;
  plant::State& st = plant_->St;
  plan& pl = x_->plan;
  const slotOp* ops = pl.outOps.data();
  eventOp* evs = pl.evOps.data();
  const size_t n = pl.post.size();
  for (size_t k = 0; k < n; k++) {
    const postSeg& g = pl.post[k];
    if (pl.ahead && k + kAhead < n) {
      const postSeg& a = pl.post[k + kAhead];
      __builtin_prefetch(a.c.B);
      __builtin_prefetch(st.Act[a.comp].data(), 1);
    }
    plant::BoolRow& act = st.Act[g.comp];
    if (g.out != g.outEnd) {
      const rows r = rowsOf(st.Sen[g.comp], act, ops_[g.comp], false, nullptr);
      applyOps(ops + g.out, ops + g.outEnd, g.c, *g.mem, r);
    }
    for (uint32_t d = g.drive; d < g.driveEnd; d++) {
      assert(pl.drives[d] < act.size());
      if (act[pl.drives[d]] != 0) {
        bump(use_.Driven[g.comp]);
        break;
      }
    }
    assert(bound(g.c, *g.mem));
    const uint8_t* bs = g.c.B;
    for (eventOp* e = evs + g.ev; e != evs + g.evEnd; ++e) {
      assert(e->cell < g.mem->B.size());
      const bool v = bs[e->cell] != 0;
      // Only the edge matching rise is logged: with rise set, 0 to 1 logs "rise" and 1 to 0 logs
      // nothing. last is updated even when the log is full.
      if (v != e->last && v == e->rise && log_.size() < kMaxLog) {
        log_.push_back(Event{scan_, x_->events[g.comp][e->name].name, b.Comps[g.comp].Inst.ID, 0, 0,
                             v ? "rise" : "fall"});
      }
      e->last = v;
    }
  }
}

std::string_view PhaseName(Phase p) {
  // Names follow the order in which Step marks its phases.
  static constexpr std::string_view kNames[kPhases] = {
      "sense", "force", "external", "task", "outputs", "actions", "move", "account", "log", "fold"};
  return kNames[static_cast<int>(p)];
}

}  // namespace norv::sim
