// The straight and curve conveyors (FB_Straight, FB_Curve, XL_Straight) and the shared
// transfer mechanics, scan by scan through the rig: alone with scripted inputs, and linked
// in a small line that copies the handshake structures receiver first.
#include <gtest/gtest.h>

#include <cmath>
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
using testing::ScanDt;
using testing::ScanStep;

constexpr int64_t kRun = 10, kHeld = 20, kStraddle = 30, kFault = 90;

struct Belt {
  float length = 2000, speed = 500, max_load = 400, min_gap = 100;
  bool look_ahead = false;
};

void Configure(Rig& r, const Belt& b) {
  r.SetFloat("rLength", b.length);
  r.SetFloat("rSpeed", b.speed);
  r.SetFloat("rMaxLoadLen", b.max_load);
  r.SetFloat("rMinGap", b.min_gap);
  r.SetBool("bLookAhead", b.look_ahead);
}

// A receiver that takes everything: granted, running, busy.
void GrantAll(Rig& r, float speed = 500) {
  r.SetBool("stFromNext.bGrant", true);
  r.SetBool("stFromNext.bRun", true);
  r.SetBool("stFromNext.bBusy", true);
  r.SetFloat("stFromNext.rSpeed", speed);
}

// The scan time is one cycle in the first scan and across the hourly wrap of the clock, in
// every block that keeps an odometer.
TEST(Odometry, ScanTimeIsOneCycleAlsoAcrossTheWrap) {
  for (const char* pkg : {"FB_Straight", "FB_Curve", "FB_Source", "FB_Sink"}) {
    SCOPED_TRACE(pkg);
    Rig r(DefaultPart(), pkg, pkg);
    ASSERT_TRUE(r.ok());
    r.Call();
    EXPECT_EQ(r.Float("rDt"), ScanDt());
    EXPECT_EQ(r.Int("fbClock.ET"), 20);
    // Three cycles before the hour.
    r.SetInt("fbClock.ET", 3600000 - 60);
    r.SetInt("tLast", 3600000 - 60);
    for (int i = 0; i < 6; ++i) {
      r.Call();
      EXPECT_EQ(r.Float("rDt"), ScanDt()) << "scan " << i;
    }
    EXPECT_EQ(r.Int("fbClock.ET"), 60);
  }
}

// The straight and the curve rebase their odometer at 1.0E6 mm together with every tracked
// front, so the fronts read the same.
TEST(Odometry, RebasesWhileLoaded) {
  for (const char* pkg : {"FB_Straight", "FB_Curve"}) {
    SCOPED_TRACE(pkg);
    Rig a(DefaultPart(), pkg, pkg);
    ASSERT_TRUE(a.ok());
    Configure(a, {.length = 30000});
    a.SetInt("nLoads", 2);
    a.SetFloat("arLoadLen[0]", 400);
    a.SetFloat("arLoadLen[1]", 400);
    a.SetFloat("arFront[0]", 990000);
    a.SetFloat("arFront[1]", 999000);
    a.SetFloat("rOdo", 999995);
    a.SetBool("bMotorRun", true);
    a.Call();
    EXPECT_EQ(a.Float("rOdo"), 5.0f);
    EXPECT_EQ(a.Float("arFront[0]"), -10000.0f);
    EXPECT_EQ(a.Float("arFront[1]"), -1000.0f);
    EXPECT_EQ(a.Float("rLeadFront"), 10005.0f);
    a.Call();
    EXPECT_EQ(a.Float("rOdo"), 15.0f);
  }
}

