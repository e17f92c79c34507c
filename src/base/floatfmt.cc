/*
 * Converts doubles and floats to text by first taking std::to_chars' shortest round-trip digits in
 * scientific form. Those digits are parsed into a Digits value (sign, digit string, point
 * position) and then laid out by hand in exponent or plain form. FormatShort, AppendJSONNumber and
 * FormatPlain differ only in where they switch layouts and how they write the exponent.
 * FormatFixed and FormatExp pass precision straight to to_chars, while FormatGeneral asks to_chars
 * for prec significant digits and reuses the layout helpers. NaN and infinities are caught before
 * any digits are produced.
 */
#include "base/floatfmt.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace norv::base {

namespace {

// Splits the output of to_chars(..., scientific) ("-1.2345e+06") into digits and point.
Digits FromScientific(const char* p, const char* end) {
  Digits d;
  if (p < end && *p == '-') {
    d.negative = true;
    ++p;
  }
  while (p < end && *p != 'e') {
    if (*p != '.') d.digits += *p;
    ++p;
  }
  int exp = 0;
  if (p < end) {  // 'e'
    ++p;
    bool neg = false;
    if (p < end && (*p == '+' || *p == '-')) {
      neg = *p == '-';
      ++p;
    }
    while (p < end) {
      // No checks are made here because to_chars writes only decimal digits after the exponent
      // sign.
      exp = exp * 10 + (*p - '0');
      ++p;
    }
    if (neg) exp = -exp;
  }
  // Drop trailing zeros (rounded forms may have them); keep at least one digit.
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // Reading the value as 0.digits × 10^point, a scientific exponent e means point = e + 1. For
  // -1.2345e+06 the loops collect 12345 and exp 6, giving point 7, that is 0.12345 × 10^7 =
  // 1234500.
  d.point = exp + 1;
  // A zero mantissa gets point 1 whatever exponent came with it, matching the Digits rule for
  // zero.
  if (d.digits == "0") d.point = 1;
  return d;
}

template <class F>
Digits Shortest(F x) {
  // Zero is built directly with the sign bit deciding negative: -0.0 compares equal to 0 but still
  // yields negative true.
  if (x == 0) {
    Digits d;
    d.negative = std::signbit(x);
    d.digits = "0";
    d.point = 1;
    return d;
  }
  char buf[64];
  // The overload chosen by F sets the precision, so a float yields the shortest digits of the
  // float; that is why FormatShort32 prints 0.1f as 0.1. With no precision argument, the output is
  // the shortest round-trip form.
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  return FromScientific(buf, r.ptr);
}

// Appends the fixed spellings for NaN and infinities and reports whether it did. A float argument
// is widened to double, which keeps NaN and infinity.
bool NonFinite(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(x)) {
    out += x > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

// %e layout with frac digits after the point (digits padded with zeros as needed).
void AppendE(std::string& out, const Digits& d, int frac, char e) {
  if (d.negative) out += '-';
  out += d.digits[0];
  if (frac > 0) {
    out += '.';
    for (int i = 1; i <= frac; ++i) {
      // Positions past the stored digits print as 0, so digits 15 with frac 3 give 1.500.
      out += i < static_cast<int>(d.digits.size()) ? d.digits[i] : '0';
    }
  }
  out += e;
  // The exponent is point - 1, written with at least two digits: digits 1234567 at point 7 give
  // 1.234567e+06.
  int exp = d.digits == "0" ? 0 : d.point - 1;
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else {
    out += '+';
  }
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

// %f layout with frac digits after the point.
void AppendF(std::string& out, const Digits& d, int frac) {
  if (d.negative) out += '-';
  const int nd = static_cast<int>(d.digits.size());
  // The integer part is the first point digits, padded with zeros when the digit string is shorter
  // (125 at point 4 gives 1250). A point of zero or below leaves just 0.
  if (d.point > 0) {
    for (int i = 0; i < d.point; ++i) out += i < nd ? d.digits[i] : '0';
  } else {
    out += '0';
  }
  if (frac > 0) {
    out += '.';
    for (int i = 0; i < frac; ++i) {
      // Fraction digit i sits at index point + i, and negative indexes are leading zeros: 25 at
      // point -2 with frac 4 gives 0.0025.
      int j = d.point + i;
      out += (j >= 0 && j < nd) ? d.digits[j] : '0';
    }
  }
}

std::string ShortG(const Digits& d) {
  std::string out;
  const int nd = static_cast<int>(d.digits.size());
  const int exp = d.point - 1;
  // Plain form is used only for decimal exponents -4 through 5. So 123456 stays plain, 1e6
  // (exponent 6) becomes 1e+06 and 0.00001 (exponent -5) becomes 1e-05. The fraction count nd -
  // point prints every stored digit and none beyond.
  if (exp < -4 || exp >= 6) {
    AppendE(out, d, nd - 1, 'e');
  } else {
    AppendF(out, d, nd - d.point > 0 ? nd - d.point : 0);
  }
  return out;
}

}  // namespace

Digits ShortestDigits(double x) { return Shortest(x); }
Digits ShortestDigits32(float x) { return Shortest(x); }

std::string FormatShort(double x) {
  std::string out;
  if (NonFinite(out, x)) return out;
  return ShortG(Shortest(x));
}

std::string FormatShort32(float x) {
  std::string out;
  if (NonFinite(out, x)) return out;
  return ShortG(Shortest(x));
}

bool AppendJSONNumber(std::string& out, double x) {
  if (!std::isfinite(x)) return false;
  Digits d = Shortest(x);
  const int nd = static_cast<int>(d.digits.size());
  double a = std::fabs(x);
  // Zero always takes the plain branch, printing 0 or -0.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string e;
    AppendE(e, d, nd - 1, 'e');
    // Go writes e-07 as e-7 (negative exponents only).
    size_t n = e.size();
    // Only a minus followed by a zero and a single digit matches. So 1e-07 loses its zero to
    // become 1e-7, while 1e-300 and any positive exponent are left as they are.
    if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0') {
      e.erase(n - 2, 1);
    }
    out += e;
  } else {
    AppendF(out, d, nd - d.point > 0 ? nd - d.point : 0);
  }
  return true;
}

