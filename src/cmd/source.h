// The source options every command that works on a line shares, and the loading of that
// line: a project file, or a layout file with a shipped package profile; the project's move
// onto the shipped packages; seed and parameter overrides applied before the build.
#ifndef NORV_CMD_SOURCE_H_
#define NORV_CMD_SOURCE_H_

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/options.h"
#include "catalog/catalog.h"
#include "layout/build.h"
#include "layout/layout.h"
#include "line/open.h"
#include "project/project.h"

namespace norv::cmd {

// Where a command takes its line from, as the options give it.
struct source {
  std::string layoutPath;         // -layout
  std::string projectPath;        // -project
  std::string profile;            // -profile
  bool upgrade = false;           // -upgrade
  std::vector<std::string> sets;  // -set, in the order given
  int64_t seed = -1;              // -seed; negative keeps the layout's own seeds
};

// Registers -layout, -project, -profile, -upgrade, -set and -seed (in that order) on fs.
void flags(source& s, base::FlagSet& fs);

// A loaded line. The catalog is shared so that it outlives the built layout and every
// simulator made of it.
struct loaded {
  project::Project Project;
  std::shared_ptr<const catalog::Catalog> Catalog;
  std::shared_ptr<const layout::Built> Built;
};

// Loads the line: the -project file (decoded, upgraded when asked or when its own packages
// no longer import; -layout is then ignored), else the -layout file on the -profile's
// shipped catalog as a new project named after the file; then the project's own catalog,
// -seed, the -set overrides and the build. Upgrade changes go to err as "upgraded: ..." lines,
// after project::FallbackNote's line when the project's own packages failed.
// Errors: "-layout or -project is required", file, decode, upgrade, catalog, override and
// build errors.
base::Result<loaded> load(const source& s, std::ostream& err);

// A decoded project opened as load opens it (line::OpenProject with -upgrade and -profile):
// the project to use and its catalog; what the upgrade changed is written to err.
base::Result<line::Opened> maybeUpgrade(const source& s, const project::Project& p,
                                        std::ostream& err);

// Applies the -set texts ("ID.param=value", value true, false or a finite number) to the
// layout in order; the first failure ends it ("-set %q: want ID.param=value", "-set %q: %w"
// with the number reader's error, "-set %w" around ApplySet's). Earlier overrides stay.
base::Status applySets(layout::Layout& l, std::span<const std::string> sets);

// The project name of a layout path: the file name without its folder and its last "." and
// what follows ("lines/demo.layout.json" gives "demo.layout").
std::string projectName(const std::string& layout_path);

}  // namespace norv::cmd

#endif  // NORV_CMD_SOURCE_H_
