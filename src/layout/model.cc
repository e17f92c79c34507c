// Expansion of a component's physical model into plain numbers and resolved bindings.
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "base/format.h"
#include "layout/build.h"
#include "layout/build_internal.h"
#include "st/access.h"

namespace norv::layout::internal {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMaxRepeat = 4096;

// The expansion of one component. It keeps the first error; once one is recorded, num gives
// 0, bind gives "", and each and speed do nothing.
class Expander {
 public:
  // The expander keeps references to the formula cache, the component and the component's model.
  // Each step writes the model in place, so the model must outlive the expander.
  Expander(Formulas& fs, Comp& c) : fs_(fs), c_(c), m_(c.Model) {}

  bool failed() const { return err_.has_value(); }
  void Record(base::Error e) {
    if (!err_) err_ = std::move(e);
  }
  std::optional<base::Error>& err() { return err_; }

  // Labels come as a text and a suffix, joined only for a message.
  double num(const norvpkg::Formula& f, const PhysMap& env, const std::string& label,
             const char* suffix = "") {
    // Once an error is recorded, the formula is not evaluated at all. The first error stays the
    // only one reported.
    if (err_) return 0;
    base::Result<double> r = eval(fs_, f.Text, env);
    if (!r) {
      // The label and suffix make up the message prefix. For example, "lane 2 (main)" with ".at"
      // gives "lane 2 (main).at: …" ahead of the evaluation error.
      Record(base::Errorf("%s%s: %w", label, suffix, r.error()));
      return 0;
    }
    return *r;
  }

  // Runs step(index, env) once per repetition (index -1 without a repeat).
  void each(const std::optional<norvpkg::Repeat>& rep, const std::string& label,
            const std::function<void(int, const PhysMap&)>& step) {
    if (err_) return;
    if (!rep) {
      step(-1, c_.Phys);
      return;
    }
    // The count is evaluated against the component's physical values, without the repeat variable.
    double count = num(rep->Count, c_.Phys, label, " repeat count");
    if (err_) return;
    // A count must be a whole number from 0 to kMaxRepeat. For example, 2.5, -1 and 5000 are all
    // rejected. A count of 0 passes and runs no step.
    if (count < 0 || count != std::floor(count) || count > kMaxRepeat) {
      Record(base::Errorf("%s: repeat count %v is not a small non-negative integer", label, count));
      return;
    }
    // Each step sees a copy of the physical values with the repeat variable added. The component's
    // own map never gains the variable.
    PhysMap env = c_.Phys;
    int n = static_cast<int>(count);
    // This is kept only so that bind can report how many repetitions were asked for.
    repeats_ = n;
    // The slot is taken once and rewritten for each index. Steps get the map by const reference,
    // so it never changes under the iterator. With count 3, the steps see the variable as 0, 1 and
    // 2.
    auto slot = env.insert_or_assign(rep->Var, 0.0).first;
    // The loop stops at the first step that records an error.
    for (int i = 0; i < n && !err_; ++i) {
      slot->second = i;
      step(i, env);
    }
  }

  std::string bind(const std::string& binding, const std::optional<norvpkg::Repeat>& rep, int index,
                   const std::string& label, const char* suffix = "") {
    // An empty binding stays unbound and records no error.
    if (err_ || binding.empty()) return "";
    auto [name, idx] = norvpkg::SplitBinding(binding);
    std::string path = name;
    // Only an index naming the repeat variable is replaced by the current repetition. For example,
    // "pump[i]" with variable "i" at index 2 becomes "pump[2]". Any other index text is kept as
    // written.
    if (!idx.empty()) {
      path = rep && idx == rep->Var ? base::Sprintf("%s[%d]", name, index)
                                    : base::Sprintf("%s[%s]", name, idx);
    }
    bool xl = norvpkg::IsXL(binding).first;
    // The binding picks the block it is looked up in: the external one for XL bindings, otherwise
    // the control block.
    const st::FBType* fb = xl ? c_.Pkg->XL : c_.Pkg->FB;
    if (fb == nullptr) {
      Record(base::Errorf("%s%s: no FB for %s", label, suffix, binding));
    } else if (base::Result<st::Ref> r = fb->Lookup(path); !r) {
      // A repetition past the end of the array it drives: say how many the parameters ask for
      // and how many the block has room for.
      base::Result<st::Ref> whole = fb->Lookup(name);
      // The fuller message needs an array, an index taken from the repeat, and a repetition
      // outside Lo..Hi. Every other lookup failure passes on the lookup's own error.
      if (rep && idx == rep->Var && whole && whole->Type->Kind == st::TypeKind::Array &&
          (index < whole->Type->Lo || index > whole->Type->Hi)) {
        Record(base::Errorf("%s%s: %d repetitions (repeat count %s), but %s holds %d [%d..%d]",
                            label, suffix, repeats_, rep->Count.Text, name, whole->Type->Len(),
                            whole->Type->Lo, whole->Type->Hi));
      } else {
        Record(base::Errorf("%s%s: %w", label, suffix, r.error()));
      }
    }
    // The path is returned even when the lookup failed. Callers see the failure only through the
    // recorded error.
    return xl ? "xl." + path : path;
  }