// An unannounced load placed across the entry eye: tracked with the line's load length, its
// front that far beyond the eye, corrected when its tail clears the eye; held at the stop
// point; an unlinked next conveyor never grants and the jam latches after exactly 3000 scans
// of waiting; the line reset clears it and the 60 s start again.
TEST(Straight, HeldBehindAnUnlinkedPortJamsAndResets) {
  for (const char* pkg : {"FB_Straight", "FB_Curve"}) {
    SCOPED_TRACE(pkg);
    Rig a(DefaultPart(), pkg, pkg);
    ASSERT_TRUE(a.ok());
    Configure(a, {});
    Line line;
    line.Add({&a, nullptr, 2000, 500, {{"bInEye", 100}}, false, false});
    line.Place(350, 400, 0);  // its real front is 150 mm short of the assumed one

    line.Scan();
    EXPECT_EQ(a.Int("nLoads"), 1);
    EXPECT_EQ(a.Float("arLoadLen[0]"), 400.0f);
    EXPECT_EQ(a.Float("rOdo") - a.Float("arFront[0]"), 500.0f);
    EXPECT_TRUE(a.Bool("bMotorRun"));
    EXPECT_EQ(a.Int("wStatus"), kRun + 256);
    // The tail clears the eye after 150 mm: the track is put right.
    int scan = 1;
    while (line.loads()[0].front - 400 <= 100) {
      line.Scan();
      ++scan;
    }
    line.Scan();
    ++scan;
    // Sensed clear with the tail up to one scan past the eye; the load has moved since.
    const double real = line.loads()[0].front - ScanStep(500);
    EXPECT_LE(a.Float("rOdo") - a.Float("arFront[0]"), real);
    EXPECT_GE(a.Float("rOdo") - a.Float("arFront[0]"), real - ScanStep(500));

    int held = 0;
    for (; scan < 400 && held == 0; ++scan) {
      line.Scan();
      if (a.Bool("bHeld")) held = line.scan();
    }
    ASSERT_NE(held, 0);
    // At rest within (length - 20 - 2 steps, length - 20 - step].
    const float front = a.Float("rLeadFront");
    EXPECT_GT(front, 1960.0f);
    EXPECT_LE(front, 1970.0f);
    EXPECT_FALSE(a.Bool("bMotorRun"));
    EXPECT_EQ(a.Int("eStep"), kHeld);
    EXPECT_EQ(a.Int("wStatus"), kHeld + 512 + 1024);
    EXPECT_TRUE(a.Bool("stOut.bReq"));
    EXPECT_TRUE(a.Bool("stOut.bLoadPresent"));
    EXPECT_EQ(a.Int("stOut.nLoadId"), 0);
    EXPECT_EQ(a.Float("stOut.rLoadLength"), 400.0f);
    EXPECT_TRUE(a.Bool("stStatus.bAttention"));
    EXPECT_TRUE(a.Bool("stStatus.bReady"));

    // The jam timer runs from the first held scan: its 3000th call latches.
    while (line.scan() < held + 2998) line.Scan();
    EXPECT_FALSE(a.Bool("bAlarm"));
    line.Scan();
    EXPECT_TRUE(a.Bool("bAlarm"));
    EXPECT_EQ(a.Int("nAlarmCode"), 1);
    EXPECT_EQ(a.Int("eStep"), kFault);
    line.Scan();
    EXPECT_EQ(a.Int("wStatus"), kFault + 512 + 2048);
    EXPECT_FALSE(a.Bool("bBlocked"));
    EXPECT_TRUE(a.Bool("stStatus.bFault"));
    EXPECT_FALSE(a.Bool("stStatus.bReady"));
    EXPECT_TRUE(a.Bool("stToPrev.bFault"));
    EXPECT_FALSE(a.Bool("stToPrev.bRun"));
    EXPECT_FALSE(a.Bool("stToPrev.bReady"));
    EXPECT_EQ(a.Int("stStatus.nAlarmCode"), 1);

    // Reset for one scan: cleared at once; the jam latches again 3000 scans later.
    a.SetBool("stCommon.bReset", true);
    line.Scan();
    const int reset = line.scan();
    EXPECT_FALSE(a.Bool("bAlarm"));
    EXPECT_EQ(a.Int("eStep"), kHeld);
    a.SetBool("stCommon.bReset", false);
    while (line.scan() < reset + 2999) line.Scan();
    EXPECT_FALSE(a.Bool("bAlarm"));
    line.Scan();
    EXPECT_TRUE(a.Bool("bAlarm"));
  }
}

// Waiting behind a busy receiver is accumulation: no jam however long.
TEST(Straight, NoJamBehindABusyReceiver) {
  Rig a(DefaultPart(), "FB_Straight", "FB_Straight");
  ASSERT_TRUE(a.ok());
  Configure(a, {});
  a.SetBool("stFromNext.bBusy", true);
  a.SetFloat("stFromNext.rSpeed", 500);
  Line line;
  line.Add({&a, nullptr, 2000, 500, {{"bInEye", 100}}, false, false});
  line.Place(450, 400, 0);
  for (int i = 0; i < 4000; ++i) line.Scan();
  EXPECT_TRUE(a.Bool("bHeld"));
  EXPECT_TRUE(a.Bool("bBlocked"));
  EXPECT_FALSE(a.Bool("bAlarm"));
}

