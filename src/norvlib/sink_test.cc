// The sink (FB_Sink and its world, XL_Sink) scan by scan through the rig: the take-off point
// with and without a take-off time, the ID check of every arrival, the transfer time-out, and
// a straight feeding a sink that backs the line up while it holds a load and drains it after.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "norvlib/line_testing.h"
#include "norvlib/rig_testing.h"

namespace norv::norvlib {
namespace {

using testing::DefaultPart;
using testing::Line;
using testing::Rig;
using testing::ScanDt;

constexpr int64_t kIdle = 0, kRun = 10;

void Configure(Rig& sink) {
  sink.SetFloat("rLength", 600);
  sink.SetFloat("rSpeed", 500);
  sink.SetFloat("rMaxLoadLen", 400);
}

// The sink and its world on a line; the remover takes the load at the end eye.
struct SinkLine {
  Rig fb{DefaultPart(), "FB_Sink", "FB_Sink"};
  Rig xl{DefaultPart(), "FB_Sink"};
  Line line;
  std::vector<int> removed;  // scans

  SinkLine(int64_t pick_ms, Rig* sender = nullptr, double sender_len = 0) {
    Configure(fb);
    xl.SetInt("tPick", pick_ms);
    if (sender != nullptr) {
      line.Add({sender, nullptr, sender_len, 500, {{"bInEye", 100}}, false, true});
    }
    line.Add({&fb,
              &xl,
              600,
              500,
              {{"bInEye", 100}, {"nScanId", 100, true}, {"bEndEye", 500}, {"xl.bEndEye", 500}},
              sender != nullptr,
              false});
    const size_t me = sender != nullptr ? 1 : 0;
    line.after_xl = [this, me](Line& l, size_t i) {
      if (i != me || !xl.Bool("bRemove")) return;
      const double p = l.block(me).start + 500;
      auto& loads = l.loads();
      for (size_t k = 0; k < loads.size(); ++k) {
        if (loads[k].front >= p && loads[k].front - loads[k].len < p) {
          loads.erase(loads.begin() + static_cast<long>(k));
          removed.push_back(l.scan());
          return;
        }
      }
      ADD_FAILURE() << "remover found no load in scan " << l.scan();
    };
  }
};

// A booked load reaches the end eye. With a take-off time of 0 it is lifted off in the first
// scan the eye sees it and counts as consumed once its tracked front reaches the take-off
// stop; the belt never stands for it. With 5 s the belt stands with the front within
// (560, 570], the load is lifted off in the 250th scan the eye sees it and counted in the
// next; meanwhile the sink does not report its belt running.
TEST(Sink, TakeOff) {
  for (int64_t pick : {int64_t{0}, int64_t{5000}}) {
    SCOPED_TRACE(pick);
    SinkLine s(pick);
    Rig& fb = s.fb;
    ASSERT_TRUE(fb.ok() && s.xl.ok());
    fb.SetBool("stIn.bReq", true);
    fb.SetInt("stIn.nLoadId", 3);
    s.line.Scan();
    EXPECT_TRUE(fb.Bool("stToPrev.bGrant"));
    EXPECT_TRUE(fb.Bool("bMotorRun"));
    EXPECT_EQ(fb.Int("wStatus"), kRun + 256);
    fb.SetBool("stIn.bReq", false);
    s.line.Place(1, 400, 3);
    int seen = 0, at_end = 0, counted = 0;
    bool ran_at_end = false;
    while (s.line.scan() < 2000 && counted == 0) {
      s.line.Scan();
      if (fb.Bool("bEndEye") && seen == 0) seen = s.line.scan();
      if (fb.Bool("bAtEnd")) {
        if (at_end == 0) at_end = s.line.scan();
        ran_at_end |= fb.Bool("bMotorRun") || fb.Bool("stToPrev.bRun");
        EXPECT_EQ(fb.Int("wStatus"), kRun);
      }
      if (fb.Int("nCount") == 1) counted = s.line.scan();
    }
    ASSERT_NE(seen, 0);
    ASSERT_EQ(s.removed.size(), 1u);
    EXPECT_EQ(fb.Int("nIdChecked"), 1);
    EXPECT_EQ(fb.Int("nIdMismatch"), 0);
    EXPECT_EQ(fb.Int("nOnBelt"), 0);
    EXPECT_FALSE(ran_at_end);
    if (pick == 0) {
      EXPECT_EQ(s.removed[0], seen);
      EXPECT_EQ(at_end, 0);
      EXPECT_GT(counted, seen);
    } else {
      EXPECT_EQ(s.removed[0], seen + 249);
      EXPECT_EQ(counted, s.removed[0] + 1);
      ASSERT_NE(at_end, 0);
      // The front at rest, as tracked.
      EXPECT_EQ(s.xl.Int("nTaken"), 1);
    }
    EXPECT_FALSE(fb.Bool("bAtEnd"));
    EXPECT_TRUE(fb.Bool("stStatus.bReady"));
    EXPECT_FALSE(fb.Bool("stStatus.bAttention"));
    EXPECT_FALSE(fb.Bool("stStatus.bFault"));
    s.line.Scan();
    EXPECT_EQ(fb.Int("eStep"), kIdle);
    EXPECT_EQ(fb.Int("wStatus"), kIdle);
    EXPECT_FALSE(fb.Bool("stToPrev.bBusy"));
  }
}

TEST(Sink, FrontRestsAtTheTakeOffStop) {
  SinkLine s(5000);
  s.fb.SetBool("stIn.bReq", true);
  s.line.Scan();
  s.fb.SetBool("stIn.bReq", false);
  s.line.Place(1, 400, 0);
  while (s.line.scan() < 300 && !s.fb.Bool("bAtEnd")) s.line.Scan();
  ASSERT_TRUE(s.fb.Bool("bAtEnd"));
  const float front = s.fb.Float("rOdo") - s.fb.Float("arFront[0]");
  EXPECT_GT(front, 560.0f);
  EXPECT_LE(front, 570.0f);
  EXPECT_FALSE(s.fb.Bool("stStatus.bRunning"));
  // It may still book the next transfer: readiness does not look at the take-off point.
  EXPECT_TRUE(s.fb.Bool("stToPrev.bReady"));
  EXPECT_TRUE(s.fb.Bool("stToPrev.bBusy"));
}

// The ID check on every rising edge of the entry eye: a booked ID against the ID read there;
// a booking without an ID and an arrival without a booking count as unknown; a mismatch
// pulses for one scan; a full table still checks.
TEST(Sink, IdCheck) {
  struct Case {
    std::string name;
    bool booked;
    int64_t booked_id, read_id;
    int64_t checked, mismatch, unknown;
  };
  const Case cases[] = {
      {"same", true, 7, 7, 1, 0, 0},        {"differs", true, 7, 8, 1, 1, 0},
      {"not read", true, 7, 0, 1, 1, 0},    {"booked without ID", true, 0, 5, 0, 0, 1},
      {"not booked", false, 0, 5, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig fb(DefaultPart(), "FB_Sink", "FB_Sink");
    ASSERT_TRUE(fb.ok());
    Configure(fb);
    fb.SetBool("stIn.bReq", c.booked);
    fb.SetInt("stIn.nLoadId", c.booked_id);
    fb.Call();
    fb.SetBool("stIn.bReq", false);
    fb.SetInt("stIn.nLoadId", 0);
    EXPECT_EQ(fb.Bool("stToPrev.bGrant"), c.booked);
    fb.Call();
    fb.SetBool("bInEye", true);
    fb.SetInt("nScanId", c.read_id);
    fb.Call();
    EXPECT_EQ(fb.Int("nIdChecked"), c.checked);
    EXPECT_EQ(fb.Int("nIdMismatch"), c.mismatch);
    EXPECT_EQ(fb.Int("nIdUnknown"), c.unknown);
    EXPECT_EQ(fb.Bool("bIdMismatch"), c.mismatch == 1);
    EXPECT_EQ(fb.Int("nOnBelt"), 1);
    EXPECT_EQ(fb.Int("nExpId"), 0);
    fb.Call();
    EXPECT_FALSE(fb.Bool("bIdMismatch"));
    EXPECT_EQ(fb.Int("nIdMismatch"), c.mismatch);
  }

  // Eight loads held at the take-off point by a blocked end eye fill the table: transfers are
  // refused, and a ninth arrival is counted but not tracked.
  Rig fb(DefaultPart(), "FB_Sink", "FB_Sink");
  Configure(fb);
  fb.SetBool("bEndEye", true);
  for (int k = 1; k <= 9; ++k) {
    fb.SetBool("bInEye", true);
    fb.SetInt("nScanId", k);
    fb.Call();
    fb.SetBool("bInEye", false);
    fb.Call();
  }
  EXPECT_EQ(fb.Int("nOnBelt"), 8);
  EXPECT_EQ(fb.Int("nIdUnknown"), 9);
  EXPECT_FALSE(fb.Bool("stToPrev.bReady"));
  EXPECT_EQ(fb.Int("nCount"), 0);
}

// A transfer that never arrives is withdrawn in the first scan in which the running time,
// counted with the previous scan's drive, exceeds 10.0 s; drive-off scans do not count.
TEST(Sink, TransferTimeOut) {
  for (int hold : {0, 50}) {
    SCOPED_TRACE(hold);
    Rig fb(DefaultPart(), "FB_Sink", "FB_Sink");
    ASSERT_TRUE(fb.ok());
    Configure(fb);
    fb.SetBool("stIn.bReq", true);
    auto held = [hold](int scan) { return scan >= 100 && scan < 100 + hold; };
    float t = 0;
    int want = 0;
    for (int scan = 2; want == 0; ++scan) {
      if (!held(scan - 1)) t += ScanDt();
      if (t > 10.0f) want = scan;
    }
    int dropped = 0;
    for (int scan = 1; scan <= want + 5 && dropped == 0; ++scan) {
      fb.SetBool("stIn.bTransferHold", held(scan));
      fb.Call();
      if (scan == 1) {
        EXPECT_TRUE(fb.Bool("bMotorRun"));  // booked: the belt runs to take the load over
      }
      if (held(scan)) {
        EXPECT_TRUE(fb.Bool("bXferWait"));
        EXPECT_FALSE(fb.Bool("bMotorRun"));
        EXPECT_TRUE(fb.Bool("stToPrev.bRun"));
      }
      if (!fb.Bool("stToPrev.bGrant")) dropped = scan;
    }
    EXPECT_EQ(dropped, want);
  }
}

// A straight feeding a sink that takes 5 s per load: the sink backs the line up while it
// holds a load at the take-off point and drains it after; a released load never crosses onto
// the standing sink belt (the straight waits at its end instead), and every load is taken.
TEST(Sink, BacksUpAndDrainsAStraight) {
  Rig st(DefaultPart(), "FB_Straight", "FB_Straight");
  ASSERT_TRUE(st.ok());
  st.SetFloat("rLength", 2000);
  st.SetFloat("rSpeed", 500);
  st.SetFloat("rMaxLoadLen", 400);
  SinkLine s(5000, &st, 2000);
  int placed = 0, straddles = 0, pushed = 0;
  for (int scan = 1; scan <= 2500; ++scan) {
    // Four loads put on the straight by hand, one whenever its entry is clear by 800 mm.
    bool clear = true;
    for (const Line::Load& l : s.line.loads()) clear = clear && l.front - l.len > 800;
    if (placed < 4 && clear) {
      s.line.Place(350, 400, 10 + placed);
      ++placed;
    }
    s.line.Scan();
    straddles += st.Bool("bStraddleWait");
    for (const Line::Load& l : s.line.loads()) {
      const bool on_both = l.front > 2000 && l.front - l.len < 2000;
      if (on_both && !s.fb.Bool("bMotorRun") && st.Bool("bMotorRun")) ++pushed;
    }
  }
  EXPECT_EQ(pushed, 0);
  EXPECT_GT(straddles, 0);
  EXPECT_EQ(s.removed.size(), 4u);
  EXPECT_EQ(s.fb.Int("nCount"), 4);
  EXPECT_EQ(st.Int("nLoads"), 0);
  EXPECT_TRUE(s.line.loads().empty());
  EXPECT_FALSE(st.Bool("bAlarm"));
  EXPECT_EQ(s.fb.Int("nIdUnknown"), 4);  // unannounced on the straight: ID 0
}

// A running line in the rig: source, straight, curve and sink. The world feeds a load every
// 3 s while the sink takes 5 s per load, so the line backs up to the source; then the feed is
// switched off and the line drains. Every load placed is consumed with its ID checked at the
// sink, no load ever touches another, none is pushed onto a standing belt, and nothing jams.
TEST(Line, SourceToSinkBacksUpAndDrains) {
  Rig src(DefaultPart(), "FB_Source", "FB_Source"), src_xl(DefaultPart(), "FB_Source");
  Rig st(DefaultPart(), "FB_Straight", "FB_Straight");
  Rig cv(DefaultPart(), "FB_Curve", "FB_Curve");
  ASSERT_TRUE(src.ok() && src_xl.ok() && st.ok() && cv.ok());
  const float curve = static_cast<float>(850 * 3.14159265358979323846 / 2);
  src.SetFloat("rLength", 600);
  src.SetFloat("rSpeed", 500);
  src.SetFloat("rLoadLength", 400);
  for (auto [r, len] : {std::pair<Rig*, float>{&st, 2000.0f}, {&cv, curve}}) {
    r->SetFloat("rLength", len);
    r->SetFloat("rSpeed", 500);
    r->SetFloat("rMaxLoadLen", 400);
  }
  Rig sink(DefaultPart(), "FB_Sink", "FB_Sink"), sink_xl(DefaultPart(), "FB_Sink");
  Configure(sink);
  sink_xl.SetInt("tPick", 5000);
  Line line;
  line.Add({&src,
            &src_xl,
            600,
            500,
            {{"bInEye", 100}, {"nScanId", 100, true}, {"xl.bBeltBusy", 0, false, 600}},
            false,
            true});
  line.Add({&st, nullptr, 2000, 500, {{"bInEye", 100}}, true, true});
  line.Add({&cv, nullptr, curve, 500, {{"bInEye", 100}}, true, true});
  line.Add({&sink,
            &sink_xl,
            600,
            500,
            {{"bInEye", 100}, {"nScanId", 100, true}, {"bEndEye", 500}, {"xl.bEndEye", 500}},
            true,
            false});
  int64_t next_id = 100;
  int removed = 0;
  line.after_xl = [&](Line& l, size_t i) {
    if (i == 0 && src_xl.Bool("bSpawnCmd")) l.Place(400, 400, next_id++);
    if (i == 3 && sink_xl.Bool("bRemove")) {
      const double p = l.block(3).start + 500;
      auto& loads = l.loads();
      for (size_t k = 0; k < loads.size(); ++k) {
        if (loads[k].front >= p && loads[k].front - loads[k].len < p) {
          loads.erase(loads.begin() + static_cast<long>(k));
          ++removed;
          break;
        }
      }
    }
  };
  int pushed = 0, touched = 0, max_aboard = 0;
  bool alarm = false;
  for (int scan = 1; scan <= 12000; ++scan) {
    src_xl.SetBool("bFeed", scan <= 3000);
    line.Scan();
    std::vector<Line::Load> loads = line.loads();
    std::sort(loads.begin(), loads.end(),
              [](const Line::Load& a, const Line::Load& b) { return a.front > b.front; });
    for (size_t k = 1; k < loads.size(); ++k)
      touched += loads[k].front >= loads[k - 1].front - loads[k - 1].len;
    for (const Line::Load& l : loads) {
      for (size_t b = 0; b + 1 < 4; ++b) {
        const double joint = line.block(b + 1).start;
        const bool across = l.front > joint && l.front - l.len < joint;
        Rig* up = line.block(b).fb;
        Rig* down = line.block(b + 1).fb;
        if (across && up->Bool("bMotorRun") && !down->Bool("bMotorRun")) ++pushed;
      }
    }
    for (Rig* r : {&src, &st, &cv}) alarm |= r->Bool("bAlarm");
    max_aboard = std::max<int>(max_aboard, static_cast<int>(st.Int("nLoads")));
  }
  EXPECT_EQ(pushed, 0);
  EXPECT_EQ(touched, 0);
  EXPECT_FALSE(alarm);
  EXPECT_GE(max_aboard, 2);  // backed up
  const int64_t placed = src_xl.Int("nPlaced");
  EXPECT_GT(placed, 10);
  EXPECT_EQ(src.Int("nSpawned"), placed);
  EXPECT_EQ(removed, placed);
  EXPECT_EQ(sink.Int("nCount"), placed);
  EXPECT_EQ(sink.Int("nIdChecked"), placed);
  EXPECT_EQ(sink.Int("nIdMismatch"), 0);
  EXPECT_EQ(sink.Int("nIdUnknown"), 0);
  EXPECT_TRUE(line.loads().empty());
  EXPECT_EQ(st.Int("nLoads") + cv.Int("nLoads") + src.Int("nCount"), 0);
}

}  // namespace
}  // namespace norv::norvlib
