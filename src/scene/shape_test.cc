/*
 * Tests the shape evaluator through small hand-made shapes on two model helpers, Straight and Arc.
 * They check tenth rounding, repeat-count limits and per-repetition values, box placement plain,
 * flipped and without a model, band edge counts and positions, prism outline order, style binding
 * numbers, the first-error rule, and refusal of non-finite numbers and oversized bands. Most
 * expectations compare compact JSON text, so rounding, left-out fields and signed zero show
 * exactly.
 */
#include "scene/shape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace norv::scene {
namespace {

norvpkg::Formula F(std::string text) { return norvpkg::Formula{std::move(text), false}; }

// A straight path of the given length and 600 wide. The box tests show that here x equals the at
// value.
layout::Model Straight(double length = 2000) {
  layout::Model m;
  m.Length = length;
  m.Width = 600;
  return m;
}

// A quarter circle: its length is radius * π / 2, and sign is passed through to the model.
layout::Model Arc(double radius, double sign = 1) {
  layout::Model m;
  m.Arc = true;
  m.Radius = radius;
  m.Sign = sign;
  m.Length = radius * std::numbers::pi / 2;
  m.Width = 600;
  return m;
}

// On an encoding failure this returns the error message instead, so a failed comparison shows why.
std::string JSON(const std::vector<Part>& parts) {
  auto t = base::json::Encode(parts, base::json::kCompact);
  return t ? *t : t.error().Message();
}

TEST(Tenth, RoundsHalvesAwayFromZero) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{0.05, "0.1"},   {-0.05, "-0.1"},    {0.15, "0.2"}, {1.45, "1.5"},
               {-0.15, "-0.2"}, {333.333, "333.3"}, {-0.04, "-0"}, {750, "750"}};
  // Going through JSON shows -0.04 as "-0" and 750 without a fraction, as the view receives them.
  for (const Case& c : cases) {
    auto t = base::json::Encode(Tenth(c.in), base::json::kCompact);
    EXPECT_EQ(*t, c.out) << c.in;
  }
}

TEST(Evaluator, RepeatCounts) {
  struct Case {
    std::string count;
    int parts;  // -1: fails
    std::string err;
  } cases[] = {
      {"0", 0, ""},
      {"3", 3, ""},
      {"1024", 1024, ""},
      {"1025", -1, "repeat count 1025 is not a small non-negative integer"},
      {"2.5", -1, "repeat count 2.5 is not a small non-negative integer"},
      {"-1", -1, "repeat count -1 is not a small non-negative integer"},
      {"1000000", -1, "repeat count 1e+06 is not a small non-negative integer"},
      {"10 / 4", -1, "repeat count 2.5 is not a small non-negative integer"},
      {"nope", -1, "formula \"nope\": unknown name nope"},
  };
  layout::Model m = Straight();
  for (const Case& c : cases) {
    // A fresh evaluator per case keeps bindings and environment from carrying over between cases.
    Evaluator ev(&m, {{"pathLength", 2000}}, 1);
    norvpkg::Shape3D s;
    s.Kind = "box";
    s.Repeat = norvpkg::Repeat{"k", F(c.count)};
    s.At = F("k * 100");
    s.Size = {F("10"), F("10"), F("k")};
    auto r = ev.Shape(s);
    if (c.parts < 0) {
      ASSERT_FALSE(r) << c.count;
      // For "nope" only the failure is checked; its message comes from the formula library.
      if (c.count != "nope") {
        EXPECT_EQ(r.error().Message(), c.err);
      }
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->size(), static_cast<size_t>(c.parts)) << c.count;
    for (size_t j = 0; j < r->size(); j++) {
      EXPECT_EQ((*r)[j].Rep, static_cast<int>(j) + 1);
      // At k * 100 on the straight gives X = 100 j, and Size[2] = k shows the repeat variable
      // bound to j.
      EXPECT_EQ((*r)[j].X, 100.0 * static_cast<double>(j));
      EXPECT_EQ((*r)[j].Size[2], static_cast<double>(j));
    }
  }
}

TEST(Evaluator, BoxPlainAndFlipped) {
  layout::Model m = Straight();
  norvpkg::Shape3D s;
  s.Kind = "box";
  s.Name = "b";
  s.Color = "#112233";
  s.At = F("500");
  s.Offset = F("100");
  s.Z = F("0.05");
  s.Size = {F("333.333"), F("0.05"), F("-0.05")};
  Evaluator plain(&m, {}, 1);
  EXPECT_EQ(JSON(*plain.Shape(s)),
            R"([{"kind":"box","name":"b","color":"#112233","x":500,"y":100,"z":0.1,)"
            R"("size":[333.3,0.1,-0.1]}])");
  Evaluator flipped(&m, {}, -1);
  EXPECT_EQ(JSON(*flipped.Shape(s)),
            R"([{"kind":"box","name":"b","color":"#112233","x":500,"y":-100,"z":0.1,)"
            R"("size":[333.3,0.1,-0.1]}])");
  // Without a model (a load) the anchor is the rounded point with yaw 0.
  Evaluator load(nullptr, {}, 1);
  // -0.04 rounds to a negative zero, which the JSON writes as "-0".
  s.At = F("12.34");
  s.Offset = F("-0.04");
  EXPECT_EQ(JSON(*load.Shape(s)),
            R"([{"kind":"box","name":"b","color":"#112233","x":12.3,"y":-0,"z":0.1,)"
            R"("size":[333.3,0.1,-0.1]}])");
}

