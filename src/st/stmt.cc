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
  // k is the target's cell index in the cells of V's class.
  int64_t k;
  Operand<V> v;
  template <Form F>
  static void Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const StoreStatic*>(s);
    WriteCell<V>(f, self->k, Get<F>(self->v, f, f.I));
  }
  static StoreStatic Make(int64_t k, const Node<V>* v) {
    // kRight gives only a constant, a cell or a node read (kExpr); WithRightForm picks the Run
    // built for that form, so the form is settled once here and Run never tests it.
    Operand<V> o = OperandOf(v, Forms::kRight);
    auto fn = WithRightForm(o.form, [](auto F) { return &Run<decltype(F)::value>; });
    return {{fn}, k, o};
  }
};
// The value is computed before the target's offset.
template <class V>
struct StoreDyn : StmtFn {
  const DynOff* d;
  const Node<V>* v;
  static void Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const StoreDyn*>(s);
    V v = self->v->Eval(f);
    // kClassOf<V> picks which class's offset the dynamic location yields.
    WriteCell<V>(f, self->d->At(f, kClassOf<V>), v);
  }
};
// A string is stored through a view, which may point into the target itself.
template <>
struct StoreDyn<std::string_view> : StmtFn {
  const DynOff* d;
  const SNode* v;
  static void Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const StoreDyn*>(s);
    std::string_view v = self->v->Eval(f);
    f.S[self->d->At(f, iec::Slot::S)].assign(v.data(), v.size());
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
  static void Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const Copy*>(s);
    if (self->ops > 0) [[unlikely]]
      f.ex->Charge(self->ops);
    Size so = self->src_dyn ? self->src_dyn->All(f) : self->src;
    Size d = self->dst_dyn ? self->dst_dyn->All(f) : self->dst;
    // Both offsets are relative to the frame's base f.b, and n is the aggregate's Size, so cells
    // of every class are copied within one memory.
    copyRange(*f.m, *f.m, f.b + d, f.b + so, self->n);
  }
};

// I[k] := x, x an integer expression that is not an operator.
Instr SetOf(int64_t k, const INode* x) {
  // kAll lets the source be a constant, a cell, an element's operand or a cell plus a constant;
  // anything else stays a node read.
  Instr in;
  in.k = k;
  in.a = OperandOf(x, Forms::kAll);
  // The fourth key is 0: a plain set has no operator.
  in.op = OpOf(What::kSet, in.a.form, Form::kNone, 0);
  return in;
}
// I[k] := l op r for an integer operator node x.
Instr ArithOf(int64_t k, const INode* x) {
  // Callers pass only kIntOp nodes (StoreOf checks), which are binary with l and r.
  auto* b = static_cast<const ops::Bin<int64_t, int64_t>*>(x);
  Instr in;
  in.k = k;
  in.iop = static_cast<ops::IOp>(x->op);
  in.kind = static_cast<Kind>(x->aux);
  in.cut = iec::CutOf(in.kind);
  in.pos = b->pos;
  in.a = OperandOf(b->l, Forms::kAll);
  // The left operand may take every form, the right only kRight's: constant, cell or node.
  in.b = OperandOf(b->r, Forms::kRight);
  // The operator's class, not the operator, keys the instruction, so operators of one class share
  // it.
  in.op = OpOf(What::kArith, in.a.form, in.b.form, static_cast<uint8_t>(ArithClassOf(in.iop)));
  return in;
}
// The test of an integer comparison node cond: ExitIf (IF cond THEN EXIT; END_IF) or JumpCmp
// (unless cond, jump).
Instr CmpOf(const BNode* cond, What w) {
  auto* b = static_cast<const ops::Bin<bool, int64_t>*>(cond);
  Instr in;
  in.flip = cond->usigned ? INT64_MIN : 0;
  in.a = OperandOf(b->l, Forms::kAll);
  in.b = OperandOf(b->r, Forms::kRight);
  // The comparison operator itself is the fourth key.
  in.op = OpOf(w, in.a.form, in.b.form, cond->op);
  return in;
}
// The test of condition cond (unless cond, jump), counting cost operations.
Instr TestOf(const BNode* cond, uint8_t cost) {
  Instr in;
  if (cond->kind == NodeKind::kCompare && cond->aux == static_cast<uint8_t>(iec::Slot::I)) {
    in = CmpOf(cond, What::kJumpCmp);
  } else {
    in.t = OperandOf(cond, Forms::kBool);
    in.op = OpOf(What::kJumpBool, in.t.form, Form::kNone, 0);
  }
  // If gives its first test a cost of 1 and every ELSIF test 0.
  in.cost = cost;
  return in;
}
// An instruction of what w that uses no operand forms.
Instr Plain(What w) {
  Instr in;
  in.op = OpOf(w, Form::kNone, Form::kNone, 0);
  return in;
}
// An integer expression as an operand read through its node.
Operand<int64_t> ExprOperand(const INode* x) {
  // Skips OperandOf, so the value is always read through its node, even when it is a constant.
  Operand<int64_t> o;
  o.form = Form::kExpr;
  o.n = x;
  return o;
}

