/*
 * Table-driven tests of literal.h. Each parser row gives a text and either the value or the exact
 * error message, and ExpectParsed checks it. The formatter tests map cells to exact texts. The
 * rows pin values at and above 2^63, underscores around the base, underflow to zero, duration
 * rounding and the extremes of int64_t.
 */
#include "iec/literal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "iec/arith.h"

namespace norv::iec {
namespace {

// Checks one table row: the value when err is null, else the exact error text.
template <class R, class C>
void ExpectParsed(const R& got, const C& c) {
  // A null err means success is expected. ASSERT returns from the row early, so *got is never read
  // on an error; on a parse failure the error message is printed instead.
  if (c.err == nullptr) {
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  } else {
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

// Shared by the ParseInt and ParseTime tables, both of which yield int64_t.
struct IntCase {
  const char* text;
  int64_t want;
  const char* err;  // null for success
};

TEST(Literal, ParseInt) {
  // Errors quote the text after underscores are dropped. The base error quotes the whole literal,
  // so 1_0#99 shows as 10#99, while digit and range errors quote only the part after #.
  const IntCase cases[] = {
      {"0", 0, nullptr},
      {"1_000", 1000, nullptr},
      {"2#1010_1010", 170, nullptr},
      {"16#ff", 255, nullptr},
      {"16#FF", 255, nullptr},
      {"8#777", 511, nullptr},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), nullptr},
      {"18446744073709551615", -1, nullptr},
      {"16#8000000000000000", std::numeric_limits<int64_t>::min(), nullptr},
      {"10#99", 0, "integer literal \"10#99\": base must be 2, 8 or 16"},
      {"1_0#99", 0, "integer literal \"10#99\": base must be 2, 8 or 16"},
      {"#1", 0, "integer literal \"#1\": base must be 2, 8 or 16"},
      {"16#", 0, "integer literal \"\": malformed digits for base 16"},
      {"16#FG", 0, "integer literal \"FG\": malformed digits for base 16"},
      {"2#102", 0, "integer literal \"102\": malformed digits for base 2"},
      {"8#-7", 0, "integer literal \"-7\": malformed digits for base 8"},
      {"12a", 0, "integer literal \"12a\": malformed digits for base 10"},
      {"18446744073709551616", 0, "integer literal \"18446744073709551616\": value out of range"},
      {"16#1_0000_0000_0000_0000", 0, "integer literal \"10000000000000000\": value out of range"},
  };
  for (const IntCase& c : cases) ExpectParsed(ParseInt(c.text), c);
}

TEST(Literal, ParseReal) {
  struct Case {
    const char* text;
    double want;
    const char* err;
  };
  // Rows pin that inf, nan, hexadecimal forms, a doubled sign and an exponent without digits are
  // all malformed. They also pin that 1e-400 reads as zero while 1e400 fails.
  const Case cases[] = {
      {"1.5", 1.5, nullptr},
      {"1_000.25", 1000.25, nullptr},
      {"2.5e3", 2500, nullptr},
      {"1E-2", 0.01, nullptr},
      {"0.1", 0.1, nullptr},
      {"+2.5", 2.5, nullptr},
      {"-1.5", -1.5, nullptr},
      {"5.", 5, nullptr},
      {".5", 0.5, nullptr},
      {"1e-400", 0, nullptr},  // underflow is zero, not an error
      {"1.7976931348623157e308", std::numeric_limits<double>::max(), nullptr},
      {"1e400", 0, "real literal \"1e400\": value out of range"},
      {"1.2.3", 0, "real literal \"1.2.3\": malformed number"},
      {"inf", 0, "real literal \"inf\": malformed number"},
      {"nan", 0, "real literal \"nan\": malformed number"},
      {"0x1p3", 0, "real literal \"0x1p3\": malformed number"},
      {"+-1.0", 0, "real literal \"+-1.0\": malformed number"},
      {"1e", 0, "real literal \"1e\": malformed number"},
      {"", 0, "real literal \"\": malformed number"},
      {".", 0, "real literal \".\": malformed number"},
      {"-", 0, "real literal \"-\": malformed number"},
      {"1_e5x", 0, "real literal \"1_e5x\": malformed number"},
  };
  for (const Case& c : cases) ExpectParsed(ParseReal(c.text), c);
  // Negative underflow keeps its sign: the result equals zero, but signbit is set.
  auto neg_tiny = ParseReal("-1e-400");
  ASSERT_TRUE(neg_tiny.has_value());
  EXPECT_TRUE(*neg_tiny == 0 && std::signbit(*neg_tiny));
}

TEST(Literal, ParseTime) {
  // 1d2h3m4s5ms is 86400000 + 7200000 + 180000 + 4000 + 5 = 93784005 ms, and units may repeat and
  // add, as in 1s1s. 106751991167 days is 9223372036828800000 ms, below 2^63; one more day passes
  // 2^63 and fails.
  const IntCase cases[] = {
      {"1d2h3m4s5ms", 93784005, nullptr},
      {"1m30s", 90000, nullptr},
      {"250ms", 250, nullptr},
      {"1.5h", 5400000, nullptr},
      {"1.5s", 1500, nullptr},
      {"0.0005s", 1, nullptr},  // 0.5 ms rounds away from zero
      {"-250ms", -250, nullptr},
      {"-0.0005s", -1, nullptr},
      {"1s1s", 2000, nullptr},
      {"5ms", 5, nullptr},
      {"1M_30S", 90000, nullptr},
      {"106751991167d", 9223372036828800000LL, nullptr},
      {"", 0, "time literal \"\": empty"},
      {"-", 0, "time literal \"-\": empty"},
      {"_", 0, "time literal \"_\": empty"},
      {"5", 0, "time literal \"5\": unknown unit at \"\""},
      {"+5s", 0, "time literal \"+5s\": expected a number at \"+5s\""},
      {"5x", 0, "time literal \"5x\": unknown unit at \"x\""},
      {"1_0X", 0, "time literal \"1_0X\": unknown unit at \"x\""},
      {"1s-2s", 0, "time literal \"1s-2s\": expected a number at \"-2s\""},
      {"5.s", 5000, nullptr},  // a number may end or start with its point
      {".5s", 500, nullptr},
      {".s", 0, "time literal \".s\": malformed number"},
      {"1..5s", 0, "time literal \"1..5s\": malformed number"},
      {"106751991168d", 0, "time literal \"106751991168d\": duration out of range"},
      {"99999999999999999999999d", 0,
       "time literal \"99999999999999999999999d\": duration out of range"},
  };
  for (const IntCase& c : cases) ExpectParsed(ParseTime(c.text), c);
}

TEST(Literal, FormatTime) {
  struct Case {
    int64_t ms;
    const char* want;
  };
  // The extremes exercise the unsigned magnitude: the minimum prints ...808ms, one more than the
  // maximum's ...807ms.
  const Case cases[] = {
      {0, "T#0ms"},
      {1, "T#1ms"},
      {90000, "T#1m30s"},
      {1500, "T#1s500ms"},
      {86400001, "T#1d1ms"},
      {-61000, "T#-1m1s"},
      {93784005, "T#1d2h3m4s5ms"},
      {std::numeric_limits<int64_t>::min(), "T#-106751991167d7h12m55s808ms"},
      {std::numeric_limits<int64_t>::max(), "T#106751991167d7h12m55s807ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatTime(c.ms), c.want) << c.ms;
}

TEST(Literal, FormatReal) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Kind k;
    double x;
    const char* want;
  };
  // A REAL prints from float digits, so RoundReal(0.1) is 0.1 as REAL but the full double
  // 0.10000000149011612 as LREAL. The exponent form starts between 100000 and 1000000 and between
  // 0.0001 and 0.00001, for both kinds.
  const Case cases[] = {
      {Kind::REAL, RoundReal(0.1), "0.1"},
      {Kind::LREAL, RoundReal(0.1), "0.10000000149011612"},
      {Kind::LREAL, 100000, "100000.0"},
      {Kind::LREAL, 1000000, "1.0e+06"},
      {Kind::LREAL, 1234567, "1.234567e+06"},
      {Kind::LREAL, 0.00001, "1.0e-05"},
      {Kind::LREAL, 0.0001, "0.0001"},
      {Kind::LREAL, 0.5, "0.5"},
      {Kind::LREAL, 3, "3.0"},
      {Kind::LREAL, 100, "100.0"},
      {Kind::LREAL, 0, "0.0"},
      {Kind::LREAL, -0.0, "-0.0"},
      {Kind::LREAL, 1.5e300, "1.5e+300"},
      {Kind::LREAL, inf, "+Inf.0"},
      {Kind::LREAL, -inf, "-Inf.0"},
      {Kind::LREAL, std::numeric_limits<double>::quiet_NaN(), "NaN.0"},
      {Kind::REAL, 16777216, "1.6777216e+07"},
      {Kind::REAL, RoundReal(3.14159265), "3.1415927"},
      {Kind::REAL, inf, "+Inf.0"},
      // REAL text comes from float digits: the same layout rules apply.
      {Kind::REAL, 100000, "100000.0"},
      {Kind::REAL, 1000000, "1.0e+06"},
      {Kind::REAL, -0.0, "-0.0"},
      {Kind::REAL, std::numeric_limits<double>::quiet_NaN(), "NaN.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatReal(c.k, c.x), c.want) << String(c.k) << " " << c.x;
  }
}

TEST(Literal, FormatInt) {
  // UDINT cells already hold non-negative values, so plain signed printing gives 4294967295.
  EXPECT_EQ(FormatInt(Kind::ULINT, -1), "18446744073709551615");
  EXPECT_EQ(FormatInt(Kind::DINT, -5), "-5");
  EXPECT_EQ(FormatInt(Kind::TIME, 1000), "T#1s");
  EXPECT_EQ(FormatInt(Kind::TIME, 0), "T#0ms");
  EXPECT_EQ(FormatInt(Kind::UDINT, 4294967295LL), "4294967295");
}

}  // namespace
}  // namespace norv::iec
