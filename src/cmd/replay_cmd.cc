/*
 * Implements the replay command. The line is loaded before the log is touched, so a missing
 * -layout is reported even when -replay is given. The log is then read with a size cap and
 * decoded. A new simulator is built from the loaded line and plays it, and on success the command
 * prints the log's own fingerprint and scan count.
 */
#include "cmd/replay_cmd.h"

#include <ostream>

#include "base/files.h"
#include "base/format.h"
#include "base/options.h"
#include "cmd/source.h"
#include "sim/sim.h"
#include "sim/state.h"

namespace norv::cmd {

base::Status cmdReplay(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  base::FlagSet fs("replay", err);
  source src;
  flags(src, fs);
  std::string replay_path;
  fs.String(&replay_path, "replay", "", "replay log (norv-replay/1)");
  if (base::Status st = fs.Parse(args); !st) return st;

  base::Result<loaded> line = load(src, err);
  if (!line) return base::Fail(std::move(line.error()));
  // One byte beyond the limit, so that the decoder names a file that is too large.
  base::Result<std::string> data = base::ReadFileUpTo(replay_path, sim::kMaxFileBytes);
  if (!data) return base::Fail(std::move(data.error()));
  sim::Replay r;
  if (base::Status st = sim::DecodeReplay(*data, r); !st) return st;
  // The simulator is always new, so the log plays from the initial state; Play is where another
  // line or another fingerprint is refused.
  base::Result<std::unique_ptr<sim::Sim>> s = sim::Sim::New(line->Built);
  if (!s) return base::Fail(std::move(s.error()));
  if (base::Status st = (*s)->Play(r); !st) return st;
  out << base::Sprintf("replay reproduced fingerprint %s after %d scans\n", r.Fingerprint, r.Scans);
  return {};
}

}  // namespace norv::cmd
