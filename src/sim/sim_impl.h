// The simulator's resolved bindings: per component its instances, slot references, wires,
// external-logic slots and common members; per system its external logic; the comm links;
// the watched monitor events. Made once by New (build.cc, external.cc) and only read by the
// scan. Internal to the sim module.
#ifndef NORV_SIM_SIM_IMPL_H_
#define NORV_SIM_SIM_IMPL_H_

#include <cassert>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "layout/build.h"
#include "norvpkg/manifest.h"
#include "plant/plant.h"
#include "sim/sim.h"
#include "st/access.h"
#include "st/exec.h"
#include "st/types.h"

namespace norv::sim {

// The BOOL at r in m, for a reference resolved against m's type (checked in debug builds): the
// scan's own accessors, inlined.
inline bool getB(const st::Mem& m, const st::Ref& r) {
  assert(m.owner == nullptr || r.fb == nullptr || m.owner == r.fb);
  assert(r.Off.B >= 0 && static_cast<size_t>(r.Off.B) < m.B.size());
  return m.B[static_cast<size_t>(r.Off.B)] != 0;
}
inline void setB(st::Mem& m, const st::Ref& r, bool v) {
  assert(m.owner == nullptr || r.fb == nullptr || m.owner == r.fb);
  assert(r.Off.B >= 0 && static_cast<size_t>(r.Off.B) < m.B.size());
  m.B[static_cast<size_t>(r.Off.B)] = v ? 1 : 0;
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
  std::vector<xslot> sen;      // inputs fed from sensor slots
  std::vector<xslot> act;      // inputs fed from control-driven actuator slots
  std::vector<xslot> ops;      // inputs fed from operator devices
  std::vector<xslot> senOver;  // outputs that override sensor slots
  std::vector<xslot> opOver;   // outputs that override operator device states
  std::vector<int> xact;       // actuator slots driven by the external logic
};

// What a common input member receives, chosen once by its name.
enum class CommonSig : uint8_t { kClk1Hz, kClk2Hz, kReset, kEStopOk, kMode, kZero };
// How it is written: a BOOL, an integer kind (wrapped), a float kind, or not at all (a member
// that holds no number).
enum class CommonWrite : uint8_t { kBool, kInt, kFloat, kNone };

struct commonRef {
  st::Ref ref;
  std::string name;  // upper case
  CommonSig sig = CommonSig::kZero;
  CommonWrite how = CommonWrite::kNone;
};

// One watched monitor event of a component's control block.
struct eventRef {
  st::Ref ref;
  std::string name;
  bool rise = true;
  bool last = false;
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
  std::vector<wire> wires;
  std::unique_ptr<xlInst> x;
  std::vector<commonRef> common;
  bool noCtl = false;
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

struct Sim::Impl {
  std::vector<inst> insts;
  std::vector<sysInst> sys;
  std::vector<commLink> comm;
  std::vector<std::vector<eventRef>> events;
};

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
};

}  // namespace norv::sim

#endif  // NORV_SIM_SIM_IMPL_H_
