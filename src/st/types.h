// Resolved ST data types and the memory ST programs run in.
//
// Every function-block instance tree owns one Mem: four flat arrays, one per storage class
// (B truth values, I 64-bit integers, F 64-bit floats, S byte strings). Every variable, nested
// instance, structure member and array element has a fixed place in them, given as a Size (one
// index per class, always in the order B, I, F, S). The compiler computes every place, so run
// time never looks anything up by name; copying a structured value is at most four range copies.
//
// Types, fields, enumerations and FBTypes are built during compilation and never change
// afterwards; they may be read by any number of threads. They hold no lazily filled caches.
// A Mem has a single owner.
#ifndef NORV_ST_TYPES_H_
#define NORV_ST_TYPES_H_

#include <atomic>
#include <cassert>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "iec/kind.h"
#include "st/section.h"

namespace norv::st {

class FBType;
struct Frame;
struct Instr;
struct Ref;
struct Row;
struct Type;

// Cell counts (or offsets) per storage class, in the order B, I, F, S.
struct Size {
  int64_t B = 0;
  int64_t I = 0;
  int64_t F = 0;
  int64_t S = 0;

  constexpr Size add(Size o) const { return Size{B + o.B, I + o.I, F + o.F, S + o.S}; }
  // Each count times n; none when a product or n itself is negative or overflows.
  std::optional<Size> scale(int64_t n) const;
  // The count of class c.
  constexpr int64_t at(iec::Slot c) const {
    switch (c) {
      case iec::Slot::B:
        return B;
      case iec::Slot::I:
        return I;
      case iec::Slot::F:
        return F;
      case iec::Slot::S:
        return S;
    }
    return 0;
  }
  constexpr bool operator==(const Size&) const = default;
  // "{B I F S}", for messages and test output.
  std::string String() const;
};
constexpr Size operator+(Size a, Size b) { return a.add(b); }

// The most memory a value of this many cells can hold, in bytes: one per truth value, eight per
// integer and float, and per string its object plus str_bytes, the sum of the strings' maximum
// lengths. Caps on types and instances, and the bound on FUNCTION memories, count it.
constexpr int64_t MemBytes(const Size& n, int64_t str_bytes) {
  return n.B + 8 * (n.I + n.F) + static_cast<int64_t>(sizeof(std::string)) * n.S + str_bytes;
}
// The work of copying or resetting a value of this many cells, in cells: every cell counts one
// and a string as many more as its maximum length has eight-byte words.
constexpr int64_t WorkCells(const Size& n, int64_t str_bytes) {
  return n.B + n.I + n.F + n.S + str_bytes / 8;
}

// The memory of one instance tree. The lengths are fixed when it is made.
struct Mem {
  std::vector<uint8_t> B;  // 0 or 1
  std::vector<int64_t> I;  // integer kinds in canonical form, TIME in ms, enumeration values
  std::vector<double> F;   // REAL values kept rounded to 32 bits, LREAL values
  std::vector<std::string> S;
  // The FB type of the instance this memory belongs to (set by NewInstance; null for other
  // memories). Accessors by Ref assert that the Ref was resolved for it.
  const FBType* owner = nullptr;

  // The four lengths.
  st::Size Len() const {
    return st::Size{static_cast<int64_t>(B.size()), static_cast<int64_t>(I.size()),
                    static_cast<int64_t>(F.size()), static_cast<int64_t>(S.size())};
  }
  // An independent copy.
  Mem Clone() const { return *this; }
  // Overwrites this memory with image, per class as far as the shorter array reaches. Reuses
  // the strings' capacity, so a warm reset allocates nothing.
  void resetTo(const Mem& image);

  // Scalar access by Ref (see st/access.h). Set* wrap or round to the type's kind.
  bool Bool(const Ref& r) const;
  int64_t Int(const Ref& r) const;
  double Float(const Ref& r) const;
  void SetBool(const Ref& r, bool v);
  void SetInt(const Ref& r, int64_t v);
  void SetFloat(const Ref& r, double v);
  // The scalar as a float: BOOL 1/0, ULINT unsigned, other integers signed, STRING 0.
  double Number(const Ref& r) const;
  // Stores a number converted by the scalar's kind; "cannot write a number into %s" for a
  // STRING, structure, array or instance.
  base::Status SetNumber(const Ref& r, double v);
};

// A Mem whose arrays have the lengths of size, every cell FALSE, 0, 0.0 or "".
Mem newMem(Size size);
// Copies, for each class k with n[k] > 0, n[k] cells from src at src_off[k] to dst at
// dst_off[k]. dst and src may be the same memory and the ranges may overlap: the result is as
// if all source cells were read before any was written.
void copyRange(Mem& dst, const Mem& src, Size dst_off, Size src_off, Size n);

enum class TypeKind : uint8_t {
  Elementary = 0,
  Enum = 1,
  Struct = 2,
  Array = 3,
  Instance = 4,
};

// The default of a scalar type, one value per class; the field of the type's class is used.
struct ScalarDefault {
  bool B = false;
  int64_t I = 0;
  double F = 0;
  std::string S;
};

// A structure member.
struct Field {
  std::string Name;  // as declared
  const st::Type* Type = nullptr;
  st::Size Off;  // relative to the start of the structure value
};

struct EnumType {
  std::string Name;
  std::vector<std::string> Names;                     // as declared, in declaration order
  std::vector<int64_t> Values;                        // same order
  std::map<std::string, int64_t, std::less<>> index;  // FoldKey(name) -> value

