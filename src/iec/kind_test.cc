/*
 * Table-driven tests of the kind queries in kind.h and of the arithmetic and case-folding helpers
 * from arith.h and fold.h. The kind tests loop over all kKindCount values, so every Kind, INVALID
 * included, is checked against each rule. The arithmetic and folding tests pin how values are
 * wrapped, rounded, saturated, shifted and compared at the edges of each width.
 */
#include "iec/kind.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "iec/arith.h"
#include "iec/fold.h"

namespace norv::iec {
namespace {

// kMax and kMin are the bounds Range reports for kinds without a bound, and also the values at
// which RangeAndFits skips its out-by-one probes.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Kind, NamesAndLookup) {
  EXPECT_EQ(String(Kind::INVALID), "INVALID");
  EXPECT_EQ(String(Kind::DWORD), "DWORD");
  EXPECT_EQ(String(Kind::STRING), "STRING");
  // Values past STRING, up to the largest uint8_t, fall back to the numbered form instead of
  // failing.
  EXPECT_EQ(String(static_cast<Kind>(12)), "Kind(12)");
  EXPECT_EQ(String(static_cast<Kind>(255)), "Kind(255)");

  EXPECT_EQ(KindByName("dint"), Kind::DINT);
  EXPECT_EQ(KindByName("String"), Kind::STRING);
  EXPECT_EQ(KindByName("BOOL"), Kind::BOOL);
  // INVALID has a printable name but is never found, in any case. Names are matched whole, so an
  // unlisted type or a trailing space gives nullopt.
  EXPECT_EQ(KindByName("invalid"), std::nullopt);
  EXPECT_EQ(KindByName("INVALID"), std::nullopt);
  EXPECT_EQ(KindByName("LINT"), std::nullopt);
  EXPECT_EQ(KindByName(""), std::nullopt);
  EXPECT_EQ(KindByName("INT "), std::nullopt);
}

TEST(Kind, Properties) {
  struct Case {
    Kind k;
    Slot slot;
    int bits;
    bool integer, unsig, flt, bitstr, numeric;
  };
  const Case cases[] = {
      {Kind::INVALID, Slot::I, 0, false, false, false, false, false},
      {Kind::BOOL, Slot::B, 0, false, false, false, false, false},
      {Kind::INT, Slot::I, 16, true, false, false, false, true},
      {Kind::DINT, Slot::I, 32, true, false, false, false, true},
      {Kind::UDINT, Slot::I, 32, true, true, false, false, true},
      {Kind::ULINT, Slot::I, 64, true, true, false, false, true},
      {Kind::REAL, Slot::F, 0, false, false, true, false, true},
      {Kind::LREAL, Slot::F, 0, false, false, true, false, true},
      {Kind::TIME, Slot::I, 64, true, false, false, false, true},
      {Kind::WORD, Slot::I, 16, true, true, false, true, true},
      {Kind::DWORD, Slot::I, 32, true, true, false, true, true},
      {Kind::STRING, Slot::S, 0, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(String(c.k));
    EXPECT_EQ(SlotOf(c.k), c.slot);
    EXPECT_EQ(Bits(c.k), c.bits);
    EXPECT_EQ(IsInteger(c.k), c.integer);
    EXPECT_EQ(IsUnsigned(c.k), c.unsig);
    EXPECT_EQ(IsFloat(c.k), c.flt);
    EXPECT_EQ(IsBitString(c.k), c.bitstr);
    EXPECT_EQ(IsNumeric(c.k), c.numeric);
  }
}

TEST(Kind, WidensExactlyTheListedPairs) {
  const std::pair<Kind, Kind> pairs[] = {{Kind::REAL, Kind::LREAL},  {Kind::WORD, Kind::DWORD},
                                         {Kind::INT, Kind::DINT},    {Kind::INT, Kind::REAL},
                                         {Kind::INT, Kind::LREAL},   {Kind::DINT, Kind::LREAL},
                                         {Kind::UDINT, Kind::LREAL}, {Kind::UDINT, Kind::ULINT}};
  int widening = 0;
  // Checks every ordered pair of the kKindCount values, 144 in all. The diagonal must widen, each
  // listed pair must widen, and nothing else may.
  for (int a = 0; a < kKindCount; ++a) {
    for (int b = 0; b < kKindCount; ++b) {
      Kind ka = static_cast<Kind>(a), kb = static_cast<Kind>(b);
      bool listed = a == b;
      for (auto [f, t] : pairs) listed = listed || (f == ka && t == kb);
      EXPECT_EQ(Widens(ka, kb), listed) << String(ka) << " -> " << String(kb);
      if (a != b && Widens(ka, kb)) ++widening;
    }
  }
  EXPECT_EQ(widening, 8);
}

TEST(Kind, Common) {
  struct Case {
    Kind a, b;
    std::optional<Kind> want;
  };
  // Both argument orders must agree. DINT with REAL gives none because DINT widens only to LREAL.
  // INT with UDINT gives none because no listed pair joins them in either direction.
  const Case cases[] = {
      {Kind::INT, Kind::LREAL, Kind::LREAL},   {Kind::LREAL, Kind::INT, Kind::LREAL},
      {Kind::DINT, Kind::REAL, std::nullopt},  {Kind::WORD, Kind::DWORD, Kind::DWORD},
      {Kind::UDINT, Kind::DINT, std::nullopt}, {Kind::TIME, Kind::TIME, Kind::TIME},
      {Kind::INT, Kind::UDINT, std::nullopt},  {Kind::TIME, Kind::DINT, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Common(c.a, c.b), c.want) << String(c.a) << ", " << String(c.b);
  }
}

TEST(Kind, RangeAndFits) {
  struct Case {
    Kind k;
    int64_t lo, hi;
  };
  const Case cases[] = {
      {Kind::INT, -32768, 32767},     {Kind::DINT, -2147483648LL, 2147483647LL},
      {Kind::UDINT, 0, 4294967295LL}, {Kind::ULINT, 0, kMax},
      {Kind::WORD, 0, 65535},         {Kind::DWORD, 0, 4294967295LL},
      {Kind::TIME, kMin, kMax},       {Kind::INVALID, kMin, kMax},
      {Kind::REAL, kMin, kMax},       {Kind::BOOL, kMin, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(String(c.k));
    EXPECT_EQ(Range(c.k).Lo, c.lo);
    EXPECT_EQ(Range(c.k).Hi, c.hi);
    EXPECT_TRUE(Fits(c.k, c.lo));
    EXPECT_TRUE(Fits(c.k, c.hi));
    // The probes one past each bound are skipped at the int64 extremes, where c.lo - 1 or c.hi + 1
    // would overflow.
    if (c.lo != kMin) {
      EXPECT_FALSE(Fits(c.k, c.lo - 1));
    }
    if (c.hi != kMax) {
      EXPECT_FALSE(Fits(c.k, c.hi + 1));
    }
  }
  // Range(ULINT) starts at 0, so the negative cell fails even though, read unsigned, it is the
  // largest ULINT.
  EXPECT_FALSE(Fits(Kind::ULINT, -1));  // 2^64-1 as a cell
}

TEST(Arith, Wrap) {
  struct Case {
    Kind k;
    int64_t v, want;
  };
  // The rows expect the low Bits(k) bits, read signed or unsigned by kind. INT 65541 keeps 5, INT
  // 32768 becomes -32768 and WORD -1 becomes 65535, while the 64-bit kinds and LREAL (Bits 0) come
  // back unchanged.
  const Case cases[] = {
      {Kind::INT, 32768, -32768},
      {Kind::INT, 32767, 32767},
      {Kind::INT, -32769, 32767},
      {Kind::INT, 65536 + 5, 5},
      {Kind::DINT, 2147483648LL, -2147483648LL},
      {Kind::WORD, -1, 65535},
      {Kind::WORD, 65536, 0},
      {Kind::UDINT, -1, 4294967295LL},
      {Kind::DWORD, 4294967296LL + 7, 7},
      {Kind::ULINT, -1, -1},
      {Kind::TIME, kMin, kMin},
      {Kind::TIME, kMax, kMax},
      {Kind::LREAL, 1LL << 40, 1LL << 40},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Wrap(c.k, c.v), c.want) << String(c.k) << " " << c.v;
    EXPECT_EQ(Cut(CutOf(c.k), c.v), c.want) << String(c.k) << " " << c.v;
  }
}

TEST(Arith, FloatToInt) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Kind k;
    double x;
    int64_t want;
  };
  // Rows pin rounding half away from zero (0.5 to 1, -2.5 to -3) and INT 40000 wrapping to 40000 -
  // 65536 = -25536. They also pin UDINT and TIME saturating at their ends, and negative inputs
  // giving 0 for the unsigned kinds.
  const Case cases[] = {
      {Kind::DINT, 2.5, 3},
      {Kind::DINT, -2.5, -3},
      {Kind::DINT, 0.49, 0},
      {Kind::DINT, 0.5, 1},  // half away from zero, not to even
      {Kind::DINT, 1.5, 2},
      {Kind::ULINT, -3.0, 0},
      {Kind::ULINT, 0.4, 0},
      {Kind::ULINT, 1e30, -1},
      {Kind::ULINT, 18446744073709551616.0, -1},
      {Kind::ULINT, 9223372036854775808.0, kMin},  // 2^63: bit pattern of the unsigned value
      {Kind::INT, 40000.0, -25536},
      {Kind::INT, 1e30, -1},
      {Kind::INT, 1e19, -1},
      {Kind::UDINT, 1e19, 4294967295LL},
      {Kind::UDINT, -1e19, 0},
      {Kind::DINT, -1e30, 0},
      {Kind::TIME, 1e30, kMax},
      {Kind::TIME, -1e30, kMin},
      {Kind::TIME, 9.2e18, kMax},
      {Kind::TIME, 9.19e18, 9190000000000000000LL},
      {Kind::TIME, inf, kMax},
      {Kind::TIME, -inf, kMin},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FloatToInt(c.k, c.x), c.want) << String(c.k) << " " << c.x;
  }
  // NaN must give 0 for every kind index, including INVALID and the non-numeric kinds.
  for (int k = 0; k < kKindCount; ++k) {
    EXPECT_EQ(FloatToInt(static_cast<Kind>(k), nan), 0) << k;
  }
}

