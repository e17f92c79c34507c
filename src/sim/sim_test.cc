#include "sim/sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/alloccount_testing.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/json_record.h"
#include "sim/fixture_testing.h"
#include "sim/lines_testing.h"
#include "st/exec.h"

namespace norv::sim {
namespace {

using testing::Cat;
using testing::FixtureCatalog;
using testing::Line;
using testing::LineJSON;
using testing::MustNew;

std::string NewError(const std::string& json, const catalog::Catalog& c = Cat()) {
  auto b = Line(json, c);
  if (b == nullptr) return "no line";
  auto s = Sim::New(b);
  return s ? "" : s.error().Message();
}

// Scalar reads of a component's instances by path.
int64_t CtlInt(const Sim& s, int i, const std::string& path) {
  const st::Instance& in = s.Instance(i);
  auto r = in.Type->Lookup(path);
  EXPECT_TRUE(r) << path;
  return r ? static_cast<int64_t>(in.Mem.Number(*r)) : -1;
}
int64_t XLInt(const Sim& s, int i, const std::string& path) {
  const st::Instance* in = s.XLInstance(i);
  if (in == nullptr) return -1;
  auto r = in->Type->Lookup(path);
  EXPECT_TRUE(r) << path;
  return r ? static_cast<int64_t>(in->Mem.Number(*r)) : -1;
}

constexpr int kSRC = 0, kST = 1, kSNK = 2;

TEST(Sim, LineSpawnsMovesAndSinksLoadsDeterministically) {
  auto a = MustNew(LineJSON());
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->Run(3000));
  sim::Stats st = a->Stats();
  EXPECT_EQ(st.Scan, 3000);
  EXPECT_GT(st.Spawned, 20);
  EXPECT_GT(st.Sunk, 15);
  EXPECT_EQ(st.Spawned, st.Sunk + st.WIP);
  EXPECT_EQ(st.Removed.at("SNK1"), st.Sunk);
  EXPECT_EQ(st.Removed.size(), 1u);
  EXPECT_EQ(a->P().St.Passed[kSRC],
            st.Spawned - static_cast<int64_t>(
                             std::count_if(a->P().St.Loads.begin(), a->P().St.Loads.end(),
                                           [](const plant::Load& l) { return l.Comp == 0; })));
  EXPECT_EQ(st.KPIs.at("spawned"), static_cast<double>(st.Spawned));
  EXPECT_EQ(st.KPIs.at("sunk"), static_cast<double>(st.Sunk));
  EXPECT_GT(st.KPIs.at("last"), 0);
  // The same line again, and the same simulator after a cold start, give the same run.
  auto b = MustNew(LineJSON());
  ASSERT_TRUE(b->Run(3000));
  EXPECT_EQ(b->FP(), a->FP());
  uint64_t fp = a->FP();
  a->Reset();
  EXPECT_EQ(a->Scan(), 0);
  EXPECT_EQ(a->FP(), base::Fnv64a::kBasis);
  EXPECT_TRUE(a->P().St.Loads.empty());
  ASSERT_TRUE(a->Run(3000));
  EXPECT_EQ(a->FP(), fp);
  EXPECT_EQ(a->Stats(), st);
  // Pinned: a change of scan order, float work or fold layout shows here (and in sim_bench).
  EXPECT_EQ(base::Sprintf("%x", fp), "12830dbe27ce0bee");
}

TEST(Sim, FingerprintFoldsEveryTenthScan) {
  // A fire door has no actuators: each fold feeds the scan number and one zero word.
  auto s = MustNew(R"({"instances": [{"id": "DR1", "type": "door", "x": 0, "y": 0}]})");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(base::Sprintf("%x", s->FP()), "cbf29ce484222325");
  ASSERT_TRUE(s->Run(9));
  EXPECT_EQ(s->FP(), base::Fnv64a::kBasis);
  ASSERT_TRUE(s->Run(1));
  base::Fnv64a h;
  h.I64(10);
  h.U64(0);
  EXPECT_EQ(s->FP(), h.Sum());
  ASSERT_TRUE(s->Run(5));
  EXPECT_EQ(s->FP(), h.Sum());
  ASSERT_TRUE(s->Run(5));
  h.I64(20);
  h.U64(0);
  EXPECT_EQ(s->FP(), h.Sum());
}

TEST(Sim, FoldFeedsLoadsAndPackedActuatorWords) {
  auto s = MustNew(LineJSON());
  ASSERT_TRUE(s->Run(59));
  uint64_t before = s->FP();
  ASSERT_TRUE(s->Run(1));
  const plant::State& st = s->P().St;
  ASSERT_FALSE(st.Loads.empty());
  base::Fnv64a h(before);
  h.I64(60);
  for (const plant::Load& l : st.Loads) {
    h.I64(l.ID);
    h.U64(static_cast<uint64_t>(static_cast<int64_t>(l.Comp)) << 32 |
          static_cast<uint32_t>(l.Lane));
    h.F64(l.S);
    h.F64(l.V);
  }
  for (const auto& row : st.Act) {
    uint64_t w = 0;
    for (size_t j = 0; j < row.size(); j++) w |= uint64_t{row[j]} << j;
    h.U64(w);
  }
  EXPECT_EQ(s->FP(), h.Sum());
}

TEST(Sim, ControlFaultLatches) {
  auto s = MustNew(LineJSON(R"({"faultAt": 37})"));
  ASSERT_NE(s, nullptr);
  auto r = s->Run(100);
  ASSERT_FALSE(r);
  const std::string want_prefix = "scan 37, instance ST1: FB_TStraight: ";
  EXPECT_EQ(r.error().Message().substr(0, want_prefix.size()), want_prefix);
  EXPECT_NE(r.error().Message().find("runtime fault DIV0"), std::string::npos);
  ASSERT_NE(r.error().As<st::Fault>(), nullptr);
  EXPECT_EQ(r.error().As<st::Fault>()->Code, "DIV0");
  EXPECT_EQ(s->Scan(), 37);
  ASSERT_FALSE(s->Log().empty());
  const Event& e = s->Log().back();
  EXPECT_EQ(e.Scan, 37);
  EXPECT_EQ(e.Kind, "fault");
  EXPECT_EQ(e.Comp, "ST1");
  EXPECT_EQ(e.Msg, r.error().Message().substr(std::string("scan 37, instance ST1: ").size()));
  size_t log_size = s->Log().size();
  for (int k = 0; k < 3; k++) {
    auto again = s->Step({}, false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), r.error().Message());
  }
  EXPECT_EQ(s->Scan(), 37);
  EXPECT_EQ(s->Log().size(), log_size);
  s->Reset();
  EXPECT_FALSE(s->Fault());
  EXPECT_TRUE(s->Run(36));
}

