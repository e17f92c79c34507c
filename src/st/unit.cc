// Compile: declarations, name lookup across dependency units and resolution of named types
// and type references.
#include "st/unit.h"

#include <algorithm>

#include "base/format.h"
#include "iec/fold.h"
#include "iec/kind.h"
#include "st/compiler.h"
#include "st/native.h"
#include "st/parser.h"
#include "st/stdfb.h"
#include "st/unit_cache.h"

namespace norv::st {

using base::Fail;
using base::Sprintf;

Unit::~Unit() = default;

// Looks only in this unit's own map, by folded key, so spellings that fold alike find the same
// POU.
const FBType* Unit::POU(std::string_view name) const {
  auto it = pous_.find(iec::FoldKey(name));
  return it == pous_.end() ? nullptr : it->second;
}

const st::Type* Unit::Type(std::string_view name) const {
  auto it = types_.find(iec::FoldKey(name));
  return it == types_.end() ? nullptr : it->second;
}

namespace {

// Collects each value's stored Name, not the folded map key, so results keep their declared
// spelling, sorted bytewise.
template <class M>
std::vector<std::string> SortedKeys(const M& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& [key, v] : m) out.push_back(v->Name);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

base::Status AwaitNative(const Unit& u) {
  // A unit compiled without native code has no job, and that counts as success.
  if (u.native_ == nullptr) return {};
  return u.native_->Wait();
}

std::vector<std::string> Unit::POUs() const { return SortedKeys(pous_); }
std::vector<std::string> Unit::Types() const { return SortedKeys(types_); }

// The make lambda runs only when CachedUnit holds no unit for the same inputs; found reports a
// cache hit.
base::Result<std::shared_ptr<const Unit>> Compile(std::string_view name,
                                                  std::span<const Source> sources,
                                                  std::span<const std::shared_ptr<const Unit>> deps,
                                                  std::span<const std::string> builtins) {
  // A new unit, when the cache has none made from the same inputs.
  auto make = [](const internal::UnitInputs& in,
                 internal::UnitDeleter deleter) -> base::Result<std::shared_ptr<const Unit>> {
    std::shared_ptr<Unit> u(new Unit(std::string(in.name)), deleter);
    // Dependencies must be in place before Run, because Declare and the lookups consult deps_.
    u->deps_.assign(in.deps.begin(), in.deps.end());
    Compiler c(u.get());
    if (auto s = c.Run(in.sources, in.builtins); !s) return Fail(std::move(s).error());
    if (in.mode != NativeMode::kNever) {
      std::vector<FBType*> pous;
      for (const auto& p : u->owned_pous_) pous.push_back(p.get());
      // The job receives every owned POU, built-ins included, and only a weak reference to the
      // unit, which does not keep the unit alive.
      auto job = NativeJob::Start(pous, u->Name, std::weak_ptr<const void>(u), in.mode);
      if (!job) {
        return Fail(base::Errorf("unit %s: native code: %w", u->Name, std::move(job).error()));
      }
      u->native_ = std::move(*job);
    }
    return std::shared_ptr<const Unit>(std::move(u));
  };
  bool found = false;
  auto u = internal::CachedUnit(internal::UnitInputs{name, sources, deps, builtins, NativeModeOf()},
                                make, &found);
  // A unit asked for again (by a second catalog, or back after it was dropped) is in real use:
  // its code is worth making now.
  if (found && (*u)->native_ != nullptr) (*u)->native_->Prefer();
  return u;
}

// Phases run in order: built-ins, then parsing and declaring every name, then resolving all types,
// then layouts, expression heights and bodies. Types are resolved only after all names are
// declared, so a type may refer to one declared later.
base::Status Compiler::Run(std::span<const Source> sources, std::span<const std::string> builtins) {
  for (const std::string& b : builtins) {
    std::unique_ptr<FBType> fb = builtinFB(b);
    if (!fb) return Fail(Sprintf("unit %s: unknown built-in FB %q", u_->Name, b));
    // Built-ins skip Declare, but a source that later declares the same name still fails, because
    // pous_ already holds that key.
    u_->pous_[iec::FoldKey(b)] = fb.get();
    u_->owned_pous_.push_back(std::move(fb));
    u_->builtins_.push_back(b);
  }
  for (const Source& src : sources) {
    auto file = Parse(src.Name, src.Text);
    if (!file) return Fail(std::move(file).error());
    // The raw pointer is taken before the owner moves into Files; the File itself stays put, so f
    // stays valid.
    const File* f = file->get();
    u_->Files.push_back(std::move(*file));
    for (const TypeDecl* d : f->Types) {
      if (auto s = Declare(d->Name, d->Pos); !s) return s;
      // decls_ keeps the unresolved declaration; types_ gets an entry only once it is resolved.
      u_->decls_[iec::FoldKey(d->Name)] = d;
    }
    for (const POUDecl* d : f->POUs) {
      if (auto s = Declare(d->Name, d->Pos); !s) return s;
      auto pou = std::make_unique<FBType>();
      pou->Name = std::string(d->Name);
      pou->Kind = d->Kind;
      pou->decl = d;
      pou->unit = u_;
      u_->pous_[iec::FoldKey(d->Name)] = pou.get();
      u_->owned_pous_.push_back(std::move(pou));
    }
  }
  for (const auto& f : u_->Files) {
    for (const TypeDecl* d : f->Types) {
      // A type that an earlier type already pulled in is found in types_, so each declaration is
      // resolved once.
      if (auto t = ResolveNamedType(d->Name, d->Pos); !t) return Fail(std::move(t).error());
    }
  }
  for (const auto& f : u_->Files) {
    for (const POUDecl* d : f->POUs) {
      if (auto s = Layout(u_->pous_.at(iec::FoldKey(d->Name))); !s) return s;
    }
  }
  // Every body's expression height first: a call may be compiled before its function's body.
  for (const auto& f : u_->Files) {
    for (const POUDecl* d : f->POUs)
      u_->pous_.at(iec::FoldKey(d->Name))->exprHeight = ExprHeight(d->Body);
  }
  for (const auto& f : u_->Files) {
    for (const POUDecl* d : f->POUs) {
      if (auto s = CompileBody(u_->pous_.at(iec::FoldKey(d->Name))); !s) return s;
    }
  }
  return {};
}

// A name is rejected if it is an elementary type or a built-in function (compared upper-cased), is
// already in this unit, or is held by any unit in deps_.
base::Status Compiler::Declare(std::string_view name, NodePos pos) {
  if (iec::KindByName(name)) return Fail(Errf(pos, "%s is an elementary type name", name));
  if (isBuiltinFunc(iec::UpperASCII(name))) {
    return Fail(Errf(pos, "%s is a built-in function name", name));
  }
  std::string key = iec::FoldKey(name);
  if (u_->decls_.count(key) || u_->pous_.count(key) || u_->types_.count(key)) {
    return Fail(Errf(pos, "%s declared twice", name));
  }
  for (const auto& d : u_->deps_) {
    if (d->types_.count(key) || d->decls_.count(key) || d->pous_.count(key)) {
      return Fail(Errf(pos, "%s already declared by dependency %s", name, d->Name));
    }
  }
  return {};
}

// Search order is this unit's resolved types, then its unresolved declarations (returned for the
// caller to resolve), then the resolved types of dependencies. Two dependencies giving different
// objects for the same name are an error, while the same object from both is accepted. Finding
// nothing returns two nulls.
base::Result<Compiler::Found> Compiler::LookupType(std::string_view name) const {
  std::string key = iec::FoldKey(name);
  if (auto it = u_->types_.find(key); it != u_->types_.end()) return Found{it->second, nullptr};
  if (auto it = u_->decls_.find(key); it != u_->decls_.end()) return Found{nullptr, it->second};
  const st::Type* found = nullptr;
  const Unit* from = nullptr;
  for (const auto& d : u_->deps_) {
    auto it = d->types_.find(key);
    if (it == d->types_.end()) continue;
    if (found == nullptr) {
      found = it->second;
      from = d.get();
    } else if (found != it->second) {
      return Fail(Sprintf("type %s is ambiguous (%s and %s)", name, from->Name, d->Name));
    }
  }
  return Found{found, nullptr};
}

// The first dependency in deps_ order that has the name wins; unlike types, there is no ambiguity
// check.
const FBType* Compiler::LookupPOU(std::string_view name) const {
  std::string key = iec::FoldKey(name);
  if (auto it = u_->pous_.find(key); it != u_->pous_.end()) return it->second;
  for (const auto& d : u_->deps_) {
    if (auto it = d->pous_.find(key); it != d->pous_.end()) return it->second;
  }
  return nullptr;
}

// Result is a type, an error, or null when the name names no type anywhere, so callers can try a
// POU instead.
base::Result<const st::Type*> Compiler::ResolveNamedType(std::string_view name, NodePos pos) {
  auto f = LookupType(name);
  if (!f) return Fail(base::Error(pos.String() + ": " + f.error().Message()));
  if (f->t != nullptr) return f->t;
  if (f->decl == nullptr) return nullptr;
  return ResolveDecl(*f->decl);
}

namespace {

// Removes the "being resolved" mark however the resolution ends.
struct Resolving {
  std::vector<std::string>& marks;
  ~Resolving() { marks.pop_back(); }
};

// Each class is checked against the cap on its own.
bool Fits(const Size& s, int64_t cap) {
  return s.B <= cap && s.I <= cap && s.F <= cap && s.S <= cap;
}

// Whether values of t contain an FB instance, directly or through arrays.
const FBType* InstanceOf(const st::Type* t) {
  while (t->Kind == TypeKind::Array) t = t->Of;
  return t->Kind == TypeKind::Instance ? t->FB : nullptr;
}

}  // namespace

// The totals stay added even when the check fails, and they span the whole compile.
bool Compiler::Charge(const Size& s, int64_t str_bytes) {
  charged_ = charged_ + s;
  charged_bytes_ += MemBytes(s, str_bytes);
  return Fits(charged_, kMaxUnitCells) && charged_bytes_ <= kMaxUnitBytes;
}

const st::Type* Compiler::StringType(int64_t len) {
  // Each call creates a new type owned by the unit; nothing is shared between calls.
  u_->owned_types_.push_back(stringType(static_cast<int32_t>(len)));
  return u_->owned_types_.back().get();
}

// resolving_ is the stack of declarations being resolved: if A has a member of type B and B one of
// type A, resolving B finds A's key and fails. The key is pushed only after both checks, so the
// early returns leave the stack unchanged.
base::Result<const st::Type*> Compiler::ResolveDecl(const TypeDecl& d) {
  std::string key = iec::FoldKey(d.Name);
  if (std::find(u_->resolving_.begin(), u_->resolving_.end(), key) != u_->resolving_.end()) {
    return Fail(Errf(d.Pos, "type %s refers to itself", d.Name));
  }
  if (static_cast<int>(u_->resolving_.size()) >= kMaxTypeChain) {
    return Fail(Errf(d.Pos, "type %s: named types nested deeper than %d", d.Name, kMaxTypeChain));
  }
  u_->resolving_.push_back(key);
  Resolving mark{u_->resolving_};

  st::Type* t = NewType();
  t->Name = std::string(d.Name);
  if (d.IsEnum) {
    auto* e = new EnumType();
    auto owned = std::unique_ptr<EnumType>(e);
    e->Name = t->Name;
    int64_t next = 0;
    for (const EnumValue& v : d.Enum) {
      // Unvalued enumerators continue from the previous value plus one: {A, B := 10, C} gives 0,
      // 10 and 11.
      int64_t val = v.HasValue ? v.Value : next;
      if (!iec::Fits(iec::Kind::DINT, val)) {
        return Fail(Errf(d.Pos, "enumerator %s.%s out of range for DINT", d.Name, v.Name));
      }
      if (!e->add(std::string(v.Name), val)) {
        return Fail(Errf(d.Pos, "enumerator %s.%s declared twice", d.Name, v.Name));
      }
      next = val + 1;
    }
    t->Kind = TypeKind::Enum;
    t->Elem = iec::Kind::DINT;
    t->Enum = e;
    t->Size = Size{0, 1, 0, 0};
    // The default is the first enumerator, or 0 when there is none.
    t->zero.I = e->Values.empty() ? 0 : e->Values.front();
    u_->owned_enums_.push_back(std::move(owned));
  } else {
    t->Kind = TypeKind::Struct;
    size_t names = 0;
    for (const VarDecl* m : d.Members) names += m->Names.size();
    t->reserveFields(names);
    Size off;
    for (const VarDecl* m : d.Members) {
      auto mt = ResolveTypeRef(*m->Type);
      if (!mt) return Fail(std::move(mt).error());
      if (const FBType* fb = InstanceOf(*mt)) {
        return Fail(
            Errf(m->Pos, "struct %s: member of FB type %s is not supported", d.Name, fb->Name));
      }
      for (std::string_view n : m->Names) {
        if (!t->addField(Field{std::string(n), *mt, off})) {
          return Fail(Errf(m->Pos, "struct %s: member %s declared twice", d.Name, n));
        }
        // Each field starts where the previous one ended, class by class, and the limits are
        // checked after every field.
        off = off + (*mt)->Size;
        t->StrBytes += (*mt)->StrBytes;
        if (!Fits(off, kMaxTypeCells) || MemBytes(off, t->StrBytes) > kMaxTypeBytes) {
          return Fail(Errf(m->Pos, "type too large"));
        }
      }
    }
    if (t->Fields.empty()) return Fail(Errf(d.Pos, "struct %s has no members", d.Name));
    int h = 0;
    // Height is one more than the tallest member; unrecorded types count as 1.
    for (const Field& f : t->Fields) h = std::max(h, Height(f.Type));
    if (auto s = Record(t, h + 1, d.Pos); !s) return Fail(std::move(s).error());
    t->Size = off;
    if (!Charge(off, t->StrBytes)) return Fail(Errf(d.Pos, "type too large"));
    t->init = newMem(off);
    // fi walks Fields in the same member-and-name order that addField used above, so each
    // initializer meets its own field.
    size_t fi = 0;
    for (const VarDecl* m : d.Members) {
      for (size_t j = 0; j < m->Names.size(); ++j, ++fi) {
        const Field& f = t->Fields[fi];
        // The type's default goes in first, and a declared initializer then overwrites it at the
        // field's offset.
        writeDefault(t->init, *f.Type, f.Off);
        if (m->Init != nullptr) {
          if (auto s = ApplyInit(t->init, f.Type, *m->Init, nullptr, f.Off); !s)
            return Fail(std::move(s).error());
        }
      }
    }
  }
  // A type is registered only on success, and later lookups return it directly.
  u_->types_[key] = t;
  return t;
}

int Compiler::Height(const st::Type* t) const {
  auto it = heights_.find(t);
  return it == heights_.end() ? 1 : it->second;
}

base::Status Compiler::Record(const st::Type* t, int height, NodePos pos) {
  // The map is updated only within the limit.
  if (height > kMaxTypeHeight) {
    return Fail(Errf(pos, "type nested deeper than %d", kMaxTypeHeight));
  }
  heights_[t] = height;
  return {};
}

// An array reference resolves its element recursively, checks that n elements fit the per-type and
// whole-unit limits, and records a height one above the element. A name is tried as an elementary
// kind, then as a named type, then as a FUNCTION_BLOCK whose instance type is used.
base::Result<const st::Type*> Compiler::ResolveTypeRef(const TypeRef& ref) {
  if (ref.IsArray) {
    // Depth is checked before recursion, so deeply nested references fail without descending.
    if (ref.Depth > kMaxTypeHeight) {
      return Fail(Errf(ref.Pos, "type nested deeper than %d", kMaxTypeHeight));
    }
    if (ref.Hi < ref.Lo) {
      return Fail(Errf(ref.Pos, "array bounds [%d..%d] are empty", ref.Lo, ref.Hi));
    }
    // Unsigned subtraction cannot overflow: Lo = -5 and Hi = 70000 give 70005, which is rejected,
    // and the full int64 range gives 2^64-1; anything passing leaves n at most 65536.
    if (static_cast<uint64_t>(ref.Hi) - static_cast<uint64_t>(ref.Lo) > 65535) {
      return Fail(Errf(ref.Pos, "array too large (max 65536 elements)"));
    }
    auto elem = ResolveTypeRef(*ref.Of);
    if (!elem) return elem;
    const int64_t n = ref.Hi - ref.Lo + 1;
    std::optional<Size> size = (*elem)->Size.scale(n);
    // The element's StrBytes is within kMaxTypeBytes and n within 65536: no overflow.
    const int64_t str_bytes = (*elem)->StrBytes * n;
    if (!size || !Fits(*size, kMaxTypeCells) || MemBytes(*size, str_bytes) > kMaxTypeBytes ||
        !Charge(*size, str_bytes)) {
      return Fail(Errf(ref.Pos, "type too large"));
    }
    auto t = arrayType(ref.Lo, ref.Hi, *elem);
    if (!t) return Fail(Errf(ref.Pos, "type too large"));
    if (auto s = Record(t.get(), Height(*elem) + 1, ref.Pos); !s) return Fail(std::move(s).error());
    u_->owned_types_.push_back(std::move(t));
    return u_->owned_types_.back().get();
  }
  if (auto k = iec::KindByName(ref.Name)) {
    if (*k == iec::Kind::STRING) {
      if (ref.StrLen < 1 || ref.StrLen > 1024) {
        return Fail(Errf(ref.Pos, "STRING length must be 1..1024"));
      }
      return StringType(ref.StrLen);
    }
    return ElemType(*k);
  }
  auto named = ResolveNamedType(ref.Name, ref.Pos);
  if (!named) return named;
  if (*named != nullptr) return *named;
  if (const FBType* pou = LookupPOU(ref.Name)) {
    if (pou->Kind != POUFunctionBlock) {
      return Fail(Errf(ref.Pos, "%s is not a FUNCTION_BLOCK", ref.Name));
    }
    // The FB's instance type exists only after layout, which may not have run yet for a POU of
    // this unit.
    if (auto s = EnsureLaidOut(pou); !s) return Fail(std::move(s).error());
    return pou->instType.get();
  }
  return Fail(Errf(ref.Pos,
                   "unknown type %s (not declared in this package or a declared requirement)",
                   ref.Name));
}

base::Status Compiler::EnsureLaidOut(const FBType* pou) {
  // POUs of dependencies, or any POU not mapped to this exact object in this unit, are returned as
  // they are, without layout.
  if (pou->layout == kLaidOut) return {};
  // Only POUs of this unit can be unfinished.
  auto it = u_->pous_.find(iec::FoldKey(pou->Name));
  if (it == u_->pous_.end() || it->second != pou) return {};
  return Layout(it->second);
}

}  // namespace norv::st
