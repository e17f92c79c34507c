/*
 * Names, parses and orders the ST elementary kinds and gives each kind's integer range. String
 * indexes kNames by the enum's value, so the table's order must follow the Kind enumerators.
 * KindByName reads the same table. Common builds on Widens, and Fits builds on Range.
 */
#include "iec/kind.h"

#include <array>
#include <limits>

#include "base/format.h"

namespace norv::iec {
namespace {

constexpr std::array<std::string_view, kKindCount> kNames = {
    "INVALID", "BOOL", "INT",  "DINT", "UDINT", "ULINT",
    "REAL",    "LREAL", "TIME", "WORD", "DWORD", "STRING"};

}  // namespace

// A value past the table prints as Kind(n) instead of indexing out of bounds.
std::string String(Kind k) {
  auto i = static_cast<size_t>(k);
  if (i < kNames.size()) return std::string(kNames[i]);
  return base::Sprintf("Kind(%d)", static_cast<int>(i));
}

// Starting at 1 means INVALID is never returned. Only lowercase ASCII letters of name are folded
// against the all-upper-case table, so "dint" gives DINT.
std::optional<Kind> KindByName(std::string_view name) {
  for (size_t i = 1; i < kNames.size(); ++i) {
    if (kNames[i].size() != name.size()) continue;
    bool eq = true;
    for (size_t j = 0; j < name.size() && eq; ++j) {
      char c = name[j];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      eq = c == kNames[i][j];
    }
    if (eq) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

// Widening is reflexive but not symmetric. INT reaches REAL but DINT does not, and only UDINT
// widens to ULINT.
bool Widens(Kind from, Kind to) {
  if (from == to) return true;
  switch (from) {
    case Kind::REAL: return to == Kind::LREAL;
    case Kind::WORD: return to == Kind::DWORD;
    case Kind::INT: return to == Kind::DINT || to == Kind::REAL || to == Kind::LREAL;
    case Kind::DINT: return to == Kind::LREAL;
    case Kind::UDINT: return to == Kind::LREAL || to == Kind::ULINT;
    default: return false;
  }
}

// Checks a into b first, then b into a. For INT and DWORD neither widens, giving nullopt.
std::optional<Kind> Common(Kind a, Kind b) {
  if (Widens(a, b)) return b;
  if (Widens(b, a)) return a;
  return std::nullopt;
}

Bounds Range(Kind k) {
  switch (k) {
    case Kind::INT: return {-32768, 32767};
    case Kind::DINT: return {-2147483648LL, 2147483647LL};
    case Kind::UDINT:
    case Kind::DWORD: return {0, 4294967295LL};
    case Kind::WORD: return {0, 65535};
    // ULINT's upper bound stops at the int64 maximum, so a cell with its top bit set is negative
    // and falls outside.
    case Kind::ULINT: return {0, std::numeric_limits<int64_t>::max()};
    default: return {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  }
}

// Inclusive at both ends. Kinds handled by the default case, such as BOOL or TIME, accept every
// int64.
bool Fits(Kind k, int64_t v) {
  Bounds r = Range(k);
  return v >= r.Lo && v <= r.Hi;
}

}  // namespace norv::iec