  // Appends an enumerator; false (and nothing added) when the name is taken ignoring case.
  bool add(std::string name, int64_t value);
  // The value of an enumerator by name ignoring case.
  std::optional<int64_t> Value(std::string_view name) const;
  // The first enumerator with this value; empty when none has it.
  std::string_view MemberName(int64_t value) const;
};

// A resolved type. Shared by reference; never changed after compilation.
struct Type {
  TypeKind Kind = TypeKind::Elementary;
  iec::Kind Elem = iec::Kind::INVALID;  // elementary kind; DINT for an enumeration
  std::string Name;                     // enumerations, structures, FB types; empty otherwise
  int32_t StrLen = 0;                   // STRING: maximum length in bytes
  const EnumType* Enum = nullptr;
  std::vector<Field> Fields;  // structure members in declaration order (added by addField)
  int64_t Lo = 0;             // array bounds, Lo <= Hi
  int64_t Hi = 0;
  const st::Type* Of = nullptr;  // array element type
  const FBType* FB = nullptr;    // instance types
  st::Size Size;                 // the cells one value occupies
  int64_t StrBytes = 0;          // the sum of StrLen over the STRING cells of one value

  // Engine-internal, filled when the type is made:
  Mem init;            // structures, arrays, instances: the default value, exactly Size cells
  ScalarDefault zero;  // elementary and enumeration types

  // The type text: "STRING[%d]", the kind name, "ARRAY[%d..%d] OF %s", or the Name.
  std::string String() const;
  // Hi - Lo + 1.
  int64_t Len() const { return Hi - Lo + 1; }
  // MemBytes and WorkCells of one value.
  int64_t Bytes() const { return MemBytes(Size, StrBytes); }
  int64_t Work() const { return WorkCells(Size, StrBytes); }
  // Elementary and enumeration types (one cell).
  bool IsScalar() const { return Kind == TypeKind::Elementary || Kind == TypeKind::Enum; }
  // Storage class of a scalar: I for enumerations, else that of Elem.
  iec::Slot Slot() const { return Kind == TypeKind::Enum ? iec::Slot::I : iec::SlotOf(Elem); }
  // Kind used for wrapping and conversion: DINT for enumerations, else Elem.
  iec::Kind ScalarKind() const { return Kind == TypeKind::Enum ? iec::Kind::DINT : Elem; }
  // The first member whose name equals name ignoring case; null when absent.
  const Field* FindField(std::string_view name) const;
  // Appends a structure member; false (and nothing added) when the name is taken ignoring case.
  // reserveFields(n) prepares for n members in all, so adding them does not rebuild the index.
  bool addField(Field f);
  void reserveFields(size_t n);

  // The member index of a structure: an open-addressing table by the hash of the folded name,
  // at most half full; at is the index into Fields, -1 in a free slot.
  struct FieldSlot {
    uint32_t hash = 0;
    int32_t at = -1;
  };
  std::vector<FieldSlot> fieldSlots;
};

// The shared elementary type of kind k (BOOL to DWORD); null for INVALID, STRING and unknown
// values. Pointer identity is kind identity.
const Type* ElemType(iec::Kind k);
// A new STRING type of maximum length n (plain STRING is 80; literals get length + 1).
std::unique_ptr<Type> stringType(int32_t n);
// A new array type ARRAY[lo..hi] OF of with its initial image (every element of's default);
// none when lo > hi or the size overflows.
std::unique_ptr<Type> arrayType(int64_t lo, int64_t hi, const Type* of);
// Whether two types are interchangeable for assignment: identical; both elementary with the
// same Elem (STRING lengths ignored); or arrays with equal bounds and interchangeable elements.
bool sameType(const Type* a, const Type* b);
// Puts the default value of t at off: the initial image for structures, arrays and instances,
// the scalar default's cell of t's class otherwise.
void writeDefault(Mem& m, const Type& t, Size off);

// A variable of a compiled POU.
struct Var {
  std::string Name;  // as declared
  st::Section Section = st::Section::Var;
  const st::Type* Type = nullptr;
  st::Size Off;                // relative to the start of its instance's memory
  const void* decl = nullptr;  // the declaration (a syntax node); null for built-ins and results
};

// The native body of a built-in function block.
using NativeFn = void (*)(Frame& f);
// A body compiled to native code (st/native.h): runs in f, storing in *fault_count what a fault
// adds to the Call's count (FBType::run adds it).
using NativeBodyFn = void (*)(Frame* f, int64_t* fault_count);
// The same for a leaf body (one that calls no other code and never checks the budget: its bound
// is known): runs on the instance's cells B, I, F with the Call's cycle time, without a frame (f
// null), and returns what it adds to the Call's count; storing in *fault_count what a fault
// adds.
using NativeLeafFn = int64_t (*)(Frame* f, uint8_t* B, int64_t* I, double* F, int64_t cycle_ms,
                                 int64_t* fault_count);

enum LayoutState : uint8_t { kNotLaidOut = 0, kLayingOut = 1, kLaidOut = 2 };

// A compiled POU: FUNCTION_BLOCK, FUNCTION or PROGRAM, or a built-in function block. Built by
// the compiler (or by builtinFB) and read-only afterwards. Not copyable: its instance type and
// compiled code point to it.
class FBType {
 public:
  FBType() = default;
  FBType(const FBType&) = delete;
  FBType& operator=(const FBType&) = delete;

