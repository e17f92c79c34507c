// Lines of the classic ("1tk11") components run on the simulator against the plant: loads keep
// the source's pitch, a blocked sink backs the line up one load per belt and a freed one drains
// it, jams latch 60 s after a belt is blocked, the sorter's round robin, missorts and reject
// drop, the buffer's zones and its slug release, the infeed's merge. Then the behaviours where
// the classic and the default components differ, each run on both profiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "layout/build.h"
#include "layout/layout.h"
#include "norvlib/shipped.h"
#include "sim/sim.h"

namespace norv::sim {
namespace {

const catalog::Catalog& Profile(const std::string& name) {
  static const catalog::Catalog classic = [] {
    auto r = norvlib::ShippedProfile("1tk11");
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : catalog::Catalog();
  }();
  static const catalog::Catalog def = [] {
    auto r = norvlib::ShippedProfile("default");
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : catalog::Catalog();
  }();
  return name == "1tk11" ? classic : def;
}
const catalog::Catalog& Classic() { return Profile("1tk11"); }
const catalog::Catalog& Default() { return Profile("default"); }

std::shared_ptr<const layout::Built> Build(const std::string& json, const catalog::Catalog& c) {
  auto l = layout::Decode(json);
  EXPECT_TRUE(l) << l.error().Message();
  if (!l) return nullptr;
  auto b = layout::Build(c, *l);
  EXPECT_TRUE(b) << b.error().Message();
  if (!b) return nullptr;
  EXPECT_TRUE((*b)->Errors.empty()) << (*b)->Errors.front();
  return *b;
}

std::unique_ptr<Sim> NewSim(const std::string& json, const catalog::Catalog& c = Classic()) {
  auto b = Build(json, c);
  if (b == nullptr) return nullptr;
  auto s = Sim::New(b);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// A variable of the control block of the component with that instance ID.
double Var(const Sim& s, const std::string& id, const std::string& path) {
  const int i = s.B().Index(id);
  EXPECT_GE(i, 0) << id;
  if (i < 0) return -1;
  const st::Instance& in = s.Instance(i);
  auto r = in.Type->Lookup(path);
  EXPECT_TRUE(r) << id << "." << path;
  return r ? in.Mem.Number(*r) : -1;
}
bool On(const Sim& s, const std::string& id, const std::string& path) {
  return Var(s, id, path) != 0;
}
int64_t Int(const Sim& s, const std::string& id, const std::string& path) {
  return static_cast<int64_t>(Var(s, id, path));
}

// The sensor slot of component id whose binding is `input` (with "xl." for the external
// logic's).
struct Slot {
  int comp = -1, slot = -1;
};
Slot SensorOf(const Sim& s, const std::string& id, const std::string& input) {
  Slot r{s.B().Index(id), -1};
  if (r.comp < 0) return r;
  const layout::Model& m = s.B().Comps[static_cast<size_t>(r.comp)].Model;
  for (size_t k = 0; k < m.Sensors.size(); ++k) {
    if (m.Sensors[k].Input == input) r.slot = static_cast<int>(k);
  }
  EXPECT_GE(r.slot, 0) << id << " has no sensor " << input;
  return r;
}
void Force(Sim& s, const std::string& id, const std::string& input, int64_t v) {
  const Slot k = SensorOf(s, id, input);
  s.ForceSensor(k.comp, k.slot, v);
}
void Release(Sim& s, const std::string& id, const std::string& input) {
  const Slot k = SensorOf(s, id, input);
  s.ReleaseSensor(k.comp, k.slot);
}

// The operator event that switches the classic source's feed off.
OpEvent FeedOff(const Sim& s, const std::string& id) {
  const int c = s.B().Index(id);
  const std::vector<layout::Operator>& ops = s.B().Comps[static_cast<size_t>(c)].Model.Operators;
  for (size_t k = 0; k < ops.size(); ++k) {
    if (ops[k].Input == "bFeedPb") return OpEvent{c, static_cast<int>(k), false};
  }
  ADD_FAILURE() << id << " has no feed switch";
  return OpEvent{};
}

// The scans of the monitor events of that kind and component, as "scan:msg" texts.
std::vector<std::string> EventsOf(const Sim& s, const std::string& kind, const std::string& id) {
  std::vector<std::string> out;
  for (const Event& e : s.Log()) {
    if (e.Kind == kind && e.Comp == id) out.push_back(base::Sprintf("%d:%s", e.Scan, e.Msg));
  }
  return out;
}

// Steps one scan at a time until pred holds (at most n scans); the scan it held at, or -1.
int64_t RunUntil(Sim& s, int64_t n, const std::function<bool()>& pred) {
  for (int64_t k = 0; k < n; ++k) {
    auto st = s.Step({}, false);
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return -1;
    if (pred()) return s.Scan();
  }
  return -1;
}

// The scans at which the sink of that ID removed a load, over n scans.
std::vector<int64_t> RemovalScans(Sim& s, int64_t n, const std::string& sink) {
  std::vector<int64_t> at;
  int64_t before = 0;
  for (int64_t k = 0; k < n; ++k) {
    auto st = s.Step({}, false);
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) break;
    const int64_t now = s.Stats().Removed[sink];
    if (now > before) at.push_back(s.Scan());
    before = now;
  }
  return at;
}

// Loads per component, by instance ID ("SRC1:1 ST1:0 ...").
std::string Aboard(const Sim& s) {
  const std::vector<int64_t> n = s.Aboard();
  std::string out;
  for (size_t i = 0; i < n.size(); ++i) {
    if (!out.empty()) out += " ";
    out += base::Sprintf("%s:%d", s.B().Comps[i].Inst.ID, n[i]);
  }
  return out;
}

// Source, two straights and a sink in a row; params of the source go in src_params.
std::string PlainLine(const std::string& src_params = "{}") {
  return base::Sprintf(R"({"instances": [
  {"id": "SRC1", "type": "source", "x": 0, "y": 0, "params": %s},
  {"id": "ST1", "type": "straight", "x": 600, "y": 0},
  {"id": "ST2", "type": "straight", "x": 2600, "y": 0},
  {"id": "SNK1", "type": "sink", "x": 4600, "y": 0}]})",
                       src_params);
}

