// Parameter resolution: formulas, physical parameters and values, control and external
// parameters, and the resolution of one component.
#include <array>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "layout/build.h"
#include "layout/build_internal.h"

namespace norv::layout {
namespace internal {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The types whose values are rounded to whole numbers.
constexpr std::array<std::string_view, 7> kIntegerKinds = {"INT",  "DINT",  "UDINT", "ULINT",
                                                           "WORD", "DWORD", "TIME"};

bool IsIntegerKind(std::string_view t) {
  for (std::string_view k : kIntegerKinds) {
    if (k == t) return true;
  }
  return false;
}

// The user's value of a field parameter from the function block's (time unit rule).
double FieldDisplay(double v, const norvpkg::Param& p, std::string_view type) {
  // For example, a TIME field in seconds stored as 1500 shows as 1.5. Every other type or unit is
  // unchanged.
  return type == "TIME" && p.Unit == "s" ? v / 1000 : v;
}

// Splits a parameter source at its first colon; without one the whole text is the kind.
std::pair<std::string_view, std::string_view> SplitSource(std::string_view s) {
  // For example, "field:speed" gives ("field", "speed"), and "links" gives ("links", "").
  size_t at = s.find(':');
  if (at == std::string_view::npos) return {s, {}};
  return {s.substr(0, at), s.substr(at + 1)};
}

base::Result<ParamValue> fieldValue(const Comp& c, const norvpkg::Param& p, std::string_view field,
                                    std::string_view type) {
  // The instance's value for the field, if given, replaces the default. A missing default counts
  // as a default-built value.
  norvpkg::Value def = p.Default.value_or(norvpkg::Value{});
  norvpkg::Value v = def;
  if (auto it = c.Inst.Params.find(std::string(field)); it != c.Inst.Params.end()) {
    v = it->second;
  }
  if (type == "BOOL") {
    // Any non-zero number counts as true for a BOOL.
    return ParamValue{p.Name, v.Num != 0 ? 1.0 : 0.0, true};
  }
  // A boolean given for a numeric field is ignored, and the default's number is used instead.
  double x = v.IsBool ? def.Num : v.Num;
  bool time_s = type == "TIME" && p.Unit == "s";
  // For example, with Snap 5, a value of 12 becomes jsRound(2.4) · 5 = 10.
  if (p.Snap > 0) x = jsRound(x / p.Snap) * p.Snap;
  // A TIME in seconds is not rounded here, so fractions of a second survive until the conversion
  // to milliseconds.
  if (IsIntegerKind(type) && !time_s) x = jsRound(x);
  // Here the maximum wins over the minimum.
  if (p.Min && x < *p.Min) x = *p.Min;
  // For example, with Min 10 and Max 5, the value 3 is raised to 10 and then lowered to 5.
  if (p.Max && x > *p.Max) x = *p.Max;
  // For example, 1.5 s is stored as 1500.
  if (time_s) x = jsRound(1000 * x);
  return ParamValue{p.Name, x, false};
}

}  // namespace

const base::Result<formula::Expr>& Formulas::Parse(const std::string& text) {
  auto it = parsed_.find(text);
  // Each distinct text is parsed once, and failed parses are kept too. Repeated formulas, such as
  // those in every repetition, reuse the same result.
  if (it == parsed_.end()) it = parsed_.emplace(text, formula::Parse(text)).first;
  return it->second;
}

base::Result<double> eval(Formulas& fs, const std::string& text, const PhysMap& env) {
  const base::Result<formula::Expr>& e = fs.Parse(text);
  if (!e) return base::Fail(e.error());
  // Names are looked up only in the given map. An unknown name reaches Eval as an absent value,
  // and Eval decides the error.
  base::Result<double> v = e->Eval([&env](std::string_view name) -> std::optional<double> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  if (!v) return base::Fail(base::Errorf("%s: %w", text, v.error()));
  // Infinite and NaN results are rejected, so every value stored in a physical map is finite.
  if (!std::isfinite(*v)) return base::Fail(base::Errorf("%s: not a finite number", text));
  return *v;
}

base::Result<PhysMap> physParams(Formulas& fs, const std::vector<norvpkg::PhysParam>& params,
                                 const std::map<std::string, norvpkg::Value>& given,
                                 const PhysMap& env) {
  // The map starts from the load values. Each parameter is added as soon as it is resolved, so a
  // later parameter's minimum can refer to earlier ones.
  PhysMap m = env;
  for (const norvpkg::PhysParam& pp : params) {
    double min = -kInf;
    if (pp.Min) {
      base::Result<double> r = eval(fs, pp.Min->Text, m);
      if (!r) return base::Fail(base::Errorf("param %s min: %w", pp.Name, r.error()));
      min = *r;
    }
    double v = pp.Default;
    // A Fixed parameter ignores the instance's value and keeps its default.
    if (auto it = given.find(pp.Name); it != given.end() && !pp.Fixed) {
      if (it->second.IsBool) {
        return base::Fail(base::Errorf("param %s: a number is required", pp.Name));
      }
      v = it->second.Num;
    }
    // 0 means "not set".
    if (v == 0 || std::isnan(v)) {
      v = pp.Default;
      // With the "min" fallback, an unset value takes the evaluated minimum, but only when a
      // minimum formula exists.
      if (pp.Fallback == "min" && std::isfinite(min)) v = min;
    }
    if (pp.Snap > 0) v = jsRound(v / pp.Snap) * pp.Snap;
    if (pp.Integer) v = jsRound(v);
    // Here the minimum wins over the maximum.
    if (pp.Max && v > *pp.Max) v = *pp.Max;
    // The minimum is applied last. For example, with Max 100 and a minimum evaluating to 120, the
    // value 150 becomes 100 and then 120.
    if (v < min) v = min;
    m.insert_or_assign(pp.Name, v);
  }
  return m;
}

base::Status physValues(Formulas& fs, const std::vector<norvpkg::Named>& values, PhysMap& m) {
  // Values are evaluated in order, each seeing the parameters and the values before it.
  for (const norvpkg::Named& n : values) {
    base::Result<double> r = eval(fs, n.F.Text, m);
    if (!r) return base::Fail(base::Errorf("value %s: %w", n.Name, r.error()));
    m.insert_or_assign(n.Name, *r);
  }
  return {};
}

std::string varType(const st::FBType* fb, std::string_view name) {
  // An empty type means no block, no such variable, or no type. None of the type tests in this
  // file match it.
  if (fb == nullptr) return "";
  const st::Var* v = fb->Var(name);
  if (v == nullptr || v->Type == nullptr) return "";
  return v->Type->String();
}

base::Result<ParamValue> paramValue(const Comp& c, const st::FBType* fb, const LoadType& load,
                                    const norvpkg::Param& p) {
  std::string type = varType(fb, p.Name);
  bool is_bool = type == "BOOL";
  auto [kind, rest] = SplitSource(p.Source);
  double v = 0;
  if (kind == "field") {
    return fieldValue(c, p, rest, type);
  } else if (kind == "links") {
    // This is a placeholder. linkParams later writes the linked-port mask into it.
    return ParamValue{p.Name, 0, is_bool};
  } else if (kind == "load") {
    // A "width" source reads the load width, and any other load source reads the load length.
    v = rest == "width" ? load.Width : load.Length;
  } else if (kind == "derived" || kind == "physical") {
    // Physical and derived sources read the resolved physical map, including "pathLength" once
    // evalModel has run.
    auto it = c.Phys.find(rest);
    if (it == c.Phys.end()) return base::Fail(base::Errorf("no physical value %s", rest));
    v = it->second;
  } else {
    return base::Fail(base::Errorf("unknown source %s", p.Source));
  }
  if (!is_bool) {
    // A value in seconds becomes whole milliseconds, other integer types are rounded, and
    // everything else is kept as is.
    if (type == "TIME" && p.Unit == "s") {
      v = jsRound(v * 1000);
    } else if (IsIntegerKind(type)) {
      v = jsRound(v);
    }
  }
  return ParamValue{p.Name, v, is_bool};
}

base::Result<std::vector<ParamValue>> xParams(const Comp& c, const LoadType& load,
                                              std::map<std::string, norvpkg::Value>& fields) {
  std::vector<ParamValue> out;
  const norvpkg::Package& pkg = *c.Pkg->Pkg;
  if (!pkg.External) return out;
  out.reserve(pkg.External->Params.size());
  for (const norvpkg::Param& p : pkg.External->Params) {
    // External parameters take their types from the external block, where control parameters use
    // the control block.
    base::Result<ParamValue> pv = paramValue(c, c.Pkg->XL, load, p);
    if (!pv) return base::Fail(base::Errorf("external param %s: %w", p.Name, pv.error()));
    auto [kind, rest] = SplitSource(p.Source);
    if (kind == "field") {
      std::string type = varType(c.Pkg->XL, p.Name);
      // Field values are returned through fields in display units, and resolve merges them into
      // the normalized parameters.
      fields.insert_or_assign(std::string(rest),
                              norvpkg::Value{FieldDisplay(pv->Value, p, type), pv->IsBool});
    }
    out.push_back(std::move(*pv));
  }
  return out;
}

base::Status resolve(Formulas& fs, Comp& c, const LoadType& load) {
  const Instance& inst = c.Inst;
  // Coordinates that far out would turn into infinities in the port positions.
  if (!(std::fabs(inst.X) <= kMaxCoordinate) || !(std::fabs(inst.Y) <= kMaxCoordinate)) {
    return base::Fail(
        base::Errorf("position (%v, %v) is outside ±%v mm", inst.X, inst.Y, kMaxCoordinate));
  }
  const norvpkg::Package& pkg = *c.Pkg->Pkg;
  // Empty lists stand in for an absent physical section, so the loops below need no checks.
  static const std::vector<norvpkg::PhysParam> kNoParams;
  static const std::vector<norvpkg::Named> kNoValues;
  const auto& pparams = pkg.Physical && pkg.Physical->Params ? *pkg.Physical->Params : kNoParams;
  const auto& pvalues = pkg.Physical ? pkg.Physical->Values : kNoValues;

  // "loadLength" and "loadWidth" are visible to every physical formula.
  PhysMap env{{"loadLength", load.Length}, {"loadWidth", load.Width}};
  base::Result<PhysMap> phys = physParams(fs, pparams, inst.Params, env);
  if (!phys) return base::Fail(phys.error());
  c.Phys = std::move(*phys);
  // Values come after all parameters, because value formulas may use any parameter.
  if (base::Status st = physValues(fs, pvalues, c.Phys); !st) return st;

  std::map<std::string, norvpkg::Value> norm;
  // Every physical parameter is written back with its resolved value, so the stored instance holds
  // the clamped and snapped numbers.
  for (const norvpkg::PhysParam& pp : pparams)
    norm.insert_or_assign(pp.Name, norvpkg::Value{c.Phys[pp.Name], false});

  // The model must be built before the control parameters, because physical and derived sources
  // may read "pathLength", which evalModel adds.
  if (base::Status st = evalModel(fs, c); !st) return st;

  if (pkg.Control) {
    c.Params.reserve(pkg.Control->Params.size());
    for (const norvpkg::Param& p : pkg.Control->Params) {
      base::Result<ParamValue> pv = paramValue(c, c.Pkg->FB, load, p);
      if (!pv) return base::Fail(base::Errorf("param %s: %w", p.Name, pv.error()));
      auto [kind, rest] = SplitSource(p.Source);
      if (kind == "field") {
        std::string type = varType(c.Pkg->FB, p.Name);
        norm.insert_or_assign(std::string(rest),
                              norvpkg::Value{FieldDisplay(pv->Value, p, type), pv->IsBool});
      }
      c.Params.push_back(std::move(*pv));
    }
  }
  if (c.Pkg->XL != nullptr) {
    std::map<std::string, norvpkg::Value> fields;
    base::Result<std::vector<ParamValue>> xs = xParams(c, load, fields);
    if (!xs) return base::Fail(xs.error());
    c.XParams = std::move(*xs);
    for (auto& [k, v] : fields) norm.insert_or_assign(k, v);
  }
  // The given names in ascending order: the smallest unknown one is reported.
  for (const auto& [name, v] : inst.Params) {
    // Any name given on the instance that no physical, control or external parameter produced is
    // rejected. With std::map iteration, "alpha" is reported before "beta".
    if (!norm.contains(name)) return base::Fail(base::Errorf("unknown parameter %q", name));
  }
  // From here on, the instance holds only known names, with normalized values.
  c.Inst.Params = std::move(norm);
  c.Inst.Rot = normRot(c.Inst.Rot);
  // Ports come last, since they need the model and the normalized rotation.
  ports(c);
  return {};
}

}  // namespace internal

base::Result<ParamValue> ExternalParam(const norvpkg::Compiled& pkg, const Instance& inst,
                                       std::string_view name, const norvpkg::Value& value,
                                       const LoadType& load) {
  if (!pkg.Pkg->External) {
    return base::Fail(base::Errorf("%s has no external logic", inst.ID));
  }
  std::vector<std::string> keys;
  for (const norvpkg::Param& p : pkg.Pkg->External->Params) {
    std::string_view key = p.Source;
    if (key.starts_with("field:")) key.remove_prefix(6);
    // A parameter matches either by its field key, with "field:" removed, or by its own name.
    if (key == name || p.Name == name) {
      Comp tmp;
      tmp.Inst.ID = inst.ID;
      tmp.Inst.Type = inst.Type;
      // The temporary component carries only this one value, keyed as fieldValue looks it up.
      tmp.Inst.Params.emplace(std::string(key), value);
      // A non-owning handle: the temporary lives only for this call.
      tmp.Pkg = std::shared_ptr<const norvpkg::Compiled>(std::shared_ptr<void>(), &pkg);
      return internal::paramValue(tmp, pkg.XL, load, p);
    }
    // The keys gathered so far are used only for the error message, which lists every external key
    // when none matches.
    keys.emplace_back(key);
  }
  return base::Fail(
      base::Errorf("no external parameter %q (has %s)", name, base::Join(keys, ", ")));
}

}  // namespace norv::layout
