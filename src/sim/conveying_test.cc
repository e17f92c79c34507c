// Lines of the shipped conveying components running on the simulator: what the components do
// together, scan by scan, against the plant that moves the loads.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "layout/build.h"
#include "layout/layout.h"
#include "norvlib/shipped.h"
#include "sim/sim.h"

namespace norv::sim {
namespace {

const catalog::Catalog& Shipped() {
  static const catalog::Catalog c = [] {
    auto r = norvlib::Shipped();
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : catalog::Catalog();
  }();
  return c;
}

// The line of a layout text as a command opens it (systems attached), or the build's error.
base::Result<std::shared_ptr<const layout::Built>> BuildText(std::string_view json) {
  auto l = layout::Decode(json);
  if (!l) return base::Fail(l.error());
  return layout::Build(Shipped(), layout::Adapt(*l, Shipped()));
}

std::unique_ptr<Sim> Open(std::string_view json) {
  auto b = BuildText(json);
  EXPECT_TRUE(b) << b.error().Message();
  if (!b) return nullptr;
  auto s = Sim::New(*b);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// A number of the control (or, with "xl.", the external-logic) instance of component id.
double Num(const Sim& s, std::string_view id, std::string_view path) {
  int i = s.B().Index(id);
  EXPECT_GE(i, 0) << id;
  if (i < 0) return -1;
  const st::Instance* in = &s.Instance(i);
  if (path.starts_with("xl.")) {
    in = s.XLInstance(i);
    path.remove_prefix(3);
  }
  if (in == nullptr) return -1;
  auto r = in->Type->Lookup(path);
  EXPECT_TRUE(r) << id << " " << path;
  return r ? in->Mem.Number(*r) : -1;
}
bool Flag(const Sim& s, std::string_view id, std::string_view path) {
  return Num(s, id, path) != 0;
}

void Step(Sim& s) { ASSERT_TRUE(s.Step({}, false)); }

// The loads on component id.
std::vector<plant::Load> LoadsOn(const Sim& s, std::string_view id) {
  std::vector<plant::Load> out;
  int i = s.B().Index(id);
  for (const plant::Load& l : s.P().St.Loads) {
    if (l.Comp == i) out.push_back(l);
  }
  return out;
}

constexpr std::string_view kPlain = R"({"instances": [
    {"id": "SRC1", "type": "source", "x": 0, "y": 0},
    {"id": "ST1", "type": "straight", "x": 600, "y": 0},
    {"id": "CV1", "type": "curve", "x": 2600, "y": 0},
    {"id": "ST2", "type": "straight", "x": 3450, "y": 850, "rot": 90},
    {"id": "SNK1", "type": "sink", "x": 3450, "y": 2850, "rot": 90}]})";

void ExpectClean(const Sim& s) {
  EXPECT_EQ(s.P().St.Contact, 0);
  EXPECT_EQ(s.P().St.Overruns, 0);
  EXPECT_EQ(s.P().St.Falls, 0);
}

TEST(ConveyingLine, LoadsArriveWithTheGapsTheyLeftWith) {
  auto s = Open(kPlain);
  ASSERT_NE(s, nullptr);
  const int st1 = s->B().Index("ST1"), snk = s->B().Index("SNK1");
  std::map<int64_t, int64_t> onto_st1, onto_sink;  // load ID -> first scan there
  for (int i = 0; i < 4000; i++) {
    Step(*s);
    for (const plant::Load& l : s->P().St.Loads) {
      if (l.Comp == st1) onto_st1.try_emplace(l.ID, s->Scan());
      if (l.Comp == snk) onto_sink.try_emplace(l.ID, s->Scan());
    }
  }
  ASSERT_GE(onto_sink.size(), 20u);
  // The source places a load every 3 s; each one reaches the sink 3 s after the one before
  // (the first few a scan or two apart while the empty line fills: each hand-over stands the
  // sender for a scan, and the 32-bit odometers cross their stop tests a scan late now and then).
  for (auto it = std::next(onto_st1.begin()); it != onto_st1.end(); ++it) {
    EXPECT_EQ(it->second - std::prev(it)->second, 150) << it->first;
  }
  for (auto it = std::next(onto_sink.begin()); it != onto_sink.end(); ++it) {
    int64_t gap = it->second - std::prev(it)->second;
    if (it->first >= 5) {
      EXPECT_EQ(gap, 150) << it->first;
    } else {
      EXPECT_GE(gap, 150) << it->first;
      EXPECT_LE(gap, 152) << it->first;
    }
  }
  ExpectClean(*s);
}

