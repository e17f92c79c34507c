// Where the classic ("1tk11") components behave differently from the default ones, each
// difference shown on both versions side by side: the classic block with scripted eyes, the
// default one in the small rig line (or, for the sorter's routing, the warehouse control system
// that decides the default sorter's routes).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "norvlib/classic_testing.h"
#include "norvlib/line_testing.h"
#include "norvlib/rig_testing.h"

namespace norv::norvlib {
namespace {

using testing::Classic;
using testing::DefaultPart;
using testing::Line;
using testing::Offer;
using testing::Reply;
using testing::Rig;
using testing::ScanBelt;

// A classic straight with one load booked and carried to its stop eye.
void ClassicLoadAtExit(Rig& r) {
  Offer(r, "stIn", true, 1, 400);
  ScanBelt(r, {false, false, false});
  Offer(r, "stIn", false);
  ScanBelt(r, {true, false, false});
  ScanBelt(r, {false, true, false});
}

// A default straight, 2000 mm at 500 mm/s, with its line; the receiver's reply is set on the rig.
struct DefaultBelt {
  Rig a{DefaultPart(), "FB_Straight", "FB_Straight"};
  Line line;
  DefaultBelt() {
    a.SetFloat("rLength", 2000);
    a.SetFloat("rSpeed", 500);
    a.SetFloat("rMaxLoadLen", 400);
    a.SetFloat("rMinGap", 100);
    a.SetFloat("stFromNext.rSpeed", 500);
    line.Add({&a, nullptr, 2000, 500, {{"bInEye", 100}}, false, false});
  }
  // Scans until the lead holds at the stop point (at most n scans).
  void RunToHold(int n = 400) {
    for (int i = 0; i < n && !a.Bool("bHeld"); ++i) line.Scan();
  }
};

struct Outcome {
  std::string classic, def;
};

// Release without a grant latch: a receiver that keeps its grant up takes the second load at
// once from the classic belt; the default belt releases one load per grant.
Outcome ReleaseWithHeldGrant() {
  Outcome o;
  Rig c(Classic(), "FB_Straight", "FB_Straight");
  Reply(c, "stFromNext", true, true, true, true);
  Offer(c, "stIn", true, 1, 400);
  ScanBelt(c, {false, false, false});
  ScanBelt(c, {true, false, false});  // first in; the second is booked at once (next ready)
  ScanBelt(c, {true, false, false});
  ScanBelt(c, {false, false, false});
  ScanBelt(c, {true, false, false});  // second in
  Offer(c, "stIn", false);
  int releases = 0;
  const bool script[][3] = {{false, true, false}, {false, true, false}, {false, false, true},
                            {false, true, false}, {false, false, true}, {false, false, false}};
  for (const auto& s : script) {
    ScanBelt(c, {s[0], s[1], s[2]});
    releases += c.Bool("bRelease");
  }
  o.classic = "releases " + std::to_string(releases);

  DefaultBelt d;
  d.a.SetBool("stFromNext.bGrant", true);
  d.a.SetBool("stFromNext.bRun", true);
  d.a.SetBool("stFromNext.bBusy", true);
  d.line.Place(350, 400, 1);
  releases = 0;
  bool placed = false;
  for (int scan = 0; scan < 600; ++scan) {
    if (!placed && d.line.loads()[0].front >= 1000) {
      d.line.Place(350, 400, 2);
      placed = true;
    }
    d.line.Scan();
    releases += d.a.Bool("bRelease");
  }
  o.def = "releases " + std::to_string(releases);
  return o;
}

// Jam without the busy exemption: held behind a busy receiver for 3500 scans.
Outcome JamBehindABusyReceiver() {
  Outcome o;
  Rig c(Classic(), "FB_Straight", "FB_Straight");
  Reply(c, "stFromNext", false, false, false, true);
  ClassicLoadAtExit(c);
  for (int i = 0; i < 3500; ++i) ScanBelt(c, {false, true, false});
  o.classic = "alarm " + std::to_string(c.Int("nAlarmCode"));

  DefaultBelt d;
  d.a.SetBool("stFromNext.bBusy", true);
  d.line.Place(450, 400, 0);
  for (int i = 0; i < 4000; ++i) d.line.Scan();
  o.def = "alarm " + std::to_string(d.a.Int("nAlarmCode"));
  return o;
}

// The alarm never stops a classic belt: with a jam latched the receiver's grant releases the
// load and the belt runs; the default belt's drive stays off while its alarm is latched.
Outcome AlarmAndDrive() {
  Outcome o;
  Rig c(Classic(), "FB_Straight", "FB_Straight");
  ClassicLoadAtExit(c);
  for (int i = 0; i < 3000; ++i) ScanBelt(c, {false, true, false});
  Reply(c, "stFromNext", true, true, true);
  ScanBelt(c, {false, true, false});
  o.classic = std::string(c.Bool("bAlarm") ? "alarm" : "no alarm") + ", motor " +
              std::to_string(c.Bool("bMotorRun"));

  DefaultBelt d;
  d.line.Place(450, 400, 0);
  d.RunToHold();
  for (int i = 0; i < 3000; ++i) d.line.Scan();
  d.a.SetBool("stFromNext.bGrant", true);
  d.a.SetBool("stFromNext.bRun", true);
  d.a.SetBool("stFromNext.bReady", true);
  bool ran = false;
  for (int i = 0; i < 5; ++i) {
    d.line.Scan();
    ran = ran || d.a.Bool("bMotorRun");
  }
  o.def = std::string(d.a.Bool("bAlarm") ? "alarm" : "no alarm") + ", motor " + std::to_string(ran);
  return o;
}

// The first load after a cold start with the feed on: the classic source creates it in the
// second scan, the default source's world places it in the first.
Outcome FirstLoadScan() {
  Outcome o;
  Rig c(Classic(), "FB_Source", "FB_Source");
  Rig x(DefaultPart(), "FB_Source");
  for (int scan = 1; scan <= 5; ++scan) {
    c.Call();
    x.Call();
    if (c.Bool("bSpawnCmd") && o.classic.empty()) o.classic = "scan " + std::to_string(scan);
    if (x.Bool("bSpawnCmd") && o.def.empty()) o.def = "scan " + std::to_string(scan);
  }
  return o;
}

// The classic sorter decides by itself. With nothing connected it still routes round robin to
// drop nRR MOD nDrops and advances; the warehouse control system (the default sorter's router)
// with no enabled destination sends the load through to the end and keeps its position.
Outcome NothingConnected() {
  Outcome o;
  Rig c(Classic(), "FB_Sorter", "FB_Sorter");
  c.SetInt("wDropConnected", 0);
  c.SetFloat("rErrorRate", 0);
  Rig w(DefaultPart(), "WCS");
  w.SetInt("wDestMask", 0);
  w.SetFloat("rErrorRate", 0);
  for (int i = 1; i <= 4; ++i) {
    c.SetBool("bInEye", true);
    c.SetInt("nScanId", i);
    c.Call();
    o.classic += std::to_string(c.Int("nLastRoute")) + " ";
    c.SetBool("bInEye", false);
    c.Call();
    w.SetInt("astReq[0].nSeq", i);
    w.SetInt("astReq[0].nLoadId", i);
    w.Call();
    o.def += std::to_string(w.Int("astOrder[0].nDest")) + " ";
  }
  return o;
}

// The reject route only for 0 <= nRejectDrop < nDrops: with reject drop 5 of 3 the fourth
// decision of one ID is routed by the other rules on both, the load is counted at the limit on
// both, and the classic sorter latches MAX_PASSES (the warehouse control system has no alarm).
Outcome RejectBeyondTheDrops() {
  Outcome o;
  Rig c(Classic(), "FB_Sorter", "FB_Sorter");
  c.SetInt("wDropConnected", 7);
  c.SetInt("nRejectDrop", 5);
  c.SetFloat("rErrorRate", 0);
  Rig w(DefaultPart(), "WCS");
  w.SetInt("nRejectDrop", 5);
  w.SetFloat("rErrorRate", 0);
  for (int i = 1; i <= 4; ++i) {
    c.SetBool("bInEye", true);
    c.SetInt("nScanId", 77);
    c.Call();
    c.SetBool("bInEye", false);
    c.Call();
    w.SetInt("astReq[0].nSeq", i);
    w.SetInt("astReq[0].nLoadId", 77);
    w.Call();
  }
  o.classic = "drop " + std::to_string(c.Int("nLastRoute")) + ", at limit " +
              std::to_string(c.Int("nMaxPassLoads")) + ", rejected " +
              std::to_string(c.Int("nRejected")) + ", alarm " + std::to_string(c.Int("nAlarmCode"));
  // Orders name drops from 1.
  o.def = "drop " + std::to_string(w.Int("astOrder[0].nDest") - 1) + ", at limit " +
          std::to_string(w.Int("nMaxPassLoads")) + ", rejected " +
          std::to_string(w.Int("nRejected"));
  return o;
}

TEST(ClassicVsDefault, Differences) {
  struct Row {
    std::string name;
    std::function<Outcome()> run;
    Outcome want;
  };
  const Row rows[] = {
      {"release without grant latch", ReleaseWithHeldGrant, {"releases 2", "releases 1"}},
      {"jam without busy exemption", JamBehindABusyReceiver, {"alarm 1", "alarm 0"}},
      {"the alarm never stops a belt", AlarmAndDrive, {"alarm, motor 1", "alarm, motor 0"}},
      {"first load of the source", FirstLoadScan, {"scan 2", "scan 1"}},
      {"sorter with nothing connected", NothingConnected, {"0 1 2 0 ", "0 0 0 0 "}},
      {"reject drop beyond the drops",
       RejectBeyondTheDrops,
       {"drop 0, at limit 1, rejected 0, alarm 10", "drop 0, at limit 1, rejected 0"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Outcome got = r.run();
    EXPECT_EQ(got.classic, r.want.classic);
    EXPECT_EQ(got.def, r.want.def);
  }
}

}  // namespace
}  // namespace norv::norvlib
