// Validation of control parameters and conveying ports.
#include <map>
#include <set>
#include <string>

#include "norvpkg/manifest.h"
#include "norvpkg/patterns.h"
#include "norvpkg/validate_internal.h"

namespace norv::norvpkg::internal {
namespace {

// Finds a declared physical param by name, which tells params apart from values sharing the same
// scope; null when there is no physical block or no params list.
const PhysParam* FindPhysParam(const Package& p, std::string_view name) {
  if (!p.Physical || !p.Physical->Params) return nullptr;
  for (const PhysParam& pp : *p.Physical->Params) {
    if (pp.Name == name) return &pp;
  }
  return nullptr;
}

// Lane ports set At to "lane:<id>"; ValidatePorts takes the id after these five characters.
bool PortIsLane(const Port& port) { return port.At.starts_with("lane:"); }

}  // namespace

void ValidateParams(const Package& p, const Scope& scope, Problems& errs) {
  if (!p.Control) return;
  std::set<std::string, std::less<>> seen;
  for (const Param& prm : p.Control->Params) {
    std::string label = "param " + prm.Name;
    if (!IsIdent(prm.Name) || seen.contains(prm.Name)) errs.Add("%s: bad or duplicate name", label);
    seen.insert(prm.Name);
    std::string_view src = prm.Source;
    size_t colon = src.find(':');
    std::string_view kind = src.substr(0, colon);
    // Split as in the external check: "physical:speed" gives kind "physical" and arg "speed";
    // without a colon arg is empty.
    std::string_view arg = colon == std::string_view::npos ? "" : src.substr(colon + 1);
    if (kind == "load") {
      if (arg != "length" && arg != "width") errs.Add("%s: load:length or load:width", label);
    } else if (kind == "field") {
      if (!IsIdent(arg) || !prm.Default) {
        errs.Add("%s: a field parameter needs a field name and a default", label);
      }
      if (scope.contains(arg)) {
        errs.Add("%s: field %q collides with a physical parameter (use physical:%s)", label, arg,
                 arg);
      }
    } else if (kind == "links") {
      // links:<id> must name a port of this package whose At is a lane.
      bool found = false;
      for (const Port& port : p.Ports) {
        if (port.ID == arg && PortIsLane(port)) found = true;
      }
      if (!found) errs.Add("%s: links:%s needs a lane port", label, arg);
    } else if (kind == "derived") {
      // derived needs a scope name that is not a param, so only values and the built-in
      // loadLength, loadWidth and pathLength qualify; physical below needs a declared param.
      if (!scope.contains(arg) || FindPhysParam(p, arg) != nullptr) {
        errs.Add("%s: %q is not a named physical value", label, arg);
      }
    } else if (kind == "physical") {
      if (FindPhysParam(p, arg) == nullptr) errs.Add("%s: unknown physical param %q", label, arg);
    } else {
      errs.Add("%s: unknown source %q", label, src);
    }
    // Defaults, limits and snap belong to field parameters only; a nonzero snap counts as set.
    if (kind != "field" && (prm.Default || prm.Min || prm.Max || prm.Snap != 0)) {
      errs.Add("%s: default/min/max/snap only for field parameters", label);
    }
  }
}

void ValidatePorts(const Package& p, Problems& errs) {
  std::map<std::string, std::string, std::less<>> kinds;
  if (p.Physical) {
    // A later lane with the same id replaces the earlier kind; ValidateLanes reports the
    // duplicate.
    for (const Lane& l : p.Physical->Lanes) kinds[l.ID] = l.Kind;
  }
  std::set<std::string, std::less<>> seen;
  int starts = 0, ends = 0;
  for (const Port& port : p.Ports) {
    std::string label = "port " + port.ID;
    if (!IsIdent(port.ID) || seen.contains(port.ID)) errs.Add("%s: bad or duplicate id", label);
    seen.insert(port.ID);
    if (!IsIdent(port.Down) || !IsIdent(port.Up)) {
      errs.Add("%s: down and up name FB variables", label);
    }
    if (port.Dir == "in" && port.At == "start") {
      ++starts;
    } else if (port.Dir == "out" && port.At == "end") {
      ++ends;
    } else if (PortIsLane(port) && (port.Dir == "in" || port.Dir == "out")) {
      // substr(5) drops "lane:"; an unknown lane gives an empty kind, which fails both the merge
      // and the divert test.
      auto it = kinds.find(std::string_view(port.At).substr(5));
      std::string_view kind = it == kinds.end() ? std::string_view() : it->second;
      if ((port.Dir == "in" && kind != "merge") || (port.Dir == "out" && kind != "divert")) {
        errs.Add("%s: an in-port sits on a merge lane, an out-port on a divert lane", label);
      }
    } else {
      errs.Add("%s: in-ports are at start or lane:<merge>, out-ports at end or lane:<divert>",
               label);
    }
    if (port.CutFirst && port.Dir != "out") errs.Add("%s: cutFirst only on out-ports", label);
  }
  // Counted over all ports, so two start in-ports give one problem, not one per port.
  if (starts > 1 || ends > 1) errs.Add("at most one port at the path start and one at the end");
}

}  // namespace norv::norvpkg::internal