TEST(ConveyingLine, BlockedSinkBacksTheLineUpAndAFreedOneDrainsIt) {
  auto s = Open(kPlain);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->SetExternal("SNK1", "pickTime", norvpkg::Value{3600}));
  ASSERT_TRUE(s->Run(6000));
  // The first load waits at the take-off point; everything behind it has stopped in turn.
  EXPECT_EQ(s->P().St.Sunk, 0);
  EXPECT_FALSE(s->Moving());
  EXPECT_TRUE(Flag(*s, "SNK1", "bAtEnd"));
  EXPECT_FALSE(Flag(*s, "SNK1", "stToPrev.bRun"));  // a standing sink never says it runs
  for (std::string_view id : {"ST1", "CV1", "ST2"}) {
    EXPECT_GE(LoadsOn(*s, id).size(), 1u) << id;
    EXPECT_TRUE(Flag(*s, id, "bBlocked")) << id;
  }
  int64_t wip = static_cast<int64_t>(s->P().St.Loads.size());
  int64_t spawned = s->P().St.Spawned;
  ExpectClean(*s);

  ASSERT_TRUE(s->SetExternal("SNK1", "pickTime", norvpkg::Value{0}));
  ASSERT_TRUE(s->Run(3000));
  EXPECT_GE(s->P().St.Sunk, wip);
  EXPECT_GT(s->P().St.Spawned, spawned);
  EXPECT_TRUE(s->Moving());
  for (std::string_view id : {"ST1", "CV1", "ST2"}) EXPECT_FALSE(Flag(*s, id, "bAlarm")) << id;
  ExpectClean(*s);
}

// A take-off time longer than the time between loads: the sink stands for every load at its
// end, and no load is pushed onto it while it stands.
TEST(ConveyingLine, SinkTakeOffTimeNeverLetsALoadOntoAStandingBelt) {
  auto s = Open(kPlain);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->SetExternal("SNK1", "pickTime", norvpkg::Value{4}));
  ASSERT_TRUE(s->Run(15000));
  EXPECT_GE(s->P().St.Sunk, 50);
  ExpectClean(*s);
}

// A straight with nothing after it: the lead stops at its calculated stop point and the jam
// latches after 60 s blocked behind the idle (unlinked) receiver.
TEST(ConveyingLine, LeadStopsAtTheStopPointAndJamsAfterSixtySeconds) {
  auto s = Open(R"({"instances": [
      {"id": "SRC1", "type": "source", "x": 0, "y": 0, "params": {"interval": 3600}},
      {"id": "ST1", "type": "straight", "x": 600, "y": 0}]})");
  ASSERT_NE(s, nullptr);
  int64_t blocked = 0, alarm = 0;
  for (int i = 0; i < 5000 && alarm == 0; i++) {
    Step(*s);
    if (blocked == 0 && Flag(*s, "ST1", "bBlocked")) blocked = s->Scan();
    if (Flag(*s, "ST1", "bAlarm")) alarm = s->Scan();
  }
  ASSERT_GT(blocked, 0);
  EXPECT_EQ(alarm - blocked, 2999);  // the timer counts the first blocked scan's 20 ms
  EXPECT_EQ(s->CommonOut(s->B().Index("ST1")).Code, 1);  // JAM
  EXPECT_TRUE(s->CommonOut(s->B().Index("ST1")).Fault);
  // The real stop: 2000 mm belt at 500 mm/s (10 mm a scan), the tracked front within
  // (2000 - 20 - 2 * 10, 2000 - 20 - 10], the load's real front at most one scan further.
  auto on = LoadsOn(*s, "ST1");
  ASSERT_EQ(on.size(), 1u);
  double front = on[0].S + on[0].Len / 2;
  EXPECT_GT(front, 1960.0);
  EXPECT_LT(front, 1980.0);
  ExpectClean(*s);

  // A line reset clears the alarm; the load stays blocked and the jam comes back 60 s later.
  ASSERT_TRUE(s->Step({}, true));
  Step(*s);
  EXPECT_FALSE(Flag(*s, "ST1", "bAlarm"));
  ASSERT_TRUE(s->Run(2998));
  EXPECT_FALSE(Flag(*s, "ST1", "bAlarm"));
  Step(*s);
  EXPECT_TRUE(Flag(*s, "ST1", "bAlarm"));
}

