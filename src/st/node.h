// Executable expression nodes of compiled ST code. Every node starts with the function that
// evaluates it for its value class (bool, 64-bit integer, double, string view) and its kind
// (NodeKind), from which the compiler reads a node's operands inline and picks specialised
// operator variants. Also the one operand vocabulary (Form): an operand held inline
// (Operand<V>, read by Get) or read through a child node (From<F>). Nodes are immutable, live in
// the arena of their unit and read or write instance memory only through the frame they are given,
// so one compiled unit serves any number of executors at once.
#ifndef NORV_ST_NODE_H_
#define NORV_ST_NODE_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "iec/arith.h"
#include "iec/kind.h"
#include "st/ast.h"
#include "st/frame.h"
#include "st/opcodes.h"
#include "st/pos.h"
#include "st/types.h"

namespace norv::st {

// What a node is (NORV_ST_NODE_KINDS), so that the compiler can read its operands inline
// instead of through its eval function; op, aux and usigned are described there per kind.
enum class NodeKind : uint8_t {
#define NORV_ST_NODE_KIND_ENUM(K) k##K,
  NORV_ST_NODE_KINDS(NORV_ST_NODE_KIND_ENUM)
#undef NORV_ST_NODE_KIND_ENUM
};

template <class V>
struct Node {
  V (*eval)(const Node*, Frame&);
  NodeKind kind;
  uint8_t op = 0;
  uint8_t aux = 0;
  bool usigned = false;
  V Eval(Frame& f) const { return eval(this, f); }
};
using BNode = Node<bool>;
using INode = Node<int64_t>;
using FNode = Node<double>;
using SNode = Node<std::string_view>;

// The value class of a node type: 0 B, 1 I, 2 F, 3 S (the storage class order).
template <class V>
constexpr iec::Slot kClassOf = std::is_same_v<V, bool>      ? iec::Slot::B
                               : std::is_same_v<V, int64_t> ? iec::Slot::I
                               : std::is_same_v<V, double>  ? iec::Slot::F
                                                            : iec::Slot::S;

// The cell of class V at index k of the frame's instance.
template <class V>
inline V ReadCell(const Frame& f, int64_t k) {
  if constexpr (std::is_same_v<V, bool>) {
    return f.B[k] != 0;
  } else if constexpr (std::is_same_v<V, int64_t>) {
    return f.I[k];
  } else if constexpr (std::is_same_v<V, double>) {
    return f.F[k];
  } else {
    return std::string_view(f.S[k]);
  }
}
template <class V>
inline void WriteCell(Frame& f, int64_t k, V v) {
  if constexpr (std::is_same_v<V, bool>) {
    f.B[k] = v ? 1 : 0;
  } else if constexpr (std::is_same_v<V, int64_t>) {
    f.I[k] = v;
  } else if constexpr (std::is_same_v<V, double>) {
    f.F[k] = v;
  } else {
    f.S[k].assign(v.data(), v.size());
  }
}

template <class V>
struct ConstNode : Node<V> {
  V v;
  static V Run(const Node<V>* n, Frame&) { return static_cast<const ConstNode*>(n)->v; }
};
// A read of one cell at a fixed index relative to the instance base.
template <class V>
struct CellNode : Node<V> {
  int64_t k;
  static V Run(const Node<V>* n, Frame& f) {
    return ReadCell<V>(f, static_cast<const CellNode*>(n)->k);
  }
};

// One run-time index of a dynamic location: the index value is checked against the bounds,
// then (value - lo) elements of the given size are added to the offset.
struct IndexTerm {
  const INode* idx;
  int64_t lo;
  int64_t hi;
  Size elem;
  NodePos pos;
};

[[noreturn, gnu::cold]] void RaiseIndex(NodePos pos, int64_t v, int64_t lo, int64_t hi);
[[noreturn, gnu::cold]] void RaiseDiv0(NodePos pos);
[[noreturn, gnu::cold]] void RaiseMod0(NodePos pos);

// A location whose offset depends on run-time indexes: a static part plus index terms, the
// outermost index (the one written last) first, since an element checks its own index before
// the offset of the array holding it is computed.
struct DynOff {
  Size base;
  std::span<const IndexTerm> terms;

