// Reference designations of built components and their devices, in the manner of IEC 81346.
// The line is always "=L1"; a component is "=L1-" and its instance ID; a device is its
// component's designation, "-" and the reference its package declares ("=L1-ST2-BG1"), or,
// for a device the package gives a fixed location, "=L1+", the location, "-" and the
// reference ("=L1+CP1-SJ1"). The PLC-side name (tag) joins the same parts with underscores
// (L1_ST2_BG1, L1_CP1_SJ1).
//
// The texts are raw: the instance ID is used as it stands (scenarios, alarms and the scene
// look devices up by these texts); whoever writes them into a program or a file reduces or
// escapes them for that format. Both functions only read the component.
#ifndef NORV_LAYOUT_DESIGNATION_H_
#define NORV_LAYOUT_DESIGNATION_H_

#include <string>
#include <string_view>

#include "layout/build.h"

namespace norv::layout {

// The component's own designation: "=L1-" + instance ID.
std::string Designation(const Comp& c);

// The designation of one device binding; all texts empty when ok is false.
struct DeviceRef {
  std::string ref;    // the device reference, as MM3
  std::string code;   // the full designation, as =L1-ST2-MM3
  std::string tag;    // the PLC-side name, as L1_ST2_MM3
  std::string label;  // the designation's label
  std::string shape;  // the 3D part showing the device; may be empty
  bool ok = false;
};

// The designation of a binding as the package writes it: a variable name, optionally with
// an index in square brackets, optionally with the "xl." prefix (dropped). The first
// designation of the package's physical model whose var equals the name exactly
// (case-sensitive) is the device's. With an index, the index must be decimal digits and the
// reference is the ref's letters followed by index + the ref's trailing number (MM1 with [2]
// gives MM3, BG01 with [0] gives BG1). Not found, a name index, a number that does not fit
// in 64 bits, or a component without compiled package or physical model: ok = false.
DeviceRef RefOf(const Comp& c, std::string_view binding);

}  // namespace norv::layout

#endif  // NORV_LAYOUT_DESIGNATION_H_
