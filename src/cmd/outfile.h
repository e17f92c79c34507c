// Writing the files a command produces (-out, -zip, -state-out, -replay-out).
#ifndef NORV_CMD_OUTFILE_H_
#define NORV_CMD_OUTFILE_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace norv::cmd {

// Creates or replaces path with the bytes so that a reader sees the old or the new file,
// never a part: the bytes go to a temporary file beside it ("<path>.tmp-<pid>", rw-r--r--
// before the umask), which is then renamed over it. The temporary file is removed when
// anything fails. The folder must exist. Errors: the platform's text of the write ("open
// x: permission denied") or "rename %s %s: %s".
base::Status writeReplacing(const std::string& path, std::string_view data);

}  // namespace norv::cmd

#endif  // NORV_CMD_OUTFILE_H_
