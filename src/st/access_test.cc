/*
 * Tests path resolution, scalar access, formatting, layout checks, copying and row listing on
 * hand-built types. The fixture declares FB_Acc with an enum, a struct output, an array of
 * structs, TON and TP instances, a 3x4 INT matrix, a constant and a temp, and each trailing
 * comment there gives the cells that variable occupies. LookupResolves and LookupErrors pin exact
 * cells and error texts. ReadWriteScalars and Format build their own scalar FBs and check
 * conversions and display texts. The Rows tests check order, sections, per-array and global
 * limits, and that subtrees yielding no rows are skipped.
 */
#include "st/access.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "iec/arith.h"
#include "st/exec.h"
#include "st/handbuilt_testing.h"

namespace norv::st {
namespace {

using iec::Kind;
using testing::HandBuilt;

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // DONE has the value 5, so 5 formats by name while 7 has no member and prints as E_ConvStep#7.
    step_ = hb_.Enum("E_ConvStep", {{"IDLE", 0}, {"RUN", 1}, {"DONE", 5}});
    hs_ = hb_.Struct("ST_HandshakeDown_V3", {{"bReq", hb_.Elem(Kind::BOOL)},
                                             {"nLoadId", hb_.Elem(Kind::DINT)},
                                             {"sName", hb_.Elem(Kind::STRING)}});
    lane_ = hb_.Struct("ST_Lane", {{"bReq", hb_.Elem(Kind::BOOL)}, {"rPos", hb_.Elem(Kind::REAL)}});
    ton_ = hb_.Builtin("TON");
    tp_ = hb_.Builtin("TP");
    fb_ = hb_.FB("FB_Acc");
    // Cells are assigned in declaration order for each class; the Lookup cases below assert
    // exactly these numbers.
    hb_.AddVar(fb_, "eStep", Section::Var, step_);                         // I0
    hb_.AddVar(fb_, "stOut", Section::Output, hs_);                        // B0 I1 S0
    hb_.AddVar(fb_, "arLanes", Section::Var, hb_.Array(0, 2, lane_));      // B1-3 F0-2
    hb_.AddVar(fb_, "nCount", Section::Input, hb_.Elem(Kind::INT));        // I2
    hb_.AddVar(fb_, "tDelay", Section::Var, ton_->instType.get());         // B4-5 I3-4
    // Row-major 3x4 INT starting at I5, so m[i][j] is I(5 + 4i + j) and m[2,3] is I16.
    hb_.AddVar(fb_, "m", Section::Var,
               hb_.Array(0, 2, hb_.Array(0, 3, hb_.Elem(Kind::INT))));     // I5-16
    hb_.AddVar(fb_, "cMax", Section::Constant, hb_.Elem(Kind::DINT));      // I17
    // A temp resolves through Lookup but is never listed by Rows.
    hb_.AddVar(fb_, "tmp", Section::Temp, hb_.Elem(Kind::INT));            // I18
    hb_.AddVar(fb_, "tPulse", Section::Var, tp_->instType.get());          // B6-8 I19-20
    hb_.Finish(fb_);
  }

  // Records a failed lookup without stopping the test and returns an empty Ref, so callers need to
  // check Type before using it.
  Ref Must(const FBType* fb, std::string_view path) {
    auto r = fb->Lookup(path);
    EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error().Message());
    return r.value_or(Ref{});
  }

  HandBuilt hb_;
  const Type* step_;
  const Type* hs_;
  const Type* lane_;
  FBType* ton_;
  FBType* tp_;
  FBType* fb_;
};

