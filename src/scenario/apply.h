// Changes to a layout before it is built, shared by scenarios and the command line's source
// options: parameter overrides ("ID.param" = value), seeds for every seeded external
// generator, and the layout hash that names the layout as run.
#ifndef NORV_SCENARIO_APPLY_H_
#define NORV_SCENARIO_APPLY_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "catalog/catalog.h"
#include "layout/layout.h"
#include "norvpkg/manifest.h"

namespace norv::scenario {

// Writes one override into the layout in place: key is "ID.param", cut at its first "."
// (the parameter may hold further dots). Every instance and every system entry whose ID is
// exactly ID gets the parameter (its map made when absent, an entry replaced). Nothing is
// checked against the packages. Errors: "%q: want ID.param" (no "."), "%q: no instance or
// system %s (have %s)" (all instance and system IDs, sorted by bytes, blank-separated).
base::Status ApplySet(layout::Layout& l, std::string_view key, const norvpkg::Value& value);

// Seeds the layout in place: instance i (of all instances) and system entry j whose package
// has external logic with an "nSeed" parameter fed by "field:NAME" get NAME = seed + i, or
// seed + 1000 + j for systems (as 64-bit floats). Entries without such a package are left.
void ApplySeed(layout::Layout& l, const catalog::Catalog& cat, uint32_t seed);

// The first 8 bytes of the SHA-256 of the layout's compact JSON, as 16 lower-case hex
// digits. Fails only when the layout cannot be written (a non-finite number).
base::Result<std::string> HashLayout(const layout::Layout& l);

}  // namespace norv::scenario

#endif  // NORV_SCENARIO_APPLY_H_
