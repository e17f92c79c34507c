// The function blocks of ujo-std and the fire door's drill schedule, run from the shipped
// catalog through the rig (catalog -> compiled block -> instance -> inputs by path -> Call).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "norvlib/rig_testing.h"

namespace norv::norvlib {
namespace {

using testing::DefaultPart;
using testing::Mulberry32;
using testing::Rig;

constexpr int64_t kRun = 10;
constexpr int64_t kHold = 20;

TEST(AccZone, MotorRunsBeforeTheFirstCall) {
  Rig z(DefaultPart(), "ujo-std", "FB_AccZone");
  ASSERT_TRUE(z.ok());
  EXPECT_TRUE(z.Bool("bMotor"));
  EXPECT_EQ(z.Int("eStep"), kRun);
}

// Every step value against every input combination: the zone holds only while its eye is
// blocked and the zone ahead is neither free nor running; any other step becomes RUN.
TEST(AccZone, Transitions) {
  for (int64_t from : {kRun, kHold, int64_t{0}, int64_t{7}}) {
    for (int bits = 0; bits < 8; ++bits) {
      const bool eye = bits & 1, down_free = bits & 2, down_run = bits & 4;
      Rig z(DefaultPart(), "ujo-std", "FB_AccZone");
      ASSERT_TRUE(z.ok());
      z.SetInt("eStep", from);
      z.SetBool("bEye", eye);
      z.SetBool("bDownFree", down_free);
      z.SetBool("bDownRun", down_run);
      z.Call();
      const bool blocked = eye && !down_free && !down_run;
      const int64_t want = (from == kRun || from == kHold) && blocked ? kHold : kRun;
      SCOPED_TRACE("from " + std::to_string(from) + " inputs " + std::to_string(bits));
      EXPECT_EQ(z.Int("eStep"), want);
      EXPECT_EQ(z.Bool("bMotor"), want == kRun);
    }
  }
}

TEST(AlarmLatch, ResetEdgeBeatsSetAndCodesNeverReplace) {
  struct Step {
    bool set;
    int64_t code;
    bool reset;
    bool alarm;
    int64_t alarm_code;
  };
  const Step steps[] = {
      {false, 1, false, false, 0},  // nothing set
      {true, 1, false, true, 1},    // JAM latches
      {true, 10, false, true, 1},   // a new code does not replace it
      {false, 10, false, true, 1},  // latched without the condition
      {true, 10, true, false, 0},   // the reset edge wins over the set
      {true, 10, true, true, 10},   // reset held (no edge): the condition latches again
      {false, 1, true, true, 10},   // still no edge
      {false, 1, false, true, 10},  // reset falls
      {false, 1, true, false, 0},   // a new edge clears
      {false, 1, false, false, 0},
  };
  Rig a(DefaultPart(), "ujo-std", "FB_AlarmLatch");
  ASSERT_TRUE(a.ok());
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    a.SetBool("bSet", s.set);
    a.SetInt("nCode", s.code);
    a.SetBool("bReset", s.reset);
    a.Call();
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(a.Bool("bAlarm"), s.alarm);
    EXPECT_EQ(a.Int("nAlarmCode"), s.alarm_code);
  }
}

class IdTable {
 public:
  IdTable() : rig_(DefaultPart(), "ujo-std", "FB_IdTable") {}
  bool ok() const { return rig_.ok(); }
  // One call; gives bFound and nValue.
  std::pair<bool, int64_t> Call(int64_t id, bool store, int64_t value = 0) {
    rig_.SetInt("nId", id);
    rig_.SetBool("bStore", store);
    rig_.SetInt("nValueIn", value);
    rig_.Call();
    return {rig_.Bool("bFound"), rig_.Int("nValue")};
  }
  Rig& rig() { return rig_; }

