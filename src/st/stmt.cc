// The statement compiler: assignments, IF, CASE, FOR, EXIT, RETURN; the executable statement
// nodes they compile to.
#include <set>
#include <vector>

#include "base/format.h"
#include "iec/arith.h"
#include "iec/fold.h"
#include "st/compiler.h"
#include "st/opnd.h"
#include "st/ops.h"

namespace norv::st {

using base::Fail;
using iec::Kind;

namespace {

using CodeList = Code;

inline int RunList(const CodeList& l, Frame& f) { return ExecList(l, f); }

// ---- stores ----
// k := v; a static or constant source is held in the node itself.
template <class V>
struct StoreStatic : StmtFn {
  int64_t k;
  const Node<V>* v;
  int64_t src = 0;  // a static source's cell
  V c{};            // a constant source's value
  struct Cell {
    static V Get(const StoreStatic* s, Frame& f) { return ReadCell<V>(f, s->src); }
  };
  struct Const {
    static V Get(const StoreStatic* s, Frame&) { return s->c; }
  };
  struct Expr {
    static V Get(const StoreStatic* s, Frame& f) { return s->v->Eval(f); }
  };
  template <class VS>
  static int Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const StoreStatic*>(s);
    WriteCell<V>(f, self->k, VS::Get(self, f));
    return kGoOn;
  }
  static StoreStatic Make(int64_t k, const Node<V>* v) {
    switch (v->shape) {
      case Shape::kConst:
        return {{&Run<Const>}, k, v, 0, static_cast<const ConstNode<V>*>(v)->v};
      case Shape::kStatic:
        return {{&Run<Cell>}, k, v, static_cast<const StaticNode<V>*>(v)->k};
      default:
        return {{&Run<Expr>}, k, v};
    }
  }
};
// A float operand held in the statement node itself: a cell, a constant or an expression.
struct FIn {
  int64_t k = 0;
  double c = 0;
  const FNode* n = nullptr;
  static FIn Of(const FNode* x) {
    if (x->shape == Shape::kStatic) return {static_cast<const StaticNode<double>*>(x)->k, 0, x};
    if (x->shape == Shape::kConst) return {0, static_cast<const ConstNode<double>*>(x)->v, x};
    return {0, 0, x};
  }
};
// The reader of an FIn for the operand shape an instance was picked for (Sta, Con or Gen).
template <class S>
struct InF;
template <>
struct InF<Sta<double>> {
  static double Get(const FIn& o, Frame& f) { return f.F[o.k]; }
};
template <>
struct InF<Con<double>> {
  static double Get(const FIn& o, Frame&) { return o.c; }
};
template <>
struct InF<Gen<double>> {
  static double Get(const FIn& o, Frame& f) { return o.n->Eval(f); }
};
// k := l op r, both operands in the node.
struct StoreF : StmtFn {
  int64_t k;
  FIn l;
  FIn r;
  NodePos pos;
};
template <ops::FOp O, bool Real, class LS, class RS>
struct StoreOpF {
  static int Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const StoreF*>(s);
    f.F[self->k] = ops::EvalF<O, Real, InF<LS>, InF<RS>>(self->l, self->r, f, self->pos);
    return kGoOn;
  }
};
// k := l op (m op2 c), the common accumulation, in one step: l a cell, m a cell, c a constant.
struct StoreF2 : StmtFn {
  int64_t k;
  int64_t l;
  int64_t m;
  double c;
  NodePos pos;   // op
  NodePos pos2;  // op2
};
template <ops::FOp O, bool Real, ops::FOp O2, bool Real2>
struct StoreOpF2 {
  struct L {
    static double Get(const StoreF2* n, Frame& f) { return f.F[n->l]; }
  };
  struct R {
    static double Get(const StoreF2* n, Frame& f) {
      return ops::EvalF<O2, Real2, M, C>(n, n, f, n->pos2);
    }
  };
  struct M {
    static double Get(const StoreF2* n, Frame& f) { return f.F[n->m]; }
  };
  struct C {
    static double Get(const StoreF2* n, Frame&) { return n->c; }
  };
  static int Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const StoreF2*>(s);
    f.F[self->k] = ops::EvalF<O, Real, L, R>(self, self, f, self->pos);
    return kGoOn;
  }
};
template <ops::FOp O, bool Real, ops::FOp O2>
auto PickStoreF2(bool real2) {
  return real2 ? &StoreOpF2<O, Real, O2, true>::Run : &StoreOpF2<O, Real, O2, false>::Run;
}
template <ops::FOp O, bool Real>
auto PickStoreF2(const FNode* r) {
  bool real2 = r->aux != 0;
  switch (static_cast<ops::FOp>(r->op)) {
    case ops::FOp::kAdd:
      return PickStoreF2<O, Real, ops::FOp::kAdd>(real2);
    case ops::FOp::kSub:
      return PickStoreF2<O, Real, ops::FOp::kSub>(real2);
    case ops::FOp::kMul:
      return PickStoreF2<O, Real, ops::FOp::kMul>(real2);
    default:
      return PickStoreF2<O, Real, ops::FOp::kDiv>(real2);
  }
}
template <bool Real>
auto PickStoreF2(ops::FOp o, const FNode* r) {
  switch (o) {
    case ops::FOp::kAdd:
      return PickStoreF2<ops::FOp::kAdd, Real>(r);
    case ops::FOp::kSub:
      return PickStoreF2<ops::FOp::kSub, Real>(r);
    case ops::FOp::kMul:
      return PickStoreF2<ops::FOp::kMul, Real>(r);
    default:
      return PickStoreF2<ops::FOp::kDiv, Real>(r);
  }
}
// Whether x is an operator node of two operands, a static cell and a constant.
template <class V>
bool IsStaConOp(const Node<V>* x) {
  if (x->shape != Shape::kOp) return false;
  auto* b = static_cast<const ops::Bin<V, V>*>(x);
  return b->l->shape == Shape::kStatic && b->r->shape == Shape::kConst;
}

