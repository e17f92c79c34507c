/*
 * Tests the name and literal helpers directly, and the I/O list's number and CSV field formatting.
 * It then uses the catalog fixture's line A to check binding names, variable types, comm names,
 * I/O lists, PLC component indices and the common interface against concrete expected values. The
 * Lines fixture builds the catalog and the line once per test in SetUp. A failed build stops the
 * test before any lookup.
 */
#include "stexport/program.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "stexport/fixture_testing.h"
#include "stexport/iolist.h"

namespace norv::stexport {
namespace {

// "Förder1" and the euro sign show that a multi-byte character becomes one underscore. The last
// case shows that quotes, semicolons, comment delimiters and newlines cannot survive in a name.
// "1A" confirms that a leading digit is kept.
TEST(Program, Ident) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ST-2.a", "ST_2_a"},
      {"__x__", "x"},
      {"-A-", "A"},
      {"ST1", "ST1"},
      {"Förder1", "F_rder1"},
      {"a\xe2\x82\xac"
       "b",
       "a_b"},
      {"1A", "1A"},
      {"---", ""},
      {"", ""},
      {"a  b", "a_b"},
      {"a\"; (* x *)\n", "a_x"},
  };
  for (const Case& c : cases) EXPECT_EQ(Ident(c.in), c.want) << c.in;
}

// These cases cover truncation toward zero for TIME, the ".0" suffix for reals, and exact type
// comparison: "real" in lower case falls to the integer path. They also cover the IntegerText
// range edges. 18446744073709551615.0 rounds to 2^64 as a double, so the text ends in 616. -2^63
// is the lowest value still cast through int64, while 1e19 and infinity take the FormatFixed path.
TEST(Program, Literal) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string typ;
    bool is_bool;
    double v;
    std::string want;
  } cases[] = {
      {"BOOL", false, 1, "TRUE"},
      {"BOOL", false, 0, "FALSE"},
      {"INT", true, 2, "TRUE"},
      {"TIME", false, 2500, "T#2500MS"},
      {"TIME", false, 2500.9, "T#2500MS"},
      {"TIME", false, -1.5, "T#-1MS"},
      {"INT", false, 3, "3"},
      {"DINT", false, -0.0, "0"},
      {"INT", false, 2.5, "2.5"},
      {"", false, 7, "7"},
      {"REAL", false, 0.5, "0.5"},
      {"REAL", false, 500, "500.0"},
      {"LREAL", false, 20261008, "2.0261008e+07"},
      {"REAL", false, 1234567.5, "1.2345675e+06"},
      {"REAL", false, 0.00001, "1e-05"},
      {"REAL", false, -0.0, "-0.0"},
      {"real", false, 500, "500"},
      {"WORD", false, 255, "WORD#255"},
      {"DWORD", false, 65536.7, "DWORD#65536"},
      {"UDINT", false, 1e20, "100000000000000000000"},
      {"ULINT", false, 18446744073709551615.0, "18446744073709551616"},
      {"LINT", false, -9223372036854775808.0, "-9223372036854775808"},
      {"TIME", false, 1e19, "T#10000000000000000000MS"},
      {"LINT", false, inf, "+Inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Literal(c.typ, c.is_bool, c.v), c.want) << c.typ << " " << c.v;
  }
}

// These expectations require plain decimal text without exponents: 1e21 is written out in full and
// 1e-7 in fixed notation. Negative zero keeps its sign.
TEST(IOList, Num) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {{150, "150"},
               {2.5, "2.5"},
               {0.1, "0.1"},
               {1e6, "1000000"},
               {1e21, "1000000000000000000000"},
               {-0.0, "-0"},
               {1999.9, "1999.9"},
               {1e-7, "0.0000001"}};
  for (const Case& c : cases) EXPECT_EQ(Num(c.v), c.want) << c.v;
}

