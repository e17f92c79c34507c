/*
 * Tests the formula parser and evaluator through Calc, which runs Parse and then Eval and turns a
 * failure at either stage into one error string. Each case can then compare a single number or a
 * single exact message. The tests cover precedence and number syntax, the exact error texts with
 * their byte offsets, the length and nesting limits, float edge cases, and name lookup through
 * MapEnv.
 */
#include "formula/formula.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace norv::formula {
namespace {

// Parse then Eval without an environment; gives the number or the error text.
struct Outcome {
  bool ok;
  double value;
  std::string error;
};
// A parse error returns before Eval runs. On either failure value is 0 and error holds the
// message; on success error is empty.
Outcome Calc(std::string_view text, const Env& env = Env()) {
  auto e = Parse(text);
  if (!e) return {false, 0, e.error().Message()};
  auto v = e->Eval(env);
  if (!v) return {false, 0, v.error().Message()};
  return {true, *v, ""};
}

// Each want is compared with exact double equality. Rounding goes half away from zero (2.5 to 3,
// -2.5 to -3), yet 0.49999999999999994 gives 0. Tiny literals such as 1e-400 and the long run of
// zeros underflow to 0 instead of failing.
TEST(Formula, EvaluatesArithmetic) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"2+3*4", 14},
      {"10-4-3", 3},
      {"8/4/2", 1},
      {"-2*3", -6},
      {"2*-3", -6},
      {"2--3", 5},
      {"+5", 5},
      {"round(2.5)", 3},
      {"round(-2.5)", -3},
      {"round(0.49999999999999994)", 0},
      {"min(3, 1, 2)", 1},
      {"max(3, 7, 2)", 7},
      {"floor(-1.5) + ceil(1.2)", 0},
      {"abs(-4)", 4},
      {"sqrt(16)", 4},
      {"cos(0) + sin(0)", 1},
      {"PI", 3.141592653589793},
      {"1e-400", 0},
      {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00001",
       0},
      {"1.", 1},
      {".5", 0.5},
      {"2.5E+2", 250},
      {"1/(1e308*10)", 0},  // an intermediate infinity is allowed
      {" \t1 + 1\t", 2},
  };
  // ASSERT stops at the first failing case, so the value comparison below never reads the 0 of a
  // failed Outcome.
  for (const Case& c : cases) {
    Outcome o = Calc(c.text);
    ASSERT_TRUE(o.ok) << c.text << ": " << o.error;
    EXPECT_EQ(o.value, c.want) << c.text;
  }
}

// Each message begins with the formula quoted with C escapes: a newline shows as \n and byte 0xFF
// as \xff. The too-long message is the one that omits the text. Offsets count bytes from the
// start, so in "1 2" the 2 is at offset 2. In these cases the "(formulas allow only arithmetic)"
// hint appears exactly where an operand was expected. 1e400 overflows to a bad number, while
// 1e-400 underflows to 0.
TEST(Formula, ReportsErrorsWithExactTexts) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"max(4)", "formula \"max(4)\": max: wrong number of arguments (1)"},
      {"abs(1, 2)", "formula \"abs(1, 2)\": abs: wrong number of arguments (2)"},
      {"min()", "formula \"min()\": unexpected \")\" at offset 4 (formulas allow only arithmetic)"},
      {"floor", "formula \"floor\": function \"floor\" used without arguments"},
      {"Floor(2)",
       "formula \"Floor(2)\": unknown function \"Floor\" (allowed: min max floor ceil round abs "
       "sqrt sin cos)"},
      {"pi", "formula \"pi\": unknown name \"pi\""},
      {"1/0", "formula \"1/0\": division by zero"},
      {"1/(0*-1)", "formula \"1/(0*-1)\": division by zero"},
      {"sqrt(-1)", "formula \"sqrt(-1)\": sqrt of a negative number"},
      {"1e308*10", "formula \"1e308*10\": result is not finite"},
      {"1e400", "formula \"1e400\": bad number \"1e400\""},
      {"1.2.3", "formula \"1.2.3\": bad number \"1.2.3\""},
      {".", "formula \".\": bad number \".\""},
      {"1e", "formula \"1e\": unexpected \"e\" at offset 1"},
      {"1e+", "formula \"1e+\": unexpected \"e\" at offset 1"},
      {"1 2", "formula \"1 2\": unexpected \"2\" at offset 2"},
      {"a b", "formula \"a b\": unexpected \"b\" at offset 2"},
      {"(1))", "formula \"(1))\": unexpected \")\" at offset 3"},
      {"2^3", "formula \"2^3\": unexpected \"^\" at offset 1"},
      {"1\n+2", "formula \"1\\n+2\": unexpected \"\\n\" at offset 1"},
      {"", "formula \"\": unexpected end of formula"},
      {"  ", "formula \"  \": unexpected end of formula"},
      {"1 +", "formula \"1 +\": unexpected end of formula"},
      {"(1", "formula \"(1\": expected ')'"},
      {"min(1 2)", "formula \"min(1 2)\": expected ')' after arguments of min"},
      {"*3", "formula \"*3\": unexpected \"*\" at offset 0 (formulas allow only arithmetic)"},
      // A stray byte shows as the character of that code: 0xC3 is U+00C3.
      {"1+\xC3\xA9",
       "formula \"1+\xC3\xA9\": unexpected \"\xC3\x83\" at offset 2 (formulas "
       "allow only arithmetic)"},
      {"1+\xFF",
       "formula \"1+\\xff\": unexpected \"\xC3\xBF\" at offset 2 (formulas "
       "allow only arithmetic)"},
      {std::string(513, '1'), "formula too long (513 > 512 bytes)"},
  };
  // EXPECT rather than ASSERT lets every case report, not just the first failure.
  for (const Case& c : cases) {
    Outcome o = Calc(c.text);
    EXPECT_FALSE(o.ok) << c.text;
    EXPECT_EQ(o.error, c.want) << c.text;
  }
}

