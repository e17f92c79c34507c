// The statement compiler: assignments, IF, CASE, FOR, EXIT, RETURN; the executable statement
// nodes they compile to.
#include <set>
#include <vector>

#include "base/format.h"
#include "iec/arith.h"
#include "iec/fold.h"
#include "st/compiler.h"
#include "st/instr.h"
#include "st/ops.h"

namespace norv::st {

using base::Fail;
using iec::Kind;

namespace {

// ---- stores ----
// k := v, the source held inline in form F.
template <class V>
struct StoreStatic : StmtFn {
  int64_t k;
  Operand<V> v;
  template <Form F>
  static int Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const StoreStatic*>(s);
    WriteCell<V>(f, self->k, Get<F>(self->v, f, f.I));
    return kGoOn;
  }
  static StoreStatic Make(int64_t k, const Node<V>* v) {
    Operand<V> o = OperandOf(v, Forms::kRight);
    auto fn = WithRightForm(o.form, [](auto F) { return &Run<decltype(F)::value>; });
    return {{fn}, k, o};
  }
};
// k := l op r, both operands in the node.
struct StoreF : StmtFn {
  int64_t k;
  Operand<double> l;
  Operand<double> r;
  NodePos pos;
};
template <ops::FOp O, bool Real, class LS, class RS>
struct StoreOpF {
  static int Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const StoreF*>(s);
    f.F[self->k] =
        ops::EvalF<O, Real, Held<LS::kForm>, Held<RS::kForm>>(self->l, self->r, f, self->pos);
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
  if (x->kind != NodeKind::kFloatOp) return false;
  auto* b = static_cast<const ops::Bin<V, V>*>(x);
  return b->l->kind == NodeKind::kCell && b->r->kind == NodeKind::kConst;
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
// The common a[i] := v: one index term, the element t and the value v held inline in forms T
// and VF. The value first, then the element's index.
template <class V>
struct StoreElem : StmtFn {
  Operand<V> t;
  Operand<V> v;
  template <Form T, Form VF>
  static int Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const StoreElem*>(s);
    V x = Get<VF>(self->v, f, f.I);
    WriteCell<V>(f, CellOf<T>(self->t, f, f.I), x);
    return kGoOn;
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
  Code then;
  Code els;
  static int Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const If1*>(s);
    return ExecList(CS::Get(self->cond, f) ? self->then : self->els, f);
  }
};
// IF with a single comparison of two numbers and no ELSIF, the comparison run inline. ExitOnly:
// the THEN branch is a lone EXIT and there is no ELSE, so the EXIT's own count is done here.
struct IfCmp : StmtFn {
  const BNode* cond;
  Code then;
  Code els;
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
        return ExecList(c ? self->then : self->els, f);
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
  std::span<const Code> blocks;
  Code els;
  static int Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const IfN*>(s);
    for (size_t i = 0; i < self->conds.size(); ++i) {
      if (self->conds[i]->Eval(f)) return ExecList(self->blocks[i], f);
    }
    return ExecList(self->els, f);
  }
};

struct CaseRange {
  int64_t lo;
  int64_t hi;
};
struct CaseBranchCode {
  std::span<const CaseRange> labels;
  Code body;
};
struct CaseCode : StmtFn {
  const INode* sel;
  std::span<const CaseBranchCode> branches;
  Code els;
  static int Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const CaseCode*>(s);
    int64_t v = self->sel->Eval(f);
    for (const CaseBranchCode& b : self->branches) {
      for (const CaseRange& r : b.labels) {
        if (r.lo <= v && v <= r.hi) return ExecList(b.body, f);
      }
    }
    return ExecList(self->els, f);
  }
};

struct ForCode : StmtFn {
  const INode* from;
  const INode* to;
  int64_t step;
  int64_t k;  // the control variable's I cell
  Kind kind;
  Code body;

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
    unsigned __int128 n = LoopIterations(c, limit, step);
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

  static int Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const ForCode*>(s);
    int64_t c = self->from->Eval(f);
    int64_t limit = self->to->Eval(f);
    if (self->body.empty()) [[unlikely]]
      return RunEmpty(self, f, c, limit);
    const unsigned __int128 n = LoopIterations(c, limit, self->step);
    if (n == 0) return kGoOn;
    const Engine& ex = *f.ex;
    // When every iteration the loop can make fits into the budget left, no check inside can
    // fail: the loop runs unchecked and counts in a register.
    const int64_t room = ex.budget - ex.count;
    const bool fits = self->body.bound < kUnbounded && room > 0 &&
                      n <= static_cast<unsigned __int128>(room / (self->body.bound + 1));
    const uint64_t iterations = n > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(n);
    return ExecLoop(self->body, f, Loop{c, self->step, iterations, self->k, self->body.size() + 1},
                    !fits);
  }
};

