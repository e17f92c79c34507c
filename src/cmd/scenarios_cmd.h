// norv scenarios export DIR: writes the embedded scenario suites and their layout as files
// below DIR, so that `norv test DIR` runs the same scenarios as `norv test -builtin`.
#ifndef NORV_CMD_SCENARIOS_CMD_H_
#define NORV_CMD_SCENARIOS_CMD_H_

#include <iosfwd>
#include <span>
#include <string>

#include "base/error.h"

namespace norv::cmd {

// Exactly the arguments "export" and a folder: every ".json" file of the embedded tree is
// written to the folder joined with its path in the tree (missing folders made rwxr-xr-x,
// files written whole, rw-r--r--, an existing file replaced); the first failure is returned.
// Then "wrote %d files to %s (run: norv test %s)". Anything else fails with the usage text.
base::Status cmdScenarios(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace norv::cmd

#endif  // NORV_CMD_SCENARIOS_CMD_H_
