// Calls: function-block call statements, conversions X_TO_Y, the standard functions and
// FUNCTION calls in expressions.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "iec/arith.h"
#include "iec/fold.h"
#include "st/builtin_call.h"
#include "st/compiler.h"
#include "st/ops.h"
#include "st/stack.h"
#include "st/stdfb.h"

namespace norv::st {

using base::Fail;
using iec::Kind;

namespace {

// ---- FB calls ----

// Writes one input of the callee; rel is the instance's offset relative to the caller's base.
struct InputWriter {
  // Each writer kind stores its own static Run here, so FBCall can walk a span of mixed writers
  // with one indirect call each; rel carries a separate offset per cell class (B, I, F, S).
  void (*write)(const InputWriter*, Frame&, const Size& rel);
};
template <class V>
struct ScalarWriter : InputWriter {
  const Node<V>* v;
  int64_t off;  // the input's cell within the instance
  template <class VS>
  static void Run(const InputWriter* w, Frame& f, const Size& rel) {
    auto* self = static_cast<const ScalarWriter*>(w);
    V x = VS::Get(self->v, f);
    WriteCell<V>(f, rel.at(kClassOf<V>) + self->off, x);
  }
  static ScalarWriter Make(const Node<V>* v, int64_t off) {
    // Constants and plain cells get direct readers; anything else falls back to evaluating the
    // expression node.
    auto fn = v->kind == NodeKind::kConst  ? &Run<From<Form::kConst>>
              : v->kind == NodeKind::kCell ? &Run<From<Form::kCell>>
                                           : &Run<From<Form::kExpr>>;
    return ScalarWriter{{fn}, v, off};
  }
};
// Writes a non-scalar input (array or struct) by copying its whole range of cells from the
// argument's location into the instance.
struct CopyWriter : InputWriter {
  // Source offset relative to the caller's base, used only when src_dyn is null.
  Size src;
  // Null for a source at a static place; otherwise resolved on every run, e.g. for an array
  // element with a run-time index.
  const DynOff* src_dyn;
  // Offset of the input inside the instance, added to rel at run time.
  Size off;
  // Number of cells per class to copy, the input type's size.
  Size n;
  int64_t ops;  // data work charged before the copy (dataOps)
  static void Run(const InputWriter* w, Frame& f, const Size& rel) {
    auto* self = static_cast<const CopyWriter*>(w);
    // The work is charged before the copy, so a copy that runs is always paid for first.
    if (self->ops > 0) [[unlikely]]
      f.ex->Charge(self->ops);
    Size so = self->src_dyn ? self->src_dyn->All(f) : self->src;
    // Both sides are in the same memory; the destination is caller base plus instance offset plus
    // input offset.
    copyRange(*f.m, *f.m, f.b + rel + self->off, f.b + so, self->n);
  }
};

// A call of a user FB (or of a built-in the specialised calls do not take): the inputs given
// are written through their writers in the written order, then the callee runs. Calls at a
// static place whose inputs are all BOOL, integer or float values write them with store
// instructions instead and hold no inputs here.
struct FBCall : StmtFn {
  // Instance offset relative to the caller's base; read only by Run<true>.
  Size off;
  // Null for a call at a static place; Run<false> computes the instance offset from it on every
  // run.
  const DynOff* dyn;
  // Empty when the caller emitted store instructions for the inputs instead.
  std::span<const InputWriter* const> inputs;
  const FBType* callee;
  template <bool Static>
  static void Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const FBCall*>(s);
    Size rel = Static ? self->off : self->dyn->All(f);
    // Inputs are evaluated and written in the caller's frame before the callee's frame is entered,
    // so argument expressions see the caller's variables.
    for (const InputWriter* w : self->inputs) w->write(w, f, rel);
    Frame& nf = f.ex->EnterRel(f, rel);
    // The callee is looked at only now: its body may have been compiled after this call.
    const FBType* c = self->callee;
    // A native body, when present, takes precedence over the compiled run function.
    if (c->native != nullptr) {
      c->native(nf);
    } else {
      c->run(nf);
    }
  }
};

// One scalar argument of an FB call as compiled.
struct ScalarArg {
  iec::Slot cls;
  int64_t off;  // the input's cell within the instance
  const BNode* b;
  const INode* i;
  const FNode* f;
};

// The specialised call of built-in Step at static place rel, or at the array element dyn when
// that is not null; null when the arguments do not fit it (an argument of another class, or an
// order of expressions the node cannot keep).
template <class Step>
const StmtFn* MakeBuiltinCall(CodeArena& arena, Size rel, const DynOff* dyn,
                              std::span<const ScalarArg> args) {
  // With a dynamic element every destination is relative to the element, so the static offset must
  // not be added twice.
  if (dyn != nullptr) rel = Size{};  // the inputs' cells are relative to the element
  BuiltinCall<Step> n{};
  // Counts of truth and integer arguments seen so far, which are also the next free slots in n.bin
  // and n.iin.
  int nb = 0, ni = 0;
  // Set once any argument is a general expression rather than a constant or cell read.
  bool gen = false;
  // Whether a static argument reads an input of the instance, which an earlier argument may
  // have written.
  bool readsInput = false;
  // bFirstOk: no integer argument comes before a truth argument with an expression between
  // them; iFirstOk the same the other way round.
  bool bFirstOk = true, iFirstOk = true;
  // seenBGen and seenIGen mark that a truth or integer argument that is an expression has been
  // seen; they feed the two order flags below.
  bool seenB = false, seenI = false, seenBGen = false, seenIGen = false;
  // Whether cell k lies among the n input cells of one class starting at first.
  auto isInput = [&](int64_t k, int64_t first, int n) { return k >= first && k < first + n; };
  for (const ScalarArg& a : args) {
    bool simple;
    if (a.cls == iec::Slot::B) {
      // More truth arguments than the step has inputs, or an input beyond them, cannot be placed;
      // null makes the caller use the general FBCall.
      if (nb == Step::kInB || a.off >= Step::kInB) return nullptr;
      BuiltinArg<bool> e;
      e.dst = rel.B + a.off;
      e.v = OperandOf(a.b, Forms::kBool);
      simple = e.v.form != Form::kExpr;
      // A cell operand reads cell k; a kLits operand is checked at both k and c below, since
      // either could be an input written earlier in the same call.
      if (e.v.form == Form::kCell || e.v.form == Form::kLits) {
        readsInput = readsInput || isInput(e.v.k, rel.B, Step::kInB);
      }
      if (e.v.form == Form::kLits) readsInput = readsInput || isInput(e.v.c, rel.B, Step::kInB);
      n.bin[nb++] = e;
      // Example: arguments (integer expression, truth cell) clear bFirstOk, because running all
      // truth entries first would move the truth read before the integer expression.
      if (seenIGen || (seenI && !simple)) bFirstOk = false;
      seenB = true;
      seenBGen = seenBGen || !simple;
    } else if (a.cls == iec::Slot::I) {
      if (ni == Step::kInI || a.off >= Step::kInI) return nullptr;
      BuiltinArg<int64_t> e;
      e.dst = rel.I + a.off;
      e.v = OperandOf(a.i, Forms::kRight);
      simple = e.v.form != Form::kExpr;
      if (e.v.form == Form::kCell) readsInput = readsInput || isInput(e.v.k, rel.I, Step::kInI);
      n.iin[ni++] = e;
      if (seenBGen || (seenB && !simple)) iFirstOk = false;
      seenI = true;
      seenIGen = seenIGen || !simple;
    } else {
      // FLOAT and STRING arguments have no place in the specialised node.
      return nullptr;
    }
    gen = gen || !simple;
  }
  n.b = rel.B;
  n.i = rel.I;
  if (dyn != nullptr) {
    // The dynamic node keeps two truth entries and one integer entry, the most any step has here,
    // and chooses only by which class may go first; it has no direct variant.
    DynBuiltinCall<Step> d{{nullptr}, dyn, nb, ni, {n.bin[0], n.bin[1]}, {n.iin[0]}};
    if (bFirstOk) {
      d.run = &DynBuiltinCall<Step>::template Run<false>;
    } else if (iFirstOk) {
      d.run = &DynBuiltinCall<Step>::template Run<true>;
    } else {
      return nullptr;
    }
    return arena.New<DynBuiltinCall<Step>>(d);
  }
  // Direct path: no expression to order and no argument reads an input cell, so every entry can
  // sit at its own input's index.
  if (!gen && !readsInput) {
    // Nothing read depends on what is written: the entries move to input order.
    BuiltinArg<bool> bin[2];
    BuiltinArg<int64_t> iin[1];
    // Inputs not given copy themselves, i.e. keep their current value.
    for (int j = 0; j < Step::kInB; ++j) bin[j] = BuiltinArg<bool>::Self(rel.B + j);
    for (int j = 0; j < Step::kInI; ++j) iin[j] = BuiltinArg<int64_t>::Self(rel.I + j);
    // Each given entry moves to index dst minus the class base; e.g. a step with two truth inputs
    // called with only the second gets Self at index 0 and the argument at 1.
    for (int j = 0; j < nb; ++j) bin[n.bin[j].dst - rel.B] = n.bin[j];
    for (int j = 0; j < ni; ++j) iin[n.iin[j].dst - rel.I] = n.iin[j];
    std::copy(std::begin(bin), std::end(bin), n.bin);
    std::copy(std::begin(iin), std::end(iin), n.iin);
    n.run = &BuiltinCall<Step>::RunDirect;
    return arena.New<BuiltinCall<Step>>(n);
  }
  // Inputs not given, after the others.
  for (; nb < Step::kInB; ++nb) n.bin[nb] = BuiltinArg<bool>::Self(rel.B + nb);
  for (; ni < Step::kInI; ++ni) n.iin[ni] = BuiltinArg<int64_t>::Self(rel.I + ni);
  // No expressions but an input is read: entries stay in written order and the plain variant runs
  // them.
  if (!gen) {
    n.run = &BuiltinCall<Step>::template Run<false, false>;
  } else if (bFirstOk) {
    n.run = &BuiltinCall<Step>::template Run<true, false>;
  } else if (iFirstOk) {
    n.run = &BuiltinCall<Step>::template Run<true, true>;
  } else {
    // Expressions of both classes interleave in a way neither variant can keep, so the general
    // call is used.
    return nullptr;
  }
  return arena.New<BuiltinCall<Step>>(n);
}

// Maps the callee's built-in body to its step; kNone (a user FB or an unspecialised built-in)
// gives null.
const StmtFn* MakeBuiltinCall(CodeArena& arena, BuiltinBody body, const Size& rel,
                              const DynOff* dyn, std::span<const ScalarArg> args) {
  switch (body) {
    case BuiltinBody::kTon:
      return MakeBuiltinCall<TonStep>(arena, rel, dyn, args);
    case BuiltinBody::kTof:
      return MakeBuiltinCall<TofStep>(arena, rel, dyn, args);
    case BuiltinBody::kTp:
      return MakeBuiltinCall<TpStep>(arena, rel, dyn, args);
    case BuiltinBody::kCtu:
      return MakeBuiltinCall<CtuStep>(arena, rel, dyn, args);
    case BuiltinBody::kCtd:
      return MakeBuiltinCall<CtdStep>(arena, rel, dyn, args);
    case BuiltinBody::kRTrig:
      return MakeBuiltinCall<TrigStep<true>>(arena, rel, dyn, args);
    case BuiltinBody::kFTrig:
      return MakeBuiltinCall<TrigStep<false>>(arena, rel, dyn, args);
    case BuiltinBody::kNone:
      break;
  }
  return nullptr;
}

// A FUNCTION call used as a statement: the call runs for its effects and the result is thrown
// away.
template <class V>
struct Drop : StmtFn {
  const Node<V>* v;
  static void Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const Drop*>(s);
    (void)self->v->Eval(f);
  }
};

