// Placement snapping: where an instance dropped, moved, turned or mirrored on the floor really
// lands. It goes onto the 50 mm grid (halves away from zero) in a quarter turn; then, when one
// of its ports lies within kSnapDistance of a free port of another component with the same
// heading and the same interface type, the whole instance moves by the offset between the
// nearest such pair, so that the build links them.
//
// The instance's own ports are those of its component in a trial build of the layout with the
// instance appended at its grid pose (no systems); the others' ports and links come from the
// current build. The trial costs one component: the current build already holds every other
// one, resolved as the trial would resolve it, so only the placed instance is resolved (with the
// build's own code, against the trial's load type); the whole trial build runs only when the
// current build does not cover the layout or the trial's load type has another size. Of
// equally near matching pairs the first in trial order wins (other components in build order;
// within one, my out-ports against its in-ports before my in-ports against its out-ports). A
// port linked to anything but the instance itself is taken.
//
// Snap never fails: whatever it cannot work out (unknown type, a trial build that fails)
// leaves the instance on the grid.
#ifndef NORV_LAYOUT_SNAP_H_
#define NORV_LAYOUT_SNAP_H_

#include "catalog/catalog.h"
#include "layout/build.h"
#include "layout/edit_result.h"
#include "layout/layout.h"

namespace norv::layout {

// Ports this near (mm, inclusive) pull an instance onto them.
inline constexpr double kSnapDistance = 150;
// The placement grid (mm).
inline constexpr double kGrid = 50;

// A placed instance and what the UI is told about it: ID, X, Y, Rot and at most one of
// Snapped and Refused.
struct Placement {
  Instance Inst;
  layout::EditResult Result;
};

// Places inst (id, type, flip and params are kept; x, y and rot worked out) against l, which
// must not contain it. current is the build of l, or of l with inst at its old place (and
// with systems), or null (l is then built here). Each instance of l that current holds must be
// held as l has it: the caller's own build of the layout l was cut from always is.
Placement Snap(const catalog::Catalog& cat, const Built* current, const Layout& l,
               const Instance& inst);

}  // namespace norv::layout

#endif  // NORV_LAYOUT_SNAP_H_