// The value is computed before the target's offset.
template <class V>
struct StoreDyn : StmtFn {
  const DynOff* d;
  const Node<V>* v;
  static int Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const StoreDyn*>(s);
    V v = self->v->Eval(f);
    WriteCell<V>(f, self->d->At(f, kClassOf<V>), v);
    return kGoOn;
  }
};
// The common a[i] := v: one index term.
template <class V>
struct StoreDyn1 : StmtFn {
  const INode* idx;
  int64_t lo;
  int64_t hi;
  int64_t base;
  int64_t elem;
  NodePos pos;
  const Node<V>* v;
  template <class IS, class VS>
  static int Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const StoreDyn1*>(s);
    V v = VS::Get(self->v, f);
    int64_t i = IS::Get(self->idx, f);
    if (i < self->lo || i > self->hi) [[unlikely]]
      RaiseIndex(self->pos, i, self->lo, self->hi);
    WriteCell<V>(f, self->base + (i - self->lo) * self->elem, v);
    return kGoOn;
  }
  template <class VS>
  struct ByIndex {
    template <class IS>
    struct F {
      static constexpr auto Run = &StoreDyn1::Run<IS, VS>;
    };
  };
  static auto For(const INode* idx, const Node<V>* v) {
    switch (v->shape) {
      case Shape::kConst:
        return ops::PickOperand<ByIndex<Con<V>>::template F>(idx);
      case Shape::kStatic:
        return ops::PickOperand<ByIndex<Sta<V>>::template F>(idx);
      default:
        return ops::PickOperand<ByIndex<Gen<V>>::template F>(idx);
    }
  }
};
// A string is stored through a view, which may point into the target itself.
template <>
struct StoreDyn<std::string_view> : StmtFn {
  const DynOff* d;
  const SNode* v;
  static int Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const StoreDyn*>(s);
    std::string_view v = self->v->Eval(f);
    f.S[self->d->At(f, iec::Slot::S)].assign(v.data(), v.size());
    return kGoOn;
  }
};

// ---- integer stores and comparisons with their operands held in the node ----

// I[k] := a
template <class A>
struct SetI : StmtFn {
  int64_t k;
  A a;
  static int Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const SetI*>(s);
    f.I[self->k] = self->a.Get(f);
    return kGoOn;
  }
};
// a[ix] := v: the value first, then the index and its check.
template <class IX, class A>
struct SetElemI : StmtFn {
  opnd::Elem<IX> t;
  A a;
  static int Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const SetElemI*>(s);
    int64_t v = self->a.Get(f);
    f.I[self->t.Cell(f)] = v;
    return kGoOn;
  }
};
// I[k] := a op b, the operands in order, then the operator (which may fault at pos).
template <ops::IOp O, Kind K, class A, class B>
struct OpSetI : StmtFn {
  int64_t k;
  A a;
  B b;
  NodePos pos;
  static int Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const OpSetI*>(s);
    int64_t x = self->a.Get(f);
    int64_t y = self->b.Get(f);
    f.I[self->k] = ops::DoI<O, K>(x, y, self->pos);
    return kGoOn;
  }
};
template <ops::IOp O, Kind K>
const StmtFn* MakeOpSetI(Scope& sc, int64_t k, const ops::Bin<int64_t, int64_t>* b) {
  return opnd::WithSimple(b->l, [&](auto a) {
    return opnd::WithSimple(b->r, [&](auto c) -> const StmtFn* {
      using N = OpSetI<O, K, decltype(a), decltype(c)>;
      const StmtFn* n = sc.New<N>(N{{&N::Run}, k, a, c, b->pos});
      opnd::Simple d;
      d.op = opnd::Opc::kOp;
      d.iop = O;
      d.kind = K;
      d.k = k;
      d.a = opnd::Describe(a);
      d.b = opnd::Describe(c);
      d.pos = b->pos;
      sc.simple[n] = d;
      return n;
    });
  });
}
// The store k := l op r of an integer operator node.
const StmtFn* MakeOpSetI(Scope& sc, int64_t k, const INode* node) {
  auto* b = static_cast<const ops::Bin<int64_t, int64_t>*>(node);
  return ops::WithIOpKind(static_cast<ops::IOp>(node->op), static_cast<Kind>(node->aux),
                          [&](auto op, auto kind) {
                            return MakeOpSetI<decltype(op)::value, decltype(kind)::value>(sc, k, b);
                          });
}