TEST(Sim, ControlFaultEndsTheScanAsIfEveryInputWereWrittenFirst) {
  // ST1 faults in scan 25; SRC1 comes after it in the task order (SNK1, ST1, SRC1) and is not
  // called, yet its inputs are those of scan 25, as in a run without the fault; no actuator
  // output of scan 25 reaches the plant's image.
  auto faulty = MustNew(LineJSON(R"({"faultAt": 25})"));
  auto clean = MustNew(LineJSON());
  ASSERT_NE(faulty, nullptr);
  ASSERT_NE(clean, nullptr);
  ASSERT_FALSE(faulty->Run(100));
  ASSERT_EQ(faulty->Scan(), 25);
  ASSERT_TRUE(clean->Run(24));
  const std::vector<plant::BoolRow> act_before = clean->P().St.Act;
  EXPECT_EQ(CtlInt(*clean, kSRC, "stCommonIn.bClk1Hz"), 1);
  ASSERT_TRUE(clean->Step({}, false));
  for (const char* input : {"stCommonIn.bClk1Hz", "stCommonIn.bClk2Hz", "stCommonIn.bEStopOk",
                            "stCommonIn.nMode", "bEyeStart", "bEyeEnd"}) {
    EXPECT_EQ(CtlInt(*faulty, kSRC, input), CtlInt(*clean, kSRC, input)) << input;
  }
  EXPECT_EQ(CtlInt(*faulty, kSRC, "stCommonIn.bClk1Hz"), 0);
  EXPECT_EQ(faulty->P().St.Act, act_before);
}

TEST(Sim, OperatorEvents) {
  auto s = MustNew(LineJSON());
  ASSERT_NE(s, nullptr);
  // Device 2 of a component with two devices: the earlier event stays applied, the scan does
  // not advance, nothing is latched.
  std::vector<OpEvent> bad = {{kST, 0, true}, {kST, 2, true}};
  auto r = s->Step(bad, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "operator event {Comp:1 Device:2 On:true}: no such device");
  EXPECT_EQ(s->Scan(), 0);
  EXPECT_EQ(s->Ops(kST)[0], 1);
  EXPECT_FALSE(s->Fault());
  for (OpEvent e : {OpEvent{-1, 0, true}, OpEvent{3, 0, true}, OpEvent{kSRC, 0, true},
                    OpEvent{kST, -1, false}}) {
    EXPECT_FALSE(s->Step(std::vector<OpEvent>{e}, false)) << e.Comp << " " << e.Device;
  }
  // Two events for one device: the later wins; the control block reads it in the same scan.
  std::vector<OpEvent> two = {{kST, 0, true}, {kST, 0, false}};
  ASSERT_TRUE(s->Step(two, false));
  EXPECT_EQ(s->Scan(), 1);
  EXPECT_EQ(CtlInt(*s, kST, "bHold"), 0);
  ASSERT_TRUE(s->Step(std::vector<OpEvent>{{kST, 0, true}}, false));
  EXPECT_EQ(CtlInt(*s, kST, "bHold"), 1);
  EXPECT_EQ(CtlInt(*s, kST, "bMotor"), 0);
  // A lineReset device gets the scan's flag, not its state.
  EXPECT_EQ(CtlInt(*s, kST, "bLineReset"), 0);
  ASSERT_TRUE(s->Step({}, true));
  EXPECT_EQ(CtlInt(*s, kST, "bLineReset"), 1);
  ASSERT_TRUE(s->Step({}, false));
  EXPECT_EQ(CtlInt(*s, kST, "bLineReset"), 0);
  // A Step without inputs is a Run of 1.
  auto a = MustNew(LineJSON());
  auto b = MustNew(LineJSON());
  for (int k = 0; k < 20; k++) {
    ASSERT_TRUE(a->Step({}, false));
    ASSERT_TRUE(b->Run(1));
  }
  EXPECT_EQ(a->Stats(), b->Stats());
  EXPECT_TRUE(s->Run(0));
  EXPECT_TRUE(s->Run(-5));
}

