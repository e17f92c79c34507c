// The expression compiler: designators, reads, literals, unary and binary operators.
#include <vector>

#include "base/format.h"
#include "iec/arith.h"
#include "iec/fold.h"
#include "iec/literal.h"
#include "st/compiler.h"
#include "st/ops.h"

namespace norv::st {

using base::Fail;
using iec::Kind;

namespace {

// Reasons that IdentLoc and MemberLoc store in Loc.readOnly when a designator names storage that
// may not be written; each text reads as the tail of a sentence explaining the refusal.
constexpr std::string_view kIsConstant = "it is a constant";
constexpr std::string_view kIsLoopVar = "it is the variable of an enclosing FOR loop";
constexpr std::string_view kIsOutput =
    "outputs of an FB instance are written only by that instance";

// Puts the node's position in front of an error from the iec literal parsers, because those
// parsers are given only the literal text.
base::Error At(NodePos pos, const base::Error& e) {
  return base::Error(pos.String() + ": " + e.Message());
}

// True only for a non-null elementary type of kind k; untyped literals (null type), enumerations,
// structs and arrays all give false.
bool IsElem(const st::Type* t, Kind k) {
  return t != nullptr && t->Kind == TypeKind::Elementary && t->Elem == k;
}

// ---- operator variants by operand kind ----
int64_t (*PickI(ops::IOp o, Kind k, const INode* l, const INode* r))(const INode*, Frame&) {
  // Picks the integer run function for operator o on kind k from the RunIFam family, passing both
  // operand nodes along with the kind.
  return ops::PickIFam<ops::RunIFam>(o, k, l, r);
}

// Turns a runtime comparison code into the Run pointer of Fn instantiated for that code. The cases
// are generated from the NORV_ST_COPS list, so every listed comparison returns and the end is not
// reached.
template <template <ops::COp> class Fn>
auto PickCmp(ops::COp o) {
  switch (o) {
#define NORV_ST_OP_CASE(N, T, ...) \
  case ops::COp::k##N:             \
    return Fn<ops::COp::k##N>::Run;
    NORV_ST_COPS(NORV_ST_OP_CASE)
#undef NORV_ST_OP_CASE
  }
  __builtin_unreachable();
}
// Adapters that give string and BOOL comparisons the Fn<O>::Run shape that PickCmp expects.
template <ops::COp O>
struct CmpS {
  static constexpr auto Run = &ops::RunCmpS<O>;
};
template <ops::COp O>
struct CmpB {
  static constexpr auto Run = &ops::RunCmpB<O>;
};

// The same adapter shape, used for integer negation of kind K.
template <Kind K>
struct NegI {
  static constexpr auto Run = &ops::RunNegI<K>;
};

// True when op is the text of a comparison operator, which is stored in *o. Combine and
// FoldUntyped call it so that comparisons are handled before any other operator.
bool CmpOp(std::string_view op, ops::COp* o) { return ops::OpOfText(op, o); }

// Evaluates comparison o on a three-way result c by comparing c with 0. For 2 < 3, FoldUntyped
// passes c = -1, and the less-than case compares -1 with 0, giving true.
bool Compare(ops::COp o, int c) {
  switch (o) {
#define NORV_ST_OP_CASE(N, T, ...) \
  case ops::COp::k##N:             \
    return ops::Cmp<ops::COp::k##N>(c, 0);
    NORV_ST_COPS(NORV_ST_OP_CASE)
#undef NORV_ST_OP_CASE
  }
  __builtin_unreachable();
}

}  // namespace

// ---- dispatch ----

base::Result<Value> Scope::Expr(const st::Expr* x) {
  // Index and Member nodes are first resolved to a storage location by Designator and then read,
  // so their values keep that location in Value.l.
  switch (x->NodeKind) {
    case ExprKind::Literal:
      return Literal(x->As<st::Literal>());
    case ExprKind::Binary:
      return Binary(x->As<BinaryExpr>());
    case ExprKind::Ident:
      return IdentValue(x->As<Ident>());
    case ExprKind::Index: {
      auto l = Designator(x);
      if (!l) return Fail(std::move(l).error());
      return Read(*l);
    }
    case ExprKind::Member: {
      const auto* m = x->As<MemberExpr>();
      // An identifier left of the dot that is not a variable of the current POU (or any identifier
      // when there is no POU) is tried as an enumeration type, so E_Step.RUN becomes the member's
      // constant. When the POU has a variable of that name, the member is read from the variable
      // instead.
      if (const auto* id = m->X->As<Ident>();
          id != nullptr && (pou == nullptr || pou->Var(id->Name) == nullptr)) {
        auto t = c.ResolveNamedType(id->Name, id->Pos);
        if (!t) return Fail(std::move(t).error());
        // A name that resolves to no type, or to a type that is not an enumeration, falls through
        // to Designator, which then reports the unknown-variable or constant-only error.
        if (*t != nullptr && (*t)->Kind == TypeKind::Enum) {
          auto v = (*t)->Enum->Value(m->Name);
          if (!v) return Fail(Errf(m->Pos, "enum %s has no member %s", (*t)->Name, m->Name));
          return ConstInt(*t, *v);
        }
      }
      auto l = Designator(x);
      if (!l) return Fail(std::move(l).error());
      return Read(*l);
    }
    case ExprKind::Call:
      return Call(x->As<CallExpr>());
    case ExprKind::Unary:
      return Unary(x->As<UnaryExpr>());
  }
  // Reached only for node kinds outside the cases above.
  return Fail(base::Error("unsupported expression"));
}

// Only identifiers, member accesses and index accesses name storage; anything else, such as (i +
// 1)[0], is refused here.
base::Result<Loc> Scope::Designator(const st::Expr* x) {
  switch (x->NodeKind) {
    case ExprKind::Ident:
      return IdentLoc(x->As<Ident>());
    case ExprKind::Member:
      return MemberLoc(x->As<MemberExpr>());
    case ExprKind::Index:
      return IndexLoc(x->As<IndexExpr>());
    default:
      return Fail(Errf(x->Pos, "expression is not a variable"));
  }
}

// Builds a static location at the variable's own offset and records the variable in refs. In a
// constant-only context, or when there is no POU, no variable can be named.
base::Result<Loc> Scope::IdentLoc(const Ident* x) {
  if (constOnly || pou == nullptr) {
    return Fail(Errf(x->Pos, "%s: only constants are allowed here", x->Name));
  }
  if (const Var* v = pou->Var(x->Name)) {
    refs.push_back(v);
    Loc l;
    l.t = v->Type;
    l.off = v->Off;
    l.root = v;
    // Constants are read-only. Otherwise the case-folded name is compared with every enclosing FOR
    // loop variable, and a match marks the location read-only.
    if (v->Section == Section::Constant) {
      l.readOnly = kIsConstant;
    } else {
      std::string key = iec::FoldKey(x->Name);
      for (const std::string& k : loopVars) {
        if (k == key) l.readOnly = kIsLoopVar;
      }
    }
    return l;
  }
  // When no variable matches, a POU of that name gets a clearer error than "unknown variable".
  if (c.LookupPOU(x->Name) != nullptr) {
    return Fail(Errf(x->Pos, "%s is a POU, not a variable (call it with arguments)", x->Name));
  }
  return Fail(Errf(x->Pos, "unknown variable %s in %s", x->Name, pou->Name));
}

// Resolves the container first, then narrows a copy of its location to the member. The copy keeps
// the container's read-only reason, so members of constants and loop variables stay read-only.
base::Result<Loc> Scope::MemberLoc(const MemberExpr* x) {
  auto left = Designator(x->X);
  if (!left) return left;
  Loc l = *left;
  const st::Type* t = l.t;
  Size moff;
  if (t->Kind == TypeKind::Struct) {
    const Field* f = t->FindField(x->Name);
    if (f == nullptr) return Fail(Errf(x->Pos, "%s has no member %s", t->Name, x->Name));
    l.t = f->Type;
    moff = f->Off;
  } else if (t->Kind == TypeKind::Instance) {
    const Var* v = t->FB->Var(x->Name);
    // From outside an FB instance only its inputs and outputs are visible, and outputs are
    // additionally marked read-only below.
    if (v == nullptr || (v->Section != Section::Input && v->Section != Section::Output)) {
      return Fail(Errf(x->Pos,
                       "%s has no input or output %s (only inputs and outputs of an instance are "
                       "visible)",
                       t->FB->Name, x->Name));
    }
    l.t = v->Type;
    moff = v->Off;
    if (v->Section == Section::Output) l.readOnly = kIsOutput;
  } else {
    return Fail(
        Errf(x->Pos, "%s is not a struct or FB instance (member %s)", t->String(), x->Name));
  }
  // A member's offset within its container is fixed. A static location just adds it; a dynamic one
  // gets a new DynOff that has the same index terms and a base moved by moff.
  if (l.isStatic) {
    l.off = l.off + moff;
  } else {
    l.dyn = New<DynOff>(DynOff{l.dyn->base + moff, l.dyn->terms});
  }
  return l;
}

base::Result<Loc> Scope::IndexLoc(const IndexExpr* x) {
  auto left = Designator(x->X);
  if (!left) return left;
  Loc l = *left;
  const st::Type* t = l.t;
  if (t->Kind != TypeKind::Array) return Fail(Errf(x->Pos, "%s is not an array", t->String()));
  auto idx = Expr(x->Index);
  if (!idx) return Fail(std::move(idx).error());
  if (idx->ulit == kRealLit) return Fail(Errf(x->Pos, "array index must be an integer"));
  // An untyped integer literal is accepted as an index. A typed index must be INT, DINT, UDINT,
  // ULINT, WORD or DWORD, so TIME and enumeration values are refused.
  if (idx->ulit == kTyped) {
    const st::Type* it = idx->t;
    bool ok = it != nullptr && it->Kind == TypeKind::Elementary &&
              (it->Elem == Kind::INT || it->Elem == Kind::DINT || it->Elem == Kind::UDINT ||
               it->Elem == Kind::ULINT || it->Elem == Kind::WORD || it->Elem == Kind::DWORD);
    if (!ok) return Fail(Errf(x->Pos, "array index must be an integer, got %s", TypeName(*idx)));
  }
  const st::Type* elem = t->Of;
  l.t = elem;
  // A constant index into a static location is checked and applied now. For ARRAY[0..3], arr[3]
  // adds the element size scaled by 3 - 0 = 3 to the offset, while arr[4] fails.
  if (idx->isConst && l.isStatic) {
    int64_t v = idx->iv;
    // big is set on an integer literal whose parse left a negative cell value, as with
    // 18446744073709551615. iv then does not show the written number, so the error prints the
    // literal's text and the index is refused outright.
    if (idx->big != 0) {
      return Fail(Errf(x->Pos, "index %s out of range [%d..%d]", ConstText(*idx), t->Lo, t->Hi));
    }
    if (v < t->Lo || v > t->Hi) {
      return Fail(Errf(x->Pos, "index %d out of range [%d..%d]", v, t->Lo, t->Hi));
    }
    l.off = l.off + *elem->Size.scale(v - t->Lo);
    return l;
  }
  // Otherwise the index becomes a runtime term carrying the index node, the bounds, the element
  // size and the position used for an out-of-range fault.
  IndexTerm term{idx->i, t->Lo, t->Hi, elem->Size, x->Pos};
  std::vector<IndexTerm> terms{term};
  Size base = l.off;
  // For a container that is already dynamic, its base is kept and its terms are appended after
  // this one, so this index's term comes first; in the tests, m2[n4][n5] faults on n5 before n4.
  if (!l.isStatic) {
    base = l.dyn->base;
    terms.insert(terms.end(), l.dyn->terms.begin(), l.dyn->terms.end());
  }
  l.isStatic = false;
  // The terms go through arena().Copy because the local vector ends with this call. From here on
  // the location is dynamic, even if the container was static.
  l.dyn = New<DynOff>(DynOff{base, arena().Copy(terms)});
  return l;
}

namespace {

// Chooses the read node by how the offset is known. A fixed offset gives a CellNode; exactly one
// index term gives an ElemNode whose Run instantiation is chosen at compile time from the
// operand's index form; deeper indexing uses a DynNode holding the whole DynOff. Offsets are taken
// for slot cls only.
template <class V>
const Node<V>* ReadNode(Scope& sc, const Loc& l, iec::Slot cls) {
  if (l.isStatic) {
    return sc.New<CellNode<V>>(CellNode<V>{{&CellNode<V>::Run, NodeKind::kCell}, l.off.at(cls)});
  }
  if (l.dyn->terms.size() == 1) {
    const IndexTerm& t = l.dyn->terms[0];
    Operand<V> o = ElemOperand<V>(t, l.dyn->base.at(cls), t.elem.at(cls));
    auto fn = WithIndexForm(IndexForm(o.form), [](auto ix) {
      return &ElemNode<V>::template Run<ElemForm(decltype(ix)::value)>;
    });
    return sc.New<ElemNode<V>>(ElemNode<V>{{fn, NodeKind::kElem}, o});
  }
  return sc.New<DynNode<V>>(DynNode<V>{{&DynNode<V>::Run, NodeKind::kGeneral}, l.dyn});
}

}  // namespace

// Every value read from storage keeps a copy of its location in v.l. Non-scalar types such as
// arrays, structs and instances get no read node; each scalar gets one node, in the field that
// matches its slot.
Value Scope::Read(const Loc& l) {
  Value v;
  v.t = l.t;
  v.l = New<Loc>(l);
  if (!l.t->IsScalar()) return v;
  switch (l.t->Slot()) {
    case iec::Slot::B:
      v.b = ReadNode<bool>(*this, l, iec::Slot::B);
      break;
    case iec::Slot::I:
      v.i = ReadNode<int64_t>(*this, l, iec::Slot::I);
      break;
    case iec::Slot::F:
      v.f = ReadNode<double>(*this, l, iec::Slot::F);
      break;
    case iec::Slot::S:
      v.s = ReadNode<std::string_view>(*this, l, iec::Slot::S);
      break;
  }
  return v;
}

base::Result<Value> Scope::IdentValue(const Ident* x) {
  if (constOnly) return Fail(Errf(x->Pos, "%s: only constants are allowed here", x->Name));
  auto l = IdentLoc(x);
  if (!l) return Fail(std::move(l).error());
  return Read(*l);
}

// ---- literals ----

base::Result<Value> Scope::Literal(const st::Literal* x) {
  switch (x->Kind) {
    // An unsuffixed integer stays untyped (null type, kIntLit) until Unify or a coercion gives it
    // a type. big is set when the parsed cell value is negative, and the unary minus code and
    // IndexLoc rely on that mark.
    case LitInt: {
      auto v = iec::ParseInt(x->Text);
      if (!v) return Fail(At(x->Pos, v.error()));
      Value r = ConstInt(nullptr, *v);
      r.ulit = kIntLit;
      r.big = *v < 0 ? 1 : 0;
      return r;
    }
    // A real literal is likewise untyped and marked kRealLit; it only becomes LREAL or another
    // float type through Unify or a coercion.
    case LitReal: {
      auto v = iec::ParseReal(x->Text);
      if (!v) return Fail(At(x->Pos, v.error()));
      Value r = ConstFloat(nullptr, *v);
      r.ulit = kRealLit;
      return r;
    }
    case LitBool:
      return ConstBool(x->Text == "TRUE");
    // A string literal is a typed constant whose STRING type is sized from the text length plus
    // one.
    case LitString: {
      Value r;
      r.t = c.StringType(static_cast<int64_t>(x->Text.size()) + 1);
      r.isConst = true;
      r.s = New<ConstNode<std::string_view>>(ConstNode<std::string_view>{
          {&ConstNode<std::string_view>::Run, NodeKind::kConst}, x->Text});
      return r;
    }
    // Typed literals (PREFIX#text) are handled after the switch.
    case LitTyped:
      break;
  }
  std::string prefix = iec::UpperASCII(x->Prefix);
  // Durations are matched on the upper-cased prefix before the kind lookup, so t#1s and TIME#1s
  // both give TIME constants.
  if (prefix == "T" || prefix == "TIME") {
    auto v = iec::ParseTime(x->Text);
    if (!v) return Fail(At(x->Pos, v.error()));
    return ConstInt(ElemType(Kind::TIME), *v);
  }
  auto k = iec::KindByName(x->Prefix);
  // A prefix that names no elementary kind, or names STRING, is looked up as a named type, and
  // only enumerations are accepted, as in E_Step#IDLE.
  if (!k || *k == Kind::STRING) {
    auto t = c.ResolveNamedType(x->Prefix, x->Pos);
    if (!t) return Fail(std::move(t).error());
    if (*t != nullptr && (*t)->Kind == TypeKind::Enum) {
      auto v = (*t)->Enum->Value(x->Text);
      if (!v) return Fail(Errf(x->Pos, "enum %s has no member %s", (*t)->Name, x->Text));
      return ConstInt(*t, *v);
    }
    // Of the remaining prefixes, those of at most two characters with no underscore get the
    // "unsupported" message and the rest get "unknown type": DT#12 gives the first, TOD#12 the
    // second.
    if (x->Prefix.find('_') == std::string_view::npos && x->Prefix.size() <= 2) {
      return Fail(Errf(x->Pos, "unsupported typed literal %s#%s", x->Prefix, x->Text));
    }
    return Fail(Errf(x->Pos, "unknown type %s in typed literal", x->Prefix));
  }
  switch (*k) {
    case Kind::BOOL: {
      // BOOL accepts 0, 1, FALSE and TRUE in any letter case; BOOL#2 is refused.
      std::string v = iec::UpperASCII(x->Text);
      if (v == "0" || v == "FALSE") return ConstBool(false);
      if (v == "1" || v == "TRUE") return ConstBool(true);
      return Fail(Errf(x->Pos, "bad BOOL literal %s#%s", x->Prefix, x->Text));
    }
    case Kind::REAL:
    case Kind::LREAL: {
      auto v = iec::ParseReal(x->Text);
      if (!v) return Fail(At(x->Pos, v.error()));
      // The parsed value is passed through Normalize for the kind, so REAL#0.1 yields the same
      // value as 0.1f widened to double.
      return ConstFloat(ElemType(*k), iec::Normalize(*k, *v));
    }
    default: {
      auto v = iec::ParseInt(x->Text);
      if (!v) return Fail(At(x->Pos, v.error()));
      // Every other kind parses as an integer and must fit the kind's range, so INT#40000 is
      // refused rather than wrapped.
      if (!iec::Fits(*k, *v)) {
        return Fail(Errf(x->Pos, "literal %s#%s out of range", x->Prefix, x->Text));
      }
      return ConstInt(ElemType(*k), *v);
    }
  }
}

// ---- unary ----

base::Result<Value> Scope::Unary(const UnaryExpr* x) {
  // A prefix chain is compiled iteratively. Both operators are involutions on the types that
  // accept them (and NOT and "-" accept disjoint types), so a run of one operator reduces to
  // its parity once the first application has checked the type.
  std::vector<const UnaryExpr*> chain;
  // chain holds the operators outermost first, and e stops at the first operand that is not a
  // unary expression.
  const st::Expr* e = x;
  while (const auto* u = e->As<UnaryExpr>()) {
    chain.push_back(u);
    e = u->X;
  }
  auto inner = Expr(e);
  if (!inner) return inner;
  Value v = *inner;
  // Works from the innermost operator outward. Each pass consumes one run of equal operators,
  // builds a single application w to check the type, and keeps it only when the run is odd. NOT
  // NOT NOT b compiles as NOT b, while - - 32768 leaves the literal 32768 untouched.
  size_t i = chain.size();
  while (i > 0) {
    const UnaryExpr* u = chain[i - 1];
    size_t run = 0;
    while (i > 0 && chain[i - 1]->Op == u->Op) {
      --i;
      ++run;
    }
    Value w;
    if (u->Op == "NOT") {
      if (IsElem(v.t, Kind::BOOL) && v.ulit == kTyped) {
        w = v;
        // The result is computed rather than stored, so it drops the operand's location.
        w.l = nullptr;
        w.b = New<ops::Un<bool, bool>>(
            ops::Un<bool, bool>{{&ops::RunNotB, NodeKind::kNot}, v.b, u->Pos});
      } else if (v.ulit == kTyped && (IsElem(v.t, Kind::WORD) || IsElem(v.t, Kind::DWORD))) {
        w = v;
        w.l = nullptr;
        auto fn = v.t->Elem == Kind::WORD ? &ops::RunNotI<Kind::WORD> : &ops::RunNotI<Kind::DWORD>;
        w.i = New<ops::Un<int64_t, int64_t>>(
            ops::Un<int64_t, int64_t>{{fn, NodeKind::kGeneral}, v.i, u->Pos});
      } else {
        return Fail(Errf(u->Pos, "NOT needs BOOL or a bit string, got %s", TypeName(v)));
      }
    } else {
      // An integer literal is negated at compile time and stays untyped, so its range is checked
      // only where it meets a type.
      if (v.ulit == kIntLit) {
        w = ConstInt(nullptr, iec::Neg(v.iv));
        w.ulit = kIntLit;
        // The cell wraps at -2^63 in both directions: there the value leaves or enters it.
        if (v.iv == INT64_MIN) {
          w.big = v.big != 0 ? 0 : 1;
        } else {
          // Away from -2^63 the sign of big simply flips, so 1 becomes -1 and 0 stays 0.
          w.big = static_cast<int8_t>(-v.big);
        }
      } else if (v.ulit == kRealLit) {
        w = ConstFloat(nullptr, -v.fv);
        w.ulit = kRealLit;
      } else if (v.t != nullptr && v.t->Kind == TypeKind::Elementary &&
                 (v.t->Elem == Kind::INT || v.t->Elem == Kind::DINT || v.t->Elem == Kind::TIME)) {
        w = v;
        w.l = nullptr;
        auto fn = v.t->Elem == Kind::INT    ? &ops::RunNegI<Kind::INT>
                  : v.t->Elem == Kind::DINT ? &ops::RunNegI<Kind::DINT>
                                            : &ops::RunNegI<Kind::TIME>;
        w.i = New<ops::Un<int64_t, int64_t>>(
            ops::Un<int64_t, int64_t>{{fn, NodeKind::kGeneral}, v.i, u->Pos});
      } else if (v.t != nullptr && v.t->Kind == TypeKind::Elementary && iec::IsFloat(v.t->Elem)) {
        w = v;
        w.l = nullptr;
        w.f = New<ops::Un<double, double>>(
            ops::Un<double, double>{{&ops::RunNegF, NodeKind::kGeneral}, v.f, u->Pos});
      } else {
        return Fail(Errf(u->Pos, "unary minus needs a signed number, got %s", TypeName(v)));
      }
    }
    // Only typed results pass through Fold, whose result replaces w; results from literals are
    // already constants.
    if (w.ulit == kTyped) {
      auto f = Fold(w, u->Pos);
      if (!f) return f;
      w = *f;
    }
    if (run % 2 == 1) v = w;
  }
  return v;
}

// ---- binary ----

base::Status Scope::Unify(Value& l, Value& r, NodePos pos, std::string_view op,
                          const st::Type** t) {
  *t = nullptr;
  // lu and ru are true for untyped literals. Two literals stay untyped and leave *t null so the
  // caller folds them, but if either is real, both are first coerced to LREAL.
  bool lu = l.ulit != kTyped, ru = r.ulit != kTyped;
  if (lu && ru) {
    if (l.ulit == kRealLit || r.ulit == kRealLit) {
      const st::Type* lr = ElemType(Kind::LREAL);
      auto a = Coerce(l, lr, pos);
      if (!a) return Fail(std::move(a).error());
      auto b = Coerce(r, lr, pos);
      if (!b) return Fail(std::move(b).error());
      l = *a;
      r = *b;
    }
    return {};
  }
  // A single untyped literal takes the type of the other side: in i - 1 the 1 is coerced to INT.
  // The coercion fails for literals the type cannot take, such as 1 against an enumeration.
  if (lu || ru) {
    Value& u = lu ? l : r;
    const st::Type* other = lu ? r.t : l.t;
    auto c2 = Coerce(u, other, pos);
    if (!c2) return Fail(std::move(c2).error());
    u = *c2;
    *t = other;
    return {};
  }
  // Enumerations combine only with the very same type. For two elementary types, a STRING pair
  // keeps the left type and other kinds meet at iec::Common, which gives LREAL for INT and LREAL
  // and nothing for INT and UDINT.
  bool en = l.t->Kind == TypeKind::Enum || r.t->Kind == TypeKind::Enum;
  if (!en) {
    if (l.t->Kind != TypeKind::Elementary || r.t->Kind != TypeKind::Elementary) {
      return Fail(Errf(pos, "operator %s needs elementary operands, got %s and %s", op,
                       l.t->String(), r.t->String()));
    }
    if (l.t->Elem == Kind::STRING && r.t->Elem == Kind::STRING) {
      *t = l.t;
      return {};
    }
    auto k = iec::Common(l.t->Elem, r.t->Elem);
    if (!k) {
      return Fail(Errf(pos, "operator %s: mismatched types %s and %s (use an explicit conversion)",
                       op, l.t->String(), r.t->String()));
    }
    const st::Type* ct = ElemType(*k);
    auto a = Coerce(l, ct, pos);
    if (!a) return Fail(std::move(a).error());
    auto b = Coerce(r, ct, pos);
    if (!b) return Fail(std::move(b).error());
    l = *a;
    r = *b;
    *t = ct;
    return {};
  }
  if (l.t != r.t) {
    return Fail(
        Errf(pos, "operator %s: mismatched types %s and %s", op, l.t->String(), r.t->String()));
  }
  *t = l.t;
  return {};
}

namespace {

// Folds two untyped literals. On the float path only + - * / are allowed, so 1.5 < 2.0 is refused;
// the integer path also folds comparisons, AND, OR, XOR and MOD, all on the signed 64-bit cell.
base::Result<Value> FoldUntyped(Scope& sc, const Value& l, const Value& r, const BinaryExpr* x) {
  std::string_view op = x->Op;
  if (l.t != nullptr) {  // real literals, made LREAL by Unify
    double a = l.fv, b = r.fv, v;
    if (op == "+") {
      v = iec::FAdd(a, b);
    } else if (op == "-") {
      v = iec::FSub(a, b);
    } else if (op == "*") {
      v = iec::FMul(a, b);
    } else if (op == "/") {
      if (b == 0.0) return Fail(Errf(x->Pos, "division by zero in constant expression"));
      v = iec::FDiv(a, b);
    } else {
      return Fail(Errf(x->Pos, "operator %s is not allowed between untyped literals", op));
    }
    Value res = sc.ConstFloat(nullptr, v);
    res.ulit = kRealLit;
    return res;
  }
  int64_t a = l.iv, b = r.iv, v;
  ops::COp co;
  // Comparisons fold through a three-way value taken from the signed cell: 2 < 3 gives -1, which
  // folds to TRUE.
  if (CmpOp(op, &co)) return sc.ConstBool(Compare(co, a < b ? -1 : (a > b ? 1 : 0)));
  if (op == "+") {
    v = iec::Add(a, b);
  } else if (op == "-") {
    v = iec::Sub(a, b);
  } else if (op == "*") {
    v = iec::Mul(a, b);
  } else if (op == "AND") {
    v = a & b;
  } else if (op == "OR") {
    v = a | b;
  } else if (op == "XOR") {
    v = a ^ b;
  } else if (op == "/" || op == "MOD") {
    if (b == 0) return Fail(Errf(x->Pos, "division by zero in constant expression"));
    v = op == "/" ? iec::Div(a, b) : iec::Mod(a, b);
  } else {
    return Fail(Errf(x->Pos, "operator %s is not allowed between untyped literals", op));
  }
  // The result stays an untyped integer literal, so 32767 + 1 is range-checked, and refused, only
  // once it meets INT.
  Value res = sc.ConstInt(nullptr, v);
  res.ulit = kIntLit;
  return res;
}

}  // namespace

base::Result<Value> Scope::Binary(const BinaryExpr* x) {
  // Left-associative chains (a + b + c ...) can be thousands deep: walk the left spine
  // iteratively, compiling the operands in source order.
  std::vector<const BinaryExpr*> spine;
  const st::Expr* e = x;
  while (const auto* b = e->As<BinaryExpr>()) {
    spine.push_back(b);
    e = b->L;
  }
  // The leftmost operand is compiled first. The loop then walks from the deepest spine entry
  // outward, and each Combine compiles its right operand, so a + b + c compiles a, b and c in that
  // order.
  auto lv = Expr(e);
  if (!lv) return lv;
  Value acc = *lv;
  for (size_t i = spine.size(); i-- > 0;) {
    auto next = Combine(spine[i], acc);
    if (!next) return next;
    acc = *next;
  }
  return acc;
}

// Compiles the right operand, unifies both sides and builds one node by operator class. A null
// type from Unify means both sides were untyped literals, which are folded instead. The result
// counts as constant only when both operands are.
base::Result<Value> Scope::Combine(const BinaryExpr* x, const Value& left) {
  auto rv = Expr(x->R);
  if (!rv) return rv;
  Value l = left, r = *rv;
  std::string_view op = x->Op;
  const st::Type* t = nullptr;
  if (auto s = Unify(l, r, x->Pos, op, &t); !s) return Fail(std::move(s).error());
  if (t == nullptr) return FoldUntyped(*this, l, r, x);
  bool both = l.isConst && r.isConst;
  Value res;
  res.isConst = both;
  // Types that are not elementary, such as enumerations, get INVALID, so none of the kind checks
  // below match them.
  Kind k = t->Kind == TypeKind::Elementary ? t->Elem : Kind::INVALID;

  ops::COp co;
  // Comparisons yield BOOL. Ordering operators are refused for enumerations and BOOL, which leaves
  // them only = and <>.
  if (CmpOp(op, &co)) {
    bool ordering = co != ops::COp::kEq && co != ops::COp::kNe;
    if (ordering && (t->Kind == TypeKind::Enum || k == Kind::BOOL)) {
      return Fail(Errf(x->Pos, "operator %s is not defined for %s", op, t->String()));
    }
    res.t = ElemType(Kind::BOOL);
    bool (*fn)(const BNode*, Frame&);
    switch (t->Slot()) {
      case iec::Slot::B:
        fn = PickCmp<CmpB>(co);
        res.b = New<ops::Bin<bool, bool>>(ops::Bin<bool, bool>{
            {fn, NodeKind::kCompare, static_cast<uint8_t>(co), static_cast<uint8_t>(iec::Slot::B)},
            l.b,
            r.b,
            x->Pos});
        break;
      case iec::Slot::F:
        fn = ops::PickCmpFam<ops::RunCmpFFam>(co, false, l.f, r.f);
        res.b = New<ops::Bin<bool, double>>(
            ops::Bin<bool, double>{{fn, NodeKind::kCompare, static_cast<uint8_t>(co),
                                    static_cast<uint8_t>(iec::Slot::F), false},
                                   l.f,
                                   r.f,
                                   x->Pos});
        break;
      case iec::Slot::S:
        fn = PickCmp<CmpS>(co);
        res.b = New<ops::Bin<bool, std::string_view>>(ops::Bin<bool, std::string_view>{
            {fn, NodeKind::kCompare, static_cast<uint8_t>(co), static_cast<uint8_t>(iec::Slot::S)},
            l.s,
            r.s,
            x->Pos});
        break;
      case iec::Slot::I:
        // ULINT is flagged so its comparisons treat the cell as unsigned, which is what makes ul -
        // 1 > 1 TRUE.
        fn = ops::PickCmpFam<ops::RunCmpIFam>(co, k == Kind::ULINT, l.i, r.i);
        res.b = New<ops::Bin<bool, int64_t>>(
            ops::Bin<bool, int64_t>{{fn, NodeKind::kCompare, static_cast<uint8_t>(co),
                                     static_cast<uint8_t>(iec::Slot::I), k == Kind::ULINT},
                                    l.i,
                                    r.i,
                                    x->Pos});
        break;
    }
    return Fold(res, x->Pos);
  }

  // AND, OR and XOR build a node of the operand type: BOOL uses the logic family, WORD and DWORD
  // use the integer family, and other kinds such as DINT are refused.
  if (op == "AND" || op == "OR" || op == "XOR") {
    ops::IOp io;
    ops::OpOfText(op, &io);
    res.t = t;
    if (k == Kind::BOOL) {
      auto fn = io == ops::IOp::kAnd  ? &ops::RunLogic<ops::IOp::kAnd>
                : io == ops::IOp::kOr ? &ops::RunLogic<ops::IOp::kOr>
                                      : &ops::RunLogic<ops::IOp::kXor>;
      res.b = New<ops::Bin<bool, bool>>(
          ops::Bin<bool, bool>{{fn, NodeKind::kLogic, static_cast<uint8_t>(io)}, l.b, r.b, x->Pos});
    } else if (k == Kind::WORD || k == Kind::DWORD) {
      res.i = New<ops::Bin<int64_t, int64_t>>(ops::Bin<int64_t, int64_t>{
          {PickI(io, k, l.i, r.i), NodeKind::kIntOp, static_cast<uint8_t>(io),
           static_cast<uint8_t>(ops::ArithKind(io, k))},
          l.i,
          r.i,
          x->Pos});
    } else {
      return Fail(Errf(x->Pos, "%s needs BOOL or bit-string operands, got %s", op, t->String()));
    }
    return Fold(res, x->Pos);
  }

  if (op == "+" || op == "-" || op == "*" || op == "/" || op == "MOD") {
    // Arithmetic needs an elementary numeric type. TIME allows only + and -, MOD needs integers,
    // and bit strings are refused, so w + 1 asks for a conversion.
    if (t->Kind != TypeKind::Elementary || k == Kind::BOOL || k == Kind::STRING) {
      return Fail(Errf(x->Pos, "operator %s needs numbers, got %s", op, t->String()));
    }
    if (k == Kind::TIME && op != "+" && op != "-") {
      return Fail(Errf(x->Pos, "operator %s is not supported on TIME", op));
    }
    if (iec::IsFloat(k) && op == "MOD") return Fail(Errf(x->Pos, "MOD needs integers"));
    if (iec::IsBitString(k)) {
      return Fail(Errf(
          x->Pos, "arithmetic on bit strings (%s) is not supported; convert to an integer type",
          iec::String(k)));
    }
    // Division by a constant zero is a compile error only when both operands are constant: INT#1 /
    // 0 is refused here, while d / 0 faults at run time.
    if (both && (op == "/" || op == "MOD") && (iec::IsFloat(k) ? r.fv == 0.0 : r.iv == 0)) {
      return Fail(Errf(x->Pos, "division by zero in constant expression"));
    }
    res.t = t;
    if (iec::IsFloat(k)) {
      ops::FOp fo;
      ops::OpOfText(op, &fo);
      // REAL and LREAL select different instantiations of the float family through the template
      // flag, and the same flag is stored in the node.
      bool real = k == Kind::REAL;
      auto fn = real ? ops::PickFFam<ops::RunFFam, true>(fo, l.f, r.f)
                     : ops::PickFFam<ops::RunFFam, false>(fo, l.f, r.f);
      res.f = New<ops::Bin<double, double>>(ops::Bin<double, double>{
          {fn, NodeKind::kFloatOp, static_cast<uint8_t>(fo), static_cast<uint8_t>(real)},
          l.f,
          r.f,
          x->Pos});
    } else {
      ops::IOp io;
      ops::OpOfText(op, &io);
      res.i = New<ops::Bin<int64_t, int64_t>>(ops::Bin<int64_t, int64_t>{
          {PickI(io, k, l.i, r.i), NodeKind::kIntOp, static_cast<uint8_t>(io),
           static_cast<uint8_t>(ops::ArithKind(io, k))},
          l.i,
          r.i,
          x->Pos});
    }
    return Fold(res, x->Pos);
  }
  // Any operator text not matched above ends here.
  return Fail(Errf(x->Pos, "unsupported operator %s", op));
}

}  // namespace norv::st
