/*
 * Maps file names to project names, reads one project file by name with a fallback to the older
 * extension, lists a directory's projects and saves a project atomically. Reading and saving pass
 * the actual file work to base helpers, while listing does its own type checks with lstat. Listing
 * and reading share ProjectName's extension rule, and each call stands alone with no shared state.
 */
#include "server/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "server/http.h"

namespace norv::server {
namespace {

// Only whole seconds are used. A failing localtime_r or strftime gives an empty string, and 64
// bytes amply hold the 16-character result.
std::string LocalMinute(const struct timespec& t) {
  struct tm tm {};
  time_t secs = t.tv_sec;
  if (::localtime_r(&secs, &tm) == nullptr) return "";
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

}  // namespace

std::optional<std::string> ProjectName(std::string_view file) {
  // kProjectExt is tried first. For example "a b.norvproj" gives "a b", ".norvproj" gives the
  // empty name and "c.txt" gives none.
  for (std::string_view ext : {kProjectExt, kOldProjectExt}) {
    if (file.size() >= ext.size() && file.substr(file.size() - ext.size()) == ext) {
      return std::string(file.substr(0, file.size() - ext.size()));
    }
  }
  return std::nullopt;
}

base::Result<std::string> ReadProjectFile(const std::string& dir, std::string_view name,
                                          int64_t limit) {
  const std::string base_name(name);
  base::Result<std::string> data =
      base::ReadRegularFileUpTo(base::JoinPath(dir, base_name + std::string(kProjectExt)), limit);
  // Only NotFound triggers the fallback, so a link, FIFO or folder under the new name reports its
  // own error. When both names are missing, the older name's error is returned.
  if (!data.has_value() && data.error().As<base::NotFound>() != nullptr) {
    data = base::ReadRegularFileUpTo(base::JoinPath(dir, base_name + std::string(kOldProjectExt)),
                                     limit);
  }
  return data;
}

const base::json::Fields<ProjInfo>& ProjInfo::JSONFields() {
  // Built once on first use. The JSON keys come out in this order: name, size, mtime.
  static const auto f = base::json::Fields<ProjInfo>("projInfo")
                            .Field("name", &ProjInfo::Name)
                            .Field("size", &ProjInfo::Size)
                            .Field("mtime", &ProjInfo::MTime);
  return f;
}

base::Result<std::vector<ProjInfo>> ListProjects(const std::string& dir) {
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir);
  if (!entries.has_value()) {
    // A missing directory is an empty list, not an error.
    if (entries.error().As<base::NotFound>() != nullptr) return std::vector<ProjInfo>{};
    return base::Fail(entries.error());
  }
  std::vector<ProjInfo> out;
  // The transparent comparator lets contains take the name directly. The first accepted entry per
  // name, in ReadDir's order, wins.
  std::set<std::string, std::less<>> seen;
  for (const base::DirEntry& e : *entries) {
    if (e.is_dir) continue;
    std::optional<std::string> name = ProjectName(e.name);
    if (!name.has_value() || seen.contains(*name)) continue;
    struct stat st;
    const std::string path = base::JoinPath(dir, e.name);
    // lstat does not follow links, so symbolic links, FIFOs and folders fail S_ISREG and are
    // skipped.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The name is recorded only after the checks, so a skipped "x.norvproj" FIFO does not hide a
    // regular "x.ujoproj".
    seen.insert(*name);
    out.push_back(
        ProjInfo{std::move(*name), static_cast<int64_t>(st.st_size), LocalMinute(st.st_mtim)});
  }
  // The comparison is by bytes, for example "" < "a" < "a b" < "b".
  std::stable_sort(out.begin(), out.end(),
                   [](const ProjInfo& a, const ProjInfo& b) { return a.Name < b.Name; });
  return out;
}

base::Result<std::string> SaveProject(const std::string& dir, std::string_view name,
                                      std::string_view data) {
  const std::string file = std::string(name) + std::string(kProjectExt);
  if (base::Status st = base::WriteAtomic(dir, file, data); !st) return base::Fail(st.error());
  // The returned path is the lexical join, so "./p" with "z" gives "p/z.norvproj".
  return base::JoinPath(dir, file);
}

}  // namespace norv::server