// ---- running lines of the classic profile ----

// A free line: one load every 3 s from scan 2 on, carried through without touching another
// or straddling a standing joint; the loads keep the source's gaps (the next load is made
// only once the last has crossed the source's joint) and the sink removes them at the
// source's pitch or a little later (every belt stops for a scan or two at each transfer).
TEST(ClassicLine, LoadsKeepTheirGaps) {
  auto s = NewSim(PlainLine());
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Step({}, false));
  EXPECT_EQ(s->Stats().Spawned, 0);
  ASSERT_TRUE(s->Step({}, false));
  EXPECT_EQ(s->Stats().Spawned, 1);
  // Where each component starts along the line.
  const double start[] = {0, 600, 2600, 4600};
  double min_gap = 1e9;
  std::vector<int64_t> at;
  int64_t before = 0;
  for (int k = 0; k < 3000; ++k) {
    ASSERT_TRUE(s->Step({}, false));
    std::vector<std::pair<double, double>> spans;  // (rear, front) along the line
    for (const plant::Load& l : s->P().St.Loads) {
      const double c = start[l.Comp] + l.S;
      spans.push_back({c - l.Len / 2, c + l.Len / 2});
    }
    std::sort(spans.begin(), spans.end());
    for (size_t q = 1; q < spans.size(); ++q) {
      min_gap = std::min(min_gap, spans[q].first - spans[q - 1].second);
    }
    const int64_t now = s->Stats().Sunk;
    if (now > before) at.push_back(s->Scan());
    before = now;
  }
  EXPECT_GE(min_gap, 200);
  ASSERT_GE(at.size(), 15u);
  EXPECT_EQ(at[0], 475);
  for (size_t k = 1; k < at.size(); ++k) {
    EXPECT_GE(at[k] - at[k - 1], 150) << "removal " << k;
    EXPECT_LE(at[k] - at[k - 1], 165) << "removal " << k;
  }
  const sim::Stats st = s->Stats();
  EXPECT_EQ(st.Contacts, 0);
  EXPECT_EQ(st.Overruns, 0);
  EXPECT_EQ(st.Falls, 0);
  EXPECT_EQ(st.Spawned, st.Sunk + st.WIP);
  for (const char* id : {"SRC1", "ST1", "ST2"}) EXPECT_TRUE(EventsOf(*s, "alarm", id).empty());
}