// The stuck-eye injection: the forced eye is on from the scan at 30.00 s for 499 scans; the
// control block makes a phantom entry and accepts nothing meanwhile; the eye-jam timer, one
// scan short, does not latch; with 10.02 s it latches and stops the belt.
TEST(Straight, InjectedStuckEye) {
  struct Case {
    int64_t fault_for;
    bool jam;
  };
  for (const Case c : {Case{10000, false}, Case{10020, true}}) {
    SCOPED_TRACE(c.fault_for);
    Rig a(DefaultPart(), "FB_Straight", "FB_Straight");
    Rig x(DefaultPart(), "FB_Straight");
    ASSERT_TRUE(a.ok() && x.ok());
    Configure(a, {.length = 30000});
    x.SetInt("tEyeFaultAt", 30000);
    x.SetInt("tEyeFaultFor", c.fault_for);
    a.SetBool("stIn.bReq", true);  // a sender asks all the time
    std::vector<int> on;
    bool jammed = false, booked = false;
    for (int scan = 1; scan <= 2200; ++scan) {
      x.Call();
      a.SetBool("bInEye", x.Bool("bInEye"));
      if (scan == 1) a.SetBool("stIn.bReq", false);
      a.Call();
      if (x.Bool("bEyeFault")) {
        on.push_back(scan);
        booked |= a.Bool("stToPrev.bGrant");
      }
      jammed |= a.Bool("bAlarm");
      if (scan == 1501) {
        EXPECT_EQ(a.Int("nLoads"), 1);
        EXPECT_EQ(a.Int("anLoadId[0]"), 0);
        EXPECT_TRUE(a.Bool("bMotorRun"));
      }
    }
    const int want_scans = c.fault_for / 20 - 1;
    ASSERT_EQ(on.size(), static_cast<size_t>(want_scans));
    EXPECT_EQ(on.front(), 1500);
    EXPECT_FALSE(booked);
    EXPECT_EQ(jammed, c.jam);
    if (c.jam) {
      EXPECT_FALSE(a.Bool("bMotorRun"));
    }
  }
  // The curve has no eye-jam timer.
  Rig cv(DefaultPart(), "FB_Curve", "FB_Curve");
  Configure(cv, {.length = 30000});
  cv.SetBool("bInEye", true);
  for (int i = 0; i < 1000; ++i) cv.Call();
  EXPECT_TRUE(cv.Bool("bMotorRun"));
  EXPECT_FALSE(cv.Bool("bAlarm"));
}

// tEyeFaultAt 0 never fails and tEyeFaultFor 0 gives no fault; the true eye passes through.
TEST(Straight, EyeInjectionOff) {
  struct Case {
    int64_t at, dur;
  };
  for (const Case c : {Case{0, 10000}, Case{30000, 0}}) {
    SCOPED_TRACE(std::to_string(c.at) + " " + std::to_string(c.dur));
    Rig x(DefaultPart(), "FB_Straight");
    ASSERT_TRUE(x.ok());
    x.SetInt("tEyeFaultAt", c.at);
    x.SetInt("tEyeFaultFor", c.dur);
    for (int scan = 1; scan <= 2100; ++scan) {
      const bool eye = scan % 300 < 7;
      x.SetBool("bTrueEye", eye);
      x.Call();
      ASSERT_FALSE(x.Bool("bEyeFault")) << scan;
      ASSERT_EQ(x.Bool("bInEye"), eye) << scan;
    }
  }
}

