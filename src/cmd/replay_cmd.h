// norv replay: plays a replay log (norv-replay/1) on a new simulator of the loaded line and
// confirms that it reproduces the recorded fingerprint.
#ifndef NORV_CMD_REPLAY_CMD_H_
#define NORV_CMD_REPLAY_CMD_H_

#include <iosfwd>
#include <span>
#include <string>

#include "base/error.h"

namespace norv::cmd {

// The command: the arguments after "replay", standard output and standard error. Errors:
// load errors, the file's ("open : no such file or directory" without -replay), the log's
// decoding errors and those of Sim::Play (another line, another fingerprint). Prints
// "replay reproduced fingerprint %s after %d scans" with the log's fingerprint and scans.
base::Status cmdReplay(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace norv::cmd

#endif  // NORV_CMD_REPLAY_CMD_H_
