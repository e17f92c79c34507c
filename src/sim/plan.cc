// The scan's flat lists: every resolved binding turned into cell indices and image slots once,
// in the order the scan applies them.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <map>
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

// The bytes one cell of class c takes in a run (strings count one each).
uint32_t cellBytes(iec::Slot c) {
  switch (c) {
    case iec::Slot::B:
      return 1;
    case iec::Slot::I:
      return sizeof(int64_t);
    case iec::Slot::F:
      return sizeof(double);
    case iec::Slot::S:
      return 1;
  }
  return 1;
}

// The common-signal templates made so far: the cells of p.common (by class, from) for each
// distinct list of what a component's common members receive.
using templates = std::map<std::vector<uint32_t>, std::vector<uint32_t>>;

// One common member: its class, cell, how it is written and which signal.
struct comCell {
  iec::Slot cls = iec::Slot::B;
  uint32_t cell = 0;
  SlotHow how = SlotHow::kComB;
  CommonSig sig = CommonSig::kZero;
  iec::WrapCut cut;
};

// Appends the common signals of in as runs copied from p.common to p.wires (their sites to
// p.wireSites): its members by class and cell, cut into runs of neighbouring cells; the cells
// of one list of runs are made once in p.common and shared by every component with the same
// list.
void addCommon(plan& p, templates& tpls, inst& in) {
  std::vector<comCell> cs;
  for (const commonRef& c : in.common) {
    comCell cc{iec::Slot::B, 0, SlotHow::kComB, c.sig, {}};
    switch (c.how) {
      case CommonWrite::kBool:
        cc.cell = u32(c.ref.Off.B);
        break;
      case CommonWrite::kInt:
        cc = comCell{iec::Slot::I, u32(c.ref.Off.I), SlotHow::kComI, c.sig,
                     iec::CutOf(c.ref.Type->ScalarKind())};
        break;
      case CommonWrite::kFloat:
        cc = comCell{
            iec::Slot::F,
            u32(c.ref.Off.F),
            c.ref.Type->ScalarKind() == iec::Kind::REAL ? SlotHow::kComReal : SlotHow::kComF,
            c.sig,
            {}};
        break;
      case CommonWrite::kNone:
        continue;
    }
    cs.push_back(cc);
  }
  std::sort(cs.begin(), cs.end(), [](const comCell& a, const comCell& b) {
    return std::pair{a.cls, a.cell} < std::pair{b.cls, b.cell};
  });
  // The runs: [first, last) of cs each.
  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t k = 0; k < cs.size(); k++) {
    if (k > 0 && cs[k].cls == cs[k - 1].cls && cs[k].cell == cs[k - 1].cell + 1) {
      spans.back().second = k + 1;
    } else {
      spans.emplace_back(k, k + 1);
    }
  }
  std::vector<uint32_t> key;
  for (auto [first, last] : spans) {
    key.push_back(static_cast<uint32_t>(cs[first].cls));
    key.push_back(u32(static_cast<int64_t>(last - first)));
    for (size_t k = first; k < last; k++) {
      key.push_back(static_cast<uint32_t>(cs[k].how));
      key.push_back(static_cast<uint32_t>(cs[k].sig));
      key.push_back(uint32_t{cs[k].cut.Shift} << 1 | (cs[k].cut.Signed ? 1 : 0));
    }
  }
  auto [it, fresh] = tpls.try_emplace(std::move(key));
  if (fresh) {
    for (auto [first, last] : spans) {
      const iec::Slot c = cs[first].cls;
      auto& len = c == iec::Slot::B ? p.comB : c == iec::Slot::I ? p.comI : p.comF;
      it->second.push_back(len);
      for (size_t k = first; k < last; k++) {
        p.comCells.push_back(slotOp{len++, static_cast<uint32_t>(cs[k].sig), cs[k].how, cs[k].cut});
      }
    }
  }
  for (size_t r = 0; r < spans.size(); r++) {
    const comCell& at = cs[spans[r].first];
    const uint32_t count = u32(static_cast<int64_t>(spans[r].second - spans[r].first));
    const uint32_t bytes = count * cellBytes(at.cls);
    p.wires.push_back(cellRun{nullptr, nullptr, bytes, at.cls, moveOf(at.cls, bytes)});
    p.wireSites.push_back(runSite{&in.fb->Mem, &p.common, at.cell, it->second[r]});
  }
}

