// The workstation (FB_Workstation) scan by scan through the rig: a load parked at the work
// position for the process time and passed on, the processed-ID ring (a load seen before
// passes through, an unread load is processed every time, the 65th distinct ID overwrites the
// oldest), a process time of 0, readiness one load at a time, and the transfer hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "norvlib/line_testing.h"
#include "norvlib/rig_testing.h"

namespace norv::norvlib {
namespace {

using testing::DefaultPart;
using testing::Line;
using testing::Rig;

constexpr int64_t kIdle = 0, kRun = 10, kPass = 15, kWaitDown = 20, kProcess = 40;

// What one load's visit showed.
struct Visit {
  int booked = 0;          // scans from the request to the grant
  int processing = 0;      // scans with bProcessing
  int done_pulses = 0;     // scans with bProcessDone
  int stopped_before = 0;  // scans the belt stood before the exit stop
  bool passed = false;     // seen in PASS_THROUGH
  double rest_front = -1;  // the load's front while processing (line coordinates)
  double exit_front = -1;  // the load's front while waiting at the exit
  bool ready_while_aboard = false;
  int scans = 0;
};

// The station alone on a line; its sender and receiver are scripted by the test.
struct Station {
  Rig fb{DefaultPart(), "FB_Workstation", "FB_Workstation"};
  Line line;

  explicit Station(int64_t process_ms) {
    fb.SetFloat("rLength", 1000);
    fb.SetFloat("rSpeed", 500);
    fb.SetInt("tProcessTime", process_ms);
    line.Add({&fb, nullptr, 1000, 500, {{"bInEye", 100}, {"nScanId", 100, true}}, false, false});
  }

