// norv run: simulates a line headless for a number of seconds as fast as the machine
// allows, and reports as text or as one "norv-result/1" object (-json).
#ifndef NORV_CMD_RUN_H_
#define NORV_CMD_RUN_H_

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "layout/build.h"
#include "project/project.h"
#include "sim/sim.h"
#include "sim/stats.h"

namespace norv::cmd {

// The command: the arguments after "run", standard output and standard error.
base::Status cmdRun(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// Steps the simulator `scans` times without inputs. With a stillness time S > 0 it stops
// after the scan at which the plant holds loads and none has moved for S seconds (scans
// without any load count as still too), giving the time the standstill began (the time
// after that scan minus S). Gives none when every scan ran, or the first step error.
base::Result<std::optional<double>> advance(sim::Sim& s, int64_t scans, double still_seconds);

// Writes the requested final state (-state-out) and replay log (-replay-out) of the
// simulator as it stands (one-space indented JSON, no final line feed); an empty name writes
// nothing. Each file is replaced through a temporary file and a rename, rw-r--r--. A state
// file written before a failing replay stays.
base::Status writeOutputs(const project::Project& p, const sim::Sim& s,
                          const std::string& state_out, const std::string& replay_out);

// The text report of a run (the lines end in "\n"; see the README's example).
std::string printStats(const layout::Built& b, const sim::Sim& s, std::optional<double> standstill,
                       double wall_seconds, const sim::Stats& st);

}  // namespace norv::cmd

#endif  // NORV_CMD_RUN_H_
