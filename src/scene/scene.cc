/*
 * Builds the Scene the view reads, from a simulator and the layout it was built from. Build walks
 * the components in index order, and Builder::Comp turns each one into an Inst. An Inst holds the
 * pose, sensor and blade devices, ports, operators and device references, plus running offsets
 * into the sensor, actuator and style bit strings. Shape evaluation is cached by package, mirror
 * side and physical values, and identical part lists share one group. Links, the run order, the
 * load view and the bounds follow, with the bounds last.
 */
#include "scene/scene.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/json_write.h"
#include "layout/designation.h"
#include "scene/shape.h"

namespace norv::scene {

using base::Errorf;
using base::Fail;

namespace {

// The distance of the beam of a main-path sensor beyond the conveyor's edge.
constexpr double kBeamMargin = 60;

// The type text of a binding's base variable in the control block (an array's element
// type); "" when the block has none of that name.
std::string TypeOf(const norvpkg::Compiled& pkg, std::string_view binding) {
  // Returns "" when the package has no control block, so callers get a type text or an empty
  // string without a null check.
  if (pkg.FB == nullptr) return "";
  auto [name, index] = norvpkg::SplitBinding(binding);
  const st::Var* v = pkg.FB->Var(name);
  if (v == nullptr || v->Type == nullptr) return "";
  const st::Type* t = v->Type;
  if (t->Kind == st::TypeKind::Array && t->Of != nullptr) t = t->Of;
  return t->String();
}

// 1 + a decimal index of the binding, else 0.
int64_t RepOf(std::string_view binding) {
  // Only an index made entirely of decimal digits counts: the index text "3" gives 4. A negative,
  // non-numeric or partly parsed index gives 0. INT64_MAX is refused so that n + 1 cannot
  // overflow.
  auto [name, index] = norvpkg::SplitBinding(binding);
  if (index.empty()) return 0;
  int64_t n = 0;
  auto r = std::from_chars(index.data(), index.data() + index.size(), n);
  if (r.ec != std::errc() || r.ptr != index.data() + index.size() || n < 0 ||
      n == std::numeric_limits<int64_t>::max()) {
    return 0;
  }
  return n + 1;
}

// What a component's shapes give: its conveying height, its group of parts and its style
// bindings. It depends only on the package, the mirror side and the physical values (the
// model is expanded from those), so components alike in these three share one evaluation.
struct Look {
  double conveyZ = 750;
  int group = 0;
  std::vector<std::string> binds;
  std::vector<styRef> refs;
};

// phys is compared by value in LookLess, so components whose physical maps are separate objects
// but equal still share one cache entry.
struct LookKey {
  const norvpkg::Compiled* pkg = nullptr;
  bool flip = false;
  const layout::PhysMap* phys = nullptr;  // the first component's, which the Built keeps
};
struct LookLess {
  bool operator()(const LookKey& a, const LookKey& b) const {
    if (a.pkg != b.pkg) return std::less<>()(a.pkg, b.pkg);
    if (a.flip != b.flip) return a.flip < b.flip;
    return *a.phys < *b.phys;
  }
};

// Keeps state across calls: groups_ maps a group key to its index in Scene::Groups, and looks_
// caches evaluated looks. Comp runs once per component in index order, because offsets accumulate;
// Bounds needs the finished instances.
class Builder {
 public:
  Builder(const sim::Sim& s, Scene& sc) : s_(s), b_(s.B()), sc_(sc) {}

  base::Status Comp(int i);
  base::Status Load();
  void Bounds();

 private:
  void devices(const layout::Comp& c, const sim::IONames& io, Inst& in);
  base::Result<Look> look(const layout::Comp& c);