// Frees the lists (assigning {} would keep their capacity).
template <class... V>
void drop(V&... v) {
  (V().swap(v), ...);
}

void release(xlInst& x) { drop(x.sen, x.act, x.ops, x.senOver, x.opOver, x.xact); }

// Gives back the spare capacity of the plan's lists.
void shrink(plan& p) {
  auto fit = [](auto&... v) { (v.shrink_to_fit(), ...); };
  fit(p.xl, p.xOps, p.commIn, p.systems, p.commOut, p.comCells, p.task, p.ctlOps, p.wires, p.loose,
      p.post, p.outOps, p.evOps, p.drives, p.commInSites, p.commOutSites, p.wireSites);
}

// The addresses of a run's cells at its site.
void bindRun(cellRun& r, const runSite& s) {
  switch (r.cls) {
    case iec::Slot::B:
      r.to = s.dst->B.data() + s.to;
      r.from = s.src->B.data() + s.from;
      break;
    case iec::Slot::I:
      r.to = s.dst->I.data() + s.to;
      r.from = s.src->I.data() + s.from;
      break;
    case iec::Slot::F:
      r.to = s.dst->F.data() + s.to;
      r.from = s.src->F.data() + s.from;
      break;
    case iec::Slot::S:
      r.to = s.dst->S.data() + s.to;
      r.from = s.src->S.data() + s.from;
      break;
  }
}

}  // namespace

void addCopy(std::vector<cellRun>& runs, std::vector<runSite>& sites, size_t first, st::Mem& dst,
             const st::Ref& to, const st::Mem& src, const st::Ref& from) {
  const st::Size n = to.Type->Size;
  for (iec::Slot c : {iec::Slot::B, iec::Slot::I, iec::Slot::F, iec::Slot::S}) {
    if (n.at(c) <= 0) continue;
    const uint32_t count = u32(n.at(c));
    const uint32_t size = cellBytes(c);
    const runSite site{&dst, &src, u32(to.Off.at(c)), u32(from.Off.at(c))};
    // The last run of this class since first, when this one continues it in both memories.
    size_t k = runs.size();
    while (k > first && runs[k - 1].cls != c) k--;
    if (k > first && &dst != &src) {
      cellRun& last = runs[k - 1];
      const runSite& at = sites[k - 1];
      const uint32_t had = last.n / size;
      if (at.dst == site.dst && at.src == site.src && at.to + had == site.to &&
          at.from + had == site.from) {
        last.n = u32((int64_t{had} + count) * size);
        last.move = moveOf(c, last.n);
        continue;
      }
    }
    const uint32_t bytes = u32(int64_t{count} * size);
    runs.push_back(cellRun{nullptr, nullptr, bytes, c, moveOf(c, bytes)});
    sites.push_back(site);
  }
}

void bindRuns(std::vector<cellRun>& runs, const std::vector<runSite>& sites) {
  assert(runs.size() == sites.size());
  for (size_t k = 0; k < runs.size(); k++) bindRun(runs[k], sites[k]);
}

void copyStrings(std::string* d, const std::string* s, uint32_t n) {
  if (d == s) return;
  if (d < s || d >= s + n) {
    for (uint32_t i = 0; i < n; ++i) d[i].assign(s[i]);
  } else {
    for (uint32_t i = n; i-- > 0;) d[i].assign(s[i]);
  }
}

bool bound(const cellRun* run, const cellRun* end, const runSite* site) {
  for (; run != end; ++run, ++site) {
    cellRun r = *run;
    bindRun(r, *site);
    if (r.to != run->to || r.from != run->from) return false;
  }
  return true;
}

void bindPlan(plan& p) {
  for (xlSeg& g : p.xl) g.c = cellsOf(g.fb->Mem);
  for (taskSeg& g : p.task) g.c = cellsOf(g.fb->Mem);
  for (taskSeg& g : p.loose) g.c = cellsOf(g.fb->Mem);
  for (postSeg& g : p.post) g.c = cellsOf(*g.mem);
  bindRuns(p.commIn, p.commInSites);
  bindRuns(p.commOut, p.commOutSites);
  bindRuns(p.wires, p.wireSites);
}