TEST(Sim, CommonSignals) {
  auto s = MustNew(LineJSON());
  ASSERT_NE(s, nullptr);
  std::string clk1, clk2;
  for (int k = 1; k <= 75; k++) {
    ASSERT_TRUE(s->Step({}, k == 30));
    clk1 += CtlInt(*s, kST, "stCommonIn.bClk1Hz") ? '1' : '0';
    clk2 += CtlInt(*s, kST, "stCommonIn.bClk2Hz") ? '1' : '0';
    EXPECT_EQ(CtlInt(*s, kSRC, "stCommonIn.bReset"), k == 30 ? 1 : 0) << k;
    EXPECT_EQ(CtlInt(*s, kSNK, "stCommonIn.bEStopOk"), 1);
    EXPECT_EQ(CtlInt(*s, kSNK, "stCommonIn.nMode"), 1);
    EXPECT_EQ(CtlInt(*s, kSNK, "stCommonIn.bStart"), 0);
  }
  EXPECT_EQ(clk1, std::string(24, '1') + std::string(25, '0') + std::string(25, '1') + "0");
  EXPECT_EQ(clk2, std::string(12, '1') + std::string(12, '0') + std::string(13, '1') +
                      std::string(12, '0') + std::string(13, '1') + std::string(12, '0') + "1");
  // The straight counts the scan's reset through its common input and its lineReset device.
  EXPECT_EQ(CtlInt(*s, kST, "nResets"), 1);
  EXPECT_EQ(CtlInt(*s, kST, "stCommonOut.bReady"), 1);
  struct Case {
    std::string name;
    int64_t scan;
    bool reset;
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{{"BCLK1HZ", 24, false, 1},
                                         {"BCLK1HZ", 25, false, 0},
                                         {"BCLK1HZ", 50, false, 1},
                                         {"BCLK2HZ", 12, false, 1},
                                         {"BCLK2HZ", 13, false, 0},
                                         {"BCLK2HZ", 25, false, 1},
                                         {"BRESET", 3, true, 1},
                                         {"BRESET", 3, false, 0},
                                         {"BESTOPOK", 3, false, 1},
                                         {"NMODE", 3, false, 1},
                                         {"BSTOP", 3, true, 0}}) {
    EXPECT_EQ(CommonValue(c.name, c.scan, c.reset), c.want) << c.name << " " << c.scan;
  }
}

