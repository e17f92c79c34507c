/*
 * Tests Check against fixture packages packed from the test data tree. Base compiles the library,
 * the interface and the load, and the other fixtures require them. RunCases gives each case a
 * fresh copy of a fixture and of the shared requirements. A case may change the package through
 * mutate and the requirements through reqs, and its full error message, or "" for success, is
 * compared with want. Edit, BeltInputs, BeltOutputs, BeltExternal and LanePort splice
 * declarations, sources, lanes and ports into a fixture's embedded files and manifest.
 */
#include "norvpkg/compiled.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/filetree.h"
#include "norvpkg/bind.h"
#include "norvpkg/pack.h"

namespace norv::norvpkg {
namespace {

// The fixture packages (testdata/fixtures): a library, an interface, a load, a component,
// an animated object and a system.
Package Fixture(const std::string& dir) {
  // The tree is rooted at NORV_TESTDATA. Pack gives the form with embedded files, and cases that
  // want the authoring form reset Files themselves.
  base::DirTree tree(NORV_TESTDATA);
  auto p = Pack(tree, "fixtures/" + dir);
  EXPECT_TRUE(p) << p.error().Message();
  // On a packing failure an empty Package is returned, so the failure is recorded and the test
  // goes on.
  return p ? *p : Package{};
}

std::shared_ptr<const Compiled> MustCheck(const std::string& dir, const Requirements& reqs) {
  auto c = Check(std::make_shared<const Package>(Fixture(dir)), reqs);
  EXPECT_TRUE(c) << dir << ": " << c.error().Message();
  // Returns null on failure, so callers assert non-null before dereferencing.
  return c ? *c : nullptr;
}

// The compiled library, interface and load that the other fixtures require.
Requirements Base() {
  Requirements r;
  // These three are compiled with no requirements. The map keys are the package names the other
  // fixtures declare as requirements.
  r["norv-util"] = MustCheck("util", {});
  r["ST_Belt_V2"] = MustCheck("belt2", {});
  r["Tote"] = MustCheck("tote", {});
  return r;
}

// Replaces the first occurrence of from in the embedded file.
void Edit(Package& p, const std::string& file, const std::string& from, const std::string& to) {
  // at throws if the file is not embedded. ASSERT_NE returns only from Edit, so the calling case
  // keeps running after a missing anchor.
  std::string& text = p.Files->at(file);
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// Adds variable declarations to the belt's control block.
void BeltInputs(Package& p, const std::string& decls) {
  // Only the first VAR_INPUT block gets the declarations.
  Edit(p, "FB_Belt.st", "VAR_INPUT\n", "VAR_INPUT\n" + decls);
}
void BeltOutputs(Package& p, const std::string& decls) {
  Edit(p, "FB_Belt.st", "VAR_OUTPUT\n", "VAR_OUTPUT\n" + decls);
}

// Gives the belt external logic XL_Belt with the given VAR_INPUT declarations.
void BeltExternal(Package& p, const std::string& inputs) {
  // Replaces any external block with one naming XL_Belt.st and block XL_Belt, with no parameters
  // and no serve.
  p.External = External{std::vector<std::string>{"XL_Belt.st"}, "XL_Belt", {}, std::nullopt};
  (*p.Files)["XL_Belt.st"] =
      "FUNCTION_BLOCK XL_Belt\nVAR_INPUT\n" + inputs + "END_VAR\nEND_FUNCTION_BLOCK\n";
}

// Adds a merge lane and an in-port on it.
void LanePort(Package& p, const std::string& id, const std::string& down, const std::string& up) {
  // The lane id is also the port id, and the port targets "lane:<id>" with the given down and up
  // variable names.
  Lane l;
  l.ID = id;
  l.Kind = "merge";
  l.At = N(500);
  l.Length = N(400);
  l.Side = 1;
  l.Speed = Formula{"speed", false};
  l.DriveBy = "bMotor";
  p.Physical->Lanes.push_back(l);
  p.Ports.push_back(Port{id, "in", "lane:" + id, down, up, false});
}

// want is the whole message after Check. reqs, when set, edits this case's copy of the
// requirements.
struct Case {
  const char* name;
  const char* dir;
  std::function<void(Package&)> mutate;
  std::string want;  // "" for a package that compiles
  std::function<void(Requirements&)> reqs = nullptr;
};

void RunCases(const std::vector<Case>& cases) {
  // Base is compiled once per RunCases call, and each case copies it, so changes a case makes do
  // not reach the next case.
  Requirements base = Base();
  for (const Case& c : cases) {
    Package p = Fixture(c.dir);
    if (c.mutate) c.mutate(p);
    Requirements reqs = base;
    if (c.reqs) c.reqs(reqs);
    auto r = Check(std::make_shared<const Package>(std::move(p)), reqs);
    // The full error message is compared, so message order and wording are part of each case.
    EXPECT_EQ(r ? std::string() : r.error().Message(), c.want) << c.name;
  }
}

// Checks which fields each kind fills: a library has a Unit but no FB or Iface, an interface has
// Iface, and a load has neither unit and no port types.
TEST(Check, FixturesCompileWithTheirBlocksAndPortTypes) {
  Requirements reqs = Base();
  const Compiled& util = *reqs.at("norv-util");
  ASSERT_NE(util.Unit, nullptr);
  EXPECT_EQ(util.Unit->POUs(), (std::vector<std::string>{"FB_Latch", "TON"}));
  EXPECT_EQ(util.FB, nullptr);
  EXPECT_EQ(util.Iface, nullptr);

  const Compiled& iface = *reqs.at("ST_Belt_V2");
  ASSERT_NE(iface.Iface, nullptr);
  EXPECT_EQ(iface.Iface->Name, "ST_Belt_V2");
  EXPECT_EQ(iface.FB, nullptr);

  const Compiled& tote = *reqs.at("Tote");
  EXPECT_EQ(tote.Unit, nullptr);
  EXPECT_EQ(tote.XUnit, nullptr);
  EXPECT_TRUE(tote.PortTypes.empty());

  auto belt = MustCheck("belt", reqs);
  ASSERT_NE(belt, nullptr);
  ASSERT_NE(belt->FB, nullptr);
  EXPECT_EQ(belt->FB->Name, "FB_Belt");
  EXPECT_EQ(belt->XL, nullptr);
  EXPECT_EQ(belt->PortTypes,
            (std::map<std::string, std::string>{{"comm:wcs", "ST_Belt_V2|ST_Belt_V2"},
                                                {"in", "ST_Belt_V2|ST_Belt_V2"},
                                                {"out", "ST_Belt_V2|ST_Belt_V2"}}));
  // The port structures are the interface package's own type objects.
  EXPECT_EQ(belt->FB->Var("stInDown")->Type, iface.Iface);

  // An animated object has no control unit, and its FB is its external block.
  auto door = MustCheck("door", reqs);
  ASSERT_NE(door, nullptr);
  EXPECT_EQ(door->Unit, nullptr);
  ASSERT_NE(door->XL, nullptr);
  EXPECT_EQ(door->FB, door->XL);
  EXPECT_EQ(door->XUnit->Name, "FireDoor (external)");

  // A system keeps only its external block, and FB stays null.
  auto wcs = MustCheck("wcs", reqs);
  ASSERT_NE(wcs, nullptr);
  EXPECT_EQ(wcs->FB, nullptr);
  EXPECT_EQ(wcs->XL->Name, "XL_Wcs");
}

// Each case makes one step of Check fail and expects only that step's message, since these steps
// stop at the first failure.
TEST(Check, StepsStopAtTheFirstFailure) {
  RunCases({
      {"validation error unchanged", "belt", [](Package& p) { p.ID = "Belt"; },
       "package FB_Belt: bad id \"Belt\" (lower-case letters, digits, '-')"},
      {"authoring form", "belt", [](Package& p) { p.Files.reset(); },
       "package FB_Belt: transport form needed (sources not embedded)"},
      {"a load in authoring form compiles", "tote", [](Package& p) { p.Files.reset(); }, ""},
      {"requirement absent before any version compare", "belt",
       [](Package& p) { (*p.Requires)[1].Version = "9.0.0"; },
       "package FB_Belt: requirement ST_Belt_V2 9.0.0 is not available",
       [](Requirements& r) { r.erase("ST_Belt_V2"); }},
      {"requirement mapped to nothing", "belt", nullptr,
       "package FB_Belt: requirement Tote 1.0.0 is not available",
       [](Requirements& r) { r["Tote"] = nullptr; }},
      {"version not satisfied", "belt", [](Package& p) { (*p.Requires)[1].Version = "2.1.0"; },
       "package FB_Belt: requires ST_Belt_V2 2.1.0, catalog has 2.0.0"},
      {"component requires an animated object", "belt",
       [](Package& p) {
         // The door fixture is compiled against r as it is when the hook runs. The message shows
         // the raw kind string.
         p.Requires->push_back({"FireDoor", "1.0.0"});
       },
       "package FB_Belt: components may require libraries, interfaces and loads only (FireDoor "
       "is a animated)",
       [](Requirements& r) { r["FireDoor"] = MustCheck("door", r); }},
      {"library requires a load", "util",
       [](Package& p) {
         // Refused because of the requiring package's kind, even though the load itself compiles.
         p.Requires = std::vector<Requirement>{{"Tote", "1.0.0"}};
       },
       "package norv-util: a library may require libraries and interfaces only"},
      {"control compile error keeps its position", "belt",
       [](Package& p) { BeltInputs(p, "  x : Nope;\n"); },
       "package FB_Belt: FB_Belt/FB_Belt.st:5:7: unknown type Nope (not declared in this "
       "package or a declared requirement)"},
      {"external compile error", "door",
       [](Package& p) { Edit(p, "XL_Door.st", "tCycle : TIME", "tCycle : Nope"); },
       "package FireDoor: external logic: FireDoor/XL_Door.st:3:12: unknown type Nope (not "
       "declared in this package or a declared requirement)"},
      {"external sources do not see the control sources", "belt",
       [](Package& p) {
         // E_Local lives in the control file, so the external compile does not know it.
         p.Files->at("FB_Belt.st") += "TYPE E_Local : (A, B);\nEND_TYPE\n";
         BeltExternal(p, "  e : E_Local;\n");
       },
       "package FB_Belt: external logic: FB_Belt/XL_Belt.st:3:7: unknown type E_Local (not "
       "declared in this package or a declared requirement)"},
      {"external POU without XL_", "door",
       [](Package& p) {
         p.Files->at("XL_Door.st") += "FUNCTION F_Help : BOOL\nF_Help := TRUE;\nEND_FUNCTION\n";
       },
       "package FireDoor: external-logic POU F_Help must start with XL_"},
      {"lower-case xl_ prefix and external types pass", "door",
       [](Package& p) {
         // The lower-case prefix passes the case-insensitive prefix test, and the external TYPE
         // needs no prefix.
         p.Files->at("XL_Door.st") +=
             "TYPE E_DoorState : (SHUT, OPEN);\nEND_TYPE\n"
             "FUNCTION xl_Help : BOOL\nxl_Help := TRUE;\nEND_FUNCTION\n";
       },
       ""},
      {"external.fb a FUNCTION", "door",
       [](Package& p) {
         // Every POU in the file carries the prefix, so the failure comes only from external.fb
         // naming a FUNCTION.
         p.External->FB = "XL_Help";
         p.Files->at("XL_Door.st") += "FUNCTION XL_Help : BOOL\nXL_Help := TRUE;\nEND_FUNCTION\n";
       },
       "package FireDoor: external.fb XL_Help is not a FUNCTION_BLOCK of the external sources"},
      {"external POU named like a control type", "belt",
       [](Package& p) {
         BeltExternal(p, "");
         // The control type XL_DATA and the external block xl_Data differ only in case, which is
         // enough to clash.
         p.Files->at("FB_Belt.st") += "TYPE XL_DATA : STRUCT b : BOOL; END_STRUCT\nEND_TYPE\n";
         p.Files->at("XL_Belt.st") += "FUNCTION_BLOCK xl_Data\nEND_FUNCTION_BLOCK\n";
       },
       "package FB_Belt: external-logic POU xl_Data has the name of a control POU or type"},
      {"interface named in another case", "belt2",
       [](Package& p) { Edit(p, "ST_Belt_V2.st", "TYPE ST_Belt_V2", "TYPE ST_BELT_V2"); },
       "interface ST_Belt_V2: the source must declare exactly one STRUCT named ST_Belt_V2 and "
       "nothing else"},
      {"interface with a POU", "belt2",
       [](Package& p) {
         p.Files->at("ST_Belt_V2.st") += "FUNCTION_BLOCK FB_X\nEND_FUNCTION_BLOCK\n";
       },
       "interface ST_Belt_V2: the source must declare exactly one STRUCT named ST_Belt_V2 and "
       "nothing else"},
      {"interface enumeration", "belt2",
       [](Package& p) { p.Files->at("ST_Belt_V2.st") = "TYPE ST_Belt_V2 : (A, B);\nEND_TYPE\n"; },
       "interface ST_Belt_V2: ST_Belt_V2 must be a STRUCT"},
      {"interface member not elementary", "belt2",
       [](Package& p) {
         // An array member is not elementary.
         Edit(p, "ST_Belt_V2.st", "nLoadId : DINT", "anIds : ARRAY[0..1] OF DINT");
       },
       "interface ST_Belt_V2: member anIds must be elementary (interfaces carry transfer data "
       "only)"},
  });
}

// The kind checks gather every problem and join them with "; ". The first case shows the
// exception: a control.fb that does not name a FUNCTION_BLOCK of the package fails at once, so the
// bad sensor input is never reported.
TEST(Check, ComponentBindingGathersEveryProblem) {
  RunCases({
      {"control.fb from a requirement is refused at once", "belt",
       [](Package& p) {
         p.Control->FB = "FB_Latch";
         p.Physical->Sensors[0].Input = "bNope";
       },
       "component FB_Belt: control.fb FB_Latch is not a FUNCTION_BLOCK of the package"},
      {"sensor on external logic without any", "belt",
       [](Package& p) { p.Physical->Sensors[0].Input = "xl.bEyeEnd"; },
       "package FB_Belt: sensor 0: xl.bEyeEnd binds external logic, but the package has none"},
      {"missing variable, wrong section, wrong kind", "belt",
       [](Package& p) {
         BeltInputs(p, "  eIn : E_Mode;\n");
         // Four sensors, one fault each: an unknown variable, the wrong section, the wrong type
         // for an id scanner, and an enumeration where BOOL is needed.
         p.Physical->Sensors = {
             Sensor{"photoEye", N(1), std::nullopt, "", "bNope", std::nullopt},
             Sensor{"photoEye", N(2), std::nullopt, "", "bMotor", std::nullopt},
             Sensor{"idScanner", N(3), std::nullopt, "", "bEyeEnd", std::nullopt},
             Sensor{"photoEye", N(4), std::nullopt, "", "eIn", std::nullopt}};
       },
       "package FB_Belt: sensor 0: FB_Belt has no variable bNope; sensor 1: FB_Belt.bMotor must "
       "be a VAR_INPUT (is VAR_OUTPUT); sensor 2: FB_Belt.bEyeEnd must be DINT (is BOOL); "
       "sensor 3: FB_Belt.eIn must be BOOL (is E_Mode)"},
      {"arrays need an index and indexes need arrays", "belt",
       [](Package& p) {
         BeltInputs(p, "  abEye : ARRAY[0..3] OF BOOL;\n");
         p.Physical->Sensors = {
             Sensor{"photoEye", N(1), std::nullopt, "", "abEye", std::nullopt},
             Sensor{"photoEye", N(2), std::nullopt, "", "bEyeEnd[1]", std::nullopt},
             Sensor{"photoEye", N(3), std::nullopt, "", "abEye[i]", Repeat{"i", N(4)}}};
       },
       "package FB_Belt: sensor 0: FB_Belt.abEye is an array; bind one element (repeat); "
       "sensor 1: FB_Belt.bEyeEnd is not an array"},
      {"single writer: later writers are named, elements share their array's key", "belt",
       [](Package& p) {
         // abEye[0] and abEye[1] share abEye's writer key, so the second element's sensor is
         // reported. The parameter on the array fails for not being elementary.
         BeltInputs(p, "  abEye : ARRAY[0..3] OF BOOL;\n");
         p.Physical->Sensors.push_back(
             Sensor{"photoEye", N(1), std::nullopt, "", "abEye[0]", std::nullopt});
         p.Physical->Sensors.push_back(
             Sensor{"photoEye", N(2), std::nullopt, "", "abEye[1]", std::nullopt});
         p.Physical->Operator.push_back(Operator{"pushbutton", "bEyeEnd", false, ""});
         p.Control->Params.push_back(Param{"abEye", "", "field:eyes", Value{}, {}, {}, 0, ""});
       },
       "package FB_Belt: sensor 2: input abEye already written by sensor 1 (single writer); "
       "operator 0: input bEyeEnd already written by sensor 0 (single writer); param abEye: "
       "must be an elementary VAR_INPUT of FB_Belt"},
      {"control parameter on a sensor's input", "belt",
       [](Package& p) {
         // The upper-case name still finds the sensor's input bEyeEnd, so parameter names match
         // regardless of case.
         p.Control->Params.push_back(Param{"BEYEEND", "", "field:eye", Value{}, {}, {}, 0, ""});
       },
       "package FB_Belt: param BEYEEND: input already written by sensor 0"},
      {"control and external inputs of one name are two inputs", "belt",
       [](Package& p) {
         // xl.bEyeEnd names the external block's input, a different input from the control block's
         // bEyeEnd, so no single-writer clash arises.
         BeltExternal(p, "  bEyeEnd : BOOL;\n");
         p.Physical->Sensors.push_back(
             Sensor{"photoEye", N(5), std::nullopt, "", "xl.bEyeEnd", std::nullopt});
         // A key figure with the prefix reads the external block.
         p.Monitor->KPIs.push_back(KPI{"eye", "xl.bEyeEnd", ""});
       },
       ""},
      {"parameters: section, STRING", "belt",
       [](Package& p) {
         BeltInputs(p, "  sName : STRING;\n");
         p.Control->Params.push_back(Param{"bMotor", "", "field:m", Value{}, {}, {}, 0, ""});
         p.Control->Params.push_back(Param{"sName", "", "field:n", Value{}, {}, {}, 0, ""});
       },
       "package FB_Belt: param bMotor: must be an elementary VAR_INPUT of FB_Belt; param sName: "
       "STRING parameters are not supported"},
      {"lane ports: links mask type, ARRAY of an interface struct", "belt",
       [](Package& p) {
         // A links:<port> parameter needs WORD or DWORD, so DINT fails. A lane port's up variable
         // must be an array, so the plain struct fails.
         BeltInputs(p, "  nMask : DINT;\n  astSideDown : ARRAY[0..1] OF ST_Belt_V2;\n");
         BeltOutputs(p, "  stSideUp : ST_Belt_V2;\n");
         LanePort(p, "side", "astSideDown", "stSideUp");
         p.Control->Params.push_back(Param{"nMask", "", "links:side", std::nullopt, {}, {}, 0, ""});
       },
       "package FB_Belt: param nMask: links:<port> needs WORD or DWORD; port side.up: a lane "
       "port binds an ARRAY of the interface struct"},
      {"two in-ports writing one input", "belt",
       [](Package& p) {
         BeltInputs(p, "  astSideDown : ARRAY[0..1] OF ST_Belt_V2;\n");
         BeltOutputs(p, "  astSideUp : ARRAY[0..1] OF ST_Belt_V2;\n");
         // The second port writing the same down array is named as the later writer.
         LanePort(p, "a", "astSideDown", "astSideUp");
         LanePort(p, "b", "astSideDown", "astSideUp");
       },
       "package FB_Belt: port b.down: input astSideDown already written by port a.down"},
      {"port structs: section and interface form", "belt",
       [](Package& p) {
         // The first port's down points at an output. The second port's up is a STRUCT whose name
         // lacks the interface form.
         p.Files->at("FB_Belt.st") += "TYPE ST_Handshake : STRUCT b : BOOL; END_STRUCT\nEND_TYPE\n";
         BeltInputs(p, "  stPlain : ST_Handshake;\n");
         p.Ports[0].Down = "stInUp";
         p.Ports[1].Up = "stPlain";
       },
       "package FB_Belt: port in.down: stInUp must be a VAR_INPUT of FB_Belt; port out.up: "
       "stPlain must be an interface STRUCT (ST_<Family>_V<n>)"},
      {"monitor: missing block, lookup, member path, event type", "belt",
       [](Package& p) {
         // The component has no external block, so xl.nPassed cannot be read. The event must name
         // a BOOL variable.
         p.Monitor->KPIs = {KPI{"a", "xl.nPassed", ""}, KPI{"b", "nNope", ""},
                            KPI{"d", "eMode", "max"}};
         p.Monitor->Events.push_back(Event{"count", "nPassed", "rise"});
       },
       "package FB_Belt: monitor kpi a: xl.nPassed has no FB to read; monitor kpi b: FB_Belt "
       "has no variable nNope; monitor event count: nPassed must be a BOOL variable"},
      {"styles read outputs and statics of BOOL", "belt",
       [](Package& p) {
         // Styles may read only outputs and statics of BOOL. The input bEyeEnd and the non-BOOL
         // nPassed are reported, while @selected and bMotor pass.
         std::vector<Style>& st = (*p.Shapes->Shapes3D)[0].Style;
         st = {Style{"bEyeEnd", "#ffffff", 0}, Style{"nPassed", "#ffffff", 0},
               Style{"@selected", "#ffffff", 0}, Style{"bMotor", "#ffffff", 0}};
       },
       "package FB_Belt: shape 0 style: bEyeEnd must be an output or static of FB_Belt (styles "
       "only read); shape 0 style: nPassed must be BOOL"},
      {"an xl. style without external logic", "belt",
       [](Package& p) { (*p.Shapes->Shapes3D)[0].Style[0].When = "xl.bMotor"; },
       "package FB_Belt: shape 0 style: xl.bMotor binds external logic, but the package has "
       "none"},
      {"an indexed style on a plain variable", "belt",
       [](Package& p) {
         Shape3D& s = (*p.Shapes->Shapes3D)[0];
         // A repeat index on a style is allowed only on an array variable.
         s.Repeat = Repeat{"k", N(2)};
         s.Style[0].When = "bMotor[k]";
       },
       "package FB_Belt: shape 0 style: bMotor[k] is not an array"},
      {"designation spans", "belt",
       [](Package& p) {
         // abA covers PF1..PF8 and abB covers PF11..PF18, so they do not overlap. abC under CP1
         // starts at PF1, and bMotor at PF11 under CP1 falls inside abC's refs.
         BeltOutputs(p,
                     "  abA : ARRAY[0..7] OF BOOL;\n  abB : ARRAY[0..7] OF BOOL;\n"
                     "  abC : ARRAY[0..15] OF BOOL;\n  nLocal : DINT;\n");
         auto& ds = p.Physical->Designations;
         ds = {Designation{"abA", "PF1", "a", "", ""}, Designation{"abB", "PF11", "b", "", ""},
               Designation{"abC", "PF1", "c", "CP1", ""},
               Designation{"bMotor", "PF11", "d", "CP1", ""},
               Designation{"bEyeEnd", "PF16", "e", "CP2", ""}};
       },
       "package FB_Belt: designation PF11 (bMotor): its refs overlap those of abC"},
      {"designations overlapping several, each named in order", "belt",
       [](Package& p) {
         BeltOutputs(p,
                     "  abA : ARRAY[0..7] OF BOOL;\n  abB : ARRAY[0..7] OF BOOL;\n"
                     "  abC : ARRAY[0..15] OF BOOL;\n  nLocal : DINT;\n");
         auto& ds = p.Physical->Designations;
         // With no group given, abC from PF5 overlaps abA and abB, and bMotor at PF12 overlaps abB
         // and abC. Each overlap is reported against each earlier designation, in order.
         ds = {Designation{"abA", "PF1", "a", "", ""}, Designation{"abB", "PF11", "b", "", ""},
               Designation{"abC", "PF5", "c", "", ""}, Designation{"bMotor", "PF12", "d", "", ""}};
       },
       "package FB_Belt: designation PF5 (abC): its refs overlap those of abA; designation PF5 "
       "(abC): its refs overlap those of abB; designation PF12 (bMotor): its refs overlap those "
       "of abB; designation PF12 (bMotor): its refs overlap those of abC"},
      {"designation on a local", "belt",
       [](Package& p) {
         // Adds a local VAR block after the declarations so nLocal exists but is neither input nor
         // output.
         Edit(p, "FB_Belt.st", "END_VAR\nbMotor",
              "END_VAR\nVAR\n  nLocal : DINT;\nEND_VAR\nbMotor");
         p.Physical->Designations[1].Var = "nLocal";
       },
       "package FB_Belt: designation MA1: FB_Belt has no input or output nLocal"},
      {"loader of a load that is not required", "belt",
       [](Package& p) { p.Physical->Loaders[0].Load = "Crate"; },
       "package FB_Belt: loader 0: load \"Crate\" must be a required load package"},
      {"loader of a required package that is no load", "belt",
       [](Package& p) { p.Physical->Loaders[0].Load = "norv-util"; },
       "package FB_Belt: loader 0: load \"norv-util\" must be a required load package"},
      {"common and comm structs", "belt",
       [](Package& p) {
         // stInDown and stReq are ST_Belt_V2 structs, the wrong families. stOrder does not exist
         // as a VAR_OUTPUT STRUCT.
         p.Common = Common{"stInDown", "stReq"};
         p.Comm[0].Out = "stOrder";
       },
       "package FB_Belt: common.in: stInDown must be an interface STRUCT ST_CommonIn_V<n>; "
       "common.out: stReq must be an interface STRUCT ST_CommonOut_V<n>; comm wcs.out: stOrder "
       "must be a VAR_OUTPUT STRUCT of FB_Belt"},
      {"comm struct without interface form", "belt",
       [](Package& p) {
         p.Files->at("FB_Belt.st") += "TYPE ST_Handshake : STRUCT b : BOOL; END_STRUCT\nEND_TYPE\n";
         BeltInputs(p, "  stPlain : ST_Handshake;\n");
         // Comm ports accept any family, so the message has no family before "_V<n>".
         p.Comm[0].In = "stPlain";
       },
       "package FB_Belt: comm wcs.in: stPlain must be an interface STRUCT _V<n>"},
      {"external parameters of a component", "belt",
       [](Package& p) {
         BeltExternal(p, "  sLabel : STRING;\n");
         // A STRING parameter and an undeclared one both get the external-parameter message.
         p.External->Params.push_back(Param{"sLabel", "", "field:label", Value{}, {}, {}, 0, ""});
         p.External->Params.push_back(Param{"nNope", "", "field:nope", Value{}, {}, {}, 0, ""});
       },
       "package FB_Belt: external param sLabel: must be an elementary VAR_INPUT of XL_Belt; "
       "external param nNope: must be an elementary VAR_INPUT of XL_Belt"},
  });
}

// Calls CheckPorts directly on a copy of the compiled belt whose out-port up points at an output.
// The copy shares the original's units and block pointers, with a changed manifest and cleared
// port types.
TEST(Check, PortTypesOnlyForPortsWhoseVariablesPassed) {
  Requirements reqs = Base();
  auto belt = MustCheck("belt", reqs);
  ASSERT_NE(belt, nullptr);
  Package p = *belt->Pkg;
  p.Ports[1].Up = "bMotor";
  Compiled c = *belt;
  c.Pkg = std::make_shared<const Package>(p);
  c.PortTypes.clear();
  // Binder in component form: the control block and a null external block.
  internal::Binder b(c.FB, c.XL);
  internal::CheckPorts(c, b);
  EXPECT_EQ(b.errs, std::vector<std::string>{"port out.up: bMotor must be a VAR_INPUT of FB_Belt"});
  EXPECT_EQ(c.PortTypes, (std::map<std::string, std::string>{{"in", "ST_Belt_V2|ST_Belt_V2"}}));
}

// Calls a library block and the builtin TON from the control code. The test is skipped when the
// engine reports such calls as not supported yet.
TEST(Check, ComponentCallsLibraryAndBuiltInBlocks) {
  Package p = Fixture("belt");
  Edit(p, "FB_Belt.st", "END_VAR\nbMotor",
       "END_VAR\nVAR\n  fbLatch : FB_Latch;\n  fbJam : TON;\nEND_VAR\n"
       "fbJam(IN := bEyeEnd, PT := tJam);\nfbLatch(bSet := fbJam.Q, bReset := FALSE);\n"
       "bAlarm := fbLatch.bQ;\nbMotor");
  auto r = Check(std::make_shared<const Package>(p), Base());
  if (!r && r.error().Message().find("not supported yet") != std::string::npos) {
    GTEST_SKIP() << "function-block calls are not compiled yet: " << r.error().Message();
  }
  ASSERT_TRUE(r) << r.error().Message();
  // The instances of the library's blocks are locals: not part of the component's inputs.
  EXPECT_EQ((*r)->FB->Var("fbJam")->Section, st::Section::Var);
}

TEST(Check, AnimatedAndSystemChecks) {
  // Both the xl. style and the plain style of the door fixture resolve to its external block, so
  // it compiles unchanged.
  RunCases({
      {"animated: xl. and plain styles both read the external block", "door", nullptr, ""},
      {"animated: external parameter of type STRING", "door",
       [](Package& p) {
         Edit(p, "XL_Door.st", "tCycle : TIME", "tCycle : STRING");
         Edit(p, "XL_Door.st", "tCycle > T#0s", "tCycle <> ''");
       },
       "package FireDoor: external param tCycle: must be an elementary VAR_INPUT of XL_Door"},
      {"animated: style on an input", "door",
       [](Package& p) { (*p.Shapes->Shapes3D)[0].Style[1].When = "tCycle"; },
       "package FireDoor: shape 0 style: tCycle must be an output or static of XL_Door (styles "
       "only read)"},
      {"system: order of DINT, request an output", "wcs",
       [](Package& p) {
         // The DINT array breaks the monitor's member path and also the serve order. Req then
         // names the output in upper case, so it fails on its section. The joined message keeps
         // CheckSystem's order: monitor problems before serve problems.
         Edit(p, "XL_Wcs.st", "astOrder : ARRAY[0..3] OF ST_Belt_V2",
              "astOrder : ARRAY[0..3] OF DINT");
         Edit(p, "XL_Wcs.st", "astOrder[0].nLoadId := nDests;", "");
         p.External->Serve->Req = "ASTORDER";
       },
       "package WCS: monitor kpi firstOrder: astOrder[0].nLoadId: DINT is not a struct; "
       "external.serve: ASTORDER must be a VAR_INPUT ARRAY of an interface STRUCT "
       "in XL_Wcs; external.serve: astOrder must be a VAR_OUTPUT ARRAY of an interface STRUCT "
       "in XL_Wcs"},
      {"system: key figures read the external block, with or without the prefix", "wcs",
       [](Package& p) {
         // The index is checked against the declared array bounds [0..3].
         p.Monitor->KPIs.push_back(KPI{"bad", "astOrder[9]", ""});
       },
       "package WCS: monitor kpi bad: astOrder[9]: index 9 outside [0..3]"},
  });
}

}  // namespace
}  // namespace norv::norvpkg
