// The project directory as the server sees it: the project-name rule, the bounded and safe
// reading of one project file by name, the listing, and the atomic save. Everything here runs
// on a request thread and touches only the file system.
//
// A project is stored as "<dir>/<name>.norvproj"; older "<name>.ujoproj" files are listed and
// opened too. Only names that pass line::ValidName ever become paths, so a name can never
// address a file outside the directory.
#ifndef NORV_SERVER_FILES_H_
#define NORV_SERVER_FILES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"

namespace norv::server {

inline constexpr std::string_view kProjectExt = ".norvproj";
inline constexpr std::string_view kOldProjectExt = ".ujoproj";

// The project name of a file name: without ".norvproj", else without ".ujoproj"; none for any
// other file.
std::optional<std::string> ProjectName(std::string_view file);

// Reads "<name>.norvproj" from dir, or "<name>.ujoproj" when the first does not exist. The
// name must have passed line::ValidName. Read by base::ReadRegularFileUpTo: a symbolic link is
// not followed ("open %s: is a symbolic link, not a regular file"), the open never blocks (a
// FIFO fails instead of hanging), any other kind of file is refused ("open %s: not a regular
// file") and at most limit + 1 bytes are read, so an oversized file shows as longer than limit
// and never fills memory. Other errors are the platform's ("open d/x.norvproj: no such file or
// directory").
base::Result<std::string> ReadProjectFile(const std::string& dir, std::string_view name,
                                          int64_t limit);

// One listed project.
struct ProjInfo {
  std::string Name;
  int64_t Size = 0;
  std::string MTime;  // local time, "YYYY-MM-DD HH:MM"

  static const base::json::Fields<ProjInfo>& JSONFields();
};

// The projects of dir sorted by name bytes: regular files only, the first file per name in
// file-name order (so "x.norvproj" before "x.ujoproj"). A missing directory lists nothing;
// another failure to read it is the platform's error. Entries whose information cannot be
// read are left out.
base::Result<std::vector<ProjInfo>> ListProjects(const std::string& dir);

// Saves a project file atomically: "<dir>/<name>.norvproj" is replaced in one rename by a
// fully written and synced file of owner-only permissions (see base::WriteAtomic); nothing is
// left behind on failure. Gives the path written, dir joined with the file name and cleaned
// ("./p" gives "p/x.norvproj").
base::Result<std::string> SaveProject(const std::string& dir, std::string_view name,
                                      std::string_view data);

}  // namespace norv::server

#endif  // NORV_SERVER_FILES_H_
