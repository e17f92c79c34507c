// Layout of POUs: sections, variable offsets, the FB nesting limit and the initial memory
// image with every declared initial value applied.
#include <algorithm>

#include "base/format.h"
#include "iec/fold.h"
#include "st/compiler.h"

namespace norv::st {

using base::Fail;

namespace {

// Each of the four cell counts B, I, F and S must be at most cap on its own; one count over the
// limit fails the whole size.
bool FitsCap(const Size& s, int64_t cap) {
  return s.B <= cap && s.I <= cap && s.F <= cap && s.S <= cap;
}

// The FB type an instance variable (or an array of them, at any depth) holds; null otherwise.
const FBType* InstanceFB(const st::Type* t) {
  while (t->Kind == TypeKind::Array) t = t->Of;
  // Arrays are unwrapped down to their element type first, so an array of arrays of an FB still
  // yields that FB, while a struct holding an instance yields null.
  return t->Kind == TypeKind::Instance ? t->FB : nullptr;
}

// Whether applying init to a value of type t sets every cell of it: an expression for a
// scalar, or an array initialiser whose items fill every element, each with such a value.
// (Structure initialisers leave unnamed members alone.) Follows the type, so its depth is
// bounded by the type's height.
bool Covers(const Init& init, const st::Type* t) {
  if (init.As<ExprInit>() != nullptr) return t->IsScalar();
  const auto* ai = init.As<ArrayInit>();
  if (ai == nullptr || t->Kind != TypeKind::Array) return false;
  int64_t n = 0;
  for (const ArrayElem& e : ai->Elems) {
    // The check compares Count with the room left rather than adding first, so n + Count cannot
    // overflow; for a 4-element array, items 2(x),2(y) give n == 4 and cover it, while 2(x),1(y)
    // stop at 3 and do not.
    if (e.Count < 1 || e.Count > t->Len() - n || !Covers(*e.Init, t->Of)) return false;
    n += e.Count;
  }
  return n == t->Len();
}

// Decrements the referenced counter when it leaves scope, so every early return from Layout undoes
// the increment it paired with.
struct Counter {
  int& n;
  ~Counter() { --n; }
};

}  // namespace

// A POU moves from unlaid to kLayingOut to kLaidOut; reaching it again while it is still
// kLayingOut means its own layout led back to it, which is reported as self-containment.
base::Status Compiler::Layout(FBType* pou) {
  const auto* d = static_cast<const POUDecl*>(pou->decl);
  if (pou->layout == kLayingOut) {
    return Fail(Errf(d->Pos, "%s contains an instance of itself", pou->Name));
  }
  if (pou->layout == kLaidOut) return {};
  // Each POU being laid out waits for the instances it declares; a chain this long can only
  // end beyond the nesting limit.
  if (laying_out_ >= kMaxLayoutChain) {
    return Fail(Errf(d->Pos, "%s: FB nesting deeper than %d", pou->Name, kMaxNesting));
  }
  ++laying_out_;
  // The guard is built right after the increment, so the failure returns that follow all restore
  // laying_out_.
  Counter guard{laying_out_};
  pou->layout = kLayingOut;

  Size off;
  // A function's return value is its first variable, at offset zero and index 0, and the other
  // variables are placed after it.
  if (pou->Kind == POUFunction) {
    auto rt = ResolveTypeRef(*d->Ret);
    if (!rt) return Fail(std::move(rt).error());
    if (!(*rt)->IsScalar()) {
      return Fail(Errf(d->Pos, "FUNCTION %s must return an elementary or enum type", pou->Name));
    }
    pou->appendVar(Var{pou->Name, Section::Return, *rt, off, nullptr});
    pou->ret_index = 0;
    off = off + (*rt)->Size;
  }
  // Depth counts the POU itself as 1; an instance of an FB with depth 2 raises it to 3.
  int depth = 1;
  if (auto s = LayoutBlocks(pou, off, depth); !s) return s;
  if (depth > kMaxNesting) {
    return Fail(Errf(d->Pos, "%s: FB nesting deeper than %d", pou->Name, kMaxNesting));
  }
  pou->depth = depth;
  pou->Size = off;
  // The total size is charged together with the string bytes, and a refusal is reported as an
  // oversized type.
  if (!Charge(off, pou->StrBytes)) return Fail(Errf(d->Pos, "type too large"));
  if (auto s = LayoutInit(pou); !s) return s;
  pou->makeInstanceType();
  int h = 0;
  // The instance type is recorded one level taller than its tallest variable type.
  for (const Var& v : pou->Vars) h = std::max(h, Height(v.Type));
  if (auto s = Record(pou->instType.get(), h + 1, d->Pos); !s) return s;
  pou->layout = kLaidOut;
  return {};
}

base::Status Compiler::LayoutBlocks(FBType* pou, Size& off, int& depth) {
  const auto* d = static_cast<const POUDecl*>(pou->decl);
  for (const VarBlock* blk : d->Blocks) {
    if (pou->Kind == POUFunction && blk->Section == Section::Output) {
      return Fail(Errf(d->Pos, "FUNCTION %s: VAR_OUTPUT is not supported in functions", pou->Name));
    }
    if (pou->Kind == POUProgram && blk->Section == Section::Input) {
      return Fail(Errf(d->Pos, "PROGRAM %s: VAR_INPUT is not supported in programs", pou->Name));
    }
    for (const VarDecl* vd : blk->Decls) {
      auto t = ResolveTypeRef(*vd->Type);
      if (!t) return Fail(std::move(t).error());
      if (const FBType* fb = InstanceFB(*t)) {
        if (pou->Kind == POUFunction) {
          return Fail(Errf(vd->Pos, "FUNCTION %s cannot contain FB instances", pou->Name));
        }
        if (blk->Section != Section::Var) {
          return Fail(Errf(vd->Pos, "FB instance %s must be declared in VAR", vd->Names[0]));
        }
        // Only instance variables change depth, so a POU without instances keeps depth 1.
        depth = std::max(depth, fb->depth + 1);
      }
      // Each name in a shared declaration gets its own variable at the next offset, and all of
      // them point to the same declaration.
      for (std::string_view n : vd->Names) {
        Var v{std::string(n), blk->Section, *t, off, vd};
        if (!pou->appendVar(v)) {
          return Fail(Errf(vd->Pos, "%s: variable %s declared twice", pou->Name, n));
        }
        // Temporaries are also kept in their own list, and their Work values are summed for the
        // POU.
        if (blk->Section == Section::Temp) {
          pou->temps.push_back(v);
          pou->tempsWork += (*t)->Work();
        }
        off = off + (*t)->Size;
        // The bounds are checked after each variable, so an overflowing declaration is reported at
        // its own position.
        if (!FitsCap(off, kMaxTypeCells) || MemBytes(off, pou->StrBytes) > kMaxInstanceBytes) {
          return Fail(Errf(vd->Pos, "type too large"));
        }
      }
    }
  }
  return {};
}

base::Status Compiler::LayoutInit(FBType* pou) {
  // Defaults are written before each declared initialiser, so cells that an initialiser leaves
  // alone, such as unnamed struct members, keep their type's default.
  pou->init = newMem(pou->Size);
  for (const Var& v : pou->Vars) {
    writeDefault(pou->init, *v.Type, v.Off);
    const auto* vd = static_cast<const VarDecl*>(v.decl);
    if (vd != nullptr && vd->Init != nullptr) {
      if (auto s = ApplyInit(pou->init, v.Type, *vd->Init, pou, v.Off); !s) return s;
    }
  }
  // A temporary with an initial value is re-initialised from a private copy of its type whose
  // default is that value.
  for (Var& t : pou->temps) {
    const auto* vd = static_cast<const VarDecl*>(t.decl);
    if (vd == nullptr || vd->Init == nullptr) continue;
    // The copy is kept in pou->owned, so the pointer stored in the temporary stays valid for as
    // long as the POU exists.
    auto copy = std::make_unique<st::Type>(*t.Type);
    if (copy->IsScalar()) {
      switch (copy->Slot()) {
        case iec::Slot::B:
          // A boolean cell holds a byte, and any nonzero value becomes true.
          copy->zero.B = pou->init.B[t.Off.B] != 0;
          break;
        case iec::Slot::I:
          copy->zero.I = pou->init.I[t.Off.I];
          break;
        case iec::Slot::F:
          copy->zero.F = pou->init.F[t.Off.F];
          break;
        case iec::Slot::S:
          copy->zero.S = pou->init.S[t.Off.S];
          break;
      }
    } else {
      copy->init = newMem(copy->Size);
      // The temporary's cells are copied from its offset in the POU image to offset zero of the
      // copy's own image.
      copyRange(copy->init, pou->init, Size{}, t.Off, copy->Size);
    }
    t.Type = copy.get();
    pou->owned.push_back(std::move(copy));
  }
  return {};
}

// Dispatches on the kind of initialiser and recurses along the type, adding each member's or
// element's offset to off.
base::Status Compiler::ApplyInit(Mem& m, const st::Type* t, const Init& init, FBType* pou,
                                 Size off) {
  if (const auto* si = init.As<StructInit>()) {
    for (const FieldInit& fi : si->Fields) {
      if (t->Kind == TypeKind::Struct) {
        const Field* f = t->FindField(fi.Name);
        if (f == nullptr) return Fail(Errf(fi.Pos, "%s has no member %s", t->Name, fi.Name));
        if (auto s = ApplyInit(m, f->Type, *fi.Init, pou, off + f->Off); !s) return s;
      } else if (t->Kind == TypeKind::Instance) {
        // Inside an FB instance, only inputs and outputs can be given initial values by name.
        const Var* v = t->FB->Var(fi.Name);
        if (v == nullptr || (v->Section != Section::Input && v->Section != Section::Output)) {
          return Fail(Errf(fi.Pos, "%s has no input or output %s", t->FB->Name, fi.Name));
        }
        if (auto s = ApplyInit(m, v->Type, *fi.Init, pou, off + v->Off); !s) return s;
      } else {
        return Fail(Errf(fi.Pos, "structured initialiser for non-struct type %s", t->String()));
      }
    }
    return {};
  }
  if (const auto* ai = init.As<ArrayInit>()) {
    if (t->Kind != TypeKind::Array) {
      return Fail(Errf(ai->Pos, "array initialiser for non-array type %s", t->String()));
    }
    // at is the index of the next element to fill; it never exceeds n, because each item is
    // checked against the room left.
    int64_t n = t->Len(), at = 0;
    for (const ArrayElem& e : ai->Elems) {
      if (e.Count < 1) return Fail(Errf(ai->Pos, "repetition count must be >= 1"));
      if (e.Count > n - at) {
        return Fail(Errf(ai->Pos, "too many initial values for %s", t->String()));
      }
      Size first = off + *t->Of->Size.scale(at);
      // This shortcut applies only to repeated items whose value fills every cell of an element.
      if (e.Count > 1 && Covers(*e.Init, t->Of)) {
        // The value sets every cell of an element, so all its elements come out equal: it is
        // applied (and its constants compiled) once, then copied.
        if (auto s = ApplyInit(m, t->Of, *e.Init, pou, first); !s) return s;
        for (int64_t j = 1; j < e.Count; ++j) {
          copyRange(m, m, off + *t->Of->Size.scale(at + j), first, t->Of->Size);
        }
        at += e.Count;
        continue;
      }
      // A value that leaves some cells alone is applied to each element separately, so those cells
      // keep what each element already held.
      for (int64_t j = 0; j < e.Count; ++j, ++at) {
        Size eoff = off + *t->Of->Size.scale(at);
        if (auto s = ApplyInit(m, t->Of, *e.Init, pou, eoff); !s) return s;
      }
    }
    return {};
  }
  if (const auto* ei = init.As<ExprInit>()) {
    if (!t->IsScalar()) {
      return Fail(Errf(ei->X->Pos, "initialiser of a %s needs ( ... ) or [ ... ]", t->String()));
    }
    return StoreConst(m, t, ei->X, pou, off);
  }
  return Fail(base::Error("unsupported initialiser"));
}

base::Status Compiler::StoreConst(Mem& m, const st::Type* t, const Expr* x, FBType* pou, Size off) {
  // The initial value is compiled like an expression in the POU, then coerced to the variable's
  // type.
  Scope sc(*this, pou, true);
  auto v = sc.Expr(x);
  if (!v) return Fail(std::move(v).error());
  auto c = sc.Coerce(*v, t, x->Pos);
  if (!c) return Fail(std::move(c).error());
  // Only constant results are accepted, which is why evaluating them with an empty frame below is
  // enough.
  if (!c->isConst) return Fail(Errf(x->Pos, "initial value must be a constant expression"));
  Frame none;
  try {
    switch (t->Slot()) {
      case iec::Slot::B:
        // Booleans are stored as 1 or 0.
        m.B[off.B] = c->b->Eval(none) ? 1 : 0;
        break;
      case iec::Slot::I:
        m.I[off.I] = c->i->Eval(none);
        break;
      case iec::Slot::F:
        m.F[off.F] = c->f->Eval(none);
        break;
      case iec::Slot::S:
        m.S[off.S] = std::string(c->s->Eval(none));
        break;
    }
  } catch (const Fault& f) {
    // A fault raised during evaluation that has no position of its own takes the initialiser
    // expression's position.
    return Fail(base::Error(Fault{f.Code, f.Msg, f.Pos.Empty() ? x->Pos.ToPos() : f.Pos}.Error()));
  }
  return {};
}

}  // namespace norv::st
