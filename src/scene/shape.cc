/*
 * Evaluates a package's 3D shape formulas into Part values for the scene. Shape parses a shape's
 * formulas once into Parsed, then calls part once, or once per repetition with the repeat variable
 * bound in env_. part evaluates the formulas in a fixed order, places anchors and band edges
 * through FrameAt on the model's path, mirrors offsets by sign_, and rounds to tenths. bindNumber
 * numbers style bindings in the evaluator-wide index_ and binds_, so the numbers run on across
 * every shape given to one Evaluator.
 */
#include "scene/shape.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/rounding.h"
#include "formula/formula.h"

namespace norv::scene {

using base::Errorf;
using base::Fail;

namespace {

constexpr double kPi = std::numbers::pi;

// The lambda holds env by reference, so the Env is usable only while that map lives. part builds
// it over env_, which Shape changes only between calls to part. A name not in the map yields
// nullopt.
formula::Env EnvOf(const layout::PhysMap& env) {
  return [&env](std::string_view name) -> std::optional<double> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The first non-finite number of a part, by the JSON key of its field; null when all are.
const char* NonFinite(const Part& p) {
  auto bad = [](double v) { return !std::isfinite(v); };
  auto bad_pts = [&](const std::vector<XY>& pts) {
    for (const XY& q : pts) {
      if (bad(q.X) || bad(q.Y)) return true;
    }
    return false;
  };
  // The checks follow the JSON key order, so a part with several bad numbers reports the first of
  // them in that order.
  if (bad(p.X)) return "x";
  if (bad(p.Y)) return "y";
  if (bad(p.Z)) return "z";
  if (bad(p.Yaw)) return "yaw";
  for (double v : p.Size) {
    if (bad(v)) return "size";
  }
  if (bad(p.Radius)) return "radius";
  if (bad(p.Height)) return "height";
  if (bad_pts(p.Poly)) return "poly";
  if (bad_pts(p.Left)) return "left";
  if (bad_pts(p.Right)) return "right";
  if (bad(p.Lod)) return "lod";
  for (const PartStyle& s : p.Style) {
    if (bad(s.Lift)) return "lift";
  }
  return nullptr;
}

}  // namespace

// For |v| above about 1.8e307, 10 * v overflows to infinity; NonFinite then rejects the part.
double Tenth(double v) { return base::RoundHalfAway(10 * v) / 10; }

// The text is parsed on every call; only shape formulas are kept parsed, in Parsed.
base::Result<double> EvalF(const norvpkg::Formula& f, const layout::PhysMap& env) {
  auto e = formula::Parse(f.Text);
  if (!e) return Fail(std::move(e.error()));
  return e->Eval(EnvOf(env));
}

layout::PathPose FrameAt(const layout::Model& m, double s, double offset) {
  layout::PathPose p = m.PathPoint(s);
  // H is in degrees. (-sin, cos) is the unit normal turned 90 degrees counter-clockwise from the
  // heading, so at heading 0 an offset of 100 gives (X, Y + 100).
  double th = kPi * p.H / 180;
  double x = p.X - std::sin(th) * offset;
  double y = p.Y + std::cos(th) * offset;
  return layout::PathPose{Tenth(x), Tenth(y), Tenth(p.H)};
}

// The formulas of one shape, parsed once for all its repetitions; an absent formula is
// none, a parse error is kept and reported where the formula is evaluated.
struct Evaluator::Parsed {
  using F = std::optional<base::Result<formula::Expr>>;
  // nullopt means the formula is absent. A held parse error surfaces only when num reaches that
  // formula, which keeps the reported error in evaluation order.
  F at, offset, z, radius, height, from, to, width;
  std::vector<F> size;
  std::vector<std::pair<F, F>> points;

