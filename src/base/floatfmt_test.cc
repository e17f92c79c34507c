/*
 * Checks each text form from floatfmt.h against fixed expected strings. The cases cover signed
 * zero, the boundaries where forms switch between plain and exponent layout, values at the edge of
 * double precision, and NaN and infinities. ShortForm32UsesFloatDigits contrasts the float path
 * with the same value widened to double. JSONForm also checks that non-finite input returns false
 * without appending, and the last test inspects Digits directly to fix the meaning of point.
 */
#include "base/floatfmt.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace norv::base {
namespace {

TEST(FloatFmt, ShortForm) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {2000, "2000"},
      {268, "268"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {1e-6, "1e-06"},
      {1e-7, "1e-07"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {1.5e300, "1.5e+300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {5e-324, "5e-324"},
  };
  // Streaming c.want names the failing case in the output.
  for (const Case& c : cases) EXPECT_EQ(FormatShort(c.x), c.want) << c.want;
}

TEST(FloatFmt, ShortForm32UsesFloatDigits) {
  EXPECT_EQ(FormatShort32(0.1f), "0.1");
  EXPECT_EQ(FormatShort32(100.0f), "100");
  EXPECT_EQ(FormatShort32(1e6f), "1e+06");
  // 16777216 is 2^24; its exponent 7 selects the exponent layout, which shows all eight digits.
  EXPECT_EQ(FormatShort32(16777216.0f), "1.6777216e+07");
  // Widening 0.1f to double exposes the float's binary value, which needs 17 significant digits as
  // a double.
  EXPECT_EQ(FormatShort(static_cast<double>(0.1f)), "0.10000000149011612");
}

TEST(FloatFmt, JSONForm) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {85, "85"},
      {600, "600"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {2.5e-10, "2.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {9007199254740992.0, "9007199254740992"},
      {9007199254740994.0, "9007199254740994"},
      {9007199254740993.0, "9007199254740992"},  // 2^53 + 1 reads as 2^53
      {999999999999999868928.0, "999999999999999900000"},  // the largest double below 1e21
      {-1e21, "-1e+21"},
      {-1e-7, "-1e-7"},
      {1e-300, "1e-300"},
      {123456789.125, "123456789.125"},
      {-0.5, "-0.5"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJSONNumber(out, c.x));
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  // Both calls fail without touching out, so it is still empty afterwards.
  EXPECT_FALSE(AppendJSONNumber(out, std::nan("")));
  EXPECT_FALSE(AppendJSONNumber(out, INFINITY));
  EXPECT_EQ(out, "");
}

TEST(FloatFmt, PlainFixedExpGeneral) {
  EXPECT_EQ(FormatPlain(1e6), "1000000");
  EXPECT_EQ(FormatPlain(1.5e-6), "0.0000015");
  EXPECT_EQ(FormatPlain(-250.5), "-250.5");
  EXPECT_EQ(FormatFixed(2.5, 0), "2");  // exact binary value rounds half to even
  EXPECT_EQ(FormatFixed(0.125, 2), "0.12");
  EXPECT_EQ(FormatFixed(1.005, 2), "1.00");  // 1.005 is below the half in binary
  EXPECT_EQ(FormatFixed(12.3456, 1), "12.3");
  EXPECT_EQ(FormatFixed(-0.04, 1), "-0.0");
  EXPECT_EQ(FormatFixed(3, 3), "3.000");
  EXPECT_EQ(FormatExp(1.5e6, 6), "1.500000e+06");
  EXPECT_EQ(FormatExp(1.5e-6, 2, 'E'), "1.50E-06");
  // Trailing zeros of the rounded digits are dropped, so 1.0 at precision 3 prints as 1, not 1.00.
  EXPECT_EQ(FormatGeneral(1.0, 3), "1");
  EXPECT_EQ(FormatGeneral(1.5, 3), "1.5");
  EXPECT_EQ(FormatGeneral(1234.5, 3), "1.23e+03");
  EXPECT_EQ(FormatGeneral(0.000012345, 2), "1.2e-05");
  // A precision beyond the exact digits gives them all.
  EXPECT_EQ(FormatGeneral(0.1, 500), "0.1000000000000000055511151231257827021181583404541015625");
}

TEST(FloatFmt, Digits) {
  Digits d = ShortestDigits(1250);
  EXPECT_EQ(d.digits, "125");
  // Digits 125 at point 4 read as 0.125 × 10^4 = 1250.
  EXPECT_EQ(d.point, 4);
  EXPECT_FALSE(d.negative);
  d = ShortestDigits(-0.0025);
  EXPECT_EQ(d.digits, "25");
  // 0.0025 is 0.25 × 10^-2, so point is -2.
  EXPECT_EQ(d.point, -2);
  EXPECT_TRUE(d.negative);
  d = ShortestDigits32(0.1f);
  EXPECT_EQ(d.digits, "1");
  // The float 0.1f gives its own shortest digit 1 at point 0, that is 0.1 × 10^0.
  EXPECT_EQ(d.point, 0);
}

}  // namespace
}  // namespace norv::base