// IF a cmp b THEN ... ELSE ... END_IF on integers, the comparison inline. Exit: the THEN branch
// is a lone EXIT and there is no ELSE, so the EXIT's own count is done here.
template <ops::COp O, bool U, bool Exit, class A, class B>
struct IfCmpI : StmtFn {
  A a;
  B b;
  Code then;
  Code els;
  static int Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const IfCmpI*>(s);
    int64_t x = self->a.Get(f);
    int64_t y = self->b.Get(f);
    bool c =
        U ? ops::Cmp<O>(static_cast<uint64_t>(x), static_cast<uint64_t>(y)) : ops::Cmp<O>(x, y);
    if constexpr (Exit) {
      if (!c) return kGoOn;
      Engine& ex = *f.ex;
      if (++ex.count > ex.budget) [[unlikely]]
        RaiseBudget(ex.budget);
      return kExit;
    } else {
      return ExecList(c ? self->then : self->els, f);
    }
  }
};
template <ops::COp O, bool U, bool Exit>
const StmtFn* MakeIfCmpI(Scope& sc, const ops::Bin<bool, int64_t>* b, const Code& then,
                         const Code& els) {
  return opnd::WithValue(b->l, [&](auto x) {
    return opnd::WithSimple(b->r, [&](auto y) -> const StmtFn* {
      using N = IfCmpI<O, U, Exit, decltype(x), decltype(y)>;
      const StmtFn* n = sc.New<N>(N{{&N::Run}, x, y, then, els});
      if (Exit) {
        sc.simple[n] = opnd::Simple{opnd::Opc::kExitIf, {}, {}, O, U, 0, opnd::Describe(x),
                                    opnd::Describe(y),  {}};
      }
      return n;
    });
  });
}
template <bool Exit>
const StmtFn* MakeIfCmpI(Scope& sc, const BNode* cond, const Code& then, const Code& els) {
  auto* b = static_cast<const ops::Bin<bool, int64_t>*>(cond);
  const bool u = cond->usigned;
  switch (static_cast<ops::COp>(cond->op)) {
    case ops::COp::kEq:
      return MakeIfCmpI<ops::COp::kEq, false, Exit>(sc, b, then, els);
    case ops::COp::kNe:
      return MakeIfCmpI<ops::COp::kNe, false, Exit>(sc, b, then, els);
    case ops::COp::kLt:
      return u ? MakeIfCmpI<ops::COp::kLt, true, Exit>(sc, b, then, els)
               : MakeIfCmpI<ops::COp::kLt, false, Exit>(sc, b, then, els);
    case ops::COp::kGt:
      return u ? MakeIfCmpI<ops::COp::kGt, true, Exit>(sc, b, then, els)
               : MakeIfCmpI<ops::COp::kGt, false, Exit>(sc, b, then, els);
    case ops::COp::kLe:
      return u ? MakeIfCmpI<ops::COp::kLe, true, Exit>(sc, b, then, els)
               : MakeIfCmpI<ops::COp::kLe, false, Exit>(sc, b, then, els);
    default:
      return u ? MakeIfCmpI<ops::COp::kGe, true, Exit>(sc, b, then, els)
               : MakeIfCmpI<ops::COp::kGe, false, Exit>(sc, b, then, els);
  }
}

// Aggregate copy: the source offset first, then the target's; strings are not cut. A large
// copy charges its data work (ops) before it runs.
struct Copy : StmtFn {
  Size src;
  const DynOff* src_dyn;
  Size dst;
  const DynOff* dst_dyn;
  Size n;
  int64_t ops;
  static int Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const Copy*>(s);
    if (self->ops > 0) [[unlikely]]
      f.ex->Charge(self->ops);
    Size so = self->src_dyn ? self->src_dyn->All(f) : self->src;
    Size d = self->dst_dyn ? self->dst_dyn->All(f) : self->dst;
    copyRange(*f.m, *f.m, f.b + d, f.b + so, self->n);
    return kGoOn;
  }
};

// ---- control ----
template <class CS>
struct If1 : StmtFn {
  const BNode* cond;
  CodeList then;
  CodeList els;
  static int Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const If1*>(s);
    return RunList(CS::Get(self->cond, f) ? self->then : self->els, f);
  }
};
// IF with a single comparison of two numbers and no ELSIF, the comparison run inline. ExitOnly:
// the THEN branch is a lone EXIT and there is no ELSE, so the EXIT's own count is done here.
struct IfCmp : StmtFn {
  const BNode* cond;
  CodeList then;
  CodeList els;
};
template <class V, bool ExitOnly>
struct IfCmpOf {
  template <ops::COp O, bool U, class LS, class RS>
  struct F {
    static int Run(const StmtFn* s, Frame& f) {
      auto* self = static_cast<const IfCmp*>(s);
      bool c = ops::CmpOf<V, O, U, LS, RS>(self->cond, f);
      if constexpr (ExitOnly) {
        if (!c) return kGoOn;
        Engine& ex = *f.ex;
        if (++ex.count > ex.budget) [[unlikely]]
          RaiseBudget(ex.budget);
        return kExit;
      } else {
        return RunList(c ? self->then : self->els, f);
      }
    }
  };
};
template <class V, bool ExitOnly>
auto PickIfCmp(const BNode* cond) {
  auto* b = static_cast<const ops::Bin<bool, V>*>(cond);
  return ops::PickCmpFam<IfCmpOf<V, ExitOnly>::template F>(static_cast<ops::COp>(cond->op),
                                                           cond->usigned, b->l, b->r);
}

struct IfN : StmtFn {
  std::span<const BNode* const> conds;
  std::span<const CodeList> blocks;
  CodeList els;
  static int Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const IfN*>(s);
    for (size_t i = 0; i < self->conds.size(); ++i) {
      if (self->conds[i]->Eval(f)) return RunList(self->blocks[i], f);
    }
    return RunList(self->els, f);
  }
};

struct CaseRange {
  int64_t lo;
  int64_t hi;
};
struct CaseBranchCode {
  std::span<const CaseRange> labels;
  CodeList body;
};
struct CaseCode : StmtFn {
  const INode* sel;
  std::span<const CaseBranchCode> branches;
  CodeList els;
  static int Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const CaseCode*>(s);
    int64_t v = self->sel->Eval(f);
    for (const CaseBranchCode& b : self->branches) {
      for (const CaseRange& r : b.labels) {
        if (r.lo <= v && v <= r.hi) return RunList(b.body, f);
      }
    }
    return RunList(self->els, f);
  }
};

struct ForCode : StmtFn {
  const INode* from;
  const INode* to;
  int64_t step;
  int64_t k;  // the control variable's I cell
  Kind kind;
  CodeList body;
  // The body again for the fused loop, ending in a kNext; empty when no statement of it is
  // simple, since calling every node from the fused loop is slower than RunUnchecked.
  std::span<const opnd::Simple> fused;