 private:
  Rig rig_;
};

TEST(IdTable, OutputsDescribeTheTableBeforeTheStore) {
  IdTable t;
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.Call(42, true, 7), std::make_pair(false, int64_t{0}));
  EXPECT_EQ(t.Call(42, false), std::make_pair(true, int64_t{7}));
  EXPECT_EQ(t.rig().Int("nNext"), 1);
  // A present ID is rewritten in place; nNext stays.
  EXPECT_EQ(t.Call(42, true, 9), std::make_pair(true, int64_t{7}));
  EXPECT_EQ(t.Call(42, false), std::make_pair(true, int64_t{9}));
  EXPECT_EQ(t.rig().Int("nNext"), 1);
  EXPECT_EQ(t.rig().Int("anId[1]"), 0);
  // Negative IDs are IDs like any other.
  EXPECT_EQ(t.Call(-5, true, 3), std::make_pair(false, int64_t{0}));
  EXPECT_EQ(t.Call(-5, false), std::make_pair(true, int64_t{3}));
}

TEST(IdTable, IdZeroIsNeverFoundOrStored) {
  IdTable t;
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.Call(0, true, 5), std::make_pair(false, int64_t{0}));
  EXPECT_EQ(t.Call(0, false), std::make_pair(false, int64_t{0}));
  EXPECT_EQ(t.rig().Int("nNext"), 0);
  EXPECT_EQ(t.rig().Int("anValue[0]"), 0);
  // Empty slots hold ID 0 and still never match it.
  EXPECT_EQ(t.Call(8, true, 1).first, false);
  EXPECT_EQ(t.Call(0, false), std::make_pair(false, int64_t{0}));
}

TEST(IdTable, The65thIdOverwritesTheOldestSlot) {
  IdTable t;
  ASSERT_TRUE(t.ok());
  for (int64_t id = 1; id <= 64; ++id) t.Call(id * 1000, true, id);
  EXPECT_EQ(t.rig().Int("nNext"), 0);
  for (int64_t id = 1; id <= 64; ++id) {
    ASSERT_EQ(t.Call(id * 1000, false), std::make_pair(true, id)) << id;
  }
  EXPECT_EQ(t.Call(65000, true, 65), std::make_pair(false, int64_t{0}));
  EXPECT_EQ(t.rig().Int("anId[0]"), 65000);
  EXPECT_EQ(t.rig().Int("nNext"), 1);
  EXPECT_EQ(t.Call(1000, false), std::make_pair(false, int64_t{0}));
  EXPECT_EQ(t.Call(2000, false), std::make_pair(true, int64_t{2}));
  EXPECT_EQ(t.Call(65000, false), std::make_pair(true, int64_t{65}));
  // The next new ID takes slot 1, and so on round the table.
  t.Call(66000, true, 66);
  EXPECT_EQ(t.rig().Int("anId[1]"), 66000);
  EXPECT_EQ(t.Call(2000, false).first, false);
}

class Rand32 {
 public:
  Rand32() : rig_(DefaultPart(), "ujo-std", "FB_Rand32") {}
  bool ok() const { return rig_.ok(); }
  void Call(bool seed, uint32_t value, bool draw) {
    rig_.SetBool("bSeed", seed);
    rig_.SetInt("nSeed", value);
    rig_.SetBool("bDraw", draw);
    rig_.Call();
  }
  uint32_t Value() { return static_cast<uint32_t>(rig_.Int("nValue")); }
  double U() { return rig_.Float("rU"); }
  Rig& rig() { return rig_; }

 private:
  Rig rig_;
};

