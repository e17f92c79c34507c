/*
 * Resolves dotted, indexed paths against a function-block type into Refs, and reads, writes,
 * formats and copies the cells those Refs address in an instance memory. Lookup splits every
 * segment with SplitIndex before resolving any name, then walks struct fields, instance variables
 * and array elements, summing cell offsets. Rows produces the same Refs for each listed scalar
 * through RowWalker, a depth-first walk capped per array, by depth and by row count, and pruned by
 * the memoized CanYield. CellKindsOf walks the same nesting without limits, using an explicit
 * stack, and records what each I, F and S cell may hold.
 */
#include "st/access.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include "base/format.h"
#include "iec/arith.h"
#include "iec/fold.h"
#include "iec/literal.h"

namespace norv::st {
namespace {

using iec::Kind;

// A Ref used with the memory of an instance of another type trips these (debug builds).
inline bool SameOwner(const Mem& m, const Ref& r) {
  // A null owner or a null fb skips the check; otherwise the memory must belong to exactly the
  // FBType the ref was resolved against.
  return m.owner == nullptr || r.fb == nullptr || m.owner == r.fb;
}
// Each CellX turns the ref's offset in one cell class into an index into that class's vector; the
// ownership and range asserts run only when assert is enabled.
inline size_t CellB(const Mem& m, const Ref& r) {
  assert(SameOwner(m, r));
  assert(r.Off.B >= 0 && r.Off.B < static_cast<int64_t>(m.B.size()));
  return static_cast<size_t>(r.Off.B);
}
inline size_t CellI(const Mem& m, const Ref& r) {
  assert(SameOwner(m, r));
  assert(r.Off.I >= 0 && r.Off.I < static_cast<int64_t>(m.I.size()));
  return static_cast<size_t>(r.Off.I);
}
inline size_t CellF(const Mem& m, const Ref& r) {
  assert(SameOwner(m, r));
  assert(r.Off.F >= 0 && r.Off.F < static_cast<int64_t>(m.F.size()));
  return static_cast<size_t>(r.Off.F);
}
inline size_t CellS(const Mem& m, const Ref& r) {
  assert(SameOwner(m, r));
  assert(r.Off.S >= 0 && r.Off.S < static_cast<int64_t>(m.S.size()));
  return static_cast<size_t>(r.Off.S);
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Strips the six blank characters from both ends, so an index written as " +1 " parses as 1.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

struct Segment {
  std::string_view name;
  std::vector<int64_t> indexes;
};

// Splits "name[1][2,3]" into its name and indexes; the error is the index message.
base::Result<Segment> SplitIndex(std::string_view seg) {
  Segment out;
  // Only the first '[' ends the name, and the rest must be whole bracket groups: "arLanes[1]x"
  // fails on the 'x' with bad index syntax.
  size_t open = seg.find('[');
  if (open == std::string_view::npos) {
    out.name = seg;
    return out;
  }
  out.name = seg.substr(0, open);
  std::string_view rest = seg.substr(open);
  while (!rest.empty()) {
    if (rest.front() != '[') return base::Fail("bad index syntax");
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return base::Fail("missing ]");
    std::string_view inner = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    while (true) {
      size_t comma = inner.find(',');
      // With no comma, substr takes the rest of the group; "1," yields "1" and then an empty
      // piece, which is rejected.
      std::string_view piece = Trim(inner.substr(0, comma));
      bool plus = !piece.empty() && piece.front() == '+';
      if (plus) piece.remove_prefix(1);  // from_chars takes '-' but not '+'
      int64_t v = 0;
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v, 10);
      // Rejects empty pieces, non-digits, trailing characters and values out of int64 range
      // (from_chars reports result_out_of_range). It also rejects "+-1", where stripping the '+'
      // leaves a leading '-'.
      if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size() ||
          (plus && piece.front() == '-')) {
        return base::Fail("index must be an integer constant");
      }
      out.indexes.push_back(v);
      if (comma == std::string_view::npos) break;
      inner.remove_prefix(comma + 1);
    }
  }
  return out;
}

// Inputs, outputs and VAR are always listed, constants only as top-level variables, and every
// other section (such as Temp) never.
bool Listed(Section s, bool top) {
  switch (s) {
    case Section::Input:
    case Section::Output:
    case Section::Var: return true;
    case Section::Constant: return top;
    default: return false;
  }
}

// Depth counts levels below the top-level variable: a scalar at depth 8 is listed, and one at
// depth 9 is dropped with its whole subtree.
constexpr int kMaxRowDepth = 8;
constexpr size_t kMaxRows = 4000;

class RowWalker {
 public:
  RowWalker(int limit, std::vector<Row>& rows) : limit_(limit), rows_(rows) {}

