// Rounding and double -> integer conversions. A double -> integer cast outside the target's
// range is undefined behaviour in C++, so every such conversion goes through one of the
// range-checked helpers here.
#ifndef NORV_BASE_ROUNDING_H_
#define NORV_BASE_ROUNDING_H_

#include <cstdint>
#include <optional>

namespace norv::base {

// floor(x + 0.5): halves go up (2.5 -> 3, -2.5 -> -2). The layout's rounding. Note that
// JsRound(0.49999999999999994) is 1 (x + 0.5 rounds to 1), unlike RoundHalfAway.
double JsRound(double x);

// Nearest integer, halves away from zero (2.5 -> 3, -2.5 -> -3): std::round. NaN and
// infinities come back unchanged.
double RoundHalfAway(double x);

// x truncated toward zero when the result fits, else none (NaN, infinities, out of range).
std::optional<int64_t> ToInt64(double x);
std::optional<uint64_t> ToUint64(double x);
std::optional<int32_t> ToInt32(double x);

// x truncated toward zero and clamped to the range: NaN gives 0, anything at or beyond a
// limit gives the limit (SaturateUint64: 0 at or below 0, all ones at 2^64 and above).
int64_t SaturateInt64(double x);
uint64_t SaturateUint64(double x);

}  // namespace norv::base

#endif  // NORV_BASE_ROUNDING_H_
