/*
 * Implements the engine's storage and type helpers: Size arithmetic with overflow checks, making,
 * resetting and range-copying Mem, case-insensitive name indexes for enumerations, structure
 * fields and FB variables, and building elementary, string, array and instance types. An array's
 * default image is built by writing the element's default at successive offsets. For structured
 * elements that write is a copyRange from the element type's own init image. Field lookup uses an
 * open-addressing table that addField keeps at most half full, growing it through reserveFields
 * before each insert. makeInstanceType reads Size, StrBytes and init, so it must run after the
 * layout has filled them.
 */
#include "st/types.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/format.h"
#include "iec/fold.h"

namespace norv::st {
namespace {

// False when a*n overflows int64; *out then holds a wrapped product that callers discard.
bool MulOK(int64_t a, int64_t n, int64_t* out) { return !__builtin_mul_overflow(a, n, out); }

}  // namespace

std::optional<Size> Size::scale(int64_t n) const {
  // n == 0 is allowed and yields an all-zero Size.
  if (n < 0) return std::nullopt;
  Size out;
  // Each class is scaled separately, e.g. {1 2 0 1}.scale(3) gives {3 6 0 3}; one overflow rejects
  // the whole result.
  if (!MulOK(B, n, &out.B) || !MulOK(I, n, &out.I) || !MulOK(F, n, &out.F) ||
      !MulOK(S, n, &out.S)) {
    return std::nullopt;
  }
  return out;
}

std::string Size::String() const { return base::Sprintf("{%d %d %d %d}", B, I, F, S); }

void Mem::resetTo(const Mem& image) {
  // Each class copies only as far as the shorter array reaches, so cells beyond the image's length
  // keep their old values.
  size_t n = std::min(B.size(), image.B.size());
  if (n > 0) std::memcpy(B.data(), image.B.data(), n);
  n = std::min(I.size(), image.I.size());
  if (n > 0) std::memcpy(I.data(), image.I.data(), n * sizeof(int64_t));
  n = std::min(F.size(), image.F.size());
  if (n > 0) std::memcpy(F.data(), image.F.data(), n * sizeof(double));
  n = std::min(S.size(), image.S.size());
  // assign rather than copy-construct, so existing string buffers are reused.
  for (size_t i = 0; i < n; ++i) S[i].assign(image.S[i]);
}

Mem newMem(Size size) {
  assert(size.B >= 0 && size.I >= 0 && size.F >= 0 && size.S >= 0);
  Mem m;
  m.B.assign(static_cast<size_t>(size.B), 0);
  m.I.assign(static_cast<size_t>(size.I), 0);
  m.F.assign(static_cast<size_t>(size.F), 0.0);
  m.S.resize(static_cast<size_t>(size.S));
  return m;
}

void copyRange(Mem& dst, const Mem& src, Size dst_off, Size src_off, Size n) {
  if (n.B > 0) {
    assert(dst_off.B >= 0 && src_off.B >= 0);
    assert(dst_off.B + n.B <= static_cast<int64_t>(dst.B.size()));
    assert(src_off.B + n.B <= static_cast<int64_t>(src.B.size()));
    std::memmove(dst.B.data() + dst_off.B, src.B.data() + src_off.B, static_cast<size_t>(n.B));
  }
  if (n.I > 0) {
    assert(dst_off.I >= 0 && src_off.I >= 0);
    assert(dst_off.I + n.I <= static_cast<int64_t>(dst.I.size()));
    assert(src_off.I + n.I <= static_cast<int64_t>(src.I.size()));
    std::memmove(dst.I.data() + dst_off.I, src.I.data() + src_off.I,
                 static_cast<size_t>(n.I) * sizeof(int64_t));
  }
  if (n.F > 0) {
    assert(dst_off.F >= 0 && src_off.F >= 0);
    assert(dst_off.F + n.F <= static_cast<int64_t>(dst.F.size()));
    assert(src_off.F + n.F <= static_cast<int64_t>(src.F.size()));
    std::memmove(dst.F.data() + dst_off.F, src.F.data() + src_off.F,
                 static_cast<size_t>(n.F) * sizeof(double));
  }
  if (n.S > 0) {
    assert(dst_off.S >= 0 && src_off.S >= 0);
    assert(dst_off.S + n.S <= static_cast<int64_t>(dst.S.size()));
    assert(src_off.S + n.S <= static_cast<int64_t>(src.S.size()));
    const std::string* from = src.S.data() + src_off.S;
    std::string* to = dst.S.data() + dst_off.S;
    // Same place and count, so nothing changes; S is handled last, so returning here skips no
    // other class.
    if (from == to) return;
    // Copy in the direction that reads every overlapping source cell before overwriting it.
    // Assignment keeps the destination strings' capacity.
    if (to < from || to >= from + n.S) {
      for (int64_t i = 0; i < n.S; ++i) to[i].assign(from[i]);
    } else {
      // Here the destination starts inside the source, so the copy runs backwards. E.g. from S[0],
      // to S[2], n 3: a forward copy would overwrite S[2] before reading it.
      for (int64_t i = n.S - 1; i >= 0; --i) to[i].assign(from[i]);
    }
  }
}

bool EnumType::add(std::string name, int64_t value) {
  // The folded key only detects duplicates and looks names up; Names keeps the declared spelling.
  std::string key = iec::FoldKey(name);
  if (index.contains(key)) return false;
  index.emplace(std::move(key), value);
  Names.push_back(std::move(name));
  Values.push_back(value);
  return true;
}

std::optional<int64_t> EnumType::Value(std::string_view name) const {
  auto it = index.find(iec::FoldKey(name));
  if (it == index.end()) return std::nullopt;
  return it->second;
}

std::string_view EnumType::MemberName(int64_t value) const {
  // Linear scan in declaration order, so when several enumerators share a value the first declared
  // wins.
  for (size_t i = 0; i < Values.size(); ++i) {
    if (Values[i] == value) return Names[i];
  }
  return {};
}

std::string Type::String() const {
  // Iterative along ARRAY ... OF chains, so a deep chain cannot exhaust the stack.
  std::string out;
  const Type* t = this;
  // An Array with a null Of leaves the loop and is printed by its Name.
  while (t->Kind == TypeKind::Array && t->Of != nullptr) {
    out += base::Sprintf("ARRAY[%d..%d] OF ", t->Lo, t->Hi);
    t = t->Of;
  }
  switch (t->Kind) {
    case TypeKind::Elementary:
      if (t->Elem == iec::Kind::STRING) {
        out += base::Sprintf("STRING[%d]", t->StrLen);
      } else {
        out += iec::String(t->Elem);
      }
      break;
    default:
      out += t->Name;
      break;
  }
  return out;
}

namespace {

uint32_t FoldHash(std::string_view name) { return static_cast<uint32_t>(iec::FoldHash(name)); }

}  // namespace

const Field* Type::FindField(std::string_view name) const {
  // A type that never had a field added has no table.
  if (fieldSlots.empty()) return nullptr;
  const uint32_t hash = FoldHash(name);
  const size_t mask = fieldSlots.size() - 1;
  // Ends because the table is at most half full, so a free slot is always reached. The stored hash
  // is compared first to avoid most case-folding comparisons.
  for (size_t h = hash & mask;; h = (h + 1) & mask) {
    const FieldSlot& s = fieldSlots[h];
    if (s.at < 0) return nullptr;
    const Field& f = Fields[static_cast<size_t>(s.at)];
    if (s.hash == hash && iec::EqualFold(f.Name, name)) return &f;
  }
}

void Type::reserveFields(size_t n) {
  // A power of two at least 2n and at least 16, so the mask works; e.g. n = 10 gives 32.
  size_t want = 16;
  while (want < 2 * n) want *= 2;
  // The table never shrinks.
  if (want <= fieldSlots.size()) return;
  std::vector<FieldSlot> old = std::move(fieldSlots);
  fieldSlots.assign(want, FieldSlot{});
  const size_t mask = want - 1;
  // Reinserts by the stored hash; the Fields indexes in the slots stay valid because Fields is not
  // reordered.
  for (const FieldSlot& s : old) {
    if (s.at < 0) continue;
    size_t h = s.hash & mask;
    while (fieldSlots[h].at >= 0) h = (h + 1) & mask;
    fieldSlots[h] = s;
  }
  Fields.reserve(n);
}

bool Type::addField(Field f) {
  // Keeps the table at most half full. E.g. with 8 fields in 16 slots, adding a ninth gives 18 >
  // 16, so reserveFields(18) grows the table to 64.
  if (2 * (Fields.size() + 1) > fieldSlots.size()) reserveFields(2 * (Fields.size() + 1));
  const uint32_t hash = FoldHash(f.Name);
  const size_t mask = fieldSlots.size() - 1;
  size_t h = hash & mask;
  for (; fieldSlots[h].at >= 0; h = (h + 1) & mask) {
    const FieldSlot& s = fieldSlots[h];
    if (s.hash == hash && iec::EqualFold(Fields[static_cast<size_t>(s.at)].Name, f.Name)) {
      return false;
    }
  }
  // The slot records the index before push_back, so at equals the new field's position.
  fieldSlots[h] = FieldSlot{hash, static_cast<int32_t>(Fields.size())};
  Fields.push_back(std::move(f));
  return true;
}

const Type* ElemType(iec::Kind k) {
  // Filled once, thread-safely, on first use; never changed afterwards.
  static const std::array<Type, iec::kKindCount> table = [] {
    std::array<Type, iec::kKindCount> t{};
    // Entries outside 1..DWORD stay default-constructed, and the check below also rejects INVALID
    // and STRING.
    for (int i = 1; i <= static_cast<int>(iec::Kind::DWORD); ++i) {
      Type& e = t[i];
      e.Kind = TypeKind::Elementary;
      e.Elem = static_cast<iec::Kind>(i);
      switch (iec::SlotOf(e.Elem)) {
        case iec::Slot::B:
          e.Size.B = 1;
          break;
        case iec::Slot::I:
          e.Size.I = 1;
          break;
        case iec::Slot::F:
          e.Size.F = 1;
          break;
        case iec::Slot::S:
          e.Size.S = 1;
          break;
      }
    }
    return t;
  }();
  if (k == iec::Kind::INVALID || k == iec::Kind::STRING || static_cast<int>(k) >= iec::kKindCount) {
    return nullptr;
  }
  return &table[static_cast<size_t>(k)];
}

// One S cell whose StrBytes is its maximum length; no init is made because the type is scalar.
std::unique_ptr<Type> stringType(int32_t n) {
  auto t = std::make_unique<Type>();
  t->Kind = TypeKind::Elementary;
  t->Elem = iec::Kind::STRING;
  t->StrLen = n;
  t->Size.S = 1;
  t->StrBytes = n;
  return t;
}

std::unique_ptr<Type> arrayType(int64_t lo, int64_t hi, const Type* of) {
  if (of == nullptr || lo > hi) return nullptr;
  int64_t count;
  // count = hi - lo + 1 with overflow checks; e.g. lo 1, hi 10 gives 10, while lo INT64_MIN, hi
  // INT64_MAX fails.
  if (__builtin_sub_overflow(hi, lo, &count) || __builtin_add_overflow(count, 1, &count)) {
    return nullptr;
  }
  std::optional<Size> size = of->Size.scale(count);
  int64_t str_bytes;
  // StrBytes is scaled by the element count as well, so the caps in MemBytes cover every element's
  // strings.
  if (!size || __builtin_mul_overflow(of->StrBytes, count, &str_bytes)) return nullptr;
  auto t = std::make_unique<Type>();
  t->Kind = TypeKind::Array;
  t->Lo = lo;
  t->Hi = hi;
  t->Of = of;
  t->Size = *size;
  t->StrBytes = str_bytes;
  t->init = newMem(*size);
  Size off;
  // Element i starts at i times the element Size; e.g. for an element of {0 1 0 1}, element 2
  // starts at {0 2 0 2}.
  for (int64_t i = 0; i < count; ++i) {
    writeDefault(t->init, *of, off);
    off = off + of->Size;
  }
  return t;
}

bool sameType(const Type* a, const Type* b) {
  // Iterative along array chains.
  while (a != b) {
    // Identical pointers, including two nulls, already ended the loop.
    if (a == nullptr || b == nullptr || a->Kind != b->Kind) return false;
    switch (a->Kind) {
      case TypeKind::Elementary:
        // Only Elem is compared, so STRING[10] and STRING[80] match.
        return a->Elem == b->Elem;
      case TypeKind::Array:
        if (a->Lo != b->Lo || a->Hi != b->Hi) return false;
        a = a->Of;
        b = b->Of;
        break;
      // Distinct Enum, Struct or Instance types never match.
      default:
        return false;
    }
  }
  return true;
}

void writeDefault(Mem& m, const Type& t, Size off) {
  // Copies the whole init image, which must have exactly t.Size cells.
  if (!t.IsScalar()) {
    copyRange(m, t.init, off, Size{}, t.Size);
    return;
  }
  switch (t.Slot()) {
    case iec::Slot::B:
      assert(off.B >= 0 && off.B < static_cast<int64_t>(m.B.size()));
      // The stored truth value is kept to 0 or 1.
      m.B[static_cast<size_t>(off.B)] = t.zero.B ? 1 : 0;
      break;
    case iec::Slot::I:
      assert(off.I >= 0 && off.I < static_cast<int64_t>(m.I.size()));
      m.I[static_cast<size_t>(off.I)] = t.zero.I;
      break;
    case iec::Slot::F:
      assert(off.F >= 0 && off.F < static_cast<int64_t>(m.F.size()));
      m.F[static_cast<size_t>(off.F)] = t.zero.F;
      break;
    case iec::Slot::S:
      assert(off.S >= 0 && off.S < static_cast<int64_t>(m.S.size()));
      m.S[static_cast<size_t>(off.S)].assign(t.zero.S);
      break;
  }
}

const Var* FBType::Var(std::string_view name) const {
  auto it = index.find(iec::FoldKey(name));
  if (it == index.end()) return nullptr;
  // The index maps to a position in Vars.
  return &Vars[static_cast<size_t>(it->second)];
}

bool FBType::appendVar(st::Var v) {
  std::string key = iec::FoldKey(v.Name);
  if (index.contains(key)) return false;
  // The position is recorded before push_back, so it is v's index in Vars.
  index.emplace(std::move(key), static_cast<int32_t>(Vars.size()));
  if (v.Section == Section::Input) inputs.push_back(static_cast<int32_t>(Vars.size()));
  // Dereferences v.Type, so every appended variable must have a type.
  StrBytes += v.Type->StrBytes;
  Vars.push_back(std::move(v));
  return true;
}

void FBType::makeInstanceType() {
  auto t = std::make_unique<st::Type>();
  t->Kind = TypeKind::Instance;
  t->Name = Name;
  t->FB = this;
  t->Size = Size;
  t->StrBytes = StrBytes;
  // The instance type gets its own copy of the initial image.
  t->init = init.Clone();
  instType = std::move(t);
}

}  // namespace norv::st