  void Visit(const std::string& path, std::string_view section, const Type* t, Size off,
             int depth, const Var* top, const FBType* fb) {
    // The row check uses '>', so the visit that finds exactly kMaxRows rows still appends one, for
    // at most kMaxRows + 1.
    if (depth > kMaxRowDepth || rows_.size() > kMaxRows) return;
    switch (t->Kind) {
      case TypeKind::Struct:
        for (const Field& f : t->Fields) {
          if (!CanYield(f.Type, depth + 1)) continue;
          Visit(path + "." + f.Name, section, f.Type, off + f.Off, depth + 1, top, fb);
        }
        return;
      case TypeKind::Array: {
        // The limit applies to each array separately and takes the first n declared elements;
        // ARRAY[1..100] with limit 32 lists [1] to [32].
        int64_t n = std::min<int64_t>(limit_, t->Len());
        if (!CanYield(t->Of, depth + 1)) return;
        for (int64_t i = 0; i < n; ++i) {
          // The offset uses the zero-based i, while the path shows the declared index Lo + i.
          Size elem = *t->Of->Size.scale(i);
          Visit(base::Sprintf("%s[%d]", path, t->Lo + i), section, t->Of, off + elem, depth + 1,
                top, fb);
        }
        return;
      }
      case TypeKind::Instance:
        for (const Var& v : t->FB->Vars) {
          if (!Listed(v.Section, false) || !CanYield(v.Type, depth + 1)) continue;
          Visit(path + "." + v.Name, section, v.Type, off + v.Off, depth + 1, top, fb);
        }
        return;
      default:
        // Every kind other than struct, array or instance becomes a row. It carries the top-level
        // variable's section, plus a Ref with the same top Var and fb that Lookup returns for this
        // path.
        rows_.push_back(Row{path, t->String(), std::string(section), Ref{t, off, top, fb}});
        return;
    }
  }

  // Whether visiting a value of type t at depth can add any row. Skipping the subtrees that
  // cannot keeps the walk linear where arrays of arrays of rowless instances would explode;
  // the rows are the same.
  bool CanYield(const Type* t, int depth) {
    if (depth > kMaxRowDepth) return false;
    if (t->IsScalar()) return true;
    // The key includes the depth because a type that yields near the top can yield nothing when it
    // sits close to kMaxRowDepth.
    auto key = std::make_pair(t, depth);
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    bool yes = false;
    switch (t->Kind) {
      case TypeKind::Struct:
        for (const Field& f : t->Fields) yes = yes || CanYield(f.Type, depth + 1);
        break;
      case TypeKind::Array:
        // An array yields only if at least one element is walked and that element type yields; a
        // limit of 0 or an empty array yields nothing.
        yes = std::min<int64_t>(limit_, t->Len()) > 0 && CanYield(t->Of, depth + 1);
        break;
      case TypeKind::Instance:
        for (const Var& v : t->FB->Vars) {
          yes = yes || (Listed(v.Section, false) && CanYield(v.Type, depth + 1));
        }
        break;
      default: break;
    }
    memo_.emplace(key, yes);
    return yes;
  }

 private:
  int limit_;
  std::vector<Row>& rows_;
  // Results of CanYield keyed by (type, depth). It lives as long as one Rows call.
  std::map<std::pair<const Type*, int>, bool> memo_;
};

}  // namespace