TEST(Arith, IntToFloatAndRounding) {
  // A ULINT cell of -1 converts as the unsigned 2^64-1, while a DINT -1 stays signed.
  EXPECT_EQ(IntToFloat(Kind::ULINT, -1), 18446744073709551615.0);
  EXPECT_EQ(IntToFloat(Kind::DINT, -1), -1.0);
  EXPECT_EQ(IntToFloat(Kind::TIME, kMin), -9223372036854775808.0);
  EXPECT_EQ(RoundReal(0.1), static_cast<double>(0.1f));
  EXPECT_EQ(Normalize(Kind::REAL, 0.1), static_cast<double>(0.1f));
  EXPECT_EQ(Normalize(Kind::LREAL, 0.1), 0.1);
  // A REAL target rounds the double once more, not the integer directly.
  EXPECT_EQ(Normalize(Kind::REAL, IntToFloat(Kind::DINT, 16777217)), 16777216.0);
}

TEST(Arith, Operators) {
  // Add, Sub and Mul wrap on the full 64-bit cell in two's complement, so narrower kinds apply
  // Wrap afterwards. CmpUnsigned reads -1 as the largest value.
  EXPECT_EQ(Wrap(Kind::INT, Add(32767, 1)), -32768);
  EXPECT_EQ(Wrap(Kind::UDINT, Sub(0, 1)), 4294967295LL);
  EXPECT_EQ(Sub(0, 1), -1);  // ULINT: all ones
  EXPECT_EQ(CmpUnsigned(-1, 1), 1);
  EXPECT_EQ(CmpUnsigned(1, 1), 0);
  EXPECT_EQ(Add(kMax, 1), kMin);
  EXPECT_EQ(Mul(kMax, 2), -2);
  EXPECT_EQ(Neg(kMin), kMin);
  EXPECT_EQ(Div(kMin, -1), kMin);
  EXPECT_EQ(Mod(kMin, -1), 0);
  // Div truncates toward zero and Mod takes the sign of the dividend: -7/2 is -3 remainder -1, and
  // 7 mod -2 is 1. kMin / -1 wraps to kMin with remainder 0.
  EXPECT_EQ(Div(-7, 2), -3);
  EXPECT_EQ(Mod(-7, 2), -1);
  EXPECT_EQ(Mod(7, -2), 1);
  EXPECT_EQ(DivKind(Kind::INT, -32768, -1), -32768);
  // DivKind reads ULINT cells unsigned: -2 is 2^64-2, which halved is 2^63-1.
  EXPECT_EQ(DivKind(Kind::ULINT, -2, 2), kMax);
  EXPECT_EQ(ModKind(Kind::ULINT, -1, 10), 5);  // 18446744073709551615 % 10
  // Shifts keep Bits(k) bits, so 0x8001 << 1 = 0x10002 keeps 0x0002. A count at or past the width,
  // or a negative count, gives 0.
  EXPECT_EQ(Shl(Kind::WORD, 0x8001, 1), 0x0002);
  EXPECT_EQ(Shr(Kind::DWORD, 0x80000000LL, 31), 1);
  EXPECT_EQ(Shl(Kind::WORD, 1, 16), 0);
  EXPECT_EQ(Shl(Kind::WORD, 1, -1), 0);
  EXPECT_EQ(Shr(Kind::DWORD, 1, 32), 0);
  EXPECT_EQ(Shl(Kind::DWORD, 0xFFFFFFFFLL, 4), 0xFFFFFFF0LL);
}