  // How many times a loop from c to limit by step runs its body when nothing stops it.
  static unsigned __int128 Iterations(int64_t c, int64_t limit, int64_t step) {
    if (step > 0 && c <= limit) {
      return static_cast<unsigned __int128>(static_cast<uint64_t>(limit) -
                                            static_cast<uint64_t>(c)) /
                 static_cast<uint64_t>(step) +
             1;
    }
    if (step < 0 && c >= limit) {
      return static_cast<unsigned __int128>(static_cast<uint64_t>(c) -
                                            static_cast<uint64_t>(limit)) /
                 (0u - static_cast<uint64_t>(step)) +
             1;
    }
    return 0;
  }
  // The most operations the loop statement counts: itself, then per iteration its body and one.
  static int64_t LoopBound(unsigned __int128 n, int64_t body) {
    if (body >= kUnbounded) return kUnbounded;
    unsigned __int128 total = 1 + n * static_cast<unsigned __int128>(body + 1);
    return total >= static_cast<unsigned __int128>(kUnbounded) ? kUnbounded
                                                               : static_cast<int64_t>(total);
  }

  // A loop with an empty body: nothing inside can stop it, so its effect is computed at once:
  // the iteration count (each iteration counts one operation) and the last value written.
  static int RunEmpty(const ForCode* self, Frame& f, int64_t c, int64_t limit) {
    int64_t step = self->step;
    unsigned __int128 n = Iterations(c, limit, step);
    if (n > 0) {
      Engine& ex = *f.ex;
      // Saturates well below the top, so the next statement's increment cannot overflow.
      constexpr int64_t kCap = INT64_MAX / 2;
      uint64_t room = ex.count < kCap ? static_cast<uint64_t>(kCap - ex.count) : 0;
      ex.count = n > room ? kCap : ex.count + static_cast<int64_t>(n);
      uint64_t last =
          static_cast<uint64_t>(c) + static_cast<uint64_t>(n - 1) * static_cast<uint64_t>(step);
      f.I[self->k] = iec::Wrap(self->kind, static_cast<int64_t>(last));
    }
    return kGoOn;
  }