TEST(Evaluator, BandPointCounts) {
  struct Case {
    layout::Model m;
    std::string to;
    size_t points;
  } cases[] = {
      {Straight(), "1000", 2},
      {Arc(800), "200 * PI", 10},  // 45 degrees: ceil(7.5) + 1 segments
      {Arc(800), "400 * PI", 17},  // 90 degrees: the formula's order gives 15.0 -> 16 segments
  };
  for (const Case& c : cases) {
    // For the 45-degree arc, ceil(7.5) + 1 = 9 segments, so 10 points per edge.
    Evaluator ev(&c.m, {}, 1);
    norvpkg::Shape3D s;
    s.Kind = "pathBand";
    s.From = F("0");
    s.To = F(c.to);
    s.Width = F("600");
    s.Height = F("50");
    auto r = ev.Shape(s);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)[0].Kind, "band");
    EXPECT_EQ((*r)[0].Left.size(), c.points) << c.to;
    EXPECT_EQ((*r)[0].Right.size(), c.points) << c.to;
  }
  // A straight band: edges at -300 (left) and +300 (right); flipped with an offset, the
  // edges move but keep their sides.
  layout::Model m = Straight();
  norvpkg::Shape3D s;
  s.Kind = "pathBand";
  s.From = F("0");
  s.To = F("1000");
  s.Offset = F("100");
  s.Width = F("600");
  s.Height = F("50");
  // Flipped, offset 100 becomes -100: left at -100 - 300 = -400, right at -100 + 300 = 200.
  Evaluator flipped(&m, {}, -1);
  EXPECT_EQ(JSON(*flipped.Shape(s)),
            R"([{"kind":"band","color":"","x":0,"y":0,"z":0,"height":50,)"
            R"("left":[[0,-400],[1000,-400]],"right":[[0,200],[1000,200]]}])");
  // A quarter arc ends turned by 90 degrees.
  layout::Model a = Arc(800);
  // The edge points come from the Arc model's PathPoint through FrameAt, rounded to tenths.
  Evaluator ev(&a, {}, 1);
  s.Offset.reset();
  s.To = F("400 * PI");
  auto r = ev.Shape(s);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].Left.front(), (XY{0, -300}));
  EXPECT_EQ((*r)[0].Left.back(), (XY{1100, 800}));
  EXPECT_EQ((*r)[0].Right.back(), (XY{500, 800}));
}

TEST(Evaluator, PrismOrientation) {
  layout::Model m = Straight();
  norvpkg::Shape3D s;
  s.Kind = "extrude";
  s.At = F("100");
  s.Height = F("40");
  // Counter-clockwise (positive sum): kept; flipped it turns clockwise and is reversed.
  s.Points = {{F("0"), F("300")}, {F("200"), F("300")}, {F("200"), F("350")}};
  // Plain, the sum is 10000, so the order is kept. Flipped, the y values negate, the sum becomes
  // -10000, and the outline is reversed.
  Evaluator plain(&m, {}, 1);
  EXPECT_EQ(JSON(*plain.Shape(s)), R"([{"kind":"prism","color":"","x":0,"y":0,"z":0,"height":40,)"
                                   R"("poly":[[100,300],[300,300],[300,350]]}])");
  Evaluator flipped(&m, {}, -1);
  EXPECT_EQ(JSON(*flipped.Shape(s)), R"([{"kind":"prism","color":"","x":0,"y":0,"z":0,"height":40,)"
                                     R"("poly":[[300,-350],[300,-300],[100,-300]]}])");
  // Clockwise as written: reversed.
  s.Points = {{F("200"), F("350")}, {F("200"), F("300")}, {F("0"), F("300")}};
  // This order is the plain outline reversed; its sum is -10000, so part reverses it back to the
  // plain result.
  EXPECT_EQ(JSON(*plain.Shape(s)), R"([{"kind":"prism","color":"","x":0,"y":0,"z":0,"height":40,)"
                                   R"("poly":[[100,300],[300,300],[300,350]]}])");
  // On an arc the rounded anchor heading turns the outline.
  layout::Model a = Arc(800);
  // The anchor at the quarter arc's end is (800, 800) with heading 90. The point (100, 0) turns to
  // (0, 100), giving (800, 900); (100, 50) turns to (-50, 100), giving (750, 900).
  Evaluator arc(&a, {}, 1);
  s.At = F("400 * PI");
  s.Points = {{F("0"), F("0")}, {F("100"), F("0")}, {F("100"), F("50")}};
  EXPECT_EQ(JSON(*arc.Shape(s)), R"([{"kind":"prism","color":"","x":0,"y":0,"z":0,"height":40,)"
                                 R"("poly":[[800,800],[800,900],[750,900]]}])");
}

