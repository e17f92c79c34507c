// Moving a project onto another catalog, normally the shipped packages of a profile.
#ifndef NORV_PROJECT_UPGRADE_H_
#define NORV_PROJECT_UPGRADE_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalog/catalog.h"
#include "project/project.h"

namespace norv::project {

struct Upgraded {
  project::Project Project;
  // One text per package whose version changed, "name old → new" or "name (new) → version",
  // sorted by bytes.
  std::vector<std::string> Changes;
};

// Upgrades the project onto a staging copy of cat: of the project's packages those the
// catalog lacks, and those whose MAJOR.MINOR.PATCH is higher than the catalog's, are kept
// (imported into the staging copy in one batch); the layout is migrated from the versions
// the project held and must build without errors; the new project keeps the name and run
// settings. The project and the catalog are left unchanged. Errors:
//   "upgrade: the project's own newer packages do not fit: %w"
//   "upgrade: %w" (build or New)
//   "upgrade: layout errors with the new packages: [e1 e2]"
base::Result<Upgraded> Upgrade(const Project& p, const catalog::Catalog& cat);

// The line said before the change texts when a project runs on shipped packages because its
// own catalog failed (no upgrade was asked for), so that the swap is never silent:
// "project packages: %v; running on the shipped %q packages instead", filled with the own
// catalog's error and the profile's name.
std::string FallbackNote(const base::Error& own, std::string_view profile);

}  // namespace norv::project

#endif  // NORV_PROJECT_UPGRADE_H_