// With the sink's inbound eye held blocked, each belt holds one load at its stop eye and the
// source makes no more; every blocked belt latches JAM 60 s (3000 scans) after it was first
// blocked, a busy receiver or not. Freed, the line drains with the alarms still latched (they
// never stop a belt); the line reset clears them.
TEST(ClassicLine, BlockedSinkBacksUpAndFreedDrains) {
  auto s = NewSim(PlainLine());
  ASSERT_NE(s, nullptr);
  Force(*s, "SNK1", "bInEye", 1);
  const std::vector<std::string> belts = {"SRC1", "ST1", "ST2"};
  std::vector<int64_t> blocked(belts.size(), -1);
  for (int k = 0; k < 4000; ++k) {
    ASSERT_TRUE(s->Step({}, false));
    for (size_t b = 0; b < belts.size(); ++b) {
      // The scan since which the belt is blocked without a break.
      if (!On(*s, belts[b], "bBlocked")) {
        blocked[b] = -1;
      } else if (blocked[b] < 0) {
        blocked[b] = s->Scan();
      }
    }
  }
  EXPECT_EQ(Aboard(*s), "SRC1:1 ST1:1 ST2:1 SNK1:0");
  EXPECT_EQ(s->Stats().Spawned, 3);
  EXPECT_EQ(s->Stats().Contacts, 0);
  for (size_t b = 0; b < belts.size(); ++b) {
    SCOPED_TRACE(belts[b]);
    ASSERT_GT(blocked[b], 0);
    EXPECT_EQ(EventsOf(*s, "alarm", belts[b]),
              std::vector<std::string>{base::Sprintf("%d:rise", blocked[b] + 2999)});
    EXPECT_EQ(Int(*s, belts[b], "nAlarmCode"), 1);
  }
  EXPECT_EQ(blocked, (std::vector<int64_t>{312, 364, 414}));

  Release(*s, "SNK1", "bInEye");
  const int64_t driven = s->Use().Driven[1];
  ASSERT_TRUE(s->Run(1500));
  EXPECT_GE(s->Stats().Sunk, 3);
  EXPECT_GT(s->Use().Driven[1], driven);
  for (const std::string& b : belts) EXPECT_TRUE(On(*s, b, "bAlarm")) << b;
  ASSERT_TRUE(s->Step({}, true));
  for (const std::string& b : belts) EXPECT_FALSE(On(*s, b, "bAlarm")) << b;
}

// A component of type `type` placed with its entry at port p, turned to the port's heading.
std::string After(const layout::PortRef& p, const std::string& id, const std::string& type) {
  return base::Sprintf(R"(, {"id": "%s", "type": "%s", "x": %v, "y": %v, "rot": %d})", id, type,
                       p.X, p.Y, p.H);
}

// Source, straight and a sorter with a sink on every drop (SNKD0...) and one on the end
// outlet (SNKE); params go to the sorter, tail (when given) follows the instances (the
// default sorter's warehouse system).
std::string SorterLine(const std::string& params, int drops, const catalog::Catalog& c = Classic(),
                       const std::string& tail = "") {
  const std::string head = base::Sprintf(R"({"instances": [
  {"id": "SRC1", "type": "source", "x": 0, "y": 0},
  {"id": "ST1", "type": "straight", "x": 600, "y": 0},
  {"id": "SRT1", "type": "sorter", "x": 2600, "y": 0, "params": %s})",
                                         params);
  auto b = Build(head + "]" + tail + "}", c);
  if (b == nullptr) return "";
  const layout::Comp& srt = b->Comps[static_cast<size_t>(b->Index("SRT1"))];
  EXPECT_EQ(srt.Out.size(), static_cast<size_t>(drops) + 1);
  std::string json = head;
  for (size_t k = 0; k < srt.Out.size(); ++k) {
    const std::string id =
        k + 1 == srt.Out.size() ? std::string("SNKE") : base::Sprintf("SNKD%d", k);
    json += After(srt.Out[k], id, "sink");
  }
  return json + "]" + tail + "}";
}

// The routes of the sorter's decisions ("0 1 E 2 ..."), one per load at its inbound eye,
// recorded scan by scan; checks that at most one load leaves the sorter line per scan.
struct Decisions {
  std::string routes;
  int64_t seen = 0, removed = 0;