void SimBuilder::makePlan() {
  plan& p = x.plan;
  p = plan{};
  const size_t n = x.insts.size();
  for (size_t i = 0; i < n; i++) {
    inst& in = x.insts[i];
    if (in.x == nullptr) continue;
    const xlInst& xl = *in.x;
    xlSeg seg{{}, xl.fb.get(), u32(static_cast<int64_t>(i)), u32(std::ssize(p.xOps)), 0, 0};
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
    addCopy(p.commIn, p.commInSites, 0, x.sys[static_cast<size_t>(cl.sys)].x.fb->Mem, cl.sysReq,
            x.insts[static_cast<size_t>(cl.comp)].fb->Mem, cl.compOut);
  }
  for (sysInst& si : x.sys) p.systems.push_back(si.x.fb.get());
  for (const commLink& cl : x.comm) {
    addCopy(p.commOut, p.commOutSites, 0, x.insts[static_cast<size_t>(cl.comp)].fb->Mem, cl.compIn,
            x.sys[static_cast<size_t>(cl.sys)].x.fb->Mem, cl.sysOrder);
  }

  // The inputs of each control block, then its common signals; written just before its wires
  // and call (nothing the task runs before that reads or writes them).
  std::vector<std::pair<uint32_t, uint32_t>> ctl(n, {0, 0});
  std::vector<std::pair<uint32_t, uint32_t>> com(n, {0, 0});
  templates tpls;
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
    ctl[i].second = u32(std::ssize(p.ctlOps));
    com[i].first = u32(std::ssize(p.wires));
    addCommon(p, tpls, in);
    com[i].second = u32(std::ssize(p.wires));
  }

  // The task order names every component once; the inputs of a control block it does not
  // name are still written (loose), those of one it names twice before its first call.
  std::vector<uint8_t> named(n, 0);
  std::vector<cellRun> runs;
  std::vector<runSite> sites;
  auto segOf = [&](size_t i) {
    inst& in = x.insts[i];
    taskSeg seg{{}, in.fb.get(), u32(static_cast<int64_t>(i)), 0, 0, u32(std::ssize(runs)), 0, 0};
    if (!named[i]) {
      seg.opBegin = ctl[i].first;
      seg.opEnd = ctl[i].second;
      runs.insert(runs.end(), p.wires.begin() + com[i].first, p.wires.begin() + com[i].second);
      sites.insert(sites.end(), p.wireSites.begin() + com[i].first,
                   p.wireSites.begin() + com[i].second);
      named[i] = 1;
    }
    seg.wires = u32(std::ssize(runs));
    return seg;
  };
  for (int c : b.Order) {
    const auto i = static_cast<size_t>(c);
    inst& in = x.insts[i];
    if (in.noCtl) continue;
    taskSeg seg = segOf(i);
    for (const wire& w : in.wires) {
      addCopy(runs, sites, seg.wires, in.fb->Mem, w.dst,
              x.insts[static_cast<size_t>(w.from)].fb->Mem, w.src);
    }
    seg.end = u32(std::ssize(runs));
    p.task.push_back(seg);
  }
  for (size_t i = 0; i < n; i++) {
    if (x.insts[i].noCtl || named[i]) continue;
    taskSeg seg = segOf(i);
    seg.end = seg.wires;
    if (seg.opEnd > seg.opBegin || seg.end > seg.begin) p.loose.push_back(seg);
  }
  p.wires = std::move(runs);
  p.wireSites = std::move(sites);

  // After the task, per component: the actuators its control block drives, then its monitor
  // events.
  for (size_t i = 0; i < n; i++) {
    inst& in = x.insts[i];
    postSeg seg{{},
                &in.fb->Mem,
                u32(static_cast<int64_t>(i)),
                u32(std::ssize(p.outOps)),
                0,
                u32(std::ssize(p.evOps)),
                0};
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
    seg.drive = u32(std::ssize(p.drives));
    for (const plant::Surface& sf : s.P().Comps()[i].Surfaces) {
      if (sf.Act >= 0) p.drives.push_back(u32(sf.Act));
    }
    seg.driveEnd = u32(std::ssize(p.drives));
    if (seg.outEnd > seg.out || seg.evEnd > seg.ev || seg.driveEnd > seg.drive) {
      p.post.push_back(seg);
    }
  }
  p.common = st::newMem(st::Size{p.comB, p.comI, p.comF, 0});
  p.ahead = n >= kAheadFrom;
  bindPlan(p);

  // The plan holds all the scan needs of these.
  for (inst& in : x.insts) {
    drop(in.wires, in.common);
    if (in.x != nullptr) release(*in.x);
  }
  for (sysInst& si : x.sys) release(si.x);
  shrink(p);
}

}  // namespace norv::sim
