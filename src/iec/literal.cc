/*
 * Parses and prints the text of ST integer, real and duration literals. Each parser first drops
 * every underscore, then checks the whole text by hand around std::from_chars, so leftovers, stray
 * signs and inf, nan or hex forms become errors quoting the literal. ReadFloat is the decimal
 * reader shared by ParseReal and by each number inside a duration. The formatters produce texts
 * these parsers read back, with FormatInt handing TIME cells to FormatTime.
 */
#include "iec/literal.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/floatfmt.h"
#include "base/format.h"

namespace norv::iec {
namespace {

// Underscores may sit anywhere, even first or last. Dropping them before any other check means
// 1_0#99 is judged as base 10, and a lone _ is the same as empty text.
std::string StripUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads an unsigned decimal float: digits, an optional fraction, an optional exponent with an
// optional sign. Nothing else (no sign, inf, nan or hexadecimal form). The whole text must be
// used. Underflow reads as zero; only a value too large for 64 bits is out of range.
base::Result<double> ReadFloat(std::string_view s) {
  size_t i = 0;
  size_t digits = 0;
  // For example, 123.4 gives 2, and 0.005 gives -3: two zeros after the point, then the digit 5. A
  // number made only of zeros keeps -1.
  int64_t magnitude = 0;  // decimal exponent of the first significant digit
  bool significant = false;
  int64_t int_digits = 0;
  while (i < s.size() && IsDigit(s[i])) {
    if (s[i] != '0') significant = true;
    if (significant) ++int_digits;
    ++i, ++digits;
  }
  magnitude = int_digits - 1;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int64_t zeros = 0;
    while (i < s.size() && IsDigit(s[i])) {
      if (!significant) {
        if (s[i] == '0') {
          ++zeros;
        } else {
          significant = true;
          magnitude = -(zeros + 1);
        }
      }
      ++i, ++digits;
    }
  }
  // Either side of the point may be empty, so 5. and .5 pass, but a lone point or no digits at all
  // fails here.
  if (digits == 0) return base::Fail("malformed number");
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg_exp = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      neg_exp = s[i] == '-';
      ++i;
    }
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) {
      // Digits past about 10^8 stop accumulating, which keeps exp from overflowing on a long digit
      // run while leaving it large enough for the sign test below.
      if (exp < 100000000) exp = exp * 10 + (s[i] - '0');
      ++i, ++exp_digits;
    }
    if (exp_digits == 0) return base::Fail("malformed number");
    if (neg_exp) exp = -exp;
  }
  if (i != s.size()) return base::Fail("malformed number");
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow like overflow: a value below 1 underflows to zero.
    if (magnitude + exp < 0) return 0.0;
    return base::Fail("value out of range");
  }
  if (ec != std::errc() || end != s.data() + s.size()) return base::Fail("malformed number");
  return v;
}

}  // namespace

base::Result<int64_t> ParseInt(std::string_view text) {
  std::string t = StripUnderscores(text);
  int base_n = 10;
  std::string_view digits = t;
  // The text before # must be exactly 2, 8 or 16 written in decimal. An empty prefix, as in #1,
  // fails the same way.
  if (size_t hash = t.find('#'); hash != std::string::npos) {
    std::string_view b(t.data(), hash);
    int n = 0;
    auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), n, 10);
    bool ok = ec == std::errc() && end == b.data() + b.size() && !b.empty() &&
              (n == 2 || n == 8 || n == 16);
    if (!ok) return base::Fail(base::Sprintf("integer literal %q: base must be 2, 8 or 16", t));
    base_n = n;
    digits = std::string_view(t).substr(hash + 1);
  }
  uint64_t v = 0;
  // Reading into uint64_t accepts values up to 2^64-1; anything larger is out of range.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base_n);
  if (ec == std::errc::result_out_of_range) {
    return base::Fail(base::Sprintf("integer literal %q: value out of range", digits));
  }
  // from_chars stops at the first bad character and reports success: require the whole text.
  // It also accepts a leading '-', which a literal never has.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      digits[0] == '-' || digits[0] == '+') {
    return base::Fail(
        base::Sprintf("integer literal %q: malformed digits for base %d", digits, base_n));
  }
  // The bit pattern is kept, so 18446744073709551615 comes back as -1.
  return static_cast<int64_t>(v);
}