// The gap rule at the entry: after the newest load's tail clears the eye, the belt is ready
// again once the eye position plus the travel since reaches the required gap.
TEST(Straight, GapAtTheEntry) {
  struct Case {
    float own, next;
    float slip, gap;
    bool known;
  };
  const Case cases[] = {
      {500, 500, 0, 100, true},   // equal speeds: as soon as the eye is clear
      {1000, 500, 1, 600, true},  // half speed: 100 + 1.25 * 1.0 * 400
      {500, 1000, 0, 100, true},  // a faster receiver
      {1000, 800, 0.25f, 225, true}, {500, 0, 0, 100, false},  // no speed reported: only when empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.own) + " -> " + std::to_string(c.next));
    Rig a(DefaultPart(), "FB_Straight", "FB_Straight");
    ASSERT_TRUE(a.ok());
    Configure(a, {.length = 10000, .speed = c.own, .max_load = 400});
    a.SetFloat("stFromNext.rSpeed", c.next);
    Line line;
    line.Add({&a, nullptr, 10000, c.own, {{"bInEye", 100}}, false, false});
    line.Place(450, 400, 0);
    line.Scan();
    EXPECT_EQ(a.Bool("bSlipKnown"), c.known);
    EXPECT_FLOAT_EQ(a.Float("rSlip"), c.slip);
    EXPECT_FLOAT_EQ(a.Float("rGap"), c.gap);
    EXPECT_FALSE(a.Bool("stToPrev.bReady"));
    int cleared = 0, ready = 0;
    while (line.scan() < 200 && ready == 0) {
      const bool eye = a.Bool("bInEye");
      line.Scan();
      if (eye && !a.Bool("bInEye")) cleared = line.scan();
      if (a.Bool("stToPrev.bReady")) ready = line.scan();
    }
    ASSERT_NE(cleared, 0);
    if (!c.known) {
      EXPECT_EQ(ready, 0);
      continue;
    }
    const float step = ScanStep(c.own);
    const int want = cleared + static_cast<int>(std::ceil((c.gap - 100) / step));
    EXPECT_EQ(ready, want);
  }
}

// A transfer that never arrives: the grant is withdrawn in the first scan in which the belt's
// running time exceeds 10.0 s (summed in REAL); scans in which the drive stands (here for a
// transfer hold) do not count. The straight counts this scan's drive.
TEST(Straight, TransferTimeOut) {
  for (int hold : {0, 50}) {
    SCOPED_TRACE(hold);
    Rig a(DefaultPart(), "FB_Straight", "FB_Straight");
    ASSERT_TRUE(a.ok());
    Configure(a, {});
    a.SetBool("stIn.bReq", true);
    a.SetInt("stIn.nLoadId", 42);
    float t = 0;
    int want = 0;
    for (int scan = 1; want == 0; ++scan) {
      const bool drive = scan >= 2 && !(scan >= 100 && scan < 100 + hold);
      if (drive) t += ScanDt();
      if (t > 10.0f) want = scan;
    }
    int dropped = 0;
    for (int scan = 1; scan <= want + 5 && dropped == 0; ++scan) {
      a.SetBool("stIn.bTransferHold", scan >= 100 && scan < 100 + hold);
      a.Call();
      if (scan == 1) {
        EXPECT_TRUE(a.Bool("stToPrev.bGrant"));
        EXPECT_FALSE(a.Bool("bMotorRun"));
        EXPECT_EQ(a.Int("nInId"), 42);
      }
      if (scan == 100 && hold > 0) {
        EXPECT_TRUE(a.Bool("bXferWait"));
        EXPECT_FALSE(a.Bool("bMotorRun"));
        EXPECT_TRUE(a.Bool("stToPrev.bRun"));  // would run
      }
      if (!a.Bool("stToPrev.bGrant")) dropped = scan;
    }
    EXPECT_EQ(dropped, want);
    // Ready again at once: the next scan books anew.
    a.Call();
    EXPECT_TRUE(a.Bool("stToPrev.bGrant"));
  }
}