// Releases the string temporaries a statement's FUNCTION calls made.
struct StrScope : StmtFn {
  const StmtFn* inner;
  static void Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const StrScope*>(s);
    // Every string temporary pushed after this mark, e.g. by a STRING FUNCTION call, is released
    // once the statement returns.
    size_t mark = f.ex->StringMark();
    self->inner->run(self->inner, f);
    f.ex->ReleaseStrings(mark);
  }
};
// The same for the test of an IF, CASE or FOR: the value is not a string, so nothing it made
// outlives it.
template <class V>
struct StrScopeNode : Node<V> {
  const Node<V>* inner;
  static V Run(const Node<V>* n, Frame& f) {
    auto* self = static_cast<const StrScopeNode*>(n);
    size_t mark = f.ex->StringMark();
    V v = self->inner->Eval(f);
    f.ex->ReleaseStrings(mark);
    return v;
  }
};

// ---- FUNCTION calls ----

struct FuncArg {
  // Evaluates one argument in the caller's frame and stores it into the callee's memory m.
  void (*write)(const FuncArg*, Frame& caller, Mem& m);
};
template <class V>
struct FuncArgOf : FuncArg {
  const Node<V>* v;
  int64_t off;
  static void Run(const FuncArg* a, Frame& f, Mem& m) {
    auto* self = static_cast<const FuncArgOf*>(a);
    V x = self->v->Eval(f);
    if constexpr (std::is_same_v<V, bool>) {
      // BOOL cells hold 1 or 0.
      m.B[self->off] = x ? 1 : 0;
    } else if constexpr (std::is_same_v<V, int64_t>) {
      m.I[self->off] = x;
    } else if constexpr (std::is_same_v<V, double>) {
      m.F[self->off] = x;
    } else {
      // The text is copied into the callee's string cell, so the argument's view need not outlive
      // the call.
      m.S[self->off].assign(x.data(), x.size());
    }
  }
};

