// Validation of the physical model "norv-phys/1", repeats and bindings.
#include <map>
#include <string>

#include "norvpkg/manifest.h"
#include "norvpkg/patterns.h"
#include "norvpkg/validate_internal.h"

namespace norv::norvpkg {

// Strips an xl. prefix, then splits name[index]; text that fails MatchBinding comes back whole as
// the name, so "xl.a[b][c]" gives ("a[b][c]", "").
std::pair<std::string, std::string> SplitBinding(std::string_view binding) {
  std::string_view rest = IsXL(binding).second;
  std::string_view name, index;
  if (MatchBinding(rest, &name, &index)) return {std::string(name), std::string(index)};
  return {std::string(rest), ""};
}

namespace internal {
namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void CheckOptFormula(const std::string& label, const std::optional<Formula>& f, const Scope& scope,
                     Problems& errs) {
  if (f) CheckFormula(label, f->Text, scope, errs);
}

using LaneKinds = std::map<std::string, std::string, std::less<>>;

// Checks each lane's id, kind, side and formulas, with the repeat variable in scope for that lane
// only, and returns id-to-kind for ports and devices. On a duplicate id the later kind wins.
LaneKinds ValidateLanes(const Physical& ph, const Scope& scope, Problems& errs) {
  LaneKinds kinds;
  for (size_t i = 0; i < ph.Lanes.size(); ++i) {
    const Lane& l = ph.Lanes[i];
    std::string label = base::Sprintf("lane %d (%s)", i, l.ID);
    if (!IsIdent(l.ID) || kinds.contains(l.ID)) errs.Add("%s: bad or duplicate id", label);
    kinds[l.ID] = l.Kind;
    if (l.Kind != "divert" && l.Kind != "merge")
      errs.Add("%s: kind must be divert or merge", label);
    if (l.Side != 1 && l.Side != -1) {
      errs.Add("%s: side must be 1 (right of travel) or -1 (left)", label);
    }
    Scope es = WithRepeat(scope, l.Repeat, label, errs);
    CheckFormula(label + ".at", l.At.Text, es, errs);
    CheckFormula(label + ".length", l.Length.Text, es, errs);
    CheckFormula(label + ".speed", l.Speed.Text, es, errs);
    if (l.Kind == "divert") {
      // A divert lane needs tol and no driveBy, since its diverter drives it; tol is parsed only
      // when that pair is right.
      if (!l.Tol || !l.DriveBy.empty()) {
        errs.Add("%s: a divert lane has tol and is driven by its diverter (no driveBy)", label);
      } else {
        CheckFormula(label + ".tol", l.Tol->Text, es, errs);
      }
    } else if (l.Kind == "merge") {
      // The repeat is enforced only when driveBy has an index; an unindexed binding on a repeated
      // merge lane is checked as if the lane had no repeat.
      bool indexed = !SplitBinding(l.DriveBy).second.empty();
      const Repeat* rep = indexed && l.Repeat ? &*l.Repeat : nullptr;
      CheckBinding(label + ".driveBy", l.DriveBy, rep, errs);
    }
  }
  return kinds;
}

void ValidateDevices(const Physical& ph, const Scope& scope, const LaneKinds& kinds,
                     Problems& errs) {
  // Unknown lane ids give an empty kind, which fails every kind test.
  auto lane_kind = [&](const std::string& id) -> std::string_view {
    auto it = kinds.find(id);
    return it == kinds.end() ? std::string_view() : std::string_view(it->second);
  };
  for (size_t i = 0; i < ph.Sensors.size(); ++i) {
    const Sensor& s = ph.Sensors[i];
    std::string label = base::Sprintf("sensor %d (%s)", i, s.Input);
    const Repeat* rep = s.Repeat ? &*s.Repeat : nullptr;
    Scope es = WithRepeat(scope, s.Repeat, label, errs);
    if (s.Kind == "zone") {
      if (!s.At || !s.To || !s.Lane.empty()) {
        errs.Add("%s: a zone needs at and to (and no lane)", label);
      } else {
        CheckFormula(label + ".at", s.At->Text, es, errs);
        CheckFormula(label + ".to", s.To->Text, es, errs);
      }
      if (!IsXL(s.Input).first) {
        errs.Add("%s: a zone sensor is a world observation: bind it to the external logic (xl.)",
                 label);
      }
    } else if (s.Kind == "portEye") {
      // A port eye is placed by its merge lane, so it takes no at formula.
      if (s.At || lane_kind(s.Lane) != "merge") {
        errs.Add("%s: a port eye names a merge lane (and no at)", label);
      }
    } else if (s.Kind == "photoEye" || s.Kind == "idScanner") {
      if (!s.At || !s.Lane.empty()) {
        errs.Add("%s: needs at (and no lane)", label);
      } else {
        CheckFormula(label + ".at", s.At->Text, es, errs);
      }
    } else {
      errs.Add("%s: unknown kind %q", label, s.Kind);
    }
    // The input binding is checked after the kind checks, so a sensor with a bad kind still has
    // its binding checked.
    CheckBinding(label + ".input", s.Input, rep, errs);
  }
  for (size_t i = 0; i < ph.Blades.size(); ++i) {
    const Blade& b = ph.Blades[i];
    std::string label = base::Sprintf("blade %d", i);
    Scope es = WithRepeat(scope, b.Repeat, label, errs);
    CheckFormula(label + ".at", b.At.Text, es, errs);
    CheckBinding(label + ".raisedBy", b.RaisedBy, b.Repeat ? &*b.Repeat : nullptr, errs);
  }
  for (size_t i = 0; i < ph.Diverters.size(); ++i) {
    const Diverter& d = ph.Diverters[i];
    std::string label = base::Sprintf("diverter %d", i);
    if (lane_kind(d.Lane) != "divert") errs.Add("%s: lane %q is not a divert lane", label, d.Lane);
    // The scope is discarded since a diverter has no formulas; the call still checks the repeat
    // var and count.
    WithRepeat(scope, d.Repeat, label, errs);
    CheckBinding(label + ".pushBy", d.PushBy, d.Repeat ? &*d.Repeat : nullptr, errs);
  }
  for (size_t i = 0; i < ph.Loaders.size(); ++i) {
    const Loader& l = ph.Loaders[i];
    std::string label = base::Sprintf("loader %d", i);
    // Loaders, removers and operators have no repeat: bindings get a null repeat, so only digit
    // indexes pass.
    CheckFormula(label + ".at", l.At.Text, scope, errs);
    CheckOptFormula(label + ".length", l.Length, scope, errs);
    CheckBinding(label + ".spawnOn", l.SpawnOn, nullptr, errs);
    // Only the form of the load name is checked; it is not looked up here.
    if (!IsPackageName(l.Load)) errs.Add("%s: load must name a load package", label);
  }
  for (size_t i = 0; i < ph.Removers.size(); ++i) {
    const Remover& r = ph.Removers[i];
    std::string label = base::Sprintf("remover %d", i);
    CheckFormula(label + ".at", r.At.Text, scope, errs);
    CheckBinding(label + ".removeOn", r.RemoveOn, nullptr, errs);
  }
  for (size_t i = 0; i < ph.Operator.size(); ++i) {
    const Operator& o = ph.Operator[i];
    std::string label = base::Sprintf("operator %d", i);
    if (o.Kind != "pushbutton" && o.Kind != "switch" && o.Kind != "lineReset") {
      errs.Add("%s: unknown kind %q", label, o.Kind);
    }
    CheckBinding(label + ".input", o.Input, nullptr, errs);
  }
}

// ASCII upper-case form, for comparing ST variable names.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Variables must be unique ignoring case, through their upper-case form; refs must be unique per
// location, keyed as location + "-" + ref, so BG1 may repeat across locations.
void ValidateDesignations(const Physical& ph, Problems& errs) {
  std::set<std::string> vars, pairs;
  for (size_t i = 0; i < ph.Designations.size(); ++i) {
    const Designation& d = ph.Designations[i];
    std::string label = base::Sprintf("designation %d (%s)", i, d.Var);
    if (!IsIdent(d.Var) || !vars.insert(Upper(d.Var)).second) {
      errs.Add("%s: bad or duplicate variable", label);
    }
    // An empty location keys as "-BG1", so refs without a location share one namespace.
    bool fresh = pairs.insert(d.Location + "-" + d.Ref).second;
    if (!IsDesignationRef(d.Ref) || !fresh) {
      errs.Add("%s: ref %q must be two class letters and a number (e.g. BG1), unique", label,
               d.Ref);
    }
    if (IsBlank(d.Label)) errs.Add("%s: label required", label);
    if (!d.Location.empty() && !IsLocation(d.Location)) {
      errs.Add("%s: location %q must be letters and digits (e.g. CP1)", label, d.Location);
    }
  }
}

void ValidatePath(const Physical& ph, const Scope& scope, Problems& errs) {
  if (!ph.Path) {
    errs.Add("a component needs a path");
    return;
  }
  const Path& p = *ph.Path;
  if (p.Kind == "line") {
    // A zero angle means unset; an arc needs a nonzero angle strictly between -360 and 360, so 360
    // itself is refused.
    if (!p.Length || p.Radius || p.Angle != 0) errs.Add("a line path has a length only");
    if (p.Length) CheckFormula("path.length", p.Length->Text, scope, errs);
  } else if (p.Kind == "arc") {
    if (!p.Radius || p.Length || p.Angle == 0 || !(p.Angle > -360 && p.Angle < 360)) {
      errs.Add("an arc path has a radius and an angle in (-360, 360) degrees, not 0");
    }
    if (p.Radius) CheckFormula("path.radius", p.Radius->Text, scope, errs);
  } else {
    errs.Add("path.kind must be line or arc");
  }
}

}  // namespace

Scope WithRepeat(const Scope& scope, const std::optional<Repeat>& repeat, std::string_view label,
                 Problems& errs) {
  if (!repeat) return scope;
  // A bad or shadowing var is reported and the outer scope is kept, so its uses then show as
  // unknown names. The count formula is checked in the outer scope and cannot use the var itself.
  if (!IsIdent(repeat->Var) || scope.contains(repeat->Var)) {
    errs.Add("%s: repeat var %q is bad or shadows a name", label, repeat->Var);
    return scope;
  }
  CheckFormula(std::string(label) + ".repeat.count", repeat->Count.Text, scope, errs);
  Scope out = scope;
  out.insert(repeat->Var);
  return out;
}

void CheckBinding(std::string_view label, std::string_view binding, const Repeat* repeat,
                  Problems& errs) {
  std::string_view rest = IsXL(binding).second;
  std::string_view name, index;
  if (!MatchBinding(rest, &name, &index)) {
    errs.Add("%s: bad FB variable binding %q", label, rest);
    return;
  }
  // An index must be digits or the repeat var. With a repeat, the index must be exactly that var:
  // with var k, "a[k]" passes but "a[3]" and "a" fail; with no repeat, "a[3]" passes and "a[k]"
  // fails.
  if (!index.empty() && !AllDigits(index) && (repeat == nullptr || index != repeat->Var)) {
    errs.Add("%s: index %q is not the repeat variable", label, index);
  }
  if (repeat != nullptr && index != repeat->Var) {
    errs.Add("%s: a repeated declaration binds var[%s]", label, repeat->Var);
  }
}

Scope ValidatePhysical(const Physical& ph, Problems& errs, bool full) {
  if (ph.Format != "norv-phys/1" && ph.Format != "ujo-phys/1") {
    errs.Add("physical.format must be %q", "norv-phys/1");
  }
  // loadLength and loadWidth are in every scope; pathLength is refused as a name and added only
  // after the path is checked, so path formulas cannot use it.
  Scope scope = {"loadLength", "loadWidth"};
  static const std::vector<PhysParam> kNone;
  const std::vector<PhysParam>& params = ph.Params ? *ph.Params : kNone;
  for (const PhysParam& p : params) {
    if (!IsIdent(p.Name) || scope.contains(p.Name) || p.Name == "pathLength") {
      errs.Add("physical param %q: bad or duplicate name", p.Name);
    }
    if (p.Max && *p.Max < p.Default) errs.Add("physical param %s: default above max", p.Name);
    if (p.Snap < 0 || (p.Fallback != "" && p.Fallback != "min")) {
      errs.Add("physical param %s: bad snap or fallback", p.Name);
    }
    scope.insert(p.Name);
  }
  // All params are in scope before any min formula is checked, so a min may name a later param.
  for (const PhysParam& p : params) {
    if (p.Min) CheckFormula("physical param " + p.Name + ".min", p.Min->Text, scope, errs);
  }
  // Each value formula is checked before its own name is added, so it may use params and earlier
  // values, never itself or later ones.
  for (const Named& v : ph.Values) {
    CheckFormula("physical value " + v.Name, v.F.Text, scope, errs);
    if (!IsIdent(v.Name) || scope.contains(v.Name) || v.Name == "pathLength") {
      errs.Add("physical value %q: bad or duplicate name", v.Name);
    }
    scope.insert(v.Name);
  }
  // A load stops here with params and values only.
  if (!full) return scope;
  ValidatePath(ph, scope, errs);
  scope.insert("pathLength");
  LaneKinds kinds = ValidateLanes(ph, scope, errs);
  for (size_t i = 0; i < ph.Surfaces.size(); ++i) {
    const Surface& s = ph.Surfaces[i];
    std::string label = base::Sprintf("surface %d", i);
    Scope es = WithRepeat(scope, s.Repeat, label, errs);
    CheckFormula(label + ".from", s.From.Text, es, errs);
    CheckFormula(label + ".to", s.To.Text, es, errs);
    CheckFormula(label + ".speed", s.Speed.Text, es, errs);
    CheckBinding(label + ".driveBy", s.DriveBy, s.Repeat ? &*s.Repeat : nullptr, errs);
  }
  // Sensors, loaders and removers need a driven surface; blades, diverters and operators do not.
  if (ph.Surfaces.empty() && (!ph.Sensors.empty() || !ph.Loaders.empty() || !ph.Removers.empty())) {
    errs.Add("a component that senses, loads or removes needs at least one driven surface");
  }
  // Devices run after the lanes because port eyes and diverters look up lane kinds.
  ValidateDevices(ph, scope, kinds, errs);
  ValidateDesignations(ph, errs);
  return scope;
}

}  // namespace internal
}  // namespace norv::norvpkg