base::Result<Ref> FBType::Lookup(std::string_view path) const {
  std::vector<Segment> segs;
  const std::string_view whole = path;
  std::string_view rest = whole;
  // Every segment is split before any name is resolved, so syntax errors, prefixed with the FB
  // name, win over unknown names; "nope.x[1" reports missing ].
  while (true) {
    size_t dot = rest.find('.');
    auto seg = SplitIndex(rest.substr(0, dot));
    if (!seg) return base::Fail(base::Sprintf("%s: %s: %v", Name, whole, seg.error()));
    segs.push_back(std::move(*seg));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }

  // segs[0].name is empty for "" or ".eStep", and the lookup then fails with an empty name in the
  // message.
  const st::Var* top = Var(segs[0].name);
  if (top == nullptr) return base::Fail(base::Sprintf("%s has no variable %s", Name, segs[0].name));
  const Type* t = top->Type;
  st::Size off = top->Off;
  for (size_t i = 0; i < segs.size(); ++i) {
    const Segment& s = segs[i];
    // The first segment's name has already selected the top variable; only its indexes are applied
    // below.
    if (i > 0) {
      if (t->Kind == TypeKind::Struct) {
        const Field* f = t->FindField(s.name);
        if (f == nullptr) {
          return base::Fail(base::Sprintf("%s: %s has no member %s", whole, t->Name, s.name));
        }
        off = off + f->Off;
        t = f->Type;
      } else if (t->Kind == TypeKind::Instance) {
        const st::Var* v = t->FB->Var(s.name);
        if (v == nullptr) {
          return base::Fail(base::Sprintf("%s: %s has no variable %s", whole, t->Name, s.name));
        }
        off = off + v->Off;
        t = v->Type;
      } else {
        return base::Fail(base::Sprintf("%s: %s is not a struct", whole, t->String()));
      }
    }
    // Each index steps down one array level, so m[1,2] equals m[1][2]. For m, an ARRAY[0..2] OF
    // ARRAY[0..3] OF INT starting at I5, that gives 5 + 1*4 + 2 = I11.
    for (int64_t x : s.indexes) {
      if (t->Kind != TypeKind::Array) {
        return base::Fail(base::Sprintf("%s: %s is not an array", whole, t->String()));
      }
      // Bounds are inclusive declared bounds; the offset then uses x - Lo, so the first element is
      // at the array's own offset.
      if (x < t->Lo || x > t->Hi) {
        return base::Fail(base::Sprintf("%s: index %d outside [%d..%d]", whole, x, t->Lo, t->Hi));
      }
      off = off + *t->Of->Size.scale(x - t->Lo);
      t = t->Of;
    }
  }
  return Ref{t, off, top, this};
}

std::vector<Row> FBType::Rows(int limit) const {
  std::vector<Row> rows;
  RowWalker walker(limit, rows);
  for (const st::Var& v : Vars) {
    if (!Listed(v.Section, true)) continue;
    // Skips variables whose whole subtree yields no row before Visit starts a path string for
    // them.
    if (!walker.CanYield(v.Type, 0)) continue;
    walker.Visit(v.Name, SectionName(v.Section), v.Type, v.Off, 0, &v, this);
  }
  return rows;
}

// Built once, and the field order fixes the JSON key order; the Ref member is not encoded.
const base::json::Fields<Row>& Row::JSONFields() {
  static const auto f = base::json::Fields<Row>("Row")
                            .Field("path", &Row::Path)
                            .Field("type", &Row::Type)
                            .Field("section", &Row::Section);
  return f;
}

bool Mem::Bool(const Ref& r) const { return B[CellB(*this, r)] != 0; }
int64_t Mem::Int(const Ref& r) const { return I[CellI(*this, r)]; }
double Mem::Float(const Ref& r) const { return F[CellF(*this, r)]; }
void Mem::SetBool(const Ref& r, bool v) { B[CellB(*this, r)] = v ? 1 : 0; }
// Integer and float writes pass through the ref's scalar kind, so INT 32768 is stored as -32768
// and REAL keeps float precision.
void Mem::SetInt(const Ref& r, int64_t v) { I[CellI(*this, r)] = iec::Wrap(r.Type->ScalarKind(), v); }
void Mem::SetFloat(const Ref& r, double v) {
  F[CellF(*this, r)] = iec::Normalize(r.Type->ScalarKind(), v);
}

// Reads any scalar as a double: BOOL as 0 or 1, integers through IntToFloat for their kind, and
// STRING as 0.
double Mem::Number(const Ref& r) const {
  assert(r.Type->IsScalar());
  switch (r.Type->Slot()) {
    case iec::Slot::B: return Bool(r) ? 1.0 : 0.0;
    case iec::Slot::I: return iec::IntToFloat(r.Type->ScalarKind(), Int(r));
    case iec::Slot::F: return Float(r);
    case iec::Slot::S: return 0;
  }
  return 0;
}

base::Status Mem::SetNumber(const Ref& r, double v) {
  // STRING and non-scalar refs are refused before anything is written, so the S case below is
  // never reached.
  if (!r.Type->IsScalar() || r.Type->Slot() == iec::Slot::S) {
    return base::Fail(base::Sprintf("cannot write a number into %s", r.Type->String()));
  }
  switch (r.Type->Slot()) {
    case iec::Slot::B: SetBool(r, v != 0); break;  // NaN != 0: TRUE
    // Converts the double straight to the kind with FloatToInt instead of going through SetInt; an
    // INT given 2.5 reads back as 3.
    case iec::Slot::I: I[CellI(*this, r)] = iec::FloatToInt(r.Type->ScalarKind(), v); break;
    case iec::Slot::F: SetFloat(r, v); break;
    case iec::Slot::S: break;
  }
  return {};
}

