// The sorter (FB_Sorter and its reader's world, XL_SorterReader) scan by scan through the rig:
// a small world of its own (bed, diverters pushing a centred load onto its lane, take-aways,
// an end receiver and a scripted warehouse control system answering every request in the next
// scan) for sorting by orders, unusable orders, two loads to one drop and the drop lamps; the
// bed table set by hand for one leaver per scan, the end outlet's transfer hold (also with a
// latched alarm) against the straddle wait, intake and a full bed; the reader alone against
// the test's own mulberry32.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "norvlib/rig_testing.h"
#include "norvpkg/manifest.h"

namespace norv::norvlib {
namespace {

using testing::DefaultPart;
using testing::Mulberry32;
using testing::Rig;

constexpr int64_t kIdle = 5, kRun = 10, kHold = 20;

std::string At(const char* var, int i, const char* member = nullptr) {
  std::string s = std::string(var) + "[" + std::to_string(i) + "]";
  return member != nullptr ? s + "." + member : s;
}

// A 3-drop sorter (bed 3900 mm, diverters at 1050, 1950 and 2850) at 500 mm/s in its world.
struct SorterWorld {
  Rig fb{DefaultPart(), "FB_Sorter", "FB_Sorter"};
  static constexpr double kLen = 3900;
  double kSpeed;
  struct Load {
    double front, len;
    int64_t id;
  };
  std::vector<Load> bed;
  struct LaneLoad {
    Load load;
    double travel = 0;
    bool active = false;
  } lanes[3];
  std::map<int64_t, int> dest;               // load ID -> order nDest (missing: no answer)
  std::vector<int64_t> sent;                 // IDs the sender still offers, in order
  std::vector<std::pair<int, int64_t>> out;  // (drop n or -1 for the end, ID)
  std::vector<int> divert_scans;             // scans with a divert latched per load
  uint32_t answered = 0;
  uint32_t pending_seq = 0;
  int64_t pending_id = 0;
  bool offering = false, end_ready = true, end_granted = false, take_ready = true;
  bool take_granted[3] = {};
  int scan = 0;
  int max_leavers = 0;  // most table entries that left in one scan

  explicit SorterWorld(uint16_t connected = 7, double speed = 500) : kSpeed(speed) {
    fb.SetFloat("rLength", kLen);
    fb.SetFloat("rSpeed", kSpeed);
    fb.SetInt("wDropConnected", connected);
    fb.SetBool("stWcsOrder.bOnline", true);
  }
  double Centre(int n) const { return 1050 + 900.0 * n; }

