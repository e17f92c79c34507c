/*
 * Turns a package directory into its transport form. It reads "norv-package.json", or
 * "ujo-package.json" when the first is missing, and decodes it. Then it reads each source named by
 * the control block and then the external block into Files, and sets a sha256 Checksum over the
 * result. The same limit-bounded read is used for the manifest and for every source.
 */
#include "norvpkg/pack.h"

#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "norvpkg/codec.h"
#include "norvpkg/patterns.h"

namespace norv::norvpkg {
namespace {

constexpr size_t kMaxSourceBytes = 1048576;

// An empty dir gives the bare name, and a slash is added only when dir lacks one, so "pkg" and
// "pkg/" both give "pkg/name".
std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

}  // namespace

base::Result<Package> Pack(const base::FileTree& tree, std::string_view dir) {
  std::string path = Join(dir, "norv-package.json");
  // Files are read with their limits, so that a link to a file without end stops at the
  // limit + 1 bytes and fails with the size error.
  const auto manifest_limit = static_cast<int64_t>(kMaxManifestBytes);
  auto data = tree.ReadUpTo(path, manifest_limit);
  if (!data) {
    // Only a not-found error leads to the fallback name. If that read also fails, the error from
    // the first name is the one reported.
    if (data.error().As<base::NotFound>() == nullptr) return base::Fail(data.error());
    std::string alt = Join(dir, "ujo-package.json");
    auto second = tree.ReadUpTo(alt, manifest_limit);
    if (!second) return base::Fail(data.error());
    path = alt;
    data = std::move(second);
  }
  auto decoded = Decode(*data);
  if (!decoded) return base::Fail(base::Errorf("%s: %w", path, decoded.error()));
  Package p = std::move(*decoded);
  if (p.Files || p.Checksum) {
    return base::Fail(
        base::Errorf("%s: the authoring manifest must not contain files or checksum", dir));
  }
  std::vector<std::string> names;
  if (p.Control && p.Control->Sources) names = *p.Control->Sources;
  if (p.External && p.External->Sources) {
    names.insert(names.end(), p.External->Sources->begin(), p.External->Sources->end());
  }
  for (const std::string& name : names) {
    if (!IsSourceName(name))
      return base::Fail(base::Errorf("%s: bad source file name %q", dir, name));
    auto text = tree.ReadUpTo(Join(dir, name), static_cast<int64_t>(kMaxSourceBytes));
    if (!text) return base::Fail(base::Errorf("%s: %w", dir, text.error()));
    // A file past the limit comes back with limit + 1 bytes, so any size above the limit means the
    // source is too large.
    if (text->size() > kMaxSourceBytes) {
      return base::Fail(base::Errorf("%s: %s larger than %d bytes", dir, name, kMaxSourceBytes));
    }
    if (!p.Files) p.Files.emplace();
    (*p.Files)[name] = std::move(*text);
  }
  // ComputeChecksum sees p with Files already filled and Checksum still absent, since a manifest
  // carrying one was refused above.
  auto sum = ComputeChecksum(p);
  if (!sum) return base::Fail(sum.error());
  p.Checksum = Checksum{"sha256", std::move(*sum)};
  return p;
}

}  // namespace norv::norvpkg