  // One instance per control variable kind and direction of the (constant) step.
  template <Kind K, bool Up>
  static int Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const ForCode*>(s);
    int64_t c = self->from->Eval(f);
    int64_t limit = self->to->Eval(f);
    if (self->body.empty()) [[unlikely]]
      return RunEmpty(self, f, c, limit);
    Engine& ex = *f.ex;
    // When every iteration the loop can make fits into the budget left, no check inside can
    // fail: the loop runs unchecked and counts in a register.
    const int64_t room = ex.budget - ex.count;
    if (self->body.bound < kUnbounded && room > 0 &&
        Iterations(c, limit, self->step) <=
            static_cast<unsigned __int128>(room / (self->body.bound + 1))) [[likely]] {
      if (!self->fused.empty()) return RunFused<K, Up>(self, f, c, limit);
      return RunUnchecked<K, Up>(self, f, c, limit);
    }
    const int64_t step = self->step;
    const StmtFn* const* first = self->body.s;
    const StmtFn* const* last = self->body.end;
    while (Up ? c <= limit : c >= limit) {
      f.I[self->k] = iec::Wrap(K, c);
      int r = ExecListChecked(first, last, f);
      if (r == kExit) break;
      if (r == kReturn) return kReturn;
      ++ex.count;
      if (__builtin_add_overflow(c, step, &c)) break;
    }
    return kGoOn;
  }
  template <Kind K, bool Up>
  static int RunUnchecked(const ForCode* self, Frame& f, int64_t c, const int64_t limit) {
    const int64_t step = self->step;
    const int64_t k = self->k;
    const StmtFn* const* first = self->body.s;
    const StmtFn* const* last = self->body.end;
    const int64_t per = (last - first) + 1;
    Engine& ex = *f.ex;
    int64_t n = 0;  // operations counted so far by the finished iterations
    const StmtFn* const* p = first;
    try {
      while (Up ? c <= limit : c >= limit) {
        f.I[k] = iec::Wrap(K, c);
        for (p = first; p != last; ++p) {
          if (int r = (*p)->run(*p, f)) [[unlikely]] {
            ex.count += n + (p - first) + 1;
            return r == kExit ? kGoOn : r;
          }
        }
        n += per;
        if (__builtin_add_overflow(c, step, &c)) break;
      }
    } catch (...) {
      ex.count += n + (p - first) + 1;
      throw;
    }
    ex.count += n;
    return kGoOn;
  }
  // The unchecked loop run as threaded code in this one function: every handler has its
  // statement kind and operand forms fixed (opnd::Handler numbers them) and jumps straight to
  // the next statement's handler; statements it does not take run through their nodes. The
  // count stays in a register.
  template <Kind K, bool Up>
  // Called with a null self, it only gives its handler table.
  static int RunFused(const ForCode* self, Frame& f, int64_t c, const int64_t limit,
                      const void* const** handlers = nullptr) {
    // clang-format off
// M(F, X) for each of the eight operand forms F.
#define NORV_FORMS(M, X) M(0, X) M(1, X) M(2, X) M(3, X) M(4, X) M(5, X) M(6, X) M(7, X)
#define NORV_SET_L(A, X) &&set_##A,
#define NORV_SE_L(B, IX) &&se_##IX##_##B,
#define NORV_OP_L1(A, B) &&op_##A##_##B##_0, &&op_##A##_##B##_1, &&op_##A##_##B##_2, &&op_##A##_##B##_3,
#define NORV_OP_L(A, X) NORV_OP_L1(A, 0) NORV_OP_L1(A, 1)
#define NORV_EX_L1(A, B) &&ex_##A##_##B##_0, &&ex_##A##_##B##_1, &&ex_##A##_##B##_2, \
                         &&ex_##A##_##B##_3, &&ex_##A##_##B##_4, &&ex_##A##_##B##_5,
#define NORV_EX_L(A, X) NORV_EX_L1(A, 0) NORV_EX_L1(A, 1)
    static const void* const kTable[] = {
        &&next, NORV_FORMS(NORV_SET_L, 0)
        NORV_FORMS(NORV_SE_L, 4) NORV_FORMS(NORV_SE_L, 5) NORV_FORMS(NORV_SE_L, 6)
        NORV_FORMS(NORV_OP_L, 0) NORV_FORMS(NORV_EX_L, 0) &&run,
    };
#undef NORV_SET_L
#undef NORV_SE_L
#undef NORV_OP_L1
#undef NORV_OP_L
#undef NORV_EX_L1
#undef NORV_EX_L
    // clang-format on
    static_assert(sizeof(kTable) / sizeof(kTable[0]) == opnd::kHandlers);
    if (self == nullptr) {
      *handlers = kTable;
      return kGoOn;
    }
    const int64_t step = self->step;
    const int64_t k = self->k;
    const opnd::Simple* const code = self->fused.data();
    const int64_t per = static_cast<int64_t>(self->fused.size());  // the statements and one
    Engine& ex = *f.ex;
    int64_t n = 0;  // operations counted so far by the finished iterations
    const opnd::Simple* p = code;
    // Expressions never move the frame's arrays, so the cells are reached without reloading.
    int64_t* const I = f.I;
#define NORV_NEXT \
  do {            \
    ++p;          \
    goto * p->at; \
  } while (0)
    try {
      while (Up ? c <= limit : c >= limit) {
        I[k] = iec::Wrap(K, c);
        p = code;
        goto * p->at;
        // clang-format off
        // One handler per statement kind and operand forms (see opnd::Handler).
#define NORV_SET(A, X) set_##A: I[p->k] = opnd::Get<A>(p->a, I, f); NORV_NEXT;
#define NORV_SE(B, IX) \
  se_##IX##_##B: { int64_t v = opnd::Get<B>(p->b, I, f); I[opnd::CellOf<IX - 3>(p->a, I, f)] = v; } NORV_NEXT;
#define NORV_OP(A, B, C) \
  op_##A##_##B##_##C: { int64_t x = opnd::Get<A>(p->a, I, f), y = opnd::Get<B>(p->b, I, f); \
    I[p->k] = opnd::FusedOp<C>(*p, x, y); } NORV_NEXT;
#define NORV_EX(A, B, C, O) \
  ex_##A##_##B##_##C: { int64_t x = opnd::Get<A>(p->a, I, f), y = opnd::Get<B>(p->b, I, f); \
    if (opnd::FusedCmp<ops::COp::O>(*p, x, y)) goto exit_taken; } NORV_NEXT;
#define NORV_OPS1(A, B) NORV_OP(A, B, 0) NORV_OP(A, B, 1) NORV_OP(A, B, 2) NORV_OP(A, B, 3)
#define NORV_OPS(A, X) NORV_OPS1(A, 0) NORV_OPS1(A, 1)
#define NORV_EXS1(A, B) NORV_EX(A, B, 0, kEq) NORV_EX(A, B, 1, kNe) NORV_EX(A, B, 2, kLt) \
                        NORV_EX(A, B, 3, kGt) NORV_EX(A, B, 4, kLe) NORV_EX(A, B, 5, kGe)
#define NORV_EXS(A, X) NORV_EXS1(A, 0) NORV_EXS1(A, 1)
        NORV_FORMS(NORV_SET, 0)
        NORV_FORMS(NORV_SE, 4) NORV_FORMS(NORV_SE, 5) NORV_FORMS(NORV_SE, 6)
        NORV_FORMS(NORV_OPS, 0) NORV_FORMS(NORV_EXS, 0)
#undef NORV_SET
#undef NORV_SE
#undef NORV_OP
#undef NORV_EX
#undef NORV_OPS1
#undef NORV_OPS
#undef NORV_EXS1
#undef NORV_EXS
#undef NORV_FORMS
      run: {
        int r = p->node->run(p->node, f);
        if (r != kGoOn) [[unlikely]] {
          ex.count += n + (p - code) + 1;
          return r == kExit ? kGoOn : r;
        }
      }
        NORV_NEXT;
      exit_taken:
        ex.count += n + (p - code) + 2;  // the statements so far, the IF and its EXIT
        return kGoOn;
      next:
        n += per;
        if (__builtin_add_overflow(c, step, &c)) break;
        // clang-format on
      }
    } catch (...) {
      ex.count += n + (p - code) + 1;
      throw;
    }
#undef NORV_NEXT
    ex.count += n;
    return kGoOn;
  }

  // fn.template operator()<K>() for the control variable kind k.
  template <class Fn>
  static auto ByKind(Kind k, Fn&& fn) {
    switch (k) {
      case Kind::INT:
        return fn.template operator()<Kind::INT>();
      case Kind::DINT:
        return fn.template operator()<Kind::DINT>();
      case Kind::UDINT:
        return fn.template operator()<Kind::UDINT>();
      default:
        return fn.template operator()<Kind::ULINT>();
    }
  }
  // The fused loop's handler table for a control variable of kind k and a step of that sign.
  template <Kind K>
  static const void* const* Handlers(int64_t step) {
    const void* const* t = nullptr;
    Frame none;
    if (step > 0) {
      RunFused<K, true>(nullptr, none, 0, 0, &t);
    } else {
      RunFused<K, false>(nullptr, none, 0, 0, &t);
    }
    return t;
  }
  static const void* const* Handlers(Kind k, int64_t step) {
    return ByKind(k, [&]<Kind K>() { return Handlers<K>(step); });
  }

  template <Kind K>
  static auto For(int64_t step) {
    return step > 0 ? &Run<K, true> : &Run<K, false>;
  }
  static auto For(Kind k, int64_t step) {
    return ByKind(k, [&]<Kind K>() { return For<K>(step); });
  }
};

int RunExit(const StmtFn*, Frame&) { return kExit; }
int RunReturn(const StmtFn*, Frame&) { return kReturn; }
const StmtFn kExitCode{&RunExit};
const StmtFn kReturnCode{&RunReturn};