template <class V>
struct FuncCall : Node<V> {
  const FBType* fn;
  std::span<const FuncArg* const> args;
  int64_t ret;  // the result's cell
  Pos pos;
  // Passed to PushFunc and PopFunc; e.g. a call that is the argument of another call at the top of
  // a statement has nest 2.
  int32_t nest;     // 1 plus the expression nodes above the call in its statement
  uintptr_t stack;  // the native stack the call may need: StackNeed of its arguments and of fn
  static V Run(const Node<V>* n, Frame& f) {
    auto* self = static_cast<const FuncCall*>(n);
    // When the remaining native stack is short, the call moves to another stack instead of risking
    // overflow.
    if (!HasStack(self->stack)) [[unlikely]]
      return Elsewhere(self, f);
    return Call(self, f);
  }
  // Kept out of line and cold so the common path of Run stays small.
  [[gnu::noinline, gnu::cold]] static V Elsewhere(const FuncCall* self, Frame& f) {
    return CallElsewhere(self->stack, [&] { return Call(self, f); });
  }
  [[gnu::always_inline]] static V Call(const FuncCall* self, Frame& f) {
    Engine& ex = *f.ex;
    // PushFunc supplies fresh memory for the callee; arguments are written into it only after it
    // exists.
    Mem& m = ex.PushFunc(*self->fn, self->pos, self->nest);
    for (const FuncArg* a : self->args) a->write(a, f, m);
    Frame nf;
    // The callee's frame starts at base zero in its own memory and keeps the caller's depth.
    nf.Bind(&m, Size{}, &ex, f.depth);
    self->fn->run(nf);
    V r;
    if constexpr (std::is_same_v<V, bool>) {
      // The result is read from the callee's memory before PopFunc, which ends its life.
      r = m.B[self->ret] != 0;
    } else if constexpr (std::is_same_v<V, int64_t>) {
      r = m.I[self->ret];
    } else if constexpr (std::is_same_v<V, double>) {
      r = m.F[self->ret];
    } else {
      // The memory is reused by the next call, so the text moves to a temporary that lives
      // until the statement ends.
      std::string& tmp = ex.PushString();
      tmp.assign(m.S[self->ret]);
      r = tmp;
    }
    ex.PopFunc(self->nest);
    return r;
  }
};

// ---- standard functions ----

template <class V, bool Max, bool Unsigned>
struct MinMaxNode : Node<V> {
  const Node<V>* a;
  const Node<V>* b;
  static V Pick(V x, V y) {
    if constexpr (std::is_same_v<V, double>) {
      return Max ? iec::FMax(x, y) : iec::FMin(x, y);
    } else {
      bool less;
      if constexpr (Unsigned) {
        // For ULINT the bits are compared as unsigned, so a value stored as -1 is the largest, not
        // the smallest.
        less = static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
      } else {
        less = x < y;  // strings byte-wise, FALSE before TRUE
      }
      // On equal values MAX returns x and MIN returns y.
      if constexpr (Max) return less ? y : x;
      return less ? x : y;
    }
  }
  static V Run(const Node<V>* n, Frame& f) {
    auto* self = static_cast<const MinMaxNode*>(n);
    V x = self->a->Eval(f);
    V y = self->b->Eval(f);
    return Pick(x, y);
  }
};

// LIMIT(MN, IN, MX) computed as MAX(MIN(IN, MX), MN).
template <class V, bool Unsigned>
struct LimitNode : Node<V> {
  const Node<V>* mn;
  const Node<V>* in;
  const Node<V>* mx;
  static V Run(const Node<V>* n, Frame& f) {
    auto* self = static_cast<const LimitNode*>(n);
    // Operands are evaluated in the order IN, MX, MN.
    V in = self->in->Eval(f);
    V mx = self->mx->Eval(f);
    V mn = self->mn->Eval(f);
    // Example: MN 0, IN 15, MX 10 gives MIN(15, 10) = 10, then MAX(10, 0) = 10; when MN is above
    // MX the result is MN.
    return MinMaxNode<V, true, Unsigned>::Pick(MinMaxNode<V, false, Unsigned>::Pick(in, mx), mn);
  }
};

template <class V>
struct SelNode : Node<V> {
  const BNode* g;
  const Node<V>* in0;
  const Node<V>* in1;
  static V Run(const Node<V>* n, Frame& f) {
    auto* self = static_cast<const SelNode*>(n);
    // Only the selected input is evaluated: G false picks IN0, true picks IN1.
    return self->g->Eval(f) ? self->in1->Eval(f) : self->in0->Eval(f);
  }
};

template <Kind K>
int64_t RunAbsI(const INode* n, Frame& f) {
  int64_t v = static_cast<const ops::Un<int64_t, int64_t>*>(n)->x->Eval(f);
  // Negatives are negated and wrapped to kind K; non-negative values pass unchanged.
  return v < 0 ? iec::Wrap(K, iec::Neg(v)) : v;
}
inline double RunAbsF(const FNode* n, Frame& f) {
  return std::fabs(static_cast<const ops::Un<double, double>*>(n)->x->Eval(f));
}

struct SqrtNode : FNode {
  const FNode* x;
  bool real;
  Pos pos;
  static double Run(const FNode* n, Frame& f) {
    auto* self = static_cast<const SqrtNode*>(n);
    double v = self->x->Eval(f);
    if (v < 0) [[unlikely]]
      Faultf("SQRT", self->pos, "square root of a negative number");
    double r = std::sqrt(v);
    // For REAL the result goes through iec::RoundReal; LREAL results are returned as computed.
    return self->real ? iec::RoundReal(r) : r;
  }
};

template <Kind K, bool Left>
int64_t RunShift(const INode* n, Frame& f) {
  auto* b = static_cast<const ops::Bin<int64_t, int64_t>*>(n);
  int64_t v = b->l->Eval(f);
  int64_t c = b->r->Eval(f);
  // Both the value and the count are evaluated first, left then right, and the shift is done at
  // the width of kind K.
  return Left ? iec::Shl(K, v, c) : iec::Shr(K, v, c);
}