std::string Format(const Mem& m, const Ref& r) {
  const Type& t = *r.Type;
  if (t.Kind == TypeKind::Enum) {
    int64_t v = m.Int(r);
    std::string_view name = t.Enum != nullptr ? t.Enum->MemberName(v) : std::string_view();
    if (!name.empty()) return base::Sprintf("%s.%s", t.Name, name);
    return base::Sprintf("%s#%d", t.Name, v);
  }
  // Structs, arrays and instances print their type text, not a value.
  if (t.Kind != TypeKind::Elementary) return t.String();
  switch (t.Elem) {
    case Kind::BOOL: return m.Bool(r) ? "TRUE" : "FALSE";
    case Kind::REAL:
    case Kind::LREAL: return iec::FormatReal(t.Elem, m.Float(r));
    case Kind::WORD: return base::Sprintf("16#%04X", static_cast<uint64_t>(m.Int(r)));
    case Kind::DWORD: return base::Sprintf("16#%08X", static_cast<uint64_t>(m.Int(r)));
    case Kind::STRING: return base::Quote(m.S[CellS(m, r)]);
    default: return iec::FormatInt(t.Elem, m.Int(r));
  }
}

bool SameLayout(const Ref& a, const Ref& b) {
  if (a.Type->Kind == TypeKind::Struct && b.Type->Kind == TypeKind::Struct) {
    // Structures match by case-insensitive name and total Size, not field by field; every other
    // pair, arrays of structures included, needs sameType.
    return iec::EqualFold(a.Type->Name, b.Type->Name) && a.Type->Size == b.Type->Size;
  }
  return sameType(a.Type, b.Type);
}

void CopyValue(Mem& dst, const Ref& dst_ref, const Mem& src, const Ref& src_ref) {
  assert(SameOwner(dst, dst_ref) && SameOwner(src, src_ref));
  // The copy length is the destination's Size, and src and dst may be the same memory.
  copyRange(dst, src, dst_ref.Off, src_ref.Off, dst_ref.Type->Size);
}

CellKinds CellKindsOf(const FBType& t) {
  CellKinds k;
  k.I.assign(static_cast<size_t>(t.Size.I), iec::Kind::INVALID);
  k.F.assign(static_cast<size_t>(t.Size.F), iec::Kind::INVALID);
  // Every cell starts as "any value of its class"; only cells that some declared scalar occupies
  // are overwritten.
  k.S.assign(static_cast<size_t>(t.Size.S), -1);
  auto mark = [&k](const Type& type, Size off) {
    auto put = [](auto& list, int64_t i, auto v) {
      // Offsets outside the lists are ignored rather than written.
      if (i >= 0 && static_cast<size_t>(i) < list.size()) list[static_cast<size_t>(i)] = v;
    };
    switch (type.Slot()) {
      case iec::Slot::I: put(k.I, off.I, type.ScalarKind()); break;
      case iec::Slot::F: put(k.F, off.F, type.ScalarKind()); break;
      case iec::Slot::S: put(k.S, off.S, type.StrLen); break;
      case iec::Slot::B: break;
    }
  };
  // An explicit stack, one entry per level of nesting: the value at off and the next of its
  // members (fields, elements, variables) to visit.
  struct Level {
    const Type* type;
    Size off;
    int64_t next;
  };
  std::vector<Level> stack;
  auto enter = [&](const Type* type, Size off) {
    if (type == nullptr) return;
    if (type->IsScalar()) {
      mark(*type, off);
    } else {
      stack.push_back(Level{type, off, 0});
    }
  };
  for (const Var& v : t.Vars) {
    enter(v.Type, v.Off);
    while (!stack.empty()) {
      // enter may push_back and reallocate, which leaves top dangling, so next is advanced and
      // type and off are copied before any call to enter.
      Level& top = stack.back();
      const Type* type = top.type;
      const int64_t i = top.next++;
      const Size off = top.off;
      if (type->Kind == TypeKind::Struct && i < static_cast<int64_t>(type->Fields.size())) {
        const Field& f = type->Fields[static_cast<size_t>(i)];
        enter(f.Type, off + f.Off);
      } else if (type->Kind == TypeKind::Array && i < type->Len()) {
        // Unlike RowWalker, every element is visited, with no array limit and no depth cap.
        enter(type->Of, off + *type->Of->Size.scale(i));
      } else if (type->Kind == TypeKind::Instance && type->FB != nullptr &&
                 i < static_cast<int64_t>(type->FB->Vars.size())) {
        const Var& m = type->FB->Vars[static_cast<size_t>(i)];
        enter(m.Type, off + m.Off);
      } else {
        // Pops once the members are used up, and also for an instance with a null FB or a kind
        // that has no members.
        stack.pop_back();
      }
    }
  }
  return k;
}

}  // namespace norv::st
