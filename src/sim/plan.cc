// The scan's flat lists: every resolved binding turned into cell indices and image slots once,
// in the order the scan applies them.
#include <cassert>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "iec/arith.h"
#include "sim/sim_impl.h"

namespace norv::sim {

namespace {

uint32_t u32(int64_t v) {
  assert(v >= 0 && v <= int64_t{UINT32_MAX});
  return static_cast<uint32_t>(v);
}

// An image slot moved into the cell of an integer (cut to its kind) or a BOOL.
slotOp intOr(bool integer, SlotHow i, SlotHow b, const st::Ref& r, int k) {
  if (integer) return slotOp{u32(r.Off.I), u32(k), i, iec::CutOf(r.Type->ScalarKind())};
  return slotOp{u32(r.Off.B), u32(k), b, {}};
}

// Appends the runs of one value copy (st::CopyValue's: the destination type's cells per
// class) to runs, merging a run into the last one when it continues it in both memories.
void addCopy(std::vector<cellRun>& runs, st::Mem& dst, const st::Ref& to, const st::Mem& src,
             const st::Ref& from) {
  const st::Size n = to.Type->Size;
  for (iec::Slot c : {iec::Slot::B, iec::Slot::I, iec::Slot::F, iec::Slot::S}) {
    if (n.at(c) <= 0) continue;
    cellRun r{&dst, &src, u32(to.Off.at(c)), u32(from.Off.at(c)), u32(n.at(c)), c};
    if (!runs.empty()) {
      cellRun& last = runs.back();
      if (last.dst == r.dst && last.src == r.src && last.cls == r.cls && last.to + last.n == r.to &&
          last.from + last.n == r.from) {
        last.n += r.n;
        continue;
      }
    }
    runs.push_back(r);
  }
}

}  // namespace

void copyStrings(std::string* d, const std::string* s, uint32_t n) {
  if (d == s) return;
  if (d < s || d >= s + n) {
    for (uint32_t i = 0; i < n; ++i) d[i].assign(s[i]);
  } else {
    for (uint32_t i = n; i-- > 0;) d[i].assign(s[i]);
  }
}

void SimBuilder::makePlan() {
  plan& p = x.plan;
  p = plan{};
  const size_t n = x.insts.size();
  for (size_t i = 0; i < n; i++) {
    inst& in = x.insts[i];
    if (in.x == nullptr) continue;
    const xlInst& xl = *in.x;
    xlSeg seg{xl.fb.get(), u32(static_cast<int64_t>(i)), u32(std::ssize(p.xOps)), 0, 0};
    for (const xslot& s : xl.sen) {
      p.xOps.push_back(intOr(s.scanner, SlotHow::kSenI, SlotHow::kSenB, s.ref, s.k));
    }
    for (const xslot& s : xl.act) p.xOps.push_back(intOr(false, {}, SlotHow::kActB, s.ref, s.k));
    for (const xslot& s : xl.ops) p.xOps.push_back(intOr(false, {}, SlotHow::kOpsB, s.ref, s.k));
    seg.inEnd = u32(std::ssize(p.xOps));
    for (const xslot& s : xl.senOver) {
      p.xOps.push_back(intOr(s.scanner, SlotHow::kOutSenI, SlotHow::kOutSenB, s.ref, s.k));
    }
    for (const xslot& s : xl.opOver) {
      p.xOps.push_back(intOr(false, {}, SlotHow::kOutOps, s.ref, s.k));
    }
    for (int j : xl.xact) {
      p.xOps.push_back(intOr(false, {}, SlotHow::kOutAct, in.acts[static_cast<size_t>(j)], j));
    }
    seg.end = u32(std::ssize(p.xOps));
    p.xl.push_back(seg);
  }

  for (const commLink& cl : x.comm) {
    addCopy(p.commIn, x.sys[static_cast<size_t>(cl.sys)].x.fb->Mem, cl.sysReq,
            x.insts[static_cast<size_t>(cl.comp)].fb->Mem, cl.compOut);
  }
  for (sysInst& si : x.sys) p.systems.push_back(si.x.fb.get());
  for (const commLink& cl : x.comm) {
    addCopy(p.commOut, x.insts[static_cast<size_t>(cl.comp)].fb->Mem, cl.compIn,
            x.sys[static_cast<size_t>(cl.sys)].x.fb->Mem, cl.sysOrder);
  }

  // The inputs of each control block, then its common signals; written just before its wires
  // and call (nothing the task runs before that reads or writes them).
  std::vector<std::pair<uint32_t, uint32_t>> ctl(n, {0, 0});
  for (size_t i = 0; i < n; i++) {
    inst& in = x.insts[i];
    if (in.noCtl) continue;
    ctl[i].first = u32(std::ssize(p.ctlOps));
    for (size_t k = 0; k < in.sens.size(); k++) {
      const sensorRef& s = in.sens[k];
      if (s.ref.Var == nullptr) continue;
      p.ctlOps.push_back(
          intOr(s.scanner, SlotHow::kSenI, SlotHow::kSenB, s.ref, static_cast<int>(k)));
    }
    for (size_t j = 0; j < in.ops.size(); j++) {
      const opRef& o = in.ops[j];
      if (o.ref.Var == nullptr) continue;
      p.ctlOps.push_back(intOr(false, {}, o.lineReset ? SlotHow::kResetB : SlotHow::kOpsB, o.ref,
                               static_cast<int>(j)));
    }
    for (const commonRef& c : in.common) {
      const auto sig = static_cast<uint32_t>(c.sig);
      switch (c.how) {
        case CommonWrite::kBool:
          p.ctlOps.push_back(slotOp{u32(c.ref.Off.B), sig, SlotHow::kComB, {}});
          break;
        case CommonWrite::kInt:
          p.ctlOps.push_back(
              slotOp{u32(c.ref.Off.I), sig, SlotHow::kComI, iec::CutOf(c.ref.Type->ScalarKind())});
          break;
        case CommonWrite::kFloat:
          p.ctlOps.push_back(slotOp{
              u32(c.ref.Off.F),
              sig,
              c.ref.Type->ScalarKind() == iec::Kind::REAL ? SlotHow::kComReal : SlotHow::kComF,
              {}});
          break;
        case CommonWrite::kNone:
          break;
      }
    }
    ctl[i].second = u32(std::ssize(p.ctlOps));
  }

  // The task order names every component once; the inputs of a control block it does not
  // name are still written (loose), those of one it names twice before its first call.
  std::vector<uint8_t> named(n, 0);
  for (int c : b.Order) {
    const auto i = static_cast<size_t>(c);
    inst& in = x.insts[i];
    if (in.noCtl) continue;
    taskSeg seg{in.fb.get(), u32(c), 0, 0, u32(std::ssize(p.wires)), 0};
    if (!named[i]) {
      seg.opBegin = ctl[i].first;
      seg.opEnd = ctl[i].second;
      named[i] = 1;
    }
    for (const wire& w : in.wires) {
      addCopy(p.wires, in.fb->Mem, w.dst, x.insts[static_cast<size_t>(w.from)].fb->Mem, w.src);
    }
    seg.end = u32(std::ssize(p.wires));
    p.task.push_back(seg);
  }
  for (size_t i = 0; i < n; i++) {
    if (x.insts[i].noCtl || named[i] || ctl[i].first == ctl[i].second) continue;
    p.loose.push_back(
        slotSeg{&x.insts[i].fb->Mem, u32(static_cast<int64_t>(i)), ctl[i].first, ctl[i].second});
  }

  // After the task, per component: the actuators its control block drives, then its monitor
  // events.
  for (size_t i = 0; i < n; i++) {
    inst& in = x.insts[i];
    postSeg seg{&in.fb->Mem, u32(static_cast<int64_t>(i)), u32(std::ssize(p.outOps)),
                0,           u32(std::ssize(p.evOps)),     0};
    for (int j : in.ctlActs) {
      p.outOps.push_back(intOr(false, {}, SlotHow::kOutAct, in.acts[static_cast<size_t>(j)], j));
    }
    seg.outEnd = u32(std::ssize(p.outOps));
    if (i < x.events.size()) {
      const std::vector<eventRef>& evs = x.events[i];
      for (size_t k = 0; k < evs.size(); k++) {
        p.evOps.push_back(
            eventOp{u32(evs[k].ref.Off.B), u32(static_cast<int64_t>(k)), evs[k].rise, false});
      }
    }
    seg.evEnd = u32(std::ssize(p.evOps));
    if (seg.outEnd > seg.out || seg.evEnd > seg.ev) p.post.push_back(seg);
  }
}

}  // namespace norv::sim
