/*
 * Tests the frame and table code on small fixture layouts: LoadPose and RoundSat on hand-built
 * values, then Framer, MakeFrame and Table on simulators made by SimOf and scenes made by Build.
 * Frame tests compare exact text, and they check that the text decodes to a Frame and encodes back
 * unchanged, which keeps the hand-written writer and the record description in step. Other tests
 * pin the mismatch error, buffer reuse in Publish and the absence of allocations once a Framer is
 * warm.
 */
#include "scene/frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "base/alloccount_testing.h"
#include "base/json_record.h"
#include "scene/fixture_testing.h"

namespace norv::scene {
namespace {

using testing::FixtureCatalog;
using testing::SimOf;

// A 2000 by 600 mm straight component posed at x, y and rot, with no lanes; the LoadPose cases
// change its model from here.
layout::Comp CompAt(double x, double y, int64_t rot) {
  layout::Comp c;
  c.Inst.X = x;
  c.Inst.Y = y;
  c.Inst.Rot = rot;
  c.Model.Length = 2000;
  c.Model.Width = 600;
  return c;
}

plant::Load LoadOn(int lane, double s) {
  plant::Load l;
  l.Lane = lane;
  l.S = s;
  return l;
}

TEST(LoadPose, Table) {
  layout::Comp plain = CompAt(500, 200, 0);
  layout::Lane divert;
  divert.Divert = true;
  divert.At = 100;
  divert.Len = 700;
  divert.Side = 1;
  layout::Lane merge;
  merge.At = 500;
  merge.Len = 400;
  merge.Side = -1;
  plain.Model.Lanes = {divert, merge};
  // A radius of 800 with a length of 400π is a quarter turn, since 800 × π/2 = 400π, so a load at
  // the end sits at (800, 800) heading 90.
  layout::Comp arc = CompAt(0, 0, 0);
  arc.Model.Arc = true;
  arc.Model.Radius = 800;
  arc.Model.Sign = 1;
  arc.Model.Length = 400 * std::numbers::pi;

  // Divert lane 1 starts at At 100 on side +1, so s 30 gives (500 + 100, 200 + 30) heading 90.
  // Merge lane 2 starts Len 400 off on side −1, so s 100 gives y 200 − 400 + 100 = −100. At s 500,
  // past Len, the load is back on the main path at x 1100 heading 0. Lane 3 exceeds the two lanes
  // and counts as the main path.
  struct Case {
    const char* what;
    layout::Comp c;
    plant::Load l;
    layout::PathPose want;
  } cases[] = {
      {"straight", plain, LoadOn(0, 300), {800, 200, 0}},
      {"arc end", arc, LoadOn(0, 400 * std::numbers::pi), {800, 800, 90}},
      {"divert", plain, LoadOn(1, 30), {600, 230, 90}},
      {"merge before Len", plain, LoadOn(2, 100), {1000, -100, 90}},
      {"merge beyond Len", plain, LoadOn(2, 500), {1100, 200, 0}},
      {"lane out of range", plain, LoadOn(3, 300), {800, 200, 0}},
      {"rot 90", CompAt(0, 0, 90), LoadOn(0, 100), {0, 100, 90}},
      {"rot 180", CompAt(0, 0, 180), LoadOn(0, 100), {-100, 0, 180}},
      {"rot 270", CompAt(0, 0, 270), LoadOn(0, 100), {0, -100, 270}},
  };
  for (const Case& c : cases) {
    layout::PathPose p = LoadPose(c.c, c.l);
    EXPECT_NEAR(p.X, c.want.X, 1e-9) << c.what;
    EXPECT_NEAR(p.Y, c.want.Y, 1e-9) << c.what;
    EXPECT_EQ(p.H, c.want.H) << c.what;
  }
  // A divert lane on a component turned by 270: the heading is not normalised.
  layout::Comp turned = plain;
  turned.Inst.Rot = 270;
  // Divert adds 90 to the rotation 270, giving 360 rather than 0.
  EXPECT_EQ(LoadPose(turned, LoadOn(1, 30)).H, 360);
}

TEST(RoundSat, HalvesAwayAndSaturates) {
  struct Case {
    double in;
    int64_t out;
  } cases[] = {{123.5, 124},       {-123.5, -124},      {-0.4, 0}, {0.5, 1},
               {1e300, INT64_MAX}, {-1e300, INT64_MIN}, {NAN, 0}};
  for (const Case& c : cases) EXPECT_EQ(RoundSat(c.in), c.out) << c.in;
}

// The frame's text is the record's: written back through the record's description it comes
// out byte for byte the same.
void ExpectRecordForm(std::string_view text) {
  // Decoding shows the text parses as a Frame. Encoding it again and comparing the bytes catches
  // any difference in key order, number format or omitted keys between the writer and the record
  // form.
  auto f = base::json::Decode<Frame>(text);
  ASSERT_TRUE(f) << f.error().Message() << "\n" << text;
  auto again = base::json::Encode(*f, base::json::kCompact);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, text);
}

TEST(Frame, LoadsLensAndHeights) {
  auto cat = FixtureCatalog();
  ASSERT_TRUE(cat) << cat.error().Message();
  // The source has the box load of 400 mm.
  auto s = SimOf(*cat, R"({"instances": [
    {"id": "SRC1", "type": "tsource", "x": 0, "y": 0},
    {"id": "ST1", "type": "sconv", "x": 1000.25, "y": -0.5}]})");
  ASSERT_TRUE(s) << s.error().Message();
  auto sc = Build(**s);
  ASSERT_TRUE(sc) << sc.error().Message();
  Framer fr(*sc);
  // Before any load or scan, loads is empty, lens and fault are left out, and only ST1 appears in
  // active and ops.
  auto t = fr.Write(**s);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(*t, R"({"scan":0,"t":0,"loads":[],"sen":"000","act":"000","sty":"0",)"
                R"("active":{"ST1":["stopped"]},"ops":{"ST1":"0"}})");

  plant::Plant& p = (*s)->P();
  // Lengths 400.4 and 399.6 are within 0.5 mm of the 400 mm load type, so lens stays out of the
  // text.
  p.AddLoad(0, 0, 500, 400.4, 300);
  p.AddLoad(1, 0, 100.5, 399.6, 300);
  t = fr.Write(**s);
  ASSERT_TRUE(t);
  // ST1 conveys at 812.7: z 812; x 1000.25 + 100.5 rounds half away to 1101, y -0.5 to -1.
  EXPECT_EQ(*t, R"({"scan":0,"t":0,"loads":[1,500,0,750,0,2,1101,-1,812,0],"sen":"000",)"
                R"("act":"000","sty":"0","active":{"ST1":["stopped"]},"ops":{"ST1":"0"}})");
  ExpectRecordForm(*t);
  // Seven more loads at the type length give the eleven-load list checked below its known shape.
  for (int k = 0; k < 7; k++) p.AddLoad(1, 0, 300 + 10 * k, 400, 300);
  p.AddLoad(1, 0, 1400, 400.5, 300);  // exactly 0.5 off: still no lengths
  auto f = MakeFrame(*sc, **s);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->Lens.has_value());
  // 400.6 is more than 0.5 off, so lens appears and covers every load, rounded half away: 400.4,
  // 399.6 and the seven 400s give 400, while 400.5 and 400.6 give 401. That makes 11 loads of five
  // integers each, 55 in all.
  p.AddLoad(1, 0, 1500, 400.6, 300);
  t = fr.Write(**s);
  ASSERT_TRUE(t);
  f = base::json::Decode<Frame>(*t);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Lens.has_value());
  EXPECT_EQ(*f->Lens,
            (std::vector<int32_t>{400, 400, 400, 400, 400, 400, 400, 400, 400, 401, 401}));
  EXPECT_EQ(f->Loads.size(), 55u);
  ExpectRecordForm(*t);
}

