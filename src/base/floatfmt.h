// Text forms of floating-point numbers. Every form starts from the shortest decimal digits
// that read back as the same number (std::to_chars, scientific) and lays them out by hand,
// so each form is exact and independent of locale and of printf.
#ifndef NORV_BASE_FLOATFMT_H_
#define NORV_BASE_FLOATFMT_H_

#include <string>

namespace norv::base {

// Shortest round-trip digits of a finite number: value = 0.digits × 10^point, with
// negative set for a negative sign (including -0). Zero gives digits "0", point 1.
struct Digits {
  bool negative = false;
  std::string digits;
  int point = 0;
};
Digits ShortestDigits(double x);
Digits ShortestDigits32(float x);

// Go's %v / %g / strconv 'g' with shortest precision: plain when the decimal exponent is
// -4..5, else d.ddde±XX (at least two exponent digits): 2000, 0.0001, 1e-05, 1e+06,
// 1.234567e+06, -0; "NaN", "+Inf", "-Inf".
std::string FormatShort(double x);
// The same at 32-bit precision (the digits of the nearest float).
std::string FormatShort32(float x);

// The JSON number form: shortest digits, plain for 0 and 1e-6 <= |x| < 1e21 (85, 600,
// 0.000001), else with an exponent without leading zeros (1e+21, 1e-7, 2.5e-10); -0 gives
// "-0". Returns false (and appends nothing) for NaN and infinities.
bool AppendJSONNumber(std::string& out, double x);

// Shortest digits without exponent (1000000, 0.0000015); "NaN", "+Inf", "-Inf".
std::string FormatPlain(double x);

// Fixed notation with prec digits after the point, correctly rounded (%.Nf).
std::string FormatFixed(double x, int prec);
// Scientific notation with prec digits after the point (%.Ne): 1.500000e+06.
std::string FormatExp(double x, int prec, char e = 'e');
// Go's %.Ng: at most prec significant digits, trailing zeros dropped.
std::string FormatGeneral(double x, int prec);

}  // namespace norv::base

#endif  // NORV_BASE_FLOATFMT_H_
