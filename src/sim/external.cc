// External logic of components and systems, comm links and the common line signals:
// construction (bindExternal, bindXInputs, buildSystems) and the per-scan phase.
#include <cassert>
#include <string>
#include <utility>

#include "base/format.h"
#include "iec/fold.h"
#include "norvpkg/manifest.h"
#include "sim/bind.h"
#include "sim/sim.h"
#include "sim/sim_impl.h"

namespace norv::sim {

using base::Errorf;
using base::Fail;
using base::Sprintf;

namespace {

// Uppercases ASCII letters only and leaves every other byte as it is, e.g. "bClk1Hz" becomes
// "BCLK1HZ", so common-input member names match sigOf in any case.
std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return u;
}

// Expects an uppercased name; any name not listed, including a lowercase spelling of a listed one,
// maps to kZero.
CommonSig sigOf(std::string_view upper_name) {
  if (upper_name == "BCLK1HZ") return CommonSig::kClk1Hz;
  if (upper_name == "BCLK2HZ") return CommonSig::kClk2Hz;
  if (upper_name == "BRESET") return CommonSig::kReset;
  if (upper_name == "BESTOPOK") return CommonSig::kEStopOk;
  if (upper_name == "NMODE") return CommonSig::kMode;
  return CommonSig::kZero;
}

// The write kind follows the member's storage slot: BOOL, integer and float scalars get one, while
// strings and non-scalar members get kNone. The return after the switch covers slot values outside
// the listed cases.
CommonWrite writeOf(const st::Type& t) {
  if (!t.IsScalar()) return CommonWrite::kNone;
  switch (t.Slot()) {
    case iec::Slot::B:
      return CommonWrite::kBool;
    case iec::Slot::I:
      return CommonWrite::kInt;
    case iec::Slot::F:
      return CommonWrite::kFloat;
    case iec::Slot::S:
      return CommonWrite::kNone;
  }
  return CommonWrite::kNone;
}

// Only an elementary BOOL passes; any other type with a boolean slot does not.
bool isBool(const st::Type& t) {
  return t.Kind == st::TypeKind::Elementary && t.Elem == iec::Kind::BOOL;
}
// Any scalar kept in the integer slot counts as an integer here.
bool isInteger(const st::Type& t) { return t.IsScalar() && t.Slot() == iec::Slot::I; }

// xvar: the external-logic variable a binding names in a section, when there is one.
std::optional<st::Ref> xvar(const st::FBType& xl, std::string_view binding, st::Section section) {
  // Only the base name is checked for its section, while Lookup resolves the full path with its
  // index; if that path does not resolve, there is no variable.
  std::string_view path = norvpkg::IsXL(binding).second;
  auto [name, index] = norvpkg::SplitBinding(path);
  const st::Var* v = xl.Var(name);
  if (v == nullptr || v->Section != section) return std::nullopt;
  auto r = xl.Lookup(path);
  if (!r) return std::nullopt;
  return *r;
}

// An external-logic slot must hold what is written into it or read from it: a BOOL, or an
// integer for an ID scanner's reading. Variables matched by name to a control binding are not
// checked by the package validation, so a mismatch is refused here.
base::Status checkSlot(std::string_view word, std::string_view binding, const st::Ref& r,
                       bool scanner) {
  // A scanner's reading must land in an integer slot, and every other sensor, operator device or
  // actuator slot must be BOOL.
  bool ok = scanner ? isInteger(*r.Type) : isBool(*r.Type);
  if (ok) return {};
  return Fail(Sprintf("%s %s: external logic %s is %s, not %s", word, binding,
                      norvpkg::IsXL(binding).second, r.Type->String(),
                      scanner ? "an integer" : "BOOL"));
}

}  // namespace

// Passes the name straight to sigOf, so the caller must uppercase it; an unknown name gives the
// kZero signal's value.
int64_t CommonValue(std::string_view upper_name, int64_t scan, bool line_reset) {
  return signalValue(sigOf(upper_name), scan, line_reset);
}

// Runs in two parts. Common inputs are bound only when the package declares them and the component
// has control logic. Each member of the common input variable becomes one commonRef, in field
// order, with its signal and write kind. Then, if the package has external logic, in.x is created;
// without it in.x stays null, and bindXInputs then does nothing.
base::Status SimBuilder::bindExternal(const layout::Comp& c, inst& in) {
  const norvpkg::Compiled& pkg = *c.Pkg;
  const auto& common = pkg.Pkg->Common;
  if (common && !in.noCtl) {
    const st::Var* v = pkg.FB->Var(common->In);
    if (v == nullptr) {
      // Lookup is tried only for its more specific error; if it succeeds anyway, the plain "has no
      // variable" error is returned instead.
      auto r = pkg.FB->Lookup(common->In);
      return Fail(r ? base::Error(Sprintf("%s has no variable %s", pkg.FB->Name, common->In))
                    : std::move(r.error()));
    }
    // Each member is resolved by its full dotted path, so a nested type error stops the whole
    // binding.
    for (const st::Field& f : v->Type->Fields) {
      auto r = pkg.FB->Lookup(v->Name + "." + f.Name);
      if (!r) return Fail(std::move(r.error()));
      commonRef cr;
      cr.ref = *r;
      cr.name = upper(f.Name);
      cr.sig = sigOf(cr.name);
      cr.how = writeOf(*r->Type);
      in.common.push_back(std::move(cr));
    }
  }
  if (pkg.XL == nullptr) return {};
  in.x = std::make_unique<xlInst>();
  // A component without control logic uses its own instance as external logic: x shares the same
  // fb and init pointers, so no separate parameters are set.
  if (in.noCtl) {
    in.x->fb = in.fb;
    in.x->init = in.init;
    return {};
  }
  in.x->fb = std::make_shared<st::Instance>(st::NewInstance(*pkg.XL));
  if (auto st = setParams(*in.x->fb, c.XParams); !st) {
    return Fail(Errorf("external logic: %w", st.error()));
  }
  // The snapshot is taken after setParams, so it holds the memory with the layout's external
  // parameters already applied.
  in.x->init = std::make_shared<const st::Mem>(in.x->fb->Mem.Clone());
  return {};
}

