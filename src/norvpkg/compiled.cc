/*
 * Compiles one package manifest into a Compiled package and runs the checks its kind calls for.
 * Check validates the manifest, looks up each requirement in reqs and collects their control units
 * as dependencies. It compiles the external-logic sources before choosing by kind, because the
 * system and animated checks and the component name-clash check read XUnit and XL. Systems and
 * animated objects return after checks that bind only the external block. Components and
 * interfaces go on to compile the control sources and run their own checks. A Binder collects the
 * problems of several check functions, and its Result turns them into one status for the package.
 */
#include "norvpkg/compiled.h"

#include <utility>
#include <vector>

#include "base/format.h"
#include "iec/fold.h"
#include "norvpkg/bind.h"
#include "norvpkg/patterns.h"
#include "norvpkg/semver.h"
#include "norvpkg/validate.h"
#include "st/unit.h"

namespace norv::norvpkg {

using base::Errorf;
using base::Fail;
using internal::Binder;

// MatchInterfaceName is given null outputs because only the yes or no answer is needed here; a
// null t is refused before any field is read.
bool IsInterfaceStruct(const st::Type* t) {
  return t != nullptr && t->Kind == st::TypeKind::Struct &&
         MatchInterfaceName(t->Name, nullptr, nullptr);
}

bool IsElementary(const st::Type* t) { return t != nullptr && t->Kind == st::TypeKind::Elementary; }

namespace {

using Units = std::vector<std::shared_ptr<const st::Unit>>;

// The kinds allowed to require load packages as well as libraries and interfaces.
bool PlacedOrSystem(std::string_view kind) {
  return kind == "component" || kind == "animated" || kind == "system";
}

// The sources named by a source list, each named "<package>/<file>" with its embedded text
// ("" when missing).
std::vector<st::Source> Sources(const Package& p,
                                const std::optional<std::vector<std::string>>& names) {
  std::vector<st::Source> out;
  // A package with no source list gives no sources.
  if (!names) return out;
  for (const std::string& n : *names) {
    std::string text;
    if (p.Files) {
      auto it = p.Files->find(n);
      if (it != p.Files->end()) text = it->second;
    }
    out.push_back(st::Source{p.Name + "/" + n, std::move(text)});
  }
  return out;
}

// Compiles against the requirement units only, never the control unit, so control types are not
// visible here. Every external POU needs the XL_ prefix in any case ("xl_Help" passes because the
// name is upper-cased first). Only POUs are checked: an external TYPE keeps its own name.
// external.fb must be a non-builtin FUNCTION_BLOCK of this unit. XUnit and XL are set only when
// every check passes.
base::Status CompileExternal(Compiled& c, const Units& deps) {
  const Package& p = *c.Pkg;
  std::vector<st::Source> sources = Sources(p, p.External->Sources);
  // No builtin list is passed here, unlike the control compile, which passes control.builtins.
  auto unit = st::Compile(p.Name + " (external)", sources, deps, {});
  if (!unit) return Fail(Errorf("package %s: external logic: %w", p.Name, unit.error()));
  for (const std::string& name : (*unit)->POUs()) {
    if (!iec::UpperASCII(name).starts_with("XL_")) {
      return Fail(
          Errorf("package %s: external-logic POU %s must start with %s", p.Name, name, "XL_"));
    }
  }
  const st::FBType* fb = (*unit)->POU(p.External->FB);
  if (fb == nullptr || fb->Kind != st::POUFunctionBlock || fb->Builtin) {
    return Fail(Errorf("package %s: external.fb %s is not a FUNCTION_BLOCK of the external sources",
                       p.Name, p.External->FB));
  }
  c.XUnit = std::move(*unit);
  c.XL = fb;
  return {};
}

// The unit's type list must be exactly [package name], compared in exact case, so ST_BELT_V2 fails
// for package ST_Belt_V2, and it must contain no POU. Every member must be elementary, so arrays,
// nested structs and enumerations are refused. Iface is set only on success.
base::Status CheckInterface(Compiled& c) {
  const Package& p = *c.Pkg;
  std::vector<std::string> types = c.Unit->Types();
  if (types.size() != 1 || types[0] != p.Name || !c.Unit->POUs().empty()) {
    return Fail(
        Errorf("interface %s: the source must declare exactly one STRUCT named %s and nothing else",
               p.Name, p.Name));
  }
  const st::Type* t = c.Unit->Type(p.Name);
  // Catches a type that has the right name but is not a STRUCT, such as an enumeration.
  if (t == nullptr || t->Kind != st::TypeKind::Struct) {
    return Fail(Errorf("interface %s: %s must be a STRUCT", p.Name, p.Name));
  }
  for (const st::Field& f : t->Fields) {
    if (!IsElementary(f.Type)) {
      return Fail(
          Errorf("interface %s: member %s must be elementary (interfaces carry transfer data only)",
                 p.Name, f.Name));
    }
  }
  c.Iface = t;
  return {};
}

base::Status CheckAnimated(const Compiled& c, const Requirements& reqs) {
  // The external block is given as both the control and the external block, so plain names and xl.
  // names both resolve to XL. The order of the calls below sets the order of the joined messages.
  Binder b(c.XL, c.XL);
  internal::BindPhysical(c, b, reqs);
  internal::CheckStyles(c, b);
  internal::CheckXParams(c, b);
  return b.Result(c.Pkg->Name);
}

base::Status CheckSystem(const Compiled& c) {
  // A system has no physical binding or styles. Parameter, monitor and serve problems are gathered
  // in that order, and the joined message keeps it.
  Binder b(c.XL, c.XL);
  internal::CheckXParams(c, b);
  internal::CheckMonitor(c, b);
  if (c.Pkg->External->Serve) {
    const Serve& s = *c.Pkg->External->Serve;
    // Adds a problem unless the variable exists in the given section as an ARRAY whose element
    // type is an interface STRUCT. IsInterfaceStruct accepts a null element type and simply says
    // no.
    auto serve_var = [&](const std::string& name, st::Section section) {
      const st::Var* v = c.XL->Var(name);
      if (v == nullptr || v->Section != section || v->Type->Kind != st::TypeKind::Array ||
          !IsInterfaceStruct(v->Type->Of)) {
        b.Add("external.serve: %s must be a %s ARRAY of an interface STRUCT in %s", name,
              st::SectionName(section), c.XL->Name);
      }
    };
    serve_var(s.Req, st::Section::Input);
    serve_var(s.Order, st::Section::Output);
  }
  return b.Result(c.Pkg->Name);
}

}  // namespace

namespace internal {

// Does nothing without an external block or when the binder has no external block. Each external
// parameter must be an elementary VAR_INPUT of that block, and STRING is refused. Problems are
// added to b, never returned, so every parameter is reported.
void CheckXParams(const Compiled& c, Binder& b) {
  if (!c.Pkg->External || b.xl == nullptr) return;
  for (const Param& prm : c.Pkg->External->Params) {
    const st::Var* v = b.xl->Var(prm.Name);
    if (v == nullptr || v->Section != st::Section::Input || !IsElementary(v->Type) ||
        v->Type->Elem == iec::Kind::STRING) {
      b.Add("external param %s: must be an elementary VAR_INPUT of %s", prm.Name, b.xl->Name);
    }
  }
}

namespace {

// The interface STRUCT's name of a common or comm variable, or none (with a problem added).
std::optional<std::string> CommVar(Binder& b, std::string_view label, const std::string& var,
                                   st::Section s, std::string_view family) {
  // Looks the variable up in the control block. An empty family accepts any interface family, and
  // the message then reads "_V<n>" with no family in front.
  const st::Var* v = b.control->Var(var);
  if (v == nullptr || v->Section != s || v->Type->Kind != st::TypeKind::Struct) {
    b.Add("%s: %s must be a %s STRUCT of %s", label, var, st::SectionName(s), b.control->Name);
    return std::nullopt;
  }
  std::string_view fam;
  if (!MatchInterfaceName(v->Type->Name, &fam, nullptr) || (!family.empty() && fam != family)) {
    b.Add("%s: %s must be an interface STRUCT %s_V<n>", label, var, family);
    return std::nullopt;
  }
  return v->Type->Name;
}

}  // namespace

// common.in and common.out must belong to the fixed families ST_CommonIn and ST_CommonOut. Each
// comm port must have an output STRUCT and an input STRUCT of any interface family. Both sides are
// always checked, so both problems can be reported.
void CheckComm(Compiled& c, Binder& b) {
  const Package& p = *c.Pkg;
  if (p.Common) {
    CommVar(b, "common.in", p.Common->In, st::Section::Input, "ST_CommonIn");
    CommVar(b, "common.out", p.Common->Out, st::Section::Output, "ST_CommonOut");
  }
  for (const CommPort& cp : p.Comm) {
    auto out = CommVar(b, "comm " + cp.ID + ".out", cp.Out, st::Section::Output, "");
    auto in = CommVar(b, "comm " + cp.ID + ".in", cp.In, st::Section::Input, "");
    // For example, comm id wcs with out and in both ST_Belt_V2 gives "comm:wcs" ->
    // "ST_Belt_V2|ST_Belt_V2". The entry is skipped if either side failed.
    if (out && in) c.PortTypes["comm:" + cp.ID] = *out + "|" + *in;
  }
}

}  // namespace internal

base::Result<std::shared_ptr<const Compiled>> Check(std::shared_ptr<const Package> pp,
                                                    const Requirements& reqs) {
  if (pp == nullptr) return Fail("package: no manifest");
  const Package& p = *pp;
  if (base::Status st = Validate(p); !st) return Fail(std::move(st).error());
  // A package with neither block, such as a load, compiles even without embedded files.
  if ((p.Control || p.External) && !p.Files) {
    return Fail(Errorf("package %s: transport form needed (sources not embedded)", p.Name));
  }

  Units deps;
  if (p.Requires) {
    for (const Requirement& r : *p.Requires) {
      auto it = reqs.find(r.Name);
      // A requirement counts as not available when its name is absent, maps to null or has no
      // manifest, and this is tested before the version is compared.
      if (it == reqs.end() || it->second == nullptr || it->second->Pkg == nullptr) {
        return Fail(
            Errorf("package %s: requirement %s %s is not available", p.Name, r.Name, r.Version));
      }
      const Compiled& found = *it->second;
      const Package& fp = *found.Pkg;
      if (!Satisfies(fp.Version, r.Version)) {
        return Fail(Errorf("package %s: requires %s %s, catalog has %s", p.Name, r.Name, r.Version,
                           fp.Version));
      }
      // Placed components, animated objects and systems may also require loads. Every other kind
      // may require only libraries and interfaces.
      bool lib_or_iface = fp.Kind == "library" || fp.Kind == "interface";
      if (PlacedOrSystem(p.Kind)) {
        if (!lib_or_iface && fp.Kind != "load") {
          return Fail(Errorf(
              "package %s: components may require libraries, interfaces and loads only (%s is "
              "a %s)",
              p.Name, r.Name, fp.Kind));
        }
      } else if (!lib_or_iface) {
        return Fail(
            Errorf("package %s: a %s may require libraries and interfaces only", p.Name, p.Kind));
      }
      // Requirements without a control unit add no dependency.
      if (found.Unit) deps.push_back(found.Unit);
    }
  }

  auto c = std::make_shared<Compiled>();
  c->Pkg = pp;
  // Compiled first, because the system, animated and component checks below read XUnit and XL.
  if (p.External) {
    if (base::Status st = CompileExternal(*c, deps); !st) return Fail(std::move(st).error());
  }
  // A system returns here, so its Unit and FB stay null.
  if (p.Kind == "system") {
    if (base::Status st = CheckSystem(*c); !st) return Fail(std::move(st).error());
    return c;
  }
  if (p.Kind == "animated") {
    // For an animated object the external block also serves as its FB.
    c->FB = c->XL;
    if (base::Status st = CheckAnimated(*c, reqs); !st) return Fail(std::move(st).error());
    return c;
  }
  // A library compiles its control sources here and gets no further kind checks.
  if (p.Control) {
    std::vector<st::Source> sources = Sources(p, p.Control->Sources);
    auto unit = st::Compile(p.Name, sources, deps, p.Control->Builtins);
    if (!unit) return Fail(Errorf("package %s: %w", p.Name, unit.error()));
    c->Unit = std::move(*unit);
    if (p.Kind == "component") {
      if (c->XUnit) {
        for (const std::string& name : c->XUnit->POUs()) {
          // Each external POU name is looked up as a control POU and as a control type. The tests
          // show that external xl_Data clashes with the control type XL_DATA.
          if (c->Unit->POU(name) != nullptr || c->Unit->Type(name) != nullptr) {
            return Fail(
                Errorf("package %s: external-logic POU %s has the name of a control POU or type",
                       p.Name, name));
          }
        }
      }
      if (base::Status st = internal::CheckComponent(*c, reqs); !st) {
        return Fail(std::move(st).error());
      }
    } else if (p.Kind == "interface") {
      if (base::Status st = CheckInterface(*c); !st) return Fail(std::move(st).error());
    }
  }
  return c;
}

}  // namespace norv::norvpkg
