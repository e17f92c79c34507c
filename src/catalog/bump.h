// The version bump that the changes between two versions of a package need.
//
// Three fact maps are compared (the control unit's signature: types and POU inputs, outputs,
// results and kinds; the physical and port bindings; the parameter names): a fact of the old
// package that is missing or changed needs MAJOR, only added facts need MINOR. Changed
// manifest blocks then raise the result: physical, control params, requires, ports and
// external to MINOR; common and comm to MAJOR when the old package had either (else MINOR);
// files, shapes, monitor, palette and description to PATCH when nothing else changed.
// The id, kind, name, format, version, migration, checksum and the control block's sources,
// fb and builtins lists are not compared.
#ifndef NORV_CATALOG_BUMP_H_
#define NORV_CATALOG_BUMP_H_

#include <map>
#include <string>

#include "norvpkg/compiled.h"
#include "norvpkg/semver.h"

namespace norv::catalog {

// The bump from the installed package to the new one. Never fails.
norvpkg::Bump RequiredBump(const norvpkg::Compiled& installed, const norvpkg::Compiled& next);

// The fact maps (exposed for tests).
using Facts = std::map<std::string, std::string>;
Facts SignatureFacts(const norvpkg::Compiled& c);
Facts BindingFacts(const norvpkg::Package& p);
Facts ParamFacts(const norvpkg::Package& p);
// MAJOR when a key of o is missing from n or changed, else MINOR when n has more keys, else
// none.
norvpkg::Bump CompareFacts(const Facts& o, const Facts& n);

}  // namespace norv::catalog

#endif  // NORV_CATALOG_BUMP_H_
