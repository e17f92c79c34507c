// The classic ("1tk11") packages as shipped: frozen checksums, the declarations the manifests
// and the rest of the program rely on, the manifests' devices and ports, and their named values
// and zone layout through the formula evaluator.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "formula/formula.h"
#include "norvlib/classic_testing.h"
#include "norvlib/rig_testing.h"
#include "norvlib/shipped.h"
#include "norvpkg/codec.h"
#include "norvpkg/manifest.h"
#include "st/section.h"

namespace norv::norvlib {
namespace {

using testing::Classic;
using testing::Rig;

// The eight classic package directories, packed together in the checksum test; the manifest test
// below covers the same eight directories.
constexpr std::string_view kComponents[] = {
    "classic/straight",    "classic/curve", "classic/buffer", "classic/source",
    "classic/workstation", "classic/sink",  "classic/sorter", "classic/infeed"};

// A shipped package keeps its checksum: a change needs a new version and a new entry here.
TEST(ClassicLibrary, ChecksumsAreFrozen) {
  // Keyed by the package's Name, not its directory. A package missing from this table fails the
  // check below just like one whose checksum changed.
  const std::map<std::string, std::string> want = {
      {"FB_Straight", "aed0683bdfdf261fc0a0b77d93c1ffeb0ebb2b2166ef8f01e08bda130294d2d0"},
      {"FB_Curve", "50e46e0a5a381bda2cc1c01b946b6f64f50dc28b4a20063aa1d6b58df19bfee0"},
      {"FB_Buffer", "2e3bf96c449a2d9fc7cc634c33ab6a1ab0bbffaa3a76c70e0ef51bfdce9133ab"},
      {"FB_Source", "e2e542956dde8c540c9f7f43722db0a3f5f3814e67d36b51bd7fb89f67e528e4"},
      {"FB_Workstation", "110d40b4ccc5ed4c2d849d9a6ff54587a468fe6c92ebc6d8fe53177e8b1a0c5e"},
      {"FB_Sink", "5a1d8aeccbe75a45d4aa4b7a731a4d411ee9255ba2bda8769413652fb6dfc0a0"},
      {"FB_Sorter", "ebf201585f94158eaa359a527d8b34270957c3911777f578eac276fece346a54"},
      {"FB_Infeed", "96cc0cf1ffa6514b34366c0c13e12df017c0738038993ace22b6bb163e51e14e"},
  };
  // PackDirs builds one package per directory from the shipped library; if any of them fails, the
  // test stops here with the error's message.
  auto pkgs = PackDirs(Library(), kComponents);
  ASSERT_TRUE(pkgs) << pkgs.error().Message();
  for (const norvpkg::Package& p : *pkgs) {
    // Each package must first pass VerifyChecksum on its own, apart from the frozen table; the
    // failure names the package.
    EXPECT_TRUE(norvpkg::VerifyChecksum(p)) << p.Name;
    auto it = want.find(p.Name);
    // A package without a checksum compares as the empty string, which no entry holds, so it fails
    // instead of dereferencing an empty optional.
    const std::string got = p.Checksum ? p.Checksum->Value : "";
    // The failure message is written as a ready table entry carrying the package's current
    // checksum, so a deliberate new version can be copied into the table.
    EXPECT_TRUE(it != want.end() && it->second == got)
        << p.Name << " " << p.Version << ": {\"" << p.Name << "\", \"" << got << "\"},";
  }
}

// Section, type and initial value of the variables that manifests, links and defaults rely on.
TEST(ClassicLibrary, Declarations) {
  // One expected declaration: package, variable path (dotted members and indexes allowed), section
  // name as printed, type as printed, and the initial value as Rig::Number reports it, with BOOL
  // as 0 or 1 and TIME as a plain number such as 60000 for T_JAM.
  struct Decl {
    std::string pkg, path, section, type;
    double initial;
  };
  // Section names as st::SectionName prints them; constants use the text "VAR CONSTANT".
  const std::string in = "VAR_INPUT", out = "VAR_OUTPUT", var = "VAR";
  // The two handshake struct types that the port variables are checked against further down.
  const std::string down = "ST_HandshakeDown_V2", up = "ST_HandshakeUp_V2";
  std::vector<Decl> decls;
  // Declarations shared by all four belt packages are added once per belt, so each of them is
  // checked on every one.
  for (const char* belt : {"FB_Straight", "FB_Curve", "FB_Infeed", "FB_Buffer"}) {
    decls.insert(decls.end(), {{belt, "bInEye", in, "BOOL", 0},
                               {belt, "bOutEye", in, "BOOL", 0},
                               {belt, "bJointEye", in, "BOOL", 0},
                               {belt, "bReset", in, "BOOL", 0},
                               {belt, "rLength", in, "REAL", 0},
                               {belt, "rSpeed", in, "REAL", 0},
                               {belt, "stIn.nLoadId", in, "DINT", 0},
                               {belt, "stFromNext.bRun", in, "BOOL", 0},
                               {belt, "bStopExit", out, "BOOL", 1},
                               {belt, "stOut.rLoadLength", out, "REAL", 0},
                               {belt, "stToPrev.bGrant", out, "BOOL", 0},
                               {belt, "wStatus", out, "WORD", 0},
                               {belt, "nCount", var, "INT", 0}});
  }
  // Indexed paths probe one end of an array, for example anLoadId[63], abZoneEye[63] or
  // anBedRoute[19], which sits one below BED_MAX's 20. If a bound shrinks, the path no longer
  // resolves and the test stops at the type assertion.
  decls.insert(decls.end(), {{"FB_Straight", "bHeld", out, "BOOL", 0},
                             {"FB_Straight", "eStep", var, "E_BeltStep", 0},
                             {"FB_Straight", "anLoadId[63]", var, "DINT", 0},
                             {"FB_Straight", "arLoadLen[0]", var, "REAL", 0},
                             {"FB_Straight", "T_JAM", "VAR CONSTANT", "TIME", 60000},
                             {"FB_Infeed", "astSideIn[2].bReq", in, "BOOL", 0},
                             {"FB_Infeed", "abSideEye[2]", in, "BOOL", 0},
                             {"FB_Infeed", "abMergeEye[0]", in, "BOOL", 0},
                             {"FB_Infeed", "nSideIns", in, "INT", 1},
                             {"FB_Infeed", "bSidePriority", in, "BOOL", 1},
                             {"FB_Infeed", "astToSide[2].bGrant", out, "BOOL", 0},
                             {"FB_Infeed", "abSideWaiting[1]", out, "BOOL", 0},
                             {"FB_Infeed", "abSideLamp[2]", out, "BOOL", 0},
                             {"FB_Infeed", "bPriorityHold", out, "BOOL", 0},
                             {"FB_Infeed", "nPriorityHolds", var, "DINT", 0},
                             {"FB_Infeed", "anInCount[3]", var, "DINT", 0},
                             {"FB_Buffer", "abZoneEye[63]", in, "BOOL", 0},
                             {"FB_Buffer", "nCapacity", in, "INT", 5},
                             {"FB_Buffer", "rZoneLen", in, "REAL", 0},
                             {"FB_Buffer", "nZones", in, "INT", 1},
                             {"FB_Buffer", "abZoneMotor[0]", out, "BOOL", 1},
                             {"FB_Buffer", "abZoneMotor[63]", out, "BOOL", 1},
                             {"FB_Buffer", "eStep", var, "E_BufferStep", 0},
                             {"FB_Buffer", "afbZone[63].bMotor", var, "BOOL", 1},
                             {"FB_Buffer", "anLoadId[98]", var, "DINT", 0},
                             {"FB_Source", "bOutEye", in, "BOOL", 0},
                             {"FB_Source", "nScanId", in, "DINT", 0},
                             {"FB_Source", "bFeedPb", in, "BOOL", 1},
                             {"FB_Source", "tInterval", in, "TIME", 3000},
                             {"FB_Source", "rLoadLength", in, "REAL", 0},
                             {"FB_Source", "bSpawnCmd", out, "BOOL", 0},
                             {"FB_Source", "bStopExit", out, "BOOL", 1},
                             {"FB_Source", "stOut.nLoadId", out, "DINT", 0},
                             {"FB_Source", "eStep", var, "E_SourceStep", 0},
                             {"FB_Source", "nSpawned", var, "DINT", 0},
                             {"FB_Workstation", "bWorkEye", in, "BOOL", 0},
                             {"FB_Workstation", "nScanId", in, "DINT", 0},
                             {"FB_Workstation", "tProcessTime", in, "TIME", 4000},
                             {"FB_Workstation", "bStopWork", out, "BOOL", 1},
                             {"FB_Workstation", "bProcessing", out, "BOOL", 0},
                             {"FB_Workstation", "bProcessDone", out, "BOOL", 0},
                             {"FB_Workstation", "eStep", var, "E_WsStep", 0},
                             {"FB_Workstation", "nProcessed", var, "DINT", 0},
                             {"FB_Sink", "bOutEye", in, "BOOL", 0},
                             {"FB_Sink", "bRemove", out, "BOOL", 0},
                             {"FB_Sink", "eStep", var, "E_SinkStep", 0},
                             {"FB_Sink", "nOnBelt", var, "INT", 0},
                             {"FB_Sink", "nCount", var, "DINT", 0},
                             {"FB_Sorter", "abDropEye[7]", in, "BOOL", 0},
                             {"FB_Sorter", "astFromDrop[7].bGrant", in, "BOOL", 0},
                             {"FB_Sorter", "stFromEnd.bRun", in, "BOOL", 0},
                             {"FB_Sorter", "nDrops", in, "INT", 3},
                             {"FB_Sorter", "rErrorRate", in, "LREAL", 10},
                             {"FB_Sorter", "nSeed", in, "UDINT", 20260925},
                             {"FB_Sorter", "nMaxPasses", in, "INT", 3},
                             {"FB_Sorter", "nRejectDrop", in, "INT", -1},
                             {"FB_Sorter", "wDropConnected", in, "WORD", 0},
                             {"FB_Sorter", "abDropStop[7]", out, "BOOL", 0},
                             {"FB_Sorter", "astDropOut[7].bReq", out, "BOOL", 0},
                             {"FB_Sorter", "abDivertCmd[0]", out, "BOOL", 0},
                             {"FB_Sorter", "bStopEnd", out, "BOOL", 1},
                             {"FB_Sorter", "stEndOut.nLoadId", out, "DINT", 0},
                             {"FB_Sorter", "abDropHoldLamp[7]", out, "BOOL", 0},
                             {"FB_Sorter", "eStep", var, "E_SorterStep", 0},
                             {"FB_Sorter", "anBedRoute[0]", var, "INT", -2},
                             {"FB_Sorter", "anBedRoute[19]", var, "INT", -2},
                             {"FB_Sorter", "nLastRoute", var, "INT", -2},
                             {"FB_Sorter", "nMaxPassSeen", var, "INT", 0},
                             {"FB_Sorter", "nDecisions", var, "DINT", 0},
                             {"FB_Sorter", "T_LAMP_STRETCH", "VAR CONSTANT", "TIME", 300},
                             {"FB_Sorter", "ROUTE_END", "VAR CONSTANT", "INT", -1},
                             {"FB_Sorter", "BED_MAX", "VAR CONSTANT", "INT", 20}});
  // A fresh rig for every declaration, so the value read is the one right after construction and
  // nothing set by an earlier check carries over.
  for (const Decl& d : decls) {
    Rig rig(Classic(), d.pkg, d.pkg);
    ASSERT_TRUE(rig.ok()) << d.pkg;
    const std::string what = d.pkg + " " + d.path;
    // A null Type means the path did not resolve. The assertion stops the test there because the
    // next lines dereference the type.
    const st::Ref& r = rig.Ref(d.path);
    ASSERT_NE(r.Type, nullptr) << what;
    EXPECT_EQ(st::SectionName(r.Section()), d.section) << what;
    EXPECT_EQ(r.Type->String(), d.type) << what;
    // An exact comparison of doubles is enough here, because every expected initial value is a
    // whole number.
    EXPECT_EQ(rig.Number(d.path), d.initial) << what;
  }
  // Whole port variables are compared by their type text. The ARRAY bounds 0..2 and 0..7 are part
  // of that text, so resizing a side or drop port array fails here.
  const std::map<std::string, std::vector<std::pair<std::string, std::string>>> structs = {
      {"FB_Infeed",
       {{"astSideIn", "ARRAY[0..2] OF " + down}, {"astToSide", "ARRAY[0..2] OF " + up}}},
      {"FB_Sorter",
       {{"astDropOut", "ARRAY[0..7] OF " + down},
        {"astFromDrop", "ARRAY[0..7] OF " + up},
        {"stEndOut", down},
        {"stFromEnd", up},
        {"stIn", down},
        {"stToPrev", up}}},
      {"FB_Source", {{"stOut", down}, {"stFromNext", up}}},
      {"FB_Sink", {{"stIn", down}, {"stToPrev", up}}},
  };
  // These checks read the declarations straight from the package's FB through Var, which gives
  // null for an unknown name; no rig is built.
  for (const auto& [pkg, vars] : structs) {
    auto p = Classic().Get(pkg);
    ASSERT_NE(p, nullptr);
    for (const auto& [name, type] : vars) {
      ASSERT_NE(p->FB->Var(name), nullptr) << pkg << " " << name;
      EXPECT_EQ(p->FB->Var(name)->Type->String(), type) << pkg << " " << name;
    }
  }
  // The source has no upstream port and the sink no downstream one. This matches their manifests,
  // where the source has only the "out" port and the sink only the "in" port.
  EXPECT_EQ(Classic().Get("FB_Source")->FB->Var("stToPrev"), nullptr);
  EXPECT_EQ(Classic().Get("FB_Sink")->FB->Var("stOut"), nullptr);

  // Names and values are parallel vectors in declaration order, so an extra, missing or reordered
  // step fails.
  struct Enum {
    std::string pkg, name;
    std::vector<std::string> names;
    std::vector<int64_t> values;
  };
  // The values are not consecutive, for example PASS_THROUGH is 15 and the sorter's IDLE is 5, so
  // each value is pinned individually.
  const Enum enums[] = {
      {"FB_Straight",
       "E_BeltStep",
       {"IDLE", "RUN", "WAIT_DOWNSTREAM", "WAIT_STRADDLE"},
       {0, 10, 20, 30}},
      {"FB_Buffer", "E_BufferStep", {"IDLE", "RUN", "ACCUMULATING"}, {0, 10, 20}},
      {"FB_Workstation",
       "E_WsStep",
       {"IDLE", "RUN", "PASS_THROUGH", "WAIT_DOWNSTREAM", "WAIT_STRADDLE", "PROCESS"},
       {0, 10, 15, 20, 30, 40}},
      {"FB_Sorter", "E_SorterStep", {"INIT", "IDLE", "RUN", "HOLD"}, {0, 5, 10, 20}},
  };
  for (const Enum& e : enums) {
    // Enum types are looked up on the package's Unit by name. A non-null type with a null Enum
    // exists but is not an enumeration, and fails the assertion.
    const st::Type* t = Classic().Get(e.pkg)->Unit->Type(e.name);
    ASSERT_TRUE(t != nullptr && t->Enum != nullptr) << e.name;
    EXPECT_EQ(t->Enum->Names, e.names);
    EXPECT_EQ(t->Enum->Values, e.values);
  }
}

// The physical devices, ports and monitors of the classic manifests, one text per element.
TEST(ClassicLibrary, Manifests) {
  // The expected texts for one manifest directory, each list in the order the loop below builds
  // it.
  struct Want {
    std::string dir;
    std::vector<std::string> params, devices, ports, monitor;
  };
  // Positions are kept as formula text. For example, on a belt with length 2000, "length - 100"
  // puts the out eye and the stop blade at 1900.
  const std::vector<std::string> belt_devices = {
      "photoEye 100 bInEye",         "photoEye length - 100 bOutEye",
      "photoEye length bJointEye",   "blade length - 100 bStopExit",
      "operator lineReset bReset 0", "surface 0..length bMotorRun"};
  // Port text: id, direction, place, downstream variable, upstream variable, and "cutFirst" when
  // that flag is set.
  const std::vector<std::string> belt_ports = {"in in start stIn stToPrev",
                                               "out out end stOut stFromNext"};
  // Monitor lines shared by the straight, curve and buffer packages; the others add their own KPIs
  // in front of these.
  const std::vector<std::string> alarm = {"kpi alarms bAlarm", "event alarm bAlarm rise"};
  const Want wants[] = {
      {"classic/straight",
       {"rLength physical:length", "rSpeed physical:speed"},
       belt_devices,
       belt_ports,
       alarm},
      {"classic/curve",
       {"rLength derived:pathLength", "rSpeed physical:speed"},
       {"photoEye 100 bInEye", "photoEye pathLength - 100 bOutEye", "photoEye pathLength bJointEye",
        "blade pathLength - 100 bStopExit", "operator lineReset bReset 0",
        "surface 0..pathLength bMotorRun"},
       belt_ports,
       alarm},
      {"classic/infeed",
       {"rLength physical:length", "rSpeed physical:speed", "nSideIns physical:sideIns",
        "bSidePriority field:sidePriority"},
       {"photoEye 100 bInEye", "photoEye length - 100 bOutEye", "photoEye length bJointEye",
        "portEye  abSideEye[j]", "photoEye 1000 + j * 900 + loadLength / 2 + 100 abMergeEye[j]",
        "blade length - 100 bStopExit", "operator lineReset bReset 0",
        "lane side merge 1000 + j * 900 bMotorRun", "surface 0..length bMotorRun"},
       {"in in start stIn stToPrev", "side in lane:side astSideIn astToSide",
        "out out end stOut stFromNext"},
       {"kpi priorityHolds nPriorityHolds", "kpi alarms bAlarm", "event alarm bAlarm rise"}},
      {"classic/buffer",
       {"rLength physical:length", "rSpeed physical:speed", "nCapacity field:capacity",
        "rZoneLen physical:zoneLen", "nZones derived:zones"},
       {"photoEye 100 bInEye", "photoEye length - 100 bOutEye", "photoEye length bJointEye",
        "photoEye u - k * zoneLen abZoneEye[k]", "blade length - 100 bStopExit",
        "operator lineReset bReset 0",
        "surface (u - (k + 1) * zoneLen) * min(1, zones - 1 - k)..u - k * zoneLen + (length - u) "
        "* max(0, 1 - k) abZoneMotor[k]"},
       belt_ports,
       alarm},
      {"classic/source",
       {"rLength derived:pathLength", "rSpeed physical:speed", "tInterval field:interval",
        "rLoadLength load:length"},
       {"photoEye pathLength - 100 bOutEye", "photoEye pathLength bJointEye",
        "idScanner pathLength - 100 nScanId", "blade pathLength - 100 bStopExit",
        "loader loadLength / 2 bSpawnCmd Box", "operator switch bFeedPb 1",
        "operator lineReset bReset 0", "surface 0..pathLength bMotorRun"},
       {"out out end stOut stFromNext"},
       {"kpi spawned nSpawned", "kpi alarms bAlarm", "event alarm bAlarm rise"}},
      {"classic/workstation",
       {"rLength derived:pathLength", "rSpeed physical:speed", "tProcessTime field:processTime"},
       {"photoEye 100 bInEye", "idScanner 100 nScanId", "photoEye pathLength - 100 bOutEye",
        "photoEye pathLength bJointEye", "photoEye work bWorkEye",
        "blade pathLength - 100 bStopExit", "blade work bStopWork", "operator lineReset bReset 0",
        "surface 0..pathLength bMotorRun"},
       belt_ports,
       {"kpi processed nProcessed", "kpi alarms bAlarm", "event alarm bAlarm rise"}},
      {"classic/sink",
       {"rLength derived:pathLength", "rSpeed physical:speed"},
       {"photoEye 100 bInEye", "photoEye pathLength - 100 bOutEye",
        "remover pathLength - 100 bRemove", "operator lineReset bReset 0",
        "surface 0..pathLength bMotorRun"},
       {"in in start stIn stToPrev"},
       {"kpi consumed nCount", "event alarm bAlarm rise"}},
      {"classic/sorter",
       {"rLength derived:pathLength", "rSpeed physical:speed", "nDrops physical:drops",
        "rErrorRate field:errorRate", "nSeed field:seed", "nMaxPasses field:maxPasses",
        "nRejectDrop field:rejectDrop", "wDropConnected links:drop"},
       {"photoEye 100 bInEye", "idScanner 100 nScanId", "photoEye infeed bIntakeEye",
        "photoEye infeed + k * pitch + pitch / 2 + loadLength / 2 abDropEye[k]",
        "photoEye pathLength - 100 bEndEye", "photoEye pathLength bEndJointEye",
        "blade infeed + k * pitch + pitch / 2 + loadLength / 2 abDropStop[k]",
        "blade pathLength - 100 bStopEnd", "diverter drop abDivertCmd[k]",
        "operator lineReset bReset 0", "lane drop divert infeed + k * pitch + pitch / 2 ",
        "surface 0..pathLength bMotorRun"},
       {"in in start stIn stToPrev", "drop out lane:drop astDropOut astFromDrop",
        "end out end stEndOut stFromEnd cutFirst"},
       {"kpi decisions nDecisions", "kpi errored nErrored", "kpi rejected nRejected",
        "kpi maxPassLoads nMaxPassLoads", "kpi alarms bAlarm", "event alarm bAlarm rise"}},
  };
  // Every manifest must have control and physical parts, no common or external part and no
  // designations; the remaining texts are compared list by list.
  for (const Want& w : wants) {
    SCOPED_TRACE(w.dir);
    auto p = norvpkg::Decode(*Library().Find(w.dir + "/norv-package.json"));
    ASSERT_TRUE(p && p->Control && p->Physical);
    EXPECT_FALSE(p->Common.has_value());
    EXPECT_FALSE(p->External.has_value());
    EXPECT_TRUE(p->Physical->Designations.empty());
    // Device texts are grouped by kind in a fixed order: sensors, blades, diverters, loaders,
    // removers, operators, lanes, surfaces. The expected lists follow this grouping, not the order
    // within the manifest.
    std::vector<std::string> params, devices, ports, monitor;
    for (const norvpkg::Param& q : p->Control->Params) params.push_back(q.Name + " " + q.Source);
    const norvpkg::Physical& ph = *p->Physical;
    // A sensor without a position prints nothing between the two spaces, which gives the double
    // space in "portEye  abSideEye[j]".
    for (const norvpkg::Sensor& q : ph.Sensors) {
      devices.push_back(q.Kind + " " + (q.At ? q.At->Text : "") + " " + q.Input);
    }
    for (const norvpkg::Blade& q : ph.Blades)
      devices.push_back("blade " + q.At.Text + " " + q.RaisedBy);
    for (const norvpkg::Diverter& q : ph.Diverters) {
      devices.push_back("diverter " + q.Lane + " " + q.PushBy);
    }
    for (const norvpkg::Loader& q : ph.Loaders) {
      devices.push_back("loader " + q.At.Text + " " + q.SpawnOn + " " + q.Load);
    }
    for (const norvpkg::Remover& q : ph.Removers) {
      devices.push_back("remover " + q.At.Text + " " + q.RemoveOn);
    }
    // The operator's initial state prints as 1 or 0. "operator switch bFeedPb 1" agrees with
    // bFeedPb's initial value of 1 in the declarations test.
    for (const norvpkg::Operator& q : ph.Operator) {
      devices.push_back("operator " + q.Kind + " " + q.Input + " " + (q.Initial ? "1" : "0"));
    }
    for (const norvpkg::Lane& q : ph.Lanes) {
      // The sorter's expected lane text ends in a space because what follows its position is
      // empty.
      devices.push_back("lane " + q.ID + " " + q.Kind + " " + q.At.Text + " " + q.DriveBy);
    }
    for (const norvpkg::Surface& q : ph.Surfaces) {
      devices.push_back("surface " + q.From.Text + ".." + q.To.Text + " " + q.DriveBy);
    }
    // CutFirst is appended only when it is set, which in the expected lists happens only on the
    // sorter's end port.
    for (const norvpkg::Port& q : p->Ports) {
      ports.push_back(q.ID + " " + q.Dir + " " + q.At + " " + q.Down + " " + q.Up +
                      (q.CutFirst ? " cutFirst" : ""));
    }
    // Every manifest must carry a monitor. KPIs are listed before events, whatever order the file
    // uses.
    ASSERT_TRUE(p->Monitor);
    for (const norvpkg::KPI& k : p->Monitor->KPIs) monitor.push_back("kpi " + k.Name + " " + k.Var);
    for (const norvpkg::Event& e : p->Monitor->Events) {
      monitor.push_back("event " + e.Name + " " + e.Var + " " + e.On);
    }
    EXPECT_EQ(params, w.params);
    EXPECT_EQ(devices, w.devices);
    EXPECT_EQ(ports, w.ports);
    EXPECT_EQ(monitor, w.monitor);
    // Only the buffer and the sorter are marked as accumulating.
    EXPECT_EQ(ph.Accumulating, w.dir == "classic/buffer" || w.dir == "classic/sorter");
  }
}

// Parses and evaluates one formula against the given names. On a parse or evaluation failure it
// records a non-fatal failure and returns -1, so the test goes on and the comparison that follows
// fails visibly.
double Eval(const std::string& f, const std::map<std::string, double>& env) {
  auto e = formula::Parse(f);
  EXPECT_TRUE(e) << f;
  if (!e) return -1;
  auto x = e->Eval(formula::MapEnv(env));
  EXPECT_TRUE(x) << f;
  return x ? *x : -1;
}

// The buffer's zone count and zone surfaces (the entry zone from 0, the exit zone to the end),
// and the named positions of the workstation and the sorter.
TEST(ClassicLibrary, Formulas) {
  auto buffer = norvpkg::Decode(*Library().Find("classic/buffer/norv-package.json"));
  ASSERT_TRUE(buffer && buffer->Physical);
  // One buffer layout: belt length, zone length and load length, with the expected zone spans
  // from-to, listed from the exit zone (k = 0) to the entry zone.
  struct Case {
    double length, zone_len, load;
    std::vector<std::pair<double, double>> zones;  // exit zone first
  };
  // Worked case: with length 2500 and zone length 500 the exit zone runs {1900, 2500}. With k = 0
  // the surface's upper end u - 0 + (length - u) * 1 equals length, and its lower end u - 500 =
  // 1900 gives u = 2400. The last zone, k = 4, starts at 0 because of min(1, zones - 1 - k) = 0,
  // and ends at 2400 - 2000 = 400. A length of 2450 instead gives 4 zones.
  const Case cases[] = {
      {2500, 500, 400, {{1900, 2500}, {1400, 1900}, {900, 1400}, {400, 900}, {0, 400}}},
      {2500, 600, 400, {{1800, 2500}, {1200, 1800}, {600, 1200}, {0, 600}}},
      {2450, 500, 400, {{1850, 2450}, {1350, 1850}, {850, 1350}, {0, 850}}},
      {500, 500, 400, {{0, 500}}},
      {500, 500, 200, {{0, 500}}},
  };
  for (const Case& c : cases) {
    // Packs the three inputs into one traced number; for example, the first case prints
    // 2500.050004.
    SCOPED_TRACE(c.length + c.zone_len / 1e4 + c.load / 1e8);
    std::map<std::string, double> env = {{"length", c.length},
                                         {"zoneLen", c.zone_len},
                                         {"loadLength", c.load},
                                         {"loadWidth", 300},
                                         {"speed", 500}};
    // Named values are evaluated in manifest order, each one seeing those before it in env, so a
    // value that uses a later one would get the wrong result; "zones" is one of these values.
    for (const norvpkg::Named& v : buffer->Physical->Values) env[v.Name] = Eval(v.F.Text, env);
    ASSERT_EQ(env["zones"], static_cast<double>(c.zones.size()));
    // The buffer's only surface is the per-zone motor span, and sensor 3 is abZoneEye[k], after
    // the in eye, the out eye and the joint eye.
    const norvpkg::Surface& s = buffer->Physical->Surfaces.at(0);
    std::vector<std::pair<double, double>> got;
    for (int k = 0; k < env["zones"]; ++k) {
      env["k"] = k;
      got.emplace_back(Eval(s.From.Text, env), Eval(s.To.Text, env));
      // A zone's eye sits at its upper end, except on the exit zone, whose surface stretches to
      // the belt end; there the eye stays 100 short, for example 2400 against 2500.
      EXPECT_EQ(Eval(buffer->Physical->Sensors.at(3).At->Text, env),
                got.back().second - (k == 0 ? 100 : 0));
    }
    EXPECT_EQ(got, c.zones);
  }

  auto ws = norvpkg::Decode(*Library().Find("classic/workstation/norv-package.json"));
  ASSERT_TRUE(ws && ws->Physical);
  // Only loadLength is supplied, so the workstation's first named value must depend on nothing
  // else. With a load of 400 it gives 700.
  EXPECT_EQ(Eval(ws->Physical->Values.at(0).F.Text, {{"loadLength", 400}}), 700);
  auto sorter = norvpkg::Decode(*Library().Find("classic/sorter/norv-package.json"));
  ASSERT_TRUE(sorter && sorter->Physical);
  // The sorter's named values are built from drops 3 and load length 400; with these its path
  // length must come to 3900.
  std::map<std::string, double> env = {{"drops", 3}, {"loadLength", 400}};
  for (const norvpkg::Named& v : sorter->Physical->Values) env[v.Name] = Eval(v.F.Text, env);
  EXPECT_EQ(Eval(sorter->Physical->Path->Length->Text, env), 3900);
  env["k"] = 2;
  // For drop k = 2 the lane sits at infeed + k * pitch + pitch / 2, which the expected 600 + 1800
  // + 450 puts at 2850.
  EXPECT_EQ(Eval(sorter->Physical->Lanes.at(0).At.Text, env), 600 + 2 * 900 + 450);
  // Sensor 3 is abDropEye[k], which sits loadLength / 2 = 200 past the lane, at 3050.
  EXPECT_EQ(Eval(sorter->Physical->Sensors.at(3).At->Text, env), 600 + 2 * 900 + 450 + 200);
}

}  // namespace
}  // namespace norv::norvlib
