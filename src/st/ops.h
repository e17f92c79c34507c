// Operator nodes: one template instance per operator, kind and operand kinds. Integer
// arithmetic is done in uint64_t and cut to the width of the kind; REAL results are rounded to
// single precision after every operation; division by zero raises DIV0 at the operator.
#ifndef NORV_ST_OPS_H_
#define NORV_ST_OPS_H_

#include <cmath>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "iec/arith.h"
#include "iec/kind.h"
#include "st/node.h"
#include "st/opcodes.h"

namespace norv::st::ops {

using iec::Kind;

// Binary operator nodes by value class of the operands (the result class may differ).
template <class R, class V>
struct Bin : Node<R> {
  const Node<V>* l;
  const Node<V>* r;
  NodePos pos;
};
template <class R, class V>
struct Un : Node<R> {
  const Node<V>* x;
  NodePos pos;
};

// ---- integer arithmetic ----
enum class IOp : uint8_t {
#define NORV_ST_OP_ENUM(N, T, ...) k##N,
  NORV_ST_IOPS(NORV_ST_OP_ENUM)
};

template <IOp O, Kind K>
inline int64_t DoI(int64_t x, int64_t y, NodePos pos) {
  uint64_t a = static_cast<uint64_t>(x), b = static_cast<uint64_t>(y);
  uint64_t r;
  if constexpr (O == IOp::kAdd) {
    r = a + b;
  } else if constexpr (O == IOp::kSub) {
    r = a - b;
  } else if constexpr (O == IOp::kMul) {
    r = a * b;
  } else if constexpr (O == IOp::kAnd) {
    return x & y;
  } else if constexpr (O == IOp::kOr) {
    return x | y;
  } else if constexpr (O == IOp::kXor) {
    return x ^ y;
  } else if constexpr (O == IOp::kDiv) {
    if (y == 0) [[unlikely]]
      RaiseDiv0(pos);
    if constexpr (K == Kind::ULINT) {
      return static_cast<int64_t>(a / b);
    } else {
      r = y == -1 ? 0u - a : static_cast<uint64_t>(x / y);
    }
  } else {
    if (y == 0) [[unlikely]]
      RaiseMod0(pos);
    if constexpr (K == Kind::ULINT) {
      return static_cast<int64_t>(a % b);
    } else {
      r = y == -1 ? 0u : static_cast<uint64_t>(x % y);
    }
  }
  return iec::Wrap(K, static_cast<int64_t>(r));
}

template <IOp O, Kind K, class LS, class RS>
int64_t RunI(const INode* n, Frame& f) {
  auto* b = static_cast<const Bin<int64_t, int64_t>*>(n);
  int64_t x = LS::Get(b->l, f);
  int64_t y = RS::Get(b->r, f);
  return DoI<O, K>(x, y, b->pos);
}

// ---- float arithmetic ----
enum class FOp : uint8_t { NORV_ST_FOPS(NORV_ST_OP_ENUM) };

// x o y, rounded to single precision for REAL, by the operations of iec/arith.h (operands in
// the order written, whatever the compiler). REAL operands are single-precision values, and
// for them the single-precision operation gives exactly what the double operation rounded to
// single gives (double carries more than twice the digits plus two, so rounding twice is
// harmless for + - * /; NaNs, infinities, signed zeros and subnormals alike), with fewer
// conversions on the way.
template <FOp O, bool Real>
inline double ApplyF(double x, double y) {
  if constexpr (Real) {
    const float a = static_cast<float>(x), b = static_cast<float>(y);
    float r;
    if constexpr (O == FOp::kAdd) {
      r = iec::RAdd(a, b);
    } else if constexpr (O == FOp::kSub) {
      r = iec::RSub(a, b);
    } else if constexpr (O == FOp::kMul) {
      r = iec::RMul(a, b);
    } else {
      r = iec::RDiv(a, b);
    }
    return static_cast<double>(r);
  } else {
    if constexpr (O == FOp::kAdd) return iec::FAdd(x, y);
    if constexpr (O == FOp::kSub) return iec::FSub(x, y);
    if constexpr (O == FOp::kMul) return iec::FMul(x, y);
    return iec::FDiv(x, y);
  }
}

// Whether operator O evaluates its right operand first: a divisor is evaluated and checked
// (CheckRightF) before the dividend.
template <FOp O>
inline constexpr bool kRightFirst = O == FOp::kDiv;
template <FOp O>
inline void CheckRightF(double y, NodePos pos) {
  if constexpr (O == FOp::kDiv) {
    if (y == 0.0) [[unlikely]]
      RaiseDiv0(pos);
  }
}

// l o r with operands read by L and R from l and r: left first, except that a divisor is
// evaluated and checked before the dividend.
template <FOp O, bool Real, class L, class R, class A, class B>
inline double EvalF(const A& l, const B& r, Frame& f, NodePos pos) {
  if constexpr (kRightFirst<O>) {
    double y = R::Get(r, f);
    CheckRightF<O>(y, pos);
    return ApplyF<O, Real>(L::Get(l, f), y);
  } else {
    double x = L::Get(l, f);
    return ApplyF<O, Real>(x, R::Get(r, f));
  }
}

template <FOp O, bool Real, class LS, class RS>
double RunF(const FNode* n, Frame& f) {
  auto* b = static_cast<const Bin<double, double>*>(n);
  return EvalF<O, Real, LS, RS>(b->l, b->r, f, b->pos);
}

// ---- comparisons ----
enum class COp : uint8_t { NORV_ST_COPS(NORV_ST_OP_ENUM) };
#undef NORV_ST_OP_ENUM

// The operator of source text t, false when t names none of the list.
template <class O>
constexpr bool OpOfText(std::string_view t, O* o);
#define NORV_ST_OP_TEXT(N, T, ...) \
  if (t == T) {                    \
    *o = E::k##N;                  \
    return true;                   \
  }
template <>
constexpr bool OpOfText<IOp>(std::string_view t, IOp* o) {
  using E = IOp;
  NORV_ST_IOPS(NORV_ST_OP_TEXT)
  return false;
}
template <>
constexpr bool OpOfText<FOp>(std::string_view t, FOp* o) {
  using E = FOp;
  NORV_ST_FOPS(NORV_ST_OP_TEXT)
  return false;
}
template <>
constexpr bool OpOfText<COp>(std::string_view t, COp* o) {
  using E = COp;
  NORV_ST_COPS(NORV_ST_OP_TEXT)
  return false;
}
#undef NORV_ST_OP_TEXT

constexpr bool IsEquality(COp o) { return o == COp::kEq || o == COp::kNe; }

template <COp O, class T>
inline bool Cmp(T x, T y) {
  if constexpr (O == COp::kEq) return x == y;
  if constexpr (O == COp::kNe) return x != y;
  if constexpr (O == COp::kLt) return x < y;
  if constexpr (O == COp::kGt) return x > y;
  if constexpr (O == COp::kLe) return x <= y;
  if constexpr (O == COp::kGe) return x >= y;
}

// Integer cells: Unsigned orders them as uint64_t (ULINT).
template <COp O, bool Unsigned>
inline bool CmpI(int64_t x, int64_t y) {
  if constexpr (Unsigned) {
    return Cmp<O>(static_cast<uint64_t>(x), static_cast<uint64_t>(y));
  } else {
    return Cmp<O>(x, y);
  }
}
// The same with the order given as a flip (st::Instr): INT64_MIN orders unsigned, 0 signed.
template <COp O>
inline bool CmpFlip(int64_t x, int64_t y, int64_t flip) {
  return Cmp<O>(x ^ flip, y ^ flip);
}

template <COp O, bool Unsigned, class LS, class RS>
bool RunCmpI(const BNode* n, Frame& f) {
  auto* b = static_cast<const Bin<bool, int64_t>*>(n);
  int64_t x = LS::Get(b->l, f);
  int64_t y = RS::Get(b->r, f);
  return CmpI<O, Unsigned>(x, y);
}
template <COp O>
bool RunCmpF(const BNode* n, Frame& f) {
  auto* b = static_cast<const Bin<bool, double>*>(n);
  double x = b->l->Eval(f);
  double y = b->r->Eval(f);
  return Cmp<O>(x, y);
}
template <COp O>
bool RunCmpS(const BNode* n, Frame& f) {
  auto* b = static_cast<const Bin<bool, std::string_view>*>(n);
  std::string_view x = b->l->Eval(f);
  std::string_view y = b->r->Eval(f);
  int c = x.compare(y);  // byte-wise, unsigned
  return Cmp<O>(c, 0);
}
template <COp O>
bool RunCmpB(const BNode* n, Frame& f) {
  auto* b = static_cast<const Bin<bool, bool>*>(n);
  bool x = b->l->Eval(f);
  bool y = b->r->Eval(f);
  return Cmp<O>(x, y);
}

// ---- BOOL logic: both sides always evaluated, left first ----
template <IOp O>
inline bool Logic(bool x, bool y) {
  if constexpr (O == IOp::kAnd) return x && y;
  if constexpr (O == IOp::kOr) return x || y;
  return x != y;
}
template <IOp O>
bool RunLogic(const BNode* n, Frame& f) {
  auto* b = static_cast<const Bin<bool, bool>*>(n);
  bool x = b->l->Eval(f);
  bool y = b->r->Eval(f);
  return Logic<O>(x, y);
}

// ---- unary ----
inline bool RunNotB(const BNode* n, Frame& f) {
  return !static_cast<const Un<bool, bool>*>(n)->x->Eval(f);
}
// Bitwise NOT and negation in kind K on a value (the native back end applies them inline),
// then as nodes.
template <Kind K>
int64_t NotI(int64_t v) {
  return iec::Wrap(K, ~v);
}
template <Kind K>
int64_t NegI(int64_t x) {
  return iec::Wrap(K, static_cast<int64_t>(0u - static_cast<uint64_t>(x)));
}
template <Kind K>
int64_t RunNotI(const INode* n, Frame& f) {
  return NotI<K>(static_cast<const Un<int64_t, int64_t>*>(n)->x->Eval(f));
}
template <Kind K>
int64_t RunNegI(const INode* n, Frame& f) {
  return NegI<K>(static_cast<const Un<int64_t, int64_t>*>(n)->x->Eval(f));
}
inline double RunNegF(const FNode* n, Frame& f) {
  return -static_cast<const Un<double, double>*>(n)->x->Eval(f);
}

// ---- conversions ----
inline bool RunIntToBool(const BNode* n, Frame& f) {
  return static_cast<const Un<bool, int64_t>*>(n)->x->Eval(f) != 0;
}
inline bool RunFloatToBool(const BNode* n, Frame& f) {
  double v = static_cast<const Un<bool, double>*>(n)->x->Eval(f);
  return v != 0.0;  // NaN is TRUE
}
inline int64_t RunBoolToInt(const INode* n, Frame& f) {
  return static_cast<const Un<int64_t, bool>*>(n)->x->Eval(f) ? 1 : 0;
}
inline double RunBoolToFloat(const FNode* n, Frame& f) {
  return static_cast<const Un<double, bool>*>(n)->x->Eval(f) ? 1.0 : 0.0;
}
// The numeric conversions on a value (the native back end applies them inline), then as nodes.
template <Kind K>
int64_t WrapI(int64_t v) {
  return iec::Wrap(K, v);
}
template <Kind From, bool Real>
double IntToFloat(int64_t x) {
  double v = iec::IntToFloat(From, x);
  if constexpr (Real) v = iec::RoundReal(v);
  return v;
}
template <Kind K>
int64_t FloatToInt(double v) {
  return iec::FloatToInt(K, v);
}
inline double RoundReal(double v) { return iec::RoundReal(v); }
template <Kind K>
int64_t RunWrapI(const INode* n, Frame& f) {
  return WrapI<K>(static_cast<const Un<int64_t, int64_t>*>(n)->x->Eval(f));
}
template <Kind From, bool Real>
double RunIntToFloat(const FNode* n, Frame& f) {
  return IntToFloat<From, Real>(static_cast<const Un<double, int64_t>*>(n)->x->Eval(f));
}
template <Kind K>
int64_t RunFloatToInt(const INode* n, Frame& f) {
  return FloatToInt<K>(static_cast<const Un<int64_t, double>*>(n)->x->Eval(f));
}
inline double RunRoundReal(const FNode* n, Frame& f) {
  return RoundReal(static_cast<const Un<double, double>*>(n)->x->Eval(f));
}

// A STRING value cut to at most n bytes at every evaluation.
struct Cut : SNode {
  const SNode* x;
  size_t n;
  static std::string_view Run(const SNode* node, Frame& f) {
    auto* c = static_cast<const Cut*>(node);
    std::string_view v = c->x->Eval(f);
    return v.size() > c->n ? v.substr(0, c->n) : v;
  }
};

// ---- picking a template instance by operator, kind and operand kinds ----

// The operand kinds an instance is made for: cells and constants are read inline.
template <class V, template <class, class> class F>
auto ByKinds(const Node<V>* l, const Node<V>* r) {
  bool ls = l->kind == NodeKind::kCell;
  switch (r->kind) {
    case NodeKind::kConst:
      return ls ? F<From<Form::kCell>, From<Form::kConst>>::Run
                : F<From<Form::kExpr>, From<Form::kConst>>::Run;
    case NodeKind::kCell:
      return ls ? F<From<Form::kCell>, From<Form::kCell>>::Run
                : F<From<Form::kExpr>, From<Form::kCell>>::Run;
    default:
      return ls ? F<From<Form::kCell>, From<Form::kExpr>>::Run
                : F<From<Form::kExpr>, From<Form::kExpr>>::Run;
  }
}

// The kind integer operator o computes in for operands of kind k: the bit operators never
// wrap (DWORD stands for them), kinds without a width share the TIME instance.
constexpr Kind ArithKind(IOp o, Kind k) {
  if (o == IOp::kAnd || o == IOp::kOr || o == IOp::kXor) return Kind::DWORD;
  switch (k) {
    case Kind::INT:
    case Kind::DINT:
    case Kind::UDINT:
    case Kind::ULINT:
    case Kind::WORD:
    case Kind::DWORD:
      return k;
    default:
      return Kind::TIME;
  }
}

template <template <IOp, Kind, class, class> class Fam, IOp O, Kind K>
struct BindI {
  template <class LS, class RS>
  using F = Fam<O, K, LS, RS>;
};
// fn(O, K) for integer operator o on operands of kind k, with O and K as std::integral_constant
// of the operator and of the kind it computes in (ArithKind).
template <class Fn>
decltype(auto) WithIOpKind(IOp o, Kind k, Fn&& fn) {
  auto byKind = [&](auto op) -> decltype(auto) {
    switch (ArithKind(decltype(op)::value, k)) {
      case Kind::INT:
        return fn(op, std::integral_constant<Kind, Kind::INT>{});
      case Kind::DINT:
        return fn(op, std::integral_constant<Kind, Kind::DINT>{});
      case Kind::UDINT:
        return fn(op, std::integral_constant<Kind, Kind::UDINT>{});
      case Kind::ULINT:
        return fn(op, std::integral_constant<Kind, Kind::ULINT>{});
      case Kind::WORD:
        return fn(op, std::integral_constant<Kind, Kind::WORD>{});
      case Kind::DWORD:
        return fn(op, std::integral_constant<Kind, Kind::DWORD>{});
      default:
        return fn(op, std::integral_constant<Kind, Kind::TIME>{});
    }
  };
  switch (o) {
#define NORV_ST_OP_CASE(N, T, ...) \
  case IOp::k##N:                  \
    return byKind(std::integral_constant<IOp, IOp::k##N>{});
    NORV_ST_IOPS(NORV_ST_OP_CASE)
#undef NORV_ST_OP_CASE
  }
  __builtin_unreachable();
}
// Fam<O, K, LS, RS>::Run for integer operator o on kind k with operands l and r.
template <template <IOp, Kind, class, class> class Fam>
auto PickIFam(IOp o, Kind k, const INode* l, const INode* r) {
  return WithIOpKind(o, k, [&](auto op, auto kind) {
    return ByKinds<int64_t, BindI<Fam, decltype(op)::value, decltype(kind)::value>::template F>(l,
                                                                                                r);
  });
}
template <IOp O, Kind K, class LS, class RS>
struct RunIFam {
  static constexpr auto Run = &RunI<O, K, LS, RS>;
};

template <template <FOp, bool, class, class> class Fam, FOp O, bool Real>
struct BindF {
  template <class LS, class RS>
  using F = Fam<O, Real, LS, RS>;
};
// Fam<O, Real, LS, RS>::Run for float operator o.
template <template <FOp, bool, class, class> class Fam, bool Real>
auto PickFFam(FOp o, const FNode* l, const FNode* r) {
  switch (o) {
#define NORV_ST_OP_CASE(N, T, ...) \
  case FOp::k##N:                  \
    return ByKinds<double, BindF<Fam, FOp::k##N, Real>::template F>(l, r);
    NORV_ST_FOPS(NORV_ST_OP_CASE)
#undef NORV_ST_OP_CASE
  }
  __builtin_unreachable();
}
template <FOp O, bool Real, class LS, class RS>
struct RunFFam {
  static constexpr auto Run = &RunF<O, Real, LS, RS>;
};

// Comparisons of integer cells; U orders them as uint64_t (equality ignores it).
template <template <COp, bool, class, class> class Fam, COp O, bool U>
struct BindC {
  template <class LS, class RS>
  using F = Fam<O, U, LS, RS>;
};
template <template <COp, bool, class, class> class Fam, bool U, class V>
auto PickCmpFamU(COp o, const Node<V>* l, const Node<V>* r) {
  // Equality ignores the order.
  switch (o) {
#define NORV_ST_OP_CASE(N, T, ...) \
  case COp::k##N:                  \
    return ByKinds<V, BindC<Fam, COp::k##N, U && !IsEquality(COp::k##N)>::template F>(l, r);
    NORV_ST_COPS(NORV_ST_OP_CASE)
#undef NORV_ST_OP_CASE
  }
  __builtin_unreachable();
}
template <template <COp, bool, class, class> class Fam, class V>
auto PickCmpFam(COp o, bool u, const Node<V>* l, const Node<V>* r) {
  return u ? PickCmpFamU<Fam, true>(o, l, r) : PickCmpFamU<Fam, false>(o, l, r);
}
template <COp O, bool U, class LS, class RS>
struct RunCmpIFam {
  static constexpr auto Run = &RunCmpI<O, U, LS, RS>;
};
// Float comparisons by operand kind (U unused).
template <COp O, bool U, class LS, class RS>
bool RunCmpFS(const BNode* n, Frame& f) {
  auto* b = static_cast<const Bin<bool, double>*>(n);
  double x = LS::Get(b->l, f);
  double y = RS::Get(b->r, f);
  return Cmp<O>(x, y);
}
template <COp O, bool U, class LS, class RS>
struct RunCmpFFam {
  static constexpr auto Run = &RunCmpFS<O, U, LS, RS>;
};

// The comparison of value class V in a tagged comparison node, its operator and operand
// kinds known to the instance: evaluates both operands, left first.
template <class V, COp O, bool U, class LS, class RS>
inline bool CmpOf(const BNode* n, Frame& f) {
  auto* b = static_cast<const Bin<bool, V>*>(n);
  V x = LS::Get(b->l, f);
  V y = RS::Get(b->r, f);
  if constexpr (U) {
    return Cmp<O>(static_cast<uint64_t>(x), static_cast<uint64_t>(y));
  } else {
    return Cmp<O>(x, y);
  }
}

}  // namespace norv::st::ops

#endif  // NORV_ST_OPS_H_