  // Steps n scans (the first with the given operator events) and records them.
  void Run(Sim& s, int64_t n, std::span<const OpEvent> ops = {}) {
    for (int64_t k = 0; k < n; ++k) {
      auto st = s.Step(k == 0 ? ops : std::span<const OpEvent>(), false);
      EXPECT_TRUE(st) << st.error().Message();
      if (!st) return;
      if (Int(s, "SRT1", "nDecisions") > seen) {
        seen = Int(s, "SRT1", "nDecisions");
        const int64_t r = Int(s, "SRT1", "nLastRoute");
        if (!routes.empty()) routes += " ";
        routes += r == -1 ? std::string("E") : base::Sprintf("%d", r);
      }
      EXPECT_LE(s.Stats().Sunk - removed, 1) << "scan " << s.Scan();
      removed = s.Stats().Sunk;
    }
  }
};

// Loads removed per sink of a sorter line ("D0=3 D1=2 D2=2 E=1").
std::string PerSink(const Sim& s, int drops) {
  const sim::Stats st = s.Stats();
  std::string out;
  for (int k = 0; k <= drops; ++k) {
    const std::string id = k == drops ? std::string("SNKE") : base::Sprintf("SNKD%d", k);
    if (!out.empty()) out += " ";
    out += base::Sprintf("%s=%d", k == drops ? std::string("E") : base::Sprintf("D%d", k),
                         st.Removed.contains(id) ? st.Removed.at(id) : 0);
  }
  return out;
}

// The classic sorter decides by itself: round robin over the drops for every load that is not
// missorted (a missort does not advance it), missorts to the end outlet past every drop; each
// load leaves where it was routed, one per scan, nothing touching or jamming.
TEST(ClassicLine, SorterRoundRobinAndMissorts) {
  auto s = NewSim(SorterLine("{}", 3));
  ASSERT_NE(s, nullptr);
  Decisions d;
  d.Run(*s, 6000);
  const OpEvent off = FeedOff(*s, "SRC1");
  d.Run(*s, 1500, std::span<const OpEvent>(&off, 1));  // the last loads leave
  const std::string& got = d.routes;
  std::string drops;
  int ends = 0;
  for (char c : got) {
    if (c == 'E') ++ends;
    if (c >= '0' && c <= '9') drops += c;
  }
  ASSERT_GE(drops.size(), 20u) << got;
  for (size_t k = 0; k < drops.size(); ++k) {
    EXPECT_EQ(drops[k], static_cast<char>('0' + k % 3)) << got;
  }
  EXPECT_EQ(ends, Int(*s, "SRT1", "nErrored"));
  EXPECT_GE(ends, 1) << got;
  EXPECT_EQ(s->Stats().WIP, 0);
  EXPECT_EQ(PerSink(*s, 3), base::Sprintf("D0=%d D1=%d D2=%d E=%d", (drops.size() + 2) / 3,
                                          (drops.size() + 1) / 3, drops.size() / 3, ends));
  EXPECT_EQ(s->Stats().Contacts, 0);
  EXPECT_EQ(s->Stats().Overruns, 0);
  EXPECT_TRUE(EventsOf(*s, "alarm", "SRT1").empty());
}

// Every load scanned as the same ID (the scanner forced): with reject drop 0 the round robin
// skips drop 0, and from the fourth decision of that ID on every load goes to drop 0, each a
// max-pass event; MAX_PASSES (code 10) latches at the first.
TEST(ClassicLine, SorterRejectRoute) {
  auto s = NewSim(SorterLine(R"({"rejectDrop": 0, "errorRate": 0})", 3));
  ASSERT_NE(s, nullptr);
  Force(*s, "SRT1", "nScanId", 77);
  Decisions d;
  d.Run(*s, 1500);
  const OpEvent off = FeedOff(*s, "SRC1");
  d.Run(*s, 1500, std::span<const OpEvent>(&off, 1));
  EXPECT_EQ(d.routes, "1 2 1 0 0 0 0 0 0");
  EXPECT_EQ(Int(*s, "SRT1", "nAlarmCode"), 10);
  EXPECT_EQ(Int(*s, "SRT1", "nRejected"), 6);
  EXPECT_EQ(Int(*s, "SRT1", "nMaxPassLoads"), 6);
  EXPECT_EQ(EventsOf(*s, "alarm", "SRT1"), std::vector<std::string>{"782:rise"});
  EXPECT_EQ(s->Stats().WIP, 0);
  EXPECT_EQ(PerSink(*s, 3), "D0=6 D1=2 D2=1 E=0");
}