TEST(Evaluator, BindNumbers) {
  layout::Model m = Straight();
  Evaluator ev(&m, {{"n", 3}}, 1);
  norvpkg::Shape3D a;
  a.Kind = "box";
  a.Size = {F("1"), F("1"), F("1")};
  a.Style = {{"bMotorRun", "#000001", 0}, {"@selected", "#000002", 5}};
  norvpkg::Shape3D b = a;
  b.Repeat = norvpkg::Repeat{"k", F("n")};
  b.Style = {{"abDivertCmd[k]", "#000003", 0},
             {"xl.abLamp[k]", "#000004", 0},
             {"bMotorRun", "#000005", 0},
             {"@alarm", "#000006", 0},
             {"abFix[2]", "#7", 0}};
  // Shape a numbers bMotorRun as 0; @selected is -1 and takes no number.
  ASSERT_TRUE(ev.Shape(a));
  // With n = 3, each repetition numbers its own abDivertCmd[j] and xl.abLamp[j]: 1 and 2, then 4
  // and 5, then 6 and 7. abFix[2] gets 3 once, and bMotorRun reuses 0.
  auto r = ev.Shape(b);
  ASSERT_TRUE(r);
  // Running a again adds nothing, since bMotorRun is already numbered.
  ASSERT_TRUE(ev.Shape(a));
  EXPECT_EQ(ev.Binds(), (std::vector<std::string>{"bMotorRun", "abDivertCmd[0]", "xl.abLamp[0]",
                                                  "abFix[2]", "abDivertCmd[1]", "xl.abLamp[1]",
                                                  "abDivertCmd[2]", "xl.abLamp[2]"}));
  std::vector<int> got;
  for (const Part& p : *r) {
    for (const PartStyle& st : p.Style) got.push_back(st.Bind);
  }
  // Each group of five is one repetition: its two new numbers, then 0 for bMotorRun, -2 for @alarm
  // and 3 for abFix[2].
  EXPECT_EQ(got, (std::vector<int>{1, 2, 0, -2, 3, 4, 5, 0, -2, 3, 6, 7, 0, -2, 3}));
}

TEST(Evaluator, FirstFormulaErrorWins) {
  layout::Model m = Straight();
  Evaluator ev(&m, {}, 1);
  norvpkg::Shape3D s;
  s.Kind = "box";
  s.At = F("1");
  // Offset is evaluated before z, so its division error wins over the parse error of "(" that
  // Shape already holds.
  s.Offset = F("1 / 0");
  s.Z = F("(");
  s.Size = {F("1"), F("1"), F("1")};
  auto r = ev.Shape(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "formula \"1 / 0\": division by zero");
  // With no offset, z is the first failing formula, and its kept parse error comes back.
  s.Offset.reset();
  r = ev.Shape(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("formula \"(\"", 0), 0u) << r.error().Message();
}

TEST(Evaluator, RefusesNonFiniteNumbersAndHugeBands) {
  layout::Model m = Straight();
  Evaluator ev(&m, {}, 1);
  norvpkg::Shape3D s;
  s.Kind = "box";
  s.Size = {F("1"), F("1.7e308"), F("1")};  // 10 v overflows
  auto r = ev.Shape(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "size is not finite");
  s.Kind = "extrude";
  s.Height = F("1");
  // The first point's x of 1e308 overflows in Tenth, so poly is reported; the leftover Size is
  // ignored for an extrude.
  s.Points = {{F("1e308"), F("0")}, {F("1e308"), F("1e308")}, {F("0"), F("1")}};
  r = ev.Shape(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "poly is not finite");

  layout::Model a = Arc(800);
  Evaluator arc(&a, {}, 1);
  norvpkg::Shape3D b;
  b.Kind = "pathBand";
  b.Name = "belt";
  b.From = F("0");
  // 1e12 at radius 800 is 1.25e9 radians, about 7.16e10 degrees, and about 1.19e10 six-degree
  // segments.
  b.To = F("1e12");
  b.Width = F("600");
  b.Height = F("50");
  r = arc.Shape(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "band \"belt\": 1.1936620733e+10 segments, more than 4096");
  // 4096 segments (about 24576 degrees of arc) still pass.
  b.To = F("800 * PI / 180 * 6 * 4095");
  // 4095 six-degree steps give ceil 4095 plus 1, which is 4096 segments. That equals the limit,
  // which the <= check lets through, so each edge has 4097 points.
  r = arc.Shape(b);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)[0].Left.size(), 4097u);
}

}  // namespace
}  // namespace norv::scene