bool IsKind(const st::Type* t, std::initializer_list<Kind> ks) {
  // A null type or any non-elementary type, such as an enum, matches no kind.
  if (t == nullptr || t->Kind != TypeKind::Elementary) return false;
  for (Kind k : ks) {
    if (t->Elem == k) return true;
  }
  return false;
}

// "X_TO_Y" with two elementary kind names: the two kinds.
bool ConversionName(std::string_view up, Kind* x, Kind* y) {
  size_t at = up.find("_TO_");
  if (at == std::string_view::npos || up.find("_TO_", at + 1) != std::string_view::npos) {
    return false;
  }
  auto letters = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
      // Only A to Z are allowed in each half, and both halves must also be known kind names.
      if (c < 'A' || c > 'Z') return false;
    }
    return true;
  };
  std::string_view a = up.substr(0, at), b = up.substr(at + 4);
  if (!letters(a) || !letters(b)) return false;
  auto ka = iec::KindByName(a), kb = iec::KindByName(b);
  if (!ka || !kb) return false;
  *x = *ka;
  *y = *kb;
  return true;
}

}  // namespace

// ---- call statements ----

base::Status Scope::CallStatement(const CallStmt* s) {
  // Appends the statement's run entry and reports success.
  auto node = [&](const StmtFn* n) -> base::Status {
    out.push_back(RunOf(n));
    return {};
  };
  const CallExpr* call = s->Call;
  // An identifier that is not a variable of this POU is compiled as a FUNCTION call whose value is
  // dropped.
  if (const auto* id = call->Fn->As<Ident>(); id != nullptr && pou->Var(id->Name) == nullptr) {
    auto v = Call(call);
    if (!v) return Fail(std::move(v).error());
    // The call's value has exactly one node set, chosen by its class; string results fall through
    // to the last case.
    if (v->b) return node(New<Drop<bool>>(Drop<bool>{{&Drop<bool>::Run}, v->b}));
    if (v->i) return node(New<Drop<int64_t>>(Drop<int64_t>{{&Drop<int64_t>::Run}, v->i}));
    if (v->f) return node(New<Drop<double>>(Drop<double>{{&Drop<double>::Run}, v->f}));
    return node(
        New<Drop<std::string_view>>(Drop<std::string_view>{{&Drop<std::string_view>::Run}, v->s}));
  }
  auto target = Designator(call->Fn);
  if (!target) return Fail(std::move(target).error());
  const Loc& l = *target;
  if (l.t->Kind != TypeKind::Instance) {
    return Fail(Errf(s->Pos, "%s is not an FB instance", l.t->String()));
  }
  const FBType* callee = l.t->FB;
  // A user FB's body counts its own statements, more than this one.
  if (!callee->Builtin) stmtBound = kUnbounded;
  std::vector<const InputWriter*> inputs;
  std::vector<ScalarArg> scalars;  // while every argument is a scalar
  bool allScalar = true;
  bool anyString = false;
  // Keys are folded, so the same input written in two letter cases is caught as a duplicate.
  std::unordered_set<std::string> given;
  for (const Arg& a : call->Args) {
    if (a.Name.empty()) return Fail(Errf(a.Pos, "FB calls need named arguments (name := value)"));
    const Var* in = callee->Var(a.Name);
    if (in == nullptr || in->Section != Section::Input) {
      return Fail(Errf(a.Pos, "%s has no input %s", callee->Name, a.Name));
    }
    if (!given.insert(iec::FoldKey(a.Name)).second) {
      return Fail(Errf(a.Pos, "input %s given twice", in->Name));
    }
    auto v = Expr(a.X);
    if (!v) return Fail(std::move(v).error());
    // Non-scalar inputs need a located, typed argument of the same type, or a struct with the same
    // name and size.
    if (!in->Type->IsScalar()) {
      const Value& r = *v;
      bool ok = r.l != nullptr && r.ulit == kTyped &&
                (sameType(r.t, in->Type) ||
                 (r.t->Kind == TypeKind::Struct && in->Type->Kind == TypeKind::Struct &&
                  r.t->Name == in->Type->Name && r.t->Size == in->Type->Size));
      if (!ok) {
        return Fail(Errf(a.Pos, "cannot pass %s as %s", TypeName(r), in->Type->String()));
      }
      const InputWriter* w =
          New<CopyWriter>(CopyWriter{{&CopyWriter::Run},
                                     r.l->off,
                                     r.l->isStatic ? nullptr : r.l->dyn,
                                     in->Off,
                                     in->Type->Size,
                                     DataOps(std::max(in->Type->Work(), r.t->Work()))});
      inputs.push_back(w);
      allScalar = false;
      continue;
    }
    // Scalars are coerced to the input's type, so literals and narrower kinds are checked here.
    auto c2 = Coerce(*v, in->Type, a.Pos);
    if (!c2) return Fail(std::move(c2).error());
    iec::Slot cls = in->Type->Slot();
    int64_t off = in->Off.at(cls);
    // Recorded for both the specialised and the inline path; only used when every argument turned
    // out scalar.
    scalars.push_back(ScalarArg{cls, off, c2->b, c2->i, c2->f});
    switch (cls) {
      case iec::Slot::B:
        inputs.push_back(New<ScalarWriter<bool>>(ScalarWriter<bool>::Make(c2->b, off)));
        break;
      case iec::Slot::I:
        inputs.push_back(New<ScalarWriter<int64_t>>(ScalarWriter<int64_t>::Make(c2->i, off)));
        break;
      case iec::Slot::F:
        inputs.push_back(New<ScalarWriter<double>>(ScalarWriter<double>::Make(c2->f, off)));
        break;
      case iec::Slot::S:
        inputs.push_back(
            New<ScalarWriter<std::string_view>>(ScalarWriter<std::string_view>::Make(c2->s, off)));
        anyString = true;
        break;
    }
  }
  // Tried first; a null result drops through to the inline or general path.
  if (allScalar) {
    // A built-in's body is fixed when it is made, so it may be bound now.
    if (const StmtFn* b = MakeBuiltinCall(arena(), builtinBody(*callee), l.off,
                                          l.isStatic ? nullptr : l.dyn, scalars)) {
      return node(b);
    }
  }
  if (l.isStatic && allScalar && !anyString && Inline()) {
    // The inputs are cells of this frame: stores in the written order, then the call. The
    // statement counts one operation, at its first instruction.
    const size_t first = out.size();
    for (const ScalarArg& a : scalars) {
      // The absolute cell of the input in this frame: instance offset of the class plus the
      // input's cell.
      const int64_t k = l.off.at(a.cls) + a.off;
      switch (a.cls) {
        case iec::Slot::B:
          out.push_back(StoreOf(k, a.b));
          break;
        case iec::Slot::I:
          out.push_back(StoreOf(k, a.i));
          break;
        default:
          out.push_back(StoreOf(k, a.f));
          break;
      }
    }
    // The call carries no writers because the stores just emitted already wrote every given input.
    out.push_back(RunOf(New<FBCall>(FBCall{{&FBCall::Run<true>}, l.off, nullptr, {}, callee})));
    // Only the first emitted instruction keeps a cost, so a call with three inputs still counts
    // one operation.
    for (size_t j = first + 1; j < out.size(); ++j) out[j].cost = 0;
    return {};
  }
  // General path, also taken for any call with a non-scalar or STRING input at a dynamic place.
  return node(New<FBCall>(FBCall{{l.isStatic ? &FBCall::Run<true> : &FBCall::Run<false>},
                                 l.off,
                                 l.isStatic ? nullptr : l.dyn,
                                 arena().Copy(inputs),
                                 callee}));
}

