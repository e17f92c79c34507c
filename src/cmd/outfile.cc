/*
 * Replaces a file's contents by writing them to "<path>.tmp-<pid>" and renaming that over path, so
 * the target is swapped in one step; on either failure the temporary file is removed.
 */
#include "cmd/outfile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/files.h"
#include "base/format.h"

namespace norv::cmd {

base::Status writeReplacing(const std::string& path, std::string_view data) {
  std::string tmp = base::Sprintf("%s.tmp-%d", path, static_cast<int64_t>(::getpid()));
  if (base::Status st = base::WriteFile(tmp, data); !st) {
    std::remove(tmp.c_str());
    return st;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved before remove can change it.
    int err = errno;
    std::remove(tmp.c_str());
    return base::Fail(base::Errorf("rename %s %s: %s", tmp, path, std::strerror(err)));
  }
  return {};
}

}  // namespace norv::cmd