// Seeding and drawing in one call gives the first value; every later draw follows the
// sequence, including the state's wrap at 2^32 (seed 4294967295 wraps at the first draw).
TEST(Rand32, FollowsMulberry32) {
  for (uint32_t seed : {0u, 1u, 4294967295u, 20260925u, 2147483648u, 0x92D68CA2u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rand32 r;
    ASSERT_TRUE(r.ok());
    Mulberry32 want(seed);
    r.Call(true, seed, true);
    uint32_t w = want.Next();
    ASSERT_EQ(r.Value(), w);
    ASSERT_EQ(r.U(), w / 4294967296.0);
    const int draws = seed == 20260925u ? 20000 : 3000;
    for (int i = 1; i < draws; ++i) {
      r.Call(false, 0, true);
      w = want.Next();
      ASSERT_EQ(r.Value(), w) << "draw " << i;
      ASSERT_EQ(r.U(), w / 4294967296.0) << "draw " << i;
      ASSERT_LT(static_cast<uint64_t>(r.rig().Int("nA")), uint64_t{1} << 32);
    }
  }
}

TEST(Rand32, OutputsHoldWithoutDrawAndSeedingRestarts) {
  Rand32 r;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Value(), 0u);
  r.Call(true, 99, false);  // seeding alone draws nothing
  EXPECT_EQ(r.Value(), 0u);
  EXPECT_EQ(r.U(), 0.0);
  Mulberry32 want(99);
  r.Call(false, 12345, true);  // nSeed without bSeed is ignored
  const uint32_t first = want.Next();
  EXPECT_EQ(r.Value(), first);
  const double u = r.U();
  for (int i = 0; i < 3; ++i) {
    r.Call(false, 0, false);
    EXPECT_EQ(r.Value(), first);
    EXPECT_EQ(r.U(), u);
  }
  r.Call(false, 0, true);
  EXPECT_EQ(r.Value(), want.Next());
  r.Call(true, 99, true);  // a new seed restarts the sequence
  EXPECT_EQ(r.Value(), first);
}

// The drill schedule against the standard on-delay timer written out here (ET grows by the
// scan time per call with IN, Q once ET reaches PT, both reset when IN is FALSE).
struct Ton {
  int64_t et = 0;
  bool q = false;
  void Run(bool in, int64_t pt, int64_t dt) {
    if (!in) {
      et = 0;
      q = false;
      return;
    }
    if (et < pt) et = std::min(et + dt, pt);
    q = et >= pt;
  }
};

TEST(Door, DrillSchedule) {
  struct Case {
    int64_t cycle_ms, closed_ms;
  };
  const Case cases[] = {{60000, 10000}, {1000, 200}, {2000, 2000}, {20, 500}, {100, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE("cycle " + std::to_string(c.cycle_ms) + " closed " + std::to_string(c.closed_ms));
    Rig d(DefaultPart(), "FireDoor");
    ASSERT_TRUE(d.ok());
    d.SetInt("tCycle", c.cycle_ms);
    d.SetInt("tClosed", c.closed_ms);
    Ton cycle, closed;
    bool closing = false, prev = false;
    int64_t drills = 0, closings = 0, first_close = -1;
    const int scans = static_cast<int>(3 * (c.cycle_ms + c.closed_ms) / 20 + 10);
    for (int scan = 1; scan <= scans; ++scan) {
      d.Call();
      cycle.Run(!closed.q, c.cycle_ms, 20);
      closed.Run(cycle.q, c.closed_ms, 20);
      if (cycle.q && !closing) ++drills;
      closing = cycle.q && !closed.q;

      const bool open = d.Bool("bOpen"), beacon = d.Bool("bClosing");
      ASSERT_NE(open, beacon) << "scan " << scan;  // never both, never neither
      ASSERT_EQ(beacon, closing) << "scan " << scan;
      ASSERT_EQ(d.Int("nDrills"), drills) << "scan " << scan;
      if (beacon && !prev) ++closings;
      if (beacon && first_close < 0) first_close = scan;
      prev = beacon;
    }
    // One drill per closing; the door starts open and first closes when the cycle timer
    // has run tCycle.
    EXPECT_EQ(d.Int("nDrills"), closings);
    EXPECT_GE(closings, 2);
    EXPECT_EQ(first_close, c.cycle_ms / 20);
  }
}

}  // namespace
}  // namespace norv::norvlib
