// Opening a project file onto packages: the one rule for the command line and the server.
// A project runs on its own packages when they import and no upgrade is asked for; otherwise
// it is moved onto the shipped packages of a profile, and when its own packages had failed
// the move says why (FallbackNote) so that it is never silent.
//
//   auto o = line::Open(p, upgrade, "default", &session_cat);
//   if (!o->Fallback.empty()) ...;   // say it before the change texts
//   for (auto& c : o->Changes) ...;  // "name old → new"
//   auto cat = std::move(o->Cat);    // the opened project's catalog, or its error
#ifndef NORV_LINE_OPEN_H_
#define NORV_LINE_OPEN_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalog/catalog.h"
#include "project/project.h"

namespace norv::line {

// An opened project.
struct Opened {
  project::Project Project;            // as decoded, or upgraded
  base::Result<catalog::Catalog> Cat;  // exactly Project's packages (Project::Catalog)
  std::string Fallback;                // FallbackNote when the own packages failed, else empty
  std::vector<std::string> Changes;    // the upgrade's change texts (empty without one)
};

// Opens p: its own catalog when it imports and upgrade is false; else p upgraded
// (project::Upgrade) onto the shipped catalog of profile, to which the packages of extra (may
// be null) that it lacks are added first (AddMissing). Errors: the profile's
// ("unknown package profile %q ..."), the upgrade's own text when the own catalog had
// imported, else "project packages: %v (upgrade failed too: %v)".
base::Result<Opened> Open(const project::Project& p, bool upgrade, std::string_view profile,
                          const catalog::Catalog* extra);

// Adds to target the packages of source whose names it lacks, in name order: all as one batch
// without trial runs, or when that fails, one at a time in passes until a pass imports
// nothing. Packages that never import stay missing; nothing is reported.
void AddMissing(const catalog::Catalog& source, catalog::Catalog& target);

}  // namespace norv::line

#endif  // NORV_LINE_OPEN_H_