TEST(Sim, ExternalLogicOverridesAndInputs) {
  // At the defaults the control block's end eye is the plant's.
  auto s = MustNew(LineJSON());
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Step({}, false));
  EXPECT_EQ(CtlInt(*s, kST, "bEyeEnd"), 0);
  // The external logic reads the control block's motor of the previous scan: FALSE in the
  // first scan after a cold start.
  EXPECT_EQ(XLInt(*s, kST, "bMotor"), 0);
  EXPECT_EQ(CtlInt(*s, kST, "bMotor"), 1);
  ASSERT_TRUE(s->Step({}, false));
  EXPECT_EQ(XLInt(*s, kST, "bMotor"), 1);
  EXPECT_EQ(XLInt(*s, kST, "nMotorScans"), 1);
  // A stuck eye: the control block and the plant's sensor image see the override.
  auto stuck = MustNew(LineJSON(R"({"eyeStuck": true})"));
  ASSERT_NE(stuck, nullptr);
  ASSERT_TRUE(stuck->Step({}, false));
  EXPECT_EQ(CtlInt(*stuck, kST, "bEyeEnd"), 1);
  EXPECT_EQ(stuck->P().St.Sen[kST][0], 1);
  EXPECT_EQ(stuck->P().St.Sen[kST][1], 0);  // the true eye
  EXPECT_TRUE(stuck->P().St.Loads.empty());
  // Forces reach the control input of the same scan; an external override beats them.
  auto f = MustNew(LineJSON());
  f->ForceSensor(kST, 2, 77);
  f->ForceSensor(kST, 0, 1);
  ASSERT_TRUE(f->Step({}, false));
  EXPECT_EQ(CtlInt(*f, kST, "nScanId"), 77);
  EXPECT_EQ(CtlInt(*f, kST, "bEyeEnd"), 0);
  f->ForceSensor(kST, 1, 1);  // the true eye: the external logic passes it on
  ASSERT_TRUE(f->Step({}, false));
  EXPECT_EQ(CtlInt(*f, kST, "bEyeEnd"), 1);
  f->ReleaseSensor(kST, 1);
  f->ReleaseSensor(kST, 2);
  f->ReleaseSensor(kSNK, 0);  // never forced: nothing happens
  ASSERT_TRUE(f->Step({}, false));
  EXPECT_EQ(CtlInt(*f, kST, "nScanId"), 0);
  EXPECT_EQ(CtlInt(*f, kST, "bEyeEnd"), 0);
  f->ForceSensor(kST, 2, 5);
  f->Reset();
  ASSERT_TRUE(f->Step({}, false));
  EXPECT_EQ(CtlInt(*f, kST, "nScanId"), 0);
}

TEST(Sim, ExternalLogicOverridesOperatorDevices) {
  // The straight's external logic reads the scanner and the lineReset device by their control
  // names and holds the straight through its hold switch.
  auto cat = FixtureCatalog([](norvpkg::Package& p) {
    testing::EditFile(p, "XL_TStraight.st", "bEyeStuck : BOOL;",
                      "bEyeStuck : BOOL;\n    nScanId : DINT;\n    bLineReset : BOOL;");
    testing::EditFile(p, "XL_TStraight.st", "nMotorScans : DINT;",
                      "nMotorScans : DINT;\n    bHold : BOOL;\n    nSeen : DINT;\n"
                      "    nResets : DINT;");
    testing::EditFile(p, "XL_TStraight.st", "bEyeEnd := bTrueEye OR bEyeStuck;",
                      "bEyeEnd := bTrueEye OR bEyeStuck;\nbHold := nSeen = 0;\nnSeen := nScanId;\n"
                      "IF bLineReset THEN\n    nResets := nResets + 1;\nEND_IF;");
  });
  ASSERT_TRUE(cat) << cat.error().Message();
  auto s = MustNew(LineJSON(), *cat);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Step({}, false));
  EXPECT_EQ(s->Ops(kST)[0], 1);
  EXPECT_EQ(CtlInt(*s, kST, "bHold"), 1);
  EXPECT_EQ(CtlInt(*s, kST, "bMotor"), 0);
  // A switch event is overwritten by the external logic in the same scan.
  s->ForceSensor(kST, 2, 77);
  ASSERT_TRUE(s->Step(std::vector<OpEvent>{{kST, 0, false}}, false));
  EXPECT_EQ(XLInt(*s, kST, "nSeen"), 77);
  EXPECT_EQ(s->Ops(kST)[0], 1);
  ASSERT_TRUE(s->Step({}, false));
  EXPECT_EQ(s->Ops(kST)[0], 0);
  EXPECT_EQ(CtlInt(*s, kST, "bHold"), 0);
  // The lineReset device's state, not the scan's flag, reaches the external logic.
  ASSERT_TRUE(s->Step({}, true));
  EXPECT_EQ(XLInt(*s, kST, "nResets"), 0);
  ASSERT_TRUE(s->Step(std::vector<OpEvent>{{kST, 1, true}}, false));
  EXPECT_EQ(XLInt(*s, kST, "nResets"), 1);
}

TEST(Sim, ExternalLogicDrivesActuatorsInTheSameScan) {
  // The source's loader spawns on an output of external logic that drops one load in scan 5.
  auto cat = FixtureCatalog([](norvpkg::Package& p) {
    if (p.Name != "TSource") return;
    p.External = norvpkg::External{
        std::vector<std::string>{"XL_TSource.st"}, "XL_TSource", {}, std::nullopt};
    (*p.Files)["XL_TSource.st"] =
        "FUNCTION_BLOCK XL_TSource\nVAR_INPUT\n  bMotor : BOOL;\nEND_VAR\nVAR_OUTPUT\n"
        "  bDrop : BOOL;\n  nScans : DINT;\n  nMotor : DINT;\nEND_VAR\n"
        "nScans := nScans + 1;\nbDrop := nScans = 5;\n"
        "IF bMotor THEN\n  nMotor := nMotor + 1;\nEND_IF;\nEND_FUNCTION_BLOCK\n";
    p.Physical->Loaders[0].SpawnOn = "xl.bDrop";
  });
  ASSERT_TRUE(cat) << cat.error().Message();
  auto s = MustNew(LineJSON(), *cat);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->IO(kSRC).Actuators, (std::vector<std::string>{"bMotor", ""}));
  ASSERT_TRUE(s->Run(4));
  EXPECT_EQ(s->P().St.Spawned, 0);
  ASSERT_TRUE(s->Step({}, false));
  EXPECT_EQ(s->P().St.Spawned, 1);
  EXPECT_EQ(s->P().St.Act[kSRC][1], 1);
  ASSERT_TRUE(s->Step({}, false));
  EXPECT_EQ(s->P().St.Spawned, 1);
  EXPECT_EQ(s->P().St.Act[kSRC][1], 0);
  // The control block's motor reached the external logic one scan late.
  EXPECT_EQ(XLInt(*s, kSRC, "nMotor"), 5);
}