TEST(Arith, FloatMinMax) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // FMin and FMax order -0 below +0 in either argument order, and a NaN operand makes the result
  // NaN.
  EXPECT_TRUE(std::signbit(FMin(-0.0, 0.0)));
  EXPECT_TRUE(std::signbit(FMin(0.0, -0.0)));
  EXPECT_FALSE(std::signbit(FMax(-0.0, 0.0)));
  EXPECT_FALSE(std::signbit(FMax(0.0, -0.0)));
  EXPECT_TRUE(std::isnan(FMin(nan, 1)));
  EXPECT_TRUE(std::isnan(FMax(1, nan)));
  EXPECT_EQ(FMin(1, 2), 1);
  EXPECT_EQ(FMax(1, 2), 2);
}

TEST(Fold, IgnoreCase) {
  struct Case {
    const char* a;
    const char* b;
    bool eq;
  };
  // ASCII letters fold by case, and two non-ASCII signs fold onto ASCII letters. Other non-ASCII
  // letters must match exactly. FoldKey equality and FoldHash must agree with EqualFold on every
  // row.
  const Case cases[] = {
      {"bReady", "bready", true},   {"BREADY", "bReady", true},
      {"bReady", "bReadyX", false}, {"\u212Aey", "key", true},  // KELVIN SIGN folds onto k
      {"pa\u017F", "PAS", true},                                // LONG S folds onto s
      {"\u00e9", "\u00c9", false},  // other non-ASCII letters compare exactly
      {"a_1", "A_1", true},         {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.eq) << c.a << " / " << c.b;
    EXPECT_EQ(FoldKey(c.a) == FoldKey(c.b), c.eq) << c.a << " / " << c.b;
    if (c.eq) EXPECT_EQ(FoldHash(c.a), FoldHash(c.b)) << c.a << " / " << c.b;
  }
  EXPECT_EQ(UpperASCII("abc_Z9\u00e9"), "ABC_Z9\u00e9");
}

}  // namespace
}  // namespace norv::iec