const StmtFn* Scope::WrapStrings(const StmtFn* s) {
  return New<StrScope>(StrScope{{&StrScope::Run}, s});
}
const BNode* Scope::WrapStrings(const BNode* x) {
  return New<StrScopeNode<bool>>(
      StrScopeNode<bool>{{&StrScopeNode<bool>::Run, NodeKind::kGeneral}, x});
}
const INode* Scope::WrapStrings(const INode* x) {
  return New<StrScopeNode<int64_t>>(
      StrScopeNode<int64_t>{{&StrScopeNode<int64_t>::Run, NodeKind::kGeneral}, x});
}

// ---- calls in expressions ----

namespace {

// A typed constant of DINT or LREAL back to an untyped literal.
Value Untypedize(const Value& v) {
  // Non-constants and constants of other kinds come back unchanged.
  if (!v.isConst || v.t == nullptr || v.t->Kind != TypeKind::Elementary) return v;
  Value r = v;
  if (v.t->Elem == Kind::DINT) {
    r.t = nullptr;
    r.ulit = kIntLit;
  } else if (v.t->Elem == Kind::LREAL) {
    r.t = nullptr;
    r.ulit = kRealLit;
  }
  return r;
}

}  // namespace

// n below zero skips the count check; with names_ok a named argument is accepted, but values are
// still taken in written order.
base::Result<std::vector<Value>> Scope::Positional(const CallExpr* x, int n, std::string_view name,
                                                   bool names_ok) {
  if (n >= 0 && static_cast<int>(x->Args.size()) != n) {
    return Fail(Errf(x->Pos, "%s takes %d arguments, got %d", name, n, x->Args.size()));
  }
  std::vector<Value> out;
  for (const Arg& a : x->Args) {
    if (!names_ok && !a.Name.empty())
      return Fail(Errf(a.Pos, "%s takes positional arguments", name));
    auto v = Expr(a.X);
    if (!v) return Fail(std::move(v).error());
    out.push_back(*v);
  }
  return out;
}

base::Result<Value> Scope::Call(const CallExpr* x) {
  const auto* id = x->Fn->As<Ident>();
  if (id == nullptr) {
    return Fail(Errf(x->Pos,
                     "only functions can be called in expressions (FB instances are called as "
                     "statements)"));
  }
  // Upper-cased for matching conversion and standard names only; the POU lookup uses the name as
  // written.
  std::string up = iec::UpperASCII(id->Name);
  Kind from, to;
  if (ConversionName(up, &from, &to)) return Conversion(x, from, to);
  if (up == "MIN" || up == "MAX" || up == "ABS" || up == "SQRT" || up == "LIMIT" || up == "SEL" ||
      up == "SHL" || up == "SHR") {
    return Builtin(x, up);
  }
  // Conversions and standard functions are tried before declared POUs, so those names cannot be
  // shadowed here.
  if (const FBType* fn = c.LookupPOU(id->Name)) {
    if (fn->Kind != POUFunction) return Fail(Errf(x->Pos, "%s is not a FUNCTION", id->Name));
    // Only a call of the POU being compiled is refused at this point.
    if (fn == pou) return Fail(Errf(x->Pos, "recursive call of %s", fn->Name));
    // The callee's layout must exist before UserCall reads its input and result offsets.
    if (auto s = c.EnsureLaidOut(fn); !s) return Fail(std::move(s).error());
    return UserCall(x, fn);
  }
  if (pou != nullptr && pou->Var(id->Name) != nullptr) {
    return Fail(Errf(x->Pos, "FB instance %s can only be called as a statement", id->Name));
  }
  return Fail(Errf(x->Pos,
                   "unknown function %s (not declared in this package or a declared requirement)",
                   id->Name));
}

base::Result<Value> Scope::Conversion(const CallExpr* x, Kind from, Kind to) {
  auto args = Positional(x, 1, "conversion", false);
  if (!args) return Fail(std::move(args).error());
  if (from == Kind::STRING || to == Kind::STRING) {
    return Fail(Errf(x->Pos, "STRING conversions are not supported"));
  }
  Value v = (*args)[0];
  const st::Type* xt = ElemType(from);
  // An enum value passed to INT_TO_ or DINT_TO_ skips the coercion to X and is converted straight
  // to Y.
  if (v.ulit == kTyped && v.t != nullptr && v.t->Kind == TypeKind::Enum &&
      (from == Kind::INT || from == Kind::DINT)) {
    // The enumeration value converts as the DINT it is, so the result is canonical for Y.
    return Convert(v, ElemType(to), x->Pos);
  } else {
    auto c2 = Coerce(v, xt, x->Args[0].X->Pos);
    if (!c2) {
      return Fail(
          Errf(x->Pos, "%s_TO_%s: argument: %v", iec::String(from), iec::String(to), c2.error()));
    }
    v = *c2;
  }
  // With equal kinds the coerced argument is the result and no conversion node is made.
  if (from == to) return v;
  return Convert(v, ElemType(to), x->Pos);
}