std::string FormatPlain(double x) {
  std::string out;
  if (NonFinite(out, x)) return out;
  Digits d = Shortest(x);
  const int nd = static_cast<int>(d.digits.size());
  AppendF(out, d, nd - d.point > 0 ? nd - d.point : 0);
  return out;
}

std::string FormatFixed(double x, int prec) {
  std::string out;
  if (NonFinite(out, x)) return out;
  if (prec < 0) prec = 6;
  // The buffer fits prec fraction digits plus the 309 integer digits of the largest double, a sign
  // and a point.
  std::string buf(static_cast<size_t>(prec) + 340, '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, prec);
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  return buf;
}

std::string FormatExp(double x, int prec, char e) {
  std::string out;
  if (NonFinite(out, x)) return out;
  if (prec < 0) prec = 6;
  std::string buf(static_cast<size_t>(prec) + 40, '\0');
  auto r =
      std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific, prec);
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  if (e != 'e') {
    for (char& c : buf) {
      if (c == 'e') c = e;
    }
  }
  return buf;
}

std::string FormatGeneral(double x, int prec) {
  std::string out;
  if (NonFinite(out, x)) return out;
  if (prec < 0) return FormatShort(x);
  // A precision of 0 is treated as 1 significant digit.
  if (prec == 0) prec = 1;
  Digits d;
  if (x == 0) {
    d = Shortest(x);
  } else {
    // Room for any precision: digits, sign, point and a 5-byte exponent.
    std::string buf(static_cast<size_t>(prec) + 16, '\0');
    // Precision prec - 1 after the point yields prec rounded significant digits. FromScientific
    // then drops trailing zeros, so nd can be smaller than prec.
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific,
                           prec - 1);
    d = FromScientific(buf.data(), r.ptr);
  }
  const int nd = static_cast<int>(d.digits.size());
  int eprec = prec;
  // When the trimmed digits are fewer than prec and cover every integer position, the exponent
  // threshold drops to nd. For 1.0 at prec 3, the digits trim to 1 at point 1, so eprec is 1 and
  // exponent 0 prints plain as 1. For 100 at prec 3, the digit 1 sits at point 3, so eprec stays 3
  // and it prints 100.
  if (eprec > nd && nd >= d.point) eprec = nd;
  const int exp = d.point - 1;
  if (exp < -4 || exp >= eprec) {
    // The exponent form shows at most prec significant digits and no trailing zeros. For 1234.5 at
    // prec 3 the digits are 123 at point 4, and exponent 3 ≥ 3 gives 1.23e+03.
    int p = prec > nd ? nd : prec;
    AppendE(out, d, p - 1, 'e');
  } else {
    int p = prec > d.point ? nd : prec;
    AppendF(out, d, p - d.point > 0 ? p - d.point : 0);
  }
  return out;
}

}  // namespace norv::base
