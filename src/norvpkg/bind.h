// Binding of a compiled package's manifest names to its function-block variables: devices of
// the physical model, control and external parameters, ports, the monitor, shape styles,
// designations and communication ports. Used by Check (norvpkg/compiled.h) only.
//
// Every check appends its problems to the binder and goes on; a binding that fails one step
// is not checked further and records no writer. Each problem begins with the label of the
// element it concerns.
#ifndef NORV_NORVPKG_BIND_H_
#define NORV_NORVPKG_BIND_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "iec/kind.h"
#include "norvpkg/compiled.h"
#include "st/section.h"
#include "st/types.h"

namespace norv::norvpkg::internal {

// The state of one package's binding checks.
class Binder {
 public:
  // control: the block unprefixed bindings name (never null); xl: the external-logic block,
  // or null. For animated objects and systems both are the external-logic block.
  Binder(const st::FBType* control, const st::FBType* xl) : control(control), xl(xl) {}

  const st::FBType* control;
  const st::FBType* xl;
  // Input key -> label of the binding that writes it. The key is the variable name in upper
  // case, with "xl." before it for the external-logic block.
  std::map<std::string, std::string> writers;
  std::vector<std::string> errs;

  template <class... Args>
  void Add(std::string_view format, const Args&... args) {
    errs.push_back(base::Sprintf(format, args...));
  }

  // Checks that binding names a variable of section s and elementary kind k (an element of an
  // ARRAY when it carries an index); with writes, records label as the writer of the input.
  void Bind(std::string_view label, std::string_view binding, st::Section s, iec::Kind k,
            bool writes);

  // Nothing when there are no problems, else "package %s: " and the problems joined by "; ".
  base::Status Result(std::string_view package) const;
};

// The kind checks of a component (after its units compiled; sets c.FB and c.PortTypes).
base::Status CheckComponent(Compiled& c, const Requirements& reqs);

void BindPhysical(const Compiled& c, Binder& b, const Requirements& reqs);
void CheckParams(const Compiled& c, Binder& b);
void CheckPorts(Compiled& c, Binder& b);
void CheckMonitor(const Compiled& c, Binder& b);
void CheckStyles(const Compiled& c, Binder& b);
void CheckDesignations(const st::FBType& f, const std::vector<Designation>& ds,
                       std::vector<std::string>& errs);
// The declared name of the interface STRUCT a port variable carries, or none (with a
// problem added).
std::optional<std::string> PortVarType(Binder& b, std::string_view label, std::string_view var,
                                       st::Section s, bool lane);

// Shared with the kind checks of compiled.cc.
void CheckXParams(const Compiled& c, Binder& b);
void CheckComm(Compiled& c, Binder& b);

}  // namespace norv::norvpkg::internal

#endif  // NORV_NORVPKG_BIND_H_