// The straight's external logic makes the entry eye stick: its output carries the name of the
// control block's eye input, so the block sees the stuck eye; 10 s of a blocked eye on a
// running belt latch a jam.
TEST(ConveyingLine, StuckEyeOverridesTheControlInputByName) {
  auto s = Open(R"({"instances": [
      {"id": "ST1", "type": "straight", "x": 0, "y": 0,
       "params": {"eyeFaultAt": 5, "eyeFaultFor": 20}}]})");
  ASSERT_NE(s, nullptr);
  int64_t stuck = 0, alarm = 0, freed = 0;
  for (int i = 0; i < 2000; i++) {
    Step(*s);
    EXPECT_FALSE(Flag(*s, "ST1", "xl.bTrueEye"));
    bool eye = Flag(*s, "ST1", "bInEye");
    if (stuck == 0 && eye) stuck = s->Scan();
    if (stuck != 0 && freed == 0 && !eye) freed = s->Scan();
    if (alarm == 0 && Flag(*s, "ST1", "bAlarm")) alarm = s->Scan();
  }
  // Timers count 20 ms in every scan they run, the first one included.
  EXPECT_EQ(stuck, 250);   // 5 s
  EXPECT_EQ(freed, 1249);  // 20 s later
  EXPECT_EQ(alarm, stuck + 499);
}

// A source, a straight and a three-drop sorter; drop n leads over a straight to sink SNKn
// (drop 2 only when take_away2), the end outlet to SNK4; WCS1 serves the sorter.
std::string SorterLine(std::string_view wcs_params, bool take_away2 = true) {
  std::string drops;
  for (int n = 1; n <= 3; n++) {
    if (n == 2 && !take_away2) continue;
    double x = 2600 + 1050 + (n - 1) * 900;
    drops += base::Sprintf(
        R"({"id": "ST%d", "type": "straight", "x": %v, "y": 250, "rot": 90,
            "params": {"length": 1000}},
           {"id": "SNK%d", "type": "sink", "x": %v, "y": 1250, "rot": 90},)",
        n + 1, x, n, x);
  }
  return base::Sprintf(R"({"instances": [
      {"id": "SRC1", "type": "source", "x": 0, "y": 0, "params": {"interval": 4}},
      {"id": "ST1", "type": "straight", "x": 600, "y": 0},
      {"id": "GL1", "type": "sorter", "x": 2600, "y": 0},
      %s
      {"id": "SNK4", "type": "sink", "x": 6500, "y": 0}],
    "systems": [{"id": "WCS1", "type": "wcs", "serves": ["GL1"], "params": %s}]})",
                       drops, wcs_params);
}

// Where each load left the line: load ID -> the sink that took it off.
std::map<int64_t, std::string> RunAndTrack(Sim& s, int scans) {
  std::map<int64_t, int> last;
  std::map<int64_t, std::string> out;
  for (int i = 0; i < scans; i++) {
    EXPECT_TRUE(s.Step({}, false));
    std::map<int64_t, int> now;
    for (const plant::Load& l : s.P().St.Loads) now[l.ID] = l.Comp;
    for (const auto& [id, comp] : last) {
      if (!now.contains(id)) out[id] = s.B().Comps[static_cast<size_t>(comp)].Inst.ID;
    }
    last = std::move(now);
  }
  return out;
}

