// Implicit conversions (coerce), conversions between elementary kinds (Convert) and constant
// folding.
#include "base/format.h"
#include "iec/arith.h"
#include "st/compiler.h"
#include "st/ops.h"

namespace norv::st {

using base::Fail;
using iec::Kind;

// Types constants and conversions for the compiler. Coerce applies implicit conversions when a
// value meets a target type. Convert builds the node that turns one elementary kind into another.
// Fold evaluates a typed constant at compile time into a fresh constant node. Untyped integer and
// real literals get their type, and their range check, only in Coerce. Typed values widen
// silently, and any other change of kind needs an explicit conversion. Convert hands every result
// to Fold, so converting a constant yields a constant of the target type.
std::string TypeName(const Value& v) {
  if (v.t != nullptr) return v.t->String();
  if (v.ulit == kRealLit) return "real literal";
  if (v.ulit == kIntLit) return "integer literal";
  return "no value";
}

// When big is set, iv is printed as an unsigned magnitude: positive big prints iv as uint64, and
// negative big negates iv first and prepends a minus sign.
std::string ConstText(const Value& v) {
  if (v.big > 0) return base::Sprintf("%d", static_cast<uint64_t>(v.iv));
  if (v.big < 0) return base::Sprintf("-%d", static_cast<uint64_t>(iec::Neg(v.iv)));
  return base::Sprintf("%d", v.iv);
}

Value Scope::ConstInt(const st::Type* t, int64_t v) {
  Value r;
  r.t = t;
  r.isConst = true;
  r.iv = v;
  r.i =
      New<ConstNode<int64_t>>(ConstNode<int64_t>{{&ConstNode<int64_t>::Run, NodeKind::kConst}, v});
  return r;
}

Value Scope::ConstFloat(const st::Type* t, double v) {
  Value r;
  r.t = t;
  r.isConst = true;
  r.fv = v;
  r.f = New<ConstNode<double>>(ConstNode<double>{{&ConstNode<double>::Run, NodeKind::kConst}, v});
  return r;
}

Value Scope::ConstBool(bool v) {
  Value r;
  r.t = ElemType(Kind::BOOL);
  r.isConst = true;
  r.iv = v ? 1 : 0;
  r.b = New<ConstNode<bool>>(ConstNode<bool>{{&ConstNode<bool>::Run, NodeKind::kConst}, v});
  return r;
}

base::Result<Value> Scope::Fold(const Value& v, NodePos pos) {
  // Untyped literals, non-constants and values without a type pass through unchanged.
  if (!v.isConst || v.ulit != kTyped || v.t == nullptr) return v;
  Frame none;
  try {
    if (v.b != nullptr) {
      Value r = ConstBool(v.b->Eval(none));
      // ConstBool sets the BOOL type, so v's own type is put back here.
      r.t = v.t;
      return r;
    }
    if (v.i != nullptr) return ConstInt(v.t, v.i->Eval(none));
    if (v.f != nullptr) return ConstFloat(v.t, v.f->Eval(none));
  } catch (const Fault& f) {
    // A fault raised while evaluating becomes a compile error, placed at pos when the fault
    // carries no position of its own.
    return Fail(base::Error(Fault{f.Code, f.Msg, f.Pos.Empty() ? pos.ToPos() : f.Pos}.Error()));
  }
  return v;
}

namespace {

// The unary node always gets an empty NodePos.
template <class R, class V>
const Node<R>* MakeUn(Scope& sc, R (*fn)(const Node<R>*, Frame&), const Node<V>* x) {
  return sc.New<ops::Un<R, V>>(ops::Un<R, V>{{fn, NodeKind::kGeneral}, x, NodePos{}});
}

// Example: ByKind<WrapFn>(Kind::INT) yields ops::RunWrapI<Kind::INT>. Kinds not listed in the
// switch fall to the DWORD instantiation.
template <template <Kind> class F>
auto ByKind(Kind k) {
  switch (k) {
    case Kind::INT:
      return F<Kind::INT>::Run;
    case Kind::DINT:
      return F<Kind::DINT>::Run;
    case Kind::UDINT:
      return F<Kind::UDINT>::Run;
    case Kind::ULINT:
      return F<Kind::ULINT>::Run;
    case Kind::TIME:
      return F<Kind::TIME>::Run;
    case Kind::WORD:
      return F<Kind::WORD>::Run;
    default:
      return F<Kind::DWORD>::Run;
  }
}
template <Kind K>
struct WrapFn {
  static constexpr auto Run = &ops::RunWrapI<K>;
};
template <Kind K>
struct FloatToIntFn {
  static constexpr auto Run = &ops::RunFloatToInt<K>;
};

}  // namespace

// The source kind comes from v's type, so v must be typed. Where the kind is kept or widened, v's
// node and constant value are shared. Every other branch wraps v's node in a new unary node, and
// Fold then recomputes the constant.
base::Result<Value> Scope::Convert(const Value& v, const st::Type* t, NodePos pos) {
  Kind from = v.t->ScalarKind();
  Kind to = t->Elem;
  Value r;
  r.t = t;
  r.isConst = v.isConst;
  if (from == Kind::BOOL) {
    if (to == Kind::BOOL) {
      r.b = v.b;
    } else if (iec::IsFloat(to)) {
      r.f = MakeUn<double, bool>(*this, &ops::RunBoolToFloat, v.b);
    } else {
      r.i = MakeUn<int64_t, bool>(*this, &ops::RunBoolToInt, v.b);
    }
  } else if (iec::IsFloat(from)) {
    if (to == Kind::BOOL) {
      r.b = MakeUn<bool, double>(*this, &ops::RunFloatToBool, v.f);
    } else if (to == Kind::LREAL || from == to) {
      r.f = v.f;
      r.fv = v.fv;
    } else if (to == Kind::REAL) {
      r.f = MakeUn<double, double>(*this, &ops::RunRoundReal, v.f);
    } else {
      r.i = MakeUn<int64_t, double>(*this, ByKind<FloatToIntFn>(to), v.f);
    }
  } else {
    if (to == Kind::BOOL) {
      r.b = MakeUn<bool, int64_t>(*this, &ops::RunIntToBool, v.i);
    } else if (iec::IsFloat(to)) {
      // ULINT sources use the ULINT instantiation and every other integer kind uses DINT. The
      // second template argument is true only for a REAL target.
      bool u = from == Kind::ULINT;
      bool real = to == Kind::REAL;
      auto fn = u ? (real ? &ops::RunIntToFloat<Kind::ULINT, true>
                          : &ops::RunIntToFloat<Kind::ULINT, false>)
                  : (real ? &ops::RunIntToFloat<Kind::DINT, true>
                          : &ops::RunIntToFloat<Kind::DINT, false>);
      r.f = MakeUn<double, int64_t>(*this, fn, v.i);
    } else if (iec::Widens(from, to) || from == to) {
      r.i = v.i;
      r.iv = v.iv;
    } else {
      r.i = MakeUn<int64_t, int64_t>(*this, ByKind<WrapFn>(to), v.i);
    }
  }
  return Fold(r, pos);
}

base::Result<Value> Scope::Coerce(const Value& v, const st::Type* t, NodePos pos) {
  // Typed values: an identical type is returned as is. Elementary non-enum types of the same kind
  // are retyped, and widening goes through Convert. Enums and other mismatches fail unless
  // sameType holds or both are structs with the same Name.
  if (v.ulit == kTyped && v.t != nullptr) {
    if (v.t == t) return v;
    bool en = v.t->Kind == TypeKind::Enum || t->Kind == TypeKind::Enum;
    bool elem = v.t->Kind == TypeKind::Elementary && t->Kind == TypeKind::Elementary;
    if (!en && elem) {
      Kind from = v.t->Elem, to = t->Elem;
      if (from != to) {
        // A narrowing, such as DINT to INT, fails with the message naming DINT_TO_INT.
        if (iec::Widens(from, to)) return Convert(v, t, pos);
        std::string a = iec::String(from), b = iec::String(to);
        return Fail(
            Errf(pos, "cannot use %s as %s without an explicit conversion (%s_TO_%s)", a, b, a, b));
      }
      Value r = v;
      r.t = t;
      // A STRING moved to a string type of another length is wrapped in Cut at t->StrLen, and l is
      // cleared.
      if (from == Kind::STRING) {
        r.l = nullptr;
        r.s = New<ops::Cut>(
            ops::Cut{{&ops::Cut::Run, NodeKind::kGeneral}, v.s, static_cast<size_t>(t->StrLen)});
      }
      return r;
    }
    if (!en) {
      if (sameType(v.t, t) ||
          (v.t->Kind == TypeKind::Struct && t->Kind == TypeKind::Struct && v.t->Name == t->Name)) {
        return v;
      }
      return Fail(Errf(pos, "cannot use %s as %s", v.t->String(), t->String()));
    }
    return Fail(Errf(pos, "cannot use %s as %s", v.t->String(), t->String()));
  }
  // Untyped literals may only become elementary kinds other than BOOL and STRING. A real literal
  // needs a float target. An integer literal becomes float only if it is not big. TIME refuses
  // integer literals.
  if (v.ulit != kTyped && t->Kind == TypeKind::Elementary && t->Elem != Kind::BOOL &&
      t->Elem != Kind::STRING) {
    Kind k = t->Elem;
    std::string kn = iec::String(k);
    if (v.ulit == kRealLit) {
      if (!iec::IsFloat(k)) return Fail(Errf(pos, "cannot use a real literal as %s", kn));
      return ConstFloat(t, iec::Normalize(k, v.fv));
    }
    if (iec::IsFloat(k)) {
      if (v.big != 0) return Fail(Errf(pos, "constant %s out of range for %s", ConstText(v), kn));
      return ConstFloat(t, iec::Normalize(k, static_cast<double>(v.iv)));
    }
    if (k == Kind::TIME) {
      return Fail(Errf(pos, "cannot use an integer literal as TIME (write T#...)"));
    }
    // A literal flagged big fails for every integer kind, and any other value must pass iec::Fits
    // for k.
    if (v.big != 0 || !iec::Fits(k, v.iv)) {
      return Fail(Errf(pos, "constant %s out of range for %s", ConstText(v), kn));
    }
    return ConstInt(t, v.iv);
  }
  return Fail(Errf(pos, "cannot use %s as %s", TypeName(v), t->String()));
}

}  // namespace norv::st
