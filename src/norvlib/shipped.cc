/*
 * Resolves a profile name to its fixed list of package directories, packs each directory from the
 * embedded library tree and imports the packed batch into a new catalog. ProfileDirs is the single
 * name lookup; ProfilePackages and ShippedProfile call it first and pass its failure on unchanged,
 * then hand the list to PackDirs or ImportDirs, and Shipped fixes the name to the default profile.
 * Each step returns on its first error, so a failure carries the message of the step that made it.
 */
#include "norvlib/shipped.h"

#include <utility>

#include "base/format.h"
#include "norvpkg/pack.h"

namespace norv::norvlib {
namespace {

constexpr std::string_view kDefaultName = "default";
constexpr std::string_view kClassicName = "1tk11";

struct Profile {
  std::string_view name;
  std::span<const std::string_view> dirs;
};

// Names are compared exactly, so "Default" or "default " match no entry and fall through to the
// error.
constexpr Profile kProfiles[] = {
    {kDefaultName, kDefaultDirs},
    {kClassicName, kClassicDirs},
};

}  // namespace

base::Result<std::span<const std::string_view>> ProfileDirs(std::string_view name) {
  for (const Profile& p : kProfiles) {
    if (p.name == name) return p.dirs;
  }
  return base::Fail(
      base::Errorf("unknown package profile %q (want %q or %q)", name, kDefaultName, kClassicName));
}

base::Result<std::vector<norvpkg::Package>> PackDirs(const base::FileTree& tree,
                                                     std::span<const std::string_view> dirs) {
  std::vector<norvpkg::Package> pkgs;
  pkgs.reserve(dirs.size());
  for (std::string_view dir : dirs) {
    auto p = norvpkg::Pack(tree, dir);
    // The first failing directory stops the loop; packages already made are dropped and Pack's
    // error is passed on as is, which the tests compare word for word.
    if (!p) return base::Fail(std::move(p.error()));
    pkgs.push_back(std::move(*p));
  }
  return pkgs;
}

base::Result<catalog::Catalog> ImportDirs(std::span<const std::string_view> dirs) {
  auto pkgs = PackDirs(Library(), dirs);
  if (!pkgs) return base::Fail(std::move(pkgs.error()));
  catalog::Catalog c = catalog::Catalog::New();
  auto report = c.Import(std::move(*pkgs));
  if (!report) return base::Fail(std::move(report.error()));
  return c;
}

base::Result<std::vector<norvpkg::Package>> ProfilePackages(std::string_view name) {
  auto dirs = ProfileDirs(name);
  if (!dirs) return base::Fail(std::move(dirs.error()));
  return PackDirs(Library(), *dirs);
}

base::Result<catalog::Catalog> ShippedProfile(std::string_view name) {
  auto dirs = ProfileDirs(name);
  if (!dirs) return base::Fail(std::move(dirs.error()));
  return ImportDirs(*dirs);
}

base::Result<catalog::Catalog> Shipped() { return ShippedProfile(kDefaultName); }

}  // namespace norv::norvlib