int RunExit(const StmtFn*, Frame&) { return kExit; }
int RunReturn(const StmtFn*, Frame&) { return kReturn; }
const StmtFn kExitCode{&RunExit};
const StmtFn kReturnCode{&RunReturn};

// The instruction that runs node n.
Instr RunOf(const StmtFn* n) {
  Instr in;
  in.op = OpOf(What::kRun, Form::kNone, Form::kNone, 0);
  in.node = n;
  return in;
}

// I[k] := x, x an integer expression that is not an operator.
Instr SetOf(int64_t k, const INode* x) {
  Instr in;
  in.k = k;
  in.a = OperandOf(x, Forms::kAll);
  in.op = OpOf(What::kSet, in.a.form, Form::kNone, 0);
  return in;
}
// I[k] := l op r for an integer operator node x.
Instr ArithOf(int64_t k, const INode* x) {
  auto* b = static_cast<const ops::Bin<int64_t, int64_t>*>(x);
  Instr in;
  in.k = k;
  in.iop = static_cast<ops::IOp>(x->op);
  in.kind = static_cast<Kind>(x->aux);
  in.cut = iec::CutOf(in.kind);
  in.pos = b->pos;
  in.a = OperandOf(b->l, Forms::kAll);
  in.b = OperandOf(b->r, Forms::kRight);
  in.op = OpOf(What::kArith, in.a.form, in.b.form, static_cast<uint8_t>(ArithClassOf(in.iop)));
  return in;
}
// IF l cmp r THEN then ELSE els END_IF for an integer comparison node cond; exit_only: then is
// a lone EXIT and els is empty.
Instr IntIfOf(const BNode* cond, const Code& then, const Code& els, bool exit_only) {
  auto* b = static_cast<const ops::Bin<bool, int64_t>*>(cond);
  Instr in;
  in.flip = cond->usigned ? INT64_MIN : 0;
  in.a = OperandOf(b->l, Forms::kAll);
  in.b = OperandOf(b->r, Forms::kRight);
  in.then = then;
  in.els = els;
  in.op = OpOf(exit_only ? What::kExitIf : What::kIfCmp, in.a.form, in.b.form, cond->op);
  return in;
}

bool IsIntKind(const st::Type* t, std::initializer_list<Kind> ks) {
  if (t == nullptr || t->Kind != TypeKind::Elementary) return false;
  for (Kind k : ks) {
    if (t->Elem == k) return true;
  }
  return false;
}

}  // namespace

template <class V>
Operand<V> OperandOf(const Node<V>* x, Forms allowed) {
  Operand<V> o;
  o.n = x;
  o.form = Form::kExpr;
  if (x->kind == NodeKind::kConst && allowed != Forms::kIndex) {
    o.form = Form::kConst;
    o.v = static_cast<const ConstNode<V>*>(x)->v;
  } else if (x->kind == NodeKind::kCell) {
    o.form = Form::kCell;
    o.k = static_cast<const CellNode<V>*>(x)->k;
  } else if (x->kind == NodeKind::kElem && allowed == Forms::kAll) {
    o = static_cast<const ElemNode<V>*>(x)->o;
    o.n = x;
  } else if constexpr (std::is_same_v<V, int64_t>) {
    if (x->kind == NodeKind::kIntOp && allowed != Forms::kRight) {
      // k + c and k - c cut to INT or DINT; a difference keeps its constant negated.
      auto* b = static_cast<const ops::Bin<int64_t, int64_t>*>(x);
      auto op = static_cast<ops::IOp>(x->op);
      auto kind = static_cast<Kind>(x->aux);
      if ((op == ops::IOp::kAdd || op == ops::IOp::kSub) && b->l->kind == NodeKind::kCell &&
          b->r->kind == NodeKind::kConst && (kind == Kind::INT || kind == Kind::DINT)) {
        o.form = kind == Kind::INT ? Form::kOffInt : Form::kOffDint;
        o.k = static_cast<const CellNode<int64_t>*>(b->l)->k;
        int64_t c = static_cast<const ConstNode<int64_t>*>(b->r)->v;
        o.c = op == ops::IOp::kSub ? iec::Sub(0, c) : c;
      }
    }
  }
  return o;
}
template Operand<bool> OperandOf(const Node<bool>*, Forms);
template Operand<int64_t> OperandOf(const Node<int64_t>*, Forms);
template Operand<double> OperandOf(const Node<double>*, Forms);
template Operand<std::string_view> OperandOf(const Node<std::string_view>*, Forms);

