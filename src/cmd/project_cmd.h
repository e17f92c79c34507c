// norv project: writes the loaded line as a project file (norv-project/1). With -layout the
// project is new, made of the layout on the shipped profile and named after the file; with
// -project it is that project, upgraded when asked or needed; -seed and -set overrides are in
// its layout either way.
#ifndef NORV_CMD_PROJECT_CMD_H_
#define NORV_CMD_PROJECT_CMD_H_

#include <iosfwd>
#include <span>
#include <string>

#include "base/error.h"

namespace norv::cmd {

// The command: the arguments after "project", standard output and standard error. -out is
// checked before anything is read; -name replaces the project's name. The file is replaced
// whole (rw-r--r--). Prints "wrote %s (%d packages, %d instances)".
base::Status cmdProject(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace norv::cmd

#endif  // NORV_CMD_PROJECT_CMD_H_