TEST(Sim, SystemServesItsSlotFromTheArraysFirstElement) {
  auto s = MustNew(LineJSON());
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Run(300));
  // ST1 has asked for destinations; the test system's arrays are [1..4] and ST1 is slot 0.
  const st::Instance& sys = *s->XLInstance(kST);
  (void)sys;
  int64_t seq = CtlInt(*s, kST, "stReq.nSeq");
  EXPECT_GT(seq, 0);
  EXPECT_EQ(CtlInt(*s, kST, "nDest"), 10);
  EXPECT_EQ(CtlInt(*s, kST, "stOrder.nSeq"), seq);
  EXPECT_EQ(s->Stats().KPIs.at("reqs"), static_cast<double>(seq));
  // A request written in scan n reaches the system and comes back before the control block
  // runs in scan n + 1: step until the sequence number changes, then one more.
  int64_t last = seq;
  for (int k = 0; k < 500; k++) {
    ASSERT_TRUE(s->Step({}, false));
    if (CtlInt(*s, kST, "stReq.nSeq") != last) break;
  }
  int64_t now = CtlInt(*s, kST, "stReq.nSeq");
  ASSERT_NE(now, last);
  EXPECT_EQ(CtlInt(*s, kST, "stOrder.nSeq"), last);
  ASSERT_TRUE(s->Step({}, false));
  EXPECT_EQ(CtlInt(*s, kST, "stOrder.nSeq"), now);
}

TEST(Sim, IOAndUsageAndMonitorEvents) {
  auto s = MustNew(LineJSON());
  ASSERT_NE(s, nullptr);
  IONames io = s->IO(kST);
  EXPECT_EQ(io.Sensors, (std::vector<std::string>{"bEyeEnd", "", "nScanId"}));
  EXPECT_EQ(io.Actuators, (std::vector<std::string>{"bMotor"}));
  EXPECT_EQ(io.Operators, (std::vector<std::string>{"bHold", "bLineReset"}));
  EXPECT_EQ(s->IO(kSRC).Actuators, (std::vector<std::string>{"bMotor", "bSpawn"}));
  EXPECT_EQ(s->P().Comps()[kSRC].Loaders[0].Act, 1);
  EXPECT_EQ(s->P().Comps()[kSRC].Loaders[0].Len, 400);
  EXPECT_EQ(s->P().Comps()[kSRC].Loaders[0].Wid, 300);
  EXPECT_EQ(s->P().Comps()[kST].Eyes[2].Kind, plant::kIDScanner);
  EXPECT_EQ(s->P().Comps()[kST].Out[0].Comp, kSNK);
  EXPECT_EQ(s->P().Comps()[kST].In[0].Comp, kSRC);
  EXPECT_EQ(s->P().Comps()[kSNK].Out[0].Comp, -1);
  ASSERT_TRUE(s->Run(10));
  // The sink's motor runs every scan, even without loads; the empty sink is never stalled.
  EXPECT_EQ(s->Use().Driven[kSNK], 10);
  EXPECT_EQ(s->Use().Stalled[kSNK], 0);
  // Holding the straight stalls the load on it and logs the motor's falling edge.
  for (int k = 0; k < 400 && s->P().St.Loads.size() < 3; k++) ASSERT_TRUE(s->Step({}, false));
  bool on_st = false;
  for (int k = 0; k < 400 && !on_st; k++) {
    ASSERT_TRUE(s->Step({}, false));
    for (const plant::Load& l : s->P().St.Loads) on_st |= l.Comp == kST && l.S > 300 && l.S < 1500;
  }
  ASSERT_TRUE(on_st);
  int64_t driven = s->Use().Driven[kST];
  ASSERT_TRUE(s->Step(std::vector<OpEvent>{{kST, 0, true}}, false));
  int64_t scan = s->Scan();
  ASSERT_TRUE(s->Run(5));
  EXPECT_GE(s->Use().Stalled[kST], 4);
  EXPECT_EQ(s->Use().Driven[kST], driven);
  bool logged = false;
  for (const Event& e : s->Log()) {
    if (e.Kind == "stopped") {
      EXPECT_EQ(e.Scan, scan);
      EXPECT_EQ(e.Comp, "ST1");
      EXPECT_EQ(e.Msg, "fall");
      logged = true;
    }
    EXPECT_NE(e.Kind, "fault");
  }
  EXPECT_TRUE(logged);
  // Running again later logs no "stopped" entry for the rising edge.
  ASSERT_TRUE(s->Step(std::vector<OpEvent>{{kST, 0, false}}, false));
  size_t n = 0;
  for (const Event& e : s->Log()) n += e.Kind == "stopped";
  EXPECT_EQ(n, 1u);
}