  void Scan() {
    ++scan;
    // Sensors.
    bool eye = false;
    int64_t id = 0;
    for (const Load& l : bed) {
      if (l.front >= 100 && l.front - l.len < 100) {
        eye = true;
        id = l.id;
      }
    }
    fb.SetBool("bInEye", eye);
    fb.SetInt("nScanId", id);
    // The warehouse control system answers the request it saw in the previous scan.
    if (pending_seq != answered) {
      answered = pending_seq;
      auto it = dest.find(pending_id);
      if (it != dest.end()) {
        fb.SetInt("stWcsOrder.nSeq", answered);
        fb.SetInt("stWcsOrder.nDest", it->second);
      }
    }
    // Receivers run first.
    for (int n = 0; n < 3; ++n) {
      if (take_ready && fb.Bool(At("astDropOut", n, "bReq"))) take_granted[n] = true;
      fb.SetBool(At("astFromDrop", n, "bGrant"), take_granted[n]);
      fb.SetBool(At("astFromDrop", n, "bBusy"), take_granted[n] || !take_ready);
      fb.SetBool(At("astFromDrop", n, "bRun"), take_ready);
    }
    if (end_ready && fb.Bool("stEndOut.bReq")) end_granted = true;
    fb.SetBool("stFromEnd.bGrant", end_granted);
    fb.SetBool("stFromEnd.bRun", end_ready);
    fb.SetBool("stFromEnd.bBusy", end_granted);
    fb.SetBool("stIn.bReq", offering);
    const int before = static_cast<int>(fb.Int("nBedCount"));
    fb.Call();
    const int after = static_cast<int>(fb.Int("nBedCount"));
    if (after < before) max_leavers = std::max(max_leavers, before - after);
    if (fb.Int("stWcsReq.nSeq") != pending_seq) {
      pending_seq = static_cast<uint32_t>(fb.Int("stWcsReq.nSeq"));
      pending_id = fb.Int("stWcsReq.nLoadId");
    }
    // The sender.
    if (offering && fb.Bool("stToPrev.bGrant")) {
      bed.push_back({10, 400, sent.front()});
      sent.erase(sent.begin());
      offering = false;
    } else if (!offering && !sent.empty() && fb.Bool("stToPrev.bReady")) {
      offering = true;
    }
    // Diverters push a load standing centred on them; lanes run while their diverter is up.
    for (int n = 0; n < 3; ++n) {
      const bool up = fb.Bool(At("abDivertCmd", n));
      if (up && !lanes[n].active) {
        for (size_t i = 0; i < bed.size(); ++i) {
          if (std::fabs(bed[i].front - bed[i].len / 2 - Centre(n)) <= 50) {
            lanes[n] = {bed[i], 0, true};
            bed.erase(bed.begin() + static_cast<long>(i));
            break;
          }
        }
      }
      if (up && lanes[n].active) {
        lanes[n].travel += kSpeed * 0.02;
        if (lanes[n].travel >= 250 + lanes[n].load.len / 2) {
          out.push_back({n, lanes[n].load.id});
          lanes[n].active = false;
          take_granted[n] = false;
        }
      }
    }
    // The bed moves; a load crossing the end joint needs the end receiver to run.
    for (Load& l : bed) {
      const bool crossing = l.front > kLen;
      if (fb.Bool("bMotorRun") && (!crossing || end_ready)) l.front += kSpeed * 0.02;
    }
    for (size_t i = 0; i < bed.size(); ++i) {
      if (bed[i].front - bed[i].len >= kLen) {
        out.push_back({-1, bed[i].id});
        bed.erase(bed.begin() + static_cast<long>(i));
        end_granted = false;
        break;
      }
    }
  }
  void RunUntilEmpty(int limit = 6000) {
    for (int i = 0; i < limit; ++i) {
      Scan();
      if (sent.empty() && !offering && bed.empty() && fb.Int("nBedCount") == 0 &&
          fb.Int("eStep") == kIdle) {
        return;
      }
    }
    ADD_FAILURE() << "the sorter did not drain";
  }
};

// Orders: two loads for drop 2 (diverter 1 at 1950), one for the end, one beyond the drops
// and one without an answer. The first load stops centred on diverter 1, is diverted on the
// grant and the bed stands until it has run its lane; the second is diverted only after that
// divert is complete. Everything else goes to the end. One entry leaves the table per scan at most.
TEST(Sorter, SortsByOrders) {
  SorterWorld w;
  ASSERT_TRUE(w.fb.ok());
  w.dest = {{1, 2}, {2, 2}, {3, 0}, {4, 5}};
  w.sent = {1, 2, 3, 4, 6};
  double rest_centre = -1;
  for (int i = 0; i < 6000 && rest_centre < 0; ++i) {
    w.Scan();
    if (w.fb.Bool("astDropOut[1].bReq")) {
      rest_centre = w.bed.empty() ? -1 : w.bed[0].front - w.bed[0].len / 2;
      EXPECT_EQ(w.fb.Int("eStep"), kHold);
      EXPECT_FALSE(w.fb.Bool("bMotorRun"));
      EXPECT_EQ(w.fb.Int("astDropOut[1].nLoadId"), 1);
      EXPECT_FLOAT_EQ(w.fb.Float("astDropOut[1].rLoadLength"), 400);
      EXPECT_TRUE(w.fb.Bool("abDropHoldLamp[1]"));
    }
  }
  EXPECT_GT(rest_centre, 1940);
  EXPECT_LE(rest_centre, 1950);
  int lamp_scans = 0;
  bool first_out_before_second = false;
  for (int i = 0; i < 6000; ++i) {
    w.Scan();
    // The lamp stays lit after the diverted load has left the drop.
    if (w.fb.Bool("abDropLamp[1]") && !w.fb.Bool("astDropOut[1].bLoadPresent")) ++lamp_scans;
    if (w.fb.Int("anDropCount[1]") == 2) {
      first_out_before_second = !w.out.empty() && w.out[0] == std::make_pair(1, int64_t{1});
      break;
    }
  }
  w.RunUntilEmpty();
  const std::vector<std::pair<int, int64_t>> want = {{1, 1}, {1, 2}, {-1, 3}, {-1, 4}, {-1, 6}};
  EXPECT_EQ(w.out, want);
  EXPECT_TRUE(first_out_before_second);
  EXPECT_EQ(w.fb.Int("nOrders"), 2);
  EXPECT_EQ(w.fb.Int("nNoOrder"), 2);  // the end order and drop 5 of 3
  EXPECT_EQ(w.fb.Int("anAssigned[1]"), 2);
  EXPECT_EQ(w.fb.Int("nDecisions"), 5);
  EXPECT_EQ(w.fb.Int("nEndCount"), 3);
  EXPECT_EQ(w.fb.Int("stWcsReq.nSeq"), 5);
  EXPECT_LE(w.max_leavers, 1);
  EXPECT_EQ(lamp_scans, 14);  // the 300 ms stretch: elapsed 20 to 280 ms
  EXPECT_FALSE(w.fb.Bool("bAlarm"));
}

// An order for a drop whose lane port is unlinked, or one that arrives after the load has
// passed its diverter, sends the load to the end and counts as unusable; while the warehouse
// control system is offline no order applies and nothing is counted.
TEST(Sorter, UnusableOrdersGoToTheEnd) {
  {
    SorterWorld w(0b101);  // drop 2 (bit 1) has no take-away
    w.dest = {{1, 2}};
    w.sent = {1};
    w.RunUntilEmpty();
    EXPECT_EQ(w.out, (std::vector<std::pair<int, int64_t>>{{-1, 1}}));
    EXPECT_EQ(w.fb.Int("nNoOrder"), 1);
    EXPECT_EQ(w.fb.Int("nOrders"), 0);
  }
  {
    SorterWorld w;
    w.sent = {1};
    // The load's centre passes diverter 0 before the order comes.
    for (int i = 0; i < 1000; ++i) {
      w.Scan();
      if (!w.bed.empty() && w.bed[0].front - w.bed[0].len / 2 > 1050) break;
    }
    w.fb.SetInt("stWcsOrder.nSeq", 1);
    w.fb.SetInt("stWcsOrder.nDest", 1);
    w.RunUntilEmpty();
    EXPECT_EQ(w.out, (std::vector<std::pair<int, int64_t>>{{-1, 1}}));
    EXPECT_EQ(w.fb.Int("nNoOrder"), 1);
    EXPECT_EQ(w.fb.Int("nLastRoute"), -1);
  }
  {
    SorterWorld w;
    w.fb.SetBool("stWcsOrder.bOnline", false);
    w.dest = {{1, 1}};
    w.sent = {1};
    w.RunUntilEmpty();
    EXPECT_EQ(w.out, (std::vector<std::pair<int, int64_t>>{{-1, 1}}));
    EXPECT_EQ(w.fb.Int("nNoOrder"), 0);
    EXPECT_EQ(w.fb.Int("nOrders"), 0);
  }
}

// The bed speed is limited to 2500 mm/s, the speed up to which a load waiting at a drop
// stands within the divert lane's 50 mm tolerance: at that speed a load ordered to drop 3
// waits with its true centre within 50 mm of diverter 2 (2850) and is diverted.
TEST(Sorter, FastestBedStillCentresWithinTheLaneTolerance) {
  auto p = DefaultPart().Get("FB_Sorter");
  ASSERT_NE(p, nullptr);
  double max_speed = 0, tol = 0;
  for (const norvpkg::PhysParam& q : p->Pkg->Physical->Params.value()) {
    if (q.Name == "speed") max_speed = q.Max.value_or(0);
  }
  for (const norvpkg::Lane& l : p->Pkg->Physical->Lanes) tol = std::stod(l.Tol->Text);
  EXPECT_EQ(max_speed, 2500);
  EXPECT_EQ(tol, 50);
  SorterWorld w(7, max_speed);
  w.dest = {{1, 3}};
  w.sent = {1};
  double rest = -1;
  for (int i = 0; i < 3000 && rest < 0; ++i) {
    w.Scan();
    if (w.fb.Bool("astDropOut[2].bReq") && !w.bed.empty()) {
      rest = w.bed[0].front - w.bed[0].len / 2;
    }
  }
  EXPECT_LE(std::fabs(rest - 2850), tol) << rest;
  w.RunUntilEmpty();
  EXPECT_EQ(w.out, (std::vector<std::pair<int, int64_t>>{{2, 1}}));
}

// The bed table set by hand: a load diverted at drop 0 that has run its lane and a load
// released to the end whose tail is past the bed end are both gone, but only the first in
// table order leaves in this scan; the other leaves in the next.
TEST(Sorter, OneLeaverPerScan) {
  Rig fb(DefaultPart(), "FB_Sorter", "FB_Sorter");
  fb.SetFloat("rLength", 3900);
  fb.SetFloat("rSpeed", 500);
  fb.SetInt("nBedCount", 2);
  fb.SetFloat("rOdo", 10000);
  fb.SetInt("anBedRoute[0]", -1);
  fb.SetInt("anBedState[0]", 3);
  fb.SetFloat("arBedLen[0]", 400);
  fb.SetFloat("arBedFront[0]", 10000 - 4300);  // tail at 3900
  fb.SetInt("anBedId[0]", 11);
  fb.SetBool("bEndLatch", true);
  fb.SetInt("anBedRoute[1]", 0);
  fb.SetInt("anBedState[1]", 2);
  fb.SetFloat("arBedLen[1]", 400);
  fb.SetFloat("arBedFront[1]", 10000 - 1250);
  fb.SetInt("anBedId[1]", 12);
  fb.SetBool("abDivLatch[0]", true);
  fb.SetFloat("arDivTravel[0]", 450);
  fb.Call();
  EXPECT_EQ(fb.Int("nBedCount"), 1);
  EXPECT_FALSE(fb.Bool("bEndLatch"));
  EXPECT_TRUE(fb.Bool("abDivLatch[0]"));
  EXPECT_EQ(fb.Int("anBedId[0]"), 12);
  fb.Call();
  EXPECT_EQ(fb.Int("nBedCount"), 0);
  EXPECT_FALSE(fb.Bool("abDivLatch[0]"));
}

// A released end load across the end joint while the bed stops for a load waiting at a drop:
// the sorter holds its end receiver, also with a latched alarm, never during the line reset;
// when the end receiver's surface stands the sorter is in a straddle wait instead and sets no
// hold. The sorter itself only reports its sender's hold.
TEST(Sorter, EndTransferHoldAndStraddleWait) {
  struct Case {
    bool end_runs, alarm, reset;
    bool hold, straddle;
  };
  const Case cases[] = {{true, false, false, true, false},
                        {true, true, false, true, false},
                        {true, false, true, false, false},
                        {false, false, false, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.end_runs << c.alarm << c.reset);
    Rig fb(DefaultPart(), "FB_Sorter", "FB_Sorter");
    fb.SetFloat("rLength", 3900);
    fb.SetFloat("rSpeed", 500);
    fb.SetInt("wDropConnected", 7);
    fb.SetInt("nBedCount", 2);
    fb.SetFloat("rOdo", 10000);
    fb.SetInt("anBedRoute[0]", -1);
    fb.SetInt("anBedState[0]", 3);
    fb.SetFloat("arBedLen[0]", 400);
    fb.SetFloat("arBedFront[0]", 10000 - 4000);  // front 4000: across the joint
    fb.SetBool("bEndLatch", true);
    fb.SetInt("anBedRoute[1]", 1);
    fb.SetInt("anBedState[1]", 1);
    fb.SetFloat("arBedLen[1]", 400);
    fb.SetFloat("arBedFront[1]", 10000 - 2145);  // centre 1945, waiting at drop 2
    fb.SetBool("stFromEnd.bGrant", true);
    fb.SetBool("stFromEnd.bBusy", true);
    fb.SetBool("stFromEnd.bRun", c.end_runs);
    fb.SetBool("astFromDrop[1].bBusy", true);
    fb.SetBool("fbAlarm.bAlarm", c.alarm);
    fb.SetBool("stCommon.bReset", c.reset);
    fb.SetBool("stIn.bTransferHold", true);
    fb.SetBool("bBookedMain", true);
    fb.Call();
    EXPECT_EQ(fb.Int("eStep"), kHold);
    EXPECT_FALSE(fb.Bool("bMotorRun"));
    EXPECT_EQ(fb.Bool("stEndOut.bTransferHold"), c.hold);
    EXPECT_EQ(fb.Bool("bHoldsNext"), c.hold);
    EXPECT_EQ(fb.Bool("bStraddleWait"), c.straddle);
    EXPECT_TRUE(fb.Bool("astDropOut[1].bReq"));
    EXPECT_TRUE(fb.Bool("bXferWait"));
    EXPECT_FALSE(fb.Bool("stToPrev.bFault"));
    EXPECT_EQ(fb.Bool("bAlarm"), c.alarm && !c.reset);
  }
}

// Waiting at the end stop of an unlinked end port latches a jam after 60 s; it is reported
// only: the sender never sees a fault, and the bed keeps waiting.
TEST(Sorter, JamIsReportedOnly) {
  SorterWorld w;
  w.end_ready = false;
  w.sent = {1};
  int scans = 0;
  while (!w.fb.Bool("bAlarm") && scans < 6000) {
    w.Scan();
    ++scans;
  }
  ASSERT_TRUE(w.fb.Bool("bAlarm"));
  EXPECT_TRUE(w.fb.Bool("stEndOut.bReq"));
  EXPECT_TRUE(w.fb.Bool("bEndHoldLamp"));
  EXPECT_FALSE(w.fb.Bool("stToPrev.bFault"));
  EXPECT_TRUE(w.fb.Bool("stStatus.bFault"));
  EXPECT_EQ(w.fb.Int("wStatus"), kHold + 1024 + 2048);
}

// Intake: a new load is granted only once the newest tail is 600 mm into the bed, and never
// while the bed was held in the previous scan. A full bed still makes a request for every
// load at the eye but tracks no more.
TEST(Sorter, IntakeAndFullBed) {
  {
    SorterWorld w;
    w.sent = {1, 2};
    double tail_at_second = -1;
    for (int i = 0; i < 2000 && tail_at_second < 0; ++i) {
      w.Scan();
      if (w.bed.size() == 2) tail_at_second = w.bed[0].front - w.bed[0].len;
    }
    // Ready once the tail reached 600, the request seen a scan later and granted then.
    EXPECT_GE(tail_at_second, 600);
    EXPECT_LE(tail_at_second, 630);
  }
  Rig fb(DefaultPart(), "FB_Sorter", "FB_Sorter");
  fb.SetFloat("rLength", 3900);
  fb.SetFloat("rSpeed", 500);
  fb.SetInt("eStep", kHold);
  fb.SetBool("stIn.bReq", true);
  fb.Call();
  EXPECT_FALSE(fb.Bool("stToPrev.bReady"));  // the previous scan's step was HOLD
  fb.Call();
  EXPECT_TRUE(fb.Bool("stToPrev.bGrant"));

  Rig full(DefaultPart(), "FB_Sorter", "FB_Sorter");
  full.SetFloat("rLength", 3900);
  full.SetFloat("rSpeed", 500);
  full.SetInt("nBedCount", 20);
  for (int i = 0; i < 20; ++i) full.SetFloat(At("arBedLen", i), 400);
  full.SetBool("bInEye", true);
  full.SetInt("nScanId", 99);
  full.Call();
  EXPECT_EQ(full.Int("stWcsReq.nSeq"), 1);
  EXPECT_EQ(full.Int("stWcsReq.nLoadId"), 99);
  EXPECT_EQ(full.Int("nBedCount"), 20);
  EXPECT_EQ(full.Int("nDecisions"), 1);
  EXPECT_FALSE(full.Bool("stToPrev.bReady"));
}

// The reader's world: one draw each time the true ID changes to a non-zero value with a
// rate above 0; a failing load reads 0 for its whole passage. Rate 0 draws nothing (the first
// draw after switching to a rate is the generator's first), rate 100 fails every load.
TEST(SorterReader, DrawsOncePerLoad) {
  struct Case {
    double rate;
    uint32_t seed;
  };
  for (const Case c : {Case{30, 7}, Case{100, 7}, Case{0, 12345}, Case{62.5, 0}}) {
    SCOPED_TRACE(c.rate);
    Rig xl(DefaultPart(), "FB_Sorter");
    ASSERT_TRUE(xl.ok());
    xl.SetFloat("rMisreadRate", c.rate);
    xl.SetInt("nSeed", c.seed);
    Mulberry32 gen(c.seed);
    int misreads = 0;
    bool fail = false;
    int64_t last = 0;
    for (int scan = 0; scan < 3000; ++scan) {
      // Loads of 20 scans with gaps of 5, some back to back with a new ID.
      const int64_t id = (scan % 50) < 20 ? scan / 50 + 1 : (scan % 50) < 25 ? 0 : scan / 50 + 101;
      xl.SetInt("nTrueId", id);
      xl.Call();
      if (id != last) {
        last = id;
        fail = false;
        if (id != 0 && c.rate > 0) {
          fail = gen.NextU() < c.rate / 100.0;
          misreads += fail;
        }
      }
      ASSERT_EQ(xl.Int("nScanId"), fail ? 0 : id) << scan;
    }
    EXPECT_EQ(xl.Int("nMisreads"), misreads);
    if (c.rate == 100) EXPECT_EQ(misreads, 120);
    if (c.rate == 0) {
      xl.SetFloat("rMisreadRate", 100);
      xl.SetInt("nTrueId", 5);
      xl.Call();
      EXPECT_EQ(xl.Int("fbRand.nValue"), Mulberry32(c.seed).Next());
    }
  }
}

}  // namespace
}  // namespace norv::norvlib