  // The elements before the one index value v of term t selects, v checked against the
  // term's bounds.
  static int64_t Index(const IndexTerm& t, int64_t v) {
    if (v < t.lo || v > t.hi) [[unlikely]]
      RaiseIndex(t.pos, v, t.lo, t.hi);
    return v - t.lo;
  }
  // The offset in one storage class only.
  int64_t At(Frame& f, iec::Slot cls) const {
    int64_t off = base.at(cls);
    for (const IndexTerm& t : terms) off += Index(t, t.idx->Eval(f)) * t.elem.at(cls);
    return off;
  }
  Size All(Frame& f) const {
    Size off = base;
    for (const IndexTerm& t : terms) {
      const int64_t n = Index(t, t.idx->Eval(f));
      off.B += n * t.elem.B;
      off.I += n * t.elem.I;
      off.F += n * t.elem.F;
      off.S += n * t.elem.S;
    }
    return off;
  }
};

template <class V>
struct DynNode : Node<V> {
  const DynOff* d;
  static V Run(const Node<V>* n, Frame& f) {
    auto* self = static_cast<const DynNode*>(n);
    return ReadCell<V>(f, self->d->At(f, kClassOf<V>));
  }
};

// ---- operands: the one vocabulary of how code reads a value ----

// The forms of an operand (NORV_ST_FORMS); kNone where a place is unused. The offset forms
// are integer only.
enum class Form : uint8_t {
#define NORV_ST_FORM_ENUM(F, ...) k##F,
  NORV_ST_FORMS(NORV_ST_FORM_ENUM) NORV_ST_BOOL_ONLY_FORMS(NORV_ST_FORM_ENUM) kNone
#undef NORV_ST_FORM_ENUM
};

// The index form of element form F, else kNone.
constexpr Form IndexForm(Form f) {
  switch (f) {
    case Form::kElemCell:
      return Form::kCell;
    case Form::kElemOffInt:
      return Form::kOffInt;
    case Form::kElemOffDint:
      return Form::kOffDint;
    case Form::kElemExpr:
      return Form::kExpr;
    default:
      return Form::kNone;
  }
}
// The element form indexed by form ix (kCell, kOffInt, kOffDint or kExpr).
constexpr Form ElemForm(Form ix) {
  switch (ix) {
    case Form::kCell:
      return Form::kElemCell;
    case Form::kOffInt:
      return Form::kElemOffInt;
    case Form::kOffDint:
      return Form::kElemOffDint;
    default:
      return Form::kElemExpr;
  }
}

// fn(std::integral_constant<Form, F>{}) for the form f of a list of forms (NORV_ST_*FORMS);
// a form not in the list is taken as the list's last.
#define NORV_ST_FORM_CASE(F, ...) \
  case Form::k##F:                \
    return fn(std::integral_constant<Form, Form::k##F>{});
template <class Fn>
auto WithRightForm(Form f, Fn&& fn) {
  switch (f) {
    NORV_ST_RIGHT_FORMS(NORV_ST_FORM_CASE)
    default:
      return fn(std::integral_constant<Form, Form::kExpr>{});
  }
}
template <class Fn>
auto WithIndexForm(Form f, Fn&& fn) {
  switch (f) {
    NORV_ST_INDEX_FORMS(NORV_ST_FORM_CASE)
    default:
      return fn(std::integral_constant<Form, Form::kExpr>{});
  }
}
#undef NORV_ST_FORM_CASE

// An operand of value class V held inline by the code that reads it. Fields by form: Const v;
// Cell k; OffInt and OffDint k and c; Lits k, c and neg; Expr n; the element forms lo, hi, base,
// size (this class's part of the element's place) and pos (where a bad index faults) and their
// index's fields (k for a cell, k and c for an offset, ix for an expression).
template <class V>
struct Operand {
  Form form = Form::kExpr;
  uint8_t neg = 0;
  int64_t k = 0;
  int64_t c = 0;
  V v{};
  const Node<V>* n = nullptr;
  const INode* ix = nullptr;
  int64_t lo = 0;
  int64_t hi = 0;
  int64_t base = 0;
  int64_t size = 0;
  NodePos pos;
};

template <Form F, class V>
V Get(const Operand<V>& o, Frame& f, int64_t* I);

// The cell of element o at index value v, checked against o's bounds.
template <class V>
inline int64_t CellAt(const Operand<V>& o, int64_t v) {
  // One unsigned comparison for lo <= v <= hi (an index below lo wraps far above hi - lo).
  if (static_cast<uint64_t>(v) - static_cast<uint64_t>(o.lo) >
      static_cast<uint64_t>(o.hi) - static_cast<uint64_t>(o.lo)) [[unlikely]] {
    RaiseIndex(o.pos, v, o.lo, o.hi);
  }
  return o.base + (v - o.lo) * o.size;
}
// The cell of element o (form F), its index read and checked; I is f.I.
template <Form F, class V>
[[gnu::always_inline]] inline int64_t CellOf(const Operand<V>& o, Frame& f, int64_t* I) {
  constexpr Form ix = IndexForm(F);
  int64_t v;
  if constexpr (ix == Form::kCell) {
    v = I[o.k];
  } else if constexpr (ix == Form::kOffInt || ix == Form::kOffDint) {
    v = iec::Wrap(ix == Form::kOffInt ? iec::Kind::INT : iec::Kind::DINT, iec::Add(I[o.k], o.c));
  } else {
    v = o.ix->Eval(f);
  }
  return CellAt(o, v);
}
// The value of o in form F, reading exactly what the expression it stands for reads, in the
// same order, with the same faults; I is f.I (expressions never move the frame's arrays).
template <Form F, class V>
[[gnu::always_inline]] inline V Get(const Operand<V>& o, Frame& f, int64_t* I) {
  if constexpr (F == Form::kConst) {
    return o.v;
  } else if constexpr (F == Form::kCell) {
    if constexpr (std::is_same_v<V, int64_t>) {
      return I[o.k];
    } else {
      return ReadCell<V>(f, o.k);
    }
  } else if constexpr (F == Form::kOffInt || F == Form::kOffDint) {
    static_assert(std::is_same_v<V, int64_t>, "offsets are integer operands");
    return iec::Wrap(F == Form::kOffInt ? iec::Kind::INT : iec::Kind::DINT, iec::Add(I[o.k], o.c));
  } else if constexpr (F == Form::kLits) {
    static_assert(std::is_same_v<V, bool>, "literals are BOOL operands");
    const bool x = (f.B[o.k] != 0) != ((o.neg & 1) != 0);
    const bool y = (f.B[o.c] != 0) != ((o.neg & 2) != 0);
    return (x && y) != ((o.neg & 4) != 0);
  } else if constexpr (F == Form::kExpr) {
    return o.n->Eval(f);
  } else {
    if constexpr (std::is_same_v<V, int64_t>) {
      return I[CellOf<F>(o, f, I)];
    } else {
      return ReadCell<V>(f, CellOf<F>(o, f, I));
    }
  }
}

// The operand form of expression x: a constant, a cell, for integers a cell plus or minus a
// constant cut to INT or DINT, an element of an array with one index in one of the index forms,
// or else the expression itself. Right: only the forms NORV_ST_RIGHT_FORMS names; Index: only
// those of NORV_ST_INDEX_FORMS; Bool: those of NORV_ST_BOOL_FORMS. (Defined with the statement
// compiler.)
enum class Forms : uint8_t { kAll, kRight, kIndex, kBool };
template <class V>
Operand<V> OperandOf(const Node<V>* x, Forms allowed);

// The same forms read through a child node of the kind they stand for, for the operator nodes
// whose children stay nodes: From<F>::Get(child, f).
template <Form F>
struct From {
  static constexpr Form kForm = F;
};
template <>
struct From<Form::kConst> {
  static constexpr Form kForm = Form::kConst;
  template <class V>
  static V Get(const Node<V>* c, Frame&) {
    return static_cast<const ConstNode<V>*>(c)->v;
  }
};
template <>
struct From<Form::kCell> {
  static constexpr Form kForm = Form::kCell;
  template <class V>
  static V Get(const Node<V>* c, Frame& f) {
    return ReadCell<V>(f, static_cast<const CellNode<V>*>(c)->k);
  }
};
template <>
struct From<Form::kExpr> {
  static constexpr Form kForm = Form::kExpr;
  template <class V>
  static V Get(const Node<V>* c, Frame& f) {
    return c->eval(c, f);
  }
};

// The same forms read from an operand held inline: Held<F>::Get(operand, f).
template <Form F>
struct Held {
  template <class V>
  static V Get(const Operand<V>& o, Frame& f) {
    return st::Get<F>(o, f, f.I);
  }
};

// Index term t as the element operand of class V whose cells start at base and step by size.
template <class V>
Operand<V> ElemOperand(const IndexTerm& t, int64_t base, int64_t size) {
  const Operand<int64_t> ix = OperandOf<int64_t>(t.idx, Forms::kIndex);
  Operand<V> o;
  o.form = ElemForm(ix.form);
  o.k = ix.k;
  o.c = ix.c;
  o.ix = t.idx;
  o.lo = t.lo;
  o.hi = t.hi;
  o.base = base;
  o.size = size;
  o.pos = t.pos;
  return o;
}

// A dynamic read with one index term, in one class: the common a[i]. o is the element in its
// element form; Run<F> reads it in form F.
template <class V>
struct ElemNode : Node<V> {
  Operand<V> o;
  template <Form F>
  static V Run(const Node<V>* n, Frame& f) {
    return Get<F>(static_cast<const ElemNode*>(n)->o, f, f.I);
  }
};

// The statement a[i] := v of the common element store: one index term, the element t and the
// value v held inline in forms T and VF. The value first, then the element's index. (The
// native back end runs the same Get and CellOf inline.)
template <class V>
struct StoreElem : StmtFn {
  Operand<V> t;
  Operand<V> v;
  template <Form T, Form VF>
  static void Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const StoreElem*>(s);
    V x = Get<VF>(self->v, f, f.I);
    WriteCell<V>(f, CellOf<T>(self->t, f, f.I), x);
  }
  static StoreElem Make(Operand<V> t, const Node<V>* v) {
    Operand<V> o = OperandOf(v, Forms::kRight);
    auto fn = WithIndexForm(IndexForm(t.form), [&](auto ix) {
      return WithRightForm(
          o.form, [](auto vf) { return &Run<ElemForm(decltype(ix)::value), decltype(vf)::value>; });
    });
    return {{fn}, t, o};
  }
};
}  // namespace norv::st

#endif  // NORV_ST_NODE_H_
