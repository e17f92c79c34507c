/*
 * Brings a project onto a catalog's packages. The project's own packages that the catalog lacks,
 * or that are newer than the catalog's, go into a clone of the catalog. The layout is migrated
 * using the versions it was saved with, built to check it, and gathered again by New on that
 * staging catalog with the old run settings. The change list compares each resulting version with
 * the project's old one. FallbackNote formats the message for running on shipped packages.
 */
#include "project/upgrade.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "base/format.h"
#include "layout/build.h"
#include "norvpkg/semver.h"

namespace norv::project {

namespace {

// Whether both versions read as MAJOR.MINOR.PATCH and mine is the higher.
bool Newer(const std::string& mine, const std::string& theirs) {
  auto a = norvpkg::ParseSemver(mine);
  auto b = norvpkg::ParseSemver(theirs);
  // A version that does not parse, such as "4.x", is never newer, so the catalog's copy wins.
  return a && b && a->Compare(*b) > 0;
}

}  // namespace

base::Result<Upgraded> Upgrade(const Project& p, const catalog::Catalog& cat) {
  catalog::Catalog staging = cat.Clone();
  std::map<std::string, std::string> by_name;
  layout::SavedVersions by_id;
  for (const auto& pkg : p.Packages) {
    if (pkg == nullptr) continue;
    by_name[pkg->Name] = pkg->Version;
    if (!pkg->ID.empty()) by_id[pkg->ID] = pkg->Version;
  }
  std::vector<std::shared_ptr<const norvpkg::Package>> keep;
  for (const auto& pkg : p.Packages) {
    if (pkg == nullptr) continue;
    auto have = cat.Get(pkg->Name);
    // Own 4.3.1 against the catalog's 4.3.0 is kept. Equal or older versions are dropped in favour
    // of the catalog's copy.
    if (have == nullptr || Newer(pkg->Version, have->Pkg->Version)) keep.push_back(pkg);
  }
  if (!keep.empty()) {
    if (auto r = staging.Import(keep); !r) {
      return base::Fail(
          base::Errorf("upgrade: the project's own newer packages do not fit: %w", r.error()));
    }
  }
  static const layout::Layout kEmpty;
  // A null Layout is migrated as an empty one.
  const layout::Layout& old = p.Layout != nullptr ? *p.Layout : kEmpty;
  auto migrated = std::make_shared<layout::Layout>(layout::MigrateFrom(old, by_id, staging));
  auto built = layout::Build(staging, *migrated);
  if (!built) return base::Fail(base::Errorf("upgrade: %w", built.error()));
  if (!(*built)->Errors.empty()) {
    return base::Fail(
        base::Errorf("upgrade: layout errors with the new packages: %v", (*built)->Errors));
  }
  // New runs on staging, so the kept newer packages are the ones its closure picks.
  auto np = New(p.Name, staging, migrated);
  if (!np) return base::Fail(base::Errorf("upgrade: %w", np.error()));
  np->Run = p.Run;
  Upgraded out;
  for (const auto& pkg : np->Packages) {
    auto it = by_name.find(pkg->Name);
    if (it == by_name.end()) {
      out.Changes.push_back(base::Sprintf("%s (new) \u2192 %s", pkg->Name, pkg->Version));
    } else if (it->second != pkg->Version) {
      out.Changes.push_back(base::Sprintf("%s %s \u2192 %s", pkg->Name, it->second, pkg->Version));
    }
  }
  // The change list is sorted, so its order does not follow the package order.
  std::sort(out.Changes.begin(), out.Changes.end());
  out.Project = std::move(*np);
  return out;
}

std::string FallbackNote(const base::Error& own, std::string_view profile) {
  return base::Sprintf("project packages: %v; running on the shipped %q packages instead", own,
                       profile);
}

}  // namespace norv::project