base::Result<double> ParseReal(std::string_view text) {
  std::string t = StripUnderscores(text);
  std::string_view s = t;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto v = ReadFloat(s);
  if (!v) return base::Fail(base::Sprintf("real literal %q: %v", text, v.error()));
  // Negating an underflowed zero gives -0.0, so -1e-400 keeps its sign.
  return neg ? -*v : *v;
}

base::Result<int64_t> ParseTime(std::string_view text) {
  std::string t = StripUnderscores(text);
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view rest = t;
  bool neg = false;
  if (!rest.empty() && rest[0] == '-') {
    neg = true;
    rest.remove_prefix(1);
  }
  if (rest.empty()) return base::Fail(base::Sprintf("time literal %q: empty", text));
  struct Unit {
    std::string_view name;
    double ms;
  };
  // ms is tried before m; otherwise 5ms would read as 5 minutes followed by an unknown unit s.
  static constexpr Unit kUnits[] = {
      {"ms", 1}, {"d", 86400000}, {"h", 3600000}, {"m", 60000}, {"s", 1000}};
  double total = 0;
  while (!rest.empty()) {
    size_t n = 0;
    while (n < rest.size() && (IsDigit(rest[n]) || rest[n] == '.')) ++n;
    // A number here is only digits and points, so a sign or exponent inside a duration fails:
    // 1s-2s stops at -2s.
    if (n == 0) {
      return base::Fail(base::Sprintf("time literal %q: expected a number at %q", text, rest));
    }
    auto num = ReadFloat(rest.substr(0, n));
    if (!num) return base::Fail(base::Sprintf("time literal %q: %v", text, num.error()));
    rest.remove_prefix(n);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (rest.starts_with(u.name)) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) {
      return base::Fail(base::Sprintf("time literal %q: unknown unit at %q", text, rest));
    }
    rest.remove_prefix(unit->name.size());
    total += *num * unit->ms;
  }
  // std::round goes half away from zero, so 0.0005s (0.5 ms) gives 1. The sign is applied
  // afterwards, so -0.0005s gives -1.
  double r = std::round(total);
  // The rounded total must fit the signed 64-bit cell (2^63 itself does not).
  if (!std::isfinite(r) || r >= 9223372036854775808.0) {
    return base::Fail(base::Sprintf("time literal %q: %v", text,
                                    base::Error("duration out of range")));
  }
  int64_t ms = static_cast<int64_t>(r);
  return neg ? -ms : ms;
}

std::string FormatInt(Kind k, int64_t v) {
  // A ULINT cell holds its value as a bit pattern; printing through uint64_t shows -1 as
  // 18446744073709551615.
  if (k == Kind::ULINT) return std::to_string(static_cast<uint64_t>(v));
  if (k == Kind::TIME) return FormatTime(v);
  return std::to_string(v);
}

std::string FormatReal(Kind k, double x) {
  std::string s = k == Kind::REAL ? base::FormatShort32(static_cast<float>(x))
                                  : base::FormatShort(x);
  // Only a point is added. A text with no exponent and no point, such as 100000, gains .0 at the
  // end. A text like 1e+06 gets .0 inserted before its exponent, giving 1.0e+06.
  size_t e = s.find_first_of("eE");
  bool point = s.find('.') != std::string::npos;
  if (e == std::string::npos) {
    if (!point) s += ".0";
  } else if (!point) {
    s.insert(e, ".0");
  }
  return s;
}

std::string FormatTime(int64_t ms) {
  // Zero would print no unit in the loop below, so it gets its own text.
  if (ms == 0) return "T#0ms";
  std::string out = "T#";
  // The magnitude in unsigned arithmetic, so the most negative duration prints too.
  uint64_t rest = static_cast<uint64_t>(ms);
  if (ms < 0) {
    out += '-';
    // Unsigned negation handles the most negative cell, whose magnitude 2^63 int64_t cannot hold.
    rest = 0 - rest;
  }
  struct Unit {
    const char* name;
    uint64_t ms;
  };
  static constexpr Unit kUnits[] = {
      {"d", 86400000}, {"h", 3600000}, {"m", 60000}, {"s", 1000}, {"ms", 1}};
  for (const Unit& u : kUnits) {
    // Units run largest first, and a unit with count 0 is skipped: 86400001 is 1d, then 1ms,
    // giving T#1d1ms.
    uint64_t n = rest / u.ms;
    if (n > 0) {
      out += std::to_string(n);
      out += u.name;
      rest -= n * u.ms;
    }
  }
  return out;
}

}  // namespace norv::iec