// A component placed so that its out-port (at the end of a path of `length` mm) meets port
// p: its origin `length` mm back along the port's heading.
std::string Before(const layout::PortRef& p, double length, const std::string& id,
                   const std::string& type) {
  double x = p.X, y = p.Y;
  switch (p.H) {
    case 0:
      x -= length;
      break;
    case 90:
      y -= length;
      break;
    case 180:
      x += length;
      break;
    default:
      y += length;
      break;
  }
  return base::Sprintf(R"(, {"id": "%s", "type": "%s", "x": %v, "y": %v, "rot": %d})", id, type, x,
                       y, p.H);
}

// The buffer fills zone by zone behind a blocked line without loads touching, up to its
// capacity, with every zone motor off; freed, one release starts every zone in the same scan
// (a slug) and the line drains, though loads in the slug follow each other closer than the
// stop eye's 100 mm from the exit joint.
TEST(ClassicLine, BufferAccumulatesAndReleasesASlug) {
  auto s = NewSim(R"({"instances": [
  {"id": "SRC1", "type": "source", "x": 0, "y": 0},
  {"id": "BF1", "type": "buffer", "x": 600, "y": 0},
  {"id": "ST1", "type": "straight", "x": 3100, "y": 0},
  {"id": "SNK1", "type": "sink", "x": 5100, "y": 0}]})");
  ASSERT_NE(s, nullptr);
  const int bf = s->B().Index("BF1");
  ASSERT_EQ(Int(*s, "BF1", "nZones"), 5);
  Force(*s, "SNK1", "bInEye", 1);
  ASSERT_TRUE(s->Run(5000));
  EXPECT_EQ(Aboard(*s), "SRC1:1 BF1:5 ST1:1 SNK1:0");
  EXPECT_EQ(s->P().St.Contacts[static_cast<size_t>(bf)], 0);
  for (int z = 0; z < 5; ++z) EXPECT_FALSE(On(*s, "BF1", base::Sprintf("abZoneMotor[%d]", z))) << z;
  EXPECT_FALSE(On(*s, "BF1", "bMotorRun"));
  EXPECT_TRUE(On(*s, "BF1", "bBlocked"));

  Release(*s, "SNK1", "bInEye");
  const int64_t at = RunUntil(*s, 1000, [&] { return On(*s, "BF1", "bRelease"); });
  ASSERT_GT(at, 0);
  for (int z = 0; z < 5; ++z) EXPECT_TRUE(On(*s, "BF1", base::Sprintf("abZoneMotor[%d]", z))) << z;
  // Each load left behind the released one moves up at once.
  ASSERT_TRUE(s->Step({}, false));
  int moving = 0;
  for (const plant::Load& l : s->P().St.Loads) moving += l.Comp == bf && l.V > 0;
  EXPECT_EQ(moving, 5);
  ASSERT_TRUE(s->Run(4000));
  const sim::Stats st = s->Stats();
  EXPECT_GE(st.Sunk, 7);
  EXPECT_EQ(st.Spawned, st.Sunk + st.WIP);
}

// The infeed merges a side source and the main line: every load of both arrives at the sink,
// none touching another, counted per inbound.
TEST(ClassicLine, InfeedMergesASideInbound) {
  const std::string head = R"({"instances": [
  {"id": "SRC1", "type": "source", "x": 0, "y": 0},
  {"id": "INF1", "type": "infeed", "x": 600, "y": 0},
  {"id": "SNK1", "type": "sink", "x": 3600, "y": 0})";
  auto b = Build(head + "]}", Classic());
  ASSERT_NE(b, nullptr);
  const layout::Comp& inf = b->Comps[static_cast<size_t>(b->Index("INF1"))];
  ASSERT_EQ(inf.In.size(), 2u);
  auto s = NewSim(head + Before(inf.In[1], 600, "SRC2", "source") + "]}");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Run(6000));
  const sim::Stats st = s->Stats();
  EXPECT_EQ(st.Contacts, 0);
  EXPECT_EQ(st.Overlaps, 0);
  EXPECT_EQ(st.Spawned, st.Sunk + st.WIP);
  EXPECT_GT(Int(*s, "INF1", "anInCount[0]"), 10);
  EXPECT_GT(Int(*s, "INF1", "anInCount[1]"), 10);
  const std::vector<int64_t> aboard = s->Aboard();
  EXPECT_EQ(Int(*s, "INF1", "anInCount[0]") + Int(*s, "INF1", "anInCount[1]"),
            st.Sunk + aboard[static_cast<size_t>(s->B().Index("INF1"))] +
                aboard[static_cast<size_t>(s->B().Index("SNK1"))]);
  for (const char* id : {"SRC1", "SRC2", "INF1"}) EXPECT_TRUE(EventsOf(*s, "alarm", id).empty());
}