bool IsIntKind(const st::Type* t, std::initializer_list<Kind> ks) {
  // Null and non-elementary types (enums, structs) are never integer kinds here.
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
    // The element node carries its own operand; n is set back to x after the copy.
    o = static_cast<const ElemNode<V>*>(x)->o;
    o.n = x;
  } else if constexpr (std::is_same_v<V, bool>) {
    if (allowed == Forms::kBool) {
      // A cell or its negation.
      auto literal = [](const BNode* y, int64_t* k, uint8_t* neg) {
        *neg = 0;
        if (y->kind == NodeKind::kNot) {
          y = static_cast<const ops::Un<bool, bool>*>(y)->x;
          *neg = 1;
        }
        if (y->kind != NodeKind::kCell) return false;
        *k = static_cast<const CellNode<bool>*>(y)->k;
        return true;
      };
      uint8_t n0 = 0, n1 = 0;
      const auto op = static_cast<ops::IOp>(x->op);
      // A lone NOT of a cell puts that cell in both slots, both negated: NOT b becomes (NOT b) AND
      // (NOT b).
      if (x->kind == NodeKind::kNot && literal(x, &o.k, &n0)) {
        o.form = Form::kLits;
        o.c = o.k;
        o.neg = static_cast<uint8_t>(n0 | n0 << 1);
      } else if (x->kind == NodeKind::kLogic && (op == ops::IOp::kAnd || op == ops::IOp::kOr)) {
        auto* b = static_cast<const ops::Bin<bool, bool>*>(x);
        if (literal(b->l, &o.k, &n0) && literal(b->r, &o.c, &n1)) {
          o.form = Form::kLits;
          // l OR r = NOT (NOT l AND NOT r)
          const uint8_t flip = op == ops::IOp::kOr ? 1 : 0;
          // Bits 0 and 1 negate the left and right literal, bit 2 the AND as a whole; a OR NOT b
          // gives bits 1, 0, 1, that is NOT (NOT a AND b).
          o.neg = static_cast<uint8_t>((n0 ^ flip) | (n1 ^ flip) << 1 | flip << 2);
        }
      }
    }
  } else if constexpr (std::is_same_v<V, int64_t>) {
    // Only cell + constant or cell - constant cut to INT or DINT takes this form; other operators
    // stay node reads.
    if (x->kind == NodeKind::kIntOp && allowed != Forms::kRight && allowed != Forms::kBool) {
      // k + c and k - c cut to INT or DINT; a difference keeps its constant negated.
      auto* b = static_cast<const ops::Bin<int64_t, int64_t>*>(x);
      auto op = static_cast<ops::IOp>(x->op);
      auto kind = static_cast<Kind>(x->aux);
      if ((op == ops::IOp::kAdd || op == ops::IOp::kSub) && b->l->kind == NodeKind::kCell &&
          b->r->kind == NodeKind::kConst && (kind == Kind::INT || kind == Kind::DINT)) {
        o.form = kind == Kind::INT ? Form::kOffInt : Form::kOffDint;
        o.k = static_cast<const CellNode<int64_t>*>(b->l)->k;
        int64_t c = static_cast<const ConstNode<int64_t>*>(b->r)->v;
        // A difference stores its negated constant, so k - 5 keeps c = -5 and the form always
        // adds.
        o.c = op == ops::IOp::kSub ? iec::Sub(0, c) : c;
      }
    }
  }
  return o;
}
// The template is defined in this file, so each value type the compiler uses is instantiated here.
template Operand<bool> OperandOf(const Node<bool>*, Forms);
template Operand<int64_t> OperandOf(const Node<int64_t>*, Forms);
template Operand<double> OperandOf(const Node<double>*, Forms);
template Operand<std::string_view> OperandOf(const Node<std::string_view>*, Forms);