  const sim::Sim& s_;
  const layout::Built& b_;
  Scene& sc_;
  std::map<std::string, int, std::less<>> groups_;
  std::map<LookKey, Look, LookLess> looks_;
};

base::Result<Look> Builder::look(const layout::Comp& c) {
  const norvpkg::Compiled& pkg = *c.Pkg;
  const norvpkg::Package& man = *pkg.Pkg;
  Look out;
  // Phys already holds loadLength, loadWidth and pathLength.
  const layout::PhysMap& env = c.Phys;
  // The conveying height is an expression over the physical values; if it fails to evaluate, the
  // whole look fails.
  if (man.Shapes && man.Shapes->ConveyZ) {
    auto z = EvalF(*man.Shapes->ConveyZ, env);
    if (!z) return Fail(std::move(z.error()));
    out.conveyZ = *z;
  }

  // A flipped component passes −1 as the mirror sign to the evaluator.
  Evaluator ev(&c.Model, env, c.Inst.Flip ? -1 : 1);
  std::vector<Part> parts;
  if (man.Shapes && man.Shapes->Shapes3D) {
    const auto& shapes = *man.Shapes->Shapes3D;
    for (size_t j = 0; j < shapes.size(); j++) {
      auto ps = ev.Shape(shapes[j]);
      if (!ps) return Fail(Errorf("shape %d: %w", j, ps.error()));
      for (Part& p : *ps) parts.push_back(std::move(p));
    }
  }

  // The evaluator collects the style bindings it met while evaluating the shapes. A binding that
  // IsXL marks is looked up in the XL block with its prefix stripped; any other binding is looked
  // up in the control block.
  for (const std::string& bind : ev.Binds()) {
    auto [xl, rest] = norvpkg::IsXL(bind);
    const st::FBType* fb = xl ? pkg.XL : pkg.FB;
    if (fb == nullptr) return Fail(Errorf("style %s: no FB", bind));
    auto r = fb->Lookup(xl ? rest : std::string_view(bind));
    if (!r) return Fail(Errorf("style %s: %w", bind, r.error()));
    // A style bit is read as a BOOL cell: anything else would read a cell of another class.
    if (r->Type == nullptr || r->Type->Kind != st::TypeKind::Elementary ||
        r->Type->Elem != iec::Kind::BOOL) {
      return Fail(Errorf("style %s: not a BOOL", bind));
    }
    // refs and binds stay parallel: entry k of each describes the same style bit.
    out.refs.push_back(styRef{*r, xl});
    out.binds.push_back(bind);
  }

  // The group: package name and the exact text of the part list.
  auto text = base::json::Encode(parts, base::json::kCompact);
  if (!text) return Fail(std::move(text.error()));
  std::string key = man.Name + '\n' + *text;
  auto g = groups_.find(key);
  // A new key takes the next group index, the group count before the push, and keeps this
  // component's type and parts. For a known key, the parts just made are dropped.
  if (g == groups_.end()) {
    g = groups_.emplace(std::move(key), static_cast<int>(sc_.Groups.size())).first;
    sc_.Groups.push_back(Group{c.Inst.Type, std::move(parts)});
  }
  out.group = g->second;
  return out;
}

base::Status Builder::Comp(int i) {
  const layout::Comp& c = b_.Comps[static_cast<size_t>(i)];
  const norvpkg::Compiled& pkg = *c.Pkg;
  const norvpkg::Package& man = *pkg.Pkg;
  const layout::Model& m = c.Model;

  Inst in;
  in.ID = c.Inst.ID;
  in.Type = c.Inst.Type;
  in.Pkg = man.Name;
  in.X = c.Inst.X;
  in.Y = c.Inst.Y;
  in.Rot = c.Inst.Rot;
  in.Flip = c.Inst.Flip;
  in.Length = m.Length;
  // Offsets are the totals before this component: if the first component has 3 sensors, the second
  // starts its sensor bits at 3.
  in.Sen = sc_.SenN;
  in.Act = sc_.ActN;
  in.Sty = sc_.StyN;
  if (man.Palette) {
    in.Label = man.Palette->Label;
    in.Color = man.Palette->Color;
  }
  if (man.Physical && man.Physical->Params) {
    for (const norvpkg::PhysParam& p : *man.Physical->Params) {
      if (p.Name == "length") in.Resizable = true;
    }
  }
  in.Flippable = m.Arc || !m.Lanes.empty();

  // Later components with the same package, side and physical values reuse the first look,
  // including its group.
  const LookKey lk{&pkg, c.Inst.Flip, &c.Phys};
  auto seen = looks_.find(lk);
  if (seen == looks_.end()) {
    base::Result<Look> made = look(c);
    if (!made) return Fail(std::move(made.error()));
    seen = looks_.emplace(lk, std::move(*made)).first;
  }
  const Look& lo = seen->second;
  in.ConveyZ = lo.conveyZ;
  in.Binds = lo.binds;

  sim::IONames io = s_.IO(i);
  in.ActNames = io.Actuators;

  // Sensors and blades, in the instance frame.
  double beam = -(m.Width / 2 + kBeamMargin);
  for (size_t k = 0; k < m.Sensors.size(); k++) {
    const layout::Sensor& sn = m.Sensors[k];
    Device d;
    d.Kind = sn.Kind;
    d.Slot = static_cast<int>(k);
    d.Var = sn.Input;
    // For lane numbers 1..lanes, the sensor sits at the lane's At, offset across by Side × Len and
    // facing across. Any other number places it on the main path.
    if (sn.Lane >= 1 && static_cast<size_t>(sn.Lane) <= m.Lanes.size()) {
      const layout::Lane& l = m.Lanes[static_cast<size_t>(sn.Lane) - 1];
      d.X = Tenth(l.At);
      d.Y = Tenth(l.Side * l.Len);
      d.Yaw = l.Side * 90;
    } else {
      layout::PathPose p = FrameAt(m, sn.At, beam);
      d.X = p.X;
      d.Y = p.Y;
      d.Yaw = p.H;
      d.Reach = Tenth(m.Width + 2 * kBeamMargin);
    }
    in.Sensors.push_back(std::move(d));
  }
  for (const layout::Blade& bl : m.Blades) {
    Device d;
    d.Kind = "blade";
    layout::PathPose p = FrameAt(m, bl.At, 0);
    d.X = p.X;
    d.Y = p.Y;
    d.Yaw = p.H;
    d.Var = bl.RaisedBy;
    d.Slot = -1;
    // The slot is the index of the actuator named by RaisedBy (the last match if names repeat), or
    // −1 when no actuator has that name.
    for (size_t k = 0; k < in.ActNames.size(); k++) {
      if (in.ActNames[k] == bl.RaisedBy) d.Slot = static_cast<int>(k);
    }
    d.Reach = Tenth(m.Width);
    in.Blades.push_back(std::move(d));
  }

  // The instance is stored before devices and ports fill it in. devices reads its Sensors and
  // Binds, and at stays valid until the next push into Instances.
  sc_.Instances.push_back(std::move(in));
  Inst& at = sc_.Instances.back();
  devices(c, io, at);

  auto add_port = [&](const layout::PortRef& p) {
    at.Ports.push_back(PortView{p.Port->ID, p.Port->Dir, p.Type, p.Elem, p.X, p.Y, p.H, p.Linked});
  };
  for (const layout::PortRef& p : c.In) add_port(p);
  for (const layout::PortRef& p : c.Out) add_port(p);
  for (size_t k = 0; k < m.Operators.size(); k++) {
    const layout::Operator& o = m.Operators[k];
    at.Ops.push_back(OpView{static_cast<int>(k), o.Kind, o.Label, o.Input, o.Initial});
  }

  // Offsets of later instances follow these counts: they must be the simulator's slots.
  const plant::Comp& pc = s_.P().Comps()[static_cast<size_t>(i)];
  if (static_cast<int>(io.Sensors.size()) != pc.NSen ||
      static_cast<int>(io.Actuators.size()) != pc.NAct) {
    return Fail(Errorf("%d sensor and %d actuator bindings for %d and %d slots", io.Sensors.size(),
                       io.Actuators.size(), pc.NSen, pc.NAct));
  }
  sc_.SenN += static_cast<int>(io.Sensors.size());
  sc_.ActN += static_cast<int>(io.Actuators.size());
  sc_.StyN += static_cast<int>(lo.refs.size());
  at.Group = lo.group;
  // binds and conv get one entry per instance, so their indexes match Instances.
  sc_.binds.push_back(lo.refs);
  sc_.conv.push_back(at.ConveyZ);
  return {};
}

void Builder::devices(const layout::Comp& c, const sim::IONames& io, Inst& in) {
  in.Designation = layout::Designation(c);
  for (Device& d : in.Sensors) {
    layout::DeviceRef r = layout::RefOf(c, d.Var);
    if (!r.ok) continue;
    d.Ref = r.code;
    d.Name = r.label;
  }
  std::set<std::string, std::less<>> seen;
  // Each binding is listed once, under the first source that offers it, in the order sensors,
  // actuators, operator inputs, style bits. A binding that RefOf cannot resolve is not marked as
  // seen and adds no entry.
  auto offer = [&](const std::string& binding, const char* src, int idx, bool tagged) {
    if (binding.empty() || seen.contains(binding)) return;
    layout::DeviceRef r = layout::RefOf(c, binding);
    if (!r.ok) return;
    seen.insert(binding);
    DevView d;
    d.Ref = r.code;
    d.Code = r.ref;
    d.Label = r.label;
    d.Shape = r.shape;
    if (tagged) d.Tag = r.tag;
    d.Var = binding;
    // The instance's block variable path: ID ST1 and binding bRun give fbST1.bRun.
    d.FBVar = "fb" + c.Inst.ID + "." + binding;
    d.Src = src;
    d.Idx = idx;
    d.Type = TypeOf(*c.Pkg, binding);
    d.Rep = RepOf(binding);
    in.Devices.push_back(std::move(d));
  };
  for (size_t k = 0; k < io.Sensors.size(); k++)
    offer(io.Sensors[k], "sen", static_cast<int>(k), true);
  for (size_t k = 0; k < io.Actuators.size(); k++) {
    offer(io.Actuators[k], "act", static_cast<int>(k), true);
  }
  for (const layout::Operator& o : c.Model.Operators) offer(o.Input, "", 0, true);
  for (size_t k = 0; k < in.Binds.size(); k++)
    offer(in.Binds[k], "sty", static_cast<int>(k), false);
}

base::Status Builder::Load() {
  const layout::LoadType& lt = b_.Load;
  LoadView& v = sc_.Load;
  v.Length = lt.Length;
  v.Width = lt.Width;
  // Height comes only from an explicit height parameter; otherwise v keeps its default.
  if (auto h = lt.Params.find("height"); h != lt.Params.end()) v.Height = h->second;
  // A load type without a package gets only its dimensions. One without 3D shapes also gets its
  // name and label, but no parts.
  if (lt.Pkg == nullptr) return {};
  const norvpkg::Package& man = *lt.Pkg->Pkg;
  v.Pkg = man.Name;
  if (man.Palette) v.Label = man.Palette->Label;
  if (!man.Shapes || !man.Shapes->Shapes3D) return {};
  // With no model and a sign of 1, load shapes are evaluated from the load parameters alone and
  // never mirrored.
  Evaluator ev(nullptr, lt.Params, 1);
  const auto& shapes = *man.Shapes->Shapes3D;
  for (size_t j = 0; j < shapes.size(); j++) {
    auto ps = ev.Shape(shapes[j]);
    if (!ps) return Fail(Errorf("load %s shape %d: %w", man.Name, j, ps.error()));
    for (Part& p : *ps) v.Parts.push_back(std::move(p));
  }
  return {};
}

void Builder::Bounds() {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double x0 = kInf, y0 = kInf, x1 = -kInf, y1 = -kInf;
  auto widen = [&](double x, double y) {
    x0 = std::min(x0, x);
    y0 = std::min(y0, y);
    x1 = std::max(x1, x);
    y1 = std::max(y1, y);
  };
  for (const Inst& in : sc_.Instances) {
    widen(in.X, in.Y);
    for (const PortView& p : in.Ports) widen(p.X, p.Y);
  }
  // x0 stays infinite only when there are no instances; the fallback is a 10000 by 10000 square
  // about the origin.
  if (std::isinf(x0)) {
    sc_.Bounds = {-5000, -5000, 5000, 5000};
  } else {
    sc_.Bounds = {x0, y0, x1, y1};
  }
}

}  // namespace

base::Result<Scene> Build(const sim::Sim& s) {
  const layout::Built& b = s.B();
  Scene sc;
  sc.Errors = b.Errors;
  // Builder reads plant component i for layout component i, so the two counts must agree before
  // any instance is built.
  if (s.P().Comps().size() != b.Comps.size()) {
    return Fail(Errorf("the simulator has %d plant components for %d components",
                       s.P().Comps().size(), b.Comps.size()));
  }
  Builder bd(s, sc);
  for (size_t i = 0; i < b.Comps.size(); i++) {
    // The first failure stops the build, with the instance ID added to the error.
    if (auto st = bd.Comp(static_cast<int>(i)); !st) {
      return Fail(Errorf("instance %s: %w", b.Comps[i].Inst.ID, st.error()));
    }
  }
  for (const layout::Link& l : b.Links) {
    const layout::Comp& from = b.Comps[static_cast<size_t>(l.From)];
    const layout::Comp& to = b.Comps[static_cast<size_t>(l.To)];
    // FromPort and ToPort index the components' Out and In lists; the link is anchored at the out
    // port's position.
    const layout::PortRef& out = from.Out[static_cast<size_t>(l.FromPort)];
    const layout::PortRef& in = to.In[static_cast<size_t>(l.ToPort)];
    sc.Links.push_back(LinkView{from.Inst.ID, out.Port->ID, to.Inst.ID, in.Port->ID, out.X, out.Y});
  }
  for (int k : b.Order) sc.Order.push_back(b.Comps[static_cast<size_t>(k)].Inst.ID);
  if (auto st = bd.Load(); !st) return Fail(std::move(st.error()));
  // Bounds runs last because it reads the ports of all the instances.
  bd.Bounds();
  return sc;
}

}  // namespace norv::scene
