// Integer operands held inside the statement node that reads them, so that the hot statement
// forms reach their cells with one load from the node instead of a chain of node pointers. Each
// form reads exactly what the expression node it replaces would read, in the same order, and
// raises the same faults. The same operands and the integer statements made of them are also
// described at run time (Any, Simple) for the fused FOR loop of the statement compiler.
#ifndef NORV_ST_OPND_H_
#define NORV_ST_OPND_H_

#include <cstdint>
#include <utility>

#include "iec/arith.h"
#include "iec/kind.h"
#include "st/node.h"
#include "st/ops.h"

namespace norv::st::opnd {

using iec::Kind;

// A cell of the frame's instance.
struct Sta {
  int64_t k;
  int64_t Get(Frame& f) const { return f.I[k]; }
};
// A constant.
struct Con {
  int64_t c;
  int64_t Get(Frame&) const { return c; }
};
// A cell plus a constant, cut to kind K. A subtraction keeps its constant negated, which is the
// same in wrapping arithmetic.
template <Kind K>
struct Add {
  int64_t k;
  int64_t c;
  int64_t Get(Frame& f) const {
    return iec::Wrap(
        K, static_cast<int64_t>(static_cast<uint64_t>(f.I[k]) + static_cast<uint64_t>(c)));
  }
};
// Any other expression, evaluated through its node.
struct Gen {
  const INode* n;
  int64_t Get(Frame& f) const { return n->Eval(f); }
};
// An array element: the index read by IX and checked, then the cell.
template <class IX>
struct Elem {
  IX ix;
  int64_t lo;
  int64_t hi;
  int64_t base;
  int64_t size;
  NodePos pos;
  int64_t Get(Frame& f) const { return f.I[Cell(f)]; }
  int64_t Cell(Frame& f) const {
    int64_t v = ix.Get(f);
    if (v < lo || v > hi) [[unlikely]]
      RaiseIndex(pos, v, lo, hi);
    return base + (v - lo) * size;
  }
};

// The expression node of an integer array element with one index (see Dyn1Node), else null.
inline const Dyn1Node<int64_t, st::Gen<int64_t>>* AsElem(const INode* x) {
  auto e = x->eval;
  using ops::IOp;
  using ops::StaCon;
  if (e == &Dyn1Node<int64_t, st::Gen<int64_t>>::Run ||
      e == &Dyn1Node<int64_t, st::Sta<int64_t>>::Run ||
      e == &Dyn1Node<int64_t, StaCon<IOp::kSub, Kind::INT>>::Run ||
      e == &Dyn1Node<int64_t, StaCon<IOp::kAdd, Kind::INT>>::Run ||
      e == &Dyn1Node<int64_t, StaCon<IOp::kSub, Kind::DINT>>::Run ||
      e == &Dyn1Node<int64_t, StaCon<IOp::kAdd, Kind::DINT>>::Run ||
      e == &Dyn1Node<int64_t, StaCon<IOp::kSub, Kind::UDINT>>::Run ||
      e == &Dyn1Node<int64_t, StaCon<IOp::kAdd, Kind::UDINT>>::Run ||
      e == &Dyn1Node<int64_t, StaCon<IOp::kSub, Kind::ULINT>>::Run ||
      e == &Dyn1Node<int64_t, StaCon<IOp::kAdd, Kind::ULINT>>::Run ||
      e == &Dyn1Node<int64_t, StaCon<IOp::kSub, Kind::WORD>>::Run ||
      e == &Dyn1Node<int64_t, StaCon<IOp::kAdd, Kind::WORD>>::Run ||
      e == &Dyn1Node<int64_t, StaCon<IOp::kSub, Kind::DWORD>>::Run ||
      e == &Dyn1Node<int64_t, StaCon<IOp::kAdd, Kind::DWORD>>::Run ||
      e == &Dyn1Node<int64_t, StaCon<IOp::kSub, Kind::TIME>>::Run ||
      e == &Dyn1Node<int64_t, StaCon<IOp::kAdd, Kind::TIME>>::Run) {
    // Every element node is made with this type (its eval names the index reader).
    return static_cast<const Dyn1Node<int64_t, st::Gen<int64_t>>*>(x);
  }
  return nullptr;
}

// fn(op) with x as a cell, a cell plus a constant (INT and DINT) or a general operand.
template <class Fn>
auto WithIndex(const INode* x, Fn&& fn) {
  if (x->shape == Shape::kStatic) return fn(Sta{static_cast<const StaticNode<int64_t>*>(x)->k});
  if (x->shape == Shape::kOp) {
    auto* b = static_cast<const ops::Bin<int64_t, int64_t>*>(x);
    auto o = static_cast<ops::IOp>(x->op);
    auto kind = static_cast<Kind>(x->aux);
    if ((o == ops::IOp::kAdd || o == ops::IOp::kSub) && b->l->shape == Shape::kStatic &&
        b->r->shape == Shape::kConst && (kind == Kind::INT || kind == Kind::DINT)) {
      int64_t k = static_cast<const StaticNode<int64_t>*>(b->l)->k;
      uint64_t c = static_cast<uint64_t>(static_cast<const ConstNode<int64_t>*>(b->r)->v);
      if (o == ops::IOp::kSub) c = 0u - c;
      if (kind == Kind::INT) return fn(Add<Kind::INT>{k, static_cast<int64_t>(c)});
      return fn(Add<Kind::DINT>{k, static_cast<int64_t>(c)});
    }
  }
  return fn(Gen{x});
}

// fn(op) with x in the most specific form: a constant, a cell, an element of an array with one
// index, or any of WithIndex's forms.
template <class Fn>
auto WithValue(const INode* x, Fn&& fn) {
  if (x->shape == Shape::kConst) return fn(Con{static_cast<const ConstNode<int64_t>*>(x)->v});
  if (const auto* d = AsElem(x)) {
    return WithIndex(d->idx, [&](auto ix) {
      return fn(Elem<decltype(ix)>{ix, d->lo, d->hi, d->base, d->elem, d->pos});
    });
  }
  return WithIndex(x, std::forward<Fn>(fn));
}
// The same restricted to a constant or a cell; other forms go to fn(Gen).
template <class Fn>
auto WithSimple(const INode* x, Fn&& fn) {
  if (x->shape == Shape::kConst) return fn(Con{static_cast<const ConstNode<int64_t>*>(x)->v});
  if (x->shape == Shape::kStatic) return fn(Sta{static_cast<const StaticNode<int64_t>*>(x)->k});
  return fn(Gen{x});
}

// ---- the same operands described at run time, for the fused loop (see Simple) ----

enum class Form : uint8_t { kCon, kSta, kAdd, kGen, kElem };

// One operand of any of the forms above; an element keeps its index's form in ix.
struct Any {
  Form form = Form::kGen;
  Form ix = Form::kGen;
  Kind kind = Kind::DINT;  // kAdd, or an element's kAdd index: the kind the sum is cut to
  int64_t k = 0;
  int64_t c = 0;
  const INode* n = nullptr;
  int64_t lo = 0;
  int64_t hi = 0;
  int64_t base = 0;
  int64_t size = 0;
  NodePos pos;
};

inline void Describe(const Con& o, Form& form, Any& a) {
  form = Form::kCon;
  a.c = o.c;
}
inline void Describe(const Sta& o, Form& form, Any& a) {
  form = Form::kSta;
  a.k = o.k;
}
template <Kind K>
void Describe(const Add<K>& o, Form& form, Any& a) {
  form = Form::kAdd;
  a.k = o.k;
  a.c = o.c;
  a.kind = K;
}
inline void Describe(const Gen& o, Form& form, Any& a) {
  form = Form::kGen;
  a.n = o.n;
}
template <class IX>
void Describe(const Elem<IX>& o, Form& form, Any& a) {
  form = Form::kElem;
  Describe(o.ix, a.ix, a);
  a.lo = o.lo;
  a.hi = o.hi;
  a.base = o.base;
  a.size = o.size;
  a.pos = o.pos;
}
template <class O>
Any Describe(const O& o) {
  Any a;
  Describe(o, a.form, a);
  return a;
}

// The fused loop's operand forms, fixed in its handlers: 0 a constant, 1 a cell, 2 and 3 a cell
// plus a constant cut to INT or DINT, 4 to 6 an element indexed by form 1 to 3, 7 any other
// expression; -1 for the forms it does not take (an element with another index).
inline int FusedForm(const Any& a) {
  auto plain = [&](Form form) {
    switch (form) {
      case Form::kCon:
        return 0;
      case Form::kSta:
        return 1;
      case Form::kAdd:
        return a.kind == Kind::INT ? 2 : a.kind == Kind::DINT ? 3 : -1;
      default:
        return -1;
    }
  };
  if (a.form == Form::kGen) return 7;
  if (a.form != Form::kElem) return plain(a.form);
  int ix = plain(a.ix);
  return ix >= 1 ? ix + 3 : -1;
}
template <int IX>
int64_t CellOf(const Any& a, int64_t* I, Frame& f);
// The value of a in fused form F; I is f.I.
template <int F>
[[gnu::always_inline]] inline int64_t Get(const Any& a, int64_t* I, Frame& f) {
  if constexpr (F == 0) {
    return a.c;
  } else if constexpr (F == 1) {
    return I[a.k];
  } else if constexpr (F == 2 || F == 3) {
    return iec::Wrap(
        F == 2 ? Kind::INT : Kind::DINT,
        static_cast<int64_t>(static_cast<uint64_t>(I[a.k]) + static_cast<uint64_t>(a.c)));
  } else if constexpr (F == 7) {
    return a.n->Eval(f);
  } else {
    return I[CellOf<F - 3>(a, I, f)];
  }
}
// The cell of element a whose index has form IX, the index checked.
template <int IX>
[[gnu::always_inline]] inline int64_t CellOf(const Any& a, int64_t* I, Frame& f) {
  int64_t v = Get<IX>(a, I, f);
  // One unsigned comparison for lo <= v <= hi (an index below lo wraps far above hi - lo).
  if (static_cast<uint64_t>(v) - static_cast<uint64_t>(a.lo) >
      static_cast<uint64_t>(a.hi) - static_cast<uint64_t>(a.lo)) [[unlikely]] {
    RaiseIndex(a.pos, v, a.lo, a.hi);
  }
  return a.base + (v - a.lo) * a.size;
}

// A statement of the fused loop: the integer statements simple enough to run inline, kSet
// I[k] := a; kSetElem a := b (b first, then a's index); kOp I[k] := a op b; kExitIf IF a cmp b
// THEN EXIT; END_IF; any other statement through its node, kRun. kNext ends an iteration.
enum class Opc : uint8_t { kSet, kSetElem, kOp, kExitIf, kNext, kRun };
struct Simple {
  Opc op = Opc::kNext;
  ops::IOp iop = ops::IOp::kAdd;
  Kind kind = Kind::DINT;  // kOp: the kind the operator computes in
  ops::COp cop = ops::COp::kEq;
  bool usigned = false;  // kExitIf: compare as uint64_t
  int64_t k = 0;
  Any a;
  Any b;
  NodePos pos;                   // kOp: where a division faults
  uint16_t h = 0;                // the fused loop's handler (see Handler)
  const void* at = nullptr;      // the address of that handler in the loop that runs s
  const StmtFn* node = nullptr;  // kRun
  // Filled by Prepare: kOp the shift that cuts a sum, difference or product to its kind and
  // whether it extends the sign; kExitIf the bit that makes an unsigned order a signed one.
  uint8_t sh = 0;
  bool sgn = false;
  int64_t flip = 0;
};

// Integer operator o on kind k, exactly as its operator node computes it.
inline int64_t DoIAny(ops::IOp o, Kind k, int64_t x, int64_t y, NodePos pos) {
  return ops::WithIOpKind(o, k, [&](auto op, auto kind) {
    return ops::DoI<decltype(op)::value, decltype(kind)::value>(x, y, pos);
  });
}

// Fills in what the fused handlers read instead of the operator and kind.
inline void Prepare(Simple& s) {
  switch (ops::ArithKind(s.iop, s.kind)) {
    case Kind::INT:
      s.sh = 48, s.sgn = true;
      break;
    case Kind::DINT:
      s.sh = 32, s.sgn = true;
      break;
    case Kind::WORD:
      s.sh = 48, s.sgn = false;
      break;
    case Kind::UDINT:
    case Kind::DWORD:
      s.sh = 32, s.sgn = false;
      break;
    default:
      s.sh = 0, s.sgn = false;
  }
  s.flip = s.usigned ? INT64_MIN : 0;
}
// x op y for a fused kOp of operator class C: 0 +, 1 -, 2 * (cut by shift), 3 any other.
template <int C>
[[gnu::always_inline]] inline int64_t FusedOp(const Simple& s, int64_t x, int64_t y) {
  if constexpr (C == 3) {
    return DoIAny(s.iop, s.kind, x, y, s.pos);
  } else {
    uint64_t a = static_cast<uint64_t>(x), b = static_cast<uint64_t>(y);
    uint64_t r = C == 0 ? a + b : C == 1 ? a - b : a * b;
    r <<= s.sh;
    return s.sgn ? static_cast<int64_t>(r) >> s.sh : static_cast<int64_t>(r >> s.sh);
  }
}
inline int OpClass(ops::IOp o) {
  return o == ops::IOp::kAdd ? 0 : o == ops::IOp::kSub ? 1 : o == ops::IOp::kMul ? 2 : 3;
}
// The comparison O of a fused kExitIf (flip turns an unsigned order into a signed one).
template <ops::COp O>
[[gnu::always_inline]] inline bool FusedCmp(const Simple& s, int64_t x, int64_t y) {
  return ops::Cmp<O>(x ^ s.flip, y ^ s.flip);
}

// The fused loop's handler of s: 0 kNext; 1 + A kSet; 9 + 8 * (IX - 4) + B kSetElem (IX the
// element's form); 33 + 4 * (2 * A + B) + the operator class kOp and 97 + 6 * (2 * A + B) + the
// comparison kExitIf, with B a constant or a cell; 193 kRun; -1 when s has a form the loop does
// not take (it is then run as kRun).
inline int Handler(const Simple& s) {
  int a = FusedForm(s.a);
  int b = FusedForm(s.b);
  switch (s.op) {
    case Opc::kNext:
      return 0;
    case Opc::kSet:
      return a >= 0 ? 1 + a : -1;
    case Opc::kSetElem:
      return a >= 4 && a <= 6 && b >= 0 ? 9 + 8 * (a - 4) + b : -1;
    case Opc::kOp:
      return a >= 0 && (b == 0 || b == 1) ? 33 + 4 * (2 * a + b) + OpClass(s.iop) : -1;
    case Opc::kExitIf:
      return a >= 0 && (b == 0 || b == 1) ? 97 + 6 * (2 * a + b) + static_cast<int>(s.cop) : -1;
    case Opc::kRun:
      return 193;
  }
  return -1;
}
inline constexpr int kHandlers = 194;

}  // namespace norv::st::opnd

#endif  // NORV_ST_OPND_H_