// The instruction that runs node n.
Instr RunOf(const StmtFn* n) {
  // Stores and copies with no inline instruction run as a node through one kRun instruction.
  Instr in;
  in.op = OpOf(What::kRun, Form::kNone, Form::kNone, 0);
  in.node = n;
  return in;
}

Instr StoreOf(int64_t k, const BNode* x) {
  Instr in;
  in.k = k;
  // Under kBool a cell, a negated cell or a two-literal AND/OR is stored without a node.
  in.t = OperandOf(x, Forms::kBool);
  in.op = OpOf(What::kSetBool, in.t.form, Form::kNone, 0);
  return in;
}
Instr StoreOf(int64_t k, const INode* x) {
  // An operator node becomes one arithmetic instruction; any other node a plain set.
  return x->kind == NodeKind::kIntOp ? ArithOf(k, x) : SetOf(k, x);
}
Instr StoreOf(int64_t k, const FNode* x) {
  Instr in;
  in.k = k;
  // A float operator keeps both operands inline, left in any form and right in kRight's; other
  // values are one operand.
  if (x->kind == NodeKind::kFloatOp) {
    auto* b = static_cast<const ops::Bin<double, double>*>(x);
    in.x = OperandOf(b->l, Forms::kAll);
    in.y = OperandOf(b->r, Forms::kRight);
    in.real = x->aux != 0;
    in.pos = b->pos;
    in.op = OpOf(What::kArithF, in.x.form, in.y.form, x->op);
  } else {
    in.x = OperandOf(x, Forms::kAll);
    in.op = OpOf(What::kSetFloat, in.x.form, Form::kNone, 0);
  }
  return in;
}

namespace {

// One row per Op: what it does, the forms of its two operands and its operator field; an Op's
// number is its row's index.
struct InstrDesc {
  What what;
  Form a;
  Form b;
  uint8_t c;
};
// The operator field of an instruction description, by the family of its operator.
#define NORV_ST_C_None(C) 0
#define NORV_ST_C_Arith(C) static_cast<uint8_t>(ArithClass::k##C)
#define NORV_ST_C_Cmp(C) static_cast<uint8_t>(ops::COp::k##C)
#define NORV_ST_C_Float(C) static_cast<uint8_t>(ops::FOp::k##C)
// Each NORV_ST_INSTRS entry gives the names W, A, B and C and the family K; K picks the enum that
// C is taken from.
#define NORV_ST_DESC(W, A, B, C, K) InstrDesc{What::k##W, Form::k##A, Form::k##B, NORV_ST_C_##K(C)},
constexpr InstrDesc kInstrs[] = {NORV_ST_INSTRS(NORV_ST_DESC)};
#undef NORV_ST_DESC
#undef NORV_ST_C_None
#undef NORV_ST_C_Arith
#undef NORV_ST_C_Cmp
#undef NORV_ST_C_Float
// Keeps the table and the Op count aligned, since OpOf turns row indices into Ops.
static_assert(std::size(kInstrs) == kOps);

}  // namespace

// A scan over the table for the one row with all four keys; every combination the compiler asks
// for must have a row.
Op OpOf(What w, Form a, Form b, uint8_t c) {
  for (size_t i = 0; i < std::size(kInstrs); ++i) {
    const InstrDesc& d = kInstrs[i];
    if (d.what == w && d.a == a && d.b == b && d.c == c) return static_cast<Op>(i);
  }
  assert(false && "an instruction the list does not name");
  return Op::kEnd_None_None_None;
}