TEST(Frame, BitsMapsTimeAndFault) {
  auto cat = FixtureCatalog();
  ASSERT_TRUE(cat) << cat.error().Message();
  auto s = SimOf(*cat, R"({"instances": [
    {"id": "ST2", "type": "tstraight", "x": 0, "y": 0, "params": {"faultAt": 12}},
    {"id": "ST10", "type": "sconv", "x": 2000, "y": 0},
    {"id": "DR1", "type": "door", "x": 0, "y": 3000, "params": {"cycle": 2, "closed": 1}}]})");
  ASSERT_TRUE(s) << s.error().Message();
  auto sc = Build(**s);
  ASSERT_TRUE(sc) << sc.error().Message();
  Framer fr(*sc);
  // Ten scans run without a fault; the scene's counts fix the lengths of the three bit strings.
  ASSERT_TRUE((*s)->Run(10));
  auto f = MakeFrame(*sc, **s);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Scan, 10);
  auto text = fr.Write(**s);
  ASSERT_TRUE(text);
  // Keys in byte order of the IDs; the running sum of ten steps of 0.02.
  EXPECT_NE(text->find(R"("t":0.19999999999999998,)"), std::string_view::npos) << *text;
  // ST10 comes before ST2 because the map keys sort by bytes, not by number.
  EXPECT_NE(text->find(R"("ops":{"ST10":"0","ST2":"00"})"), std::string_view::npos) << *text;
  EXPECT_EQ(f->Sen.size(), static_cast<size_t>(sc->SenN));
  EXPECT_EQ(f->Act.size(), static_cast<size_t>(sc->ActN));
  EXPECT_EQ(f->Sty.size(), static_cast<size_t>(sc->StyN));
  // The door is open (xl.bOpen TRUE, xl.bClosing FALSE): "10" at its offset.
  const Inst& door = sc->Instances[2];
  EXPECT_EQ(f->Sty.substr(static_cast<size_t>(door.Sty), 2), "10");
  ExpectRecordForm(*text);

  // The five further scans stop on a fault, so Run returns false and the frame carries the fault's
  // message unchanged.
  EXPECT_FALSE((*s)->Run(5));
  f = MakeFrame(*sc, **s);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*s)->Fault().has_value());
  EXPECT_EQ(f->Fault, (*s)->Fault()->Message());
  EXPECT_NE(f->Fault.find("DIV0"), std::string::npos) << f->Fault;
  ExpectRecordForm(*fr.Write(**s));
}

