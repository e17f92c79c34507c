// The simulator: one built line (layout::Built) run scan by scan against its plant model.
//
// New resolves everything once: one function-block instance per component with its
// parameters, every binding of the physical model (sensors, actuators, operator devices) to a
// slot reference in that instance's memory, the port handshakes between linked components
// into wires, the external logic of components and systems with their slots and comm links,
// the common line signals, the plant's component records and the monitor events, and lays
// them out as flat lists of cell indices and copies in the order a scan walks them. A scan
// (Step) then never looks a name up and allocates nothing once its buffers have grown: it
// applies the operator inputs, lets the plant sense, runs the external logic and the systems,
// runs the control blocks in the task order with their inputs and the handshakes written just
// before each call (as if every input had been written before the first), hands the actuator
// outputs to the plant, moves the loads and keeps the usage counts, the event log and the
// fingerprint.
//
//   auto sim = sim::Sim::New(built);     // built: std::shared_ptr<const layout::Built>
//   if (auto s = (*sim)->Run(500); !s) ...  // "scan 37, instance ST1: FB_x: f.st:3:5: ..."
//   uint64_t fp = (*sim)->FP();
//
// A fault of a function-block call latches: that scan ends, and every later Step returns the
// identical error until Reset (the cold start).
//
// Ownership: the simulator holds the Built by shared ownership, and with it the compiled
// packages whose types its instances and references point into. Memories are plain values
// (deep-copyable through st::Mem); a component without control logic has one instance that
// serves as its control and its external-logic instance.
//
// Threads: a simulator belongs to one thread at a time and takes no locks; it keeps no static
// mutable state. Separate simulators may run on separate threads at once, sharing one Built
// and one catalog (both read only).
#ifndef NORV_SIM_SIM_H_
#define NORV_SIM_SIM_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "layout/build.h"
#include "norvpkg/manifest.h"
#include "plant/plant.h"
#include "sim/stats.h"
#include "st/access.h"
#include "st/exec.h"
#include "st/types.h"

namespace norv::sim {

// One operator device change, applied at the start of a scan. JSON keys: comp, device, on.
struct OpEvent {
  int Comp = 0;    // component index in the built layout
  int Device = 0;  // operator device index within that component's model
  bool On = false;

  static const base::json::Fields<OpEvent>& JSONFields();
  friend bool operator==(const OpEvent&, const OpEvent&) = default;
};
// %v gives {0 2 true}, %+v {Comp:0 Device:2 On:true}.
void AppendV(std::string& out, const OpEvent& e, bool plus);

// The outside inputs of one scan (what Step takes), as the replay log stores them. JSON keys:
// ops (left out when empty), lineReset (left out when false).
struct Inputs {
  std::vector<OpEvent> Ops;
  bool LineReset = false;

  static const base::json::Fields<Inputs>& JSONFields();
  friend bool operator==(const Inputs&, const Inputs&) = default;
};

// One entry of the event log. JSON keys: scan, kind, comp, load (left out when 0), other (left
// out when 0), msg (left out when empty).
struct Event {
  int64_t Scan = 0;
  std::string Kind;  // "contact", "fault", or the name of a package monitor event
  std::string Comp;  // the component's instance ID (a system's ID for its faults)
  int64_t Load = 0;
  int64_t Other = 0;
  std::string Msg;  // fault text, or "rise" / "fall"