bool IsIntKind(const st::Type* t, std::initializer_list<Kind> ks) {
  if (t == nullptr || t->Kind != TypeKind::Elementary) return false;
  for (Kind k : ks) {
    if (t->Elem == k) return true;
  }
  return false;
}

}  // namespace

base::Status Compiler::CompileBody(FBType* pou) {
  if (pou->Builtin) return {};
  const auto* d = static_cast<const POUDecl*>(pou->decl);
  Scope sc(*this, pou, false);
  auto body = sc.Stmts(d->Body);
  if (!body) return Fail(std::move(body).error());
  pou->body.assign(body->s, body->end);
  pou->bodyBound = body->bound;
  return {};
}

base::Result<Code> Scope::Stmts(StmtList list) {
  std::vector<const StmtFn*> out;
  out.reserve(list.size());
  int64_t bound = 0;
  for (const st::Stmt* s : list) {
    bool outer = usesStrTemps;
    bool outerCalls = callsUser;
    usesStrTemps = false;
    callsUser = false;
    stmtBound = 1;
    auto c2 = Statement(s);
    if (!c2) return Fail(std::move(c2).error());
    out.push_back(usesStrTemps ? WrapStrings(*c2) : *c2);
    bound = AddBound(bound, callsUser ? kUnbounded : stmtBound);
    usesStrTemps = outer;
    callsUser = outerCalls || callsUser;
  }
  auto code = arena().Copy(out);
  return Code{code.data(), code.data() + code.size(), bound};
}

base::Result<const StmtFn*> Scope::Statement(const st::Stmt* s) {
  switch (s->NodeKind) {
    case StmtKind::Assign:
      return Assign(s->As<AssignStmt>());
    case StmtKind::If:
      return If(s->As<IfStmt>());
    case StmtKind::Case:
      return Case(s->As<CaseStmt>());
    case StmtKind::For:
      return For(s->As<ForStmt>());
    case StmtKind::Call:
      return CallStatement(s->As<CallStmt>());
    case StmtKind::Exit:
      if (loopDepth == 0) return Fail(Errf(s->Pos, "EXIT outside a FOR loop"));
      return &kExitCode;
    case StmtKind::Return:
      return &kReturnCode;
  }
  return Fail(Errf(s->Pos, "unsupported statement"));
}

base::Result<const StmtFn*> Scope::Assign(const AssignStmt* s) {
  auto target = Designator(s->LHS);
  if (!target) return Fail(std::move(target).error());
  const Loc& l = *target;
  if (pou->Kind == POUFunction && l.root != nullptr && l.root->Section == Section::Input) {
    return Fail(Errf(s->Pos, "cannot assign to function input %s", l.root->Name));
  }
  auto rhs = Expr(s->RHS);
  if (!rhs) return Fail(std::move(rhs).error());
  if (!l.readOnly.empty()) return Fail(Errf(s->Pos, "cannot assign: %s", l.readOnly));
  if (!l.t->IsScalar()) {
    const Value& r = *rhs;
    bool ok =
        r.l != nullptr && r.ulit == kTyped &&
        (sameType(r.t, l.t) || (r.t->Kind == TypeKind::Struct && l.t->Kind == TypeKind::Struct &&
                                r.t->Name == l.t->Name && r.t->Size == l.t->Size));
    if (!ok) return Fail(Errf(s->Pos, "cannot assign %s to %s", TypeName(r), l.t->String()));
    if (l.t->Kind == TypeKind::Instance)
      return Fail(Errf(s->Pos, "FB instances cannot be assigned"));
    const Loc& src = *r.l;
    // Strings are copied uncut, so the work is the larger of the two sides'.
    const int64_t ops = DataOps(std::max(l.t->Work(), r.t->Work()));
    stmtBound = AddBound(1, ops);
    return New<Copy>(Copy{{&Copy::Run},
                          src.off,
                          src.isStatic ? nullptr : src.dyn,
                          l.off,
                          l.isStatic ? nullptr : l.dyn,
                          l.t->Size,
                          ops});
  }
  auto v = Coerce(*rhs, l.t, s->Pos);
  if (!v) return Fail(std::move(v).error());
  iec::Slot cls = l.t->Slot();
  auto store = [&]<class V>(const Node<V>* node) -> const StmtFn* {
    if (l.isStatic) {
      int64_t k = l.off.at(cls);
      if constexpr (std::is_same_v<V, int64_t>) {
        if (node->shape == Shape::kOp) return MakeOpSetI(*this, k, node);
        return opnd::WithValue(node, [&](auto a) -> const StmtFn* {
          using N = SetI<decltype(a)>;
          const StmtFn* n = New<N>(N{{&N::Run}, k, a});
          simple[n] =
              opnd::Simple{opnd::Opc::kSet, {}, {}, {}, false, k, opnd::Describe(a), {}, {}};
          return n;
        });
      } else if constexpr (std::is_same_v<V, double>) {
        if (node->shape == Shape::kOp) {
          auto* b = static_cast<const ops::Bin<double, double>*>(node);
          auto o = static_cast<ops::FOp>(node->op);
          if (b->l->shape == Shape::kStatic && IsStaConOp(b->r)) {
            // k := l op (m op c), the common accumulation, in one step.
            auto* r = static_cast<const ops::Bin<double, double>*>(b->r);
            auto fn = node->aux != 0 ? PickStoreF2<true>(o, b->r) : PickStoreF2<false>(o, b->r);
            return New<StoreF2>(StoreF2{
                {fn}, k, FIn::Of(b->l).k, FIn::Of(r->l).k, FIn::Of(r->r).c, b->pos, r->pos});
          }
          auto fn = node->aux != 0 ? ops::PickFFam<StoreOpF, true>(o, b->l, b->r)
                                   : ops::PickFFam<StoreOpF, false>(o, b->l, b->r);
          return New<StoreF>(StoreF{{fn}, k, FIn::Of(b->l), FIn::Of(b->r), b->pos});
        }
      }
      return New<StoreStatic<V>>(StoreStatic<V>::Make(k, node));
    }
    if (l.dyn->terms.size() == 1) {
      const IndexTerm& t = l.dyn->terms[0];
      if constexpr (std::is_same_v<V, int64_t>) {
        return opnd::WithIndex(t.idx, [&](auto ix) {
          return opnd::WithValue(node, [&](auto a) -> const StmtFn* {
            using N = SetElemI<decltype(ix), decltype(a)>;
            auto* n = New<N>(
                N{{&N::Run}, {ix, t.lo, t.hi, l.dyn->base.at(cls), t.elem.at(cls), t.pos}, a});
            simple[n] =
                opnd::Simple{opnd::Opc::kSetElem, {}, {}, {}, false, 0, opnd::Describe(n->t),
                             opnd::Describe(a),   {}};
            return n;
          });
        });
      } else {
        return New<StoreDyn1<V>>(StoreDyn1<V>{{StoreDyn1<V>::For(t.idx, node)},
                                              t.idx,
                                              t.lo,
                                              t.hi,
                                              l.dyn->base.at(cls),
                                              t.elem.at(cls),
                                              t.pos,
                                              node});
      }
    }
    return New<StoreDyn<V>>(StoreDyn<V>{{&StoreDyn<V>::Run}, l.dyn, node});
  };
  switch (cls) {
    case iec::Slot::B:
      return store(v->b);
    case iec::Slot::I:
      return store(v->i);
    case iec::Slot::F:
      return store(v->f);
    case iec::Slot::S:
      return store(v->s);
  }
  return Fail(Errf(s->Pos, "unsupported assignment"));
}

