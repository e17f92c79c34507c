// The source (FB_Source and its world, XL_Source) scan by scan through the rig: the placements
// and size draws of the external logic against the test's own model and mulberry32, and the
// control block taking loads over, holding them and handing them on.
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
using testing::Mulberry32;
using testing::Rig;

constexpr int64_t kInit = 0, kIdle = 5, kRun = 10, kWaitDown = 20;

// What one scan of the world places.
enum class Spawn { kNone, kFull, kMedium, kSmall };

Spawn Spawned(Rig& x) {
  const int n = x.Bool("bSpawnCmd") + x.Bool("bSpawnM") + x.Bool("bSpawnS");
  EXPECT_LE(n, 1);
  if (x.Bool("bSpawnS")) return Spawn::kSmall;
  if (x.Bool("bSpawnM")) return Spawn::kMedium;
  return x.Bool("bSpawnCmd") ? Spawn::kFull : Spawn::kNone;
}

// The first load comes at once, later ones one interval after the previous placement.
TEST(SourceWorld, PlacesEveryIntervalFromTheFirstScan) {
  Rig x(DefaultPart(), "FB_Source");
  ASSERT_TRUE(x.ok());
  std::vector<int> at;
  for (int scan = 1; scan <= 460; ++scan) {
    x.Call();
    if (Spawned(x) != Spawn::kNone) at.push_back(scan);
  }
  EXPECT_EQ(at, (std::vector<int>{1, 151, 301, 451}));
  EXPECT_EQ(x.Int("nPlaced"), 4);
}

// Placements and sizes against a model of the rules, with the draws from the test's own
// generator: the feed switched off and on, a busy belt, and a size mix that changes during the
// run (one draw per placement at any mix, none otherwise).
TEST(SourceWorld, PlacementsAndSizesFollowTheSeed) {
  struct Case {
    uint32_t seed;
    int64_t interval;
  };
  for (const Case c : {Case{20261008, 1000}, Case{7, 2000}, Case{0, 100}}) {
    SCOPED_TRACE(c.seed);
    Rig x(DefaultPart(), "FB_Source");
    ASSERT_TRUE(x.ok());
    x.SetInt("nSeed", c.seed);
    x.SetInt("tInterval", c.interval);
    Mulberry32 gen(c.seed);
    int64_t et = 0;
    bool first = true;
    int placed = 0, small = 0, medium = 0, full = 0;
    for (int scan = 1; scan <= 6000; ++scan) {
      const bool feed = !(scan < 40 || (scan >= 1000 && scan < 1400));
      const bool busy = (scan % 97) < 20;
      const double mix = scan < 2000 ? 0.0 : scan < 4000 ? 100.0 : 37.5;
      x.SetBool("bFeed", feed);
      x.SetBool("bBeltBusy", busy);
      x.SetFloat("rSizeMix", mix);
      x.Call();
      et = std::min(et + 20, c.interval);
      Spawn want = Spawn::kNone;
      if (feed && (et >= c.interval || first) && !busy) {
        const double u = gen.NextU();
        want = u < mix / 200.0 ? Spawn::kSmall : u < mix / 100.0 ? Spawn::kMedium : Spawn::kFull;
        first = false;
        et = 0;
        ++placed;
      }
      const Spawn got = Spawned(x);
      ASSERT_EQ(static_cast<int>(got), static_cast<int>(want)) << "scan " << scan;
      small += got == Spawn::kSmall;
      medium += got == Spawn::kMedium;
      full += got == Spawn::kFull && scan >= 2000 && scan < 4000;
    }
    EXPECT_EQ(x.Int("nPlaced"), placed);
    EXPECT_GT(small, 0);
    EXPECT_GT(medium, 0);
    EXPECT_EQ(full, 0);  // a mix of 100 places no load of the full length
  }
}

// The world places loads on the source's plant, the source hands them to a receiver.
struct SourceLine {
  Rig fb{DefaultPart(), "FB_Source", "FB_Source"};
  Rig xl{DefaultPart(), "FB_Source"};
  Line line;
  int64_t next_id = 1;
  float load = 400;

  explicit SourceLine(Rig* receiver = nullptr) {
    fb.SetFloat("rLength", 600);
    fb.SetFloat("rSpeed", 500);
    fb.SetFloat("rLoadLength", load);
    line.Add({&fb,
              &xl,
              600,
              500,
              {{"bInEye", 100}, {"nScanId", 100, true}, {"xl.bBeltBusy", 0, false, 600}},
              false,
              receiver != nullptr});
    line.after_xl = [this](Line& l, size_t i) {
      if (i != 0) return;
      const double len = xl.Bool("bSpawnCmd") ? load
                         : xl.Bool("bSpawnM") ? 300
                         : xl.Bool("bSpawnS") ? 200
                                              : 0;
      if (len > 0) l.Place(len, len, next_id++);
    };
  }
};