  static const base::json::Fields<Event>& JSONFields();
  friend bool operator==(const Event&, const Event&) = default;
};

// The log keeps the first kMaxLog entries since the cold start; later ones are dropped.
inline constexpr size_t kMaxLog = 10000;

// Scan constants: 20 ms of plant time per scan, the executor's budget per call.
inline constexpr double kDT = 0.02;
inline constexpr int64_t kCycleMS = 20;
inline constexpr int64_t kBudget = 1000000;

// The binding texts of one component that its control block uses (IO).
struct IONames {
  std::vector<std::string> Sensors;    // per model sensor
  std::vector<std::string> Actuators;  // per actuator slot
  std::vector<std::string> Operators;  // per model operator device
};

// The phases of a scan in the order Step runs them (StepTimes::Phases, PhaseName).
enum class Phase : uint8_t {
  kSense,     // the plant senses
  kForce,     // forced sensor readings
  kExternal,  // external logic of components and systems, comm links (their calls included)
  kTask,      // per control block in the task order: its inputs from sensors, operator devices
              // and the common signals, its handshake wires, its call
  kOutputs,   // per component: its actuator outputs into the plant's image, its monitor events,
              // whether it drives a surface (usage)
  kActions,   // the plant's actions
  kMove,      // the plant moves the loads
  kAccount,   // usage: the components whose loads all stand still
  kLog,       // the plant's events into the log
  kFold,      // the fingerprint (every tenth scan)
};
inline constexpr int kPhases = 10;
// "sense", "force", "external", "task", "outputs", "actions", "move", "account", "log",
// "fold".
std::string_view PhaseName(Phase p);

// Wall-clock nanoseconds of the parts of the scans run while a StepTimes is attached
// (benchmarks only): the function-block calls, the plant (sense, forces, actions, move, usage,
// fold), and all the rest (inputs, wires, outputs, external slots, comm copies, events, log);
// then the same time by phase, and the calls' part of the external phase and of the task.
// With Calls false the calls are not timed one by one (ST, ExternalST and TaskST stay 0): the
// phases then carry one clock read each instead of two more per call.
struct StepTimes {
  bool Calls = true;
  int64_t ST = 0;
  int64_t Plant = 0;
  int64_t Total = 0;
  int64_t Phases[kPhases] = {};
  int64_t ExternalST = 0;
  int64_t TaskST = 0;
};

// The value the common input member of that upper-case name gets in a scan: BCLK1HZ
// (scan % 50 < 25), BCLK2HZ (scan % 25 < 13), BRESET (the line-reset flag), BESTOPOK 1,
// NMODE 1, anything else 0.
int64_t CommonValue(std::string_view upper_name, int64_t scan, bool line_reset);

struct State;   // sim/state.h
struct Replay;  // sim/state.h

class Sim {
 public:
  // Makes the simulator of a built line and cold-starts it. Errors (nothing is made):
  //   "instance %s: %w"      a component's instance, parameters, bindings, external logic or
  //                          wires ("parameter %s: %w", "%s %s is not in the expected
  //                          section", "actuator %s: no external logic", "sensor %s: no
  //                          VAR_INPUT in the external logic", "external logic: %w",
  //                          "port %s: struct layouts differ from %s", Lookup's errors)
  //   "system %s: %w", "system %s, %s: %w", "system %s, %s: comm struct layouts differ"
  //   the plant's errors and a monitor event's Lookup error, unchanged.
  // An external-logic variable matched by name to a control binding (an override of a sensor
  // or operator device, an input fed from an actuator) must be a BOOL (an integer for an ID
  // scanner): otherwise "sensor %s: external logic %s is %s, not %s" (likewise "operator
  // device", "actuator").
  static base::Result<std::unique_ptr<Sim>> New(std::shared_ptr<const layout::Built> built);

  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;
  ~Sim();

  // The cold start: plant state, scan 0, time 0, the fingerprint basis, no fault, empty log,
  // no forces, zero usage, operator devices at their initial states, every memory as it was
  // right after New wrote the parameters, monitor edges synchronised. Bindings stay.
  void Reset();

  // One scan with the operator events of the scan and the line-reset flag. Errors:
  //   the latched fault (nothing happens);
  //   "operator event %+v: no such device" (events before it stay applied; not latched; the
  //     scan does not advance);
  //   "scan %d, instance %s: %w" and "scan %d, external logic of %s: %w" (latched; the scan
  //     has advanced).
  base::Status Step(std::span<const OpEvent> ops, bool line_reset);
  base::Status Step(const Inputs& in) { return Step(in.Ops, in.LineReset); }
  // Step without inputs n times; the first error returns at once; nothing for n <= 0.
  base::Status Run(int64_t n);

  // The snapshot of counters, loads removed per sink, KPIs and the fingerprint.
  sim::Stats Stats() const;
  // Per model sensor, actuator slot and operator device of component i: the binding when the
  // control block uses it, else "".
  IONames IO(int i) const;

  // Forces the reading of sensor slot `slot` of component comp to v from the next scan on
  // (after the plant senses; external logic overriding the slot still wins), and releases it.
  // A slot that does not exist is ignored.
  void ForceSensor(int comp, int slot, int64_t v);
  void ReleaseSensor(int comp, int slot);

  // ---- interventions and queries between scans (interventions.cc) ----

