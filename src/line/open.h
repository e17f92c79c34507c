// Loading a line: the one way the command line and the server turn a project file, or a
// layout on a shipped package profile, into a catalog and a built layout.
//
// Opening decides the packages. A project runs on its own packages when they import and no
// upgrade is asked for; otherwise it is moved onto the shipped packages of a profile, and when
// its own packages had failed the move says why (FallbackNote) so that it is never silent. A
// layout becomes a new project of the profile's packages. Prepare then completes the opened
// catalog, lets the caller adjust the layout (seed, overrides) and builds it.
//
//   auto o = line::OpenProject(p, upgrade, "default", &session_cat);
//   if (!o->Fallback.empty()) ...;   // say it before the change texts
//   for (auto& c : o->Changes) ...;  // "name old → new"
//   auto l = line::Prepare(std::move(*o), &session_cat, nullptr);
//   l->Cat, l->Built                 // the project's catalog, its layout's build
//
// Each package set is imported once: the opened catalog is the one the line runs on.
#ifndef NORV_LINE_OPEN_H_
#define NORV_LINE_OPEN_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalog/catalog.h"
#include "layout/build.h"
#include "layout/layout.h"
#include "project/project.h"

namespace norv::line {

// An opened project.
struct Opened {
  project::Project Project;            // as decoded, upgraded, or made of a layout
  base::Result<catalog::Catalog> Cat;  // exactly Project's packages, or why they do not import
  std::string Fallback;                // FallbackNote when the own packages failed, else empty
  std::vector<std::string> Changes;    // the upgrade's change texts (empty without one)
};

// Opens p: its own catalog when it imports and upgrade is false; else p upgraded
// (project::Upgrade) onto the shipped catalog of profile, to which the packages of extra (may
// be null) that it lacks are added first (AddMissing). Errors: the profile's
// ("unknown package profile %q ..."), the upgrade's own text when the own catalog had
// imported, else "project packages: %v (upgrade failed too: %v)".
base::Result<Opened> OpenProject(const project::Project& p, bool upgrade, std::string_view profile,
                                 const catalog::Catalog* extra);

// Opens a layout as a new project named name on the shipped catalog of profile: the layout
// fitted to its system packages (layout::Adapt), project::New, and exactly the project's
// packages of that catalog. Errors: the profile's, project::New's.
base::Result<Opened> OpenLayout(std::string name, const layout::Layout& l,
                                std::string_view profile);

// A line ready to run.
struct Loaded {
  project::Project Project;
  catalog::Catalog Cat;  // exactly the project's packages, and extra's it lacked
  std::shared_ptr<const layout::Built> Built;
};

// Which step of Prepare failed (the payload of its catalog and build errors).
struct LoadStep {
  enum Kind { kCatalog, kLayout } kind = kCatalog;
};

// Changes the opened project's layout before the build (the command line's seed and -set).
using Adjust = std::function<base::Status(layout::Layout&, const catalog::Catalog&)>;

// Makes an opened project ready: its catalog (the error of Opened::Cat, with LoadStep
// kCatalog), completed with the packages of extra it lacks (AddMissing; extra may be null),
// adjust (may be null; its error unchanged), and the build of the layout (its error, with
// LoadStep kLayout).
base::Result<Loaded> Prepare(Opened o, const catalog::Catalog* extra, const Adjust& adjust);

// Adds to target the packages of source whose names it lacks, in name order: all as one batch
// without trial runs, or when that fails, one at a time in passes until a pass imports
// nothing. Packages that never import stay missing; nothing is reported.
void AddMissing(const catalog::Catalog& source, catalog::Catalog& target);

}  // namespace norv::line

#endif  // NORV_LINE_OPEN_H_