// For each sensor and operator device, a VAR_INPUT with the binding's name comes first (the device
// feeds the external logic). A binding the external logic owns, marked as external or on a
// component without control, must have that input or binding fails. Otherwise a VAR_OUTPUT of that
// name goes to senOver or opOver. Actuators marked in actXL are listed by index only; the others
// get an external input only if one exists, with no error when it does not.
base::Status SimBuilder::bindXInputs(const layout::Comp& c, inst& in) {
  if (in.x == nullptr) return {};
  const st::FBType& xl = *c.Pkg->XL;
  xlInst& x = *in.x;
  const layout::Model& m = c.Model;
  auto own = [&](const std::string& binding) { return norvpkg::IsXL(binding).first || in.noCtl; };
  for (size_t k = 0; k < m.Sensors.size(); k++) {
    const std::string& b = m.Sensors[k].Input;
    // in.sens is indexed by the model's sensor index k, so it must have been built earlier in the
    // same order as m.Sensors.
    bool scanner = in.sens[k].scanner;
    if (auto r = xvar(xl, b, st::Section::Input)) {
      if (auto st = checkSlot("sensor", b, *r, scanner); !st) return st;
      x.sen.push_back(xslot{*r, static_cast<int>(k), scanner});
    } else if (own(b)) {
      return Fail(Sprintf("sensor %s: no VAR_INPUT in the external logic", b));
    } else if (auto r = xvar(xl, b, st::Section::Output)) {
      if (auto st = checkSlot("sensor", b, *r, scanner); !st) return st;
      x.senOver.push_back(xslot{*r, static_cast<int>(k), scanner});
    }
  }
  for (size_t k = 0; k < m.Operators.size(); k++) {
    const std::string& b = m.Operators[k].Input;
    if (auto r = xvar(xl, b, st::Section::Input)) {
      if (auto st = checkSlot("operator device", b, *r, false); !st) return st;
      x.ops.push_back(xslot{*r, static_cast<int>(k), false});
    } else if (own(b)) {
      return Fail(Sprintf("operator device %s: no VAR_INPUT in the external logic", b));
    } else if (auto r = xvar(xl, b, st::Section::Output)) {
      if (auto st = checkSlot("operator device", b, *r, false); !st) return st;
      x.opOver.push_back(xslot{*r, static_cast<int>(k), false});
    }
  }
  // in.acts, in.actXL and in.actNames are parallel and indexed together.
  for (size_t k = 0; k < in.acts.size(); k++) {
    if (in.actXL[k]) {
      x.xact.push_back(static_cast<int>(k));
      continue;
    }
    if (auto r = xvar(xl, in.actNames[k], st::Section::Input)) {
      if (auto st = checkSlot("actuator", in.actNames[k], *r, false); !st) return st;
      x.act.push_back(xslot{*r, static_cast<int>(k), false});
    }
  }
  return {};
}

