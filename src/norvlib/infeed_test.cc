// The infeed (FB_Infeed) scan by scan through the rig: side priority and the priority-hold
// count, one side booked per scan (the lowest first), side loads tracked with their announced
// or the line's length and floored at their merge point, the merge zones, the main inbound's
// refusals, a merge from booking to completion, and transfer holds from main or side senders.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "norvlib/rig_testing.h"

namespace norv::norvlib {
namespace {

using testing::DefaultPart;
using testing::Rig;

constexpr int64_t kIdle = 0, kRun = 10, kWaitDown = 20;

std::string Side(const char* var, int j, const char* member = nullptr) {
  std::string s = std::string(var) + "[" + std::to_string(j) + "]";
  return member != nullptr ? s + "." + member : s;
}

void Configure(Rig& fb, int sides, double length) {
  fb.SetFloat("rLength", length);
  fb.SetFloat("rSpeed", 500);
  fb.SetInt("nSideIns", sides);
  fb.SetBool("bSidePriority", true);
}

// Puts one measured main load in the table with its tail at `tail` (odometer at 0) and stops
// the belt for the coming scan, so that the call sees exactly that position.
void PlaceMain(Rig& fb, double tail) {
  fb.SetInt("nLoads", 1);
  fb.SetInt("anLoadId[0]", 1);
  fb.SetFloat("arLoadLen[0]", 400);
  fb.SetFloat("arFront[0]", -(tail + 400));
  fb.SetFloat("arFloor[0]", -1.0e6);
  fb.SetFloat("rOdo", 0);
  fb.SetBool("bMotorRun", false);
}

// Merge zone j ends at its merge point + 200 + 100: 1300, 2200 and 3100 mm. A load's tail
// short of a zone's end keeps that side (and the sides after it) from booking.
TEST(Infeed, MergeZones) {
  struct Case {
    double tail;
    bool ready[3];
  };
  const Case cases[] = {{1250, {false, false, false}},
                        {1300, {true, false, false}},
                        {2199, {true, false, false}},
                        {2200, {true, true, false}},
                        {3100, {true, true, true}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    Rig fb(DefaultPart(), "FB_Infeed", "FB_Infeed");
    ASSERT_TRUE(fb.ok());
    Configure(fb, 3, 3800);
    fb.SetBool("stFromNext.bReady", true);
    PlaceMain(fb, c.tail);
    fb.Call();
    for (int j = 0; j < 3; ++j) EXPECT_EQ(fb.Bool(Side("astToSide", j, "bReady")), c.ready[j]) << j;
  }
}

// A side request that cannot be served holds the main inbound while side priority is on, and
// every such scan counts; without priority the main inbound is served.
TEST(Infeed, SidePriority) {
  for (bool priority : {true, false}) {
    SCOPED_TRACE(priority);
    Rig fb(DefaultPart(), "FB_Infeed", "FB_Infeed");
    Configure(fb, 1, 3000);
    fb.SetBool("bSidePriority", priority);
    fb.SetBool("stFromNext.bReady", true);
    PlaceMain(fb, 500);  // short of merge zone 0: the side waits
    fb.SetBool("astSideIn[0].bReq", true);
    fb.SetBool("stIn.bReq", true);
    fb.SetInt("stIn.nLoadId", 42);
    fb.Call();
    EXPECT_TRUE(fb.Bool("abSideWaiting[0]"));
    EXPECT_FALSE(fb.Bool("astToSide[0].bGrant"));
    if (priority) {
      for (int i = 0; i < 2; ++i) fb.Call();
      EXPECT_FALSE(fb.Bool("stToPrev.bReady"));
      EXPECT_FALSE(fb.Bool("stToPrev.bGrant"));
      EXPECT_TRUE(fb.Bool("bPriorityHold"));
      EXPECT_EQ(fb.Int("nPriorityHolds"), 3);
      EXPECT_EQ(fb.Int("anSideWaitScans[0]"), 3);
    } else {
      EXPECT_TRUE(fb.Bool("stToPrev.bGrant"));
      EXPECT_FALSE(fb.Bool("bPriorityHold"));
      EXPECT_EQ(fb.Int("nPriorityHolds"), 0);
      EXPECT_EQ(fb.Int("nInId"), 42);
    }
  }
}

// Two sides requesting in the same scan with both zones clear: side 0 is booked, side 1 waits.
TEST(Infeed, OneSideBookedPerScanLowestFirst) {
  Rig fb(DefaultPart(), "FB_Infeed", "FB_Infeed");
  Configure(fb, 2, 2900);
  fb.SetBool("astSideIn[0].bReq", true);
  fb.SetBool("astSideIn[1].bReq", true);
  fb.SetBool("stIn.bReq", true);
  fb.Call();
  EXPECT_TRUE(fb.Bool("astToSide[0].bGrant"));
  EXPECT_FALSE(fb.Bool("astToSide[1].bGrant"));
  EXPECT_TRUE(fb.Bool("abSideWaiting[1]"));
  EXPECT_FALSE(fb.Bool("astToSide[1].bReady"));
  EXPECT_FALSE(fb.Bool("stToPrev.bGrant"));  // a side is booked and another waits
  EXPECT_EQ(fb.Int("eStep"), kRun);
  EXPECT_TRUE(fb.Bool("bMotorRun"));
  // Every side gets the main reply.
  for (int j = 0; j < 2; ++j) {
    EXPECT_TRUE(fb.Bool(Side("astToSide", j, "bRun")));
    EXPECT_TRUE(fb.Bool(Side("astToSide", j, "bBusy")));
    EXPECT_FLOAT_EQ(fb.Float(Side("astToSide", j, "rSpeed")), 500);
  }
}

// A side load is tracked with its announced length, or the line's load length when none was
// announced, its front a lane's length short of the merge point and floored centred on it.
TEST(Infeed, SideLoadsAreFlooredAtTheirMergePoint) {
  for (double announced : {0.0, 300.0}) {
    SCOPED_TRACE(announced);
    Rig fb(DefaultPart(), "FB_Infeed", "FB_Infeed");
    Configure(fb, 2, 2900);
    fb.SetBool("astSideIn[1].bReq", true);
    fb.SetInt("astSideIn[1].nLoadId", 77);
    fb.SetFloat("astSideIn[1].rLoadLength", announced);
    fb.Call();
    ASSERT_TRUE(fb.Bool("astToSide[1].bGrant"));
    fb.SetBool("astSideIn[1].bReq", false);
    fb.SetBool("abSideEye[1]", true);
    fb.Call();
    const double len = announced > 0 ? announced : 400;
    ASSERT_EQ(fb.Int("nLoads"), 1);
    EXPECT_EQ(fb.Int("anLoadId[0]"), 77);
    EXPECT_FLOAT_EQ(fb.Float("arLoadLen[0]"), len);
    EXPECT_FLOAT_EQ(fb.Float("arFloor[0]"), 1900 + len / 2);
    EXPECT_FLOAT_EQ(fb.Float("rOdo") - fb.Float("arFront[0]"), 1900 - 250);
    EXPECT_FLOAT_EQ(fb.Float("rLeadFront"), 1900 + len / 2);
    EXPECT_TRUE(fb.Bool("abSideLamp[1]"));
    EXPECT_EQ(fb.Int("anInCount[2]"), 1);
  }
}

// A merge from booking to completion: the side booking ends with the port eye's falling edge
// (the track resynchronised with the tail at the port), the merge lasts until the tail is past
// the zone's end, and meanwhile the main inbound and the other sides are refused.
TEST(Infeed, MergeFromBookingToCompletion) {
  Rig fb(DefaultPart(), "FB_Infeed", "FB_Infeed");
  Configure(fb, 1, 3000);
  fb.SetBool("stFromNext.bReady", true);
  fb.SetBool("astSideIn[0].bReq", true);
  fb.SetInt("astSideIn[0].nLoadId", 5);
  fb.SetFloat("astSideIn[0].rLoadLength", 400);
  fb.Call();
  ASSERT_TRUE(fb.Bool("astToSide[0].bGrant"));
  fb.SetBool("astSideIn[0].bReq", false);
  fb.SetBool("stIn.bReq", true);
  fb.SetBool("abSideEye[0]", true);
  for (int i = 0; i < 40; ++i) {
    fb.Call();
    EXPECT_TRUE(fb.Bool("astToSide[0].bGrant"));
    EXPECT_FALSE(fb.Bool("stToPrev.bReady"));
  }
  fb.SetBool("abSideEye[0]", false);
  fb.Call();
  EXPECT_FALSE(fb.Bool("astToSide[0].bGrant"));
  EXPECT_TRUE(fb.Bool("abMerging[0]"));
  // Tail at the port: the odometer front reads 1000 - 250 + 400, under the floor 1200.
  EXPECT_FLOAT_EQ(fb.Float("rOdo") - fb.Float("arFront[0]"), 1150);
  int scans = 0;
  while (fb.Bool("abMerging[0]") && scans < 200) {
    EXPECT_FALSE(fb.Bool("stToPrev.bReady"));
    fb.Call();
    ++scans;
  }
  // The tracked front leaves the floor after 5 scans and the tail reaches 1300 50 scans later.
  EXPECT_EQ(scans, 55);
  EXPECT_TRUE(fb.Bool("stToPrev.bGrant"));
  EXPECT_EQ(fb.Int("anInCount[1]"), 1);
}

// The main inbound is refused while the lead waits at the exit behind a receiver that is not
// ready, and with loads aboard whenever the receiver is not ready; an empty infeed takes a load
// whatever the receiver.
TEST(Infeed, MainInboundRefusals) {
  struct Case {
    double tail;  // -1: empty
    bool next_ready;
    bool want;
  };
  const Case cases[] = {{-1, false, true},
                        {500, false, false},
                        {500, true, true},
                        {2560, true, true},
                        {2560, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tail << " " << c.next_ready);
    Rig fb(DefaultPart(), "FB_Infeed", "FB_Infeed");
    Configure(fb, 1, 3000);
    if (c.tail >= 0) PlaceMain(fb, c.tail);
    fb.SetBool("stFromNext.bReady", c.next_ready);
    fb.Call();
    EXPECT_EQ(fb.Bool("stToPrev.bReady"), c.want);
  }
  // Lead at the exit stop, receiver not ready: held, no side and no main load taken.
  Rig fb(DefaultPart(), "FB_Infeed", "FB_Infeed");
  Configure(fb, 1, 3000);
  PlaceMain(fb, 2570);
  fb.Call();
  EXPECT_TRUE(fb.Bool("stOut.bReq"));
  EXPECT_EQ(fb.Int("eStep"), kWaitDown);
  EXPECT_TRUE(fb.Bool("bHeld"));
  EXPECT_FALSE(fb.Bool("bMotorRun"));
  EXPECT_FALSE(fb.Bool("astToSide[0].bReady"));
  EXPECT_EQ(fb.Int("wStatus"), kWaitDown + 512 + 1024);
}

// A transfer hold from the booked main sender or a booked side sender stops the whole belt;
// the infeed still reports bRun and passes the hold on while a load it released crosses.
TEST(Infeed, TransferHoldFromAnyBookedSender) {
  for (bool side : {false, true}) {
    SCOPED_TRACE(side);
    Rig fb(DefaultPart(), "FB_Infeed", "FB_Infeed");
    Configure(fb, 1, 3000);
    fb.SetBool(side ? "astSideIn[0].bReq" : "stIn.bReq", true);
    fb.Call();
    ASSERT_TRUE(fb.Bool(side ? "astToSide[0].bGrant" : "stToPrev.bGrant"));
    fb.SetBool(side ? "astSideIn[0].bTransferHold" : "stIn.bTransferHold", true);
    fb.Call();
    EXPECT_TRUE(fb.Bool("bXferWait"));
    EXPECT_FALSE(fb.Bool("bMotorRun"));
    EXPECT_EQ(fb.Int("eStep"), kRun);
    EXPECT_TRUE(fb.Bool("stToPrev.bRun"));
    EXPECT_FALSE(fb.Bool("stOut.bTransferHold"));  // nothing released
    fb.SetBool("bRelLatch", true);
    fb.SetInt("nLoads", 1);
    fb.SetFloat("arFloor[0]", -1.0e6);
    fb.Call();
    EXPECT_TRUE(fb.Bool("stOut.bTransferHold"));
    EXPECT_TRUE(fb.Bool("bHoldsNext"));
    fb.SetBool("stCommon.bReset", true);
    fb.Call();
    EXPECT_FALSE(fb.Bool("stOut.bTransferHold"));
  }
}

}  // namespace
}  // namespace norv::norvlib
