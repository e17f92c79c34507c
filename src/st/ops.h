// Operator nodes: one template instance per operator, kind and operand shape. Integer
// arithmetic is done in uint64_t and cut to the width of the kind; REAL results are rounded to
// single precision after every operation; division by zero raises DIV0 at the operator.
#ifndef NORV_ST_OPS_H_
#define NORV_ST_OPS_H_

#include <cmath>
#include <cstdint>
#include <string_view>

#include "iec/arith.h"
#include "iec/kind.h"
#include "st/node.h"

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
enum class IOp : uint8_t { kAdd, kSub, kMul, kDiv, kMod, kAnd, kOr, kXor };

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
    if (y == 0) [[unlikely]] RaiseDiv0(pos);
    if constexpr (K == Kind::ULINT) {
      return static_cast<int64_t>(a / b);
    } else {
      r = y == -1 ? 0u - a : static_cast<uint64_t>(x / y);
    }
  } else {
    if (y == 0) [[unlikely]] RaiseMod0(pos);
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
enum class FOp : uint8_t { kAdd, kSub, kMul, kDiv };

template <FOp O, bool Real, class LS, class RS>
double RunF(const FNode* n, Frame& f) {
  auto* b = static_cast<const Bin<double, double>*>(n);
  double r;
  if constexpr (O == FOp::kDiv) {
    double y = RS::Get(b->r, f);
    if (y == 0.0) [[unlikely]] RaiseDiv0(b->pos);
    double x = LS::Get(b->l, f);
    r = x / y;
  } else {
    double x = LS::Get(b->l, f);
    double y = RS::Get(b->r, f);
    if constexpr (O == FOp::kAdd) {
      r = x + y;
    } else if constexpr (O == FOp::kSub) {
      r = x - y;
    } else {
      r = x * y;
    }
  }
  if constexpr (Real) r = iec::RoundReal(r);
  return r;
}

// ---- comparisons ----
enum class COp : uint8_t { kEq, kNe, kLt, kGt, kLe, kGe };

template <COp O, class T>
inline bool Cmp(T x, T y) {
  if constexpr (O == COp::kEq) return x == y;
  if constexpr (O == COp::kNe) return x != y;
  if constexpr (O == COp::kLt) return x < y;
  if constexpr (O == COp::kGt) return x > y;
  if constexpr (O == COp::kLe) return x <= y;
  if constexpr (O == COp::kGe) return x >= y;
}

// Integers: Unsigned orders the cells as uint64_t (ULINT).
template <COp O, bool Unsigned, class LS, class RS>
bool RunCmpI(const BNode* n, Frame& f) {
  auto* b = static_cast<const Bin<bool, int64_t>*>(n);
  int64_t x = LS::Get(b->l, f);
  int64_t y = RS::Get(b->r, f);
  if constexpr (Unsigned) {
    return Cmp<O>(static_cast<uint64_t>(x), static_cast<uint64_t>(y));
  } else {
    return Cmp<O>(x, y);
  }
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
bool RunLogic(const BNode* n, Frame& f) {
  auto* b = static_cast<const Bin<bool, bool>*>(n);
  bool x = b->l->Eval(f);
  bool y = b->r->Eval(f);
  if constexpr (O == IOp::kAnd) return x && y;
  if constexpr (O == IOp::kOr) return x || y;
  return x != y;
}

// ---- unary ----
inline bool RunNotB(const BNode* n, Frame& f) {
  return !static_cast<const Un<bool, bool>*>(n)->x->Eval(f);
}
template <Kind K>
int64_t RunNotI(const INode* n, Frame& f) {
  return iec::Wrap(K, ~static_cast<const Un<int64_t, int64_t>*>(n)->x->Eval(f));
}
template <Kind K>
int64_t RunNegI(const INode* n, Frame& f) {
  uint64_t v = static_cast<uint64_t>(static_cast<const Un<int64_t, int64_t>*>(n)->x->Eval(f));
  return iec::Wrap(K, static_cast<int64_t>(0u - v));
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
template <Kind K>
int64_t RunWrapI(const INode* n, Frame& f) {
  return iec::Wrap(K, static_cast<const Un<int64_t, int64_t>*>(n)->x->Eval(f));
}
template <Kind From, bool Real>
double RunIntToFloat(const FNode* n, Frame& f) {
  double v = iec::IntToFloat(From, static_cast<const Un<double, int64_t>*>(n)->x->Eval(f));
  if constexpr (Real) v = iec::RoundReal(v);
  return v;
}
template <Kind K>
int64_t RunFloatToInt(const INode* n, Frame& f) {
  return iec::FloatToInt(K, static_cast<const Un<int64_t, double>*>(n)->x->Eval(f));
}
inline double RunRoundReal(const FNode* n, Frame& f) {
  return iec::RoundReal(static_cast<const Un<double, double>*>(n)->x->Eval(f));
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

}  // namespace norv::st::ops

#endif  // NORV_ST_OPS_H_