  void speed(const std::string& label, double v) {
    if (err_) return;
    std::optional<base::Error> e;
    // A speed of 0 means no speed is taken yet, so the first element's speed becomes the
    // component's. For example, a lane at 0.5 followed by a surface at 0.6 records a mismatch.
    if (m_.Speed == 0) {
      m_.Speed = v;
    } else if (v != m_.Speed) {
      e = base::Errorf("%s: speed %v differs from %v (one belt speed per component in 1Vm1)", label,
                       v, m_.Speed);
    }
    // This check runs after the mismatch check and replaces its message. A non-positive speed is
    // reported as such even when it also differs.
    if (v <= 0) e = base::Errorf("%s: speed must be positive", label);
    if (e) Record(std::move(*e));
  }

  // The 1-based position of the first lane element with this id and repetition index, or 0.
  int laneOf(const std::string& id, int elem) const {
    // A return of 0 means "not found", which is why positions are 1-based. Sensors and diverters
    // test for 0, and the diverter code subtracts 1 to index the model's lanes.
    for (size_t i = 0; i < m_.Lanes.size(); ++i) {
      if (m_.Lanes[i].ID == id && m_.Lanes[i].Elem == elem) return static_cast<int>(i) + 1;
    }
    return 0;
  }

  // The flip factor mirrors each lane to the other side when the instance is flipped.
  void lanes(const norvpkg::Physical& ph, double flip) {
    for (size_t i = 0; i < ph.Lanes.size(); ++i) {
      const norvpkg::Lane& l = ph.Lanes[i];
      std::string label = base::Sprintf("lane %d (%s)", i, l.ID);
      each(l.Repeat, label, [&](int index, const PhysMap& env) {
        Lane out;
        out.ID = l.ID;
        // A lane without a repeat becomes element 0, so it matches lane references that ask for
        // element 0.
        out.Elem = index < 0 ? 0 : index;
        out.Divert = l.Kind == "divert";
        // The side is scaled by the flip factor before it is stored. The ports code later uses the
        // stored side for both offset and heading.
        out.Side = static_cast<double>(l.Side) * flip;
        out.At = num(l.At, env, label, ".at");
        out.Len = num(l.Length, env, label, ".length");
        if (l.Tol) out.Tol = num(*l.Tol, env, label, ".tol");
        // The speed formula is evaluated after at, length and tol. A failure there is recorded
        // only if none of those failed first.
        speed(label, num(l.Speed, env, label, ".speed"));
        // A drive with an index follows the repeat; one without names the same variable for
        // every element. Either keeps its "xl." prefix.
        bool indexed = !norvpkg::SplitBinding(l.DriveBy).second.empty();
        // "belt[i]" with the repeat variable gives each element its own entry. "belt.run" with the
        // same repeat binds all elements to one variable, because no repeat is passed.
        out.DriveBy = indexed ? bind(l.DriveBy, l.Repeat, index, label, ".driveBy")
                              : bind(l.DriveBy, std::nullopt, 0, label, ".driveBy");
        m_.Lanes.push_back(std::move(out));
      });
    }
  }