// long_ok is exactly 512 bytes, one under the 513-byte failure above. Up to 63 parentheses parse,
// and 64 reach the nesting limit.
TEST(Formula, LimitsLengthAndNesting) {
  std::string long_ok = "1" + std::string(511, ' ');
  EXPECT_TRUE(Calc(long_ok).ok);
  auto nested = [](int n) { return std::string(n, '(') + "1" + std::string(n, ')'); };
  EXPECT_TRUE(Calc(nested(63)).ok);
  Outcome o = Calc(nested(64));
  EXPECT_EQ(o.error, "formula \"" + nested(64) + "\": nesting too deep");
  // Signs open no level; a long chain of signs and flat operators parses.
  EXPECT_EQ(Calc(std::string(300, '-') + "1").value, 1);
  EXPECT_TRUE(Calc("1+2*3-4/5+6*7-8").ok);
}

TEST(Formula, FloatEdgeCases) {
  // 0*-1 is -0.0, and sqrt(-0.0) is -0.0, so sqrt accepts it as not negative and the sign bit
  // survives.
  Outcome z = Calc("sqrt(0*-1)");
  ASSERT_TRUE(z.ok);
  EXPECT_TRUE(std::signbit(z.value));
  // min/max keep the earlier value on ties and never take a NaN.
  Env env = MapEnv({{"nan", std::nan("")}, {"one", 1}});
  EXPECT_EQ(Calc("min(one, nan)", env).value, 1);
  EXPECT_EQ(Calc("max(one, nan)", env).value, 1);
  // Order matters: with the NaN first, the result is not finite.
  EXPECT_EQ(Calc("min(nan, one)", env).error, "formula \"min(nan, one)\": result is not finite");
  // A NaN divisor divides, and the result fails the finite check.
  EXPECT_EQ(Calc("1/nan", env).error, "formula \"1/nan\": result is not finite");
}

TEST(Formula, NamesAndEnvironment) {
  // Names lists a once and leaves out PI. The function name min is not listed. Sorting by bytes
  // puts a before b, whatever their order in the text.
  auto e = Parse("b + a*a + PI + min(c, 1)");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Names(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(Parse("2")->Names().empty());

  // The entry named PI does not override the built-in constant: Calc("PI", env) still gives the
  // built-in value, not 3.
  Env env = MapEnv({{"length", 2000}, {"PI", 3}});
  EXPECT_EQ(Calc("length / 2", env).value, 1000);
  EXPECT_EQ(Calc("Length / 2", env).error, "formula \"Length / 2\": unknown name \"Length\"");
  EXPECT_EQ(Calc("PI", env).value, 3.141592653589793);
  // The first error in evaluation order wins.
  EXPECT_EQ(Calc("x + 1/0", env).error, "formula \"x + 1/0\": unknown name \"x\"");
  EXPECT_EQ(Calc("1/0 + x", env).error, "formula \"1/0 + x\": division by zero");
  EXPECT_EQ(Calc("a", MapEnv(nullptr)).error, "formula \"a\": unknown name \"a\"");
}

}  // namespace
}  // namespace norv::formula