  // The photo-eye whose binding's designation code is exactly code (case matters), searched
  // by component index, then model order; only "photoEye" sensors with a designation count.
  // Gives the component and every sensor slot of it with the same kind, At and Lane as the
  // match, in model order (an eye bound twice, for the control block and for the external
  // logic, is forced as one). Error: "no photo-eye %s (photo-eyes are e.g. %v)" with up to 6
  // codes of other photo-eyes.
  struct SensorMatch {
    int Comp = 0;
    std::vector<int> Slots;
  };
  base::Result<SensorMatch> SensorSlots(std::string_view code) const;
  // The operator device named by its designation code, or by its short name ID + "." + its
  // binding without "xl." (the code is the short name when the binding has no designation);
  // the first in walk order wins. Errors: "no operator device %s (devices: %v)" (every code),
  // "no operator device %s (this layout has no operator devices)".
  struct OpMatch {
    int Comp = 0;
    int Device = 0;
  };
  base::Result<OpMatch> OperatorSlot(std::string_view name) const;
  // The normalised external-logic parameter of the first component with that instance ID,
  // else the first system with that ID. Errors: "no instance or system %q", "%s has no
  // external logic", layout::ExternalParam's error unchanged.
  base::Result<layout::ParamValue> CheckExternal(std::string_view target, std::string_view param,
                                                 const norvpkg::Value& v) const;
  // Writes that parameter into the target's external-logic memory; it reads it from its next
  // call. Reset brings back the value from construction. Errors: "no instance or system %q",
  // "%s: %w" around ExternalParam's error, setParams' error. A failure changes nothing.
  base::Status SetExternal(std::string_view target, std::string_view param,
                           const norvpkg::Value& v);
  // The KPIs of component i's own package monitor (a new map, by the rules of Stats).
  std::map<std::string, double> CompKPIs(int i) const;
  // Component i's common output: its latched fault and alarm code ("<out>.bFault", a BOOL, and
  // "<out>.nAlarmCode", an integer, of the control block); false and 0 for a package without a
  // common interface, without control logic or whose members are not of those kinds. The
  // references are resolved on the first call and kept (cheap enough for every scan).
  struct CommonOutput {
    bool Fault = false;
    int64_t Code = 0;
  };
  CommonOutput CommonOut(int i) const;
  // Whether any load has a speed above 0.
  bool Moving() const;
  // The number of loads per component (by the load's Comp).
  std::vector<int64_t> Aboard() const;
  // The names of component i's monitor events whose level is now the one their edge leads
  // to (TRUE for "rise", FALSE for "fall"), in monitor order. The overload fills names
  // (cleared first) with views of the simulator's own names, valid while it lives: it
  // allocates nothing once names has grown.
  std::vector<std::string> Active(int i) const;
  void Active(int i, std::vector<std::string_view>& names) const;
  // A copy of component i's operator device states.
  std::vector<bool> OpValues(int i) const;

  // Latches an error as the fault that every later Step returns (until Reset).
  void Latch(base::Error e) { fault_ = std::move(e); }

  const layout::Built& B() const { return *built_; }
  const std::shared_ptr<const layout::Built>& BuiltPtr() const { return built_; }
  const plant::Plant& P() const { return *plant_; }
  plant::Plant& P() { return *plant_; }
  int64_t Scan() const { return scan_; }
  double T() const { return t_; }
  uint64_t FP() const { return fp_; }
  const std::optional<base::Error>& Fault() const { return fault_; }
  const std::vector<Event>& Log() const { return log_; }
  const sim::Usage& Use() const { return use_; }
  // The operator device states of component i, one per model device.
  const std::vector<uint8_t>& Ops(int i) const { return ops_[static_cast<size_t>(i)]; }
  // The control instance of component i (its only instance without control logic), and its
  // external-logic instance or null.
  const st::Instance& Instance(int i) const;
  const st::Instance* XLInstance(int i) const;
  // Whether component i's package has no control logic.
  bool NoCtl(int i) const;

  // Saved simulations (sim/state.h, state.cc). Signature: the line's signature text. Dump: a
  // deep copy of the whole state. Restore: checks everything first and then replaces, all or
  // nothing, the memories, operator states, plant, scan, time, fingerprint, log, usage,
  // monitor edges and fault; forced sensors stay. Play: the cold start, then the replay's
  // inputs scan by scan, then its fingerprint compared as text. Errors: see sim/state.h.
  std::string Signature() const;
  sim::State Dump() const;
  base::Status Restore(const sim::State& st);
  base::Status Play(const sim::Replay& r);

  // Benchmarks: attaches (or, with null, detaches) counters of the time spent per part.
  void SetStepTimes(StepTimes* t) { times_ = t; }

 private:
  struct Impl;
  explicit Sim(std::shared_ptr<const layout::Built> built);

  void log(Event e);
  base::Status task(bool line_reset);
  void outputs();
  base::Status externalPhase();
  base::Error xfault(const std::string& id, const base::Error& e);
  void fold();
  void account();
  void syncEvents();
  // Calls inst; with StepTimes attached (and timing calls), adds the call's time to ST and to
  // *part (sim_impl.h, callMeasured in step.cc).
  base::Status callTimed(st::Instance& inst, int64_t StepTimes::*part);
  base::Status callMeasured(st::Instance& inst, int64_t StepTimes::*part);
  // The external-logic instances of the components with control logic, in component order,
  // then those of the systems (state.cc).
  std::vector<st::Instance*> xls() const;

  std::shared_ptr<const layout::Built> built_;
  std::optional<plant::Plant> plant_;
  st::Exec ex_;
  std::unique_ptr<Impl> x_;  // bindings, instances, wires (sim_impl.h)

  int64_t scan_ = 0;
  double t_ = 0;
  uint64_t fp_ = 0;
  std::vector<std::vector<uint8_t>> ops_;
  std::optional<base::Error> fault_;
  std::vector<Event> log_;
  sim::Usage use_;
  std::vector<uint8_t> aboard_;
  StepTimes* times_ = nullptr;
  // CommonOut's references, made on its first call (interventions.cc).
  struct commonOuts;
  mutable std::shared_ptr<const commonOuts> commonOut_;

  friend struct SimBuilder;
};

}  // namespace norv::sim

#endif  // NORV_SIM_SIM_H_
