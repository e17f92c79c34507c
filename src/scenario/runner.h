// The runner: steps a simulator for a number of simulated seconds, applies timed actions
// before their scans, watches every component's common fault output for alarms and detects
// a lock (no load moving for a while although loads are present), then sums the run up in a
// Result. The run command uses it with its own simulator and no actions; scenarios add
// their compiled events as actions.
//
//   scenario::Runner r;
//   r.Simulator = sim.get();  r.Version = "...";  r.Profile = "default";  ...
//   base::Result<scenario::Result> res = r.Run(/*components=*/true, /*duration=*/600);
//
// A Runner, its simulator and everything they hold belong to one thread.
#ifndef NORV_SCENARIO_RUNNER_H_
#define NORV_SCENARIO_RUNNER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "scenario/result.h"
#include "sim/sim.h"
#include "st/access.h"

namespace norv::scenario {

// The scans of a run of that many simulated seconds: the integer part of
// seconds * 1000 / 20 + 0.5, none for 0 or a negative time. Non-finite times and counts
// beyond int64 fail with "%v seconds is not a number of scans" (never an undefined
// conversion).
base::Result<int64_t> ScanCount(double seconds);

// One timed intervention: run before the step of scan `scan` (counted from 1). It adds to
// the scan's inputs or acts on the simulator directly.
struct action {
  int64_t scan = 0;
  std::function<base::Status(sim::Sim&, sim::Inputs&)> Do;
};

// What a component's common output structure says: its latched fault and its alarm code.
struct CommonOutput {
  bool Fault = false;
  int64_t Code = 0;
};

// The common output of component i: for a package with a common interface and control
// logic, "<out>.bFault" (a BOOL) and "<out>.nAlarmCode" (an integer) of its control block;
// otherwise false and 0.
CommonOutput CommonOut(const sim::Sim& s, int i);
// The KPIs of component i's own package monitor, read from its instances.
std::map<std::string, double> CompKPIs(const sim::Sim& s, int i);
// Whether any load of the plant has a speed above 0.
bool Moving(const sim::Sim& s);

class Runner {
 public:
  sim::Sim* Simulator = nullptr;  // owned by the caller
  std::string Version;
  std::string ScenarioName;
  std::string Profile;
  std::string LayoutHash;
  std::optional<uint32_t> Seed;
  double LockAfter = 0;  // seconds; 0 or less means 30
  bool StopOnLock = false;
  std::vector<action> actions;

  // Runs `duration` simulated seconds from the simulator's current state and gives the
  // result (with the per-component list when components is set), or the first error of an
  // action or a scan (and no result).
  base::Result<Result> Run(bool components, double duration);

 private:
  struct commonRefs {
    bool ok = false;
    st::Ref fault;
    st::Ref code;
  };
  void watchAlarms();
  Result result(std::optional<double> locked_at, double wall, bool components) const;
  std::vector<CompStats> comps() const;
  CommonOutput commonOf(size_t i) const;

  std::vector<Alarm> alarms_;
  std::vector<int64_t> alarmCount_;
  std::vector<uint8_t> lastFault_;
  std::vector<commonRefs> common_;  // resolved once per run
};

}  // namespace norv::scenario

#endif  // NORV_SCENARIO_RUNNER_H_
