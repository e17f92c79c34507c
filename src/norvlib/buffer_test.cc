// The accumulating buffer (FB_Buffer, F_BufferZoneOf) scan by scan: the zone function's
// boundaries through a block compiled against the buffer's unit, and the buffer on a small
// plant of its own zones (one surface and one eye per zone, as its manifest lays them out)
// with a scripted sender and receiver: accumulation one load per zone, slug release, capacity,
// one-zone intake, measuring at the entry, zone-eye corrections and the transfer hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "norvlib/rig_testing.h"
#include "st/exec.h"
#include "st/unit.h"

namespace norv::norvlib {
namespace {

using testing::DefaultPart;
using testing::Rig;

constexpr int64_t kIdle = 0, kRun = 10, kAccumulating = 20;

// F_BufferZoneOf called from a block compiled against the buffer's unit.
TEST(BufferZoneOf, Boundaries) {
  auto pkg = DefaultPart().Get("FB_Buffer");
  ASSERT_NE(pkg, nullptr);
  const st::Source src{"zone.st", R"(FUNCTION_BLOCK T_Zone
VAR_INPUT
    rPos : REAL;
    rU : REAL;
    rZoneLen : REAL;
    nZones : INT;
END_VAR
VAR_OUTPUT
    nZone : INT;
END_VAR
nZone := F_BufferZoneOf(rPos := rPos, rU := rU, rZoneLen := rZoneLen, nZones := nZones);
END_FUNCTION_BLOCK
)"};
  const std::shared_ptr<const st::Unit> deps[] = {pkg->Unit};
  auto unit = st::Compile("t", std::span(&src, 1), deps, {});
  ASSERT_TRUE(unit) << unit.error().Message();
  const st::FBType* fb = (*unit)->POU("T_Zone");
  ASSERT_NE(fb, nullptr);
  st::Exec ex = st::NewExec();
  st::Instance inst = st::NewInstance(*fb);
  auto ref = [&](const char* p) { return fb->Lookup(p).value(); };
  struct Case {
    float pos, u, zone_len;
    int zones, want;
  };
  // Defaults: u 2400, pitch 500, five zones; length 2300: u 2200, four zones with the entry
  // zone [0, 700]; one zone of a 500 mm buffer.
  const Case cases[] = {
      {2500, 2400, 500, 5, 0},      {2400, 2400, 500, 5, 0},      {2000, 2400, 500, 5, 0},
      {1900.001f, 2400, 500, 5, 0}, {1899.999f, 2400, 500, 5, 1}, {1650, 2400, 500, 5, 1},
      {1400.001f, 2400, 500, 5, 1}, {1399.999f, 2400, 500, 5, 2}, {400.001f, 2400, 500, 5, 3},
      {399.999f, 2400, 500, 5, 4},  {100, 2400, 500, 5, 4},       {0.001f, 2400, 500, 5, 4},
      {-50, 2400, 500, 5, 4},       {0.001f, 2200, 500, 4, 3},    {650, 2200, 500, 4, 3},
      {700.001f, 2200, 500, 4, 2},  {699.999f, 2200, 500, 4, 3},  {300, 400, 500, 1, 0},
      {100000, 2400, 500, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pos << " u " << c.u << " zones " << c.zones);
    inst.Mem.SetFloat(ref("rPos"), c.pos);
    inst.Mem.SetFloat(ref("rU"), c.u);
    inst.Mem.SetFloat(ref("rZoneLen"), c.zone_len);
    inst.Mem.SetInt(ref("nZones"), c.zones);
    ASSERT_TRUE(inst.Call(ex));
    EXPECT_EQ(inst.Mem.Int(ref("nZone")), c.want);
  }
}

// A buffer and the world it stands in: its zone surfaces and eyes as the manifest lays them
// out, loads as intervals (front - len, front] that move one scan when every zone surface
// under them ran, a scripted sender that offers loads at the joint, and a receiver that grants
// while `receiver_ready` and keeps its grant until the tail has left the buffer.
struct BufferWorld {
  Rig fb{DefaultPart(), "FB_Buffer", "FB_Buffer"};
  double length, zone_len, u, speed = 500;
  int zones;
  struct Load {
    double front, len;
    int64_t id;
  };
  std::vector<Load> loads;
  std::vector<int64_t> delivered;
  int64_t next_id = 1;
  int to_send = 0;  // loads the sender still offers
  bool offering = false;
  bool receiver_ready = false;
  bool granted = false;

