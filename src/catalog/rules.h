// The catalog's whole-catalog rules, run on an import's staging map: interface families (one
// MAJOR per family; dependents of an older major are rewritten onto the newest), dependents
// (every requirement stays satisfied), requirement cycles, and global ST names (declared only
// by identical source files). Private to the catalog module.
#ifndef NORV_CATALOG_RULES_H_
#define NORV_CATALOG_RULES_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "catalog/catalog.h"
#include "norvpkg/compiled.h"
#include "norvpkg/manifest.h"
#include "st/types.h"

namespace norv::catalog::internal {

// The family ("ST_" + stem) and MAJOR digits of an interface package name; false when the
// name has no family. The digits are unbounded (compare with MajorLess).
bool Family(std::string_view name, std::string_view* family, std::string_view* major);
// Compares two MAJOR digit strings without leading zeros by value.
bool MajorLess(std::string_view a, std::string_view b);

// Every field of a has a field of b with the same name ignoring case and the same type text.
bool Additive(const st::Type* a, const st::Type* b);

// Replaces every whole-word occurrence of from (case-sensitive; word characters are ASCII
// letters, digits and '_'), left to right and without overlap.
std::string ReplaceWord(std::string_view text, std::string_view from, std::string_view to);

// The requirement map of a package, taken from m (absent names map to null).
norvpkg::Requirements RequirementsOf(const Catalog::Map& m, const norvpkg::Package& p);

// How an incoming interface package relates to the installed members of its family.
struct Supersede {
  std::string by;     // an installed newer major it is additive to; empty when none
  std::string older;  // else an installed newer major it is not additive to; empty when none
};
Supersede SupersededBy(const Catalog::Map& m, const std::shared_ptr<const norvpkg::Package>& p);

base::Status CheckFamilies(Catalog::Map& m);
// Rewrites the dependent onto the new interface (whole-word, case-sensitive replacement in
// every embedded file, the requirement, version MAJOR.(MINOR+1).0, a new checksum) and
// recompiles it against m. ST ignores case but the rewrite does not: an old name spelt in
// another case stays and fails the recompile, as does a MINOR that would pass 999999.
base::Status Rebind(Catalog::Map& m, const std::string& dependent, const std::string& old_name,
                    const norvpkg::Package& next);
base::Status CheckDependents(const Catalog::Map& m);
base::Status CheckCycles(const Catalog::Map& m);
base::Status CheckGlobalNames(const Catalog::Map& m);

}  // namespace norv::catalog::internal

#endif  // NORV_CATALOG_RULES_H_