base::Result<Value> Scope::Builtin(const CallExpr* x, const std::string& name) {
  // Only LIMIT, SEL, SHL and SHR accept argument names.
  bool names_ok = name == "LIMIT" || name == "SEL" || name == "SHL" || name == "SHR";
  // MIN and MAX take any count (at least 2 is checked below), ABS and SQRT one, LIMIT and SEL
  // three, SHL and SHR two.
  int n = name == "MIN" || name == "MAX"      ? -1
          : (name == "ABS" || name == "SQRT") ? 1
          : name == "LIMIT" || name == "SEL"  ? 3
                                              : 2;
  auto args = Positional(x, n, name, names_ok);
  if (!args) return Fail(std::move(args).error());
  std::vector<Value>& a = *args;
  bool untyped = true;
  // SEL's selector is not counted; when every other argument is an untyped literal, the result is
  // turned back into one at the end.
  for (size_t i = name == "SEL" ? 1 : 0; i < a.size(); ++i)
    untyped = untyped && a[i].ulit != kTyped;

  // Both untyped: LREAL when either is a real literal, else DINT.
  auto settle = [&](Value& l, Value& r) -> base::Status {
    if (l.ulit == kTyped || r.ulit == kTyped) return {};
    const st::Type* t =
        ElemType(l.ulit == kRealLit || r.ulit == kRealLit ? Kind::LREAL : Kind::DINT);
    auto p = Coerce(l, t, x->Pos);
    if (!p) return Fail(std::move(p).error());
    auto q = Coerce(r, t, x->Pos);
    if (!q) return Fail(std::move(q).error());
    l = *p;
    r = *q;
    return {};
  };
  Value res;
  if (name == "MIN" || name == "MAX") {
    if (a.size() < 2) return Fail(Errf(x->Pos, "%s takes at least 2 arguments", name));
    // MIN and MAX fold left, e.g. MAX(a, b, c) becomes MAX(MAX(a, b), c), each step folded on its
    // own.
    Value acc = a[0];
    for (size_t i = 1; i < a.size(); ++i) {
      Value r = a[i];
      const st::Type* t = nullptr;
      if (auto s = Unify(acc, r, x->Pos, name, &t); !s) return Fail(std::move(s).error());
      if (t == nullptr) {
        if (acc.t != nullptr) {  // made LREAL by Unify
          t = acc.t;
        } else {
          if (auto s = settle(acc, r); !s) return Fail(std::move(s).error());
          t = acc.t;
        }
      }
      Value m;
      m.t = t;
      m.isConst = acc.isConst && r.isConst;
      bool max = name == "MAX";
      if (t->Slot() == iec::Slot::B) {
        // Only the run function differs between the Max and Min instantiations; the stored node is
        // the Max one in every case.
        auto fn = max ? &MinMaxNode<bool, true, false>::Run : &MinMaxNode<bool, false, false>::Run;
        m.b = New<MinMaxNode<bool, true, false>>(
            MinMaxNode<bool, true, false>{{fn, NodeKind::kGeneral}, acc.b, r.b});
      } else if (t->Slot() == iec::Slot::S) {
        auto fn = max ? &MinMaxNode<std::string_view, true, false>::Run
                      : &MinMaxNode<std::string_view, false, false>::Run;
        m.s = New<MinMaxNode<std::string_view, true, false>>(
            MinMaxNode<std::string_view, true, false>{{fn, NodeKind::kGeneral}, acc.s, r.s});
      } else if (t->Slot() == iec::Slot::F) {
        auto fn =
            max ? &MinMaxNode<double, true, false>::Run : &MinMaxNode<double, false, false>::Run;
        m.f = New<MinMaxNode<double, true, false>>(
            MinMaxNode<double, true, false>{{fn, NodeKind::kGeneral}, acc.f, r.f});
      } else {
        // Only ULINT compares unsigned; other integer kinds compare signed.
        bool u = t->Kind == TypeKind::Elementary && t->Elem == Kind::ULINT;
        auto fn = max ? (u ? &MinMaxNode<int64_t, true, true>::Run
                           : &MinMaxNode<int64_t, true, false>::Run)
                      : (u ? &MinMaxNode<int64_t, false, true>::Run
                           : &MinMaxNode<int64_t, false, false>::Run);
        m.i = New<MinMaxNode<int64_t, true, false>>(
            MinMaxNode<int64_t, true, false>{{fn, NodeKind::kGeneral}, acc.i, r.i});
      }
      // Folding after each step lets an all-constant chain collapse to one constant.
      auto fm = Fold(m, x->Pos);
      if (!fm) return fm;
      acc = *fm;
    }
    res = acc;
  } else if (name == "ABS" || name == "SQRT") {
    Value v = a[0];
    if (v.ulit != kTyped) {
      // An untyped argument becomes LREAL for SQRT or for a real literal, otherwise DINT.
      auto p = Coerce(v, ElemType(name == "SQRT" || v.ulit == kRealLit ? Kind::LREAL : Kind::DINT),
                      x->Pos);
      if (!p) return Fail(std::move(p).error());
      v = *p;
    }
    if (!IsKind(v.t, {Kind::INT, Kind::DINT, Kind::UDINT, Kind::ULINT, Kind::REAL, Kind::LREAL})) {
      return Fail(Errf(x->Pos, "%s needs a number, got %s", name, TypeName(v)));
    }
    Kind k = v.t->Elem;
    res.t = v.t;
    res.isConst = v.isConst;
    if (name == "SQRT") {
      if (!iec::IsFloat(k))
        return Fail(Errf(x->Pos, "SQRT needs REAL or LREAL, got %s", iec::String(k)));
      res.f = New<SqrtNode>(
          SqrtNode{{&SqrtNode::Run, NodeKind::kGeneral}, v.f, k == Kind::REAL, x->Pos.ToPos()});
    } else if (iec::IsFloat(k)) {
      res.f = New<ops::Un<double, double>>(
          ops::Un<double, double>{{&RunAbsF, NodeKind::kGeneral}, v.f, x->Pos});
    } else if (k == Kind::UDINT || k == Kind::ULINT) {
      res.i = v.i;
      res.iv = v.iv;
    } else {
      auto fn = k == Kind::INT ? &RunAbsI<Kind::INT> : &RunAbsI<Kind::DINT>;
      res.i = New<ops::Un<int64_t, int64_t>>(
          ops::Un<int64_t, int64_t>{{fn, NodeKind::kGeneral}, v.i, x->Pos});
    }
    auto f = Fold(res, x->Pos);
    if (!f) return f;
    res = *f;
  } else if (name == "LIMIT") {
    // Unify may change its operands, so they are restored from a when it settles on no type.
    Value mn = a[0], in = a[1], mx = a[2];
    const st::Type* t = nullptr;
    if (auto s = Unify(mn, in, x->Pos, name, &t); !s) return Fail(std::move(s).error());
    if (t == nullptr) {
      mn = a[0];
      in = a[1];
      // With MN and IN untyped, a typed MX decides the type; otherwise LREAL if any of the three
      // is a real literal, else DINT.
      if (mx.ulit == kTyped) {
        t = mx.t;
      } else {
        bool real = a[0].ulit == kRealLit || a[1].ulit == kRealLit || mx.ulit == kRealLit;
        t = ElemType(real ? Kind::LREAL : Kind::DINT);
      }
    }
    // All three operands are coerced to t, so a failure names the argument that does not fit.
    for (Value* p : {&mn, &in, &mx}) {
      auto q = Coerce(*p, t, x->Pos);
      if (!q) return Fail(std::move(q).error());
      *p = *q;
    }
    res.t = t;
    res.isConst = mn.isConst && in.isConst && mx.isConst;
    if (t->Slot() == iec::Slot::B) {
      res.b = New<LimitNode<bool, false>>(LimitNode<bool, false>{
          {&LimitNode<bool, false>::Run, NodeKind::kGeneral}, mn.b, in.b, mx.b});
    } else if (t->Slot() == iec::Slot::S) {
      res.s = New<LimitNode<std::string_view, false>>(LimitNode<std::string_view, false>{
          {&LimitNode<std::string_view, false>::Run, NodeKind::kGeneral}, mn.s, in.s, mx.s});
    } else if (t->Slot() == iec::Slot::F) {
      res.f = New<LimitNode<double, false>>(LimitNode<double, false>{
          {&LimitNode<double, false>::Run, NodeKind::kGeneral}, mn.f, in.f, mx.f});
    } else {
      bool u = t->Kind == TypeKind::Elementary && t->Elem == Kind::ULINT;
      auto fn = u ? &LimitNode<int64_t, true>::Run : &LimitNode<int64_t, false>::Run;
      res.i = New<LimitNode<int64_t, false>>(
          LimitNode<int64_t, false>{{fn, NodeKind::kGeneral}, mn.i, in.i, mx.i});
    }
    auto f = Fold(res, x->Pos);
    if (!f) return f;
    res = *f;
  } else if (name == "SEL") {
    // G is coerced to BOOL, so an untyped literal or a BOOL value is accepted.
    auto g = Coerce(a[0], ElemType(Kind::BOOL), x->Args[0].X->Pos);
    if (!g) return Fail(std::move(g).error());
    Value in0 = a[1], in1 = a[2];
    const st::Type* t = nullptr;
    if (auto s = Unify(in0, in1, x->Pos, name, &t); !s) return Fail(std::move(s).error());
    // As in MIN and MAX: a type set by Unify on in0 wins, otherwise two untyped literals are
    // settled.
    if (t == nullptr) {
      if (in0.t != nullptr) {
        t = in0.t;
      } else {
        if (auto s = settle(in0, in1); !s) return Fail(std::move(s).error());
        t = in0.t;
      }
    }
    res.t = t;
    res.isConst = g->isConst && in0.isConst && in1.isConst;
    switch (t->Slot()) {
      case iec::Slot::B:
        res.b = New<SelNode<bool>>(
            SelNode<bool>{{&SelNode<bool>::Run, NodeKind::kGeneral}, g->b, in0.b, in1.b});
        break;
      case iec::Slot::I:
        res.i = New<SelNode<int64_t>>(
            SelNode<int64_t>{{&SelNode<int64_t>::Run, NodeKind::kGeneral}, g->b, in0.i, in1.i});
        break;
      case iec::Slot::F:
        res.f = New<SelNode<double>>(
            SelNode<double>{{&SelNode<double>::Run, NodeKind::kGeneral}, g->b, in0.f, in1.f});
        break;
      case iec::Slot::S:
        res.s = New<SelNode<std::string_view>>(SelNode<std::string_view>{
            {&SelNode<std::string_view>::Run, NodeKind::kGeneral}, g->b, in0.s, in1.s});
        break;
    }
    auto f = Fold(res, x->Pos);
    if (!f) return f;
    res = *f;
  } else {  // SHL, SHR
    Value in = a[0], cnt = a[1];
    // The value must already be a typed WORD or DWORD; an untyped literal is refused.
    if (in.ulit != kTyped || !IsKind(in.t, {Kind::WORD, Kind::DWORD})) {
      return Fail(Errf(x->Pos, "%s needs a bit string (WORD, DWORD) as first argument, got %s",
                       name, TypeName(in)));
    }
    // An untyped count becomes INT.
    if (cnt.ulit != kTyped) {
      auto p = Coerce(cnt, ElemType(Kind::INT), x->Args[1].X->Pos);
      if (!p) return Fail(std::move(p).error());
      cnt = *p;
    }
    if (!IsKind(cnt.t,
                {Kind::INT, Kind::DINT, Kind::UDINT, Kind::ULINT, Kind::WORD, Kind::DWORD})) {
      return Fail(Errf(x->Pos, "%s: shift count must be an integer", name));
    }
    bool left = name == "SHL";
    // The shift runs at the width of the value's kind, WORD or DWORD.
    auto fn = in.t->Elem == Kind::WORD
                  ? (left ? &RunShift<Kind::WORD, true> : &RunShift<Kind::WORD, false>)
                  : (left ? &RunShift<Kind::DWORD, true> : &RunShift<Kind::DWORD, false>);
    res.t = in.t;
    res.isConst = in.isConst && cnt.isConst;
    res.i = New<ops::Bin<int64_t, int64_t>>(
        ops::Bin<int64_t, int64_t>{{fn, NodeKind::kGeneral}, in.i, cnt.i, x->Pos});
    auto f = Fold(res, x->Pos);
    if (!f) return f;
    res = *f;
  }
  // Only constants of DINT or LREAL turn back into literals; anything else is returned as typed.
  if (untyped) return Untypedize(res);
  return res;
}