base::Result<const BNode*> Scope::BoolExpr(const st::Expr* x) {
  auto v = Expr(x);
  if (!v) return Fail(std::move(v).error());
  auto b = Coerce(*v, ElemType(Kind::BOOL), x->Pos);
  if (!b) return Fail(Errf(x->Pos, "condition must be BOOL, got %s", TypeName(*v)));
  return b->b;
}

base::Result<const StmtFn*> Scope::If(const IfStmt* s) {
  std::vector<const BNode*> conds;
  std::vector<CodeList> blocks;
  for (size_t i = 0; i < s->Conds.size(); ++i) {
    auto c2 = BoolExpr(s->Conds[i]);
    if (!c2) return Fail(std::move(c2).error());
    conds.push_back(*c2);
    auto b = Stmts(s->Blocks[i]);
    if (!b) return Fail(std::move(b).error());
    blocks.push_back(*b);
  }
  auto els = Stmts(s->Else);
  if (!els) return Fail(std::move(els).error());
  int64_t most = els->bound;
  for (const CodeList& b : blocks) most = std::max(most, b.bound);
  stmtBound = AddBound(1, most);
  if (conds.size() == 1 && conds[0]->shape == Shape::kOp) {
    const BNode* c = conds[0];
    bool exitOnly = blocks[0].size() == 1 && blocks[0].s[0] == &kExitCode && els->empty();
    int (*fn)(const StmtFn*, Frame&) = nullptr;
    if (c->aux == static_cast<uint8_t>(iec::Slot::I)) {
      return exitOnly ? MakeIfCmpI<true>(*this, c, blocks[0], *els)
                      : MakeIfCmpI<false>(*this, c, blocks[0], *els);
    } else if (c->aux == static_cast<uint8_t>(iec::Slot::F)) {
      fn = exitOnly ? PickIfCmp<double, true>(c) : PickIfCmp<double, false>(c);
    }
    if (fn != nullptr) return New<IfCmp>(IfCmp{{fn}, c, blocks[0], *els});
  }
  if (conds.size() == 1) {
    auto fn = conds[0]->shape == Shape::kStatic ? &If1<Sta<bool>>::Run : &If1<Gen<bool>>::Run;
    return New<If1<Gen<bool>>>(If1<Gen<bool>>{{fn}, conds[0], blocks[0], *els});
  }
  return New<IfN>(IfN{{&IfN::Run}, arena().Copy(conds), arena().Copy(blocks), *els});
}

base::Result<const StmtFn*> Scope::Case(const CaseStmt* s) {
  auto sel = Expr(s->Sel);
  if (!sel) return Fail(std::move(sel).error());
  if (sel->ulit != kTyped) {
    return Fail(Errf(s->Pos, "CASE selector must be a typed integer or enum expression"));
  }
  const st::Type* st = sel->t;
  bool isEnum = st != nullptr && st->Kind == TypeKind::Enum;
  if (!isEnum &&
      !IsIntKind(st, {Kind::INT, Kind::DINT, Kind::UDINT, Kind::ULINT, Kind::WORD, Kind::DWORD})) {
    return Fail(Errf(s->Pos, "CASE selector must be an integer or enum, got %s", TypeName(*sel)));
  }
  auto label = [&](const st::Expr* x) -> base::Result<int64_t> {
    auto v = Expr(x);
    if (!v) return Fail(std::move(v).error());
    auto c2 = Coerce(*v, st, x->Pos);
    if (!c2) return Fail(std::move(c2).error());
    if (!c2->isConst) return Fail(Errf(x->Pos, "CASE labels must be constants"));
    return c2->iv;
  };
  std::set<int64_t> singles;
  std::vector<CaseBranchCode> branches;
  for (const CaseBranch& br : s->Branches) {
    std::vector<CaseRange> ranges;
    for (const CaseLabel& lb : br.Labels) {
      auto lo = label(lb.Lo);
      if (!lo) return Fail(std::move(lo).error());
      if (!lb.IsRange) {
        if (!singles.insert(*lo).second) {
          return Fail(Errf(lb.Lo->Pos, "duplicate CASE label %d", *lo));
        }
        ranges.push_back({*lo, *lo});
        continue;
      }
      if (isEnum) return Fail(Errf(s->Pos, "ranges are not allowed for enum CASE labels"));
      auto hi = label(lb.Hi);
      if (!hi) return Fail(std::move(hi).error());
      if (*hi < *lo) return Fail(Errf(s->Pos, "empty CASE range %d..%d", *lo, *hi));
      ranges.push_back({*lo, *hi});
    }
    auto body = Stmts(br.Body);
    if (!body) return Fail(std::move(body).error());
    branches.push_back({arena().Copy(ranges), *body});
  }
  auto els = Stmts(s->Else);
  if (!els) return Fail(std::move(els).error());
  int64_t most = els->bound;
  for (const CaseBranchCode& b : branches) most = std::max(most, b.body.bound);
  stmtBound = AddBound(1, most);
  return New<CaseCode>(CaseCode{{&CaseCode::Run}, sel->i, arena().Copy(branches), *els});
}

