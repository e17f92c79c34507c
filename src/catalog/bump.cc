/*
 * Works out the smallest version bump that the differences between an installed and a new compiled
 * package require. Three builders flatten one aspect each (the control unit's signature, the
 * physical and port bindings, the parameter names) into a sorted string map, and CompareFacts
 * turns each old/new pair of maps into a bump. RequiredBump keeps the highest of these through
 * Raise, then raises further by comparing whole manifest blocks through their canonical JSON. The
 * patch-level blocks are looked at only when nothing else has raised the result.
 */
#include "catalog/bump.h"

#include <optional>
#include <vector>

#include "base/format.h"
#include "base/json_record.h"
#include "st/types.h"
#include "st/unit.h"

namespace norv::catalog {

using norvpkg::Bump;
using norvpkg::Package;

namespace {

// The type's text, then " name=value" per enumerator or " name:type" per field.
std::string TypeShape(const st::Type& t) {
  // For the util fixture's enum this gives "E_Mode IDLE=0 RUN=1 FAULT=10", so a new enumerator or
  // a changed value changes the fact's value and needs MAJOR.
  std::string out = t.String();
  if (t.Kind == st::TypeKind::Enum && t.Enum != nullptr) {
    // Stops at the shorter of the two lists, so a name without a value, or a value without a name,
    // is left out instead of read past.
    for (size_t i = 0; i < t.Enum->Names.size() && i < t.Enum->Values.size(); ++i) {
      out += base::Sprintf(" %s=%d", t.Enum->Names[i], t.Enum->Values[i]);
    }
  } else if (t.Kind == st::TypeKind::Struct) {
    // Fields are listed in declaration order, as in "ST_Belt_V2 bReady:BOOL nLoadId:DINT", so an
    // added, removed, retyped or reordered field changes the value.
    for (const st::Field& f : t.Fields) out += base::Sprintf(" %s:%s", f.Name, f.Type->String());
  }
  return out;
}

// Whether two blocks have the same canonical text; a block that cannot be written counts as
// different. An absent block is null, which differs from an empty list.
template <class T>
bool SameJSON(const T& a, const T& b) {
  auto ja = base::json::CanonicalOf(a);
  auto jb = base::json::CanonicalOf(b);
  // A block that fails to encode on either side makes the result false, so the caller raises the
  // bump rather than missing a change.
  return ja && jb && *ja == *jb;
}

void Raise(Bump& r, Bump b) {
  // Compares the enumerators as integers, so it relies on Bump being ordered none < patch < minor
  // < major; it only ever moves r upward.
  if (static_cast<int>(b) > static_cast<int>(r)) r = b;
}

// The control block's parameter list as given: absent without a control block.
base::json::List<norvpkg::Param> ControlParams(const Package& p) {
  // The empty list returned here is absent, and it compares unequal to a control block whose
  // params list is present but empty.
  if (!p.Control) return {};
  return p.Control->Params;
}

}  // namespace

Facts SignatureFacts(const norvpkg::Compiled& c) {
  Facts f;
  // Without a compiled unit there are no signature facts, so two packages that both lack one add
  // nothing to the bump.
  if (c.Unit == nullptr) return f;
  const st::Unit& u = *c.Unit;
  for (const std::string& name : u.Types()) {
    if (const st::Type* t = u.Type(name)) f["type " + name] = TypeShape(*t);
  }
  for (const std::string& name : u.POUs()) {
    const st::FBType* pou = u.POU(name);
    if (pou == nullptr) continue;
    for (const st::Var& v : pou->Vars) {
      // Locals and other sections make no fact, so adding a local variable changes only the source
      // text and needs at most PATCH.
      if (v.Section != st::Section::Input && v.Section != st::Section::Output) continue;
      // The key holds the exact variable name and the value holds the section number and type. A
      // name changed only in letter case removes a key (MAJOR), and moving an input to the outputs
      // changes the section number in the value (also MAJOR).
      f[base::Sprintf("pou %s.%s", name, v.Name)] =
          base::Sprintf("%d %s", static_cast<int>(v.Section), v.Type->String());
    }
    if (pou->Kind == st::POUFunction && pou->Ret() != nullptr) {
      f["pou " + name + " ret"] = pou->Ret()->Type->String();
    }
    // Each POU has a kind fact, so a new POU adds keys (MINOR) and a removed one drops them
    // (MAJOR).
    f["pou " + name] = base::Sprintf("%d", static_cast<int>(pou->Kind));
  }
  return f;
}

Facts BindingFacts(const Package& p) {
  Facts f;
  if (p.Physical) {
    const norvpkg::Physical& ph = *p.Physical;
    // Bindings are keyed by the variable they use, so rebinding to another variable removes the
    // old key, and changing a kind changes the value.
    for (const auto& s : ph.Sensors) f["sensor " + s.Input] = s.Kind;
    for (const auto& b : ph.Blades) f["blade " + b.RaisedBy] = "blade";
    for (const auto& d : ph.Diverters) f["diverter " + d.PushBy] = d.Lane;
    for (const auto& o : ph.Operator) f["operator " + o.Input] = o.Kind;
    for (const auto& l : ph.Lanes) f["lane " + l.ID] = l.Kind + " " + l.DriveBy;
    for (const auto& s : ph.Surfaces) f["surface " + s.DriveBy] = "surface";
  }
  for (const auto& port : p.Ports) {
    // Flags that are not in the fact, such as cutFirst, are caught only by the whole Ports
    // comparison in RequiredBump, which gives MINOR.
    f["port " + port.ID] = port.Dir + " " + port.At + " " + port.Down + " " + port.Up;
  }
  return f;
}

Facts ParamFacts(const Package& p) {
  Facts f;
  if (p.Control) {
    for (const auto& prm : p.Control->Params) f["param " + prm.Name] = prm.Source;
  }
  if (p.Physical) {
    if (p.Physical->Params) {
      // Only the names of physical params and values are facts. A changed default shows up only
      // through the Physical block comparison, as MINOR.
      for (const auto& prm : *p.Physical->Params) f["phys " + prm.Name] = "param";
    }
    for (const auto& v : p.Physical->Values) f["value " + v.Name] = "value";
  }
  return f;
}

Bump CompareFacts(const Facts& o, const Facts& n) {
  for (const auto& [k, v] : o) {
    auto it = n.find(k);
    // Any old fact that is missing or changed is MAJOR, whatever else was added.
    if (it == n.end() || it->second != v) return Bump::kMajor;
  }
  // All old facts are present and equal at this point, so a larger new map means keys were only
  // added: {x,y} to {x,y,z} is MINOR.
  return n.size() > o.size() ? Bump::kMinor : Bump::kNone;
}

Bump RequiredBump(const norvpkg::Compiled& installed, const norvpkg::Compiled& next) {
  const Package& o = *installed.Pkg;
  const Package& n = *next.Pkg;
  Bump r = Bump::kNone;
  Raise(r, CompareFacts(SignatureFacts(installed), SignatureFacts(next)));
  Raise(r, CompareFacts(BindingFacts(o), BindingFacts(n)));
  Raise(r, CompareFacts(ParamFacts(o), ParamFacts(n)));
  // These blocks can change without changing any fact, for example a control parameter's default
  // or a port's flag, so a change here raises the result to at least MINOR.
  if (!SameJSON(o.Physical, n.Physical) || !SameJSON(ControlParams(o), ControlParams(n)) ||
      !SameJSON(o.Requires, n.Requires) || !SameJSON(o.Ports, n.Ports)) {
    Raise(r, Bump::kMinor);
  }
  if (!SameJSON(o.Common, n.Common) || !SameJSON(o.Comm, n.Comm)) {
    // Needs MAJOR only when the old package already had a common block or comm ports. Adding the
    // first one is MINOR, and the Raise to MINOR below is then a no-op when MAJOR was already set.
    if (o.Common || !o.Comm.empty()) Raise(r, Bump::kMajor);
    Raise(r, Bump::kMinor);
  }
  if (!SameJSON(o.External, n.External)) Raise(r, Bump::kMinor);
  // Checked only when r is still none, so these blocks can never lower or add to a higher bump.
  if (r == Bump::kNone && (!SameJSON(o.Files, n.Files) || !SameJSON(o.Shapes, n.Shapes) ||
                           !SameJSON(o.Monitor, n.Monitor) || !SameJSON(o.Palette, n.Palette) ||
                           o.Description != n.Description)) {
    r = Bump::kPatch;
  }
  return r;
}

}  // namespace norv::catalog