// Start with the feed on: placed in scan 1, taken over in scan 2 (INIT lasts scan 1 only),
// tracked one load length beyond the eye, held at the stop point behind an unlinked port
// with the read ID announced and no length; the jam is reported only.
TEST(Source, TakesOverHoldsAndJams) {
  SourceLine s;
  ASSERT_TRUE(s.fb.ok() && s.xl.ok());
  Rig& fb = s.fb;
  s.line.Scan();
  EXPECT_EQ(s.xl.Int("nPlaced"), 1);
  EXPECT_EQ(fb.Int("nSpawned"), 0);
  EXPECT_EQ(fb.Int("eStep"), kIdle);
  s.line.Scan();
  EXPECT_EQ(fb.Int("nSpawned"), 1);
  EXPECT_EQ(fb.Int("nCount"), 1);
  EXPECT_EQ(fb.Int("nCurId"), 1);
  EXPECT_EQ(fb.Float("rLeadFront"), 500.0f);
  EXPECT_EQ(fb.Int("eStep"), kRun);
  EXPECT_TRUE(fb.Bool("bMotorRun"));
  EXPECT_EQ(fb.Int("wStatus"), kRun + 256);

  int held = 0;
  while (s.line.scan() < 100 && held == 0) {
    s.line.Scan();
    if (fb.Bool("bHeld")) held = s.line.scan();
  }
  ASSERT_NE(held, 0);
  EXPECT_GT(fb.Float("rLeadFront"), 560.0f);
  EXPECT_LE(fb.Float("rLeadFront"), 570.0f);
  // Assumed one length beyond the eye, the real front is 100 mm further back.
  EXPECT_NEAR(s.line.loads()[0].front, fb.Float("rLeadFront") - 100, 1e-3);
  EXPECT_EQ(fb.Int("eStep"), kWaitDown);
  EXPECT_EQ(fb.Int("wStatus"), kWaitDown + 512 + 1024);
  EXPECT_TRUE(fb.Bool("stOut.bReq"));
  EXPECT_TRUE(fb.Bool("stOut.bLoadPresent"));
  EXPECT_FALSE(fb.Bool("stOut.bTransferHold"));
  EXPECT_EQ(fb.Int("stOut.nLoadId"), 1);
  EXPECT_EQ(fb.Float("stOut.rLoadLength"), 0.0f);
  EXPECT_TRUE(fb.Bool("stStatus.bAttention"));
  // The belt is busy: the world places nothing more.
  EXPECT_EQ(s.xl.Int("nPlaced"), 1);

  while (s.line.scan() < held + 2998) s.line.Scan();
  EXPECT_FALSE(fb.Bool("bAlarm"));
  s.line.Scan();
  EXPECT_TRUE(fb.Bool("bAlarm"));
  EXPECT_EQ(fb.Int("nAlarmCode"), 1);
  EXPECT_EQ(fb.Int("eStep"), kWaitDown);  // reported only
  EXPECT_EQ(fb.Int("wStatus"), kWaitDown + 512 + 1024 + 2048);
  EXPECT_TRUE(fb.Bool("stStatus.bFault"));
  EXPECT_FALSE(fb.Bool("stStatus.bReady"));
}

// A load on the eye in the first scan is taken over in the second.
TEST(Source, InitLastsTheFirstScan) {
  Rig fb(DefaultPart(), "FB_Source", "FB_Source");
  ASSERT_TRUE(fb.ok());
  fb.SetFloat("rLength", 600);
  fb.SetFloat("rSpeed", 500);
  fb.SetFloat("rLoadLength", 400);
  EXPECT_EQ(fb.Int("eStep"), kInit);
  fb.SetBool("bInEye", true);
  fb.SetInt("nScanId", 9);
  fb.Call();
  EXPECT_EQ(fb.Int("nCount"), 0);
  EXPECT_EQ(fb.Int("nSpawned"), 0);
  EXPECT_FALSE(fb.Bool("bMotorRun"));
  EXPECT_EQ(fb.Int("wStatus"), kIdle);
  fb.Call();
  EXPECT_EQ(fb.Int("nSpawned"), 1);
  EXPECT_EQ(fb.Int("nCurId"), 9);
  EXPECT_TRUE(fb.Bool("bMotorRun"));
}