  BufferWorld(double len, double zl, int capacity) : length(len), zone_len(zl), u(len - 100) {
    const double whole = std::floor(u / zl);
    zones = static_cast<int>(
        whole + std::min(1.0, std::max(0.0, 1 - whole) + std::floor((u - whole * zl) / 400)));
    fb.SetFloat("rLength", length);
    fb.SetFloat("rSpeed", speed);
    fb.SetInt("nCapacity", capacity);
    fb.SetFloat("rZoneLen", zl);
    fb.SetInt("nZones", zones);
    fb.SetFloat("rU", u);
  }
  double From(int k) const { return k == zones - 1 ? 0 : u - (k + 1) * zone_len; }
  double To(int k) const { return k == 0 ? length : u - k * zone_len; }
  bool Zone(int k) { return fb.Bool("abZoneMotor[" + std::to_string(k) + "]"); }

  void Scan() {
    auto blocked = [&](double p) {
      for (const Load& l : loads) {
        if (l.front >= p && l.front - l.len < p) return true;
      }
      return false;
    };
    fb.SetBool("bInEye", blocked(100));
    for (int k = 0; k + 1 < zones; ++k) {
      fb.SetBool("abZoneEye[" + std::to_string(k) + "]", blocked(u - (k + 1) * zone_len + 100));
    }
    // The receiver runs first: it grants while ready and drops the grant once the tail is off.
    if (receiver_ready && fb.Bool("stOut.bReq")) granted = true;
    fb.SetBool("stFromNext.bGrant", granted);
    fb.SetBool("stFromNext.bRun", receiver_ready);
    fb.SetBool("stFromNext.bBusy", granted);
    fb.SetBool("stFromNext.bReady", receiver_ready && !granted);
    fb.SetBool("stIn.bReq", offering);
    fb.SetInt("stIn.nLoadId", offering ? next_id : 0);
    fb.Call();
    if (offering && fb.Bool("stToPrev.bGrant")) {
      loads.push_back({10, 400, next_id++});
      offering = false;
      --to_send;
    } else if (!offering && to_send > 0 && fb.Bool("stToPrev.bReady")) {
      offering = true;
    }
    for (Load& l : loads) {
      bool all = true, any = false;
      for (int k = 0; k < zones; ++k) {
        if (l.front > From(k) && l.front - l.len < To(k)) {
          any = true;
          all = all && Zone(k);
        }
      }
      if (l.front > length && l.front - l.len < length) all = all && receiver_ready;
      if (any && all) l.front += speed * 0.02;
    }
    for (size_t i = 0; i < loads.size(); ++i) {
      if (loads[i].front - loads[i].len >= length) {
        delivered.push_back(loads[i].id);
        loads.erase(loads.begin() + static_cast<long>(i));
        granted = false;
        break;
      }
    }
  }
};

// Behind a receiver that is not ready the loads queue one per zone, the lead at the exit
// stop (2460, 2470] and every later one before its zone's hold point, none touching; the
// buffer accumulates and is busy. When the receiver grants, the exit zone and every held
// zone behind it restart in the release scan, and the loads leave in order.
TEST(Buffer, AccumulatesOnePerZoneAndReleasesTheSlug) {
  BufferWorld w(2500, 500, 4);
  ASSERT_TRUE(w.fb.ok());
  ASSERT_EQ(w.zones, 5);
  w.to_send = 6;
  for (int i = 0; i < 1500; ++i) w.Scan();
  ASSERT_EQ(w.loads.size(), 4u);
  EXPECT_EQ(w.fb.Int("nLoads"), 4);
  EXPECT_EQ(w.to_send, 2);
  EXPECT_FALSE(w.fb.Bool("stToPrev.bReady"));
  EXPECT_GT(w.loads[0].front, 2460);
  EXPECT_LE(w.loads[0].front, 2470);
  for (int z = 1; z < 4; ++z) {
    SCOPED_TRACE(z);
    const double hold = w.u - z * 500 - 20;
    EXPECT_LE(w.loads[z].front, hold);
    EXPECT_GT(w.loads[z].front, hold - 20);
    EXPECT_LT(w.loads[z].front, w.loads[z - 1].front - w.loads[z - 1].len);
    EXPECT_FALSE(w.Zone(z));
  }
  EXPECT_FALSE(w.Zone(0));
  EXPECT_TRUE(w.Zone(4));
  EXPECT_EQ(w.fb.Int("eStep"), kAccumulating);
  EXPECT_TRUE(w.fb.Bool("bBlocked"));
  EXPECT_TRUE(w.fb.Bool("stOut.bReq"));
  EXPECT_EQ(w.fb.Int("stOut.nLoadId"), 1);
  EXPECT_TRUE(w.fb.Bool("stToPrev.bBusy"));
  EXPECT_EQ(w.fb.Int("wStatus"), kAccumulating + 256 + 1024);

  w.receiver_ready = true;
  w.Scan();  // the receiver, running first, grants; the buffer releases in the same scan
  EXPECT_TRUE(w.fb.Bool("bRelease"));
  for (int z = 0; z < 5; ++z) EXPECT_TRUE(w.Zone(z)) << z;
  EXPECT_EQ(w.fb.Int("eStep"), kRun);
  for (int i = 0; i < 3000 && w.delivered.size() < 6; ++i) w.Scan();
  EXPECT_EQ(w.delivered, (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  for (int i = 0; i < 5; ++i) w.Scan();
  EXPECT_EQ(w.fb.Int("nLoads"), 0);
  EXPECT_EQ(w.fb.Int("eStep"), kIdle);
  EXPECT_FALSE(w.fb.Bool("bMotorRun"));
}

// Intake rules: capacity 1 refuses a second load whatever the zones; a one-zone buffer
// (length 500) takes a load only when empty; with more zones the newest load must be
// measured and its tail out of the entry zone.
TEST(Buffer, IntakeRules) {
  struct Case {
    double length;
    int capacity;
    int want_zones;
    double ready_tail;  // the newest tail when the buffer is first ready again, or -1: never
  };
  const Case cases[] = {{2500, 1, 5, -1}, {500, 5, 1, -1}, {2500, 5, 5, 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    BufferWorld w(c.length, 500, c.capacity);
    ASSERT_EQ(w.zones, c.want_zones);
    w.to_send = 1;
    while (w.loads.empty()) w.Scan();
    double ready_tail = -1;
    bool ready_while_measuring = false;
    for (int i = 0; i < 400; ++i) {
      w.Scan();
      const bool ready = w.fb.Bool("stToPrev.bReady");
      if (w.fb.Float("arLoadLen[0]") <= 0) ready_while_measuring |= ready;
      if (ready && ready_tail < 0) ready_tail = w.loads[0].front - w.loads[0].len;
    }
    EXPECT_FALSE(ready_while_measuring);
    if (c.ready_tail < 0) {
      EXPECT_EQ(ready_tail, -1);
    } else {
      EXPECT_GE(ready_tail, c.ready_tail);
      EXPECT_LE(ready_tail, c.ready_tail + 10);  // seen after this scan's travel
    }
  }
}

// A zone eye's edge corrects the nearest tracked front (rising) or tail (falling) within one
// zone pitch; an edge with nothing that near changes nothing.
TEST(Buffer, ZoneEyeEdgesCorrectTheNearestEntry) {
  BufferWorld w(2500, 500, 5);
  // Two measured loads, as tracked.
  w.fb.SetInt("nLoads", 2);
  w.fb.SetFloat("arPos[0]", 1900);
  w.fb.SetFloat("arLoadLen[0]", 400);
  w.fb.SetFloat("arPos[1]", 1300);
  w.fb.SetFloat("arLoadLen[1]", 400);
  // Nothing advances: every zone stood in the previous scan.
  auto call = [&w] {
    for (int z = 0; z < 5; ++z) w.fb.SetBool("abZoneMotor[" + std::to_string(z) + "]", false);
    w.fb.Call();
  };
  w.fb.SetBool("abZoneEye[1]", true);  // zone 1's eye at 1500: rising edge
  call();
  // Fronts 1900 (400 away) and 1300 (200 away): the nearer one moves to the eye.
  EXPECT_FLOAT_EQ(w.fb.Float("arPos[0]"), 1900);
  EXPECT_FLOAT_EQ(w.fb.Float("arPos[1]"), 1500);
  // Zone 0's eye at 2000: the nearest front is 1900, 100 away.
  w.fb.SetBool("abZoneEye[0]", true);
  call();
  EXPECT_FLOAT_EQ(w.fb.Float("arPos[0]"), 2000);
  // Falling edge of zone 3's eye (at 500): the nearest tail is 1100, 600 away: no change.
  w.fb.SetBool("abZoneEye[3]", true);
  call();
  w.fb.SetBool("abZoneEye[3]", false);
  call();
  EXPECT_FLOAT_EQ(w.fb.Float("arPos[1]"), 1500);
  // Falling edge of zone 1's eye: the tails are 1600 (100 away) and 1100 (400 away): the
  // first load's tail goes to the eye.
  w.fb.SetBool("abZoneEye[1]", false);
  call();
  EXPECT_FLOAT_EQ(w.fb.Float("arPos[0]"), 1900);
  EXPECT_FLOAT_EQ(w.fb.Float("arPos[1]"), 1500);
  // Equal distances: fronts 1450 and 1550 around the eye at 1500; the one nearer the exit wins.
  w.fb.SetFloat("arPos[0]", 1550);
  w.fb.SetFloat("arPos[1]", 1450);
  w.fb.SetBool("abZoneEye[1]", true);
  call();
  EXPECT_FLOAT_EQ(w.fb.Float("arPos[0]"), 1500);
  EXPECT_FLOAT_EQ(w.fb.Float("arPos[1]"), 1450);
}

// A transfer hold from the booked sender stops only the entry zone; the buffer keeps
// reporting bRun from that zone's would-run value and never holds its own receiver. With one
// zone the whole buffer stops.
TEST(Buffer, TransferHoldStopsOnlyTheEntryZone) {
  for (double length : {2500.0, 500.0}) {
    SCOPED_TRACE(length);
    BufferWorld w(length, 500, 5);
    w.fb.SetBool("stIn.bReq", true);
    w.fb.Call();
    ASSERT_TRUE(w.fb.Bool("stToPrev.bGrant"));
    w.fb.SetBool("stIn.bTransferHold", true);
    w.fb.Call();
    const int entry = w.zones - 1;
    EXPECT_TRUE(w.fb.Bool("bXferWait"));
    EXPECT_FALSE(w.Zone(entry));
    EXPECT_TRUE(w.fb.Bool("stToPrev.bRun"));
    EXPECT_FALSE(w.fb.Bool("stOut.bTransferHold"));
    EXPECT_EQ(w.fb.Bool("bMotorRun"), w.zones > 1);
    for (int z = 0; z < entry; ++z) EXPECT_TRUE(w.Zone(z)) << z;
    w.fb.SetBool("stIn.bTransferHold", false);
    w.fb.Call();
    EXPECT_TRUE(w.Zone(entry));
    EXPECT_TRUE(w.fb.Bool("bMotorRun"));
  }
}

// A load advances only in scans in which every zone under it ran: one straddling zones 1 and
// 0 stands while zone 0 is stopped.
TEST(Buffer, TrackedLoadsMoveOnlyWithAllTheirZones) {
  BufferWorld w(2500, 500, 5);
  w.fb.SetInt("nLoads", 1);
  w.fb.SetFloat("arPos[0]", 2000);
  w.fb.SetFloat("arLoadLen[0]", 400);
  w.fb.SetBool("abZoneMotor[0]", false);
  w.fb.Call();
  EXPECT_FLOAT_EQ(w.fb.Float("arPos[0]"), 2000);
  w.fb.SetBool("abZoneMotor[0]", true);
  w.fb.SetBool("abZoneMotor[1]", true);
  w.fb.Call();
  EXPECT_FLOAT_EQ(w.fb.Float("arPos[0]"), 2010);
}

// 60 s accumulating behind a receiver that is not busy latch a jam, which is reported only:
// the buffer keeps booking and tells its sender it is faulted; the line reset clears it.
TEST(Buffer, JamIsReportedOnly) {
  BufferWorld w(2500, 500, 5);
  w.to_send = 2;
  int scans = 0;
  while (!w.fb.Bool("bAlarm") && scans < 5000) {
    w.Scan();
    ++scans;
  }
  ASSERT_TRUE(w.fb.Bool("bAlarm"));
  EXPECT_EQ(w.fb.Int("nAlarmCode"), 1);
  EXPECT_TRUE(w.fb.Bool("stToPrev.bFault"));
  EXPECT_TRUE(w.fb.Bool("stStatus.bFault"));
  for (int i = 0; i < 300; ++i) w.Scan();
  EXPECT_EQ(w.fb.Int("nLoads"), 2);
  EXPECT_EQ(w.fb.Int("wStatus"), kAccumulating + 256 + 1024 + 2048);
  w.fb.SetBool("stCommon.bReset", true);
  w.Scan();
  EXPECT_FALSE(w.fb.Bool("bAlarm"));
}

// A fresh buffer has every zone motor on, so a load placed on it moves in the first scan.
// More zones than the block has room for (64) never index outside its arrays.
TEST(Buffer, FreshBufferRunsEveryZoneAndStaysInsideItsArrays) {
  BufferWorld w(2500, 500, 5);
  for (int z = 0; z < 64; ++z) EXPECT_TRUE(w.Zone(z)) << z;
  w.fb.SetInt("nLoads", 1);
  w.fb.SetFloat("arPos[0]", 1000);
  w.fb.SetFloat("arLoadLen[0]", 400);
  w.fb.Call();
  EXPECT_FLOAT_EQ(w.fb.Float("arPos[0]"), 1010);
  EXPECT_TRUE(w.fb.Bool("bMotorRun"));

  Rig big(DefaultPart(), "FB_Buffer", "FB_Buffer");
  big.SetFloat("rLength", 30000);
  big.SetFloat("rSpeed", 500);
  big.SetFloat("rZoneLen", 100);
  big.SetFloat("rU", 29900);
  big.SetInt("nZones", 299);
  big.SetBool("stIn.bReq", true);
  for (int i = 0; i < 3; ++i) big.Call();
  EXPECT_TRUE(big.Bool("stToPrev.bGrant"));
}

}  // namespace
}  // namespace norv::norvlib