TEST(Sim, MonitorEdgeCases) {
  // A "rise" event on a BOOL that starts TRUE, and a KPI naming a structure.
  auto cat = FixtureCatalog([](norvpkg::Package& p) {
    if (p.Name != "TStraight") return;
    testing::EditFile(p, "FB_TStraight.st", "nClk2 : DINT;",
                      "nClk2 : DINT;\n    bAlways : BOOL := TRUE;");
    p.Monitor->Events.push_back(norvpkg::Event{"always", "bAlways", "rise"});
    p.Monitor->KPIs.push_back(norvpkg::KPI{"req", "stReq", ""});
  });
  ASSERT_TRUE(cat) << cat.error().Message();
  auto s = MustNew(LineJSON(), *cat);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Run(200));
  for (const Event& e : s->Log()) EXPECT_NE(e.Kind, "always");
  EXPECT_FALSE(s->Stats().KPIs.contains("req"));
  EXPECT_TRUE(s->Stats().KPIs.contains("last"));
}

TEST(Sim, StatsJSON) {
  auto s = MustNew(R"({"instances": [{"id": "DR1", "type": "door", "x": 0, "y": 0}]})");
  ASSERT_NE(s, nullptr);
  auto j = base::json::Encode(s->Stats(), base::json::kCompact);
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_EQ(*j, R"({"scan":0,"t":0,"spawned":0,"sunk":0,"wip":0,"moving":0,"contacts":0,)"
                R"("overlaps":0,"falls":0,"overruns":0,"removed":{},"kpis":{},)"
                R"("fingerprint":14695981039346656037})");
  sim::Stats bad;
  bad.KPIs["x"] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(base::json::Encode(bad, base::json::kCompact));
  auto ev = base::json::Encode(Event{3, "contact", "ST1", 4, 5, ""}, base::json::kCompact);
  EXPECT_EQ(*ev, R"({"scan":3,"kind":"contact","comp":"ST1","load":4,"other":5})");
  auto in = base::json::Encode(Inputs{{{1, 0, true}}, false}, base::json::kCompact);
  EXPECT_EQ(*in, R"({"ops":[{"comp":1,"device":0,"on":true}]})");
  EXPECT_EQ(*base::json::Encode(Inputs{}, base::json::kCompact), "{}");
}

TEST(Sim, FireDoorSimulates) {
  auto s = MustNew(R"({"instances": [{"id": "DR1", "type": "door", "x": 0, "y": 0,
                                      "params": {"cycle": 2, "closed": 1}}]})");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->NoCtl(0));
  EXPECT_EQ(&s->Instance(0), s->XLInstance(0));
  IONames io = s->IO(0);
  EXPECT_TRUE(io.Sensors.empty() && io.Actuators.empty() && io.Operators.empty());
  ASSERT_TRUE(s->Run(500));
  EXPECT_GE(XLInt(*s, 0, "nDrills"), 3);
  s->Reset();
  EXPECT_EQ(XLInt(*s, 0, "nDrills"), 0);
  EXPECT_EQ(XLInt(*s, 0, "tCycle"), 2000);
}

TEST(Sim, KPIsCombineAcrossComponents) {
  std::string json = R"({"instances": [
    {"id": "A", "type": "tstraight", "x": 0, "y": 0},
    {"id": "B", "type": "tstraight", "x": 0, "y": 5000}]})";
  auto s = MustNew(json);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Run(7));
  sim::Stats st = s->Stats();
  EXPECT_EQ(st.KPIs.at("scans"), 7);      // max of 7 and 7
  EXPECT_EQ(st.KPIs.at("motor"), 2 * 6);  // summed
  EXPECT_EQ(st.KPIs.at("last"), 0);
  EXPECT_EQ(st.Removed.size(), 0u);
}