  void surfaces(const norvpkg::Physical& ph) {
    for (size_t i = 0; i < ph.Surfaces.size(); ++i) {
      const norvpkg::Surface& s = ph.Surfaces[i];
      std::string label = base::Sprintf("surface %d", i);
      each(s.Repeat, label, [&](int index, const PhysMap& env) {
        // Both ends are evaluated before the speed. The order decides which failure is reported
        // first.
        double from = num(s.From, env, label, ".from");
        double to = num(s.To, env, label, ".to");
        speed(label, num(s.Speed, env, label, ".speed"));
        Surface out;
        out.DriveBy = bind(s.DriveBy, s.Repeat, index, label, ".driveBy");
        // An end at or beyond the path's ends is widened to an infinity. For example, on a 2000 mm
        // path, 0..2000 becomes (-inf, inf), so the surface also covers anything overhanging
        // either end.
        out.Lo = from <= 0 ? -kInf : from;
        out.Hi = to >= m_.Length ? kInf : to;
        m_.Surfaces.push_back(std::move(out));
      });
    }
  }

  void devices(const norvpkg::Physical& ph) {
    for (size_t i = 0; i < ph.Sensors.size(); ++i) {
      const norvpkg::Sensor& s = ph.Sensors[i];
      std::string label = base::Sprintf("sensor %d (%s)", i, s.Kind);
      each(s.Repeat, label, [&](int index, const PhysMap& env) {
        Sensor out;
        out.Kind = s.Kind;
        out.Input = bind(s.Input, s.Repeat, index, label, ".input");
        if (s.At) out.At = num(*s.At, env, label, ".at");
        if (s.To) out.To = num(*s.To, env, label, ".to");
        // Only portEye sensors name a lane. This needs the lanes already expanded, which evalModel
        // ensures by calling lanes before devices.
        if (s.Kind == "portEye" && !err_) {
          // A sensor without a repeat looks for element 0, the element a lane without a repeat
          // gets.
          int elem = index < 0 ? 0 : index;
          out.Lane = laneOf(s.Lane, elem);
          if (out.Lane == 0) {
            // The sensor is still appended. The recorded error makes the whole expansion fail.
            Record(base::Errorf("%s: no element %d on lane %s", label, elem, s.Lane));
          }
        }
        m_.Sensors.push_back(std::move(out));
      });
    }
    for (size_t i = 0; i < ph.Blades.size(); ++i) {
      const norvpkg::Blade& b = ph.Blades[i];
      std::string label = base::Sprintf("blade %d", i);
      each(b.Repeat, label, [&](int index, const PhysMap& env) {
        Blade out;
        out.At = num(b.At, env, label, ".at");
        out.RaisedBy = bind(b.RaisedBy, b.Repeat, index, label, ".raisedBy");
        m_.Blades.push_back(std::move(out));
      });
    }
    for (size_t i = 0; i < ph.Diverters.size(); ++i) {
      const norvpkg::Diverter& d = ph.Diverters[i];
      std::string label = base::Sprintf("diverter %d", i);
      each(d.Repeat, label, [&](int index, const PhysMap&) {
        int elem = index < 0 ? 0 : index;
        // The diverter's own repetition index picks the lane element. For example, repetition 1 on
        // lane "out" finds the "out" element created by that lane's repetition 1.
        int lane = laneOf(d.Lane, elem);
        if (lane == 0) {
          Record(base::Errorf("%s: no element %d on lane %s", label, elem, d.Lane));
          return;
        }
        Diverter out;
        out.Lane = lane;
        out.PushBy = bind(d.PushBy, d.Repeat, index, label, ".pushBy");
        // The push binding is also copied onto the lane it acts on. Lane positions are 1-based,
        // hence the minus one.
        m_.Lanes[static_cast<size_t>(lane - 1)].PushBy = out.PushBy;
        m_.Diverters.push_back(std::move(out));
      });
    }
    for (size_t i = 0; i < ph.Loaders.size(); ++i) {
      const norvpkg::Loader& l = ph.Loaders[i];
      std::string label = base::Sprintf("loader %d", i);
      // Loaders, removers and operators take no repeat. Their formulas see only the component's
      // physical values.
      Loader out;
      out.At = num(l.At, c_.Phys, label, ".at");
      out.SpawnOn = bind(l.SpawnOn, std::nullopt, 0, label, ".spawnOn");
      out.Load = l.Load;
      if (l.Length) {
        out.Length = num(*l.Length, c_.Phys, label, ".length");
        // A failed length evaluation yields 0. The error check keeps that from adding a second
        // message, although only the first would be kept anyway.
        if (!err_ && out.Length <= 0) {
          Record(base::Errorf("%s.length: %g is not positive", label, out.Length));
        }
      }
      m_.Loaders.push_back(std::move(out));
    }
    for (size_t i = 0; i < ph.Removers.size(); ++i) {
      const norvpkg::Remover& r = ph.Removers[i];
      std::string label = base::Sprintf("remover %d", i);
      Remover out;
      out.At = num(r.At, c_.Phys, label, ".at");
      out.RemoveOn = bind(r.RemoveOn, std::nullopt, 0, label, ".removeOn");
      m_.Removers.push_back(std::move(out));
    }
    for (size_t i = 0; i < ph.Operator.size(); ++i) {
      const norvpkg::Operator& o = ph.Operator[i];
      std::string label = base::Sprintf("operator %d", i);
      Operator out;
      out.Kind = o.Kind;
      // The operator binding is given no suffix, so its errors carry only "operator N".
      out.Input = bind(o.Input, std::nullopt, 0, label);
      out.Initial = o.Initial;
      out.Label = o.Label;
      m_.Operators.push_back(std::move(out));
    }
  }

