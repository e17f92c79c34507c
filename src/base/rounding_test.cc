/*
 * Compares JsRound with RoundHalfAway on halves of both signs and on the double just below 0.5. It
 * also checks each checked and saturating conversion at and just past its limits, plus NaN and
 * infinities.
 */
#include "base/rounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norv::base {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(RoundingTest, HalvesUpVersusAwayFromZero) {
  struct Case {
    double x, js, away;
  } cases[] = {
      {2.5, 3, 3},
      {-2.5, -2, -3},
      {0.5, 1, 1},
      {-0.5, 0, -1},
      {1.4, 1, 1},
      {-1.6, -2, -2},
      {0.49999999999999994, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsRound(c.x), c.js) << c.x;
    EXPECT_EQ(RoundHalfAway(c.x), c.away) << c.x;
  }
  EXPECT_TRUE(std::isnan(RoundHalfAway(kNaN)));
}

TEST(RoundingTest, CheckedConversions) {
  EXPECT_EQ(ToInt64(-2.9), -2);
  EXPECT_EQ(ToInt64(-9223372036854775808.0), std::numeric_limits<int64_t>::min());
  // Doubles in [2^62, 2^63) are 1024 apart, so 2^63 - 1024 is the largest one below 2^63 and
  // converts exactly.
  EXPECT_EQ(ToInt64(9223372036854774784.0), 9223372036854774784);
  EXPECT_EQ(ToInt64(9223372036854775808.0), std::nullopt);
  EXPECT_EQ(ToInt64(kNaN), std::nullopt);
  EXPECT_EQ(ToInt64(-kInf), std::nullopt);
  // -0.5 passes the bound x > -1 and truncates to 0.
  EXPECT_EQ(ToUint64(-0.5), 0u);
  EXPECT_EQ(ToUint64(-1.0), std::nullopt);
  // Between 2^63 and 2^64 the spacing is 2048, so 2^64 - 2048 is the largest double that still
  // fits.
  EXPECT_EQ(ToUint64(18446744073709549568.0), 18446744073709549568u);
  EXPECT_EQ(ToUint64(18446744073709551616.0), std::nullopt);
  EXPECT_EQ(ToInt32(2147483647.9), 2147483647);
  EXPECT_EQ(ToInt32(2147483648.0), std::nullopt);
  // -2147483648.9 truncates to the int32 minimum, while -2147483649.0 fails the strict lower
  // bound.
  EXPECT_EQ(ToInt32(-2147483648.9), -2147483648);
  EXPECT_EQ(ToInt32(-2147483649.0), std::nullopt);

  EXPECT_EQ(SaturateInt64(kNaN), 0);
  EXPECT_EQ(SaturateInt64(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(SaturateInt64(-kInf), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(SaturateInt64(-7.9), -7);
  EXPECT_EQ(SaturateUint64(kNaN), 0u);
  EXPECT_EQ(SaturateUint64(-5), 0u);
  EXPECT_EQ(SaturateUint64(18446744073709551616.0), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(SaturateUint64(12.7), 12u);
}

}  // namespace
}  // namespace norv::base