TEST(Sim, ConstructionErrors) {
  struct Case {
    std::string name;
    std::function<void(norvpkg::Package&)> edit;
    std::string want;
  };
  using Edits = std::vector<std::pair<std::string, std::string>>;
  auto xl = [](Edits edits) {
    return [edits](norvpkg::Package& p) {
      for (const auto& [from, to] : edits) testing::EditFile(p, "XL_TStraight.st", from, to);
    };
  };
  std::vector<Case> cases = {
      {"an override named like a control sensor must be BOOL",
       xl({{"bEyeEnd : BOOL;", "bEyeEnd : INT;"}, {"bEyeEnd := bTrueEye OR bEyeStuck;", ""}}),
       "instance ST1: sensor bEyeEnd: external logic bEyeEnd is INT, not BOOL"},
      {"an input named like a control actuator must be BOOL",
       xl({{"bMotor : BOOL;", "bMotor : REAL;"}, {"IF bMotor THEN", "IF bMotor > 0.5 THEN"}}),
       "instance ST1: actuator bMotor: external logic bMotor is REAL, not BOOL"},
      {"an override of a scanner must be an integer",
       xl({{"nMotorScans : DINT;", "nMotorScans : DINT;\n    nScanId : STRING;"}}),
       "instance ST1: sensor nScanId: external logic nScanId is STRING[80], not an integer"},
      {"an override of an operator device must be BOOL",
       xl({{"nMotorScans : DINT;", "nMotorScans : DINT;\n    bHold : DINT;"}}),
       "instance ST1: operator device bHold: external logic bHold is DINT, not BOOL"},
      {"comm structures of another layout",
       [](norvpkg::Package& p) {
         testing::EditFile(p, "XL_TSys.st", "ARRAY[1..4] OF ST_WcsRequest_V1",
                           "ARRAY[1..4] OF ST_WcsOrder_V1");
         testing::EditFile(p, "XL_TSys.st", "nSeqSum := nSeqSum + astReq[k].nSeq;", "");
       },
       "system SYS1, ST1: comm struct layouts differ"},
  };
  for (const Case& c : cases) {
    auto cat = FixtureCatalog(c.edit);
    ASSERT_TRUE(cat) << c.name << ": " << cat.error().Message();
    EXPECT_EQ(NewError(LineJSON(), *cat), c.want) << c.name;
  }
}

TEST(Sim, HandshakesArriveJustBeforeTheReaderRuns) {
  auto s = MustNew(LineJSON());
  ASSERT_NE(s, nullptr);
  // The task order runs downstream first: SNK1, ST1, SRC1.
  EXPECT_EQ(s->B().Order, (std::vector<int>{kSNK, kST, kSRC}));
  int64_t src_down_before = 0;
  for (int k = 0; k < 400; k++) {
    ASSERT_TRUE(s->Step({}, false));
    // ST1 runs before SRC1: it reads SRC1's down structure of the previous scan ...
    EXPECT_EQ(CtlInt(*s, kST, "stInDown.bLoadPresent"), src_down_before) << s->Scan();
    src_down_before = CtlInt(*s, kSRC, "stOutDown.bLoadPresent");
    // ... and SRC1 reads ST1's up structure of this scan.
    EXPECT_EQ(CtlInt(*s, kSRC, "stOutUp.bReady"), CtlInt(*s, kST, "stInUp.bReady"));
    EXPECT_EQ(CtlInt(*s, kSRC, "stOutUp.bRun"), CtlInt(*s, kST, "stInUp.bRun"));
  }
  EXPECT_GT(s->Stats().Spawned, 3);
}