 private:
  Formulas& fs_;
  Comp& c_;
  Model& m_;
  std::optional<base::Error> err_;
  int repeats_ = 0;  // the repetitions of the element being expanded
};

}  // namespace

base::Status evalModel(Formulas& fs, Comp& c) {
  Model& m = c.Model;
  // The model is rebuilt from scratch on each call, so nothing from an earlier resolution
  // survives.
  m = Model{};
  const norvpkg::Package& pkg = *c.Pkg->Pkg;
  if (!pkg.Physical || !pkg.Physical->Path) {
    // A package without a physical section or path is reported as a zero path length.
    return base::Fail(base::Errorf("path length %v must be positive", 0.0));
  }
  const norvpkg::Physical& ph = *pkg.Physical;
  const norvpkg::Path& path = *ph.Path;
  Expander x(fs, c);
  // Mirroring reverses both the turn direction of an arc and the side of every lane.
  double flip = c.Inst.Flip ? -1 : 1;
  // An absent radius or length is still passed to num as a default formula. Its outcome is then
  // reported under the "path.radius" or "path.length" label.
  static const norvpkg::Formula kMissing;
  if (path.Kind == "arc") {
    m.Arc = true;
    m.Radius = x.num(path.Radius ? *path.Radius : kMissing, c.Phys, "path.radius");
    // A negative angle turns the other way. For example, -90° on an unflipped instance gives sign
    // -1, and flipping makes it +1.
    m.Sign = path.Angle < 0 ? -flip : flip;
    // Arc length is the angle in radians times the radius. For example, 90° at radius 1000 gives
    // 1570.796…
    m.Length = std::fabs(path.Angle) / 180 * kPi * m.Radius;
  } else if (path.Kind == "line") {
    m.Length = x.num(path.Length ? *path.Length : kMissing, c.Phys, "path.length");
  }
  // The length check runs only if evaluation succeeded, so a formula error wins over this message.
  // A path kind other than arc or line keeps length 0 and fails here.
  if (!x.failed() && m.Length <= 0) {
    return base::Fail(base::Errorf("path length %v must be positive", m.Length));
  }
  // From here on, "pathLength" is visible to every later formula, including those for lanes,
  // surfaces and devices. It is also visible to the physical-source control parameters read after
  // evalModel.
  c.Phys.insert_or_assign("pathLength", m.Length);
  // Width is evaluated only when the package gives it as text or as a number. Otherwise the
  // model's default is kept.
  if (!ph.Width.Text.empty() || ph.Width.IsNum) m.Width = x.num(ph.Width, c.Phys, "width");
  m.Accum = ph.Accumulating;
  // Lanes must come before devices, because sensors and diverters look lanes up by id and element.
  x.lanes(ph, flip);
  x.surfaces(ph);
  x.devices(ph);
  if (x.err()) return base::Fail(std::move(*x.err()));
  return {};
}

}  // namespace norv::layout::internal