// The workstation parks every load at its work position for the process time once and takes
// the next only when it is empty: one load leaves per visit, each processed once.
TEST(ClassicLine, WorkstationProcessesEachLoad) {
  auto s = NewSim(R"({"instances": [
  {"id": "SRC1", "type": "source", "x": 0, "y": 0},
  {"id": "WS1", "type": "workstation", "x": 600, "y": 0},
  {"id": "SNK1", "type": "sink", "x": 1600, "y": 0}]})");
  ASSERT_NE(s, nullptr);
  const std::vector<int64_t> at = RemovalScans(*s, 4000, "SNK1");
  ASSERT_GE(at.size(), 8u);
  for (size_t k = 1; k < at.size(); ++k) EXPECT_EQ(at[k] - at[k - 1], 350) << "removal " << k;
  const OpEvent off = FeedOff(*s, "SRC1");
  ASSERT_TRUE(s->Step(std::span<const OpEvent>(&off, 1), false));
  ASSERT_TRUE(s->Run(1000));
  EXPECT_EQ(s->Stats().WIP, 0);
  EXPECT_EQ(Int(*s, "WS1", "nProcessed"), s->Stats().Sunk);
  EXPECT_EQ(s->Stats().Contacts, 0);
}

// ---- classic against default, in running lines ----

// The first load after a cold start: the scan it is created in.
std::string FirstLoad(const std::string& profile) {
  auto s = NewSim(PlainLine(), Profile(profile));
  if (s == nullptr) return "no line";
  const int64_t at = RunUntil(*s, 10, [&] { return s->Stats().Spawned > 0; });
  return base::Sprintf("scan %d", at);
}

// The sink made to refuse loads: the classic sink's inbound eye held blocked, the default
// sink's take-off time set to an hour.
std::unique_ptr<Sim> BlockedSinkLine(const std::string& profile) {
  if (profile == "1tk11") {
    auto s = NewSim(PlainLine());
    if (s != nullptr) Force(*s, "SNK1", "bInEye", 1);
    return s;
  }
  return NewSim(R"({"instances": [
  {"id": "SRC1", "type": "source", "x": 0, "y": 0},
  {"id": "ST1", "type": "straight", "x": 600, "y": 0},
  {"id": "ST2", "type": "straight", "x": 2600, "y": 0},
  {"id": "SNK1", "type": "sink", "x": 4600, "y": 0, "params": {"pickTime": 3600}}]})",
                Default());
}

// ST1 waits behind ST2, which carries loads and reports busy: the classic ST1 latches JAM all
// the same, the default one treats the wait as accumulation.
std::string JamBehindBusy(const std::string& profile) {
  auto s = BlockedSinkLine(profile);
  if (s == nullptr || !s->Run(6000)) return "no run";
  return base::Sprintf("blocked %t, next busy %t, alarm %d", On(*s, "ST1", "bBlocked"),
                       On(*s, "ST2", "stToPrev.bBusy"), Int(*s, "ST1", "nAlarmCode"));
}

