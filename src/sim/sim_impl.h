// The simulator's resolved bindings: per component its instances, slot references, wires,
// external-logic slots and common members; per system its external logic; the comm links;
// the watched monitor events. Made once by New (build.cc, external.cc), then turned into the
// flat lists the scan walks (plan, plan.cc): cell indices and image slots with every
// conversion chosen, in the order of the scan, names and references kept apart for the
// queries. Internal to the sim module.
#ifndef NORV_SIM_SIM_IMPL_H_
#define NORV_SIM_SIM_IMPL_H_

#include <cassert>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "iec/arith.h"
#include "layout/build.h"
#include "norvpkg/manifest.h"
#include "plant/plant.h"
#include "sim/sim.h"
#include "st/access.h"
#include "st/exec.h"
#include "st/types.h"

namespace norv::sim {

// The BOOL at r in m, for a reference resolved against m's type (checked in debug builds).
inline bool getB(const st::Mem& m, const st::Ref& r) {
  assert(m.owner == nullptr || r.fb == nullptr || m.owner == r.fb);
  assert(r.Off.B >= 0 && static_cast<size_t>(r.Off.B) < m.B.size());
  return m.B[static_cast<size_t>(r.Off.B)] != 0;
}

// A sensor slot: the control block's input (ref.Var null when the control block does not
// read it) and whether it is an ID scanner.
struct sensorRef {
  st::Ref ref;
  bool scanner = false;
};

// An operator device: the control block's input (ref.Var null when unbound) and its kind;
// lineReset devices receive the scan's line-reset flag.
struct opRef {
  st::Ref ref;
  std::string kind;
  bool lineReset = false;
};

// A handshake copy into a component: dst in its control block, src in component from's.
struct wire {
  st::Ref dst;
  st::Ref src;
  int from = 0;
};

// A slot of external logic: its variable and the sensor slot, actuator slot or operator
// device index k of the component.
struct xslot {
  st::Ref ref;
  int k = 0;
  bool scanner = false;
};

// The external logic of a component or a system. For a component without control logic fb
// and init are the component's own (shared, one memory).
struct xlInst {
  std::shared_ptr<st::Instance> fb;
  std::shared_ptr<const st::Mem> init;
  // Construction only (released once the plan is made):
  std::vector<xslot> sen;      // inputs fed from sensor slots
  std::vector<xslot> act;      // inputs fed from control-driven actuator slots
  std::vector<xslot> ops;      // inputs fed from operator devices
  std::vector<xslot> senOver;  // outputs that override sensor slots
  std::vector<xslot> opOver;   // outputs that override operator device states
  std::vector<int> xact;       // actuator slots driven by the external logic
};

// What a common input member receives, chosen once by its name.
enum class CommonSig : uint8_t { kClk1Hz, kClk2Hz, kReset, kEStopOk, kMode, kZero };
inline constexpr int kCommonSigs = 6;
// The value of a common signal in a scan (see CommonValue).
inline int64_t signalValue(CommonSig sig, int64_t scan, bool line_reset) {
  switch (sig) {
    case CommonSig::kClk1Hz:
      return scan % 50 < 25 ? 1 : 0;
    case CommonSig::kClk2Hz:
      return scan % 25 < 13 ? 1 : 0;
    case CommonSig::kReset:
      return line_reset ? 1 : 0;
    case CommonSig::kEStopOk:
      return 1;
    case CommonSig::kMode:
      return 1;
    case CommonSig::kZero:
      return 0;
  }
  return 0;
}
// How it is written: a BOOL, an integer kind (wrapped), a float kind, or not at all (a member
// that holds no number).
enum class CommonWrite : uint8_t { kBool, kInt, kFloat, kNone };

struct commonRef {
  st::Ref ref;
  std::string name;  // upper case
  CommonSig sig = CommonSig::kZero;
  CommonWrite how = CommonWrite::kNone;
};

// One watched monitor event of a component's control block (its last level is kept in the
// plan's eventOp).
struct eventRef {
  st::Ref ref;
  std::string name;
  bool rise = true;
};

struct inst {
  std::shared_ptr<st::Instance> fb;
  std::shared_ptr<const st::Mem> init;
  std::vector<sensorRef> sens;
  std::vector<st::Ref> acts;
  std::vector<uint8_t> actXL;
  std::vector<std::string> actNames;
  std::vector<int> ctlActs;  // actuator slots the control block drives, ascending
  std::vector<opRef> ops;
  std::unique_ptr<xlInst> x;
  bool noCtl = false;
  // Construction only (released once the plan is made):
  std::vector<wire> wires;
  std::vector<commonRef> common;
};

struct sysInst {
  xlInst x;
};

struct commLink {
  int sys = 0;
  int comp = 0;
  st::Ref compOut;
  st::Ref compIn;
  st::Ref sysReq;
  st::Ref sysOrder;
};

// ---- The scan's flat lists (plan.cc): every binding above as cell indices, made once ----

// How a slotOp moves one value. Writes into a memory: kSenB/kSenI from the sensor image
// (BOOL: not 0; integer: cut to the kind), kActB from the actuator image, kOpsB from the
// operator devices, kResetB the line-reset flag, kComB/kComI/kComF/kComReal a common signal
// (slot: its CommonSig). Reads from a memory: kOutSenB/kOutSenI into the sensor image,
// kOutOps into the operator devices, kOutAct into the actuator image (BOOL as 0 or 1).
enum class SlotHow : uint8_t {
  kSenB,
  kSenI,
  kActB,
  kOpsB,
  kResetB,
  kComB,
  kComI,
  kComF,
  kComReal,
  kOutSenB,
  kOutSenI,
  kOutOps,
  kOutAct,
};

// One scalar exchanged between an instance memory and an image slot of its component: cell
// indexes the memory's array of the class the kind of move implies; cut is the integer
// kind's wrap (kSenI, kComI).
struct slotOp {
  uint32_t cell = 0;
  uint32_t slot = 0;
  SlotHow how = SlotHow::kSenB;
  iec::WrapCut cut;
};

// The cell arrays of one memory as the scan addresses them: taken from its Mem by bindPlan,
// valid until the memory's cells are replaced (Reset, Restore).
struct cells {
  uint8_t* B = nullptr;
  int64_t* I = nullptr;
  double* F = nullptr;
};
inline cells cellsOf(st::Mem& m) { return cells{m.B.data(), m.I.data(), m.F.data()}; }
// Whether c addresses the cells of m now (checked in debug builds).
inline bool bound(const cells& c, const st::Mem& m) {
  return c.B == m.B.data() && c.I == m.I.data() && c.F == m.F.data();
}

// One run of cells of one class copied from one memory to another (a value copy is at most
// one run per class; adjacent runs between the same memories are merged): n bytes of B, I or
// F cells, or n strings assigned in the direction that reads every source cell before
// overwriting it. The addresses are bound from the run's site.
struct cellRun {
  void* to = nullptr;
  const void* from = nullptr;
  uint32_t n = 0;
  iec::Slot cls = iec::Slot::B;
  // How copyRun moves it, chosen by class and size when the plan is made.
  enum Move : uint8_t { k1, k2, k4, k8, kMany, kStrings } move = k1;
};
// The move for n bytes (B, I, F) or n strings (S).
inline cellRun::Move moveOf(iec::Slot cls, uint32_t n) {
  if (cls == iec::Slot::S) return cellRun::kStrings;
  if (n > 16) return cellRun::kMany;
  if (n >= 8) return cellRun::k8;
  if (n >= 4) return cellRun::k4;
  if (n >= 2) return cellRun::k2;
  return cellRun::k1;
}
// Where a run's cells lie: the memories and the first cell of each.
struct runSite {
  st::Mem* dst = nullptr;
  const st::Mem* src = nullptr;
  uint32_t to = 0;
  uint32_t from = 0;
};

// The external logic of one component: the inputs [in, inEnd) of the plan's xOps, the call,
// the outputs [inEnd, end).
struct xlSeg {
  cells c;
  st::Instance* fb = nullptr;
  uint32_t comp = 0;
  uint32_t in = 0;
  uint32_t inEnd = 0;
  uint32_t end = 0;
};

// One control block of the task, in the task order: its inputs [opBegin, opEnd) of the plan's
// ctlOps, its common signals [begin, wires) of the plan's wires (copied from the plan's
// common), its handshake wires [wires, end), then its call.
struct taskSeg {
  cells c;
  st::Instance* fb = nullptr;
  uint32_t comp = 0;
  uint32_t opBegin = 0;
  uint32_t opEnd = 0;
  uint32_t begin = 0;
  uint32_t wires = 0;
  uint32_t end = 0;
};

// A watched monitor event: its BOOL cell, its edge and the level of the last scan; name
// indexes the component's events (Impl::events).
struct eventOp {
  uint32_t cell = 0;
  uint32_t name = 0;
  bool rise = true;
  bool last = false;
};

// What one component gives after the task, from mem: the actuator outputs [out, outEnd) of
// the plan's outOps, its monitor events [ev, evEnd) of its evOps, and whether it drives a
// surface: the actuator slots [drive, driveEnd) of the plan's drives (its actuator image is
// complete then; the plant only reads it).
struct postSeg {
  cells c;
  st::Mem* mem = nullptr;
  uint32_t comp = 0;
  uint32_t out = 0;
  uint32_t outEnd = 0;
  uint32_t ev = 0;
  uint32_t evEnd = 0;
  uint32_t drive = 0;
  uint32_t driveEnd = 0;
};

// A forced sensor reading.
struct forced {
  int comp = 0;
  int slot = 0;
  int64_t v = 0;
};

// The lists the scan walks, in the order it walks them, with the cell addresses of the
// memories they touch (bindPlan). The memories are the instances' Mem records, whose places
// never change.
struct plan {
  std::vector<xlSeg> xl;  // components with external logic, in component order
  std::vector<slotOp> xOps;
  std::vector<cellRun> commIn;  // comm links: the components' requests into the systems
  std::vector<st::Instance*> systems;
  std::vector<cellRun> commOut;  // the systems' orders into the components
  // The common signals of a scan, written first (comCells, by CommonSig) into the cells of
  // common that the components' common members are copied from.
  std::vector<slotOp> comCells;
  st::Mem common;
  uint32_t comB = 0, comI = 0, comF = 0;  // common's lengths while the plan is made
  std::vector<taskSeg> task;              // the control blocks in the task order
  std::vector<slotOp> ctlOps;
  std::vector<cellRun> wires;
  std::vector<taskSeg> loose;  // control blocks the task order does not name: inputs only
  std::vector<postSeg> post;   // in component order
  std::vector<slotOp> outOps;
  std::vector<eventOp> evOps;
  std::vector<uint32_t> drives;
  bool ahead = false;  // whether the passes fetch ahead (kAheadFrom components or more)
  // The sites of commIn, commOut and wires, entry for entry.
  std::vector<runSite> commInSites;
  std::vector<runSite> commOutSites;
  std::vector<runSite> wireSites;
};

// Takes the cell addresses of every memory the plan touches anew; after New, Reset and Restore.
void bindPlan(plan& p);
// Appends the runs of one value copy (st::CopyValue's: the destination type's cells per class,
// at most one run each) to runs and their sites to sites; a run that continues the last one of
// its class from runs[first] on, in both of two distinct memories, extends it instead (the
// copies of a list touch disjoint cells, so their order within a class is all that matters).
// bindRuns takes the addresses of runs at their sites.
void addCopy(std::vector<cellRun>& runs, std::vector<runSite>& sites, size_t first, st::Mem& dst,
             const st::Ref& to, const st::Mem& src, const st::Ref& from);
void bindRuns(std::vector<cellRun>& runs, const std::vector<runSite>& sites);
// Whether the runs [run, end) address the cells of their sites [site, ...) (debug builds).
bool bound(const cellRun* run, const cellRun* end, const runSite* site);

struct Sim::Impl {
  std::vector<inst> insts;
  std::vector<sysInst> sys;
  std::vector<commLink> comm;
  std::vector<std::vector<eventRef>> events;
  sim::plan plan;
  std::vector<forced> forces;  // by ascending (comp, slot)
};

// The rows of one component's images that slotOps read and write, the line-reset flag and
// the values of the common signals by CommonSig.
struct rows {
  int64_t* sen = nullptr;
  uint8_t* act = nullptr;
  uint8_t* ops = nullptr;
  bool lineReset = false;
  const int64_t* sig = nullptr;
  // The rows' lengths, for the checks of debug builds.
  size_t nSen = 0, nAct = 0, nOps = 0;
};
inline rows rowsOf(plant::IntRow& sen, plant::BoolRow& act, std::vector<uint8_t>& ops,
                   bool line_reset, const int64_t* sig) {
  return rows{sen.data(), act.data(), ops.data(), line_reset,
              sig,        sen.size(), act.size(), ops.size()};
}

// Applies the slotOps [op, end) between the cells c of m and the rows r.
[[gnu::always_inline]] inline void applyOps(const slotOp* op, const slotOp* end, const cells& c,
                                            [[maybe_unused]] const st::Mem& m, const rows& r) {
  assert(bound(c, m));
  uint8_t* const bs = c.B;
  int64_t* const is = c.I;
  for (; op != end; ++op) {
    switch (op->how) {
      case SlotHow::kSenB:
        assert(op->cell < m.B.size() && op->slot < r.nSen);
        bs[op->cell] = r.sen[op->slot] != 0 ? 1 : 0;
        break;
      case SlotHow::kSenI:
        assert(op->cell < m.I.size() && op->slot < r.nSen);
        is[op->cell] = iec::Cut(op->cut, r.sen[op->slot]);
        break;
      case SlotHow::kActB:
        assert(op->cell < m.B.size() && op->slot < r.nAct);
        bs[op->cell] = r.act[op->slot] != 0 ? 1 : 0;
        break;
      case SlotHow::kOpsB:
        assert(op->cell < m.B.size() && op->slot < r.nOps);
        bs[op->cell] = r.ops[op->slot] != 0 ? 1 : 0;
        break;
      case SlotHow::kResetB:
        assert(op->cell < m.B.size());
        bs[op->cell] = r.lineReset ? 1 : 0;
        break;
      case SlotHow::kComB:
        assert(op->cell < m.B.size() && op->slot < kCommonSigs);
        bs[op->cell] = r.sig[op->slot] != 0 ? 1 : 0;
        break;
      case SlotHow::kComI:
        assert(op->cell < m.I.size() && op->slot < kCommonSigs);
        is[op->cell] = iec::Cut(op->cut, r.sig[op->slot]);
        break;
      case SlotHow::kComF:
        assert(op->cell < m.F.size() && op->slot < kCommonSigs);
        c.F[op->cell] = static_cast<double>(r.sig[op->slot]);
        break;
      case SlotHow::kComReal:
        assert(op->cell < m.F.size() && op->slot < kCommonSigs);
        c.F[op->cell] = iec::RoundReal(static_cast<double>(r.sig[op->slot]));
        break;
      case SlotHow::kOutSenB:
        assert(op->cell < m.B.size() && op->slot < r.nSen);
        r.sen[op->slot] = bs[op->cell] != 0 ? 1 : 0;
        break;
      case SlotHow::kOutSenI:
        assert(op->cell < m.I.size() && op->slot < r.nSen);
        r.sen[op->slot] = is[op->cell];
        break;
      case SlotHow::kOutOps:
        assert(op->cell < m.B.size() && op->slot < r.nOps);
        r.ops[op->slot] = bs[op->cell] != 0 ? 1 : 0;
        break;
      case SlotHow::kOutAct:
        assert(op->cell < m.B.size() && op->slot < r.nAct);
        r.act[op->slot] = bs[op->cell] != 0 ? 1 : 0;
        break;
    }
  }
}

// x + 1, wrapping instead of overflowing.
inline void bump(int64_t& x) { x = static_cast<int64_t>(static_cast<uint64_t>(x) + 1); }

// How many components ahead a pass over the components starts to fetch what the next ones
// touch (their instances, cells, image rows and wire sources) into the cache, so that a line
// larger than the cache waits on memory less; from how many components on (below, a line's
// memories stay in the cache from scan to scan).
inline constexpr size_t kAhead = 4;
inline constexpr size_t kAheadFrom = 256;

// Starts to fetch an instance record and the first cells of its memory into the cache.
// (Inline: a function holding only prefetches counts as free of effects, and calls of it
// would be dropped.)
[[gnu::always_inline]] inline void prefetchInst(const st::Instance* fb, const cells& c) {
  __builtin_prefetch(fb);
  __builtin_prefetch(reinterpret_cast<const char*>(fb) + 64);
  __builtin_prefetch(c.B, 1);
  __builtin_prefetch(c.I, 1);
  __builtin_prefetch(c.F, 1);
}
// Likewise for the rows of one component's images.
[[gnu::always_inline]] inline void prefetchRows(const plant::IntRow& sen, const plant::BoolRow& act,
                                                const std::vector<uint8_t>& ops) {
  __builtin_prefetch(sen.data(), 1);
  __builtin_prefetch(act.data(), 1);
  __builtin_prefetch(ops.data(), 1);
}

// Copies n bytes from s to d, 2 <= n <= 16 and sizeof(W) <= n <= 2 * sizeof(W), as if all
// were read before any is written: two moves of W that meet or overlap.
template <class W>
[[gnu::always_inline]] inline void copyTwo(void* d, const void* s, size_t n) {
  auto* dc = static_cast<unsigned char*>(d);
  const auto* sc = static_cast<const unsigned char*>(s);
  W a, b;
  std::memcpy(&a, sc, sizeof(W));
  std::memcpy(&b, sc + n - sizeof(W), sizeof(W));
  std::memcpy(dc, &a, sizeof(W));
  std::memcpy(dc + n - sizeof(W), &b, sizeof(W));
}

// Assigns n strings from s to d in the direction that reads every overlapping source cell
// before overwriting it (st::copyRange's string copy).
void copyStrings(std::string* d, const std::string* s, uint32_t n);

// Copies one run (as st::copyRange copies the cells of its class, sources and destinations
// read and written as if all were read first).
[[gnu::always_inline]] inline void copyRun(const cellRun& r) {
  switch (r.move) {
    case cellRun::k1:
      *static_cast<uint8_t*>(r.to) = *static_cast<const uint8_t*>(r.from);
      break;
    case cellRun::k2:
      copyTwo<uint16_t>(r.to, r.from, r.n);
      break;
    case cellRun::k4:
      copyTwo<uint32_t>(r.to, r.from, r.n);
      break;
    case cellRun::k8:
      copyTwo<uint64_t>(r.to, r.from, r.n);
      break;
    case cellRun::kMany:
      std::memmove(r.to, r.from, r.n);
      break;
    case cellRun::kStrings:
      copyStrings(static_cast<std::string*>(r.to), static_cast<const std::string*>(r.from), r.n);
      break;
  }
}

// Calls inst (sim.h).
inline base::Status Sim::callTimed(st::Instance& inst, int64_t StepTimes::*part) {
  if (times_ == nullptr || !times_->Calls) [[likely]]
    return inst.Call(ex_);
  return callMeasured(inst, part);
}

// Adds the KPIs of one package monitor to kpis, read from the control instance ctl (or from
// the external logic xl for "xl." variables, and when ctl is null). A KPI whose instance is
// missing, whose path does not resolve or whose variable is not a scalar is left out; a name
// already in kpis is summed, or maximised when this entry's Agg is "max".
void addKPIs(std::map<std::string, double>& kpis, const norvpkg::Monitor* mon,
             const st::Instance* ctl, const st::Instance* xl);

// The construction steps (build.cc, external.cc), with access to the simulator's records.
struct SimBuilder {
  Sim& s;
  Sim::Impl& x;
  const layout::Built& b;

  base::Status buildComp(int i, plant::Comp& pc);
  base::Status newInst(const layout::Comp& c, inst& in);
  base::Status bindExternal(const layout::Comp& c, inst& in);
  base::Status bindActuators(const layout::Comp& c, inst& in, plant::Comp& pc);
  base::Status bindInputs(const layout::Comp& c, inst& in, plant::Comp& pc);
  base::Status bindXInputs(const layout::Comp& c, inst& in);
  void targets(int i, plant::Comp& pc);
  base::Status buildWires(int j);
  base::Status wireStep(int j, const std::string& var, int k, const std::string& nvar);
  base::Status buildSystems();
  base::Status bindEvents();
  // Makes x.plan from the resolved bindings, once every instance, wire, system, event and the
  // plant are made, and releases the records only construction needs (plan.cc).
  void makePlan();
};

}  // namespace norv::sim

#endif  // NORV_SIM_SIM_IMPL_H_