// Two straights linked, the receiver running first. Without look-ahead the sender stands at
// least one scan at the hand-over: request in scan N, grant and release in N + 1, the grant
// drops in the scan in which the tail clears the receiver's eye, and the sender counts the
// load gone once its tail is past the end. With look-ahead and a ready receiver the request
// starts X_LOOK before the stop point and the sender never stops. The loads keep their gaps
// across the joint.
TEST(Link, HandOverScanByScan) {
  for (bool look : {false, true}) {
    SCOPED_TRACE(look);
    Rig a(DefaultPart(), "FB_Straight", "FB_Straight");
    Rig b(DefaultPart(), "FB_Straight", "FB_Straight");
    ASSERT_TRUE(a.ok() && b.ok());
    Configure(a, {.look_ahead = look});
    Configure(b, {.length = 6000});
    b.SetFloat("stFromNext.rSpeed", 500);
    b.SetBool("stFromNext.bBusy", true);
    Line line;
    line.Add({&a, nullptr, 2000, 500, {{"bInEye", 100}}, false, true});
    line.Add({&b, nullptr, 6000, 500, {{"bInEye", 100}}, true, false});
    line.Place(350, 400, 0);

    int req = 0, release = 0, drop = 0, gone = 0, stopped = 0, cleared = 0;
    bool prev_grant = false, placed = false;
    float front_before = 0, front_at_req = 0, stop_at_req = 0;
    while (line.scan() < 800 && gone == 0) {
      const float front = a.Float("rLeadFront");
      const bool b_eye = b.Bool("bInEye");
      if (!placed && line.loads()[0].front >= 1200) {
        line.Place(350, 400, 0);  // a second one by hand, 850 mm behind
        placed = true;
      }
      line.Scan();
      const int s = line.scan();
      if (a.Bool("stOut.bReq") && req == 0) {
        req = s;
        front_before = front;
        front_at_req = a.Float("rLeadFront");
        stop_at_req = a.Float("rStop");
      }
      if (a.Bool("bRelease")) {
        EXPECT_EQ(release, 0) << "second release in scan " << s;
        release = s;
        EXPECT_TRUE(a.Bool("stOut.bReq"));  // stays TRUE in the release scan
      }
      if (release != 0 && s == release + 1) {
        EXPECT_FALSE(a.Bool("stOut.bReq"));
      }
      if (b_eye && !b.Bool("bInEye") && cleared == 0) cleared = s;
      if (prev_grant && !b.Bool("stToPrev.bGrant") && drop == 0) drop = s;
      prev_grant = b.Bool("stToPrev.bGrant");
      if (release != 0 && a.Int("nLoads") == 1 && gone == 0) gone = s;
      if (req != 0 && gone == 0 && !a.Bool("bMotorRun")) ++stopped;
    }
    ASSERT_NE(gone, 0);
    EXPECT_EQ(release, req + 1);
    if (look) {
      EXPECT_GE(front_at_req, stop_at_req - 100);
      EXPECT_LT(front_before, stop_at_req - 100);
      EXPECT_EQ(stopped, 0);
    } else {
      EXPECT_GT(front_at_req + ScanStep(500), stop_at_req);
      EXPECT_GE(stopped, 1);
    }
    EXPECT_EQ(drop, cleared);
    EXPECT_FALSE(a.Bool("bRelLatch"));
    EXPECT_EQ(b.Int("nLoads"), 1);
    EXPECT_NEAR(b.Float("arLoadLen[0]"), 400, 10.5);  // measured at its own eye
    // The second load follows: the gap between the two is kept on the receiver.
    while (line.scan() < 1200) line.Scan();
    ASSERT_EQ(b.Int("nLoads"), 2);
    const double gap = line.loads()[0].front - line.loads()[1].front;
    EXPECT_NEAR(b.Float("arFront[1]") - b.Float("arFront[0]"), gap, 10.5);
    EXPECT_FALSE(a.Bool("bAlarm") || b.Bool("bAlarm"));
  }
}

// Two loads aboard, the first released into a receiver that keeps its grant up: the second
// holds at the stop point with the whole belt and asks nothing while the first is not gone;
// one grant never releases two loads.
TEST(Link, OneGrantReleasesOneLoad) {
  Rig a(DefaultPart(), "FB_Straight", "FB_Straight");
  ASSERT_TRUE(a.ok());
  Configure(a, {});
  GrantAll(a);
  Line line;
  line.Add({&a, nullptr, 2000, 500, {{"bInEye", 100}}, false, false});
  line.Place(350, 400, 1);
  int releases = 0;
  bool placed = false;
  for (int scan = 0; scan < 600; ++scan) {
    if (!placed && line.loads()[0].front >= 1000) {
      line.Place(350, 400, 2);
      placed = true;
    }
    line.Scan();
    if (a.Bool("bRelease")) ++releases;
  }
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(a.Int("nLoads"), 2);
  EXPECT_TRUE(a.Bool("bRelLatch"));
  EXPECT_TRUE(a.Bool("bHeld"));
  EXPECT_EQ(a.Int("eStep"), kHeld);
  EXPECT_FALSE(a.Bool("stOut.bReq"));
  EXPECT_GT(a.Float("rLeadFront"), 1960.0f);
  // The grant drops: the first counts gone (its tail is past the end by tracking), the second
  // asks, and the next grant releases it.
  a.SetBool("stFromNext.bGrant", false);
  line.Scan();
  EXPECT_EQ(a.Int("nLoads"), 1);
  EXPECT_FALSE(a.Bool("bRelLatch"));
  EXPECT_TRUE(a.Bool("stOut.bReq"));
  EXPECT_FALSE(a.Bool("bRelease"));
  a.SetBool("stFromNext.bGrant", true);
  line.Scan();
  EXPECT_TRUE(a.Bool("bRelease"));
}