  // Books a load over the in-port, places it at the joint, and lets the receiver grant once
  // the station asks; the receiver keeps its grant until the tail is on its own belt. Runs
  // until the station counts the load gone.
  Visit Pass(int64_t id) {
    Visit v;
    fb.SetBool("stIn.bReq", true);
    fb.SetInt("stIn.nLoadId", id + 1000);  // the announced ID is not what the reader reads
    int scans = 0;
    while (!fb.Bool("stToPrev.bGrant") && scans < 10) {
      line.Scan();
      ++scans;
    }
    v.booked = scans;
    fb.SetBool("stIn.bReq", false);
    line.Place(10, 400, id);
    bool granted = false;
    for (scans = 0; scans < 5000; ++scans) {
      line.Scan();
      auto& loads = line.loads();
      const double front = loads.empty() ? -1 : loads[0].front;
      if (fb.Bool("bProcessing")) {
        ++v.processing;
        v.rest_front = front;
      }
      v.done_pulses += fb.Bool("bProcessDone");
      // Until the next load reaches the eye the step shows the previous load's kind.
      if (fb.Int("nCount") > 0) {
        v.passed |= fb.Int("eStep") == kPass;
        v.ready_while_aboard |= fb.Bool("stToPrev.bReady");
      }
      if (!fb.Bool("bMotorRun") && !fb.Bool("stOut.bReq") && !granted) ++v.stopped_before;
      if (fb.Bool("stOut.bReq") && !granted) {
        v.exit_front = front;
        EXPECT_EQ(fb.Int("eStep"), kWaitDown);
        EXPECT_EQ(fb.Int("stOut.nLoadId"), id);
        EXPECT_FLOAT_EQ(fb.Float("stOut.rLoadLength"), 400);
        granted = true;
        fb.SetBool("stFromNext.bGrant", true);
        fb.SetBool("stFromNext.bRun", true);
        fb.SetBool("stFromNext.bBusy", true);
      }
      if (!loads.empty() && loads[0].front - loads[0].len >= 1000) {
        loads.clear();
        fb.SetBool("stFromNext.bGrant", false);
      }
      if (loads.empty() && fb.Int("eStep") == kIdle) break;
    }
    v.scans = scans;
    fb.SetBool("stFromNext.bRun", false);
    fb.SetBool("stFromNext.bBusy", false);
    return v;
  }
};

// Process time 4 s: the front stops within one scan's travel short of 700 mm, the belt stands
// for the 200 scans of the timer, the done pulse comes once and the load then waits at the
// exit stop (960, 970] until it is granted. Released and gone, the station is idle again.
TEST(Workstation, ProcessesAtTheWorkPosition) {
  Station s(4000);
  ASSERT_TRUE(s.fb.ok());
  const Visit v = s.Pass(7);
  EXPECT_EQ(v.booked, 1);
  EXPECT_EQ(v.processing, 199);
  EXPECT_EQ(v.done_pulses, 1);
  EXPECT_FALSE(v.passed);
  EXPECT_FALSE(v.ready_while_aboard);
  EXPECT_GT(v.rest_front, 690);
  EXPECT_LE(v.rest_front, 700);
  EXPECT_GT(v.exit_front, 960);
  EXPECT_LE(v.exit_front, 970);
  EXPECT_EQ(s.fb.Int("nProcessed"), 1);
  EXPECT_EQ(s.fb.Int("nCount"), 0);
  EXPECT_FALSE(s.fb.Bool("bRelLatch"));
  EXPECT_EQ(s.fb.Int("wStatus"), kIdle);
  EXPECT_TRUE(s.fb.Bool("stToPrev.bReady"));
}

// While the timer runs: step PROCESS, motor off, held but not blocked, not ready, busy; the
// status word carries the step and the held bit only.
TEST(Workstation, StatusWhileProcessing) {
  Station s(1000);
  s.fb.SetBool("stIn.bReq", true);
  s.line.Scan();
  s.fb.SetBool("stIn.bReq", false);
  s.line.Place(10, 400, 5);
  int guard = 0;
  while (!s.fb.Bool("bProcessing") && ++guard < 500) s.line.Scan();
  ASSERT_TRUE(s.fb.Bool("bProcessing"));
  s.line.Scan();
  EXPECT_EQ(s.fb.Int("eStep"), kProcess);
  EXPECT_FALSE(s.fb.Bool("bMotorRun"));
  EXPECT_TRUE(s.fb.Bool("bHeld"));
  EXPECT_FALSE(s.fb.Bool("bBlocked"));
  EXPECT_FALSE(s.fb.Bool("stToPrev.bReady"));
  EXPECT_FALSE(s.fb.Bool("stToPrev.bRun"));
  EXPECT_TRUE(s.fb.Bool("stToPrev.bBusy"));
  EXPECT_EQ(s.fb.Int("wStatus"), kProcess + 512);
  EXPECT_FALSE(s.fb.Bool("stStatus.bAttention"));
}

// Process time 0: the load never stops before the exit stop and is still counted processed,
// with its ID stored.
TEST(Workstation, ZeroProcessTimeDoesNotStop) {
  Station s(0);
  const Visit v = s.Pass(9);
  EXPECT_EQ(v.stopped_before, 0);
  EXPECT_EQ(v.processing, 0);
  EXPECT_EQ(v.done_pulses, 1);
  EXPECT_EQ(s.fb.Int("nProcessed"), 1);
  const Visit again = s.Pass(9);
  EXPECT_TRUE(again.passed);
  EXPECT_EQ(again.done_pulses, 0);
  EXPECT_EQ(s.fb.Int("nProcessed"), 1);
}

// A load that comes round again with the same ID passes through without stopping; an unread
// load (ID 0) is processed every time it comes.
TEST(Workstation, SeenLoadsPassThroughUnreadOnesAreProcessedAgain) {
  Station s(1000);
  EXPECT_EQ(s.Pass(11).done_pulses, 1);
  const Visit again = s.Pass(11);
  EXPECT_TRUE(again.passed);
  EXPECT_EQ(again.processing, 0);
  EXPECT_EQ(again.stopped_before, 0);
  EXPECT_EQ(s.fb.Int("nProcessed"), 1);
  for (int i = 0; i < 2; ++i) {
    const Visit unread = s.Pass(0);
    EXPECT_FALSE(unread.passed);
    EXPECT_EQ(unread.done_pulses, 1);
  }
  EXPECT_EQ(s.fb.Int("nProcessed"), 3);
}

// The ring holds 64 IDs: after 65 distinct ones the first is forgotten and processed again
// (taking the second's slot), while the third is still known.
TEST(Workstation, The65thIdOverwritesTheOldest) {
  Station s(0);
  for (int64_t id = 1; id <= 65; ++id) {
    ASSERT_FALSE(s.Pass(id).passed) << id;
  }
  EXPECT_EQ(s.fb.Int("nProcessed"), 65);
  EXPECT_FALSE(s.Pass(1).passed);
  EXPECT_EQ(s.fb.Int("nProcessed"), 66);
  EXPECT_TRUE(s.Pass(3).passed);
  EXPECT_FALSE(s.Pass(2).passed);
  EXPECT_EQ(s.fb.Int("nProcessed"), 67);
}

// A transfer hold of the booked sender stops the belt while the step stays moving and bRun
// keeps reporting it; the station never passes a hold on.
TEST(Workstation, ObeysATransferHold) {
  Station s(1000);
  s.fb.SetBool("stIn.bReq", true);
  s.line.Scan();
  ASSERT_TRUE(s.fb.Bool("stToPrev.bGrant"));
  s.fb.SetBool("stIn.bTransferHold", true);
  s.line.Scan();
  EXPECT_TRUE(s.fb.Bool("bXferWait"));
  EXPECT_FALSE(s.fb.Bool("bMotorRun"));
  EXPECT_EQ(s.fb.Int("eStep"), kRun);
  EXPECT_TRUE(s.fb.Bool("stToPrev.bRun"));
  EXPECT_FALSE(s.fb.Bool("stOut.bTransferHold"));
  s.fb.SetBool("stIn.bTransferHold", false);
  s.line.Scan();
  EXPECT_TRUE(s.fb.Bool("bMotorRun"));
}

}  // namespace
}  // namespace norv::norvlib
