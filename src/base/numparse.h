// Number reading helpers. Every reader consumes its whole input (no leading or trailing
// blanks, no partial reads) and never depends on the locale. Errors carry Go's strconv
// texts, so that messages built around them read as the design states them:
//
//   strconv.ParseInt: parsing "12x": invalid syntax
//   strconv.ParseFloat: parsing "1e400": value out of range
//
// and a NumError payload telling syntax from range failures (err.As<NumError>()).
#ifndef NORV_BASE_NUMPARSE_H_
#define NORV_BASE_NUMPARSE_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace norv::base {

// Payload of every error given by the readers below.
struct NumError {
  enum Kind { kSyntax, kRange };
  Kind kind;
};

// Decimal 64-bit signed integer with an optional "+" or "-": [+-]?[0-9]+. No base prefix,
// no "_", no blanks. Out of the int64 range is a range error ("strconv.ParseInt: ...").
Result<int64_t> ParseInt64(std::string_view s);

// Decimal 64-bit unsigned integer without sign: [0-9]+ ("strconv.ParseUint: ...").
Result<uint64_t> ParseUint64(std::string_view s);

// Hexadecimal 64-bit unsigned integer, as fingerprints are written: [0-9a-fA-F]+, upper
// and lower case, leading zeros allowed. The empty text, a sign, a "0x" prefix, "_" and
// values above 2^64-1 fail ("strconv.ParseUint: ...").
Result<uint64_t> ParseHex64(std::string_view s);

// Go's strconv.ParseBool spellings: 1 t T TRUE true True give true, 0 f F FALSE false
// False give false; anything else fails ("strconv.ParseBool: parsing %q: invalid syntax").
Result<bool> ParseBool(std::string_view s);

// Outcome of converting a decimal number text to the nearest double.
struct FloatConv {
  enum Status { kOk, kOverflow, kUnderflow };
  double value = 0;  // the nearest double; ±0 on underflow, ±Inf on overflow
  Status status = kOk;
};

// Converts a text that is already known to be a decimal float, in the grammar
//   [+-]? ( digits [ "." digits? ] | "." digits ) ( [eE] [+-]? digits )?
// to the nearest double (ties to even), telling an overflow (|x| too large: value ±Inf)
// from an underflow (a non-zero number too small: value ±0, sign kept). Texts outside the
// grammar give {NaN, kOk}; check the grammar first (IsDecimalFloat). Exponents of any
// length are handled.
FloatConv ConvertDecimal(std::string_view s);

// True when s is in the ConvertDecimal grammar above ("1.", ".5", "-2e-3" are; "", ".",
// "1e", "inf", "nan", "0x1p3", "1_000" and blanks are not).
bool IsDecimalFloat(std::string_view s);

// Decimal 64-bit float in the ConvertDecimal grammar. An overflow fails as a range error;
// an underflow gives ±0 without error (as Go's strconv.ParseFloat does). Infinities, NaN
// and hexadecimal floats are refused as syntax errors, so a result is always finite.
// Errors: "strconv.ParseFloat: parsing %q: invalid syntax" / "...: value out of range".
Result<double> ParseFloat(std::string_view s);

}  // namespace norv::base

#endif  // NORV_BASE_NUMPARSE_H_