TEST_F(AccessTest, LookupResolves) {
  struct Case {
    const char* path;
    std::string type;
    iec::Slot slot;  // for scalars, the class whose cell is checked
    int64_t cell;
    Section section;
  };
  // Names match regardless of case, and both index spellings and blanks around a leading '+' give
  // the same cell.
  const Case cases[] = {
      {"eStep", "E_ConvStep", iec::Slot::I, 0, Section::Var},
      {"ESTEP", "E_ConvStep", iec::Slot::I, 0, Section::Var},
      {"stOut.bReq", "BOOL", iec::Slot::B, 0, Section::Output},
      {"stout.NLOADID", "DINT", iec::Slot::I, 1, Section::Output},
      {"stOut.sName", "STRING[80]", iec::Slot::S, 0, Section::Output},
      {"arLanes[1].bReq", "BOOL", iec::Slot::B, 2, Section::Var},
      {"arLanes[2].rPos", "REAL", iec::Slot::F, 2, Section::Var},
      {"nCount", "INT", iec::Slot::I, 2, Section::Input},
      {"tDelay.PT", "TIME", iec::Slot::I, 3, Section::Var},
      {"tDelay.q", "BOOL", iec::Slot::B, 5, Section::Var},
      {"m[1,2]", "INT", iec::Slot::I, 11, Section::Var},
      {"m[1][2]", "INT", iec::Slot::I, 11, Section::Var},
      {"m[ +1 ][ 2 ]", "INT", iec::Slot::I, 11, Section::Var},
      {"m[2,3]", "INT", iec::Slot::I, 16, Section::Var},
      {"cMax", "DINT", iec::Slot::I, 17, Section::Constant},
      {"tmp", "INT", iec::Slot::I, 18, Section::Temp},
      {"tPulse.M", "BOOL", iec::Slot::B, 8, Section::Var},
      {"tPulse.ET", "TIME", iec::Slot::I, 20, Section::Var},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Ref r = Must(fb_, c.path);
    ASSERT_NE(r.Type, nullptr);
    EXPECT_EQ(r.Type->String(), c.type);
    EXPECT_EQ(r.Off.at(c.slot), c.cell);
    EXPECT_EQ(r.Section(), c.section);
    EXPECT_TRUE(r.ResolvedFor(*fb_));
    // ResolvedFor compares the FBType itself, so a path into the nested TON is still resolved for
    // FB_Acc and not for TON.
    EXPECT_FALSE(r.ResolvedFor(*ton_));
  }
  // Structured values resolve too, with their whole offset.
  Ref lane = Must(fb_, "arLanes[1]");
  EXPECT_EQ(lane.Type, lane_);
  EXPECT_EQ(lane.Off, (Size{2, 2, 1, 1}));
  Ref row = Must(fb_, "m[2]");
  EXPECT_EQ(row.Type->String(), "ARRAY[0..3] OF INT");
  EXPECT_EQ(row.Off.I, 13);
  EXPECT_EQ(Must(fb_, "tDelay").Type, ton_->instType.get());
  // The Ref keeps a pointer to the declared Var, which is the one found by a lowercase name.
  EXPECT_EQ(Must(fb_, "eStep").Var, fb_->Var("estep"));
}

