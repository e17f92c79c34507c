// A scenario run: the layout built on a fresh catalog of the scenario's profile with its seed
// and overrides, the events compiled into actions bound to scan numbers, and the runner.
//
//   auto res = scenario::Run(sc, cmd::kVersion, scenario::ReadDisk);   // Result or error
//
// Failures before the first scan are Error records naming the file and the field; a failure
// during the run is the simulator's or the action's error unchanged.
#ifndef NORV_SCENARIO_ACTIONS_H_
#define NORV_SCENARIO_ACTIONS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "layout/build.h"
#include "layout/layout.h"
#include "scenario/file.h"
#include "scenario/result.h"
#include "scenario/runner.h"
#include "sim/sim.h"

namespace norv::scenario {

// The scan before whose step an event at t seconds acts: the integer part of
// t * 1000 / 20 + 0.5, plus 1 (0 gives 1, 0.01 gives 2, 0.29 gives 16, 100 gives 5001). For
// 0 <= t <= 86400 only (validated scenarios).
int64_t scanAt(double t);

// The built line and the layout as run (adapted, seeded, overridden). Errors are Error
// records without File: field "profile", "set.<key>" or "layout".
struct BuildOut {
  std::shared_ptr<const layout::Built> Built;
  layout::Layout AsRun;
};
base::Result<BuildOut> Build(const layout::Layout& l, std::string_view profile,
                             std::optional<uint32_t> seed,
                             const std::map<std::string, SetValue>& set);

// The scenario's events as actions on s, in file order (start, then end action). Errors are
// Error records with File: target failures on "events[%d].target", a setExternal refusal on
// "events[%d]", "for" on setExternal, "pos" off the component.
base::Result<std::vector<action>> compile(const Scenario& sc, sim::Sim& s);

// Runs a validated scenario: layout, build, simulator, actions, hash, runner (with the
// per-component list).
base::Result<Result> Run(Scenario& sc, std::string_view version, const ReadFunc& read);

}  // namespace norv::scenario

#endif  // NORV_SCENARIO_ACTIONS_H_