// Fields are quoted when they contain a comma, a quote, CR or LF, when they start with whitespace
// (including non-breaking and ideographic spaces), or when they are exactly "\.". Quotes inside
// are doubled. A leading zero-width space, a trailing space and a leading "=" stay unquoted.
TEST(IOList, CSVField) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a\rb", "\"a\rb\""},
      {"a\nb", "\"a\nb\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\xc2\xa0nbsp", "\"\xc2\xa0nbsp\""},
      {"\xe3\x80\x80wide", "\"\xe3\x80\x80wide\""},
      {"\xe2\x80\x8b zero width is no space", "\xe2\x80\x8b zero width is no space"},
      {"trail ", "trail "},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"=L1-ST1", "=L1-ST1"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendCSVField(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

class Lines : public ::testing::Test {
 protected:
  void SetUp() override {
    cat_ = testing::TestCatalog();
    a_ = testing::BuildLine(cat_, testing::kLineA);
    ASSERT_NE(a_, nullptr);
  }
  // Looks up a component of line A by its instance ID.
  const layout::Comp& Comp(std::string_view id) { return a_->Comps[a_->Index(id)]; }

  catalog::Catalog cat_;
  std::shared_ptr<const layout::Built> a_;
};

// Both IOName branches are covered. Designated bindings use the tag, and CV1's reset binding
// resolves to the panel reset button's name; undesignated ones use the path form. "STREQ" shows
// that VarType matches names regardless of case.
TEST_F(Lines, IONameAndVarType) {
  EXPECT_EQ(IOName(Comp("CV1"), "bInEye"), "L1_CV1_BG1");
  EXPECT_EQ(IOName(Comp("CV1"), "bReset"), "L1_CP1_SJ1");
  EXPECT_EQ(IOName(Comp("SRT1"), "abPush[1]"), "L1_SRT1_MB2");
  EXPECT_EQ(IOName(Comp("SRT1"), "bStopper"), "SRT1_bStopper");
  EXPECT_EQ(IOName(Comp("SNK1"), "stIn.bReq"), "SNK1_stIn_bReq");
  EXPECT_EQ(IOName(Comp("SRT1"), "astDropOut[1].bReq"), "SRT1_astDropOut_1_bReq");
  EXPECT_EQ(VarType(Comp("SRT1"), "STREQ"), "ST_WcsRequest_V1");
  EXPECT_EQ(VarType(Comp("SRT1"), "abPush"), "ARRAY[0..1] OF BOOL");
  EXPECT_EQ(VarType(Comp("SRT1"), "nScanId"), "DINT");
  EXPECT_EQ(VarType(Comp("SRT1"), "nothing"), "");
  EXPECT_EQ(VarType(Comp("DR1"), "bOpen"), "BOOL");  // animated: its block is the external one
  ASSERT_EQ(a_->Comm.size(), 1u);
  EXPECT_EQ(CommVar(*a_, a_->Comm[0], "Req"), "L1_WCS1_SRT1_Req");
}

TEST_F(Lines, IOVarsAndCommon) {
  auto vars = IOVars(Comp("SNK1"));
  std::vector<std::string> got;
  for (const IOVar& v : vars) got.push_back(v.name + (v.input ? " in " : " out ") + v.typ);
  // The blade shares the surface's binding: one variable.
  EXPECT_EQ(got, (std::vector<std::string>{"SNK1_bEye in BOOL", "SNK1_bReset in BOOL",
                                           "SNK1_bMotor out BOOL", "SNK1_bTake out BOOL"}));
  EXPECT_EQ(PLCComps(*a_), (std::vector<int>{0, 1, 2, 3}));

  auto common = LineCommon(*a_);
  ASSERT_TRUE(common);
  EXPECT_EQ(common->inVar, "stCommonL1");
  EXPECT_EQ(common->inType, "ST_CommonIn_V1");
  EXPECT_EQ(common->members, (std::vector<std::string>{"bClk1Hz", "bClk2Hz", "bReset", "bStart",
                                                       "bStop", "bEStopOk", "nMode"}));
  // Only three of the four PLC components have a common section. Each out path uses its own
  // package's output variable name, such as stStatus or stCommonOut.
  EXPECT_EQ(common->outs,
            (std::vector<std::string>{"fbCV1.stStatus.bFault", "fbSRT1.stCommonOut.bFault",
                                      "fbCV2.stStatus.bFault"}));
}

}  // namespace
}  // namespace norv::stexport