TEST(Frame, EmptyMaps) {
  auto cat = FixtureCatalog();
  ASSERT_TRUE(cat);
  auto s = SimOf(*cat, R"({"instances": [{"id": "CU1", "type": "scurve"}]})");
  ASSERT_TRUE(s) << s.error().Message();
  auto sc = Build(**s);
  ASSERT_TRUE(sc);
  Framer fr(*sc);
  // A lone curve has no sensor or style bits and one actuator bit; active and ops are written as
  // {}, not left out.
  EXPECT_EQ(*fr.Write(**s),
            R"({"scan":0,"t":0,"loads":[],"sen":"","act":"0","sty":"","active":{},"ops":{}})");
}

TEST(Frame, MismatchedSimulator) {
  auto cat = FixtureCatalog();
  ASSERT_TRUE(cat);
  auto one = SimOf(*cat, R"({"instances": [{"id": "CU1", "type": "scurve"}]})");
  auto none = SimOf(*cat, R"({"instances": []})");
  ASSERT_TRUE(one && none);
  auto sc = Build(**one);
  ASSERT_TRUE(sc);
  Framer fr(*sc);
  auto t = fr.Write(**none);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "frame: the simulator has 0 components, the scene 1 instances");
}

TEST(Frame, NoAllocationsOnceWarm) {
  auto cat = FixtureCatalog();
  ASSERT_TRUE(cat);
  auto s = SimOf(*cat, sim::testing::GeneratedLineJSON(20, 10, 2000));
  ASSERT_TRUE(s) << s.error().Message();
  auto sc = Build(**s);
  ASSERT_TRUE(sc) << sc.error().Message();
  Framer fr(*sc);
  std::vector<Row> rows;
  // Warm-up: 400 scans put loads on the line, and one call each of Write, Publish and Table grows
  // the buffers. The loop then measures only the steady state.
  ASSERT_TRUE((*s)->Run(400));
  ASSERT_TRUE(fr.Write(**s));
  ASSERT_TRUE(fr.Publish(**s));
  Table(*sc, **s, rows);
  long total = 0;
  for (int k = 0; k < 50; k++) {
    ASSERT_TRUE((*s)->Run(1));
    long before = base::testing::AllocCount();
    auto t = fr.Write(**s);
    // buf goes out of scope at the end of each iteration, so Publish can take the same pool buffer
    // again instead of allocating one.
    auto buf = fr.Publish(**s);
    total += base::testing::AllocCount() - before;
    ASSERT_TRUE(t && buf);
    EXPECT_EQ(**buf, *t);
  }
  EXPECT_EQ(total, 0);
  EXPECT_GT((*s)->P().St.Loads.size(), 5u);
}

TEST(Framer, PublishRecyclesBuffersNobodyHolds) {
  auto cat = FixtureCatalog();
  ASSERT_TRUE(cat);
  auto s = SimOf(*cat, R"({"instances": [{"id": "CU1", "type": "scurve"}]})");
  ASSERT_TRUE(s);
  auto sc = Build(**s);
  ASSERT_TRUE(sc);
  Framer fr(*sc);
  auto a = fr.Publish(**s);
  const std::string* first = a->get();
  // Releasing the only outside holder frees the first buffer, so the next Publish reuses it. c is
  // requested while b still holds that buffer, so it gets another.
  a->reset();
  auto b = fr.Publish(**s);
  EXPECT_EQ(b->get(), first);
  auto c = fr.Publish(**s);
  EXPECT_NE(c->get(), first);
  EXPECT_EQ(**b, **c);
}

TEST(Table, Rows) {
  auto cat = FixtureCatalog();
  ASSERT_TRUE(cat);
  auto s = SimOf(*cat, sim::testing::GeneratedLineJSON(3, 10, 2000));
  ASSERT_TRUE(s) << s.error().Message();
  auto sc = Build(**s);
  ASSERT_TRUE(sc);
  std::vector<Row> rows = Table(*sc, **s);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Driven, 0);
  ASSERT_TRUE((*s)->Run(1000));
  rows = Table(*sc, **s);
  const sim::Usage& use = (*s)->Use();
  int aboard = 0;
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(rows[i].ID, sc->Instances[i].ID);
    // After 1000 scans, the percentage with one decimal is the driven count divided by 10: 437
    // driven scans give 43.7.
    EXPECT_EQ(rows[i].Driven, std::round(static_cast<double>(use.Driven[i]) * 1000 / 1000) / 10);
    EXPECT_EQ(rows[i].Passed, (*s)->P().St.Passed[i]);
    aboard += rows[i].Aboard;
  }
  // The Aboard column summed over the rows equals the plant's load count.
  EXPECT_EQ(aboard, static_cast<int>((*s)->P().St.Loads.size()));
  auto text = base::json::Encode(rows[2], base::json::kCompact);
  EXPECT_NE(text->find(R"("removed":)"), std::string::npos);
}

}  // namespace
}  // namespace norv::scene