namespace {

// Calls fn with every expression of the statements of list that is not part of another (the
// statements' own operands), nested statements included.
template <class Fn>
void ForEachRoot(StmtList list, const Fn& fn) {
  // FOR's From, To and optional By are roots too; EXIT and RETURN hold no expressions.
  for (const st::Stmt* s : list) {
    switch (s->NodeKind) {
      case StmtKind::Assign:
        fn(s->As<AssignStmt>()->LHS);
        fn(s->As<AssignStmt>()->RHS);
        break;
      case StmtKind::Call:
        fn(s->As<CallStmt>()->Call);
        break;
      case StmtKind::If: {
        const auto* i = s->As<IfStmt>();
        for (const st::Expr* c : i->Conds) fn(c);
        for (StmtList b : i->Blocks) ForEachRoot(b, fn);
        ForEachRoot(i->Else, fn);
        break;
      }
      case StmtKind::Case: {
        const auto* c = s->As<CaseStmt>();
        fn(c->Sel);
        for (const CaseBranch& b : c->Branches) ForEachRoot(b.Body, fn);
        ForEachRoot(c->Else, fn);
        break;
      }
      case StmtKind::For: {
        const auto* f = s->As<ForStmt>();
        fn(f->From);
        fn(f->To);
        if (f->By != nullptr) fn(f->By);
        ForEachRoot(f->Body, fn);
        break;
      }
      case StmtKind::Exit:
      case StmtKind::Return:
        break;
    }
  }
}

}  // namespace