// A source feeding a straight that takes everything: placements exactly one interval apart;
// the straight books each load with the ID read at the loading spot and measures it itself.
TEST(Source, FeedsAStraight) {
  Rig st(DefaultPart(), "FB_Straight", "FB_Straight");
  ASSERT_TRUE(st.ok());
  st.SetFloat("rLength", 30000);
  st.SetFloat("rSpeed", 500);
  st.SetFloat("rMaxLoadLen", 400);
  st.SetFloat("stFromNext.rSpeed", 500);
  SourceLine s(&st);
  s.line.Add({&st, nullptr, 30000, 500, {{"bInEye", 100}}, true, false});
  std::vector<int> placed;
  int64_t n = 0;
  for (int scan = 1; scan <= 1000; ++scan) {
    s.line.Scan();
    if (s.xl.Int("nPlaced") != n) {
      n = s.xl.Int("nPlaced");
      placed.push_back(scan);
    }
    if (s.fb.Bool("stOut.bReq")) {
      EXPECT_EQ(s.fb.Float("stOut.rLoadLength"), 0.0f);
      EXPECT_EQ(s.fb.Int("stOut.nLoadId"), s.fb.Int("nCurId"));
    }
  }
  EXPECT_EQ(placed, (std::vector<int>{1, 151, 301, 451, 601, 751, 901}));
  ASSERT_GE(st.Int("nLoads"), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(st.Int("anLoadId[" + std::to_string(i) + "]"), i + 1);
    EXPECT_NEAR(st.Float("arLoadLen[" + std::to_string(i) + "]"), 400, 10.5);
  }
  EXPECT_FALSE(s.fb.Bool("bAlarm"));
}

// A small load is tracked as a full-length one: it rests with its real front that much
// further back.
TEST(Source, SmallLoadRestsFurtherBack) {
  SourceLine s;
  s.xl.SetFloat("rSizeMix", 100);
  s.xl.SetInt("nSeed", 20261008);
  Mulberry32 gen(20261008);
  const double u = gen.NextU();
  const double real_len = u < 0.5 ? 200 : 300;
  for (int i = 0; i < 80; ++i) s.line.Scan();
  ASSERT_TRUE(s.fb.Bool("bHeld"));
  ASSERT_EQ(s.line.loads().size(), 1u);
  EXPECT_EQ(s.line.loads()[0].len, real_len);
  // Its tail never cleared the eye: the belt ran from the assumed front (eye + 400) to the stop.
  EXPECT_NEAR(s.line.loads()[0].front, real_len + s.fb.Float("rLeadFront") - 500, 1e-3);
}

// A load placed by hand while the released one is still leaving waits with the belt
// standing, and is taken over in the scan in which the released one counts as gone. A
// receiver that reports a fault never gets a load, however long it grants.
TEST(Source, NewLoadWaitsForTheReleasedOne) {
  SourceLine s;
  Rig& fb = s.fb;
  s.xl.SetBool("bFeed", false);
  s.line.Place(400, 400, 5);
  fb.SetBool("stFromNext.bGrant", true);
  fb.SetBool("stFromNext.bFault", true);
  fb.SetBool("stFromNext.bRun", true);
  for (int i = 0; i < 200; ++i) {
    s.line.Scan();
    ASSERT_FALSE(fb.Bool("bRelease"));
  }
  EXPECT_TRUE(fb.Bool("bHeld"));
  fb.SetBool("stFromNext.bFault", false);
  s.line.Scan();
  EXPECT_TRUE(fb.Bool("bRelease"));
  EXPECT_EQ(fb.Int("eStep"), kRun);
  EXPECT_TRUE(fb.Bool("bMotorRun"));
  // The released load leaves (the receiver keeps its grant); a new one shows up on the eye.
  for (int i = 0; i < 10; ++i) s.line.Scan();
  s.line.loads().clear();
  s.line.Place(400, 400, 6);
  s.line.Scan();
  EXPECT_TRUE(fb.Bool("bNewWaits"));
  EXPECT_FALSE(fb.Bool("bMotorRun"));
  EXPECT_TRUE(fb.Bool("bHeld"));
  EXPECT_EQ(fb.Int("nSpawned"), 1);
  for (int i = 0; i < 50; ++i) s.line.Scan();
  EXPECT_EQ(fb.Int("nSpawned"), 1);
  EXPECT_TRUE(fb.Bool("bRelLatch"));
  fb.SetBool("stFromNext.bGrant", false);
  s.line.Scan();
  EXPECT_FALSE(fb.Bool("bRelLatch"));
  EXPECT_FALSE(fb.Bool("bNewWaits"));
  EXPECT_EQ(fb.Int("nSpawned"), 2);
  EXPECT_EQ(fb.Int("nCount"), 1);
  EXPECT_EQ(fb.Int("nCurId"), 6);
  EXPECT_TRUE(fb.Bool("bMotorRun"));
}

}  // namespace
}  // namespace norv::norvlib