TEST(SorterLine, WcsAnswersInTheNextScanAndTheSorterFollowsItsOrders) {
  auto s = Open(SorterLine(R"({"errorRate": 0})"));
  ASSERT_NE(s, nullptr);
  // A request made in scan N is answered in scan N + 1.
  double req = 0;
  int64_t asked = -1;
  int answered = 0;
  for (int i = 0; i < 3000; i++) {
    Step(*s);
    double r = Num(*s, "GL1", "stWcsReq.nSeq"), o = Num(*s, "GL1", "stWcsOrder.nSeq");
    if (asked == s->Scan() - 1) {
      EXPECT_EQ(o, req) << s->Scan();
      answered++;
    }
    if (r != req) {
      EXPECT_NE(o, r) << s->Scan();
      req = r;
      asked = s->Scan();
    }
  }
  EXPECT_GE(answered, 10);

  // Round robin over the three drops, in the order the loads reach the decision point.
  s->Reset();
  auto where = RunAndTrack(*s, 20000);
  ASSERT_GE(where.size(), 60u);
  for (const auto& [id, sink] : where) {
    EXPECT_EQ(sink, base::Sprintf("SNK%d", (id - 1) % 3 + 1)) << id;
  }
  auto k = s->Stats().KPIs;
  EXPECT_EQ(k.at("noOrder"), 0);
  EXPECT_EQ(k.at("orders"), k.at("decisions"));
  EXPECT_EQ(k.at("alarms"), 0);
  EXPECT_EQ(s->P().St.Contact, 0);
  EXPECT_EQ(s->P().St.Falls, 0);
}

TEST(SorterLine, UnusableOrdersAndWrongOnesGoThroughToTheEnd) {
  // Drop 2 without a take-away: its loads ride on to the end outlet.
  auto s = Open(SorterLine(R"({"errorRate": 0})", false));
  ASSERT_NE(s, nullptr);
  auto where = RunAndTrack(*s, 20000);
  ASSERT_GE(where.size(), 60u);
  int to_end = 0;
  for (const auto& [id, sink] : where) {
    int drop = static_cast<int>((id - 1) % 3) + 1;
    EXPECT_EQ(sink, drop == 2 ? "SNK4" : base::Sprintf("SNK%d", drop)) << id;
    to_end += drop == 2;
  }
  EXPECT_GE(s->Stats().KPIs.at("noOrder"), to_end);

  // Every order wrong: everything goes to the end.
  s = Open(SorterLine(R"({"errorRate": 100})"));
  ASSERT_NE(s, nullptr);
  where = RunAndTrack(*s, 10000);
  ASSERT_GE(where.size(), 30u);
  for (const auto& [id, sink] : where) EXPECT_EQ(sink, "SNK4") << id;
  EXPECT_EQ(s->Stats().KPIs.at("orders"), 0);

  // Offline: no order at all, and nothing counted either way.
  s = Open(SorterLine(R"({"online": false})"));
  ASSERT_NE(s, nullptr);
  where = RunAndTrack(*s, 10000);
  ASSERT_GE(where.size(), 30u);
  for (const auto& [id, sink] : where) EXPECT_EQ(sink, "SNK4") << id;
  EXPECT_EQ(s->Stats().KPIs.at("orders"), 0);
  EXPECT_EQ(s->Stats().KPIs.at("noOrder"), 0);
}

// A loop through the sorter's end outlet: the task order cuts the end link first.
TEST(SorterLine, RecirculationLoopIsCutAtTheSorterEnd) {
  auto b = BuildText(R"({"instances": [
      {"id": "GL1", "type": "sorter", "x": 0, "y": 0},
      {"id": "CV1", "type": "curve", "x": 3900, "y": 0},
      {"id": "CV2", "type": "curve", "x": 4750, "y": 850, "rot": 90},
      {"id": "ST1", "type": "straight", "x": 3900, "y": 1700, "rot": 180,
       "params": {"length": 3900}},
      {"id": "CV3", "type": "curve", "x": 0, "y": 1700, "rot": 180},
      {"id": "CV4", "type": "curve", "x": -850, "y": 850, "rot": 270}]})");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ((*b)->Links.size(), 6u);
  ASSERT_EQ((*b)->CutEdges.size(), 1u);
  EXPECT_TRUE((*b)->CutEdges[0].starts_with("GL1:end->")) << (*b)->CutEdges[0];
}

