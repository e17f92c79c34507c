// Package compilation: `Check` turns one decoded manifest into a `Compiled` package. It
// validates the manifest, checks its requirements against the packages it is compiled
// against, compiles the external-logic sources and the control sources through the ST engine,
// and runs the checks of the package's kind, which bind devices, ports, parameters, the
// monitor, styles, designations and communication ports to function-block variables
// (norvpkg/bind.h).
//
// A Compiled package is never changed after Check gives it; any number of threads and
// catalogs may share it. Its function blocks and types point into its units, which it keeps
// alive.
#ifndef NORV_NORVPKG_COMPILED_H_
#define NORV_NORVPKG_COMPILED_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "norvpkg/manifest.h"
#include "st/types.h"
#include "st/unit.h"

namespace norv::norvpkg {

struct Compiled {
  // The manifest it was made from (shared, not copied).
  std::shared_ptr<const Package> Pkg;
  // The unit of the control sources; null without a control block.
  std::shared_ptr<const st::Unit> Unit;
  // A component's control FUNCTION_BLOCK (control.fb); for an animated object the external
  // block (the same as XL). Null for libraries, interfaces, loads and systems.
  const st::FBType* FB = nullptr;
  // The unit of the external-logic sources and its block (external.fb); null without one.
  std::shared_ptr<const st::Unit> XUnit;
  const st::FBType* XL = nullptr;
  // An interface package's STRUCT; null otherwise.
  const st::Type* Iface = nullptr;
  // Port id -> "downType|upType"; "comm:" + comm id -> "outType|inType". An entry exists only
  // when both variables of the port passed their checks. Type names as declared.
  std::map<std::string, std::string> PortTypes;
};

// The packages a package is compiled against: package name (exact) -> compiled package; a
// name may map to null (not available).
using Requirements = std::map<std::string, std::shared_ptr<const Compiled>, std::less<>>;

// Compiles the package against reqs. Steps up to the kind checks stop at the first failure;
// the kind checks of components, animated objects and systems give every problem at once,
// as "package %s: " and the problems joined by "; ". Engine errors stay reachable as the
// cause. Changes nothing it is given.
base::Result<std::shared_ptr<const Compiled>> Check(std::shared_ptr<const Package> p,
                                                    const Requirements& reqs);

// Whether t is an interface structure: a STRUCT named ST_<Family>_V<major>.
bool IsInterfaceStruct(const st::Type* t);
// Whether t is an elementary type (BOOL to STRING; enumerations are not).
bool IsElementary(const st::Type* t);

}  // namespace norv::norvpkg

#endif  // NORV_NORVPKG_COMPILED_H_