base::Status Compiler::CompileBody(FBType* pou) {
  // Built-in blocks run native bodies and have no statements to compile.
  if (pou->Builtin) return {};
  const auto* d = static_cast<const POUDecl*>(pou->decl);
  Scope sc(*this, pou, false);
  std::unordered_map<const CallExpr*, int32_t> above;
  // Fills above for every call in the body before any statement compiles; the scope reads it
  // through callAbove while above is alive.
  CallNesting(d->Body, above);
  sc.callAbove = &above;
  auto bound = sc.Stmts(d->Body);
  if (!bound) return Fail(std::move(bound).error());
  // A final kEnd closes the code, so bodyEnd below points at it.
  sc.out.push_back(Plain(What::kEnd));
  auto code = sc.arena().Copy(sc.out);
  // The arena's copy is written once more here, before any code runs.
  auto* first = const_cast<Instr*>(code.data());
  // Link runs over the copied code, from its first instruction to its kEnd.
  Link(first, first + code.size() - 1);
  pou->body = code.data();
  pou->bodyEnd = code.data() + code.size() - 1;
  pou->bodyBound = *bound;
  // bodyLoops is the deepest FOR nesting the body reached.
  pou->bodyLoops = sc.maxLoops;
  return {};
}

base::Result<int64_t> Scope::Stmts(StmtList list) {
  // Saves each statement's enclosing flags, clears them and sets stmtBound to 1 before compiling
  // it; usesStrTemps is restored afterwards, while callsUser propagates outward once set.
  int64_t bound = 0;
  for (const st::Stmt* s : list) {
    bool outer = usesStrTemps;
    bool outerCalls = callsUser;
    usesStrTemps = false;
    callsUser = false;
    stmtBound = 1;
    const size_t at = out.size();
    auto st = Statement(s);
    if (!st) return Fail(std::move(st).error());
    if (usesStrTemps) {
      // Only a node releases the temporaries: the statement was compiled to one (Inline); the
      // tests of IF, CASE and FOR release theirs themselves.
      assert(out.size() == at + 1 && out[at].node != nullptr);
      // The statement's one instruction becomes a run of its node wrapped by WrapStrings.
      out[at] = RunOf(WrapStrings(out[at].node));
    }
    // A statement that calls user code makes the bound kUnbounded; otherwise its stmtBound is
    // added.
    bound = AddBound(bound, callsUser ? kUnbounded : stmtBound);
    usesStrTemps = outer;
    callsUser = outerCalls || callsUser;
  }
  return bound;
}

// The index the next instruction gets: a jump target, or the place of an instruction patched
// later.
int32_t Scope::Here() const { return static_cast<int32_t>(out.size()); }

base::Status Scope::Statement(const st::Stmt* s) {
  switch (s->NodeKind) {
    case StmtKind::Assign: {
      auto in = Assign(s->As<AssignStmt>());
      if (!in) return Fail(std::move(in).error());
      out.push_back(*in);
      return {};
    }
    case StmtKind::If:
      return If(s->As<IfStmt>());
    case StmtKind::Case:
      return Case(s->As<CaseStmt>());
    case StmtKind::For:
      return For(s->As<ForStmt>());
    case StmtKind::Call:
      return CallStatement(s->As<CallStmt>());
    case StmtKind::Exit: {
      // EXIT's depth is the innermost loop's index, 0 for the outermost; its position goes into
      // exits.back() so the enclosing For sets its target to the loop's end.
      if (loopDepth == 0) return Fail(Errf(s->Pos, "EXIT outside a FOR loop"));
      Instr in = Plain(What::kExit);
      in.depth = loopDepth - 1;
      exits.back().push_back(Here());
      out.push_back(in);
      return {};
    }
    case StmtKind::Return:
      out.push_back(Plain(What::kReturn));
      return {};
  }
  return Fail(Errf(s->Pos, "unsupported statement"));
}