  static F Of(const std::optional<norvpkg::Formula>& f) {
    if (!f) return std::nullopt;
    return formula::Parse(f->Text);
  }
  static F Of(const norvpkg::Formula& f) { return formula::Parse(f.Text); }
};

Evaluator::Evaluator(const layout::Model* model, layout::PhysMap env, double sign)
    : model_(model), env_(std::move(env)), sign_(sign) {}

base::Result<std::vector<Part>> Evaluator::Shape(const norvpkg::Shape3D& s) {
  Parsed f;
  f.at = Parsed::Of(s.At);
  f.offset = Parsed::Of(s.Offset);
  f.z = Parsed::Of(s.Z);
  f.radius = Parsed::Of(s.Radius);
  f.height = Parsed::Of(s.Height);
  f.from = Parsed::Of(s.From);
  f.to = Parsed::Of(s.To);
  f.width = Parsed::Of(s.Width);
  for (const norvpkg::Formula& x : s.Size) f.size.push_back(Parsed::Of(x));
  for (const std::vector<norvpkg::Formula>& pt : s.Points) {
    Parsed::F a = pt.size() > 0 ? Parsed::Of(pt[0]) : std::nullopt;
    Parsed::F b = pt.size() > 1 ? Parsed::Of(pt[1]) : std::nullopt;
    f.points.emplace_back(std::move(a), std::move(b));
  }

  std::vector<Part> out;
  // Without a repeat, j is -1: Rep becomes 0 (left out of the JSON), and bindNumber rewrites no
  // index.
  if (!s.Repeat) {
    auto p = part(s, f, -1);
    if (!p) return Fail(std::move(p.error()));
    out.push_back(std::move(*p));
    return out;
  }
  auto count = EvalF(s.Repeat->Count, env_);
  if (!count) return Fail(std::move(count.error()));
  double n = *count;
  // The negated form also refuses NaN, because every comparison with NaN is false.
  if (!(n >= 0 && n <= kMaxRepeat && n == std::floor(n))) {
    return Fail(Errorf("repeat count %v is not a small non-negative integer", n));
  }
  // The copy is restored on success and on failure. The repeat variable, or an outer value of the
  // same name that insert_or_assign overwrote, therefore never reaches later shapes of this
  // evaluator.
  layout::PhysMap outer = env_;
  out.reserve(static_cast<size_t>(n));
  for (int j = 0; j < static_cast<int>(n); j++) {
    env_.insert_or_assign(s.Repeat->Var, static_cast<double>(j));
    auto p = part(s, f, j);
    if (!p) {
      env_ = std::move(outer);
      return Fail(std::move(p.error()));
    }
    out.push_back(std::move(*p));
  }
  env_ = std::move(outer);
  return out;
}

base::Result<Part> Evaluator::part(const norvpkg::Shape3D& s, const Parsed& f, int j) {
  std::optional<base::Error> err;
  formula::Env env = EnvOf(env_);
  // The value of one formula; 0 when absent or once an earlier formula failed.
  auto num = [&](const Parsed::F& e) -> double {
    // Once err is set, every later formula yields 0 unevaluated, so the first failure in
    // evaluation order is the one returned.
    if (!e || err) return 0;
    if (!e->has_value()) {
      err = e->error();
      return 0;
    }
    auto v = (*e)->Eval(env);
    if (!v) {
      err = std::move(v.error());
      return 0;
    }
    return *v;
  };
  // The anchor at (at, offset): on the path, or the rounded point itself without a model.
  auto anchor = [&](double at, double offset) {
    if (model_ == nullptr) return layout::PathPose{Tenth(at), Tenth(offset), 0};
    return FrameAt(*model_, at, offset);
  };

  Part p;
  p.Kind = s.Kind;
  p.Name = s.Name;
  p.Color = s.Color;
  p.Lod = s.Lod;
  p.Axis = s.Axis;
  p.Rep = j + 1;
  double at = num(f.at);
  // Only the across-path offset is mirrored; the distance along the path is not.
  double offset = num(f.offset) * sign_;
  p.Z = Tenth(num(f.z));
  // A kind other than the four below keeps its Kind and gets only the common fields.
  if (s.Kind == "box") {
    for (const Parsed::F& e : f.size) p.Size.push_back(Tenth(num(e)));
    layout::PathPose a = anchor(at, offset);
    p.X = a.X;
    p.Y = a.Y;
    p.Yaw = a.H;
  } else if (s.Kind == "cylinder") {
    p.Radius = Tenth(num(f.radius));
    p.Height = Tenth(num(f.height));
    layout::PathPose a = anchor(at, offset);
    p.X = a.X;
    p.Y = a.Y;
    p.Yaw = a.H;
  } else if (s.Kind == "extrude") {
    p.Kind = "prism";
    p.Height = Tenth(num(f.height));
    layout::PathPose a = anchor(at, offset);
    double th = kPi * a.H / 180;
    double c = std::cos(th);
    double sn = std::sin(th);
    // Each point (ps along, pd across, pd mirrored) is turned by the anchor heading and added to
    // the anchor. The outline carries the position, so the part's X and Y stay 0.
    for (const auto& [fs, fd] : f.points) {
      double ps = num(fs);
      double pd = num(fd) * sign_;
      p.Poly.push_back(XY{Tenth(a.X + c * ps - sn * pd), Tenth(a.Y + sn * ps + c * pd)});
    }
    // The shoelace sum is twice the signed area; negative means clockwise. For the test's
    // (100,300), (300,300), (300,350) the terms are -60000, 15000 and 55000, a sum of 10000, so
    // the order is kept. Mirrored, the sum is -10000, and the outline is reversed to
    // counter-clockwise.
    double sum = 0;
    for (size_t i = 0; i < p.Poly.size(); i++) {
      const XY& u = p.Poly[i];
      const XY& v = p.Poly[(i + 1) % p.Poly.size()];
      sum += u.X * v.Y - v.X * u.Y;
    }
    if (sum < 0) std::reverse(p.Poly.begin(), p.Poly.end());
  } else if (s.Kind == "pathBand") {
    p.Kind = "band";
    double from = num(f.from);
    double to = num(f.to);
    double width = num(f.width);
    p.Height = Tenth(num(f.height));
    // After a formula error, or without a model, the edges stay empty.
    if (!err && model_ != nullptr) {
      double n = 1;
      // On an arc each segment spans at most 6 degrees. At radius 800, a length of 200π is 45
      // degrees; 45 / 6 = 7.5, and ceil gives 8, plus 1 is 9 segments, or 10 points per edge. A
      // straight path uses one segment.
      if (model_->Arc && model_->Radius > 0) {
        n = std::ceil(std::fabs(to - from) / model_->Radius * 180 / kPi / 6) + 1;
      }
      // Checked before reserve, so the allocation is bounded. The negated form also refuses NaN
      // and infinity.
      if (!(n <= kMaxBandSegments)) {
        return Fail(Errorf("band %q: %v segments, more than %d", s.Name, n,
                           static_cast<int>(kMaxBandSegments)));
      }
      int segs = static_cast<int>(n);
      p.Left.reserve(static_cast<size_t>(segs) + 1);
      p.Right.reserve(static_cast<size_t>(segs) + 1);
      for (int k = 0; k <= segs; k++) {
        double at_s = from + k * (to - from) / n;
        // Width is not mirrored, so Left always lies at the smaller offset. Flipped with offset
        // 100 (so -100) and width 600, Left is at -400 and Right at 200.
        layout::PathPose l = FrameAt(*model_, at_s, offset - width / 2);
        layout::PathPose r = FrameAt(*model_, at_s, offset + width / 2);
        p.Left.push_back(XY{l.X, l.Y});
        p.Right.push_back(XY{r.X, r.Y});
      }
    }
  }
  // Styles are numbered even when a formula has already failed, so their bindings stay in binds_.
  for (const norvpkg::Style& st : s.Style) {
    p.Style.push_back(PartStyle{bindNumber(st.When, s, j), st.Color, st.Lift});
  }
  if (err) return Fail(std::move(*err));
  if (const char* field = NonFinite(p)) return Fail(Errorf("%s is not finite", field));
  return p;
}

int Evaluator::bindNumber(std::string_view when, const norvpkg::Shape3D& s, int j) {
  if (when == "@alarm") return -2;
  if (when == "@selected") return -1;
  std::string binding(when);
  // In a repeated shape, a binding indexed by the repeat variable becomes the concrete index j,
  // keeping any "xl." prefix; with j = 0, "abDivertCmd[k]" becomes "abDivertCmd[0]". Any other
  // index, such as "abFix[2]", is left as written.
  if (s.Repeat) {
    auto [name, index] = norvpkg::SplitBinding(when);
    if (!index.empty() && index == s.Repeat->Var) {
      bool xl = norvpkg::IsXL(when).first;
      binding = base::Sprintf("%s%s[%d]", xl ? "xl." : "", name, j);
    }
  }
  // A binding's number is its position in binds_, given when it is first seen. The same binding in
  // any later shape or repetition gets the same number.
  auto it = index_.find(binding);
  if (it != index_.end()) return it->second;
  int n = static_cast<int>(binds_.size());
  index_.emplace(binding, n);
  binds_.push_back(std::move(binding));
  return n;
}

}  // namespace norv::scene
