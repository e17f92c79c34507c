/*
 * Checks the number readers against exact results and exact error texts: signed and unsigned
 * decimal integers at their limits, hexadecimal fingerprints, the boolean spellings, the float
 * grammar with its range handling, and the overflow and underflow statuses of ConvertDecimal with
 * their signs. Failure cases also check the NumError kind carried by the error.
 */
#include "base/numparse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norv::base {
namespace {

// Leading zeros and both signs are accepted; INT64_MIN is reachable only through the negative
// path.
TEST(ParseInt64Test, FullConsumptionWithOptionalSign) {
  struct Case {
    std::string_view in;
    int64_t want;
  } ok[] = {
      {"0", 0},
      {"+7", 7},
      {"-12", -12},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : ok) {
    auto r = ParseInt64(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  struct Bad {
    std::string_view in;
    std::string_view msg;
    NumError::Kind kind;
  } bad[] = {
      {"", R"(strconv.ParseInt: parsing "": invalid syntax)", NumError::kSyntax},
      {"-", R"(strconv.ParseInt: parsing "-": invalid syntax)", NumError::kSyntax},
      {"12x", R"(strconv.ParseInt: parsing "12x": invalid syntax)", NumError::kSyntax},
      {" 1", R"(strconv.ParseInt: parsing " 1": invalid syntax)", NumError::kSyntax},
      {"1.0", R"(strconv.ParseInt: parsing "1.0": invalid syntax)", NumError::kSyntax},
      {"0x10", R"(strconv.ParseInt: parsing "0x10": invalid syntax)", NumError::kSyntax},
      {"1_000", R"(strconv.ParseInt: parsing "1_000": invalid syntax)", NumError::kSyntax},
      {"+-1", R"(strconv.ParseInt: parsing "+-1": invalid syntax)", NumError::kSyntax},
      {"9223372036854775808",
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)", NumError::kRange},
      {"-9223372036854775809",
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)", NumError::kRange},
      {"99999999999999999999999",
       R"(strconv.ParseInt: parsing "99999999999999999999999": value out of range)",
       NumError::kRange},
  };
  for (const Bad& c : bad) {
    auto r = ParseInt64(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.msg);
    // The payload must be present before its kind is read.
    ASSERT_NE(r.error().As<NumError>(), nullptr);
    EXPECT_EQ(r.error().As<NumError>()->kind, c.kind) << c.in;
  }
}

// Leading zeros do not count toward the 64-bit limit, but seventeen significant hex digits
// overflow.
TEST(ParseHex64Test, FingerprintText) {
  EXPECT_EQ(ParseHex64("cbf29ce484222325").value(), 0xcbf29ce484222325u);
  EXPECT_EQ(ParseHex64("CBF29CE484222325").value(), 0xcbf29ce484222325u);
  EXPECT_EQ(ParseHex64("0000000000000000000ff").value(), 0xffu);
  EXPECT_EQ(ParseHex64("ffffffffffffffff").value(), std::numeric_limits<uint64_t>::max());
  struct Bad {
    std::string_view in;
    std::string_view msg;
  } bad[] = {
      {"", R"(strconv.ParseUint: parsing "": invalid syntax)"},
      {"-1", R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"+1", R"(strconv.ParseUint: parsing "+1": invalid syntax)"},
      {"0x1f", R"(strconv.ParseUint: parsing "0x1f": invalid syntax)"},
      {"12g", R"(strconv.ParseUint: parsing "12g": invalid syntax)"},
      {"10000000000000000",
       R"(strconv.ParseUint: parsing "10000000000000000": value out of range)"},
  };
  for (const Bad& c : bad) {
    auto r = ParseHex64(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.msg);
  }
}

// One past 2^64-1 is a range error; a sign and hex letters are syntax errors.
TEST(ParseUint64Test, DecimalWithoutSign) {
  EXPECT_EQ(ParseUint64("18446744073709551615").value(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ParseUint64("18446744073709551616").error().Message(),
            R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)");
  EXPECT_FALSE(ParseUint64("+1").has_value());
  EXPECT_FALSE(ParseUint64("ff").has_value());
}

// Only the six spellings each way pass; mixed case such as tRUE, blanks and other words fail.
TEST(ParseBoolTest, GoSpellings) {
  for (std::string_view s : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_TRUE(ParseBool(s).value()) << s;
  for (std::string_view s : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_FALSE(ParseBool(s).value()) << s;
  for (std::string_view s : {"", "yes", "tRUE", "on", " true", "2"})
    EXPECT_FALSE(ParseBool(s).has_value()) << s;
  EXPECT_EQ(ParseBool("yes").error().Message(),
            R"(strconv.ParseBool: parsing "yes": invalid syntax)");
}

// Valid texts include a bare dot on either side of the digits, tiny values that underflow to 0
// without error, the smallest subnormal, the largest double, and a zero mantissa with a huge
// exponent.
TEST(ParseFloatTest, GrammarAndRange) {
  struct Case {
    std::string_view in;
    double want;
  } ok[] = {
      {"0", 0},
      {"1.", 1},
      {".5", 0.5},
      {"+2.5e3", 2500},
      {"-1E-2", -0.01},
      {"0.1", 0.1},
      {"700", 700},
      {"1e-400", 0},
      {"4.9e-324", 4.9406564584124654e-324},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"0e999999999999999999", 0},
      {"0.000000000000000000000000000000000000001e300", 1e261},
  };
  for (const Case& c : ok) {
    auto r = ParseFloat(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // Both an underflow and a negative zero keep the sign bit.
  EXPECT_TRUE(std::signbit(ParseFloat("-1e-400").value()));
  EXPECT_TRUE(std::signbit(ParseFloat("-0").value()));

  // Each of these fails the grammar check, so the kind is syntax, never range.
  for (std::string_view s : {"", ".", "-", "1e", "1e+", "e5", "1.2.3", "inf", "-Inf", "NaN", "nan",
                             "0x1p3", "1_0", " 1", "1 ", "fast", "1,5", "++1"}) {
    auto r = ParseFloat(s);
    ASSERT_FALSE(r.has_value()) << s;
    EXPECT_EQ(r.error().As<NumError>()->kind, NumError::kSyntax) << s;
  }
  EXPECT_EQ(ParseFloat("fast").error().Message(),
            R"(strconv.ParseFloat: parsing "fast": invalid syntax)");
  // Each of these overflows: 1.7976931348623159e308 lies far enough above the largest double not
  // to round down to it, and the last text has a long integer mantissa with a modest exponent.
  for (std::string_view s : {"1e400", "-1e400", "1.7976931348623159e308", "1e99999999999999999999",
                             "100000000000000000000000000000000000000e300"}) {
    auto r = ParseFloat(s);
    ASSERT_FALSE(r.has_value()) << s;
    EXPECT_EQ(r.error().As<NumError>()->kind, NumError::kRange) << s;
  }
  EXPECT_EQ(ParseFloat("1e400").error().Message(),
            R"(strconv.ParseFloat: parsing "1e400": value out of range)");
}

// The two 2.47…e-324 texts sit on either side of half the smallest subnormal: the lower one rounds
// to zero and is reported as underflow, the upper one rounds up to the subnormal.
TEST(ConvertDecimalTest, TellsOverflowFromUnderflow) {
  struct Case {
    std::string_view in;
    FloatConv::Status status;
    double value;
  } cases[] = {
      {"1e400", FloatConv::kOverflow, std::numeric_limits<double>::infinity()},
      {"-1e400", FloatConv::kOverflow, -std::numeric_limits<double>::infinity()},
      {"1e-400", FloatConv::kUnderflow, 0.0},
      {"-1e-400", FloatConv::kUnderflow, -0.0},
      // Leading zeros of the mantissa count: this is 1e-328.
      {"0.00000000000000000000000000000000000001e-290", FloatConv::kUnderflow, 0.0},
      {"2.4703282292062327e-324", FloatConv::kUnderflow, 0.0},
      {"2.4703282292062328e-324", FloatConv::kOk, 4.9406564584124654e-324},
      {"123.5", FloatConv::kOk, 123.5},
  };
  for (const Case& c : cases) {
    FloatConv r = ConvertDecimal(c.in);
    EXPECT_EQ(r.status, c.status) << c.in;
    EXPECT_EQ(r.value, c.value) << c.in;
    EXPECT_EQ(std::signbit(r.value), std::signbit(c.value)) << c.in;
  }
  // Text outside the grammar is not an error here: the value is NaN with the default kOk status.
  EXPECT_TRUE(std::isnan(ConvertDecimal("abc").value));
}

}  // namespace
}  // namespace norv::base
