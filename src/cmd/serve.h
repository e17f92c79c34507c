// The serve command (the program's default): the server on 127.0.0.1 until SIGINT or SIGTERM.
#ifndef NORV_CMD_SERVE_H_
#define NORV_CMD_SERVE_H_

#include <sys/stat.h>

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norv::cmd {

base::Status cmdServe(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// "ujo-projects" when dir is exactly "norv-projects", that is missing and "ujo-projects" is a
// folder; otherwise dir unchanged.
std::string ProjectsDir(std::string_view dir, int (*stat_fn)(const char*, struct stat*) = ::stat);

}  // namespace norv::cmd

#endif  // NORV_CMD_SERVE_H_
