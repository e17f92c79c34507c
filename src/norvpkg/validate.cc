/*
 * Checks a decoded package manifest without compiling its ST. Validate checks the shared header
 * fields and the requirements, hands the package to one checker chosen by kind, then checks the
 * files map and the migration. Every check only appends text to one Problems list, so checking
 * goes on after a failure and the messages follow the call order. Kind checkers either stop early
 * when the package's overall shape is wrong or call the physical, parameter, port and shape
 * checks, passing along the Scope of formula names that ValidatePhysical builds.
 */
#include "norvpkg/validate.h"

#include <set>
#include <string>

#include "base/format.h"
#include "formula/formula.h"
#include "norvpkg/patterns.h"
#include "norvpkg/semver.h"
#include "norvpkg/validate_internal.h"

namespace norv::norvpkg {

namespace internal {

// A parse failure is reported on its own; only a formula that parses has its free names checked,
// one problem per name the scope lacks.
void CheckFormula(std::string_view label, std::string_view text, const Scope& scope,
                  Problems& errs) {
  auto e = formula::Parse(text);
  if (!e) {
    errs.Add("%s: %v", label, e.error());
    return;
  }
  for (const std::string& name : e->Names()) {
    if (!scope.contains(name)) errs.Add("%s: unknown name %q in formula %q", label, name, text);
  }
}

bool IsBlank(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    base::DecodedRune r = base::DecodeUTF8(s.substr(i));
    uint32_t c = r.rune;
    // Decodes one rune at a time so multi-byte spaces count: ASCII tab through carriage return and
    // space, NEL, no-break space and the Unicode space separators. The empty string counts as
    // blank.
    bool space = c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
                 (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
                 c == 0x205F || c == 0x3000;
    if (!space) return false;
    i += static_cast<size_t>(r.size);
  }
  return true;
}

}  // namespace internal

namespace {

using internal::Problems;
using internal::Scope;

// Sizes are compared with size(), so the description limit counts bytes of the text; kMaxSource is
// one MiB per file.
constexpr size_t kMaxDescription = 2000;
constexpr size_t kMaxFiles = 64;
constexpr size_t kMaxSource = 1048576;

// Treats an absent list like an empty one; the function-local static gives a reference that stays
// valid after the call.
const std::vector<std::string>& Listed(const std::optional<std::vector<std::string>>& l) {
  static const std::vector<std::string> kNone;
  return l ? *l : kNone;
}

// The IEC 61131-3 standard edge detectors, timers and counters that a library may declare as
// built-in instead of shipping ST for them.
bool IsStdFB(std::string_view s) {
  for (std::string_view b : {"R_TRIG", "F_TRIG", "TON", "TOF", "TP", "CTU", "CTD"}) {
    if (s == b) return true;
  }
  return false;
}

void ValidateRequires(const Package& p, Problems& errs) {
  if (!p.Requires) return;
  std::set<std::string, std::less<>> seen;
  for (const Requirement& r : *p.Requires) {
    if (!IsPackageName(r.Name)) errs.Add("requires: bad name %q", r.Name);
    if (auto v = ParseSemver(r.Version); !v) errs.Add("requires %s: %v", r.Name, v.error());
    // Duplicates and a dependency on the package itself share one message; the name is inserted
    // even when it is bad, so a second copy is reported too.
    if (seen.contains(r.Name) || r.Name == p.Name)
      errs.Add("requires %s: duplicate or self", r.Name);
    seen.insert(r.Name);
  }
}

void ValidateFiles(const Package& p, Problems& errs) {
  // Called only when Files is present; an absent control or external block counts as listing no
  // sources.
  const auto& files = *p.Files;
  static const std::optional<std::vector<std::string>> kAbsent;
  const auto& ctrl = Listed(p.Control ? p.Control->Sources : kAbsent);
  const auto& ext = Listed(p.External ? p.External->Sources : kAbsent);
  if (files.size() > kMaxFiles) errs.Add("more than %d files", kMaxFiles);
  std::set<std::string, std::less<>> listed(ctrl.begin(), ctrl.end());
  for (const std::string& name : ext) {
    if (listed.contains(name)) {
      errs.Add("file %s is listed in both control.sources and external.sources", name);
    }
    listed.insert(name);
  }
  // Checked both ways: each file must be listed, and below, each listed name must have a file.
  for (const auto& [name, text] : files) {
    if (!listed.contains(name)) {
      errs.Add("file %s is not listed in control.sources or external.sources", name);
    }
    if (text.size() > kMaxSource) errs.Add("file %s larger than %d bytes", name, kMaxSource);
  }
  // Iterating the set reports each missing name once, in sorted order, even if it was listed
  // twice.
  for (const std::string& name : listed) {
    if (!files.contains(name)) errs.Add("source %s missing from files", name);
  }
}

void ValidateSources(const Control& c, Problems& errs) {
  const auto& src = Listed(c.Sources);
  if (src.empty()) errs.Add("control.sources is empty");
  std::set<std::string, std::less<>> seen;
  for (const std::string& s : src) {
    // A bad name and a repeat share one message; every occurrence after the first is reported.
    if (!IsSourceName(s) || seen.contains(s)) {
      errs.Add("control.sources: bad or duplicate file name %q", s);
    }
    seen.insert(s);
  }
}

void ValidatePalette(const Palette& pl, Problems& errs) {
  if (pl.Label.empty() || pl.Label.size() > 40) errs.Add("palette.label must be 1..40 characters");
  if (!IsPalettePrefix(pl.Prefix)) errs.Add("palette.prefix must be 1..4 upper-case letters");
  if (!pl.Color.empty() && !IsColor(pl.Color)) errs.Add("palette.color must be #rrggbb");
}

void ValidateExternal(const Package& p, const Scope& scope, Problems& errs) {
  const External& x = *p.External;
  const auto& src = Listed(x.Sources);
  if (src.empty()) errs.Add("external.sources is empty");
  std::set<std::string, std::less<>> seen;
  for (const std::string& s : src) {
    if (!IsSourceName(s) || seen.contains(s)) {
      errs.Add("external.sources: bad or duplicate file name %q", s);
    }
    seen.insert(s);
  }
  if (!IsIdent(x.FB) || !x.FB.starts_with("XL_")) {
    errs.Add("external.fb: %q must be an identifier starting with %s", x.FB, "XL_");
  }
  std::set<std::string, std::less<>> names;
  for (const Param& prm : x.Params) {
    std::string label = "external param " + prm.Name;
    if (!IsIdent(prm.Name) || names.contains(prm.Name))
      errs.Add("%s: bad or duplicate name", label);
    names.insert(prm.Name);
    std::string_view source = prm.Source;
    // Sources are "kind:arg"; without a colon the whole text is the kind and arg is empty, so
    // "load" alone fails the length/width test.
    size_t colon = source.find(':');
    std::string_view kind = source.substr(0, colon);
    std::string_view rest = colon == std::string_view::npos ? "" : source.substr(colon + 1);
    if (kind == "load") {
      if (rest != "length" && rest != "width") errs.Add("%s: load:length or load:width", label);
    } else if (kind == "field") {
      if (!IsIdent(rest) || !prm.Default) {
        errs.Add("%s: a field parameter needs a field name and a default", label);
      }
      // A field must not reuse a physical scope name, and no control parameter may have the same
      // source text, so each field has one owner.
      if (scope.contains(rest))
        errs.Add("%s: field %q collides with a physical parameter", label, rest);
      if (p.Control) {
        for (const Param& cp : p.Control->Params) {
          if (cp.Source == prm.Source) {
            errs.Add("%s: field %q is already a control parameter (one owner per field)", label,
                     rest);
          }
        }
      }
    } else if (kind == "physical" || kind == "derived") {
      if (!scope.contains(rest)) errs.Add("%s: unknown physical value %q", label, rest);
    } else {
      errs.Add("%s: unknown source %q (field, physical, derived or load)", label, source);
    }
  }
  // Only a system may serve, and then port, req and order must all be identifiers.
  if (x.Serve && (p.Kind != "system" || !IsIdent(x.Serve->Port) || !IsIdent(x.Serve->Req) ||
                  !IsIdent(x.Serve->Order))) {
    errs.Add("external.serve: only systems serve, with a port id and req/order array variables");
  }
}

void ValidateCommon(const Package& p, Problems& errs) {
  if (p.Common && (!IsIdent(p.Common->In) || !IsIdent(p.Common->Out))) {
    errs.Add("common: in and out name FB variables");
  }
  std::set<std::string, std::less<>> ids;
  for (const CommPort& c : p.Comm) {
    if (!IsIdent(c.ID) || ids.contains(c.ID) || !IsIdent(c.Out) || !IsIdent(c.In)) {
      errs.Add("comm %q: bad or duplicate id, or out/in are not FB variables", c.ID);
    }
    ids.insert(c.ID);
  }
}

void ValidateMonitor(const Monitor& m, Problems& errs) {
  for (const KPI& k : m.KPIs) {
    // An empty agg counts as valid. A KPI var may carry the xl. prefix, which is stripped before
    // matching, while an event var must match as written.
    bool agg = k.Agg.empty() || k.Agg == "sum" || k.Agg == "max";
    if (!IsIdent(k.Name) || !MatchBinding(IsXL(k.Var).second, nullptr, nullptr) || !agg) {
      errs.Add("monitor kpi %q: bad name, var or agg", k.Name);
    }
  }
  for (const Event& e : m.Events) {
    if (!IsIdent(e.Name) || !MatchBinding(e.Var, nullptr, nullptr) ||
        (e.On != "rise" && e.On != "fall")) {
      errs.Add("monitor event %q: bad name, var or edge", e.Name);
    }
  }
}

void ValidateComponent(const Package& p, Problems& errs) {
  // Missing required blocks end the check here, since every later step dereferences them.
  if (!p.Control || !p.Physical || !p.Palette || p.Ports.empty()) {
    errs.Add("a component needs control, physical, ports and palette");
    return;
  }
  ValidateSources(*p.Control, errs);
  if (!IsIdent(p.Control->FB)) errs.Add("control.fb: bad FB name %q", p.Control->FB);
  if (!p.Control->Builtins.empty()) {
    errs.Add("control.builtins: only libraries declare built-in FBs");
  }
  ValidatePalette(*p.Palette, errs);
  // The physical scope feeds params, shapes and external; ports and the monitor do not use it.
  Scope scope = internal::ValidatePhysical(*p.Physical, errs, true);
  internal::ValidateParams(p, scope, errs);
  internal::ValidatePorts(p, errs);
  if (p.Monitor) ValidateMonitor(*p.Monitor, errs);
  internal::ValidateShapes(p.Shapes ? &*p.Shapes : nullptr, scope, true, errs);
  if (p.External) ValidateExternal(p, scope, errs);
  ValidateCommon(p, errs);
}

void ValidateLibrary(const Package& p, Problems& errs) {
  // A library carries only control; its sources are optional only when builtins are given.
  if (!p.Control || p.Physical || !p.Ports.empty() || p.External || !p.Comm.empty() || p.Common) {
    errs.Add("a library has control sources only");
    return;
  }
  const Control& c = *p.Control;
  bool has_sources = !Listed(c.Sources).empty();
  if (has_sources) ValidateSources(c, errs);
  if (!c.FB.empty() || !c.Params.empty()) errs.Add("a library has no control.fb or params");
  for (const std::string& b : c.Builtins) {
    if (!IsStdFB(b)) errs.Add("control.builtins: %q is not an IEC standard FB", b);
  }
  if (!has_sources && c.Builtins.empty()) errs.Add("a library needs sources or builtins");
}

void ValidateInterface(const Package& p, Problems& errs) {
  std::string_view family, major;
  // The MAJOR check runs only when the name matches and the version parses; a parse failure is
  // already reported by Validate. With major digits "2", version 2.1.0 passes and 3.0.0 fails;
  // digits "02" never equal the printed major.
  if (!MatchInterfaceName(p.Name, &family, &major)) {
    errs.Add("an interface name must be ST_<Family>_V<major>");
  } else if (auto v = ParseSemver(p.Version)) {
    if (base::Sprintf("%d", v->Major) != major) {
      errs.Add("interface %s must have MAJOR version %s, got %s", p.Name, major, p.Version);
    }
  }
  if (!p.Control || Listed(p.Control->Sources).size() != 1 || p.Physical || !p.Ports.empty() ||
      (p.Requires && !p.Requires->empty())) {
    errs.Add("an interface has exactly one source with one STRUCT and no requirements");
    return;
  }
  ValidateSources(*p.Control, errs);
  const Control& c = *p.Control;
  if (!c.FB.empty() || !c.Params.empty() || !c.Builtins.empty()) {
    errs.Add("an interface has no fb, params or builtins");
  }
}

void ValidateLoad(const Package& p, Problems& errs) {
  if (p.Control || !p.Ports.empty() || !p.Physical) {
    errs.Add("a load has a physical block with params only (no control, no ports)");
    return;
  }
  const Physical& ph = *p.Physical;
  // A load keeps params only, so a path or any device list is a problem; its scope is built
  // without the path (full false).
  if (ph.Path || !ph.Lanes.empty() || !ph.Surfaces.empty() || !ph.Sensors.empty() ||
      !ph.Blades.empty() || !ph.Diverters.empty() || !ph.Loaders.empty() || !ph.Removers.empty() ||
      !ph.Operator.empty()) {
    errs.Add("a load's physical block holds params only");
  }
  Scope scope = internal::ValidatePhysical(ph, errs, false);
  internal::ValidateShapes(p.Shapes ? &*p.Shapes : nullptr, scope, false, errs);
  // Each of length, width and height must appear among the physical params; each one missing is
  // its own problem.
  for (const char* need : {"length", "width", "height"}) {
    bool found = false;
    if (ph.Params) {
      for (const PhysParam& pp : *ph.Params) found = found || pp.Name == need;
    }
    if (!found) errs.Add("a load needs the physical param %q", need);
  }
  if (p.Palette) ValidatePalette(*p.Palette, errs);
}

void ValidateNonPLC(const Package& p, Problems& errs) {
  bool animated = p.Kind == "animated";
  // Systems and animated objects share this gate; the %s pairs make the message read "an animated"
  // or "a system".
  if (p.Control || !p.External || !p.Palette || !p.Ports.empty() || p.Common || !p.Comm.empty()) {
    errs.Add("a%s %s has external logic and a palette, and no control, ports, common or comm",
             animated ? "n" : "", animated ? "animated" : "system");
    return;
  }
  ValidatePalette(*p.Palette, errs);
  // A system keeps this empty scope, so physical and derived external params can never resolve for
  // it.
  Scope scope;
  if (animated) {
    if (!p.Physical) {
      errs.Add("an animated object needs a physical model");
      return;
    }
    scope = internal::ValidatePhysical(*p.Physical, errs, true);
    internal::ValidateShapes(p.Shapes ? &*p.Shapes : nullptr, scope, true, errs);
    if (p.Monitor) errs.Add("an animated object has no monitor (no PLC)");
  } else {
    // A system may still have a monitor with KPIs, but no events.
    if (p.Physical || p.Shapes || (p.Monitor && !p.Monitor->Events.empty())) {
      errs.Add("a system has no physical model, shapes or monitor events");
    }
    if (!p.External->Serve) errs.Add("a system serves components: external.serve is required");
  }
  ValidateExternal(p, scope, errs);
}

}  // namespace

base::Status Validate(const Package& p) {
  Problems errs;
  // Two format tags are accepted; the message names only the first.
  if (p.Format != "norv-pkg/1" && p.Format != "ujo-pkg/1") {
    errs.Add("format must be %q, got %q", "norv-pkg/1", p.Format);
  }
  if (!IsPackageName(p.Name)) errs.Add("bad name %q", p.Name);
  if (!IsPackageID(p.ID)) errs.Add("bad id %q (lower-case letters, digits, '-')", p.ID);
  if (auto v = ParseSemver(p.Version); !v) errs.Add("%s", v.error().Message());
  if (p.Description.size() > kMaxDescription) {
    errs.Add("description longer than 2000 characters");
  }
  // Requirements are checked for every kind before the kind dispatch, files and migration after
  // it, so their problems come last.
  ValidateRequires(p, errs);
  if (p.Kind == "load") {
    ValidateLoad(p, errs);
  } else if (p.Kind == "system" || p.Kind == "animated") {
    ValidateNonPLC(p, errs);
  } else if (p.Kind == "library") {
    ValidateLibrary(p, errs);
  } else if (p.Kind == "component") {
    ValidateComponent(p, errs);
  } else if (p.Kind == "interface") {
    ValidateInterface(p, errs);
  } else {
    errs.Add("unknown kind %q", p.Kind);
  }
  if (p.Files) ValidateFiles(p, errs);
  if (p.Migration) {
    if (auto v = ParseSemver(p.Migration->From); !v) errs.Add("migration.from: %v", v.error());
  }
  if (errs.list.empty()) return {};
  return base::Fail(base::Errorf("package %s: %s", p.Name, base::Join(errs.list, "; ")));
}

}  // namespace norv::norvpkg