namespace {

struct InstrDesc {
  What what;
  Form a;
  Form b;
  uint8_t c;
};
// The operator field of an instruction description, by statement form.
#define NORV_ST_C_End(C) 0
#define NORV_ST_C_Run(C) 0
#define NORV_ST_C_Set(C) 0
#define NORV_ST_C_SetElem(C) 0
#define NORV_ST_C_Arith(C) static_cast<uint8_t>(ArithClass::k##C)
#define NORV_ST_C_ExitIf(C) static_cast<uint8_t>(ops::COp::k##C)
#define NORV_ST_C_IfCmp(C) static_cast<uint8_t>(ops::COp::k##C)
#define NORV_ST_DESC(W, A, B, C) InstrDesc{What::k##W, Form::k##A, Form::k##B, NORV_ST_C_##W(C)},
constexpr InstrDesc kInstrs[] = {NORV_ST_INSTRS(NORV_ST_DESC)};
#undef NORV_ST_DESC
#undef NORV_ST_C_End
#undef NORV_ST_C_Run
#undef NORV_ST_C_Set
#undef NORV_ST_C_SetElem
#undef NORV_ST_C_Arith
#undef NORV_ST_C_ExitIf
#undef NORV_ST_C_IfCmp
static_assert(std::size(kInstrs) == kOps);

}  // namespace

Op OpOf(What w, Form a, Form b, uint8_t c) {
  for (size_t i = 0; i < std::size(kInstrs); ++i) {
    const InstrDesc& d = kInstrs[i];
    if (d.what == w && d.a == a && d.b == b && d.c == c) return static_cast<Op>(i);
  }
  assert(false && "an instruction the list does not name");
  return Op::kEnd_None_None_None;
}

base::Status Compiler::CompileBody(FBType* pou) {
  if (pou->Builtin) return {};
  const auto* d = static_cast<const POUDecl*>(pou->decl);
  Scope sc(*this, pou, false);
  auto body = sc.Stmts(d->Body);
  if (!body) return Fail(std::move(body).error());
  pou->body = body->s;
  pou->bodyEnd = body->end;
  pou->bodyBound = body->bound;
  return {};
}

base::Result<Code> Scope::Stmts(StmtList list) {
  std::vector<Instr> out;
  out.reserve(list.size() + 1);
  int64_t bound = 0;
  for (const st::Stmt* s : list) {
    bool outer = usesStrTemps;
    bool outerCalls = callsUser;
    usesStrTemps = false;
    callsUser = false;
    stmtBound = 1;
    auto c2 = Statement(s);
    if (!c2) return Fail(std::move(c2).error());
    if (usesStrTemps) {
      // Only a node releases the temporaries: the statement was compiled to one (Inline).
      assert(c2->node != nullptr);
      *c2 = RunOf(WrapStrings(c2->node));
    }
    out.push_back(*c2);
    bound = AddBound(bound, callsUser ? kUnbounded : stmtBound);
    usesStrTemps = outer;
    callsUser = outerCalls || callsUser;
  }
  out.push_back(Instr{});  // End
  auto code = arena().Copy(out);
  // The arena's copy is written once more here, before any code runs.
  auto* first = const_cast<Instr*>(code.data());
  Link(first, first + code.size() - 1);
  return Code{code.data(), code.data() + code.size() - 1, bound};
}

base::Result<Instr> Scope::Statement(const st::Stmt* s) {
  auto node = [](base::Result<const StmtFn*> n) -> base::Result<Instr> {
    if (!n) return Fail(std::move(n).error());
    return RunOf(*n);
  };
  switch (s->NodeKind) {
    case StmtKind::Assign:
      return Assign(s->As<AssignStmt>());
    case StmtKind::If:
      return If(s->As<IfStmt>());
    case StmtKind::Case:
      return node(Case(s->As<CaseStmt>()));
    case StmtKind::For:
      return node(For(s->As<ForStmt>()));
    case StmtKind::Call:
      return node(CallStatement(s->As<CallStmt>()));
    case StmtKind::Exit:
      if (loopDepth == 0) return Fail(Errf(s->Pos, "EXIT outside a FOR loop"));
      return RunOf(&kExitCode);
    case StmtKind::Return:
      return RunOf(&kReturnCode);
  }
  return Fail(Errf(s->Pos, "unsupported statement"));
}

