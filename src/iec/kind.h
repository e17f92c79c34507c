// The elementary data types of Structured Text: their names, widths, storage classes, the
// implicit widenings between them and the value ranges of integer constants.
#ifndef NORV_IEC_KIND_H_
#define NORV_IEC_KIND_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norv::iec {

// The eleven elementary types plus INVALID ("no type"). The numbers are fixed: they appear in
// type texts of unknown kinds ("Kind(12)") and index tables below.
enum class Kind : uint8_t {
  INVALID = 0,
  BOOL = 1,
  INT = 2,
  DINT = 3,
  UDINT = 4,
  ULINT = 5,
  REAL = 6,
  LREAL = 7,
  TIME = 8,
  WORD = 9,
  DWORD = 10,
  STRING = 11,
};
inline constexpr int kKindCount = 12;

// The four storage classes of a memory, in the fixed order B, I, F, S.
enum class Slot : uint8_t { B = 0, I = 1, F = 2, S = 3 };

// "INVALID" ... "STRING"; "Kind(%d)" for a value outside the table.
std::string String(Kind k);
// The kind whose name equals name ignoring ASCII case; INVALID is never found.
std::optional<Kind> KindByName(std::string_view name);

// Width for shifts and wrapping: 16 (INT, WORD), 32 (DINT, UDINT, DWORD), 64 (ULINT, TIME), else 0.
constexpr int Bits(Kind k) {
  switch (k) {
    case Kind::INT:
    case Kind::WORD: return 16;
    case Kind::DINT:
    case Kind::UDINT:
    case Kind::DWORD: return 32;
    case Kind::ULINT:
    case Kind::TIME: return 64;
    default: return 0;
  }
}
// Storage class: B for BOOL, F for REAL and LREAL, S for STRING, I for everything else.
constexpr Slot SlotOf(Kind k) {
  switch (k) {
    case Kind::BOOL: return Slot::B;
    case Kind::REAL:
    case Kind::LREAL: return Slot::F;
    case Kind::STRING: return Slot::S;
    default: return Slot::I;
  }
}
constexpr bool IsInteger(Kind k) {
  switch (k) {
    case Kind::INT:
    case Kind::DINT:
    case Kind::UDINT:
    case Kind::ULINT:
    case Kind::TIME:
    case Kind::WORD:
    case Kind::DWORD: return true;
    default: return false;
  }
}
constexpr bool IsUnsigned(Kind k) {
  return k == Kind::UDINT || k == Kind::ULINT || k == Kind::WORD || k == Kind::DWORD;
}
constexpr bool IsFloat(Kind k) { return k == Kind::REAL || k == Kind::LREAL; }
constexpr bool IsBitString(Kind k) { return k == Kind::WORD || k == Kind::DWORD; }
constexpr bool IsNumeric(Kind k) { return IsInteger(k) || IsFloat(k); }

// Whether a value of kind from may be used where to is expected without a conversion: equal
// kinds and exactly eight pairs (REAL->LREAL, WORD->DWORD, INT->DINT, INT->REAL, INT->LREAL,
// DINT->LREAL, UDINT->LREAL, UDINT->ULINT). Not transitive.
bool Widens(Kind from, Kind to);
// The kind both operands of a binary operator are brought to: b when a widens to b, else a
// when b widens to a, else none.
std::optional<Kind> Common(Kind a, Kind b);

struct Bounds {
  int64_t Lo;
  int64_t Hi;
};
// The range of integer constants of kind k; ULINT stops at 2^63-1; kinds without a bound (TIME,
// INVALID, non-integers) give the full signed 64-bit range.
Bounds Range(Kind k);
// Whether v lies within Range(k).
bool Fits(Kind k, int64_t v);

}  // namespace norv::iec

#endif  // NORV_IEC_KIND_H_
