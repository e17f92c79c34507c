/*
 * Checks that a component package's declared bindings fit the function blocks they name.
 * CheckComponent finds the control block and builds a Binder over it and the optional
 * external-logic block. It then runs the physical, parameter, port, monitor, style and
 * communication checks in turn; each appends a message and moves on, so one pass gathers every
 * problem. The binder's writers map, keyed by upper-cased input name, is shared across these
 * checks, so an input claimed by a sensor, operator, parameter or port is reported when claimed
 * again. Result joins all messages into one failure naming the package.
 */
#include "norvpkg/bind.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "base/format.h"
#include "iec/fold.h"
#include "norvpkg/patterns.h"
#include "st/access.h"

namespace norv::norvpkg::internal {

using base::Errorf;
using base::Fail;
using base::Join;

namespace {

// Only an elementary type whose element kind is BOOL passes; a type IsElementary rejects fails
// before its Elem is read, even if its elements are BOOL.
bool IsBool(const st::Type* t) { return IsElementary(t) && t->Elem == iec::Kind::BOOL; }

}  // namespace

// Resolves a binding such as name or name[index] against the control block, or the external-logic
// block when IsXL marks it. It checks section, then arrayness, then element kind, stopping at the
// first mismatch with one message. Only a writing binding into an input claims a writer.
void Binder::Bind(std::string_view label, std::string_view binding, st::Section s, iec::Kind k,
                  bool writes) {
  auto [name, index] = SplitBinding(binding);
  bool is_xl = IsXL(binding).first;
  // Without this the null xl block would be dereferenced just below.
  if (is_xl && xl == nullptr) {
    Add("%s: %s binds external logic, but the package has none", label, binding);
    return;
  }
  const st::FBType* block = is_xl ? xl : control;
  const st::Var* v = block->Var(name);
  if (v == nullptr) {
    Add("%s: %s has no variable %s", label, block->Name, name);
    return;
  }
  if (v->Section != s) {
    Add("%s: %s.%s must be a %s (is %s)", label, block->Name, name, st::SectionName(s),
        st::SectionName(v->Section));
    return;
  }
  const st::Type* t = v->Type;
  // An index needs an array variable and moves the type check to its element; a plain name must
  // not be an array, so a whole array is never bound to one scalar signal.
  if (!index.empty()) {
    if (t->Kind != st::TypeKind::Array) {
      Add("%s: %s.%s is not an array", label, block->Name, name);
      return;
    }
    t = t->Of;
  } else if (t->Kind == st::TypeKind::Array) {
    Add("%s: %s.%s is an array; bind one element (repeat)", label, block->Name, name);
    return;
  }
  if (!IsElementary(t) || t->Elem != k) {
    Add("%s: %s.%s must be %s (is %s)", label, block->Name, name, iec::String(k), t->String());
    return;
  }
  if (writes && s == st::Section::Input) {
    // External-logic inputs get the "xl." prefix so they never clash with a control input of the
    // same name.
    std::string key = (is_xl ? "xl." : "") + iec::UpperASCII(name);
    auto it = writers.find(key);
    if (it != writers.end()) {
      Add("%s: input %s already written by %s (single writer)", label, name, it->second);
    }
    // A clashing writer still replaces the recorded label, so a third writer's message names the
    // second, not the first.
    writers[key] = std::string(label);
  }
}

base::Status Binder::Result(std::string_view package) const {
  if (errs.empty()) return {};
  return Fail(Errorf("package %s: %s", package, Join(errs, "; ")));
}

base::Status CheckComponent(Compiled& c, const Requirements& reqs) {
  const Package& p = *c.Pkg;
  const st::FBType* fb = c.Unit->POU(p.Control->FB);
  // A missing, non-FB or builtin control block fails at once, before any binding check runs.
  if (fb == nullptr || fb->Kind != st::POUFunctionBlock || fb->Builtin) {
    return Fail(Errorf("component %s: control.fb %s is not a FUNCTION_BLOCK of the package", p.Name,
                       p.Control->FB));
  }
  c.FB = fb;
  Binder b(c.FB, c.XL);
  // Order matters: sensor and operator inputs claim writers here before parameters and ports do,
  // so a clash is reported under the later claimer.
  BindPhysical(c, b, reqs);
  CheckParams(c, b);
  CheckPorts(c, b);
  CheckMonitor(c, b);
  CheckStyles(c, b);
  CheckComm(c, b);
  if (c.XL != nullptr) CheckXParams(c, b);
  return b.Result(p.Name);
}

void BindPhysical(const Compiled& c, Binder& b, const Requirements& reqs) {
  if (!c.Pkg->Physical) return;
  const Physical& ph = *c.Pkg->Physical;
  using iec::Kind;
  using st::Section;
  for (size_t i = 0; i < ph.Sensors.size(); ++i) {
    const Sensor& s = ph.Sensors[i];
    // An idScanner sensor delivers a load ID as DINT; every other sensor kind is a BOOL input.
    Kind k = s.Kind == "idScanner" ? Kind::DINT : Kind::BOOL;
    b.Bind(base::Sprintf("sensor %d", i), s.Input, Section::Input, k, true);
  }
  for (size_t i = 0; i < ph.Operator.size(); ++i) {
    b.Bind(base::Sprintf("operator %d", i), ph.Operator[i].Input, Section::Input, Kind::BOOL, true);
  }
  for (size_t i = 0; i < ph.Surfaces.size(); ++i) {
    b.Bind(base::Sprintf("surface %d", i), ph.Surfaces[i].DriveBy, Section::Output, Kind::BOOL,
           false);
  }
  for (const Lane& l : ph.Lanes) {
    if (!l.DriveBy.empty()) b.Bind("lane " + l.ID, l.DriveBy, Section::Output, Kind::BOOL, false);
  }
  for (size_t i = 0; i < ph.Blades.size(); ++i) {
    b.Bind(base::Sprintf("blade %d", i), ph.Blades[i].RaisedBy, Section::Output, Kind::BOOL, false);
  }
  for (size_t i = 0; i < ph.Diverters.size(); ++i) {
    b.Bind(base::Sprintf("diverter %d", i), ph.Diverters[i].PushBy, Section::Output, Kind::BOOL,
           false);
  }
  // Designation errors go straight into the binder's list, so they appear between the diverter and
  // loader messages.
  CheckDesignations(*b.control, ph.Designations, b.errs);
  for (size_t i = 0; i < ph.Loaders.size(); ++i) {
    const Loader& l = ph.Loaders[i];
    b.Bind(base::Sprintf("loader %d", i), l.SpawnOn, Section::Output, Kind::BOOL, false);
    auto it = reqs.find(l.Load);
    // A missing entry, a null entry, a null package and a package of another kind all give the
    // same message.
    if (it == reqs.end() || it->second == nullptr || it->second->Pkg == nullptr ||
        it->second->Pkg->Kind != "load") {
      b.Add("loader %d: load %q must be a required load package", i, l.Load);
    }
  }
  for (size_t i = 0; i < ph.Removers.size(); ++i) {
    b.Bind(base::Sprintf("remover %d", i), ph.Removers[i].RemoveOn, Section::Output, Kind::BOOL,
           false);
  }
}

void CheckParams(const Compiled& c, Binder& b) {
  if (!c.Pkg->Control) return;
  for (const Param& prm : c.Pkg->Control->Params) {
    const st::Var* v = b.control->Var(prm.Name);
    if (v == nullptr || v->Section != st::Section::Input || !IsElementary(v->Type)) {
      b.Add("param %s: must be an elementary VAR_INPUT of %s", prm.Name, b.control->Name);
      continue;
    }
    iec::Kind k = v->Type->Elem;
    // A source beginning with "links:" must land in a WORD or DWORD input.
    if (prm.Source.starts_with("links:") && k != iec::Kind::WORD && k != iec::Kind::DWORD) {
      b.Add("param %s: links:<port> needs WORD or DWORD", prm.Name);
    }
    if (k == iec::Kind::STRING) b.Add("param %s: STRING parameters are not supported", prm.Name);
    // Parameters claim control inputs without the "xl." prefix, so they clash with physical
    // bindings of the same name in any letter case.
    std::string key = iec::UpperASCII(prm.Name);
    auto it = b.writers.find(key);
    if (it != b.writers.end()) {
      b.Add("param %s: input already written by %s", prm.Name, it->second);
    }
    b.writers[key] = "param " + prm.Name;
  }
}

// Gives the interface struct's type name, or nullopt after adding exactly one message; for a lane
// port the variable must be an array and its element type is checked.
std::optional<std::string> PortVarType(Binder& b, std::string_view label, std::string_view var,
                                       st::Section s, bool lane) {
  const st::Var* v = b.control->Var(var);
  if (v == nullptr || v->Section != s) {
    b.Add("%s: %s must be a %s of %s", label, var, st::SectionName(s), b.control->Name);
    return std::nullopt;
  }
  const st::Type* t = v->Type;
  if (lane) {
    if (t->Kind != st::TypeKind::Array) {
      b.Add("%s: a lane port binds an ARRAY of the interface struct", label);
      return std::nullopt;
    }
    t = t->Of;
  }
  if (!IsInterfaceStruct(t)) {
    b.Add("%s: %s must be an interface STRUCT (ST_<Family>_V<n>)", label, var);
    return std::nullopt;
  }
  if (s == st::Section::Input) {
    std::string key = iec::UpperASCII(var);
    auto it = b.writers.find(key);
    if (it != b.writers.end()) b.Add("%s: input %s already written by %s", label, var, it->second);
    b.writers[key] = std::string(label);
  }
  return t->Name;
}

void CheckPorts(Compiled& c, Binder& b) {
  for (const Port& port : c.Pkg->Ports) {
    bool lane = port.At.starts_with("lane:");
    bool in = port.Dir == "in";
    // The down variable sits on the port's own side: an in port reads its down struct as an input
    // and writes its up struct as an output, and an out port the reverse.
    st::Section near = in ? st::Section::Input : st::Section::Output;
    st::Section far = in ? st::Section::Output : st::Section::Input;
    auto down = PortVarType(b, "port " + port.ID + ".down", port.Down, near, lane);
    auto up = PortVarType(b, "port " + port.ID + ".up", port.Up, far, lane);
    // The pair is recorded only when both sides pass, as "down|up", e.g. "ST_Conv_V1|ST_Conv_V2".
    if (down && up) c.PortTypes[port.ID] = *down + "|" + *up;
  }
}

void CheckMonitor(const Compiled& c, Binder& b) {
  if (!c.Pkg->Monitor) return;
  for (const KPI& k : c.Pkg->Monitor->KPIs) {
    auto [is_xl, path] = IsXL(k.Var);
    // A system's binder reads every key figure from its external-logic block.
    const st::FBType* block = is_xl ? b.xl : b.control;
    if (block == nullptr) {
      b.Add("monitor kpi %s: %s has no FB to read", k.Name, k.Var);
      continue;
    }
    // An external-logic key figure is looked up by the path after its prefix; a control one by the
    // full variable text.
    auto ref = block->Lookup(is_xl ? path : std::string_view(k.Var));
    if (!ref) b.Add("monitor kpi %s: %v", k.Name, ref.error());
  }
  for (const Event& e : c.Pkg->Monitor->Events) {
    // Events are always read from the control block and must resolve to a BOOL.
    auto ref = b.control->Lookup(e.Var);
    if (!ref || !IsBool(ref->Type))
      b.Add("monitor event %s: %s must be a BOOL variable", e.Name, e.Var);
  }
}

void CheckStyles(const Compiled& c, Binder& b) {
  if (!c.Pkg->Shapes || !c.Pkg->Shapes->Shapes3D) return;
  const std::vector<Shape3D>& shapes = *c.Pkg->Shapes->Shapes3D;
  for (size_t i = 0; i < shapes.size(); ++i) {
    for (const Style& s : shapes[i].Style) {
      // A condition beginning with "@" is not a variable binding and is not checked here.
      if (s.When.starts_with("@")) continue;
      bool is_xl = IsXL(s.When).first;
      // "xl." in a package without external logic would pass against the control block and
      // leave every later reader of the style without a block to read.
      if (is_xl && b.xl == nullptr) {
        b.Add("shape %d style: %s binds external logic, but the package has none", i, s.When);
        continue;
      }
      const st::FBType* block = is_xl ? b.xl : b.control;
      auto [name, index] = SplitBinding(s.When);
      const st::Var* v = block->Var(name);
      // Styles only read, so inputs are refused; outputs and statics are allowed.
      if (v == nullptr || (v->Section != st::Section::Output && v->Section != st::Section::Var)) {
        b.Add("shape %d style: %s must be an output or static of %s (styles only read)", i, name,
              block->Name);
        continue;
      }
      const st::Type* t = v->Type;
      if (!index.empty()) {
        // An index on a plain variable would fail the scene's path lookup later.
        if (t->Kind != st::TypeKind::Array) {
          b.Add("shape %d style: %s is not an array", i, s.When);
          continue;
        }
        t = t->Of;
      }
      if (!IsBool(t)) b.Add("shape %d style: %s must be BOOL", i, s.When);
    }
  }
}

void CheckDesignations(const st::FBType& f, const std::vector<Designation>& ds,
                       std::vector<std::string>& errs) {
  // Each designation spans the refs n .. last of its location and letters. A designation
  // overlapping earlier ones of its group gets one error per such earlier one, in their order.
  // The pairs are found by one sweep per group in order of the first ref, so the work grows
  // with the designations and the overlaps found, not with their square.
  struct Span {
    size_t at;  // index into ds
    int64_t lo;
    int64_t hi;
  };
  std::vector<std::string> bad(ds.size());  // the variable error of a designation, if any
  std::map<std::string, std::vector<Span>> groups;
  for (size_t i = 0; i < ds.size(); ++i) {
    const Designation& d = ds[i];
    const st::Var* v = f.Var(d.Var);
    if (v == nullptr || (v->Section != st::Section::Input && v->Section != st::Section::Output)) {
      bad[i] = base::Sprintf("designation %s: %s has no input or output %s", d.Ref, f.Name, d.Var);
      continue;
    }
    auto [letters, n] = SplitRef(d.Ref);
    // A scalar covers just its own ref; an array covers one ref per element, e.g. bounds [1..8]
    // with n 5 give width 7 and last 12.
    int64_t last = n;
    if (v->Type->Kind == st::TypeKind::Array) {
      // Bounds span at most 65536 elements and n is at most 999 once validated; saturate
      // anyway.
      uint64_t width = static_cast<uint64_t>(v->Type->Hi) - static_cast<uint64_t>(v->Type->Lo);
      uint64_t room = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - n);
      last = width > room ? std::numeric_limits<int64_t>::max() : n + static_cast<int64_t>(width);
    }
    // Spans whose location or letters differ land in different groups and are never compared.
    groups[d.Location + "-" + letters].push_back(Span{i, n, last});
  }
  // For each designation, the earlier ones of its group it overlaps.
  std::vector<std::vector<size_t>> earlier(ds.size());
  for (auto& [key, spans] : groups) {
    // The group keeps insertion order; stable sorting by first ref keeps equal starts in ds order.
    std::vector<Span> order = spans;
    std::stable_sort(order.begin(), order.end(),
                     [](const Span& a, const Span& b) { return a.lo < b.lo; });
    // The spans begun so far that may still reach later ones: every span left after dropping
    // those ending before the current start overlaps it.
    std::multimap<int64_t, Span> open;  // by last ref
    for (const Span& s : order) {
      // Drops spans with last ref below the current start; lower_bound keeps those ending exactly
      // at it, so [1,3] and [3,5] overlap at ref 3.
      open.erase(open.begin(), open.lower_bound(s.lo));
      for (const auto& [hi, o] : open) {
        // Each pair is filed under whichever designation comes later in ds, since the error is
        // reported on the later one.
        if (o.at < s.at) {
          earlier[s.at].push_back(o.at);
        } else {
          earlier[o.at].push_back(s.at);
        }
      }
      open.emplace(s.hi, s);
    }
  }
  for (size_t i = 0; i < ds.size(); ++i) {
    // A designation with a variable error never joined a group, so it gets only that error and
    // appears in no overlap.
    if (!bad[i].empty()) {
      errs.push_back(std::move(bad[i]));
      continue;
    }
    // Sorting puts a designation's overlap messages in the order of the earlier designations in
    // ds.
    std::sort(earlier[i].begin(), earlier[i].end());
    for (size_t j : earlier[i]) {
      errs.push_back(base::Sprintf("designation %s (%s): its refs overlap those of %s", ds[i].Ref,
                                   ds[i].Var, ds[j].Var));
    }
  }
}

}  // namespace norv::norvpkg::internal
