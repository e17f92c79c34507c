// The classic devices (FB_Source, FB_Workstation, FB_Sink, FB_Sorter of the "1tk11" profile)
// scan by scan through the rig with scripted eyes, scanners and handshakes; the sorter's
// missort draws come from the test's own mulberry32.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "norvlib/classic_testing.h"
#include "norvlib/rig_testing.h"

namespace norv::norvlib {
namespace {

using testing::Classic;
using testing::Mulberry32;
using testing::Offer;
using testing::Reply;
using testing::Rig;

constexpr int64_t kSrcInit = 0, kSrcIdle = 5, kSrcRun = 10, kSrcWaitDown = 20;
constexpr int64_t kWsRun = 10, kWsPass = 15, kWsProcess = 40;
constexpr int64_t kSortIdle = 5, kSortRun = 10, kSortHold = 20;

void Eyes(Rig& r, bool out, bool joint) {
  r.SetBool("bOutEye", out);
  r.SetBool("bJointEye", joint);
}

// The first load comes in the second scan with the feed on; nothing while the feed is off,
// and at once when it is switched on; later loads one interval after the last spawn, and only
// onto an empty belt.
TEST(ClassicSource, SpawnTiming) {
  Rig r(Classic(), "FB_Source", "FB_Source");
  ASSERT_TRUE(r.ok());
  r.SetInt("tInterval", 1000);
  r.Call();
  EXPECT_FALSE(r.Bool("bSpawnCmd"));
  EXPECT_EQ(r.Int("eStep"), kSrcIdle);
  r.Call();
  EXPECT_TRUE(r.Bool("bSpawnCmd"));
  EXPECT_EQ(r.Int("nSpawned"), 1);
  EXPECT_EQ(r.Int("eStep"), kSrcRun);
  r.Call();
  EXPECT_FALSE(r.Bool("bSpawnCmd"));
  // The load reaches the stop eye; the next component never grants: one load, then none.
  Eyes(r, true, false);
  r.SetInt("nScanId", 42);
  r.SetFloat("rLoadLength", 400);
  for (int i = 0; i < 500; ++i) {
    r.Call();
    EXPECT_FALSE(r.Bool("bSpawnCmd"));
  }
  EXPECT_EQ(r.Int("eStep"), kSrcWaitDown);
  EXPECT_TRUE(r.Bool("stOut.bReq"));
  EXPECT_EQ(r.Int("stOut.nLoadId"), 42);
  EXPECT_EQ(r.Float("stOut.rLoadLength"), 400.0f);
  EXPECT_EQ(r.Int("wStatus"), kSrcWaitDown + 512 + 1024);
  EXPECT_EQ(r.Int("nSpawned"), 1);
  // Released and across the joint: the overdue interval spawns as soon as the belt is empty.
  Reply(r, "stFromNext", true, true, true);
  r.Call();
  EXPECT_TRUE(r.Bool("bRelease"));
  Eyes(r, false, true);
  r.Call();
  EXPECT_FALSE(r.Bool("bSpawnCmd"));
  Eyes(r, false, false);
  r.Call();
  EXPECT_TRUE(r.Bool("bSpawnCmd"));
  EXPECT_EQ(r.Int("stOut.nLoadId"), 0);
  // Carried off at once: the next spawn comes one interval (50 scans) later.
  int since = 0;
  do {
    Eyes(r, false, since == 0);
    r.Call();
    ++since;
  } while (!r.Bool("bSpawnCmd") && since < 200);
  EXPECT_EQ(since, 50);
  EXPECT_EQ(r.Int("nSpawned"), 3);

  Rig off(Classic(), "FB_Source", "FB_Source");
  off.SetBool("bFeedPb", false);
  for (int i = 0; i < 300; ++i) {
    off.Call();
    EXPECT_FALSE(off.Bool("bSpawnCmd"));
  }
  EXPECT_EQ(off.Int("eStep"), kSrcIdle);
  off.SetBool("bFeedPb", true);
  off.Call();
  EXPECT_TRUE(off.Bool("bSpawnCmd"));
  EXPECT_EQ(off.Int("nSpawned"), 1);
  EXPECT_EQ(kSrcInit, 0);
}

// One workstation visit: booked, scanned at the inbound eye, stopped at the work blade for the
// process time unless its ID was processed before, released at the exit. Gives whether it was
// processed.
struct Visit {
  bool processed = false, passed = false;
  int process_scans = 0;
};

Visit RunVisit(Rig& r, int64_t id) {
  SCOPED_TRACE(id);
  Visit v;
  const int64_t before = r.Int("nProcessed");
  Offer(r, "stIn", true, 0, 400);
  r.Call();
  EXPECT_TRUE(r.Bool("stToPrev.bGrant"));
  Offer(r, "stIn", false);
  r.SetBool("bInEye", true);
  r.SetInt("nScanId", id);
  r.Call();
  v.passed = r.Bool("bPassThrough");
  EXPECT_FALSE(r.Bool("stToPrev.bReady"));
  r.SetBool("bInEye", false);
  r.SetInt("nScanId", 0);
  r.Call();
  EXPECT_EQ(r.Int("eStep"), v.passed ? kWsPass : kWsRun);
  EXPECT_EQ(r.Bool("bStopWork"), !v.passed);
  r.SetBool("bWorkEye", true);
  r.Call();
  while (r.Bool("bProcessing") && v.process_scans < 10000) {
    EXPECT_EQ(r.Int("eStep"), kWsProcess);
    EXPECT_FALSE(r.Bool("bMotorRun"));
    EXPECT_TRUE(r.Bool("bHeld"));
    EXPECT_FALSE(r.Bool("bBlocked"));
    EXPECT_FALSE(r.Bool("stToPrev.bReady"));
    ++v.process_scans;
    r.Call();
  }
  EXPECT_TRUE(r.Bool("bMotorRun"));
  EXPECT_FALSE(r.Bool("bStopWork"));
  r.SetBool("bWorkEye", false);
  r.Call();
  EXPECT_EQ(r.Bool("bStopWork"), !v.passed);  // up again for the next load unless passing
  Eyes(r, true, false);
  Reply(r, "stFromNext", true, true, true);
  r.Call();
  EXPECT_TRUE(r.Bool("bRelease"));
  EXPECT_EQ(r.Int("stOut.nLoadId"), id);
  Reply(r, "stFromNext", false, false, true);
  Eyes(r, false, true);
  r.Call();
  Eyes(r, false, false);
  r.Call();
  EXPECT_EQ(r.Int("nCount"), 0);
  v.processed = r.Int("nProcessed") == before + 1;
  return v;
}

// Each ID is processed once; a load seen before passes through without stopping; ID 0 is
// processed every time; the 65th distinct ID pushes the first out of the table.
TEST(ClassicWorkstation, ProcessesEachIdOnce) {
  Rig r(Classic(), "FB_Workstation", "FB_Workstation");
  ASSERT_TRUE(r.ok());
  r.SetInt("tProcessTime", 1000);
  Visit v = RunVisit(r, 5);
  EXPECT_TRUE(v.processed);
  EXPECT_FALSE(v.passed);
  EXPECT_EQ(v.process_scans, 49);  // the 50th scan at the work position (1 s) ends it
  v = RunVisit(r, 5);
  EXPECT_FALSE(v.processed);
  EXPECT_TRUE(v.passed);
  EXPECT_EQ(v.process_scans, 0);
  for (int i = 0; i < 2; ++i) {
    v = RunVisit(r, 0);
    EXPECT_TRUE(v.processed);
  }
  for (int64_t id = 100; id < 164; ++id) EXPECT_TRUE(RunVisit(r, id).processed) << id;
  EXPECT_TRUE(RunVisit(r, 101).passed);
  EXPECT_TRUE(RunVisit(r, 5).processed);  // slot 0 was overwritten by the 64th new ID
  EXPECT_EQ(r.Int("nProcessed"), 1 + 2 + 64 + 1);
}

// The workstation accepts a load only when it is empty and not processing.
TEST(ClassicWorkstation, OneLoadAtATime) {
  Rig r(Classic(), "FB_Workstation", "FB_Workstation");
  ASSERT_TRUE(r.ok());
  r.SetInt("tProcessTime", 1000);
  Reply(r, "stFromNext", true, false, true);
  Offer(r, "stIn", true, 0, 400);
  r.Call();
  EXPECT_TRUE(r.Bool("stToPrev.bGrant"));
  r.Call();
  EXPECT_FALSE(r.Bool("stToPrev.bReady"));  // booked
  r.SetBool("bInEye", true);
  r.SetInt("nScanId", 9);
  r.Call();
  r.SetBool("bInEye", false);
  r.Call();
  EXPECT_FALSE(r.Bool("stToPrev.bReady"));  // a load aboard
  EXPECT_EQ(r.Float("rCurLen"), 400.0f);
  r.SetBool("bWorkEye", true);
  r.Call();
  EXPECT_TRUE(r.Bool("bProcessing"));
  EXPECT_FALSE(r.Bool("stToPrev.bReady"));
  EXPECT_EQ(r.Int("wStatus"), kWsProcess + 512);
}

// Each rising edge of the removal eye consumes one load; the sink never raises an alarm.
TEST(ClassicSink, RemovesAtTheRemovalEye) {
  Rig r(Classic(), "FB_Sink", "FB_Sink");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Int("eStep"), 0);
  Offer(r, "stIn", true, 3, 400);
  r.Call();
  EXPECT_TRUE(r.Bool("stToPrev.bGrant"));
  EXPECT_TRUE(r.Bool("bMotorRun"));
  EXPECT_EQ(r.Int("wStatus"), 10 + 256);
  EXPECT_TRUE(r.Bool("stToPrev.bBusy"));
  r.SetBool("bInEye", true);
  r.Call();
  EXPECT_FALSE(r.Bool("stToPrev.bReady"));
  EXPECT_FALSE(r.Bool("stToPrev.bGrant"));
  r.SetBool("bInEye", false);
  Offer(r, "stIn", false);
  r.Call();
  EXPECT_EQ(r.Int("nOnBelt"), 1);
  for (int i = 0; i < 4000; ++i) r.Call();  // stands nowhere, never an alarm
  EXPECT_FALSE(r.Bool("bAlarm"));
  r.SetBool("bOutEye", true);
  r.Call();
  EXPECT_TRUE(r.Bool("bRemove"));
  EXPECT_EQ(r.Int("nCount"), 1);
  r.Call();
  EXPECT_FALSE(r.Bool("bRemove"));
  r.SetBool("bOutEye", false);
  r.Call();
  r.SetBool("bInEye", true);
  r.Call();
  r.SetBool("bInEye", false);
  r.Call();
  EXPECT_EQ(r.Int("nOnBelt"), 1);
  r.SetBool("bOutEye", true);
  r.Call();
  EXPECT_EQ(r.Int("nCount"), 2);
  EXPECT_EQ(r.Int("nOnBelt"), 0);
  r.Call();
  EXPECT_EQ(r.Int("eStep"), 0);
  EXPECT_FALSE(r.Bool("bMotorRun"));
  EXPECT_FALSE(r.Bool("stToPrev.bFault"));
  EXPECT_EQ(r.Int("nAlarmCode"), 0);
}

// One decision at the inbound eye: the load with that scanned ID is seen; gives the route.
int64_t Decide(Rig& r, int64_t id) {
  r.SetBool("bInEye", true);
  r.SetInt("nScanId", id);
  r.Call();
  const int64_t route = r.Int("nLastRoute");
  r.SetBool("bInEye", false);
  r.SetInt("nScanId", 0);
  r.Call();
  return route;
}

// The route rules against a model with the test's own draws: missorts to the end outlet (the
// round robin not advanced), round robin over connected drops that are not the reject drop,
// the reject drop for a load at its pass limit, and with nothing connected the next drop in
// turn all the same.
TEST(ClassicSorter, RoutesByTheRules) {
  struct Case {
    std::string name;
    int drops;
    int64_t connected;
    int reject;
    double error;
    uint32_t seed;
  };
  const Case cases[] = {
      {"defaults", 3, 7, -1, 10, 20260925}, {"reject 0", 3, 7, 0, 10, 20260925},
      {"reject beyond", 3, 7, 5, 30, 7},    {"none connected", 4, 0, -1, 10, 99},
      {"gaps", 5, 0x12, 4, 0, 1},           {"all missorted", 2, 3, -1, 100, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(Classic(), "FB_Sorter", "FB_Sorter");
    ASSERT_TRUE(r.ok());
    r.SetInt("nDrops", c.drops);
    r.SetInt("wDropConnected", c.connected);
    r.SetInt("nRejectDrop", c.reject);
    r.SetFloat("rErrorRate", c.error);
    r.SetInt("nSeed", c.seed);
    r.Call();
    EXPECT_EQ(r.Int("eStep"), kSortIdle);
    Mulberry32 gen(c.seed);
    const bool reject_cfg = c.reject >= 0 && c.reject < c.drops;
    int rr = 0, errored = 0, rejected = 0, max_loads = 0;
    std::vector<int64_t> got, want;
    for (int i = 0; i < 60; ++i) {
      const int64_t id = 1 + i % 12;  // each ID decided five times
      const int passes = i / 12;
      const double u = gen.NextU();
      int64_t w;
      const bool max = passes >= 3;
      max_loads += max;
      if (max && reject_cfg) {
        w = c.reject;
        ++rejected;
      } else if (u < c.error / 100.0) {
        w = -1;
        ++errored;
      } else {
        int j = -1;
        for (int n = 0; n < c.drops; ++n) {
          const int t = (rr + n) % c.drops;
          if ((c.connected >> t & 1) && !(reject_cfg && t == c.reject)) {
            j = t;
            break;
          }
        }
        if (j < 0) j = rr % c.drops;
        rr = (j + 1) % c.drops;
        w = j;
      }
      want.push_back(w);
      got.push_back(Decide(r, id));
      if (r.Bool("bAlarm")) {
        EXPECT_TRUE(max);
        EXPECT_EQ(r.Int("nAlarmCode"), 10);
        r.SetBool("bReset", true);
        r.Call();
        r.SetBool("bReset", false);
      }
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.Int("nDecisions"), 60);
    EXPECT_EQ(r.Int("nErrored"), errored);
    EXPECT_EQ(r.Int("nRejected"), rejected);
    EXPECT_EQ(r.Int("nMaxPassLoads"), max_loads);
    EXPECT_EQ(r.Int("nMaxPassSeen"), 5);
    EXPECT_EQ(r.Int("nBedCount"), 20);
  }
}

// The fourth decision of one ID latches MAX_PASSES whether or not a reject drop takes it; ID 0
// never reaches the limit.
TEST(ClassicSorter, MaxPassesLatchesWithOrWithoutARejectDrop) {
  for (int reject : {0, -1}) {
    SCOPED_TRACE(reject);
    Rig r(Classic(), "FB_Sorter", "FB_Sorter");
    ASSERT_TRUE(r.ok());
    r.SetInt("wDropConnected", 7);
    r.SetInt("nRejectDrop", reject);
    r.SetFloat("rErrorRate", 0);
    for (int i = 0; i < 8; ++i) Decide(r, 0);
    EXPECT_FALSE(r.Bool("bAlarm"));
    for (int i = 0; i < 3; ++i) Decide(r, 77);
    EXPECT_FALSE(r.Bool("bAlarm"));
    const int64_t route = Decide(r, 77);
    EXPECT_TRUE(r.Bool("bAlarm"));
    EXPECT_EQ(r.Int("nAlarmCode"), 10);
    EXPECT_EQ(r.Int("nMaxPassLoads"), 1);
    if (reject == 0) {
      EXPECT_EQ(route, 0);
      EXPECT_EQ(r.Int("nRejected"), 1);
    } else {
      EXPECT_NE(route, 0);
      EXPECT_EQ(r.Int("nRejected"), 0);
    }
    // The alarm stops nothing.
    EXPECT_EQ(r.Int("eStep"), kSortRun);
    EXPECT_TRUE(r.Bool("bMotorRun"));
  }
}

// A load routed to drop 1: passes drop 0 with its blade down, stops at drop 1's raised blade,
// asks, is diverted on the grant with the bed held, and leaves the bed with the drop eye's
// falling edge.
TEST(ClassicSorter, DivertsAtItsDrop) {
  Rig r(Classic(), "FB_Sorter", "FB_Sorter");
  ASSERT_TRUE(r.ok());
  r.SetInt("wDropConnected", 2);  // only drop 1
  r.SetFloat("rErrorRate", 0);
  Offer(r, "stIn", true, 0, 350);
  r.Call();
  EXPECT_TRUE(r.Bool("stToPrev.bGrant"));
  Offer(r, "stIn", false);
  ASSERT_EQ(Decide(r, 12), 1);
  EXPECT_FALSE(r.Bool("stToPrev.bReady"));  // intake busy
  r.SetBool("bIntakeEye", true);
  r.Call();
  r.SetBool("bIntakeEye", false);
  r.Call();
  EXPECT_TRUE(r.Bool("stToPrev.bReady"));
  EXPECT_FALSE(r.Bool("abDropStop[0]"));
  EXPECT_FALSE(r.Bool("abDropStop[1]"));  // drop 1's candidate is behind drop 0
  r.SetBool("abDropEye[0]", true);
  r.Call();
  EXPECT_FALSE(r.Bool("astDropOut[0].bReq"));
  EXPECT_TRUE(r.Bool("abDropLamp[0]"));
  r.SetBool("abDropEye[0]", false);
  r.Call();
  EXPECT_EQ(r.Int("anBedSeg[0]"), 1);
  EXPECT_TRUE(r.Bool("abDropStop[1]"));
  EXPECT_TRUE(r.Bool("abDropLamp[0]"));  // stretched
  for (int i = 0; i < 15; ++i) r.Call();
  EXPECT_FALSE(r.Bool("abDropLamp[0]"));
  r.SetBool("abDropEye[1]", true);
  r.Call();
  EXPECT_TRUE(r.Bool("astDropOut[1].bReq"));
  EXPECT_EQ(r.Int("astDropOut[1].nLoadId"), 12);
  EXPECT_EQ(r.Float("astDropOut[1].rLoadLength"), 350.0f);
  EXPECT_TRUE(r.Bool("abDropHoldLamp[1]"));
  EXPECT_EQ(r.Int("eStep"), kSortHold);
  EXPECT_TRUE(r.Bool("bBlocked"));
  EXPECT_TRUE(r.Bool("stToPrev.bReady"));  // the step of the scan before
  r.Call();
  EXPECT_FALSE(r.Bool("stToPrev.bReady"));
  Reply(r, "astFromDrop[1]", true, true, true);
  r.Call();
  EXPECT_TRUE(r.Bool("abDivertCmd[1]"));
  EXPECT_TRUE(r.Bool("astDropOut[1].bReq"));  // this scan's request, granted
  EXPECT_FALSE(r.Bool("abDropHoldLamp[1]"));
  EXPECT_EQ(r.Int("anDropCount[1]"), 1);
  r.Call();
  EXPECT_FALSE(r.Bool("astDropOut[1].bReq"));
  EXPECT_FALSE(r.Bool("abDropHoldLamp[1]"));
  EXPECT_EQ(r.Int("anDropCount[1]"), 1);
  EXPECT_EQ(r.Int("eStep"), kSortHold);
  EXPECT_FALSE(r.Bool("bBlocked"));
  Reply(r, "astFromDrop[1]", false, false, true);
  r.SetBool("abDropEye[1]", false);
  r.Call();
  EXPECT_EQ(r.Int("nBedCount"), 0);
  EXPECT_FALSE(r.Bool("abDivertCmd[1]"));
  EXPECT_EQ(r.Int("eStep"), kSortIdle);
}

// A missorted load passes every drop with its blade down and leaves through the end outlet.
TEST(ClassicSorter, EndOutlet) {
  Rig r(Classic(), "FB_Sorter", "FB_Sorter");
  ASSERT_TRUE(r.ok());
  r.SetInt("wDropConnected", 7);
  r.SetFloat("rErrorRate", 100);
  ASSERT_EQ(Decide(r, 4), -1);
  for (int n = 0; n < 3; ++n) {
    const std::string eye = "abDropEye[" + std::to_string(n) + "]";
    for (int k = 0; k < 3; ++k) EXPECT_FALSE(r.Bool("abDropStop[" + std::to_string(k) + "]"));
    r.SetBool(eye, true);
    r.Call();
    EXPECT_FALSE(r.Bool("astDropOut[" + std::to_string(n) + "].bReq"));
    EXPECT_EQ(r.Int("eStep"), kSortRun);
    r.SetBool(eye, false);
    r.Call();
  }
  EXPECT_EQ(r.Int("anBedSeg[0]"), 3);
  r.SetBool("bEndEye", true);
  r.Call();
  EXPECT_TRUE(r.Bool("stEndOut.bReq"));
  EXPECT_EQ(r.Int("stEndOut.nLoadId"), 4);
  EXPECT_TRUE(r.Bool("bEndHoldLamp"));
  EXPECT_EQ(r.Int("eStep"), kSortHold);
  Reply(r, "stFromEnd", true, true, false);
  r.Call();
  EXPECT_TRUE(r.Bool("bEndRelease"));
  EXPECT_FALSE(r.Bool("bStopEnd"));
  EXPECT_EQ(r.Int("nEndCount"), 1);
  EXPECT_EQ(r.Int("eStep"), kSortRun);
  r.SetBool("bEndEye", false);
  r.SetBool("bEndJointEye", true);
  r.Call();
  EXPECT_EQ(r.Int("nBedCount"), 0);
  EXPECT_TRUE(r.Bool("bStopEnd"));
  EXPECT_EQ(r.Int("eStep"), kSortHold);  // straddles onto a take-away that stands
  Reply(r, "stFromEnd", false, false, true);
  r.Call();
  EXPECT_EQ(r.Int("eStep"), kSortRun);
  r.SetBool("bEndJointEye", false);
  r.Call();
  EXPECT_EQ(r.Int("eStep"), kSortIdle);
}

// With no drop connected a load routed to a drop waits there for a take-away that never comes:
// JAM latches after 60 s, and the bed stays held.
TEST(ClassicSorter, NoTakeAwayJams) {
  Rig r(Classic(), "FB_Sorter", "FB_Sorter");
  ASSERT_TRUE(r.ok());
  r.SetFloat("rErrorRate", 0);
  ASSERT_EQ(Decide(r, 1), 0);
  r.SetBool("abDropEye[0]", true);
  int scans = 0;
  while (!r.Bool("bAlarm") && scans < 4000) {
    r.Call();
    ++scans;
  }
  EXPECT_EQ(scans, 3000);
  EXPECT_EQ(r.Int("nAlarmCode"), 1);
  EXPECT_EQ(r.Int("eStep"), kSortHold);
  EXPECT_EQ(r.Int("wStatus"), kSortHold + 1024 + 2048);
  EXPECT_TRUE(r.Bool("stToPrev.bFault"));
}

}  // namespace
}  // namespace norv::norvlib