  std::string Name;  // as declared; built-ins upper-cased
  POUKind Kind = POUFunctionBlock;
  std::vector<st::Var> Vars;  // layout order
  st::Size Size;
  bool Builtin = false;
  int64_t StrBytes = 0;  // the sum of StrLen over the STRING cells of an instance

  // MemBytes and WorkCells of an instance.
  int64_t Bytes() const { return MemBytes(Size, StrBytes); }
  int64_t Work() const { return WorkCells(Size, StrBytes); }

  // A FUNCTION's result variable (the first of Vars); null for the other kinds.
  const st::Var* Ret() const { return ret_index >= 0 ? &Vars[ret_index] : nullptr; }
  // The variable of that name in any section, ignoring case; null when absent.
  const st::Var* Var(std::string_view name) const;

  // Variable paths and watch rows (st/access.h).
  base::Result<Ref> Lookup(std::string_view path) const;
  std::vector<Row> Rows(int limit) const;

  // One activation in frame f: a built-in runs its native body only; otherwise the VAR_TEMP
  // variables get their initial values and the body runs (its result is dropped). Faults
  // propagate (st/frame.h).
  void run(Frame& f) const;
  [[gnu::always_inline]] inline void runInline(Frame& f) const;  // run's body (st/exec.cc)

  // Engine-internal state, filled by the layout and the body compiler:
  // Appends v to Vars and the name index; false (nothing added) when the name is taken.
  bool appendVar(st::Var v);
  // Makes the instance type from Name, Size and init (call after the layout).
  void makeInstanceType();

  int32_t ret_index = -1;
  std::map<std::string, int32_t, std::less<>> index;  // FoldKey(name) -> index into Vars
  std::vector<int32_t> inputs;  // indexes into Vars of the VAR_INPUT variables, in layout order
  Mem init;                     // the initial memory image, exactly Size cells
  // The compiled statements body..bodyEnd, *bodyEnd their End (st/instr.h), owned by the unit;
  // null for built-ins.
  const Instr* body = nullptr;
  const Instr* bodyEnd = nullptr;
  int64_t bodyBound = INT64_MAX / 4;  // the most operations one run of body counts (st::Code)
  int bodyLoops = 0;                  // the deepest FOR nesting of body (st::Code)
  // The height of the highest expression of a compiled POU's body (ExprHeight, st/compiler.h);
  // -1 when not known.
  int32_t exprHeight = -1;
  // The body's native code (st/native.h), owned by the unit; null when it has none. Checked:
  // the code counts and checks every statement, for a body without a known bound; else it runs
  // only while the bound fits into the budget left.
  std::atomic<NativeBodyFn> nativeBody{nullptr};  // set once, after nativeChecked
  bool nativeChecked = false;
  // The same body as a leaf, for Instance::Call; null unless the body is one and has no
  // VAR_TEMP variables.
  std::atomic<NativeLeafFn> nativeLeaf{nullptr};
  // VAR_TEMP variables with their initial values: a variable with a declared initial value
  // carries a private copy of its type whose default is that value.
  std::vector<st::Var> temps;
  int64_t tempsWork = 0;  // WorkCells of all VAR_TEMP variables, reset at every activation
  std::vector<std::unique_ptr<st::Type>> owned;  // private types referenced by temps
  NativeFn native = nullptr;                     // built-ins
  const void* decl = nullptr;                    // the declaration (a syntax node)
  const void* unit = nullptr;                    // the owning compilation unit
  LayoutState layout = kNotLaidOut;
  int depth = 0;                       // nesting depth, 1 without instances
  std::unique_ptr<st::Type> instType;  // kind Instance, FB == this
};

}  // namespace norv::st

#endif  // NORV_ST_TYPES_H_
