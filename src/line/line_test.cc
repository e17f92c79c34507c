/*
 * Checks a Line end to end on a line opened from the reference layout: the project-name rule and
 * its refusal, edits that bump the revision with a cold reset while keeping speed and watch, the
 * replay record of pending inputs, the throughput figures of Stats, and how Run, SetSpeed and a
 * latched fault drive the pacing counter Starts. Each test opens its own line through SampleLine,
 * so no state is shared between tests.
 */
#include "line/line.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/files.h"
#include "base/json_record.h"
#include "norvlib/shipped.h"

namespace norv::line {
namespace {

// The reference suites' line (21 components, no systems) on the "1tk11" packages.
Line SampleLine() {
  auto text = base::ReadFileUpTo(
      std::string(NORV_SOURCE_DIR) + "/suites/layouts/sample.layout.json", layout::kMaxLayoutBytes);
  // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions returning
  // void and this helper returns a Line.
  EXPECT_TRUE(text.has_value());
  // Decoding "{}" after a failed read keeps the helper going, so the failure shows as the
  // expectation above.
  auto lay = layout::Decode(text.value_or("{}"));
  EXPECT_TRUE(lay.has_value());
  auto cat = norvlib::ShippedProfile("1tk11");
  EXPECT_TRUE(cat.has_value());
  auto l = Line::Open("sample", std::move(*cat), std::move(*lay));
  EXPECT_TRUE(l.has_value()) << l.error().Message();
  return std::move(*l);
}

layout::Edit Delete(std::string id) {
  layout::Edit e;
  e.Op = "delete";
  e.ID = std::move(id);
  return e;
}

TEST(ValidNameTest, TheRuleAndItsMessage) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a", true},     {"Line 2_east.b", true}, {std::string(64, 'x'), true},
      {"9-x", true},   {"a..b", false},         {std::string(65, 'x'), false},
      {"-x", false},   {".x", false},           {"", false},
      {"a/b", false},  {" a", false},           {"a\\b", false},
      {"..", false},   {"a\x01", false},        {"\xc3\xa9t\xc3\xa9", false},
      {"ab..", false},
  };
  // Each case checks that the predicate and the Status form agree, and that every refused name
  // carries a Refusal of kind kInvalid.
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidName(c.name), c.ok) << c.name;
    base::Status st = ValidName(c.name);
    ASSERT_EQ(st.has_value(), c.ok) << c.name;
    if (!c.ok) {
      ASSERT_NE(st.error().As<Refusal>(), nullptr);
      EXPECT_EQ(st.error().As<Refusal>()->why, Why::kInvalid);
    }
  }
  EXPECT_EQ(ValidName("a/b").error().Message(),
            "project name \"a/b\": use letters, digits, space, '_', '-' or '.' (at most 64)");
}

