/*
 * Reads integers, booleans and decimal floats from whole strings, reporting failures with
 * strconv-style messages and a NumError payload that tells syntax from range errors. The integer
 * readers share ParseDigits, which builds a uint64_t digit by digit and checks for overflow before
 * each step; ParseInt64 adds sign handling around it. Float reading first checks the grammar with
 * IsDecimalFloat, converts with std::from_chars, and when that fails scans the text again to tell
 * an overflow from an underflow. ParseFloat turns an overflow into an error and lets an underflow
 * through as a signed zero.
 */
#include "base/numparse.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/format.h"

namespace norv::base {
namespace {

// The payload lets callers test the failure kind without reading the message.
Error NumErr(std::string_view func, std::string_view s, NumError::Kind kind) {
  return Errorf("strconv.%s: parsing %q: %s", func, s,
                kind == NumError::kSyntax ? "invalid syntax" : "value out of range")
      .WithPayload(NumError{kind});
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits of base 10 or 16 into a uint64_t, as Go's strconv.ParseUint does: the first
// character that is not a digit is a syntax error, the first overflow a range error.
Result<uint64_t> ParseDigits(std::string_view func, std::string_view whole, std::string_view digits,
                             int base) {
  // An empty digit string, which a lone sign also leaves, is a syntax error.
  if (digits.empty()) return Fail(NumErr(func, whole, NumError::kSyntax));
  uint64_t n = 0;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  for (char c : digits) {
    int d = base == 16 ? HexDigit(c) : (IsDigit(c) ? c - '0' : -1);
    if (d < 0) return Fail(NumErr(func, whole, NumError::kSyntax));
    // n*base + d fits only if n <= (max - d) / base. With n = 1844674407370955161 in base 10,
    // digit 5 gives (max - 5) / 10 = 1844674407370955161, so it passes and yields 2^64-1, while
    // digit 6 gives 1844674407370955160 and fails as a range error.
    if (n > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return Fail(NumErr(func, whole, NumError::kRange));
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return n;
}

}  // namespace

Result<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Errors from ParseDigits already quote the whole input, sign included; "+-1" fails there
  // because "-" is not a digit.
  auto u = ParseDigits("ParseInt", s, digits, 10);
  if (!u) return Fail(u.error());
  // limit is 2^63: a negative magnitude may reach it, a positive one must stay below it.
  const uint64_t limit = uint64_t{1} << 63;
  if (negative) {
    if (*u > limit) return Fail(NumErr("ParseInt", s, NumError::kRange));
    return static_cast<int64_t>(uint64_t{0} - *u);  // two's complement; limit gives INT64_MIN
  }
  if (*u >= limit) return Fail(NumErr("ParseInt", s, NumError::kRange));
  return static_cast<int64_t>(*u);
}

// No sign is stripped here, so a leading "+" or "-" reaches ParseDigits and is a syntax error.
Result<uint64_t> ParseUint64(std::string_view s) { return ParseDigits("ParseUint", s, s, 10); }

Result<uint64_t> ParseHex64(std::string_view s) { return ParseDigits("ParseUint", s, s, 16); }

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Fail(NumErr("ParseBool", s, NumError::kSyntax));
}

// One left-to-right scan: optional sign, integer digits, optional dot and fraction digits with at
// least one digit in either part, then an optional exponent that must have digits; true only if
// the scan reaches the end.
bool IsDecimalFloat(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) i++;
  size_t int_digits = 0;
  while (i < n && IsDigit(s[i])) i++, int_digits++;
  size_t frac_digits = 0;
  if (i < n && s[i] == '.') {
    i++;
    while (i < n && IsDigit(s[i])) i++, frac_digits++;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    size_t exp_digits = 0;
    while (i < n && IsDigit(s[i])) i++, exp_digits++;
    if (exp_digits == 0) return false;
  }
  return i == n;
}

FloatConv ConvertDecimal(std::string_view s) {
  FloatConv r;
  if (!IsDecimalFloat(s)) {
    r.value = std::numeric_limits<double>::quiet_NaN();
    return r;
  }
  bool negative = s[0] == '-';
  std::string_view body = s;
  // from_chars accepts a leading minus but not a plus, so only the plus is stripped.
  if (s[0] == '+') body.remove_prefix(1);  // from_chars takes "-" but not "+"
  double v = 0;
  auto [ptr, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // Success needs both no error and the whole body consumed.
  if (ec == std::errc() && ptr == body.data() + body.size()) {
    r.value = v;
    return r;
  }
  // Out of range: the decimal exponent of the first significant digit tells an overflow
  // (at least 10^0, in fact about 10^308) from an underflow (about 10^-324).
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  int64_t lead = 0;  // exponent of the first non-zero digit, before the written exponent
  bool nonzero = false;
  int64_t int_sig = 0;  // integer digits from the first non-zero one
  for (; i < s.size() && IsDigit(s[i]); i++) {
    if (s[i] != '0') nonzero = true;
    if (nonzero) int_sig++;
  }
  // lead is the power of ten of the first non-zero digit before the written exponent: for 123.5 it
  // is 2, for 0.005 two zeros follow the dot, so it is -3.
  if (nonzero) {
    lead = int_sig - 1;
  } else if (i < s.size() && s[i] == '.') {
    i++;
    int64_t zeros = 0;
    while (i < s.size() && s[i] == '0') i++, zeros++;
    lead = -(zeros + 1);
  }
  while (i < s.size() && s[i] != 'e' && s[i] != 'E') i++;
  int64_t exp = 0;
  if (i < s.size()) {
    i++;
    bool exp_negative = false;
    if (s[i] == '+' || s[i] == '-') exp_negative = s[i++] == '-';
    for (; i < s.size(); i++) {
      // Digits stop accumulating once exp reaches 10^9, which keeps exp from overflowing for
      // exponents of any length while staying far beyond the double range.
      if (exp < 1000000000) exp = exp * 10 + (s[i] - '0');
    }
    if (exp_negative) exp = -exp;
  }
  // For the mantissa 0.0…01e-290 whose first digit sits at 10^-38, lead + exp is -328, an
  // underflow; 1e400 gives 0 + 400, an overflow.
  if (lead + exp >= 0) {
    r.status = FloatConv::kOverflow;
    r.value = negative ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
  } else {
    r.status = FloatConv::kUnderflow;
    r.value = negative ? -0.0 : 0.0;
  }
  return r;
}

Result<double> ParseFloat(std::string_view s) {
  // The grammar is checked first so malformed text is a syntax error; ConvertDecimal alone would
  // return NaN for it.
  if (!IsDecimalFloat(s)) return Fail(NumErr("ParseFloat", s, NumError::kSyntax));
  FloatConv c = ConvertDecimal(s);
  // Underflow needs no check: its signed zero is returned as the value.
  if (c.status == FloatConv::kOverflow) return Fail(NumErr("ParseFloat", s, NumError::kRange));
  return c.value;
}

}  // namespace norv::base
