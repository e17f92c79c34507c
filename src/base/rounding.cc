#include "base/rounding.h"

#include <cmath>
#include <limits>

namespace norv::base {
namespace {

constexpr double kTwo63 = 9223372036854775808.0;   // 2^63
constexpr double kTwo64 = 18446744073709551616.0;  // 2^64

}  // namespace

double JsRound(double x) { return std::floor(x + 0.5); }

double RoundHalfAway(double x) { return std::round(x); }

std::optional<int64_t> ToInt64(double x) {
  // Doubles near 2^63 are multiples of 2048, so no double lies strictly between -2^63 - 1
  // and -2^63: the truncation fits exactly when -2^63 <= x < 2^63. NaN fails the test.
  if (!(x >= -kTwo63 && x < kTwo63)) return std::nullopt;
  return static_cast<int64_t>(x);
}

std::optional<uint64_t> ToUint64(double x) {
  if (!(x > -1.0 && x < kTwo64)) return std::nullopt;
  return static_cast<uint64_t>(x);
}

std::optional<int32_t> ToInt32(double x) {
  if (!(x > -2147483649.0 && x < 2147483648.0)) return std::nullopt;
  return static_cast<int32_t>(x);
}

int64_t SaturateInt64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (x <= -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

uint64_t SaturateUint64(double x) {
  if (std::isnan(x) || x <= 0) return 0;
  if (x >= kTwo64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

}  // namespace norv::base