// A buffer filled behind a blocked sink releases its loads as one slug: every zone starts in
// the scan its downstream zone starts.
TEST(BufferLine, AccumulatesAndReleasesAsASlug) {
  auto s = Open(R"({"instances": [
      {"id": "SRC1", "type": "source", "x": 0, "y": 0, "params": {"interval": 2}},
      {"id": "BF1", "type": "buffer", "x": 600, "y": 0, "params": {"length": 3100}},
      {"id": "SNK1", "type": "sink", "x": 3700, "y": 0}]})");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->SetExternal("SNK1", "pickTime", norvpkg::Value{3600}));
  ASSERT_TRUE(s->Run(3000));
  auto held = LoadsOn(*s, "BF1");
  ASSERT_GE(held.size(), 4u);
  EXPECT_FALSE(s->Moving());
  EXPECT_TRUE(Flag(*s, "BF1", "bBlocked"));
  // Accumulated zero-pressure: one load per zone, none touching.
  EXPECT_EQ(s->P().St.Contact, 0);

  ASSERT_TRUE(s->SetExternal("SNK1", "pickTime", norvpkg::Value{0}));
  int64_t start = 0;
  for (int i = 0; i < 500 && start == 0; i++) {
    Step(*s);
    for (const plant::Load& l : LoadsOn(*s, "BF1")) {
      if (l.V > 0) start = s->Scan();
    }
  }
  ASSERT_GT(start, 0);
  for (const plant::Load& l : LoadsOn(*s, "BF1")) EXPECT_GT(l.V, 0) << l.ID;
  ASSERT_TRUE(s->Run(3000));
  EXPECT_GE(s->P().St.Sunk, static_cast<int64_t>(held.size()));
  ExpectClean(*s);
}

TEST(BufferLine, MoreZonesThanTheBlockDrivesIsABuildError) {
  auto b = BuildText(R"({"instances": [
      {"id": "BF1", "type": "buffer", "x": 0, "y": 0,
       "params": {"length": 30000, "zoneLen": 300}}],
      "loads": {"Box": {"length": 200}}})");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(),
            "instance BF1 (FB_Buffer): surface 0.driveBy: 100 repetitions (repeat count zones), "
            "but abZoneMotor holds 64 [0..63]");
  // 64 zones still build.
  EXPECT_TRUE(BuildText(R"({"instances": [
      {"id": "BF1", "type": "buffer", "x": 0, "y": 0,
       "params": {"length": 19300, "zoneLen": 300}}],
      "loads": {"Box": {"length": 200}}})"));
}

// Each load stands at the work position for the process time, then moves on.
TEST(WorkstationLine, EveryLoadIsProcessedOnceForTheProcessTime) {
  auto s = Open(R"({"instances": [
      {"id": "SRC1", "type": "source", "x": 0, "y": 0, "params": {"interval": 8}},
      {"id": "WS1", "type": "workstation", "x": 600, "y": 0, "params": {"processTime": 2}},
      {"id": "SNK1", "type": "sink", "x": 1600, "y": 0}]})");
  ASSERT_NE(s, nullptr);
  const int ws = s->B().Index("WS1");
  std::map<int64_t, int> standing;  // load ID -> scans standing on the workstation
  for (int i = 0; i < 6000; i++) {
    Step(*s);
    for (const plant::Load& l : s->P().St.Loads) {
      if (l.Comp == ws && l.V == 0) standing[l.ID]++;
    }
  }
  ASSERT_GE(s->P().St.Sunk, 10);
  EXPECT_EQ(Num(*s, "WS1", "nProcessed"), static_cast<double>(s->P().St.Passed[ws]));
  for (const auto& [id, n] : standing) {
    if (id > s->P().St.Sunk) continue;  // still in the line
    EXPECT_EQ(n, 100) << id;
  }
  ExpectClean(*s);
}

}  // namespace
}  // namespace norv::sim
