// The PLC export of a built line: the ST sources of every package the line's control logic
// needs, sorted into folders by role, the generated line program PRG_Line.st
// (stexport/program.h) and the I/O list io-list.csv (stexport/iolist.h), as a list of files
// in memory; writing them, zipping them (stexport/zip.h) or converting them to PLCopen XML
// (stexport/plcopen.h) is the caller's business.
//
// Folders: "types/" for a source that declares no POU (only TYPEs, or nothing at all), "fb/"
// for the other sources of component packages, "lib/" for those of every other package. The
// sources come from the closure of the PLC components' packages (their requirements,
// transitively); external logic is never exported. A file's path is its folder and its name
// within the package, its content the package's own copy of it.
//
// Export fails, and gives nothing, when:
//   - a package of the closure is not installed (the catalog's error, unchanged);
//   - two packages ship one path with different contents:
//     "export: %s is shipped with different contents by two packages (%s)" (path, the later
//     package in closure order);
//   - a name PRG_Line declares is no ST identifier, or two of them are equal ignoring case
//     (ST is case-insensitive), as "export: instances ST-1 and ST_1 both give the PLC name
//     fbST_1".
// A path shipped twice with equal contents is exported once, and a file whose bytes equal a
// file already exported under another name is left out (it would declare its names twice).
//
// Export reads the catalog and the built line only and keeps no state.
#ifndef NORV_STEXPORT_EXPORT_H_
#define NORV_STEXPORT_EXPORT_H_

#include <vector>

#include "base/error.h"
#include "catalog/catalog.h"
#include "layout/build.h"
#include "stexport/file.h"

namespace norv::stexport {

// The files sorted by path bytes: PRG_Line.st, fb/..., io-list.csv, lib/..., types/....
base::Result<std::vector<File>> Export(const catalog::Catalog& cat, const layout::Built& b);

// The check of the names PRG_Line declares (instances, its own variables, the I/O image and
// the comm variables): each must be an identifier, no two equal ignoring case.
base::Status CheckNames(const layout::Built& b);

}  // namespace norv::stexport

#endif  // NORV_STEXPORT_EXPORT_H_
