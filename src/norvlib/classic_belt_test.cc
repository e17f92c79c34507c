// The classic belts (FB_Straight, FB_Curve, FB_Infeed, FB_Buffer of the "1tk11" profile) scan by
// scan through the rig with scripted eyes and handshakes: one waiting load per plain belt, the
// exit blade and its release latch, the straddle wait, the jam and its reset, the merge rules of
// the infeed and the zones and capacity of the buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "norvlib/classic_testing.h"
#include "norvlib/line_testing.h"
#include "norvlib/rig_testing.h"

namespace norv::norvlib {
namespace {

using testing::Classic;
using testing::kClassicHandshakes;
using testing::Line;
using testing::Offer;
using testing::Reply;
using testing::Rig;
using testing::ScanBelt;

constexpr int64_t kIdle = 0, kRun = 10, kWaitDown = 20, kWaitStraddle = 30;
constexpr int64_t kAccumulating = 20;

// A load booked, carried to the stop eye, held there while the next belt is not ready (no
// second load is accepted), released on the grant with the blade down until its tail leaves
// the stop eye, then waiting for a stopped next belt while it straddles the joint.
TEST(ClassicBelt, OneLoadThroughTheExit) {
  for (const char* pkg : {"FB_Straight", "FB_Curve"}) {
    SCOPED_TRACE(pkg);
    Rig r(Classic(), pkg, pkg);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.Bool("bStopExit"));
    Offer(r, "stIn", true, 7, 400);
    ScanBelt(r, {});
    EXPECT_TRUE(r.Bool("stToPrev.bReady"));
    EXPECT_TRUE(r.Bool("stToPrev.bGrant"));
    EXPECT_EQ(r.Int("eStep"), kRun);
    EXPECT_TRUE(r.Bool("bMotorRun"));
    EXPECT_TRUE(r.Bool("stToPrev.bBusy"));
    Offer(r, "stIn", false);
    ScanBelt(r, {.in = true});
    EXPECT_FALSE(r.Bool("stToPrev.bGrant"));
    EXPECT_EQ(r.Int("nCount"), 1);
    EXPECT_EQ(r.Int("nLoads"), 1);
    EXPECT_EQ(r.Int("nInId"), 0);
    // The next belt is not ready: nothing more is accepted though the belt runs.
    Offer(r, "stIn", true, 8, 400);
    ScanBelt(r, {});
    EXPECT_FALSE(r.Bool("stToPrev.bReady"));
    EXPECT_FALSE(r.Bool("stToPrev.bGrant"));
    EXPECT_TRUE(r.Bool("bMotorRun"));
    Offer(r, "stIn", false);
    // At the stop eye: asks, whole belt stopped.
    ScanBelt(r, {.out = true});
    EXPECT_TRUE(r.Bool("stOut.bReq"));
    EXPECT_TRUE(r.Bool("stOut.bLoadPresent"));
    EXPECT_EQ(r.Int("stOut.nLoadId"), 7);
    EXPECT_EQ(r.Float("stOut.rLoadLength"), 400.0f);
    EXPECT_EQ(r.Int("eStep"), kWaitDown);
    EXPECT_FALSE(r.Bool("bMotorRun"));
    EXPECT_TRUE(r.Bool("bHeld") && r.Bool("bBlocked"));
    EXPECT_EQ(r.Int("wStatus"), kWaitDown + 512 + 1024);
    // Ready downstream but no grant yet: still held, still no inbound (held).
    Reply(r, "stFromNext", true, false, true);
    ScanBelt(r, {.out = true});
    EXPECT_FALSE(r.Bool("stToPrev.bReady"));
    EXPECT_FALSE(r.Bool("bRelease"));
    // The grant releases: the blade drops, the belt runs.
    Reply(r, "stFromNext", true, true, false);
    ScanBelt(r, {.out = true});
    EXPECT_TRUE(r.Bool("bRelease"));
    EXPECT_FALSE(r.Bool("bStopExit"));
    EXPECT_TRUE(r.Bool("stOut.bReq"));  // the request of this scan, granted
    EXPECT_EQ(r.Int("eStep"), kRun);
    ScanBelt(r, {.out = true});
    EXPECT_FALSE(r.Bool("stOut.bReq"));
    EXPECT_FALSE(r.Bool("bRelease"));
    EXPECT_FALSE(r.Bool("bStopExit"));
    // Tail off the stop eye: the blade rises, the list entry goes; the load straddles the
    // joint onto a next belt that stands.
    Reply(r, "stFromNext", false, false, false);
    ScanBelt(r, {.joint = true});
    EXPECT_TRUE(r.Bool("bStopExit"));
    EXPECT_EQ(r.Int("nLoads"), 0);
    EXPECT_EQ(r.Int("eStep"), kWaitStraddle);
    EXPECT_FALSE(r.Bool("bMotorRun"));
    EXPECT_EQ(r.Int("wStatus"), kWaitStraddle + 512 + 1024);
    ScanBelt(r, {.joint = true});
    EXPECT_EQ(r.Int("eStep"), kWaitStraddle);
    Reply(r, "stFromNext", false, false, true);
    ScanBelt(r, {.joint = true});
    EXPECT_EQ(r.Int("eStep"), kRun);
    ScanBelt(r, {});
    EXPECT_EQ(r.Int("nCount"), 0);
    EXPECT_EQ(r.Int("eStep"), kIdle);
    EXPECT_FALSE(r.Bool("stToPrev.bBusy"));
    EXPECT_EQ(r.Int("wStatus"), 0);
  }
}

// The load list: an unannounced load carries ID 0; the ID of a booked transfer that arrives with
// the list full is dropped and never given to a later load.
TEST(ClassicBelt, LoadListKeepsAnnouncedData) {
  Rig r(Classic(), "FB_Straight", "FB_Straight");
  ASSERT_TRUE(r.ok());
  for (int i = 0; i < 64; ++i) {
    Offer(r, "stIn", true, 100 + i, 300);
    Reply(r, "stFromNext", true, false, true);
    ScanBelt(r, {});
    Offer(r, "stIn", false);
    ScanBelt(r, {.in = true});
  }
  EXPECT_EQ(r.Int("nLoads"), 64);
  Offer(r, "stIn", true, 999, 500);
  ScanBelt(r, {});
  ASSERT_TRUE(r.Bool("stToPrev.bGrant"));
  Offer(r, "stIn", false);
  ScanBelt(r, {.in = true});
  EXPECT_EQ(r.Int("nLoads"), 64);
  EXPECT_EQ(r.Int("nInId"), 0);
  EXPECT_EQ(r.Float("rInLen"), 0.0f);
  ScanBelt(r, {.out = true});
  EXPECT_EQ(r.Int("stOut.nLoadId"), 100);
  EXPECT_EQ(r.Float("stOut.rLoadLength"), 300.0f);
  ScanBelt(r, {});            // the first leaves the stop eye
  ScanBelt(r, {.in = true});  // an unannounced load
  EXPECT_EQ(r.Int("nLoads"), 64);
  EXPECT_EQ(r.Int("anLoadId[63]"), 0);
  EXPECT_EQ(r.Float("arLoadLen[63]"), 0.0f);
  ScanBelt(r, {.out = true});
  EXPECT_EQ(r.Int("stOut.nLoadId"), 101);
}

// Blocked for 60 s latches JAM (busy receiver or not); the alarm never stops the belt; a
// reset edge clears it and the jam latches again 60 s later; a held reset keeps the timer off.
TEST(ClassicBelt, JamLatchesResetsAndNeverStopsTheBelt) {
  for (const char* pkg : {"FB_Straight", "FB_Curve", "FB_Infeed"}) {
    SCOPED_TRACE(pkg);
    Rig r(Classic(), pkg, pkg);
    ASSERT_TRUE(r.ok());
    Offer(r, "stIn", true, 1, 400);
    ScanBelt(r, {});
    Offer(r, "stIn", false);
    ScanBelt(r, {.in = true});
    Reply(r, "stFromNext", false, false, false, /*busy=*/true);
    ScanBelt(r, {.out = true});
    ASSERT_TRUE(r.Bool("bBlocked"));
    int scans = 1;
    while (!r.Bool("bAlarm") && scans < 4000) {
      ScanBelt(r, {.out = true});
      ++scans;
    }
    EXPECT_EQ(scans, 3000);
    EXPECT_EQ(r.Int("nAlarmCode"), 1);
    EXPECT_EQ(r.Int("wStatus"), kWaitDown + 512 + 1024 + 2048);
    EXPECT_TRUE(r.Bool("stToPrev.bFault"));
    // Reset for one scan: cleared, then again after 3000 scans.
    r.SetBool("bReset", true);
    ScanBelt(r, {.out = true});
    EXPECT_FALSE(r.Bool("bAlarm"));
    r.SetBool("bReset", false);
    scans = 0;
    while (!r.Bool("bAlarm") && scans < 4000) {
      ScanBelt(r, {.out = true});
      ++scans;
    }
    EXPECT_EQ(scans, 3000);
    // A held reset clears and keeps the timer off.
    r.SetBool("bReset", true);
    for (int i = 0; i < 3500; ++i) ScanBelt(r, {.out = true});
    EXPECT_FALSE(r.Bool("bAlarm"));
    r.SetBool("bReset", false);
    for (int i = 0; i < 2999; ++i) ScanBelt(r, {.out = true});
    EXPECT_FALSE(r.Bool("bAlarm"));
    ScanBelt(r, {.out = true});
    EXPECT_TRUE(r.Bool("bAlarm"));
    // With the alarm latched the grant still releases and the belt runs.
    Reply(r, "stFromNext", true, true, true, true);
    ScanBelt(r, {.out = true});
    EXPECT_TRUE(r.Bool("bRelease"));
    EXPECT_TRUE(r.Bool("bMotorRun"));
    EXPECT_TRUE(r.Bool("bAlarm"));
    EXPECT_EQ(r.Int("wStatus"), kRun + 256 + 2048);
  }
}

// Infeed sides: one booked per scan, the lowest first; none while a merge is in progress, the
// zone up to its merge eye holds a load, or the main inbound is booked.
TEST(ClassicInfeed, OneSideAtATime) {
  Rig r(Classic(), "FB_Infeed", "FB_Infeed");
  ASSERT_TRUE(r.ok());
  r.SetInt("nSideIns", 3);
  r.SetBool("bSidePriority", false);
  Reply(r, "stFromNext", true, false, true);
  Offer(r, "astSideIn[1]", true, 21, 300);
  Offer(r, "astSideIn[2]", true, 31, 300);
  ScanBelt(r, {});
  EXPECT_FALSE(r.Bool("astToSide[0].bGrant"));
  EXPECT_TRUE(r.Bool("astToSide[1].bGrant"));
  EXPECT_FALSE(r.Bool("astToSide[2].bGrant"));
  EXPECT_TRUE(r.Bool("abSideWaiting[2]"));
  EXPECT_FALSE(r.Bool("abSideWaiting[1]"));
  EXPECT_EQ(r.Int("anSideWaitScans[2]"), 1);
  EXPECT_TRUE(r.Bool("bMotorRun"));  // a booked side makes the belt occupied
  // The side-1 load crosses its port: merging, counted upstream of merge eye 2.
  Offer(r, "astSideIn[1]", false);
  r.SetBool("abSideEye[1]", true);
  ScanBelt(r, {});
  EXPECT_TRUE(r.Bool("abMerging[1]"));
  EXPECT_EQ(r.Int("nCount"), 1);
  EXPECT_EQ(r.Int("anSec[2]"), 1);
  EXPECT_EQ(r.Int("anSec[0]"), 0);
  EXPECT_EQ(r.Int("anInCount[2]"), 1);
  EXPECT_EQ(r.Int("nLoads"), 1);
  EXPECT_EQ(r.Int("anLoadId[0]"), 21);
  EXPECT_TRUE(r.Bool("abSideLamp[1]"));
  EXPECT_FALSE(r.Bool("astToSide[2].bReady"));
  EXPECT_FALSE(r.Bool("stToPrev.bReady"));
  r.SetBool("abSideEye[1]", false);
  r.SetBool("abMergeEye[1]", true);
  ScanBelt(r, {});
  r.SetBool("abMergeEye[1]", false);
  ScanBelt(r, {});  // the merge is complete
  EXPECT_FALSE(r.Bool("abMerging[1]"));
  EXPECT_FALSE(r.Bool("astToSide[2].bReady"));  // a load upstream of merge eye 2
  EXPECT_TRUE(r.Bool("astToSide[0].bReady"));
  r.SetBool("abMergeEye[2]", true);
  ScanBelt(r, {});
  EXPECT_FALSE(r.Bool("astToSide[2].bReady"));  // the merge eye itself is blocked
  r.SetBool("abMergeEye[2]", false);
  ScanBelt(r, {});
  EXPECT_EQ(r.Int("anSec[2]"), 0);
  EXPECT_TRUE(r.Bool("astToSide[2].bGrant"));
  Offer(r, "astSideIn[2]", false);
  // A booked main inbound closes every zone.
  Rig m(Classic(), "FB_Infeed", "FB_Infeed");
  m.SetInt("nSideIns", 2);
  Offer(m, "stIn", true, 5, 400);
  ScanBelt(m, {});
  ASSERT_TRUE(m.Bool("stToPrev.bGrant"));
  Offer(m, "astSideIn[0]", true, 9, 300);
  ScanBelt(m, {});
  EXPECT_FALSE(m.Bool("astToSide[0].bReady"));
  EXPECT_TRUE(m.Bool("abSideWaiting[0]"));
}

// Side priority: a waiting side load refuses the main inbound, each such scan counted; without
// it the main inbound is taken.
TEST(ClassicInfeed, SidePriorityHoldsTheMainInbound) {
  for (bool prio : {true, false}) {
    SCOPED_TRACE(prio);
    Rig r(Classic(), "FB_Infeed", "FB_Infeed");
    ASSERT_TRUE(r.ok());
    r.SetBool("bSidePriority", prio);
    r.SetBool("abMergeEye[0]", true);  // the side's zone is not clear
    Offer(r, "astSideIn[0]", true, 9, 300);
    Offer(r, "stIn", true, 5, 400);
    for (int i = 0; i < 5; ++i) ScanBelt(r, {});
    EXPECT_TRUE(r.Bool("abSideWaiting[0]"));
    EXPECT_EQ(r.Bool("bPriorityHold"), prio);
    EXPECT_EQ(r.Int("nPriorityHolds"), prio ? 5 : 0);
    EXPECT_EQ(r.Bool("bBookedMain"), !prio);
  }
}

// Buffer intake: no load while the entry zone's eye is blocked, while the last load has not
// cleared the entry zone, or at nCapacity loads aboard; an empty buffer leaves every zone motor
// on with the drive off.
TEST(ClassicBuffer, IntakeAndCapacity) {
  Rig r(Classic(), "FB_Buffer", "FB_Buffer");
  ASSERT_TRUE(r.ok());
  r.SetInt("nZones", 3);
  r.SetInt("nCapacity", 2);
  for (int i = 0; i < 3; ++i) ScanBelt(r, {});
  for (int z = 0; z < 64; ++z) EXPECT_TRUE(r.Bool("abZoneMotor[" + std::to_string(z) + "]")) << z;
  EXPECT_FALSE(r.Bool("bMotorRun"));
  EXPECT_EQ(r.Int("eStep"), kIdle);
  EXPECT_EQ(r.Int("afbZone[0].eStep"), 10);
  Offer(r, "stIn", true, 1, 400);
  ScanBelt(r, {});
  EXPECT_TRUE(r.Bool("stToPrev.bGrant"));
  EXPECT_TRUE(r.Bool("bMotorRun"));
  Offer(r, "stIn", false);
  ScanBelt(r, {.in = true});
  EXPECT_TRUE(r.Bool("bIntakeBusy"));
  Offer(r, "stIn", true, 2, 400);
  ScanBelt(r, {});
  EXPECT_FALSE(r.Bool("stToPrev.bReady"));  // the last load is in the entry zone
  r.SetBool("abZoneEye[2]", true);
  ScanBelt(r, {});
  EXPECT_FALSE(r.Bool("stToPrev.bReady"));
  r.SetBool("abZoneEye[2]", false);
  ScanBelt(r, {});
  EXPECT_FALSE(r.Bool("bIntakeBusy"));
  EXPECT_TRUE(r.Bool("stToPrev.bGrant"));
  Offer(r, "stIn", false);
  ScanBelt(r, {.in = true});
  r.SetBool("abZoneEye[2]", true);
  ScanBelt(r, {});
  r.SetBool("abZoneEye[2]", false);
  Offer(r, "stIn", true, 3, 400);
  ScanBelt(r, {});
  EXPECT_EQ(r.Int("nCount"), 2);
  EXPECT_FALSE(r.Bool("bIntakeBusy"));
  EXPECT_FALSE(r.Bool("stToPrev.bReady"));  // at capacity
  EXPECT_EQ(r.Int("nLoads"), 2);
}

// A buffer of `zones` zones that took in loads 1 and 2, each seen passing the entry zone's eye,
// now standing in zones 0 and 1.
void TwoLoadsAtTheFront(Rig& r, int zones) {
  r.SetInt("nZones", zones);
  const std::string entry_eye = "abZoneEye[" + std::to_string(zones - 1) + "]";
  for (int id : {1, 2}) {
    Offer(r, "stIn", true, id, 400);
    ScanBelt(r, {});
    Offer(r, "stIn", false);
    ScanBelt(r, {.in = true});
    r.SetBool(entry_eye, true);
    ScanBelt(r, {});
    r.SetBool(entry_eye, false);
  }
  r.SetBool("abZoneEye[0]", true);
  r.SetBool("abZoneEye[1]", true);
}

// After load 1 was released onto a running next belt: its tail leaves the stop eye (the exit
// zone's eye at the same place), and one scan later load 2 is at the blade, the leader still on
// the exit joint or not.
void LeaderLeavesFollowerArrives(Rig& r, bool leader_on_joint) {
  Reply(r, "stFromNext", false, false, true);
  r.SetBool("abZoneEye[0]", false);
  ScanBelt(r, {.joint = true});
  EXPECT_TRUE(r.Bool("bStopExit"));
  r.SetBool("abZoneEye[1]", false);
  r.SetBool("abZoneEye[0]", true);
  ScanBelt(r, {.out = true, .joint = leader_on_joint});
}

// Slug release: the exit zone holds its load until it is released, the zone behind holds while
// its eye is blocked and the zone ahead stands; one release starts both in the same scan.
TEST(ClassicBuffer, ZonesAccumulateAndReleaseAsASlug) {
  Rig r(Classic(), "FB_Buffer", "FB_Buffer");
  ASSERT_TRUE(r.ok());
  TwoLoadsAtTheFront(r, 3);
  ScanBelt(r, {.out = true});
  EXPECT_FALSE(r.Bool("abZoneMotor[0]"));
  EXPECT_FALSE(r.Bool("abZoneMotor[1]"));
  EXPECT_TRUE(r.Bool("abZoneMotor[2]"));
  EXPECT_EQ(r.Int("eStep"), kAccumulating);
  EXPECT_TRUE(r.Bool("bBlocked"));
  EXPECT_TRUE(r.Bool("bMotorRun"));  // the entry zone still runs
  EXPECT_EQ(r.Int("wStatus"), kAccumulating + 256 + 1024);
  EXPECT_EQ(r.Int("stOut.nLoadId"), 1);
  EXPECT_TRUE(r.Bool("stToPrev.bBusy"));
  Reply(r, "stFromNext", true, true, true);
  ScanBelt(r, {.out = true});
  EXPECT_TRUE(r.Bool("bRelease"));
  EXPECT_TRUE(r.Bool("abZoneMotor[0]"));
  EXPECT_TRUE(r.Bool("abZoneMotor[1]"));
  EXPECT_EQ(r.Int("eStep"), kRun);
  EXPECT_FALSE(r.Bool("bStopExit"));
  // The second reaches zone 0 and holds at the raised blade.
  LeaderLeavesFollowerArrives(r, false);
  EXPECT_FALSE(r.Bool("abZoneMotor[0]"));
  EXPECT_TRUE(r.Bool("abZoneMotor[1]"));
  EXPECT_EQ(r.Int("nCount"), 1);
  EXPECT_EQ(r.Int("stOut.nLoadId"), 2);
}

// A load that closed up to its leader reaches the raised blade while the released leader still
// crosses the exit joint: the exit zone runs on until the leader is off the belt (holding it
// would leave the leader standing half on the stopped zone), then holds the follower.
TEST(ClassicBuffer, ExitZoneRunsWhileTheReleasedLoadCrossesTheJoint) {
  Rig r(Classic(), "FB_Buffer", "FB_Buffer");
  ASSERT_TRUE(r.ok());
  TwoLoadsAtTheFront(r, 2);
  Reply(r, "stFromNext", true, true, true);
  ScanBelt(r, {.out = true});
  ASSERT_TRUE(r.Bool("bRelease"));
  LeaderLeavesFollowerArrives(r, true);
  EXPECT_TRUE(r.Bool("bStopExit"));
  EXPECT_TRUE(r.Bool("stOut.bReq"));
  EXPECT_TRUE(r.Bool("abZoneMotor[0]"));
  ScanBelt(r, {.out = true, .joint = true});
  EXPECT_TRUE(r.Bool("abZoneMotor[0]"));
  // The leader is off: the exit zone holds the follower.
  ScanBelt(r, {.out = true});
  EXPECT_FALSE(r.Bool("abZoneMotor[0]"));
  EXPECT_EQ(r.Int("nCount"), 1);
  EXPECT_EQ(r.Int("stOut.nLoadId"), 2);
}

Line::Block BeltBlock(Rig& r, double length) {
  r.SetFloat("rLength", static_cast<float>(length));
  r.SetFloat("rSpeed", 500);
  return {&r,
          nullptr,
          length,
          500,
          {{"bInEye", 100}, {"bOutEye", length - 100}, {"bJointEye", length}}};
}

// A source of 400 mm loads, 600 mm long, with its ID scanner at the stop eye or without one.
Line::Block SourceBlock(Rig& r, bool scanner) {
  r.SetFloat("rLoadLength", 400);
  Line::Block b = {&r, nullptr, 600, 500, {{"bOutEye", 500}, {"bJointEye", 600}}};
  if (scanner) b.eyes.push_back({"nScanId", 500, true});
  b.spawn_len = 400;
  return b;
}

// Source, straight and sink linked in the rig: every load created is carried through and
// removed, its scanned ID handed on with it, and nothing jams.
TEST(ClassicLink, SourceStraightSinkDrain) {
  Rig src(Classic(), "FB_Source", "FB_Source"), belt(Classic(), "FB_Straight", "FB_Straight"),
      sink(Classic(), "FB_Sink", "FB_Sink");
  ASSERT_TRUE(src.ok() && belt.ok() && sink.ok());
  src.SetInt("tInterval", 1000);
  Line line(kClassicHandshakes);
  line.Add(SourceBlock(src, true));
  line.Add(BeltBlock(belt, 2000));
  Line::Block k = {&sink, nullptr, 600, 500, {{"bInEye", 100}, {"bOutEye", 500}}};
  k.remove_at = 500;
  line.Add(k);
  std::vector<int64_t> handed;
  auto scan = [&] {
    line.Scan();
    if (belt.Bool("bRelease")) handed.push_back(belt.Int("stOut.nLoadId"));
  };
  for (int i = 0; i < 3000; ++i) {
    scan();
    ASSERT_FALSE(src.Bool("bAlarm") || belt.Bool("bAlarm"));
  }
  const int64_t spawned = src.Int("nSpawned");
  EXPECT_GT(spawned, 10);
  EXPECT_EQ(spawned - line.removed(), static_cast<int64_t>(line.loads().size()));
  // Feed off: the line drains.
  src.SetBool("bFeedPb", false);
  for (int i = 0; i < 1000; ++i) scan();
  EXPECT_TRUE(line.loads().empty());
  EXPECT_EQ(src.Int("nSpawned"), spawned);
  EXPECT_EQ(sink.Int("nCount"), spawned);
  EXPECT_EQ(belt.Int("eStep"), kIdle);
  EXPECT_EQ(sink.Int("eStep"), 0);
  ASSERT_EQ(handed.size(), static_cast<size_t>(spawned));
  for (size_t i = 0; i < handed.size(); ++i) EXPECT_EQ(handed[i], static_cast<int64_t>(i) + 1);
}

// With nothing after it the straight holds one load at its stop eye and accepts no other, the
// source holds the next and creates no third; the straight's jam latches after 60 s.
TEST(ClassicLink, BacksUpOneLoadPerBelt) {
  Rig src(Classic(), "FB_Source", "FB_Source"), belt(Classic(), "FB_Straight", "FB_Straight");
  ASSERT_TRUE(src.ok() && belt.ok());
  Line line(kClassicHandshakes);
  line.Add(SourceBlock(src, false));
  line.Add(BeltBlock(belt, 2000));
  for (int scan = 0; scan < 4000; ++scan) line.Scan();
  EXPECT_EQ(src.Int("nSpawned"), 2);
  EXPECT_EQ(line.loads().size(), 2u);
  EXPECT_EQ(belt.Int("eStep"), kWaitDown);
  EXPECT_EQ(src.Int("eStep"), kWaitDown);
  EXPECT_TRUE(belt.Bool("bAlarm"));
  EXPECT_TRUE(src.Bool("bAlarm"));
  EXPECT_GE(line.loads()[0].front, 2500);
  EXPECT_LE(line.loads()[1].front, 610);
}

}  // namespace
}  // namespace norv::norvlib