base::Result<Instr> Scope::Assign(const AssignStmt* s) {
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
    return RunOf(New<Copy>(Copy{{&Copy::Run},
                                src.off,
                                src.isStatic ? nullptr : src.dyn,
                                l.off,
                                l.isStatic ? nullptr : l.dyn,
                                l.t->Size,
                                ops}));
  }
  auto v = Coerce(*rhs, l.t, s->Pos);
  if (!v) return Fail(std::move(v).error());
  iec::Slot cls = l.t->Slot();
  const bool inl = Inline();
  auto store = [&]<class V>(const Node<V>* node) -> Instr {
    if (l.isStatic) {
      int64_t k = l.off.at(cls);
      if constexpr (std::is_same_v<V, int64_t>) {
        if (inl) return node->kind == NodeKind::kIntOp ? ArithOf(k, node) : SetOf(k, node);
      } else if constexpr (std::is_same_v<V, double>) {
        if (node->kind == NodeKind::kFloatOp) {
          auto* b = static_cast<const ops::Bin<double, double>*>(node);
          auto o = static_cast<ops::FOp>(node->op);
          if (b->l->kind == NodeKind::kCell && IsStaConOp(b->r)) {
            // k := l op (m op c), the common accumulation, in one step.
            auto* r = static_cast<const ops::Bin<double, double>*>(b->r);
            auto fn = node->aux != 0 ? PickStoreF2<true>(o, b->r) : PickStoreF2<false>(o, b->r);
            return RunOf(New<StoreF2>(StoreF2{{fn},
                                              k,
                                              static_cast<const CellNode<double>*>(b->l)->k,
                                              static_cast<const CellNode<double>*>(r->l)->k,
                                              static_cast<const ConstNode<double>*>(r->r)->v,
                                              b->pos,
                                              r->pos}));
          }
          auto fn = node->aux != 0 ? ops::PickFFam<StoreOpF, true>(o, b->l, b->r)
                                   : ops::PickFFam<StoreOpF, false>(o, b->l, b->r);
          return RunOf(New<StoreF>(StoreF{
              {fn}, k, OperandOf(b->l, Forms::kRight), OperandOf(b->r, Forms::kRight), b->pos}));
        }
      }
      return RunOf(New<StoreStatic<V>>(StoreStatic<V>::Make(k, node)));
    }
    if (l.dyn->terms.size() == 1) {
      const IndexTerm& t = l.dyn->terms[0];
      if constexpr (std::is_same_v<V, int64_t>) {
        if (inl) {
          // The value first, then the element's index.
          Instr in;
          in.a = ElemOperand<int64_t>(t, l.dyn->base.at(cls), t.elem.at(cls));
          in.b = OperandOf(node, Forms::kAll);
          in.op = OpOf(What::kSetElem, IndexForm(in.a.form), in.b.form, 0);
          return in;
        }
      }
      return RunOf(New<StoreElem<V>>(
          StoreElem<V>::Make(ElemOperand<V>(t, l.dyn->base.at(cls), t.elem.at(cls)), node)));
    }
    return RunOf(New<StoreDyn<V>>(StoreDyn<V>{{&StoreDyn<V>::Run}, l.dyn, node}));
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

base::Result<Instr> Scope::If(const IfStmt* s) {
  std::vector<const BNode*> conds;
  std::vector<Code> blocks;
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
  for (const Code& b : blocks) most = std::max(most, b.bound);
  stmtBound = AddBound(1, most);
  if (conds.size() == 1 && conds[0]->kind == NodeKind::kCompare) {
    const BNode* c = conds[0];
    const Instr& first = blocks[0].s[0];
    bool exitOnly = blocks[0].size() == 1 && first.node == &kExitCode && els->empty();
    if (c->aux == static_cast<uint8_t>(iec::Slot::I) && Inline()) {
      return IntIfOf(c, blocks[0], *els, exitOnly);
    }
    if (c->aux == static_cast<uint8_t>(iec::Slot::F)) {
      auto fn = exitOnly ? PickIfCmp<double, true>(c) : PickIfCmp<double, false>(c);
      return RunOf(New<IfCmp>(IfCmp{{fn}, c, blocks[0], *els}));
    }
  }
  if (conds.size() == 1) {
    auto fn = conds[0]->kind == NodeKind::kCell ? &If1<From<Form::kCell>>::Run
                                                : &If1<From<Form::kExpr>>::Run;
    return RunOf(
        New<If1<From<Form::kExpr>>>(If1<From<Form::kExpr>>{{fn}, conds[0], blocks[0], *els}));
  }
  return RunOf(New<IfN>(IfN{{&IfN::Run}, arena().Copy(conds), arena().Copy(blocks), *els}));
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
  if ((*from)->kind == NodeKind::kConst && (*to)->kind == NodeKind::kConst) {
    Frame none;
    unsigned __int128 n = LoopIterations((*from)->Eval(none), (*to)->Eval(none), step);
    stmtBound = ForCode::LoopBound(n, body->bound);
  }
  return New<ForCode>(ForCode{{&ForCode::Run}, *from, *to, step, v->Off.I, v->Type->Elem, *body});
}

// ---- faults of compiled code ----

void RaiseIndex(NodePos pos, int64_t v, int64_t lo, int64_t hi) {
  Faultf("INDEX", pos.ToPos(), "index %d out of range [%d..%d]", v, lo, hi);
}
void RaiseDiv0(NodePos pos) { Faultf("DIV0", pos.ToPos(), "division by zero"); }
void RaiseMod0(NodePos pos) { Faultf("DIV0", pos.ToPos(), "MOD by zero"); }

}  // namespace norv::st
