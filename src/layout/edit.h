// Floor edits: one small change of a layout at a time (place, delete, move, mirror, turn,
// stretch, set a parameter of an instance, a system or the load type, rename to IEC names),
// each described by one Edit record as the UI sends it.
//
// Apply never changes the layout it is given: it works on a deep copy, builds the copy and
// gives back the copy, its Built and an EditResult for the UI; a refused edit gives only the error,
// and the caller keeps its layout as it was. Placement (add, move, flip, rotate) goes through
// Snap (layout/snap.h), so a placed instance always lands on the 50 mm grid in a quarter turn,
// and onto a matching free port where one is near.
//
// Nothing here keeps state; callers serialise edits with every other use of the layout.
#ifndef NORV_LAYOUT_EDIT_H_
#define NORV_LAYOUT_EDIT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"
#include "catalog/catalog.h"
#include "layout/build.h"
#include "layout/edit_result.h"
#include "layout/layout.h"
#include "norvpkg/manifest.h"

namespace norv::layout {

// One edit request. Op names the operation, exactly: "add", "delete", "move", "flip",
// "rotate", "resize", "setParam", "renumberIEC" or "setLoadParam". Every key but "op" is left
// out of the JSON when empty; an absent key reads as empty, zero or absent.
struct Edit {
  std::string Op;
  std::string ID;    // add (optional requested id), delete, move, flip, rotate, resize, setParam
  std::string Type;  // add: package id
  double X = 0;      // add, move (mm)
  double Y = 0;
  int64_t Rot = 0;                      // add (degrees; any integer)
  double Length = 0;                    // resize (mm; 0 = unset)
  std::string Name;                     // setParam, setLoadParam
  std::optional<norvpkg::Value> Value;  // setParam (required); setLoadParam (absent: remove)
  std::string Pkg;                      // setLoadParam: load package name

  static const base::json::Fields<Edit>& JSONFields();
};

// An accepted edit: the changed copy of the layout, its build, and the UI's result.
struct Applied {
  layout::Layout Layout;
  std::shared_ptr<const layout::Built> Built;
  layout::EditResult Result;
};

// Carries out one edit on a copy of l and builds the copy. current is the caller's build of
// l (may be null: snapping then builds l itself when it needs to). Fails with the operation's
// message, or the build's error unchanged; port-type mismatches travel in Built.Errors and
// never fail an edit.
base::Result<Applied> Apply(const catalog::Catalog& cat, const Built* current, const Layout& l,
                            const Edit& e);

// The next free instance id for a prefix: the prefix and one more than the largest integer
// (optional sign, decimal digits, within 64 bits) that follows the prefix in an instance id;
// prefix + "1" when none does. Systems are not looked at.
std::string NextID(const Layout& l, std::string_view prefix);

// Renames, in layout order, every instance whose package has the palette prefix "GL" and whose
// id is not yet "GL" followed by an integer, to NextID(l, "GL") of the layout as renamed so
// far; then rewrites the systems' serves lists. Changes l in place; gives old id -> new id.
std::map<std::string, std::string> RenumberIEC(const catalog::Catalog& cat, Layout& l);

}  // namespace norv::layout

#endif  // NORV_LAYOUT_EDIT_H_