// A released load stops before it would pass the end onto a receiver whose surface stands.
TEST(Link, StraddleWait) {
  Rig a(DefaultPart(), "FB_Straight", "FB_Straight");
  ASSERT_TRUE(a.ok());
  Configure(a, {});
  GrantAll(a);
  a.SetBool("stFromNext.bRun", false);
  Line line;
  line.Add({&a, nullptr, 2000, 500, {{"bInEye", 100}}, false, false});
  line.Place(350, 400, 0);
  int straddle = 0;
  while (line.scan() < 400 && straddle == 0) {
    line.Scan();
    if (a.Bool("bStraddleWait")) straddle = line.scan();
  }
  ASSERT_NE(straddle, 0);
  EXPECT_TRUE(a.Bool("bRelLatch"));
  EXPECT_FALSE(a.Bool("bMotorRun"));
  EXPECT_EQ(a.Int("eStep"), kStraddle);
  EXPECT_EQ(a.Int("wStatus"), kStraddle + 1024);
  const float front = a.Float("rOdo") - a.Float("arFront[0]");
  EXPECT_GT(front + ScanStep(500), 2000.0f);
  EXPECT_LE(front, 2000.0f);
  EXPECT_FALSE(a.Bool("stToPrev.bReady"));
  a.SetBool("stFromNext.bRun", true);
  line.Scan();
  EXPECT_FALSE(a.Bool("bStraddleWait"));
  EXPECT_TRUE(a.Bool("bMotorRun"));
  EXPECT_EQ(a.Int("eStep"), kRun);
}

// The transfer hold: a booked belt stops for its sender's hold but reports that it would
// run, and passes the hold on only while it is itself held, has a released load not yet
// gone, has no alarm and the line reset is not pressed.
TEST(Link, TransferHoldIsPassedOnOnlyWhenHeldItself) {
  struct Case {
    std::string name;
    bool sender_hold, released, reset, alarm, want;
  };
  const Case cases[] = {
      {"held with a released load", true, true, false, false, true},
      {"line reset", true, true, true, false, false},
      {"latched alarm", true, true, false, true, false},
      {"not held by the sender", false, true, false, false, false},
      {"nothing released", true, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig b(DefaultPart(), "FB_Straight", "FB_Straight");
    ASSERT_TRUE(b.ok());
    Configure(b, {});
    GrantAll(b);
    Line line;
    line.Add({&b, nullptr, 2000, 500, {{"bInEye", 100}}, false, false});
    if (c.released) line.Place(350, 400, 0);
    while (line.scan() < 250) line.Scan();
    ASSERT_EQ(b.Bool("bRelLatch"), c.released);
    // The sender asks; the belt books.
    b.SetBool("stIn.bReq", true);
    line.Scan();
    ASSERT_TRUE(b.Bool("stToPrev.bGrant"));
    b.SetBool("stIn.bReq", false);
    if (c.alarm) b.SetBool("fbAlarm.bAlarm", true);
    b.SetBool("stIn.bTransferHold", c.sender_hold);
    b.SetBool("stCommon.bReset", c.reset);
    line.Scan();
    EXPECT_EQ(b.Bool("bXferWait"), c.sender_hold);
    if (c.sender_hold) {
      EXPECT_FALSE(b.Bool("bMotorRun"));
      EXPECT_EQ(b.Bool("stToPrev.bRun"), !c.alarm);  // it would run
    }
    EXPECT_EQ(b.Bool("stOut.bTransferHold"), c.want);
    EXPECT_EQ(b.Bool("bHoldsNext"), c.want);
    if (c.reset) {
      EXPECT_FALSE(b.Bool("bAlarm"));
    }
  }
}

}  // namespace
}  // namespace norv::norvlib