base::Result<const StmtFn*> Scope::For(const ForStmt* s) {
  const Var* v = pou->Var(s->Var);
  if (v == nullptr) return Fail(Errf(s->Pos, "unknown FOR variable %s", s->Var));
  if (!IsIntKind(v->Type, {Kind::INT, Kind::DINT, Kind::UDINT, Kind::ULINT})) {
    return Fail(Errf(s->Pos, "FOR variable %s must be an integer", s->Var));
  }
  if (v->Section != Section::Var && v->Section != Section::Temp) {
    return Fail(Errf(s->Pos, "FOR variable %s must be declared in VAR or VAR_TEMP", s->Var));
  }
  std::string key = iec::FoldKey(s->Var);
  for (const std::string& k : loopVars) {
    if (k == key) {
      return Fail(Errf(s->Pos, "FOR variable %s is already used by an enclosing loop", s->Var));
    }
  }
  auto bound = [&](const char* word, const st::Expr* x) -> base::Result<const INode*> {
    size_t n0 = refs.size();
    auto e = Expr(x);
    if (!e) return Fail(std::move(e).error());
    for (size_t i = n0; i < refs.size(); ++i) {
      const Var* r = refs[i];
      if (r->Section != Section::Input && r->Section != Section::Constant) {
        return Fail(Errf(x->Pos,
                         "FOR %s may use only literals, constants and inputs (parameters); %s is a "
                         "%s variable",
                         word, r->Name, SectionName(r->Section)));
      }
    }
    auto c2 = Coerce(*e, v->Type, x->Pos);
    if (!c2) return Fail(std::move(c2).error());
    return c2->i;
  };
  auto from = bound("start", s->From);
  if (!from) return Fail(std::move(from).error());
  auto to = bound("limit", s->To);
  if (!to) return Fail(std::move(to).error());
  int64_t step = 1;
  if (s->By != nullptr) {
    auto e = Expr(s->By);
    if (!e) return Fail(std::move(e).error());
    bool intConst = e->isConst &&
                    (e->ulit == kIntLit ||
                     (e->ulit == kTyped && e->t != nullptr && e->t->Kind == TypeKind::Elementary &&
                      iec::IsInteger(e->t->Elem) && e->t->Elem != Kind::TIME));
    if (!intConst) return Fail(Errf(s->By->Pos, "FOR step (BY) must be an integer constant"));
    if (e->big != 0) {
      return Fail(
          Errf(s->By->Pos, "constant %s out of range for %s", ConstText(*e), v->Type->String()));
    }
    step = e->iv;
    if (step == 0) return Fail(Errf(s->By->Pos, "FOR step must not be 0"));
  }
  loopVars.push_back(key);
  ++loopDepth;
  auto body = Stmts(s->Body);
  --loopDepth;
  loopVars.pop_back();
  if (!body) return Fail(std::move(body).error());
  stmtBound = kUnbounded;
  if ((*from)->shape == Shape::kConst && (*to)->shape == Shape::kConst) {
    Frame none;
    unsigned __int128 n = ForCode::Iterations((*from)->Eval(none), (*to)->Eval(none), step);
    stmtBound = ForCode::LoopBound(n, body->bound);
  }
  // The body once more for the fused loop: simple statements inline, the others by their nodes.
  std::vector<opnd::Simple> fused;
  for (const StmtFn* const* p = body->s; p != body->end; ++p) {
    auto it = simple.find(*p);
    opnd::Simple x;
    if (it != simple.end() && opnd::Handler(it->second) >= 0) {
      x = it->second;
      opnd::Prepare(x);
    } else {
      x.op = opnd::Opc::kRun;
      x.node = *p;
    }
    x.h = static_cast<uint16_t>(opnd::Handler(x));
    fused.push_back(x);
  }
  bool anySimple = false;
  for (const opnd::Simple& x : fused) anySimple = anySimple || x.op != opnd::Opc::kRun;
  if (!anySimple) {
    fused.clear();
  } else {
    fused.push_back(opnd::Simple{});  // kNext
    const void* const* handlers = ForCode::Handlers(v->Type->Elem, step);
    for (opnd::Simple& x : fused) x.at = handlers[x.h];
  }
  return New<ForCode>(ForCode{{ForCode::For(v->Type->Elem, step)},
                              *from,
                              *to,
                              step,
                              v->Off.I,
                              v->Type->Elem,
                              *body,
                              arena().Copy(fused)});
}

// ---- faults of compiled code ----

void RaiseIndex(NodePos pos, int64_t v, int64_t lo, int64_t hi) {
  Faultf("INDEX", pos.ToPos(), "index %d out of range [%d..%d]", v, lo, hi);
}
void RaiseDiv0(NodePos pos) { Faultf("DIV0", pos.ToPos(), "division by zero"); }
void RaiseMod0(NodePos pos) { Faultf("DIV0", pos.ToPos(), "MOD by zero"); }

}  // namespace norv::st
