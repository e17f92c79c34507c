// Construction of a simulator: instances, parameters, the bindings of the physical model, the
// plant records, port wires, and the cold start.
#include <algorithm>
#include <cassert>
#include <utility>

#include "base/format.h"
#include "base/hash.h"
#include "norvpkg/manifest.h"
#include "sim/bind.h"
#include "sim/sim.h"
#include "sim/sim_impl.h"

namespace norv::sim {

using base::Errorf;
using base::Fail;
using base::Sprintf;

// Any Lookup failure returns as is. A resolved path with no top-level variable fails with the same
// section message as one in the wrong section.
base::Result<st::Ref> lookup(const st::FBType& fb, std::string_view path, st::Section section,
                             std::string_view word) {
  auto r = fb.Lookup(path);
  if (!r) return r;
  if (r->Var == nullptr || r->Section() != section) {
    return Fail(Sprintf("%s %s is not in the expected section", word, path));
  }
  return r;
}

base::Status setParams(st::Instance& in, std::span<const layout::ParamValue> values) {
  for (const layout::ParamValue& p : values) {
    auto r = lookup(*in.Type, p.Var, st::Section::Input, "parameter");
    if (!r) return Fail(std::move(r.error()));
    // The BOOL branch needs both the IsBool mark and a scalar target of slot B; a bool-marked
    // value for any other variable goes through SetNumber. The loop stops at the first error, with
    // earlier values already written.
    if (p.IsBool && r->Type->IsScalar() && r->Type->Slot() == iec::Slot::B) {
      in.Mem.SetBool(*r, p.Value != 0);
      continue;
    }
    if (auto s = in.Mem.SetNumber(*r, p.Value); !s) {
      return Fail(Errorf("parameter %s: %w", p.Var, s.error()));
    }
  }
  return {};
}

namespace {

// Orders forced readings by (component, slot).
bool before(const forced& f, std::pair<int, int> key) { return std::pair{f.comp, f.slot} < key; }

// Any kind other than zone, photoEye and idScanner, including an empty one, becomes a port eye.
plant::EyeKind eyeKind(std::string_view kind) {
  if (kind == "zone") return plant::kZone;
  if (kind == "photoEye") return plant::kPhotoEye;
  if (kind == "idScanner") return plant::kIDScanner;
  return plant::kPortEye;
}

}  // namespace

// newInst: the component's instance with its parameters, and the image to reset it to.
base::Status SimBuilder::newInst(const layout::Comp& c, inst& in) {
  const norvpkg::Compiled& pkg = *c.Pkg;
  // The later binding and wiring steps dereference the package's function block, so its absence is
  // rejected here first.
  if (pkg.FB == nullptr) return Fail(Sprintf("package %s has no function block", pkg.Pkg->Name));
  in.fb = std::make_shared<st::Instance>(st::NewInstance(*pkg.FB));
  in.noCtl = !pkg.Pkg->Control.has_value();
  // Packages without a control block get XParams instead of Params.
  if (auto st = setParams(*in.fb, in.noCtl ? c.XParams : c.Params); !st) return st;
  // The reset image is cloned after the parameters are written, so Reset brings the parameter
  // values back.
  in.init = std::make_shared<const st::Mem>(in.fb->Mem.Clone());
  return {};
}

// bindActuators: one slot per distinct binding text, in the walk order lanes (drive, then
// pusher), surfaces, blades, loaders, removers. The first error is kept and returned after
// the walk.
base::Status SimBuilder::bindActuators(const layout::Comp& c, inst& in, plant::Comp& pc) {
  const norvpkg::Compiled& pkg = *c.Pkg;
  std::optional<base::Error> first;
  // An empty binding means no actuator (-1). XL bindings are looked up in the external logic's
  // block and always count as XL-driven; others are XL-driven only when the package has no control
  // block.
  auto slot = [&](const std::string& binding) -> int {
    if (binding.empty()) return -1;
    for (size_t j = 0; j < in.actNames.size(); j++) {
      if (in.actNames[j] == binding) return static_cast<int>(j);
    }
    auto [is_xl, rest] = norvpkg::IsXL(binding);
    const st::FBType* fb = pkg.FB;
    bool driven_by_xl = in.noCtl;
    std::string_view path = binding;
    if (is_xl) {
      if (pkg.XL == nullptr) {
        // 0 is returned for the failed slot so the walk goes on; the call fails below, so the
        // records built with it go unused.
        if (!first) first = base::Error(Sprintf("actuator %s: no external logic", binding));
        return 0;
      }
      fb = pkg.XL;
      driven_by_xl = true;
      path = rest;
    }
    auto r = lookup(*fb, path, st::Section::Output, "actuator");
    if (!r) {
      if (!first) first = std::move(r.error());
      return 0;
    }
    in.acts.push_back(*r);
    in.actXL.push_back(driven_by_xl ? 1 : 0);
    in.actNames.push_back(binding);
    return static_cast<int>(in.acts.size() - 1);
  };
  const layout::Model& m = c.Model;
  for (const layout::Lane& l : m.Lanes) {
    // The drive binding gets a slot even on a divert lane, and before the pusher's, which fixes
    // the numbering. A divert lane points at its pusher, a merge lane at its drive.
    int drive = slot(l.DriveBy);
    int push = l.Divert ? slot(l.PushBy) : -1;
    pc.Lanes.push_back(plant::Lane{l.Divert ? plant::kDivert : plant::kMerge, l.At, l.Len, l.Tol,
                                   l.Divert ? push : drive});
  }
  for (const layout::Surface& sf : m.Surfaces) {
    pc.Surfaces.push_back(plant::Surface{sf.Lo, sf.Hi, slot(sf.DriveBy)});
  }
  for (const layout::Blade& bl : m.Blades) {
    pc.Blades.push_back(plant::Blade{bl.At, slot(bl.RaisedBy)});
  }
  for (const layout::Loader& ld : m.Loaders) {
    int a = slot(ld.SpawnOn);
    pc.Loaders.push_back(
        plant::Loader{ld.At, a, 0, ld.Length > 0 ? ld.Length : b.Load.Length, b.Load.Width});
  }
  for (const layout::Remover& rm : m.Removers) {
    pc.Removers.push_back(plant::Remover{rm.At, slot(rm.RemoveOn)});
  }
  if (first) return Fail(std::move(*first));
  // ctlActs lists, in slot order, the slots the control block drives; it is filled only once every
  // binding succeeded.
  for (size_t j = 0; j < in.acts.size(); j++) {
    if (!in.actXL[j]) in.ctlActs.push_back(static_cast<int>(j));
  }
  return {};
}

// bindInputs: sensors and operator devices read by the control block, the plant's eyes,
// then the external-logic slots.
base::Status SimBuilder::bindInputs(const layout::Comp& c, inst& in, plant::Comp& pc) {
  const layout::Model& m = c.Model;
  const st::FBType& fb = *c.Pkg->FB;
  for (size_t k = 0; k < m.Sensors.size(); k++) {
    const layout::Sensor& sn = m.Sensors[k];
    sensorRef sr;
    sr.scanner = sn.Kind == "idScanner";
    // A sensor bound to the external logic, or one on a package without a control block, keeps a
    // ref with a null Var; IO reports such slots as empty names.
    if (!norvpkg::IsXL(sn.Input).first && !in.noCtl) {
      auto r = lookup(fb, sn.Input, st::Section::Input, "sensor");
      if (!r) return Fail(std::move(r.error()));
      sr.ref = *r;
    }
    plant::EyeKind kind = eyeKind(sn.Kind);
    // The eye's last field is the sensor index k, so plant eyes and in.sens share numbering; only
    // zone eyes keep an end position.
    pc.Eyes.push_back(
        plant::Eye{kind, sn.At, kind == plant::kZone ? sn.To : 0, sn.Lane, static_cast<int>(k)});
    in.sens.push_back(sr);
  }
  for (const layout::Operator& op : m.Operators) {
    opRef orf;
    orf.kind = op.Kind;
    orf.lineReset = op.Kind == "lineReset";
    if (!norvpkg::IsXL(op.Input).first && !in.noCtl) {
      auto r = lookup(fb, op.Input, st::Section::Input, "operator device");
      if (!r) return Fail(std::move(r.error()));
      orf.ref = *r;
    }
    in.ops.push_back(std::move(orf));
  }
  return bindXInputs(c, in);
}

// targets: where loads leave and enter each lane, from the component's links in link order
// (a later link overwrites an earlier one; the build links every port at most once).
void SimBuilder::targets(int i, plant::Comp& pc) {
  const layout::Comp& c = b.Comps[static_cast<size_t>(i)];
  size_t n = c.Model.Lanes.size();
  // Entry k for k in 1..n stands for Model.Lanes[k-1], and entry 0 for ports on lane 0. Target{-1,
  // 0} marks an end with no link, and at() skips ports whose lane is out of range.
  pc.Out.assign(n + 1, plant::Target{-1, 0});
  pc.In.assign(n + 1, plant::Target{-1, 0});
  auto at = [&](std::vector<plant::Target>& v, int lane) -> plant::Target* {
    if (lane < 0 || static_cast<size_t>(lane) >= v.size()) return nullptr;
    return &v[static_cast<size_t>(lane)];
  };
  // The links through the component's ports, in the order they were made. A later link
  // overwrites an earlier one on the same lane end. The build links each port once, so for a
  // port this and the wires' link look-up name the same link.
  std::vector<int> links;
  for (const auto* ports : {&c.Out, &c.In}) {
    for (const layout::PortRef& p : *ports) {
      if (p.Link >= 0) links.push_back(p.Link);
    }
  }
  // Sorting puts the link indices back in creation order. A link with both ends on this component
  // is collected twice, which only repeats the same writes.
  std::sort(links.begin(), links.end());
  for (int k : links) {
    const layout::Link& l = b.Links[static_cast<size_t>(k)];
    const layout::PortRef& out =
        b.Comps[static_cast<size_t>(l.From)].Out[static_cast<size_t>(l.FromPort)];
    const layout::PortRef& inp =
        b.Comps[static_cast<size_t>(l.To)].In[static_cast<size_t>(l.ToPort)];
    // A link between two ports of this same component updates both its Out and In tables.
    if (l.From == i) {
      if (plant::Target* t = at(pc.Out, out.Lane)) *t = plant::Target{l.To, inp.Lane};
    }
    if (l.To == i) {
      if (plant::Target* t = at(pc.In, inp.Lane)) *t = plant::Target{l.From, out.Lane};
    }
  }
  const layout::Model& m = c.Model;
  // Each non-divert lane's exit copies entry 0. For example, with lanes {divert, merge}, Out[2]
  // becomes Out[0] while Out[1] keeps its own link.
  for (size_t k = 1; k <= n; k++) {
    if (!m.Lanes[k - 1].Divert) pc.Out[k] = pc.Out[0];
  }
}

base::Status SimBuilder::buildComp(int i, plant::Comp& pc) {
  const layout::Comp& c = b.Comps[static_cast<size_t>(i)];
  inst& in = x.insts[static_cast<size_t>(i)];
  // newInst comes first because the binding steps read in.noCtl and the instance it fills. NAct
  // and NSen are read only after all binding has appended to acts and sens.
  if (auto st = newInst(c, in); !st) return st;
  pc.L = c.Model.Length;
  pc.Speed = c.Model.Speed;
  if (auto st = bindExternal(c, in); !st) return st;
  if (auto st = bindActuators(c, in, pc); !st) return st;
  if (auto st = bindInputs(c, in, pc); !st) return st;
  pc.NAct = static_cast<int>(in.acts.size());
  pc.NSen = static_cast<int>(in.sens.size());
  targets(i, pc);
  return {};
}

// One wire into component j: its variable (VAR_INPUT) fed from the neighbour k's (VAR_OUTPUT).
base::Status SimBuilder::wireStep(int j, const std::string& var, int k, const std::string& nvar) {
  const layout::Comp& c = b.Comps[static_cast<size_t>(j)];
  // The destination is looked up even for an unlinked port (k < 0), so every port variable must
  // exist in VAR_INPUT. Only after that does the unlinked case return, with no wire stored.
  auto dst = lookup(*c.Pkg->FB, var, st::Section::Input, "port");
  if (!dst) return Fail(std::move(dst.error()));
  if (k < 0) return {};
  const layout::Comp& nc = b.Comps[static_cast<size_t>(k)];
  auto src = lookup(*nc.Pkg->FB, nvar, st::Section::Output, "port");
  if (!src) return Fail(std::move(src.error()));
  // Both ends must share a layout before the wire is stored on component j, with k as its source.
  if (!st::SameLayout(*dst, *src)) {
    return Fail(Sprintf("port %s: struct layouts differ from %s", var, nvar));
  }
  x.insts[static_cast<size_t>(j)].wires.push_back(wire{*dst, *src, k});
  return {};
}

base::Status SimBuilder::buildWires(int j) {
  const layout::Comp& c = b.Comps[static_cast<size_t>(j)];
  // Each in-port's DownVar is fed from the linked upstream out-port's DownVar. The loop below
  // feeds each out-port's UpVar from the downstream in-port's UpVar.
  for (size_t p = 0; p < c.In.size(); p++) {
    const layout::Link* l = b.InLink(j, static_cast<int>(p));
    if (l == nullptr) {
      if (auto st = wireStep(j, c.In[p].DownVar(), -1, ""); !st) return st;
      continue;
    }
    const layout::PortRef& from =
        b.Comps[static_cast<size_t>(l->From)].Out[static_cast<size_t>(l->FromPort)];
    if (auto st = wireStep(j, c.In[p].DownVar(), l->From, from.DownVar()); !st) return st;
  }
  for (size_t p = 0; p < c.Out.size(); p++) {
    const layout::Link* l = b.OutLink(j, static_cast<int>(p));
    if (l == nullptr) {
      if (auto st = wireStep(j, c.Out[p].UpVar(), -1, ""); !st) return st;
      continue;
    }
    const layout::PortRef& to =
        b.Comps[static_cast<size_t>(l->To)].In[static_cast<size_t>(l->ToPort)];
    if (auto st = wireStep(j, c.Out[p].UpVar(), l->To, to.UpVar()); !st) return st;
  }
  return {};
}

// bindEvents: the watched monitor events of every component's control block.
base::Status SimBuilder::bindEvents() {
  // Events are rebuilt per component. Each event variable is looked up without a section check,
  // and On equal to "rise" sets the flag while any other text clears it.
  x.events.assign(b.Comps.size(), {});
  for (size_t i = 0; i < b.Comps.size(); i++) {
    const auto& mon = b.Comps[i].Pkg->Pkg->Monitor;
    if (!mon) continue;
    for (const norvpkg::Event& e : mon->Events) {
      auto r = b.Comps[i].Pkg->FB->Lookup(e.Var);
      if (!r) return Fail(std::move(r.error()));
      x.events[i].push_back(eventRef{*r, e.Name, e.On == "rise"});
    }
  }
  return {};
}

Sim::Sim(std::shared_ptr<const layout::Built> built)
    : built_(std::move(built)), ex_(st::NewExec()), x_(std::make_unique<Impl>()) {
  ex_.CycleMS = kCycleMS;
  ex_.Budget = kBudget;
}

Sim::~Sim() = default;

base::Result<std::unique_ptr<Sim>> Sim::New(std::shared_ptr<const layout::Built> built) {
  if (built == nullptr) return Fail("no built line");
  std::unique_ptr<Sim> s(new Sim(std::move(built)));
  const layout::Built& b = *s->built_;
  SimBuilder sb{*s, *s->x_, b};
  // Stages run in a fixed order: components, wires, systems, the plant from the component records,
  // events, then the plan. Component and wire errors are prefixed with the instance ID; later ones
  // are not.
  size_t n = b.Comps.size();
  s->x_->insts.resize(n);
  std::vector<plant::Comp> pcs(n);
  for (size_t i = 0; i < n; i++) {
    if (auto st = sb.buildComp(static_cast<int>(i), pcs[i]); !st) {
      return Fail(Errorf("instance %s: %w", b.Comps[i].Inst.ID, st.error()));
    }
  }
  for (size_t j = 0; j < n; j++) {
    if (auto st = sb.buildWires(static_cast<int>(j)); !st) {
      return Fail(Errorf("instance %s: %w", b.Comps[j].Inst.ID, st.error()));
    }
  }
  if (auto st = sb.buildSystems(); !st) return Fail(std::move(st.error()));
  // pcs is moved into the plant and not used after this.
  auto p = plant::New(std::move(pcs));
  if (!p) return Fail(std::move(p.error()));
  s->plant_.emplace(std::move(*p));
  if (auto st = sb.bindEvents(); !st) return Fail(std::move(st.error()));
  sb.makePlan();
  s->ops_.resize(n);
  s->aboard_.assign(n, 0);
  s->log_.reserve(kMaxLog);
  // Reset brings the new simulator to the same cold-start state a later Reset gives.
  s->Reset();
  return s;
}

void Sim::Reset() {
  plant_->Reset();
  scan_ = 0;
  t_ = 0;
  fp_ = base::Fnv64a::kBasis;
  fault_.reset();
  log_.clear();
  x_->forces.clear();
  size_t n = built_->Comps.size();
  // The usage vectors are zeroed in place when they already hold one entry per component;
  // otherwise they are rebuilt.
  if (use_.Driven.size() == n && use_.Stalled.size() == n) {
    std::fill(use_.Driven.begin(), use_.Driven.end(), 0);
    std::fill(use_.Stalled.begin(), use_.Stalled.end(), 0);
  } else {
    use_ = newUsage(n);
  }
  for (size_t i = 0; i < n; i++) {
    const auto& opsm = built_->Comps[i].Model.Operators;
    ops_[i].resize(opsm.size());
    // Operator devices start from the layout's Initial flags, as 1 or 0.
    for (size_t j = 0; j < opsm.size(); j++) ops_[i][j] = opsm[j].Initial ? 1 : 0;
  }
  // Memory is overwritten in place when the lengths match and replaced by a clone otherwise.
  auto restore = [](st::Instance& in, const st::Mem& image) {
    if (in.Mem.Len() == image.Len()) {
      in.Mem.resetTo(image);
    } else {
      in.Mem = image.Clone();
    }
  };
  for (sysInst& si : x_->sys) restore(*si.x.fb, *si.x.init);
  for (inst& in : x_->insts) {
    restore(*in.fb, *in.init);
    // The external-logic instance is restored separately only when it is not the control instance
    // itself, so no instance is restored twice.
    if (in.x != nullptr && in.x->fb != in.fb) restore(*in.x->fb, *in.x->init);
  }
  // bindPlan and syncEvents are called only after every memory image is back in place.
  bindPlan(x_->plan);
  syncEvents();
}

IONames Sim::IO(int i) const {
  const inst& in = x_->insts[static_cast<size_t>(i)];
  const layout::Model& m = built_->Comps[static_cast<size_t>(i)].Model;
  IONames io;
  for (size_t k = 0; k < in.sens.size(); k++) {
    // Unbound sensors and operators, and actuators driven by external logic, show as empty names,
    // keeping one entry per slot.
    io.Sensors.push_back(in.sens[k].ref.Var != nullptr ? m.Sensors[k].Input : std::string());
  }
  for (size_t j = 0; j < in.acts.size(); j++) {
    io.Actuators.push_back(in.actXL[j] ? std::string() : in.actNames[j]);
  }
  for (size_t j = 0; j < in.ops.size(); j++) {
    io.Operators.push_back(in.ops[j].ref.Var != nullptr ? m.Operators[j].Input : std::string());
  }
  return io;
}

const st::Instance& Sim::Instance(int i) const { return *x_->insts[static_cast<size_t>(i)].fb; }

const st::Instance* Sim::XLInstance(int i) const {
  const inst& in = x_->insts[static_cast<size_t>(i)];
  // Null when the component has no external-logic instance.
  return in.x != nullptr ? in.x->fb.get() : nullptr;
}

bool Sim::NoCtl(int i) const { return x_->insts[static_cast<size_t>(i)].noCtl; }

void Sim::ForceSensor(int comp, int slot, int64_t v) {
  const std::vector<plant::Comp>& comps = plant_->Comps();
  // Bounds come from the plant's records, so slot must be below that component's NSen.
  if (comp < 0 || static_cast<size_t>(comp) >= comps.size() || slot < 0 ||
      slot >= comps[static_cast<size_t>(comp)].NSen) {
    return;  // no such slot: nothing to force
  }
  std::vector<forced>& fs = x_->forces;
  // forces stays sorted by (comp, slot) for this binary search. A repeated force overwrites the
  // value, and a new one is inserted in order.
  auto at = std::lower_bound(fs.begin(), fs.end(), std::pair{comp, slot}, before);
  if (at != fs.end() && at->comp == comp && at->slot == slot) {
    at->v = v;
  } else {
    fs.insert(at, forced{comp, slot, v});
  }
}

void Sim::ReleaseSensor(int comp, int slot) {
  std::vector<forced>& fs = x_->forces;
  auto at = std::lower_bound(fs.begin(), fs.end(), std::pair{comp, slot}, before);
  // Releasing a slot that was never forced does nothing; only an exact match is erased, so no
  // bounds check is needed.
  if (at != fs.end() && at->comp == comp && at->slot == slot) fs.erase(at);
}

}  // namespace norv::sim