// With its jam latched and the cause gone, does the belt carry its loads on? The classic ST1
// jams behind the blocked sink, which is then freed; the default ST1's entry eye sticks for
// 20 s while the belt runs (its eye jam), then works again.
std::string AlarmAndDrive(const std::string& profile) {
  std::unique_ptr<Sim> s;
  if (profile == "1tk11") {
    s = BlockedSinkLine(profile);
    if (s == nullptr || !s->Run(4000)) return "no run";
    Release(*s, "SNK1", "bInEye");
  } else {
    s = NewSim(R"({"instances": [
  {"id": "SRC1", "type": "source", "x": 0, "y": 0},
  {"id": "ST1", "type": "straight", "x": 600, "y": 0,
   "params": {"eyeFaultAt": 5, "eyeFaultFor": 20}},
  {"id": "ST2", "type": "straight", "x": 2600, "y": 0},
  {"id": "SNK1", "type": "sink", "x": 4600, "y": 0}]})",
               Default());
    if (s == nullptr || !s->Run(1500)) return "no run";
  }
  const int st1 = s->B().Index("ST1");
  const bool alarm = On(*s, "ST1", "bAlarm");
  const int64_t driven = s->Use().Driven[static_cast<size_t>(st1)];
  const int64_t sunk = s->Stats().Sunk;
  if (!s->Run(1000)) return "no run";
  return base::Sprintf("alarm %t, belt ran %t, loads delivered %t, alarm after %t", alarm,
                       s->Use().Driven[static_cast<size_t>(st1)] > driven, s->Stats().Sunk > sunk,
                       On(*s, "ST1", "bAlarm"));
}

// ST2's inbound eye never sees the loads it booked, so its grant stays up: the releases of
// ST1 under that one grant, over at most 30 s. The classic belt releases every load that
// reaches its exit (the classic receiver has no time-out either); the default belt one per
// grant.
std::string ReleasesUnderOneGrant(const std::string& profile) {
  auto s = NewSim(PlainLine(), Profile(profile));
  if (s == nullptr) return "no line";
  Force(*s, "ST2", profile == "1tk11" ? "bInEye" : "xl.bTrueEye", 0);
  if (RunUntil(*s, 2000, [&] { return On(*s, "ST2", "stToPrev.bGrant"); }) < 0) return "no grant";
  int releases = On(*s, "ST1", "bRelease") ? 1 : 0;
  for (int k = 0; k < 1500 && On(*s, "ST2", "stToPrev.bGrant"); ++k) {
    if (!s->Step({}, false)) return "no run";
    releases += On(*s, "ST1", "bRelease");
  }
  return base::Sprintf("releases %d", releases);
}

// Every load scanned as one ID with the reject drop 0 and no missorts: both send the fourth
// and every later load to drop 0, skipping drop 0 in the round robin before; the classic
// sorter latches MAX_PASSES at the first, the default sorter's warehouse system raises no
// alarm.
std::string RejectRoute(const std::string& profile) {
  const bool classic = profile == "1tk11";
  auto s =
      NewSim(classic ? SorterLine(R"({"rejectDrop": 0, "errorRate": 0})", 3)
                     : SorterLine("{}", 3, Default(),
                                  R"(, "systems": [{"id": "WCS1", "type": "wcs", "serves": ["SRT1"],
                               "params": {"rejectDrop": 0, "errorRate": 0}}])"),
             Profile(profile));
  if (s == nullptr) return "no line";
  Force(*s, "SRT1", classic ? "nScanId" : "xl.nTrueId", 77);
  if (!s->Run(3000)) return "no run";
  return PerSink(*s, 3) + base::Sprintf(", alarm %d", Int(*s, "SRT1", "nAlarmCode"));
}

TEST(ClassicVsDefaultLine, Differences) {
  struct Row {
    std::string name;
    std::function<std::string(const std::string&)> run;
    std::string classic, def;
  };
  const Row rows[] = {
      {"first load of the source", FirstLoad, "scan 2", "scan 1"},
      {"jam without busy exemption", JamBehindBusy, "blocked true, next busy true, alarm 1",
       "blocked true, next busy true, alarm 0"},
      {"the alarm never stops a belt", AlarmAndDrive,
       "alarm true, belt ran true, loads delivered true, alarm after true",
       "alarm true, belt ran false, loads delivered false, alarm after true"},
      {"release without grant latch", ReleasesUnderOneGrant, "releases 7", "releases 1"},
      {"the sorter's reject route", RejectRoute, "D0=12 D1=2 D2=1 E=0, alarm 10",
       "D0=13 D1=2 D2=1 E=0, alarm 0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.run("1tk11"), r.classic);
    EXPECT_EQ(r.run("default"), r.def);
  }
}

}  // namespace
}  // namespace norv::sim