TEST(LineTest, AnEditInstallsWithAColdResetAndKeepsTheWatch) {
  Line l = SampleLine();
  // A freshly opened line is at revision 1, and each accepted edit adds one.
  EXPECT_EQ(l.Rev(), 1);
  ASSERT_TRUE(l.Watch("ST9").has_value());
  ASSERT_TRUE(l.SetSpeed(5).has_value());
  ASSERT_TRUE(l.Step().has_value());
  // Leaves a line reset pending for the next scan, which the cold reset of the edit below must
  // discard.
  l.LineReset();
  // SRC1 goes: ST9 moves from index 20 to 19 and is watched there.
  auto e = l.Edit(Delete("SRC1"));
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  EXPECT_EQ(e->Rev, 2);
  EXPECT_EQ(l.Rev(), 2);
  // The cold reset rewinds the scan count to 0 and pauses the line, but the chosen speed 5
  // survives.
  EXPECT_EQ(l.Status().Scan, 0);
  EXPECT_FALSE(l.Running());
  EXPECT_EQ(l.Speed(), 5);
  SlowMsg m = l.Stats(0);
  ASSERT_TRUE(m.Watch.has_value());
  EXPECT_EQ(m.Watch->Instance, "ST9");
  EXPECT_FALSE(m.Watch->Values.empty());
  EXPECT_EQ(l.Built().Index("ST9"), 19);
  // The pending line reset went with the cold reset: the next scan records nothing.
  ASSERT_TRUE(l.Step().has_value());
  auto rp = l.Replay();
  ASSERT_TRUE(rp.has_value());
  EXPECT_NE(rp->Bytes.find("\"events\": []"), std::string::npos) << rp->Bytes;
  // A refused edit changes nothing.
  auto bad = l.Edit(Delete("NOPE"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().As<Refusal>()->why, Why::kInvalid);
  EXPECT_EQ(l.Rev(), 2);
  // Scan 1 is the Step taken after the first edit, so the refused edit did not reset the line.
  EXPECT_EQ(l.Status().Scan, 1);
  // 21 instances minus SRC1.
  EXPECT_EQ(l.Layout().Insts().size(), 20u);
  // A watched id that is gone is dropped.
  ASSERT_TRUE(l.Edit(Delete("ST9")).has_value());
  EXPECT_FALSE(l.Stats(0).Watch.has_value());
  // Refused while running, the line unchanged; a snap is answered.
  ASSERT_TRUE(l.Run().has_value());
  auto running = l.Edit(Delete("ST1"));
  ASSERT_FALSE(running.has_value());
  EXPECT_EQ(running.error().Message(), ErrRunning().Message());
  EXPECT_EQ(running.error().As<Refusal>()->why, Why::kRunning);
  EXPECT_TRUE(l.Snap("ST1", "", 2610, 20, std::nullopt).has_value());
  // Rev is still 3 (1, then the SRC1 and ST9 deletes), so neither the refused edit nor the snap
  // bumped it.
  EXPECT_EQ(l.Rev(), 3);
}

TEST(LineTest, ScansRecordInputsAndKeepTheNewest61Samples) {
  Line l = SampleLine();
  l.LineReset();
  ASSERT_TRUE(l.Step().has_value());
  ASSERT_TRUE(l.Step().has_value());  // nothing pending: not recorded
  auto rp = l.Replay();
  ASSERT_TRUE(rp.has_value());
  sim::Replay replay;
  ASSERT_TRUE(sim::DecodeReplay(rp->Bytes, replay).has_value());
  ASSERT_TRUE(replay.Events.has_value());
  // Only the first Step had a pending input, so the replay holds one event, at scan 1.
  ASSERT_EQ(replay.Events->size(), 1u);
  EXPECT_EQ((*replay.Events)[0].Scan, 1);
  EXPECT_TRUE((*replay.Events)[0].Inputs.LineReset);
  // A sample each plant second (every 50th scan): thr60 spans the newest 61, that is 60 s.
  std::vector<int64_t> sunk(64, 0);
  std::vector<double> t(64, 0);
  for (int64_t scan = 3; scan <= 63 * 50; ++scan) {
    ASSERT_TRUE(l.Step().has_value());
    if (scan % 50 == 0) {
      sunk[static_cast<size_t>(scan / 50)] = l.Sim().P().St.Sunk;
      t[static_cast<size_t>(scan / 50)] = l.Sim().T();
    }
    if (scan == 50) {
      EXPECT_EQ(l.Stats(0).Thr60, 0);  // one sample only
    }
  }
  SlowMsg m = l.Stats(7);
  // Seconds 3 to 63 are the newest 61 samples; the Sunk difference divided by their time span,
  // times 3600, gives a per-hour figure.
  EXPECT_EQ(m.Thr60, static_cast<double>(sunk[63] - sunk[3]) / (t[63] - t[3]) * 3600);
  EXPECT_GT(m.ThrAvg, 0);
  EXPECT_EQ(m.Rate, 0);  // paused
  EXPECT_LE(m.Events.size(), kEventsSent);
  EXPECT_FALSE(m.Watch.has_value());
  // Reset clears the event list, its count and the throughput samples, as the next checks show.
  l.Reset();
  m = l.Stats(7);
  EXPECT_TRUE(m.Events.empty());
  EXPECT_EQ(m.EventCount, 0);
  EXPECT_EQ(m.Thr60, 0);
  // Compact encoding writes the empty events list as [] and leaves out the empty error and the
  // absent watch.
  auto text = base::json::Encode(m, base::json::kCompact);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"events\":[]"), std::string::npos);
  EXPECT_EQ(text->find("\"error\""), std::string::npos);
  EXPECT_EQ(text->find("\"watch\""), std::string::npos);
}

TEST(LineTest, RunAndSpeedStartThePacingAfresh) {
  Line l = SampleLine();
  const int64_t s0 = l.Starts();
  ASSERT_TRUE(l.SetSpeed(2).has_value());  // paused: nothing to start
  EXPECT_EQ(l.Starts(), s0);
  ASSERT_TRUE(l.Run().has_value());
  ASSERT_TRUE(l.Run().has_value());  // a run while running starts again too
  ASSERT_TRUE(l.SetSpeed(10).has_value());
  // Two runs and one speed change while running make three starts.
  EXPECT_EQ(l.Starts(), s0 + 3);
  auto bad = l.SetSpeed(3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "speed must be one of 1, 2, 5, 10 or 0 (max)");
  // The refused speed 3 leaves the previous speed in place.
  EXPECT_EQ(l.Speed(), 10);
  // A latched fault refuses run, and a speed change does not start the pacing.
  l.Halt(base::Error("boom"));
  EXPECT_FALSE(l.Running());
  auto run = l.Run();
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().Message(), "engine fault: boom (reset to continue)");
  ASSERT_TRUE(l.SetSpeed(1).has_value());
  // The SetSpeed(1) above was accepted, yet with the fault latched it started no pacing.
  EXPECT_EQ(l.Starts(), s0 + 3);
  EXPECT_EQ(l.Status().Fault, "boom");
  EXPECT_EQ(l.Reset().Fault, "");
}

}  // namespace
}  // namespace norv::line