// The height of the tallest root expression in list, including nested statement bodies; zero for
// an empty list.
int32_t ExprHeight(StmtList list) {
  int32_t h = 0;
  ForEachRoot(list, [&](const st::Expr* x) { h = std::max(h, x->Depth); });
  return h;
}

// Records for each call in list how many expression nodes are above it, e.g. in x := A(B(1)) + 2
// call A gets 1 and B gets 2.
void CallNesting(StmtList list, std::unordered_map<const CallExpr*, int32_t>& above) {
  // Trees are up to kMaxTreeDepth high: an explicit stack of (node, nodes above it).
  std::vector<std::pair<const st::Expr*, int32_t>> todo;
  ForEachRoot(list, [&](const st::Expr* root) {
    todo.emplace_back(root, 0);
    while (!todo.empty()) {
      // Each entry carries its own count, so the order in which the stack is drained does not
      // matter.
      auto [x, n] = todo.back();
      todo.pop_back();
      switch (x->NodeKind) {
        case ExprKind::Call:
          above[x->As<CallExpr>()] = n;
          for (const Arg& a : x->As<CallExpr>()->Args) todo.emplace_back(a.X, n + 1);
          break;
        case ExprKind::Member:
          todo.emplace_back(x->As<MemberExpr>()->X, n + 1);
          break;
        case ExprKind::Index:
          todo.emplace_back(x->As<IndexExpr>()->X, n + 1);
          todo.emplace_back(x->As<IndexExpr>()->Index, n + 1);
          break;
        case ExprKind::Unary:
          todo.emplace_back(x->As<UnaryExpr>()->X, n + 1);
          break;
        case ExprKind::Binary:
          todo.emplace_back(x->As<BinaryExpr>()->L, n + 1);
          todo.emplace_back(x->As<BinaryExpr>()->R, n + 1);
          break;
        case ExprKind::Ident:
        case ExprKind::Literal:
          break;
      }
    }
  });
}

base::Result<Value> Scope::UserCall(const CallExpr* x, const FBType* fn) {
  // Marks this scope as calling a user FUNCTION.
  callsUser = true;
  std::vector<const FuncArg*> args;
  // Keyed by the input variable, so the same input given once by name and once by position is
  // caught.
  std::unordered_set<const Var*> filled;
  for (size_t i = 0; i < x->Args.size(); ++i) {
    const Arg& a = x->Args[i];
    const Var* in;
    if (!a.Name.empty()) {
      in = fn->Var(a.Name);
      if (in == nullptr || in->Section != Section::Input) {
        return Fail(Errf(a.Pos, "%s has no input %s", fn->Name, a.Name));
      }
    } else {
      // A positional argument takes the input at its index in the argument list, counting earlier
      // named arguments.
      if (i >= fn->inputs.size()) return Fail(Errf(a.Pos, "too many arguments for %s", fn->Name));
      in = &fn->Vars[static_cast<size_t>(fn->inputs[i])];
    }
    if (!filled.insert(in).second) return Fail(Errf(a.Pos, "input %s given twice", in->Name));
    auto v = Expr(a.X);
    if (!v) return Fail(std::move(v).error());
    // Arrays and structs cannot be passed to a FUNCTION.
    if (!in->Type->IsScalar())
      return Fail(Errf(a.Pos, "function inputs must be elementary or enum"));
    auto c2 = Coerce(*v, in->Type, a.Pos);
    if (!c2) return Fail(std::move(c2).error());
    iec::Slot cls = in->Type->Slot();
    int64_t off = in->Off.at(cls);
    switch (cls) {
      case iec::Slot::B:
        args.push_back(New<FuncArgOf<bool>>(FuncArgOf<bool>{{&FuncArgOf<bool>::Run}, c2->b, off}));
        break;
      case iec::Slot::I:
        args.push_back(
            New<FuncArgOf<int64_t>>(FuncArgOf<int64_t>{{&FuncArgOf<int64_t>::Run}, c2->i, off}));
        break;
      case iec::Slot::F:
        args.push_back(
            New<FuncArgOf<double>>(FuncArgOf<double>{{&FuncArgOf<double>::Run}, c2->f, off}));
        break;
      case iec::Slot::S:
        args.push_back(New<FuncArgOf<std::string_view>>(
            FuncArgOf<std::string_view>{{&FuncArgOf<std::string_view>::Run}, c2->s, off}));
        break;
    }
  }
  const Var* ret = fn->Ret();
  Value r;
  r.t = ret->Type;
  auto span = arena().Copy(args);
  iec::Slot cls = ret->Type->Slot();
  int64_t k = ret->Off.at(cls);
  Pos pos = x->Pos.ToPos();
  // 1 plus the nodes above the call as recorded by CallNesting; 1 when no map is set or the call
  // is not in it.
  int32_t nest = 1;
  if (callAbove != nullptr) {
    if (auto it = callAbove->find(x); it != callAbove->end()) nest += it->second;
  }
  // The call's arguments and the function's body run before the next call checks the stack.
  const uintptr_t stack =
      StackNeed(std::max(x->Depth, fn->exprHeight >= 0 ? fn->exprHeight : kMaxTreeDepth));
  switch (cls) {
    case iec::Slot::B:
      r.b = New<FuncCall<bool>>(FuncCall<bool>{
          {&FuncCall<bool>::Run, NodeKind::kGeneral}, fn, span, k, pos, nest, stack});
      break;
    case iec::Slot::I:
      r.i = New<FuncCall<int64_t>>(FuncCall<int64_t>{
          {&FuncCall<int64_t>::Run, NodeKind::kGeneral}, fn, span, k, pos, nest, stack});
      break;
    case iec::Slot::F:
      r.f = New<FuncCall<double>>(FuncCall<double>{
          {&FuncCall<double>::Run, NodeKind::kGeneral}, fn, span, k, pos, nest, stack});
      break;
    case iec::Slot::S:
      r.s = New<FuncCall<std::string_view>>(FuncCall<std::string_view>{
          {&FuncCall<std::string_view>::Run, NodeKind::kGeneral}, fn, span, k, pos, nest, stack});
      // A STRING result takes a temporary at run time, which the statement must release.
      usesStrTemps = true;
      break;
  }
  return r;
}

}  // namespace norv::st