TEST_F(AccessTest, LookupErrors) {
  struct Case {
    const char* path;
    const char* err;
  };
  // Errors found while splitting carry the "FB_Acc: path:" prefix, while errors from resolving
  // names carry only the path.
  const Case cases[] = {
      {"nope", "FB_Acc has no variable nope"},
      {"", "FB_Acc has no variable "},
      {".eStep", "FB_Acc has no variable "},
      {"arLanes[3]", "arLanes[3]: index 3 outside [0..2]"},
      {"m[-1]", "m[-1]: index -1 outside [0..2]"},
      {"arLanes[x]", "FB_Acc: arLanes[x]: index must be an integer constant"},
      {"arLanes[]", "FB_Acc: arLanes[]: index must be an integer constant"},
      {"m[1,]", "FB_Acc: m[1,]: index must be an integer constant"},
      {"m[+-1]", "FB_Acc: m[+-1]: index must be an integer constant"},
      {"m[1.5]", "FB_Acc: m[1.5]: missing ]"},  // split at "." first
      {"m[99999999999999999999]", "FB_Acc: m[99999999999999999999]: index must be an integer constant"},
      {"arLanes[1", "FB_Acc: arLanes[1: missing ]"},
      {"arLanes[1]x", "FB_Acc: arLanes[1]x: bad index syntax"},
      // Every segment is split before any name is resolved: the index error wins.
      {"nope.x[1", "FB_Acc: nope.x[1: missing ]"},
      {"nCount.bit", "nCount.bit: INT is not a struct"},
      {"nCount[0]", "nCount[0]: INT is not an array"},
      {"m[1][2][3]", "m[1][2][3]: INT is not an array"},
      {"stOut.bNope", "stOut.bNope: ST_HandshakeDown_V3 has no member bNope"},
      {"stOut..bReq", "stOut..bReq: ST_HandshakeDown_V3 has no member "},
      {"tDelay.XX", "tDelay.XX: TON has no variable XX"},
      {"arLanes.bReq", "arLanes.bReq: ARRAY[0..2] OF ST_Lane is not a struct"},
      {"stOut[0]", "stOut[0]: ST_HandshakeDown_V3 is not an array"},
  };
  for (const Case& c : cases) {
    auto r = fb_->Lookup(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

TEST_F(AccessTest, ReadWriteScalars) {
  FBType* fb = hb_.FB("FB_Scalars");
  const char* names[] = {"b", "n", "r", "l", "u", "t", "s", "e", "w", "d", "ud"};
  const Type* types[] = {hb_.Elem(Kind::BOOL),  hb_.Elem(Kind::INT),   hb_.Elem(Kind::REAL),
                         hb_.Elem(Kind::LREAL), hb_.Elem(Kind::ULINT), hb_.Elem(Kind::TIME),
                         hb_.Elem(Kind::STRING), step_,               hb_.Elem(Kind::WORD),
                         hb_.Elem(Kind::DWORD), hb_.Elem(Kind::UDINT)};
  for (int i = 0; i < 11; ++i) hb_.AddVar(fb, names[i], Section::Var, types[i]);
  hb_.AddVar(fb, "st", Section::Var, hs_);
  hb_.Finish(fb);
  Instance inst = NewInstance(*fb);
  Mem& m = inst.Mem;
  auto R = [&](const char* p) { return Must(fb, p); };

  struct NumCase {
    const char* path;
    double in;
    double back;  // Number() after SetNumber(in)
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // INT rounds half away from zero and wraps 40000 to 40000 - 65536 = -25536. Any nonzero value or
  // NaN makes BOOL TRUE, REAL keeps float precision and ULINT turns -5 into 0. The enum is a DINT,
  // so 1e10 - 2*2^32 = 1410065408, WORD turns -1 into 65535, and UDINT drops 2^32.
  const NumCase cases[] = {
      {"n", 2.5, 3},
      {"n", -2.5, -3},
      {"n", 40000, -25536},
      {"b", 0.0, 0},
      {"b", -0.1, 1},
      {"b", nan, 1},
      {"r", 0.1, static_cast<double>(0.1f)},
      {"l", 0.1, 0.1},
      {"u", -5, 0},
      {"u", 1e19, 1e19},
      {"t", 1000, 1000},
      {"e", 3.4, 3},
      {"e", 1e10, 1410065408},  // wrapped as DINT
      {"w", -1, 65535},
      {"ud", 4294967296.0 + 7, 7},
  };
  for (const NumCase& c : cases) {
    ASSERT_TRUE(m.SetNumber(R(c.path), c.in).has_value()) << c.path;
    EXPECT_EQ(m.Number(R(c.path)), c.back) << c.path << " " << c.in;
  }
  // STRING and structure refs are refused with the type text, and Number on a STRING returns 0
  // rather than failing.
  EXPECT_EQ(m.SetNumber(R("s"), 1).error().Message(), "cannot write a number into STRING[80]");
  EXPECT_EQ(m.SetNumber(R("st"), 1).error().Message(),
            "cannot write a number into ST_HandshakeDown_V3");
  EXPECT_EQ(m.Number(R("s")), 0);

  // SetInt wraps the int64 bits for the kind: INT64_MIN as ULINT reads back as 2^63, and an enum
  // given 2^32 + 5 keeps 5.
  m.SetInt(R("u"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(m.Number(R("u")), 9.223372036854775808e18);
  m.SetInt(R("n"), 32768);
  EXPECT_EQ(m.Int(R("n")), -32768);
  m.SetInt(R("e"), (int64_t{1} << 32) + 5);
  EXPECT_EQ(m.Int(R("e")), 5);
  m.SetInt(R("w"), -1);
  EXPECT_EQ(m.Int(R("w")), 65535);
  m.SetFloat(R("r"), 0.1);
  EXPECT_EQ(m.Float(R("r")), static_cast<double>(0.1f));
  m.SetFloat(R("l"), 0.1);
  EXPECT_EQ(m.Float(R("l")), 0.1);
  m.SetBool(R("b"), true);
  EXPECT_TRUE(m.Bool(R("b")));
  EXPECT_EQ(m.Number(R("b")), 1);
}

TEST_F(AccessTest, Format) {
  FBType* fb = hb_.FB("FB_Fmt");
  const char* names[] = {"b", "n", "r", "l", "u", "t", "s", "e", "w", "d"};
  const Type* types[] = {hb_.Elem(Kind::BOOL),  hb_.Elem(Kind::INT),   hb_.Elem(Kind::REAL),
                         hb_.Elem(Kind::LREAL), hb_.Elem(Kind::ULINT), hb_.Elem(Kind::TIME),
                         hb_.Elem(Kind::STRING), step_,               hb_.Elem(Kind::WORD),
                         hb_.Elem(Kind::DWORD)};
  for (int i = 0; i < 10; ++i) hb_.AddVar(fb, names[i], Section::Var, types[i]);
  hb_.Finish(fb);
  Instance inst = NewInstance(*fb);
  Mem& m = inst.Mem;
  auto R = [&](const char* p) { return Must(fb, p); };

  // Defaults first.
  EXPECT_EQ(Format(m, R("b")), "FALSE");
  EXPECT_EQ(Format(m, R("s")), "\"\"");
  EXPECT_EQ(Format(m, R("t")), "T#0ms");
  EXPECT_EQ(Format(m, R("e")), "E_ConvStep.IDLE");
  EXPECT_EQ(Format(m, R("l")), "0.0");

  struct Case {
    const char* path;
    std::function<void()> set;
    const char* want;
  };
  // Cases run in order against the same memory; each one sets a value and then formats it.
  const Case cases[] = {
      {"b", [&] { m.SetBool(R("b"), true); }, "TRUE"},
      {"n", [&] { m.SetInt(R("n"), -5); }, "-5"},
      {"u", [&] { m.SetInt(R("u"), -1); }, "18446744073709551615"},
      {"t", [&] { m.SetInt(R("t"), 90000); }, "T#1m30s"},
      {"l", [&] { m.SetFloat(R("l"), 3); }, "3.0"},
      {"l", [&] { m.SetFloat(R("l"), 1e6); }, "1.0e+06"},
      {"r", [&] { m.SetFloat(R("r"), 0.1); }, "0.1"},
      {"r", [&] { m.SetFloat(R("r"), 0.5); }, "0.5"},
      {"w", [&] { m.SetInt(R("w"), 255); }, "16#00FF"},
      {"w", [&] { m.SetInt(R("w"), 0xABCD); }, "16#ABCD"},
      {"d", [&] { m.SetInt(R("d"), 255); }, "16#000000FF"},
      {"e", [&] { m.SetInt(R("e"), 5); }, "E_ConvStep.DONE"},
      {"e", [&] { m.SetInt(R("e"), 7); }, "E_ConvStep#7"},
      {"s", [&] { m.S[R("s").Off.S] = "say \"hi\"\\"; }, "\"say \\\"hi\\\"\\\\\""},
      {"s", [&] { m.S[R("s").Off.S] = "\a\b\f\n\r\t\v\x01\x7f"; },
       "\"\\a\\b\\f\\n\\r\\t\\v\\x01\\x7f\""},
      {"s", [&] { m.S[R("s").Off.S] = "\xff\xc3(caf\xc3\xa9 \xc2\x85'"; },
       "\"\\xff\\xc3(caf\xc3\xa9 \\u0085'\""},
  };
  for (const Case& c : cases) {
    c.set();
    EXPECT_EQ(Format(m, R(c.path)), c.want) << c.path;
  }
}

TEST_F(AccessTest, SameLayoutAndCopyValue) {
  // The same structure declared in another unit, spelled in another case.
  const Type* other = hb_.Struct("st_handshakedown_v3", {{"bReq", hb_.Elem(Kind::BOOL)},
                                                         {"nLoadId", hb_.Elem(Kind::DINT)},
                                                         {"sName", hb_.Elem(Kind::STRING)}});
  const Type* smaller = hb_.Struct("ST_HandshakeDown_V3", {{"bReq", hb_.Elem(Kind::BOOL)}});
  FBType* fb2 = hb_.FB("FB_Other");
  hb_.AddVar(fb2, "x", Section::Var, hb_.Elem(Kind::DINT));
  hb_.AddVar(fb2, "stIn", Section::Input, other);
  hb_.AddVar(fb2, "stSmall", Section::Input, smaller);
  hb_.AddVar(fb2, "arA", Section::Var, hb_.Array(0, 1, other));
  hb_.AddVar(fb2, "arB", Section::Var, hb_.Array(0, 1, hs_));
  hb_.AddVar(fb2, "n", Section::Var, hb_.Elem(Kind::INT));
  hb_.AddVar(fb2, "d", Section::Var, hb_.Elem(Kind::DINT));
  hb_.Finish(fb2);

  Ref out = Must(fb_, "stOut");
  Ref in = Must(fb2, "stIn");
  EXPECT_TRUE(SameLayout(out, in));
  EXPECT_TRUE(SameLayout(in, out));
  // Same name but a smaller Size, so the layouts differ.
  EXPECT_FALSE(SameLayout(out, Must(fb2, "stSmall")));
  // Arrays of structures go through sameType and not through the name comparison, so arrays of
  // equally laid-out structs with names that differ only in case do not match.
  EXPECT_FALSE(SameLayout(Must(fb2, "arA"), Must(fb2, "arB")));
  EXPECT_TRUE(SameLayout(Must(fb2, "arB[0]"), out));
  EXPECT_TRUE(SameLayout(Must(fb2, "n"), Must(fb_, "nCount")));
  EXPECT_FALSE(SameLayout(Must(fb2, "n"), Must(fb2, "d")));

  Instance a = NewInstance(*fb_);
  Instance b = NewInstance(*fb2);
  a.Mem.SetBool(Must(fb_, "stOut.bReq"), true);
  a.Mem.SetInt(Must(fb_, "stOut.nLoadId"), 42);
  a.Mem.S[Must(fb_, "stOut.sName").Off.S] = "box";
  // Each Ref is used only with the memory of the type it was resolved for, so the copy reads from
  // FB_Acc memory and writes into FB_Other memory.
  CopyValue(b.Mem, in, a.Mem, out);
  EXPECT_TRUE(b.Mem.Bool(Must(fb2, "stIn.bReq")));
  EXPECT_EQ(b.Mem.Int(Must(fb2, "stIn.nLoadId")), 42);
  EXPECT_EQ(b.Mem.S[Must(fb2, "stIn.sName").Off.S], "box");
  EXPECT_EQ(b.Mem.Int(Must(fb2, "x")), 0);  // neighbours untouched
  // A Ref resolved for one type is refused on the memory of another (debug builds).
  EXPECT_DEBUG_DEATH(b.Mem.Int(Must(fb_, "eStep")), "SameOwner");
  // Within one memory.
  CopyValue(b.Mem, Must(fb2, "arB[1]"), b.Mem, in);
  EXPECT_EQ(b.Mem.Int(Must(fb2, "arB[1].nLoadId")), 42);
  EXPECT_EQ(b.Mem.Int(Must(fb2, "arB[0].nLoadId")), 0);
}

// Joins each row into "path type section" so whole listings can be compared at once.
std::vector<std::string> Texts(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(r.Path + " " + r.Type + " " + r.Section);
  return out;
}

TEST_F(AccessTest, Rows) {
  std::vector<Row> rows = fb_->Rows(32);
  // tmp is missing because temps are never listed, cMax is present as a top-level constant, and
  // TP's extra M variable is listed after ET.
  const std::vector<std::string> want = {
      "eStep E_ConvStep VAR",
      "stOut.bReq BOOL VAR_OUTPUT",
      "stOut.nLoadId DINT VAR_OUTPUT",
      "stOut.sName STRING[80] VAR_OUTPUT",
      "arLanes[0].bReq BOOL VAR",
      "arLanes[0].rPos REAL VAR",
      "arLanes[1].bReq BOOL VAR",
      "arLanes[1].rPos REAL VAR",
      "arLanes[2].bReq BOOL VAR",
      "arLanes[2].rPos REAL VAR",
      "nCount INT VAR_INPUT",
      "tDelay.IN BOOL VAR",
      "tDelay.PT TIME VAR",
      "tDelay.Q BOOL VAR",
      "tDelay.ET TIME VAR",
      "m[0][0] INT VAR", "m[0][1] INT VAR", "m[0][2] INT VAR", "m[0][3] INT VAR",
      "m[1][0] INT VAR", "m[1][1] INT VAR", "m[1][2] INT VAR", "m[1][3] INT VAR",
      "m[2][0] INT VAR", "m[2][1] INT VAR", "m[2][2] INT VAR", "m[2][3] INT VAR",
      "cMax DINT VAR CONSTANT",
      "tPulse.IN BOOL VAR",
      "tPulse.PT TIME VAR",
      "tPulse.Q BOOL VAR",
      "tPulse.ET TIME VAR",
      "tPulse.M BOOL VAR",
  };
  EXPECT_EQ(Texts(rows), want);
  // Every row's Ref is what Lookup gives for its path.
  for (const Row& r : rows) {
    Ref l = Must(fb_, r.Path);
    EXPECT_EQ(r.Ref.Type, l.Type) << r.Path;
    EXPECT_EQ(r.Ref.Off, l.Off) << r.Path;
    EXPECT_EQ(r.Ref.Var, l.Var) << r.Path;
    EXPECT_TRUE(r.Ref.ResolvedFor(*fb_));
  }
  // Index 14 is tDelay.ET: eStep, three stOut fields, six lane rows, nCount and then the four TON
  // variables.
  auto json = base::json::Encode(rows[14], base::json::kCompact);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"path":"tDelay.ET","type":"TIME","section":"VAR"})");
  // The array limit applies per array.
  std::vector<Row> two = fb_->Rows(2);
  EXPECT_EQ(two[4].Path, "arLanes[0].bReq");
  EXPECT_EQ(two[8].Path, "nCount");
  EXPECT_EQ(two[13].Path, "m[0][0]");
  EXPECT_EQ(two[16].Path, "m[1][1]");
  EXPECT_EQ(two[17].Path, "cMax");
}

TEST_F(AccessTest, RowsLimits) {
  // ARRAY[1..100] OF BOOL lists [1] to [32]; a nested VAR CONSTANT is not listed.
  FBType* inner = hb_.FB("FB_Inner");
  hb_.AddVar(inner, "k", Section::Constant, hb_.Elem(Kind::INT));
  hb_.AddVar(inner, "v", Section::Var, hb_.Elem(Kind::INT));
  hb_.AddVar(inner, "t", Section::Temp, hb_.Elem(Kind::INT));
  hb_.Finish(inner);
  FBType* fb = hb_.FB("FB_Limits");
  hb_.AddVar(fb, "ab", Section::Var, hb_.Array(1, 100, hb_.Elem(Kind::BOOL)));
  hb_.AddVar(fb, "sub", Section::Var, inner->instType.get());
  const Type* deep8 = hb_.Elem(Kind::BOOL);
  // Eight one-element arrays around a BOOL put the scalar at depth 8, while deep9 is one level
  // deeper and lists nothing.
  for (int i = 0; i < 8; ++i) deep8 = hb_.Array(0, 0, deep8);
  const Type* deep9 = hb_.Array(0, 0, deep8);
  hb_.AddVar(fb, "d8", Section::Var, deep8);
  hb_.AddVar(fb, "d9", Section::Var, deep9);
  hb_.Finish(fb);
  std::vector<Row> rows = fb->Rows(32);
  // 32 elements of ab, plus sub.v (the nested constant and temp are skipped), plus d8's single
  // BOOL.
  ASSERT_EQ(rows.size(), 34u);
  EXPECT_EQ(rows[0].Path, "ab[1]");
  EXPECT_EQ(rows[31].Path, "ab[32]");
  EXPECT_EQ(rows[32].Path, "sub.v");
  // Scalars 8 levels below their variable are listed, 9 levels are not.
  EXPECT_EQ(rows[33].Path, "d8[0][0][0][0][0][0][0][0]");

  // The row limit is checked before each visit: at most 4001 rows.
  FBType* big = hb_.FB("FB_Big");
  hb_.AddVar(big, "ab", Section::Var, hb_.Array(1, 5000, hb_.Elem(Kind::BOOL)));
  hb_.AddVar(big, "after", Section::Var, hb_.Elem(Kind::BOOL));
  hb_.Finish(big);
  // The walk stops once rows exceed 4000, so it ends at ab[4001] and "after" is never reached.
  std::vector<Row> many = big->Rows(10000);
  ASSERT_EQ(many.size(), 4001u);
  EXPECT_EQ(many.back().Path, "ab[4001]");
}

TEST_F(AccessTest, RowsSkipsSubtreesWithoutRows) {
  // Nine levels of 32-element arrays of an FB with nothing to list: 32^9 elements that yield
  // no row must not be walked one by one.
  FBType* empty = hb_.FB("FB_Empty");
  hb_.Finish(empty);
  const Type* t = empty->instType.get();
  FBType* fb = hb_.FB("FB_Wide");
  hb_.AddVar(fb, "a", Section::Var, hb_.Elem(Kind::BOOL));
  // The array holds 32^9 instances that have no cells; the memo on (type, depth) means each level
  // is checked once and no element is visited.
  for (int i = 0; i < 9; ++i) t = hb_.Array(0, 31, t);  // no cells at all
  hb_.AddVar(fb, "arWide", Section::Var, t);
  hb_.Finish(fb);
  std::vector<Row> rows = fb->Rows(32);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Path, "a");
}

}  // namespace
}  // namespace norv::st