TEST(Sim, ActuatorSlotsAndPlantRecords) {
  // The sink gets a divert lane (moved by its pusher), a merge lane and a second surface on
  // its motor, a blade, and a loader with a load length of its own.
  auto cat = FixtureCatalog([](norvpkg::Package& p) {
    if (p.Name != "TSink") return;
    testing::EditFile(p, "FB_TSink.st", "bRemove : BOOL;",
                      "bRemove : BOOL;\n    bPush : BOOL;\n"
                      "    bBlade : BOOL;\n    bSpawn2 : BOOL;");
    p.Requires->push_back(norvpkg::Requirement{"Box", "1.0.0"});
    norvpkg::Physical& ph = *p.Physical;
    norvpkg::Lane side;
    side.ID = "side";
    side.Kind = "divert";
    side.At = norvpkg::N(300);
    side.Length = norvpkg::N(500);
    side.Side = 1;
    side.Tol = norvpkg::N(20);
    side.Speed = norvpkg::Formula{"speed", false};
    norvpkg::Lane in2 = side;
    in2.ID = "in2";
    in2.Kind = "merge";
    in2.At = norvpkg::N(600);
    in2.Length = norvpkg::N(400);
    in2.Side = -1;
    in2.Tol.reset();
    in2.DriveBy = "bMotor";
    ph.Lanes = {side, in2};
    norvpkg::Surface s2 = ph.Surfaces[0];
    s2.To = norvpkg::N(500);
    ph.Surfaces.push_back(s2);
    ph.Diverters.push_back(norvpkg::Diverter{"side", "bPush", std::nullopt});
    ph.Blades.push_back(norvpkg::Blade{norvpkg::N(700), "bBlade", std::nullopt});
    norvpkg::Loader ld;
    ld.At = norvpkg::N(100);
    ld.SpawnOn = "bSpawn2";
    ld.Load = "Box";
    ld.Length = norvpkg::N(250);
    ph.Loaders.push_back(ld);
  });
  ASSERT_TRUE(cat) << cat.error().Message();
  auto s = MustNew(LineJSON(), *cat);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->IO(kSNK).Actuators,
            (std::vector<std::string>{"bPush", "bMotor", "bBlade", "bSpawn2", "bRemove"}));
  const plant::Comp& pc = s->P().Comps()[kSNK];
  EXPECT_EQ(pc.NAct, 5);
  ASSERT_EQ(pc.Lanes.size(), 2u);
  EXPECT_EQ(pc.Lanes[0].Kind, plant::kDivert);
  EXPECT_EQ(pc.Lanes[0].Act, 0);  // the pusher
  EXPECT_EQ(pc.Lanes[0].Tol, 20);
  EXPECT_EQ(pc.Lanes[1].Kind, plant::kMerge);
  EXPECT_EQ(pc.Lanes[1].Act, 1);  // its drive, shared with both surfaces
  ASSERT_EQ(pc.Surfaces.size(), 2u);
  EXPECT_EQ(pc.Surfaces[0].Act, 1);
  EXPECT_EQ(pc.Surfaces[1].Act, 1);
  EXPECT_EQ(pc.Blades[0].Act, 2);
  EXPECT_EQ(pc.Loaders[0].Act, 3);
  EXPECT_EQ(pc.Loaders[0].Type, 0);
  EXPECT_EQ(pc.Loaders[0].Len, 250);
  EXPECT_EQ(pc.Loaders[0].Wid, 300);
  EXPECT_EQ(pc.Removers[0].Act, 4);
  ASSERT_EQ(pc.Out.size(), 3u);
  EXPECT_EQ(pc.Out[2], pc.Out[0]);
  EXPECT_EQ(pc.In[0], (plant::Target{kST, 0}));
  EXPECT_TRUE(s->Run(100));
}

TEST(Sim, LogKeepsItsFirstEntries) {
  // A sink that never removes: loads queue at its open end and run into each other.
  auto cat = FixtureCatalog([](norvpkg::Package& p) {
    testing::EditFile(p, "FB_TSink.st", "bRemove := bEyeRemove;", "bRemove := FALSE;");
  });
  ASSERT_TRUE(cat) << cat.error().Message();
  auto s = MustNew(LineJSON(), *cat);
  ASSERT_NE(s, nullptr);
  for (int k = 0; k < 40000 && s->Log().size() < kMaxLog; k++) ASSERT_TRUE(s->Step({}, false));
  ASSERT_EQ(s->Log().size(), kMaxLog);
  Event first = s->Log().front();
  int64_t contacts = s->Stats().Contacts;
  ASSERT_TRUE(s->Run(50));
  EXPECT_EQ(s->Log().size(), kMaxLog);
  EXPECT_EQ(s->Log().front(), first);
  EXPECT_GT(s->Stats().Contacts, contacts);
  EXPECT_GT(s->Stats().Falls, 0);
  int n = 0;
  for (const Event& e : s->Log()) {
    if (e.Kind != "contact") continue;
    if (n++ == 0) {
      EXPECT_EQ(e.Comp, "SNK1");
      EXPECT_NE(e.Load, 0);
      EXPECT_NE(e.Other, 0);
      EXPECT_TRUE(e.Msg.empty());
    }
  }
  EXPECT_GT(n, 9000);
  s->Reset();
  EXPECT_TRUE(s->Log().empty());
}

TEST(Sim, NoAllocationsPerScan) {
  auto s = MustNew(LineJSON());
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Run(2000));  // buffers grow to the line's steady state
  long before = base::testing::AllocCount();
  ASSERT_TRUE(s->Run(1000));
  long after = base::testing::AllocCount();
  EXPECT_EQ(after - before, 0);
  EXPECT_GT(s->Stats().Sunk, 10);
}

TEST(Sim, SeparateSimulatorsOfOneLineRunInParallel) {
  auto built = Line(LineJSON());
  ASSERT_NE(built, nullptr);
  auto ref = Sim::New(built);
  ASSERT_TRUE(ref);
  ASSERT_TRUE((*ref)->Run(1500));
  const uint64_t want = (*ref)->FP();
  constexpr int kThreads = 4;
  std::vector<uint64_t> got(kThreads, 0);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      auto s = Sim::New(built);
      if (!s || !(*s)->Run(1500)) return;
      got[static_cast<size_t>(t)] = (*s)->FP();
    });
  }
  for (std::thread& t : ts) t.join();
  for (uint64_t g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace norv::sim
