// Reading and writing the text of ST literals: integers with an optional base, reals and
// durations, and the display texts of integer, real and duration cells.
#ifndef NORV_IEC_LITERAL_H_
#define NORV_IEC_LITERAL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "iec/kind.h"

namespace norv::iec {

// A decimal or based (2#, 8#, 16#) integer literal without sign, underscores allowed. The
// unsigned 64 bits come back as the signed cell (2^63 and above read negative); range checks
// are the caller's. Errors: "integer literal %q: base must be 2, 8 or 16",
// "integer literal %q: %v" (the digits quoted, the reason malformed or out of range).
base::Result<int64_t> ParseInt(std::string_view text);
// A real literal (digits, optional fraction, optional exponent; one optional sign; no inf, nan
// or hexadecimal forms), underscores allowed. Error: "real literal %q: %v".
base::Result<double> ParseReal(std::string_view text);
// The part of a duration literal after T# or TIME#, in milliseconds (1m30s, 250ms, 1.5h, -2s).
// Errors: "time literal %q: empty", "... expected a number at %q", "... unknown unit at %q",
// "time literal %q: %v" (a malformed number, or a total outside 64 bits).
base::Result<int64_t> ParseTime(std::string_view text);

// The text of an integer cell: ULINT unsigned, TIME as FormatTime, others signed decimal.
std::string FormatInt(Kind k, int64_t v);
// The text of a float cell: shortest digits (at 32-bit precision for REAL), plain for decimal
// exponents -4..5, else d.ddde+XX, always with a point: 100.0, 1.0e+06, 0.5, +Inf.0, NaN.0.
std::string FormatReal(Kind k, double x);
// The text of a duration: T#0ms, T#1m30s, T#-1m1s, T#1d1ms.
std::string FormatTime(int64_t ms);

}  // namespace norv::iec

#endif  // NORV_IEC_LITERAL_H_
