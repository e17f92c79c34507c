// Executable expression nodes of compiled ST code. Every node starts with the function that
// evaluates it for its value class (bool, 64-bit integer, double, string view) and a shape tag
// that lets the compiler ask "constant?" or "static read?" and pick specialised operator
// variants. Nodes are immutable, live in the arena of their unit and read or write instance
// memory only through the frame they are given, so one compiled unit serves any number of
// executors at once.
#ifndef NORV_ST_NODE_H_
#define NORV_ST_NODE_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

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

  // The offset in one storage class only.
  int64_t At(Frame& f, iec::Slot cls) const {
    int64_t off = base.at(cls);
    for (const IndexTerm& t : terms) {
      int64_t v = t.idx->Eval(f);
      if (v < t.lo || v > t.hi) [[unlikely]]
        RaiseIndex(t.pos, v, t.lo, t.hi);
      off += (v - t.lo) * t.elem.at(cls);
    }
    return off;
  }
  Size All(Frame& f) const {
    Size off = base;
    for (const IndexTerm& t : terms) {
      int64_t v = t.idx->Eval(f);
      if (v < t.lo || v > t.hi) [[unlikely]]
        RaiseIndex(t.pos, v, t.lo, t.hi);
      int64_t n = v - t.lo;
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

// Operand access specialised by shape, so that `n := n + 1` is one dispatch.
template <class V>
struct Gen {
  static V Get(const Node<V>* c, Frame& f) { return c->eval(c, f); }
};
template <class V>
struct Sta {
  static V Get(const Node<V>* c, Frame& f) {
    return ReadCell<V>(f, static_cast<const CellNode<V>*>(c)->k);
  }
};
template <class V>
struct Con {
  static V Get(const Node<V>* c, Frame&) { return static_cast<const ConstNode<V>*>(c)->v; }
};

// A dynamic read with one index term, in one class: the common a[i]. Run<IS> reads the index
// with IS, the reader of the index node's kind.
template <class V>
struct ElemNode : Node<V> {
  const INode* idx;
  int64_t lo;
  int64_t hi;
  int64_t base;  // this class's part of the static offset
  int64_t elem;  // this class's part of the element size
  NodePos pos;
  template <class IS>
  static V Run(const Node<V>* n, Frame& f) {
    auto* self = static_cast<const ElemNode*>(n);
    int64_t v = IS::Get(self->idx, f);
    if (v < self->lo || v > self->hi) [[unlikely]]
      RaiseIndex(self->pos, v, self->lo, self->hi);
    return ReadCell<V>(f, self->base + (v - self->lo) * self->elem);
  }
};

}  // namespace norv::st

#endif  // NORV_ST_NODE_H_