// The first pass builds one sysInst per layout system in order, so x.sys[k] matches b.Systems[k],
// an index SetExternal and externalPhase rely on. A system whose package has no external logic is
// refused. The second pass resolves each comm link and checks it: the component's port output must
// match the system's request element, and the system's order element must match the port input, so
// the cells can be copied as they are.
base::Status SimBuilder::buildSystems() {
  for (const layout::System& sys : b.Systems) {
    const st::FBType* xl = sys.Pkg->XL;
    if (xl == nullptr) {
      return Fail(
          Sprintf("system %s: package %s has no external logic", sys.Inst.ID, sys.Pkg->Pkg->Name));
    }
    sysInst si;
    si.x.fb = std::make_shared<st::Instance>(st::NewInstance(*xl));
    if (auto st = setParams(*si.x.fb, sys.XParams); !st) {
      return Fail(Errorf("system %s: %w", sys.Inst.ID, st.error()));
    }
    si.x.init = std::make_shared<const st::Mem>(si.x.fb->Mem.Clone());
    x.sys.push_back(std::move(si));
  }
  for (const layout::CommLink& cl : b.Comm) {
    // cl.Sys and cl.Comp are indices into b.Systems and b.Comps.
    const layout::System& sys = b.Systems[static_cast<size_t>(cl.Sys)];
    const layout::Comp& c = b.Comps[static_cast<size_t>(cl.Comp)];
    const st::FBType& fb = *c.Pkg->FB;
    const st::FBType& xl = *sys.Pkg->XL;
    const auto& ext = sys.Pkg->Pkg->External;
    // A package without External or Serve falls back to a default-constructed Serve and its member
    // names.
    norvpkg::Serve serve = ext && ext->Serve ? *ext->Serve : norvpkg::Serve{};
    // The slot counts from the array's first element, whatever its lower bound.
    auto element = [&](const std::string& name) {
      // Example: the request array is declared [1..4] and the link's Slot is 0, so this gives
      // "name[1]". A missing or non-array variable keeps lo at 0, so Slot 2 gives "name[2]" and
      // the lookup below decides.
      int64_t lo = 0;
      if (const st::Var* v = xl.Var(name); v != nullptr && v->Type->Kind == st::TypeKind::Array) {
        lo = v->Type->Lo;
      }
      return Sprintf("%s[%d]", name, lo + cl.Slot);
    };
    auto fail = [&](base::Error e) {
      return Fail(Errorf("system %s, %s: %w", sys.Inst.ID, c.Inst.ID, e));
    };
    auto out = lookup(fb, cl.Port->Out, st::Section::Output, "comm");
    if (!out) return fail(out.error());
    auto inp = lookup(fb, cl.Port->In, st::Section::Input, "comm");
    if (!inp) return fail(inp.error());
    auto req = lookup(xl, element(serve.Req), st::Section::Input, "comm");
    if (!req) return fail(req.error());
    auto order = lookup(xl, element(serve.Order), st::Section::Output, "comm");
    if (!order) return fail(order.error());
    // Both directions must match, or the later cell copies would mix up members.
    if (!st::SameLayout(*req, *out) || !st::SameLayout(*inp, *order)) {
      return Fail(Sprintf("system %s, %s: comm struct layouts differ", sys.Inst.ID, c.Inst.ID));
    }
    x.comm.push_back(commLink{cl.Sys, cl.Comp, *out, *inp, *req, *order});
  }
  return {};
}

// Each call overwrites fault_. The log stops growing at kMaxLog, but the fault is still stored and
// returned.
base::Error Sim::xfault(const std::string& id, const base::Error& e) {
  fault_ = Errorf("scan %d, external logic of %s: %w", scan_, id, e);
  if (log_.size() < kMaxLog) log_.push_back(Event{scan_, "fault", id, 0, 0, e.Message()});
  return *fault_;
}

// Order within a scan: every component's external segment runs in plan order; for each, the input
// ops are applied, the logic is called, then the output ops. After all components, the commIn runs
// are copied, then every system is called, then the commOut runs are copied. The first failing
// call ends the phase at once, so later segments, systems and copies do not run in that scan.
base::Status Sim::externalPhase() {
  plant::State& st = plant_->St;
  const plan& pl = x_->plan;
  const slotOp* ops = pl.xOps.data();
  const size_t n = pl.xl.size();
  for (size_t k = 0; k < n; k++) {
    const xlSeg& g = pl.xl[k];
    // Prefetching kAhead segments ahead only warms memory; the bounds test keeps a from reading
    // past the plan.
    if (pl.ahead && k + kAhead < n) {
      const xlSeg& a = pl.xl[k + kAhead];
      prefetchInst(a.fb, a.c);
      prefetchRows(st.Sen[a.comp], st.Act[a.comp], ops_[a.comp]);
    }
    // The rows are built from this component's sensor, actuator and operator states, before its
    // logic runs.
    const rows r = rowsOf(st.Sen[g.comp], st.Act[g.comp], ops_[g.comp], false, nullptr);
    st::Mem& m = g.fb->Mem;
    // One segment's ops are contiguous in xOps: [in, inEnd) feed the logic before the call and
    // [inEnd, end) take its results after.
    applyOps(ops + g.in, ops + g.inEnd, g.c, m, r);
    if (auto c = callTimed(*g.fb, &StepTimes::ExternalST); !c) {
      return base::Fail(xfault(built_->Comps[g.comp].Inst.ID, c.error()));
    }
    applyOps(ops + g.inEnd, ops + g.end, g.c, m, r);
  }
  // These checks run only when assertions are enabled.
  assert(bound(pl.commIn.data(), pl.commIn.data() + pl.commIn.size(), pl.commInSites.data()));
  assert(bound(pl.commOut.data(), pl.commOut.data() + pl.commOut.size(), pl.commOutSites.data()));
  for (const cellRun& r : pl.commIn) copyRun(r);
  for (size_t k = 0; k < pl.systems.size(); k++) {
    // pl.systems[k] matches built_->Systems[k], which names the system in the fault.
    if (auto c = callTimed(*pl.systems[k], &StepTimes::ExternalST); !c) {
      return base::Fail(xfault(built_->Systems[k].Inst.ID, c.error()));
    }
  }
  for (const cellRun& r : pl.commOut) copyRun(r);
  return {};
}

}  // namespace norv::sim