base::Result<Instr> Scope::Assign(const AssignStmt* s) {
  // The target compiles first, then the source; a read-only target is refused only after the
  // source compiled without error.
  auto target = Designator(s->LHS);
  if (!target) return Fail(std::move(target).error());
  const Loc& l = *target;
  if (pou->Kind == POUFunction && l.root != nullptr && l.root->Section == Section::Input) {
    return Fail(Errf(s->Pos, "cannot assign to function input %s", l.root->Name));
  }
  auto rhs = Expr(s->RHS);
  if (!rhs) return Fail(std::move(rhs).error());
  if (!l.readOnly.empty()) return Fail(Errf(s->Pos, "cannot assign: %s", l.readOnly));
  // Aggregates need a typed source with a location, of the same type or a struct of the same name
  // and size; instances are refused.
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
    // The statement counts 1 plus the copy's data operations.
    stmtBound = AddBound(1, ops);
    return RunOf(New<Copy>(Copy{{&Copy::Run},
                                src.off,
                                src.isStatic ? nullptr : src.dyn,
                                l.off,
                                l.isStatic ? nullptr : l.dyn,
                                l.t->Size,
                                ops}));
  }
  // Scalars are coerced to the target's type, then stored by the class of its slot.
  auto v = Coerce(*rhs, l.t, s->Pos);
  if (!v) return Fail(std::move(v).error());
  iec::Slot cls = l.t->Slot();
  // Inline() chooses direct instructions over node runs; string stores always go through a node.
  const bool inl = Inline();
  auto store = [&]<class V>(const Node<V>* node) -> Instr {
    // Three shapes: a static cell k, one index term (an element store), or a general dynamic
    // location.
    if (l.isStatic) {
      int64_t k = l.off.at(cls);
      if constexpr (!std::is_same_v<V, std::string_view>) {
        if (inl) return StoreOf(k, node);
      }
      return RunOf(New<StoreStatic<V>>(StoreStatic<V>::Make(k, node)));
    }
    if (l.dyn->terms.size() == 1) {
      const IndexTerm& t = l.dyn->terms[0];
      if constexpr (std::is_same_v<V, int64_t>) {
        if (inl) {
          // The value first, then the element's index.
          Instr in;
          // For an inline integer element store, a is the element and b the value.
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

// A failed coercion is replaced by a message naming the type found.
base::Result<const BNode*> Scope::BoolExpr(const st::Expr* x) {
  auto v = Expr(x);
  if (!v) return Fail(std::move(v).error());
  auto b = Coerce(*v, ElemType(Kind::BOOL), x->Pos);
  if (!b) return Fail(Errf(x->Pos, "condition must be BOOL, got %s", TypeName(*v)));
  return b->b;
}

base::Result<const BNode*> Scope::Test(const st::Expr* x) {
  // Cleared first, so the flag shows whether this condition alone made string temporaries; if so
  // only the condition is wrapped, and clearing again keeps Stmts from wrapping the whole
  // statement.
  usesStrTemps = false;
  auto c = BoolExpr(x);
  if (!c) return Fail(std::move(c).error());
  const BNode* t = *c;
  if (usesStrTemps) t = WrapStrings(t);
  usesStrTemps = false;
  return t;
}

// IF c1 THEN b1 ELSIF c2 THEN b2 ... ELSE e END_IF as
//   unless c1 go to L2; b1; go to End; L2: unless c2 go to L3; b2; go to End; L3: e; End:
// where only the first test counts an operation (the IF's).
base::Status Scope::If(const IfStmt* s) {
  // ends collects the jumps to End for patching; most is the largest branch's bound.
  std::vector<int32_t> ends;
  int64_t most = 0;
  for (size_t i = 0; i < s->Conds.size(); ++i) {
    auto c = Test(s->Conds[i]);
    if (!c) return Fail(std::move(c).error());
    // Fused only for a sole condition with no ELSE whose block is one EXIT inside a loop, and only
    // when the condition is an integer comparison.
    const bool exitOnly = s->Conds.size() == 1 && s->Else.empty() && s->Blocks[0].size() == 1 &&
                          s->Blocks[0][0]->NodeKind == StmtKind::Exit && loopDepth > 0;
    if (exitOnly && (*c)->kind == NodeKind::kCompare &&
        (*c)->aux == static_cast<uint8_t>(iec::Slot::I)) {
      // IF l cmp r THEN EXIT; END_IF: the IF and its EXIT in one instruction.
      Instr in = CmpOf(*c, What::kExitIf);
      in.depth = loopDepth - 1;
      exits.back().push_back(Here());
      out.push_back(in);
      // The fused IF and EXIT count 2.
      stmtBound = 2;
      return {};
    }
    // Traced: IF a THEN x := 1; ELSIF b THEN y := 2; END_IF gives 0 test a to 3, 1 x := 1, 2 jump
    // to End, 3 test b to 5, 4 y := 2, End at 5.
    const int32_t test = Here();
    out.push_back(TestOf(*c, i == 0 ? 1 : 0));
    auto b = Stmts(s->Blocks[i]);
    if (!b) return Fail(std::move(b).error());
    most = std::max(most, *b);
    // A jump to End is needed only when something follows the block; the last block with no ELSE
    // falls through.
    if (i + 1 < s->Conds.size() || !s->Else.empty()) {
      ends.push_back(Here());
      out.push_back(Plain(What::kJump));
    }
    // A failed test goes past its block's jump, to the next test or the ELSE.
    out[test].to = Here();
  }
  auto els = Stmts(s->Else);
  if (!els) return Fail(std::move(els).error());
  most = std::max(most, *els);
  for (int32_t j : ends) out[j].to = Here();
  // The IF counts 1 for its test plus its longest branch.
  stmtBound = AddBound(1, most);
  return {};
}

// CASE x OF arms ELSE e END_CASE as
//   case x: arm i at Bi, else at E; B1: body1; go to End; ...; E: e; End:
base::Status Scope::Case(const CaseStmt* s) {
  usesStrTemps = false;
  auto sel = Expr(s->Sel);
  if (!sel) return Fail(std::move(sel).error());
  // The selector must be typed: an enum, or INT, DINT, UDINT, ULINT, WORD or DWORD.
  if (sel->ulit != kTyped) {
    return Fail(Errf(s->Pos, "CASE selector must be a typed integer or enum expression"));
  }
  const st::Type* st = sel->t;
  bool isEnum = st != nullptr && st->Kind == TypeKind::Enum;
  if (!isEnum &&
      !IsIntKind(st, {Kind::INT, Kind::DINT, Kind::UDINT, Kind::ULINT, Kind::WORD, Kind::DWORD})) {
    return Fail(Errf(s->Pos, "CASE selector must be an integer or enum, got %s", TypeName(*sel)));
  }
  // Each label is coerced to the selector's type and must be a constant.
  auto label = [&](const st::Expr* x) -> base::Result<int64_t> {
    auto v = Expr(x);
    if (!v) return Fail(std::move(v).error());
    auto c2 = Coerce(*v, st, x->Pos);
    if (!c2) return Fail(std::move(c2).error());
    if (!c2->isConst) return Fail(Errf(x->Pos, "CASE labels must be constants"));
    return c2->iv;
  };
  const INode* x = sel->i;
  if (usesStrTemps) x = WrapStrings(x);
  usesStrTemps = false;
  // The head's target and arms are patched once every branch is compiled.
  const int32_t head = Here();
  {
    Instr in;
    in.a = OperandOf(x, Forms::kRight);
    in.op = OpOf(What::kCase, in.a.form, Form::kNone, 0);
    out.push_back(in);
  }
  // singles catches duplicate single labels.
  std::set<int64_t> singles;
  std::vector<CaseArm> arms;
  std::vector<int32_t> ends;
  int64_t most = 0;
  for (size_t i = 0; i < s->Branches.size(); ++i) {
    const CaseBranch& br = s->Branches[i];
    for (const CaseLabel& lb : br.Labels) {
      auto lo = label(lb.Lo);
      if (!lo) return Fail(std::move(lo).error());
      if (!lb.IsRange) {
        if (!singles.insert(*lo).second) {
          return Fail(Errf(lb.Lo->Pos, "duplicate CASE label %d", *lo));
        }
        // All labels of a branch are read before its body, so every arm of that branch starts at
        // the same place.
        arms.push_back({*lo, *lo, Here()});
        continue;
      }
      if (isEnum) return Fail(Errf(s->Pos, "ranges are not allowed for enum CASE labels"));
      auto hi = label(lb.Hi);
      if (!hi) return Fail(std::move(hi).error());
      // lo == hi is allowed; hi < lo is refused.
      if (*hi < *lo) return Fail(Errf(s->Pos, "empty CASE range %d..%d", *lo, *hi));
      arms.push_back({*lo, *hi, Here()});
    }
    auto body = Stmts(br.Body);
    if (!body) return Fail(std::move(body).error());
    most = std::max(most, *body);
    if (i + 1 < s->Branches.size() || !s->Else.empty()) {
      ends.push_back(Here());
      out.push_back(Plain(What::kJump));
    }
  }
  // No arm matching goes to the ELSE, or to End when there is none.
  out[head].to = Here();
  auto els = Stmts(s->Else);
  if (!els) return Fail(std::move(els).error());
  most = std::max(most, *els);
  for (int32_t j : ends) out[j].to = Here();
  // Traced: CASE x OF 1, 3: a; 5..7: b; ELSE c gives arms [1..1 at 1], [3..3 at 1], [5..7 at 3]; a
  // at 1, jump 2, b at 3, jump 4, c at 5, End at 6.
  out[head].arms = arena().Copy(arms);
  stmtBound = AddBound(1, most);
  return {};
}

// FOR k := a TO b BY step DO body END_FOR as
//   for-init (to End when it makes no iteration); Body: body; for-next (to Body); End:
// or, with an empty body, one for-empty instruction. EXITs in the body go to End.
base::Status Scope::For(const ForStmt* s) {
  // The variable must be an INT, DINT, UDINT or ULINT declared in VAR or VAR_TEMP.
  const Var* v = pou->Var(s->Var);
  if (v == nullptr) return Fail(Errf(s->Pos, "unknown FOR variable %s", s->Var));
  if (!IsIntKind(v->Type, {Kind::INT, Kind::DINT, Kind::UDINT, Kind::ULINT})) {
    return Fail(Errf(s->Pos, "FOR variable %s must be an integer", s->Var));
  }
  if (v->Section != Section::Var && v->Section != Section::Temp) {
    return Fail(Errf(s->Pos, "FOR variable %s must be declared in VAR or VAR_TEMP", s->Var));
  }
  // Folded keys make the check against enclosing loops ignore case.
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
    // refs from n0 on are the variables this bound read; only inputs and constants pass.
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
    const INode* n = c2->i;
    if (usesStrTemps) n = WrapStrings(n);
    usesStrTemps = false;
    return n;
  };
  usesStrTemps = false;
  auto from = bound("start", s->From);
  if (!from) return Fail(std::move(from).error());
  auto to = bound("limit", s->To);
  if (!to) return Fail(std::move(to).error());
  int64_t step = 1;
  if (s->By != nullptr) {
    auto e = Expr(s->By);
    if (!e) return Fail(std::move(e).error());
    // BY must be an integer constant, TIME excluded, in range of the variable's type and not 0.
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
  // The loop is entered before its body so nested EXITs and FORs see it.
  loopVars.push_back(key);
  ++loopDepth;
  maxLoops = std::max(maxLoops, loopDepth);
  exits.emplace_back();
  const int32_t init = Here();
  // A placeholder, since the for-init's kind depends on whether the body is empty.
  out.push_back(Instr{});  // the for-init, made below
  auto body = Stmts(s->Body);
  --loopDepth;
  loopVars.pop_back();
  if (!body) return Fail(std::move(body).error());
  // Empty means the body added no instruction.
  const bool empty = Here() == init + 1;
  Instr in = Plain(empty ? What::kForEmpty : What::kForInit);
  in.a = ExprOperand(*from);
  in.b = ExprOperand(*to);
  in.step = step;
  in.k = v->Off.I;
  in.kind = v->Type->Elem;
  // After the decrement loopDepth is this loop's index, the depth its EXITs carry.
  in.depth = loopDepth;
  in.bound = *body;
  if (!empty) {
    Instr next = Plain(What::kForNext);
    next.step = step;
    next.k = v->Off.I;
    next.depth = loopDepth;
    // for-next jumps back to the body's first instruction, just after the for-init.
    next.to = init + 1;
    out.push_back(next);
  }
  in.to = Here();
  out[init] = in;
  // Every EXIT of this loop goes to End, past for-next.
  for (int32_t j : exits.back()) out[j].to = Here();
  exits.pop_back();
  // Unbounded unless both ends are constants; then they are evaluated with an empty frame and the
  // count of iterations, held in 128 bits, scales the body's bound.
  stmtBound = kUnbounded;
  if ((*from)->kind == NodeKind::kConst && (*to)->kind == NodeKind::kConst) {
    Frame none;
    unsigned __int128 n = LoopIterations((*from)->Eval(none), (*to)->Eval(none), step);
    stmtBound = LoopBound(n, *body);
  }
  return {};
}

// ---- faults of compiled code ----

void RaiseIndex(NodePos pos, int64_t v, int64_t lo, int64_t hi) {
  // Reports the value and the allowed range; both division and MOD by zero raise DIV0.
  Faultf("INDEX", pos.ToPos(), "index %d out of range [%d..%d]", v, lo, hi);
}
void RaiseDiv0(NodePos pos) { Faultf("DIV0", pos.ToPos(), "division by zero"); }
void RaiseMod0(NodePos pos) { Faultf("DIV0", pos.ToPos(), "MOD by zero"); }

}  // namespace norv::st
