/*
 * Packs the example packages from the testdata tree, changes one or more fields of each, and
 * compares the complete message from Validate with the expected text. Each case repacks its
 * directory, so a change never reaches the next case. The expected strings show the message
 * format: "package <name>: " with the name read after the change, then every problem joined by ";
 * " in the order they were found. A valid package is compared as the empty string.
 */
#include "norvpkg/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/filetree.h"
#include "norvpkg/pack.h"

namespace norv::norvpkg {
namespace {

// One broken manifest: a valid example package (a testdata directory), a change, and the
// whole error text Validate must give ("" for a package that stays valid).
struct Case {
  // Used only to label a failing comparison.
  const char* name;
  // Subdirectory of NORV_TESTDATA that is packed as the starting package.
  const char* dir;
  std::function<void(Package&)> mutate;
  // The whole message expected; it must match exactly, including order and repeats.
  std::string want;
};

// If packing fails, a non-fatal failure is recorded and a default Package is returned, so the case
// still runs and its comparison also fails.
Package Example(const char* dir) {
  base::DirTree tree(NORV_TESTDATA);
  auto p = Pack(tree, dir);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? *p : Package{};
}

// Each case packs its directory again before changing it; a successful status counts as "".
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Package p = Example(c.dir);
    c.mutate(p);
    base::Status st = Validate(p);
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.want) << c.name;
  }
}

Formula F(const char* text) { return Formula{text, false}; }

// Every example is valid as packed, which the other tests rely on as their starting point.
TEST(Validate, ExamplesAreValid) {
  for (const char* dir : {"box", "std", "conv", "iface", "door", "wcs"}) {
    base::Status st = Validate(Example(dir));
    EXPECT_TRUE(st) << dir << ": " << st.error().Message();
  }
}

TEST(Validate, TopLevelStepsAndFiles) {
  RunCases({
      {"name and id", "conv",
       [](Package& p) {
         // The prefix uses the changed name, so the prefix reads "package 9x" even though the name
         // is rejected.
         p.Name = "9x";
         p.ID = "Conv";
       },
       "package 9x: bad name \"9x\"; bad id \"Conv\" (lower-case letters, digits, '-')"},
      {"format and version", "box",
       [](Package& p) {
         p.Format = "norv-pkg/2";
         p.Version = "1.0";
       },
       "package Box: format must be \"norv-pkg/1\", got \"norv-pkg/2\"; version \"1.0\" is not "
       "MAJOR.MINOR.PATCH"},
      {"kind precondition keeps the top-level steps", "conv",
       [](Package& p) {
         // A component without ports fails the kind precondition, yet the requires, files and
         // migration checks still report; the bad control.fb "9" gets no message, so kind-specific
         // blocks are skipped.
         p.Ports.clear();
         p.Control->FB = "9";
         p.Requires->push_back({"FB_Conv", "1.0.0"});
         p.Migration = Migration{"x", {}};
         (*p.Files)["Extra.st"] = "";
       },
       "package FB_Conv: requires FB_Conv: duplicate or self; a component needs control, "
       "physical, ports and palette; file Extra.st is not listed in control.sources or "
       "external.sources; migration.from: version \"x\" is not MAJOR.MINOR.PATCH"},
      {"description of 2000 bytes", "box",
       [](Package& p) { p.Description = std::string(2000, 'a'); }, ""},
      {"description of 2001 bytes", "box",
       [](Package& p) { p.Description = std::string(2001, 'a'); },
       "package Box: description longer than 2000 characters"},
      {"description of 1001 two-byte characters", "box",
       [](Package& p) {
         // 1001 two-byte UTF-8 sequences make 2002 bytes, so the 2000 limit counts bytes.
         p.Description.clear();
         for (int i = 0; i < 1001; ++i) p.Description += "\xC3\xA9";
       },
       "package Box: description longer than 2000 characters"},
      {"requirements", "box",
       [](Package& p) {
         // "1bad" fails on both name and version; the second ujo-std is a duplicate, "Box" names
         // the package itself, and the third ujo-std has another version yet is still a duplicate,
         // so duplicates are matched by name only.
         p.Requires = std::vector<Requirement>{{"1bad", "1.0"},
                                               {"ujo-std", "1.0.0"},
                                               {"ujo-std", "1.0.0"},
                                               {"Box", "1.0.0"},
                                               {"ujo-std", "2.0.0"}};
       },
       "package Box: requires: bad name \"1bad\"; requires 1bad: version \"1.0\" is not "
       "MAJOR.MINOR.PATCH; requires ujo-std: duplicate or self; requires Box: duplicate or "
       "self; requires ujo-std: duplicate or self"},
      {"unknown kind checks no block", "conv",
       [](Package& p) {
         // With an unknown kind only the kind error appears; the bad FB "9" is not checked.
         p.Kind = "Component";
         p.Control->FB = "9";
       },
       "package FB_Conv: unknown kind \"Component\""},
      {"files: too many, listed twice, unlisted, missing, too large", "conv",
       [](Package& p) {
         // 64 new files on top of the existing ones push the count past 64; each new file is also
         // unlisted.
         for (int i = 0; i < 64; ++i) (*p.Files)["Z" + std::to_string(100 + i) + ".st"] = "";
         // The second push of XL_Conv.st produces the duplicate-name error; erasing it from files
         // produces the final "missing from files" error.
         p.External->Sources->push_back("FB_Conv.st");
         p.External->Sources->push_back("XL_Conv.st");
         p.Files->erase("XL_Conv.st");
         (*p.Files)["Z100.st"] = std::string(1048577, 'x');
       },
       [] {
         // The per-file errors run Z100 to Z163, and only Z100, at 1048577 bytes, one over the
         // limit, adds a size error right after its own message.
         std::string w =
             "package FB_Conv: external.sources: bad or duplicate file name \"XL_Conv.st\"; "
             "more than 64 files; file FB_Conv.st is listed in both control.sources and "
             "external.sources; file XL_Conv.st is listed in both control.sources and "
             "external.sources";
         for (int i = 0; i < 64; ++i) {
           w += "; file Z" + std::to_string(100 + i) +
                ".st is not listed in control.sources or external.sources";
           if (i == 0) w += "; file Z100.st larger than 1048576 bytes";
         }
         return w + "; source XL_Conv.st missing from files";
       }()},
      {"empty files object", "std", [](Package& p) { p.Files->clear(); },
       "package ujo-std: source E_Alarm.st missing from files; source FB_AlarmLatch.st missing "
       "from files"},
      {"authoring form skips the file checks", "std", [](Package& p) { p.Files.reset(); }, ""},
  });
}

TEST(Validate, LibraryInterfaceLoad) {
  RunCases({
      {"library builtins are exact, repeats allowed", "std",
       [](Package& p) {
         // "TON" twice is accepted and "ton" is rejected, so the builtin match is case-sensitive
         // and repeats are allowed.
         p.Control->Builtins = {"TON", "ton", "TON"};
       },
       "package ujo-std: control.builtins: \"ton\" is not an IEC standard FB"},
      {"library with builtins only", "std",
       [](Package& p) {
         // An empty sources list with no files is valid when builtins are present.
         p.Control->Sources = std::vector<std::string>{};
         p.Files.reset();
       },
       ""},
      {"library without sources or builtins", "std",
       [](Package& p) {
         // No sources and no builtins, plus an FB name, gives two separate library errors.
         p.Control->Sources.reset();
         p.Control->Builtins.clear();
         p.Control->FB = "FB_X";
         p.Files.reset();
       },
       "package ujo-std: a library has no control.fb or params; a library needs sources or "
       "builtins"},
      {"library with bad sources", "std",
       [](Package& p) {
         // "a.ST" is rejected and the second "E_Alarm.st" is reported as a duplicate; the first
         // copy passes.
         p.Control->Sources = std::vector<std::string>{"a.ST", "E_Alarm.st", "E_Alarm.st"};
         p.Files.reset();
       },
       "package ujo-std: control.sources: bad or duplicate file name \"a.ST\"; control.sources: "
       "bad or duplicate file name \"E_Alarm.st\""},
      {"library precondition", "std",
       [](Package& p) {
         // Setting common fails the library precondition and leaves it as the only error.
         p.Common = Common{"a", "b"};
       },
       "package ujo-std: a library has control sources only"},
      {"interface major", "iface", [](Package& p) { p.Version = "2.0.0"; },
       "package ST_HandshakeUp_V3: interface ST_HandshakeUp_V3 must have MAJOR version 3, got "
       "2.0.0"},
      {"interface with an unparsable version", "iface", [](Package& p) { p.Version = "3.0"; },
       "package ST_HandshakeUp_V3: version \"3.0\" is not MAJOR.MINOR.PATCH"},
      {"interface family with an underscore", "iface",
       [](Package& p) { p.Name = "ST_Hand_Shake_V3"; },
       "package ST_Hand_Shake_V3: an interface name must be ST_<Family>_V<major>"},
      {"interface with empty requires", "iface",
       [](Package& p) { p.Requires = std::vector<Requirement>{}; }, ""},
      {"interface with a requirement", "iface",
       [](Package& p) {
         // Only the single interface message appears here; control.fb "x" adds no message of its
         // own.
         p.Requires = std::vector<Requirement>{{"ujo-std", "1.0.0"}};
         p.Control->FB = "x";
       },
       "package ST_HandshakeUp_V3: an interface has exactly one source with one STRUCT and no "
       "requirements"},
      {"interface with an fb", "iface", [](Package& p) { p.Control->Params.push_back({}); },
       "package ST_HandshakeUp_V3: an interface has no fb, params or builtins"},
      {"load precondition", "box", [](Package& p) { p.Control = Control{}; },
       "package Box: a load has a physical block with params only (no control, no ports)"},
      {"load block, shapes and params", "box",
       [](Package& p) {
         // Removing the height param makes every formula that uses "height" unknown, and it also
         // adds the final "a load needs the physical param height" error.
         p.Physical->Path = Path{"line", F("1000"), {}, 0};
         p.Physical->Params->pop_back();
         p.Physical->Params->erase(p.Physical->Params->begin() + 2);  // height
         p.Shapes->ConveyZ = F("height");
         auto& s = *p.Shapes->Shapes3D;
         // The shape already has style[0], so the pushed entries are style[1..3]; @alarm is
         // allowed on a load and gives no error.
         s[0].Style.push_back({"bMotorRun", "#ffffff", 0});
         s[0].Style.push_back({"@foo", "#ffffff", 0});
         s[0].Style.push_back({"@alarm", "#ffffff", 0});
         s[1].Kind = "pathBand";
         s[1].From = F("pathLength");
         // "BOX1" contains a digit, so it fails the upper-case-letter rule.
         p.Palette->Prefix = "BOX1";
       },
       "package Box: a load's physical block holds params only; shapes.conveyZ: components only; "
       "shapes.conveyZ: unknown name \"height\" in formula \"height\"; shape 0 (box).size[2]: "
       "unknown name \"height\" in formula \"height\"; shape 0 (box).style[1]: a load can only "
       "use the view states @selected and @alarm; shape 0 (box).style[2]: a load can only use "
       "the view states @selected and @alarm; shape 1 (pathBand).z: unknown name \"height\" in "
       "formula \"height\"; shape 1 (pathBand): pathBand needs a path (components only); shape "
       "1 (pathBand).from: unknown name \"pathLength\" in formula \"pathLength\"; shape 1 "
       "(pathBand): to is required; shape 1 (pathBand): width is required; shape 1 (pathBand): "
       "height is required; a load needs the physical param \"height\"; palette.prefix must be "
       "1..4 upper-case letters"},
      {"load without shapes", "box", [](Package& p) { p.Shapes->Shapes3D->clear(); },
       "package Box: shapes: a placeable package needs shapes.shapes3d (norv-shape/1)"},
  });
}

TEST(Validate, AnimatedAndSystem) {
  RunCases({
      {"animated refuses an empty monitor", "door", [](Package& p) { p.Monitor = Monitor{}; },
       "package FireDoor: an animated object has no monitor (no PLC)"},
      {"animated without physical skips the rest", "door",
       [](Package& p) {
         // Without a physical model the animated checks stop there: the external FB "Door" is not
         // reported.
         p.Physical.reset();
         p.External->FB = "Door";
       },
       "package FireDoor: an animated object needs a physical model"},
      {"animated precondition", "door", [](Package& p) { p.Ports.push_back({}); },
       "package FireDoor: an animated has external logic and a palette, and no control, ports, "
       "common or comm"},
      {"animated external logic", "door",
       [](Package& p) {
         // Param 0 takes a field name that is also a physical parameter, param 1 a load source
         // other than length or width, and the third push repeats the name tCycle.
         p.External->Params[0].Source = "field:width";
         p.External->Params[1].Source = "load:height";
         p.External->Params.push_back({"tCycle", "", "derived:pathLength", {}, {}, {}, 0, ""});
         p.External->Params.push_back({"x", "", "links:a", {}, {}, {}, 0, ""});
         p.External->Params.push_back({"y", "", "speed", {}, {}, {}, 0, ""});
         // Serve is refused because the package is not a system.
         p.External->Serve = Serve{"a", "b", "c"};
       },
       "package FireDoor: external param tCycle: field \"width\" collides with a physical "
       "parameter; external param tClosed: load:length or load:width; external param tCycle: "
       "bad or duplicate name; external param x: unknown source \"links:a\" (field, physical, "
       "derived or load); external param y: unknown source \"speed\" (field, physical, derived "
       "or load); external.serve: only systems serve, with a port id and req/order array "
       "variables"},
      {"system with KPIs and no events", "wcs", [](Package& p) { p.Monitor->Events.clear(); }, ""},
      {"system rules", "wcs",
       [](Package& p) {
         // Adding an event breaks the rule that a system has no monitor events; removing serve
         // breaks the rule that a system must serve.
         p.Monitor->Events.push_back({"e", "b", "rise"});
         p.External->Serve.reset();
         p.External->Params.push_back({"a", "", "physical:x", {}, {}, {}, 0, ""});
         // A derived:x source is reported with the same "unknown physical value" wording as
         // physical:x.
         p.External->Params.push_back({"b", "", "derived:x", {}, {}, {}, 0, ""});
         p.External->Params.push_back({"c", "", "field:9", {}, {}, {}, 0, ""});
         p.Palette->Label = std::string(41, 'w');
       },
       "package WCS: palette.label must be 1..40 characters; a system has no physical model, "
       "shapes or monitor events; a system serves components: external.serve is required; "
       "external param a: unknown physical value \"x\"; external param b: unknown physical value "
       "\"x\"; external param c: a field parameter needs a field name and a default"},
      {"system serve names", "wcs",
       [](Package& p) {
         // An indexed req name is refused; the empty external sources also leave XL_Wcs.st
         // unlisted.
         p.External->Serve->Req = "ast[0]";
         p.External->Sources = std::vector<std::string>{};
       },
       "package WCS: external.sources is empty; external.serve: only systems serve, with a port "
       "id and req/order array variables; file XL_Wcs.st is not listed in control.sources or "
       "external.sources"},
      {"system precondition", "wcs", [](Package& p) { p.Palette.reset(); },
       "package WCS: a system has external logic and a palette, and no control, ports, common "
       "or comm"},
  });
}

TEST(Validate, ComponentBlocks) {
  RunCases({
      {"empty control sources", "conv",
       [](Package& p) { p.Control->Sources = std::vector<std::string>{}; },
       "package FB_Conv: control.sources is empty; file FB_Conv.st is not listed in "
       "control.sources or external.sources"},
      {"control, palette, monitor, common, comm", "conv",
       [](Package& p) {
         // Each change yields one error, in block order: control, palette, monitor, common, comm.
         p.Control->FB = "FB-Conv";
         p.Control->Builtins = {"TON"};
         p.Palette->Label = "";
         p.Palette->Prefix = "gl";
         p.Palette->Color = "#12345";
         // Both bad KPIs and both bad events each get their own message.
         p.Monitor->KPIs.push_back({"k2", "xl.a[3]", "avg"});
         p.Monitor->KPIs.push_back({"k3", "a.b", ""});
         p.Monitor->Events.push_back({"e2", "xl.bAlarm", "rise"});
         p.Monitor->Events.push_back({"e3", "bAlarm", "both"});
         p.Common->Out = "xl.out";
         // The first "wcs" passes, the second is a duplicate id, and "x" fails on its variables;
         // each bad entry reports once.
         p.Comm = {{"wcs", "stReq", "stOrder"}, {"wcs", "a", "b"}, {"x", "a[1]", "b"}};
       },
       "package FB_Conv: control.fb: bad FB name \"FB-Conv\"; control.builtins: only libraries "
       "declare built-in FBs; palette.label must be 1..40 characters; palette.prefix must be "
       "1..4 upper-case letters; palette.color must be #rrggbb; monitor kpi \"k2\": bad name, "
       "var or agg; monitor kpi \"k3\": bad name, var or agg; monitor event \"e2\": bad name, "
       "var or edge; monitor event \"e3\": bad name, var or edge; common: in and out name FB "
       "variables; comm \"wcs\": bad or duplicate id, or out/in are not FB variables; comm "
       "\"x\": bad or duplicate id, or out/in are not FB variables"},
      {"control parameters", "conv",
       [](Package& p) {
         auto& ps = p.Control->Params;
         // tJam already exists, so it fails on both its name and its field, which collides with
         // the physical param "length".
         ps.push_back({"tJam", "", "field:length", Value{1, false}, {}, {}, 0, ""});
         ps.push_back({"a", "", "derived:speed", {}, {}, {}, 0, ""});
         // derived:pathLength is accepted, and so is derived:half (param c below); those cases
         // fail only for other reasons.
         ps.push_back({"b", "", "derived:pathLength", {}, {}, {}, 0, ""});
         // A min on a derived param, like the snap of 2 on param e, is allowed only on field
         // parameters.
         ps.push_back({"c", "", "derived:half", {}, 1.0, {}, 0, ""});
         ps.push_back({"d", "", "links:in", {}, {}, {}, 0, ""});
         ps.push_back({"e", "", "links:side", {}, {}, {}, 2, ""});
         ps.push_back({"f", "", "load:height", {}, {}, {}, 0, ""});
         ps.push_back({"g", "", "speed", {}, {}, {}, 0, ""});
         // "half" works as a derived source but is not a physical param.
         ps.push_back({"h", "", "physical:half", {}, {}, {}, 0, ""});
         // "field:" with no name and no default fails both requirements in one message.
         ps.push_back({"i", "", "field:", {}, {}, {}, 0, ""});
         ps.push_back({"j", "", "field:pathLength", Value{0, false}, {}, {}, 0, ""});
       },
       "package FB_Conv: param tJam: bad or duplicate name; param tJam: field \"length\" "
       "collides with a physical parameter (use physical:length); param a: \"speed\" is not a "
       "named physical value; param c: default/min/max/snap only for field parameters; param "
       "d: links:in needs a lane port; param e: default/min/max/snap only for field parameters; "
       "param f: load:length or load:width; param g: unknown source \"speed\"; param h: unknown "
       "physical param \"half\"; param i: a field parameter needs a field name and a default; "
       "param j: field \"pathLength\" collides with a physical parameter (use "
       "physical:pathLength)"},
      {"ports", "conv",
       [](Package& p) {
         // "in" repeats an existing id, and cutFirst is refused on an in-port; a second port at
         // start then adds the closing "at most one" error.
         p.Ports.push_back({"in", "in", "start", "stA", "stB", true});
         // An indexed down name and an xl. up name are both refused; an out-port may not sit at
         // start.
         p.Ports.push_back({"o2", "out", "start", "st[0]", "xl.st", false});
         // exit is a divert lane, so an in-port cannot sit on it; o4's "lane:nope" gets the same
         // message.
         p.Ports.push_back({"o3", "in", "lane:exit", "a", "b", false});
         p.Ports.push_back({"o4", "out", "lane:nope", "a", "b", false});
         p.Ports.push_back({"o5", "sideways", "lane:exit", "a", "b", false});
         p.Ports.push_back({"9", "out", "end", "a", "b", false});
       },
       "package FB_Conv: port in: bad or duplicate id; port in: cutFirst only on out-ports; port "
       "o2: down and up name FB variables; port o2: in-ports are at start or lane:<merge>, "
       "out-ports at end or lane:<divert>; port o3: an in-port sits on a merge lane, an "
       "out-port on a divert lane; port o4: an in-port sits on a merge lane, an out-port on a "
       "divert lane; port o5: in-ports are at start or lane:<merge>, out-ports at end or "
       "lane:<divert>; port 9: bad or duplicate id; at most one port at the path start and one "
       "at the end"},
      {"external logic of a component", "conv",
       [](Package& p) {
         p.External->FB = "Conv";
         // x.st is listed and present in files, so it adds no file error.
         p.External->Sources->push_back("x.st");
         // Only param a errors, with its message expected twice; params b and c pass.
         p.External->Params.push_back({"a", "", "field:jamTime", Value{1, false}, {}, {}, 0, ""});
         p.External->Params.push_back({"b", "", "physical:half", {}, {}, {}, 0, ""});
         p.External->Params.push_back({"c", "", "derived:loadWidth", {}, {}, {}, 0, ""});
         p.Control->Params.push_back(
             {"tJam2", "", "field:jamTime", Value{1, false}, {}, {}, 0, ""});
         (*p.Files)["x.st"] = "";
       },
       "package FB_Conv: external.fb: \"Conv\" must be an identifier starting with XL_; external "
       "param a: field \"jamTime\" is already a control parameter (one owner per field); "
       "external param a: field \"jamTime\" is already a control parameter (one owner per "
       "field)"},
  });
}

TEST(Validate, PhysicalModel) {
  RunCases({
      {"parameters and values", "conv",
       [](Package& p) {
         auto& ps = *p.Physical->Params;
         p.Physical->Format = "ujo-phys/2";
         // loadLength, speed and pathLength each fail as a bad or duplicate name.
         ps.push_back({"loadLength", "", 0, {}, {}, 0, false, "", false, ""});
         // Default 5 is above max 4.0, and a snap of -1 with a "max" fallback fails the snap and
         // fallback rule.
         ps.push_back({"speed", "", 5, {}, 4.0, -1, false, "max", false, ""});
         ps.push_back({"pathLength", "", 0, F("later"), {}, 0, false, "min", false, ""});
         // The parse error is labelled "later.min".
         ps.push_back({"later", "", 0, F("1 +"), {}, 0, false, "", false, ""});
         // Value "next" is declared after "speed", and speed's formula reports it as unknown;
         // "next" referring to "half" passes.
         p.Physical->Values.push_back({"speed", F("next")});
         p.Physical->Values.push_back({"next", F("half")});
       },
       "package FB_Conv: physical.format must be \"norv-phys/1\"; physical param \"loadLength\": "
       "bad or duplicate name; physical param \"speed\": bad or duplicate name; physical param "
       "speed: default above max; physical param speed: bad snap or fallback; physical param "
       "\"pathLength\": bad or duplicate name; physical param later.min: formula \"1 +\": "
       "unexpected end of formula; physical value speed: unknown name \"next\" in formula "
       "\"next\"; physical value \"speed\": bad or duplicate name"},
      {"line path with an angle", "conv",
       [](Package& p) {
         // A line path may not have an angle, and path.length may not use pathLength.
         p.Physical->Path->Angle = 90;
         p.Physical->Path->Length = F("pathLength");
       },
       "package FB_Conv: a line path has a length only; path.length: unknown name \"pathLength\" "
       "in formula \"pathLength\""},
      {"arc paths", "conv",
       [](Package& p) {
         // 360 is outside the open range (-360, 360); the radius formula is checked too.
         p.Physical->Path = Path{"arc", {}, F("r"), 360};
       },
       "package FB_Conv: an arc path has a radius and an angle in (-360, 360) degrees, not 0; "
       "path.radius: unknown name \"r\" in formula \"r\""},
      {"arc of -90 degrees", "conv",
       [](Package& p) {
         p.Physical->Path = Path{"arc", {}, F("800"), -90};
       },
       ""},
      {"arc of 0 degrees with a length", "conv",
       [](Package& p) {
         // An angle of 0 gives the single arc error; the extra length adds no message of its own.
         p.Physical->Path = Path{"arc", F("1000"), F("800"), 0};
       },
       "package FB_Conv: an arc path has a radius and an angle in (-360, 360) degrees, not 0"},
      {"path kind in another case", "conv", [](Package& p) { p.Physical->Path->Kind = "Line"; },
       "package FB_Conv: path.kind must be line or arc"},
      {"no path: later formulas still see pathLength", "conv",
       [](Package& p) { p.Physical->Path.reset(); }, "package FB_Conv: a component needs a path"},
      {"lanes", "conv",
       [](Package& p) {
         auto& ls = p.Physical->Lanes;
         // Lane 0 is a divert lane, and dropping its tol triggers the divert-lane error.
         ls[0].Tol.reset();
         // A duplicate id "exit", kind "spur" and side 0 each give their own message.
         ls.push_back({"exit", "spur", F("0"), F("0"), 0, {}, F("0"), "", {}});
         // A plain driveBy on a repeated lane is accepted here; lane 2 gives no error.
         ls.push_back(
             {"m", "merge", F("k*10"), F("0"), 1, {}, F("0"), "abDrive", Repeat{"k", F("2")}});
         // Repeat var "length" shadows a name, and driveBy uses index j instead of it.
         ls.push_back({"m2",
                       "merge",
                       F("0"),
                       F("0"),
                       1,
                       {},
                       F("0"),
                       "abDrive[j]",
                       Repeat{"length", F("2")}});
         // A repeat count cannot use its own variable, and a literal index fails the rule that a
         // repeated declaration binds var[k].
         ls.push_back(
             {"m3", "merge", F("0"), F("0"), 1, F("3"), F("0"), "abDrive[2]", Repeat{"k", F("k")}});
       },
       "package FB_Conv: lane 0 (exit): a divert lane has tol and is driven by its diverter (no "
       "driveBy); lane 1 (exit): bad or duplicate id; lane 1 (exit): kind must be divert or "
       "merge; lane 1 (exit): side must be 1 (right of travel) or -1 (left); lane 3 (m2): repeat "
       "var \"length\" is bad or shadows a name; lane 3 (m2).driveBy: index \"j\" is not the "
       "repeat variable; lane 3 (m2).driveBy: a repeated declaration binds var[length]; lane 4 "
       "(m3).repeat.count: unknown name \"k\" in formula \"k\"; lane 4 (m3).driveBy: a repeated "
       "declaration binds var[k]; diverter 0: lane \"exit\" is not a divert lane; port side: an "
       "in-port sits on a merge lane, an out-port on a divert lane"},
      {"surfaces and devices", "conv",
       [](Package& p) {
         auto& ph = *p.Physical;
         // This is surface 1; its plain "bMotor" driveBy fails under repeat i.
         ph.Surfaces.push_back(
             {F("0"), F("pathLength"), "bMotor", F("speed"), Repeat{"i", F("2")}});
         ph.Lanes.push_back({"in2", "merge", F("0"), F("0"), 1, {}, F("0"), "b", {}});
         // Without a repeat, "i" is unknown in "to", and a zone bound outside xl. is refused.
         ph.Sensors.push_back({"zone", F("0"), F("i"), "", "bZone", {}});
         ph.Sensors.push_back({"portEye", F("0"), {}, "in2", "bPort", {}});
         // A repeated port eye on a merge lane with an indexed input passes.
         ph.Sensors.push_back({"portEye", {}, {}, "in2", "abPort[k]", Repeat{"k", F("2")}});
         ph.Sensors.push_back({"PhotoEye", {}, {}, "", "b b", {}});
         ph.Sensors.push_back({"idScanner", F("0"), {}, "exit", "nId", {}});
         ph.Sensors.push_back({"zone", F("0"), {}, "", "xl.bZone2", {}});
         // The blade, diverter and operator "button" lines show which device entries pass: only
         // the operator's unknown kind is reported.
         ph.Blades.push_back({F("half"), "abBlade[3]", {}});
         ph.Diverters.push_back({"exit", "abPush[i]", Repeat{"i", F("1")}});
         // The loader fails on "len" and on the load name "9box"; the remover fails on "x".
         ph.Loaders.push_back({F("0"), "bSpawn", "9box", F("len")});
         ph.Removers.push_back({F("x"), "xl.bRemove"});
         ph.Operator.push_back({"button", "bButton", false, ""});
       },
       "package FB_Conv: surface 1.driveBy: a repeated declaration binds var[i]; sensor 1 "
       "(bZone).to: unknown name \"i\" in formula \"i\"; sensor 1 (bZone): a zone sensor is a "
       "world observation: bind it to the external logic (xl.); sensor 2 (bPort): a port eye "
       "names a merge lane (and no at); sensor 4 (b b): unknown kind \"PhotoEye\"; sensor 4 (b "
       "b).input: bad FB variable binding \"b b\"; sensor 5 (nId): needs at (and no lane); "
       "sensor 6 (xl.bZone2): a zone needs at and to (and no lane); loader 0.length: unknown "
       "name \"len\" in formula \"len\"; loader 0: load must name a load package; remover "
       "0.at: unknown name \"x\" in formula \"x\"; operator 0: unknown kind \"button\""},
      {"sensing needs a surface", "conv", [](Package& p) { p.Physical->Surfaces.clear(); },
       "package FB_Conv: a component that senses, loads or removes needs at least one driven "
       "surface"},
      {"designations", "conv",
       [](Package& p) {
         auto& ds = p.Physical->Designations;
         // BEYEEND fails as a variable, its ref BG1 as non-unique, and its whitespace label counts
         // as missing.
         ds.push_back({"BEYEEND", "BG1", " \t", "", ""});
         ds.push_back({"bA", "BG1", "A", "CP1", ""});
         // "BI1" fails the class letters, and lower-case "cp1" fails the location rule.
         ds.push_back({"bB", "BI1", "B", "cp1", ""});
         ds.push_back({"bC", "BG1", "C", "CP1", ""});
         // The dotted variable, a four-digit ref and the multibyte label each fail.
         ds.push_back({"b.D", "BG1234", "\xE3\x80\x80", "", ""});
       },
       "package FB_Conv: designation 1 (BEYEEND): bad or duplicate variable; designation 1 "
       "(BEYEEND): ref \"BG1\" must be two class letters and a number (e.g. BG1), unique; "
       "designation 1 (BEYEEND): label required; designation 3 (bB): ref \"BI1\" must be two "
       "class letters and a number (e.g. BG1), unique; designation 3 (bB): location \"cp1\" "
       "must be letters and digits (e.g. CP1); designation 4 (bC): ref \"BG1\" must be two "
       "class letters and a number (e.g. BG1), unique; designation 5 (b.D): bad or duplicate "
       "variable; designation 5 (b.D): ref \"BG1234\" must be two class letters and a number "
       "(e.g. BG1), unique; designation 5 (b.D): label required"},
  });
}

TEST(Validate, Shapes) {
  // Returns shape 0 of the packed package, which the expected messages show is a pathBand.
  auto shape = [](Package& p) -> Shape3D& { return (*p.Shapes->Shapes3D)[0]; };
  RunCases({
      {"no shapes", "conv", [](Package& p) { p.Shapes.reset(); },
       "package FB_Conv: shapes: a placeable package needs shapes.shapes3d (norv-shape/1)"},
      {"box, cylinder, extrude and unknown kinds", "conv",
       [](Package& p) {
         // The conv package has one shape, so the pushed shapes are numbered 1 to 4.
         auto& s = *p.Shapes->Shapes3D;
         p.Shapes->Format = "norv-shape/2";
         // Two size entries, a short "#fff" color and lod -1 fail; the radius is never read for a
         // box, so its bad formula gives no error.
         s.push_back({"box",
                      "",
                      {},
                      F("pathLength"),
                      {},
                      {},
                      {},
                      {},
                      {F("1"), F("w")},
                      {},
                      {},
                      F("ignored radius"),
                      "",
                      {},
                      "#fff",
                      -1,
                      {}});
         // Missing radius and height plus axis "up" give three errors.
         s.push_back(
             {"cylinder", "", {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, "up", {}, "#ffffff", 0, {}});
         // Two points fail the 3..64 count, and the three-element point fails its shape; the
         // two-element point passes.
         s.push_back({"extrude",
                      "",
                      {},
                      {},
                      {},
                      {},
                      {},
                      {},
                      {},
                      {},
                      F("1"),
                      {},
                      "",
                      {{F("0"), F("0")}, {F("1"), F("2"), F("3")}},
                      "#ffffff",
                      0,
                      {}});
         // Offset and z are checked before the kind is rejected, so they still report.
         s.push_back({"sphere",
                      "",
                      {},
                      {},
                      {},
                      {},
                      F("o"),
                      F("z"),
                      {},
                      {},
                      {},
                      {},
                      "",
                      {},
                      "#ffffff",
                      0,
                      {}});
       },
       "package FB_Conv: shapes.format must be \"norv-shape/1\"; shape 1 (box): size must be "
       "[along, across, height]; shape 1 (box).size[1]: unknown name \"w\" in formula \"w\"; "
       "shape 1 (box): color must be #rrggbb and lod >= 0; shape 2 (cylinder): radius is "
       "required; shape 2 (cylinder): height is required; shape 2 (cylinder): axis must be z, "
       "across or along; shape 3 (extrude): points needs 3..64 [s, d] pairs; shape 3 (extrude): "
       "point 1 must be [s, d]; shape 4 (sphere).offset: unknown name \"o\" in formula \"o\"; "
       "shape 4 (sphere).z: unknown name \"z\" in formula \"z\"; shape 4 (sphere): kind must be "
       "box, cylinder, extrude or pathBand"},
      {"more than 256 shapes are all checked", "conv",
       [](Package& p) {
         auto& s = *p.Shapes->Shapes3D;
         while (s.size() < 257) s.push_back(s[0]);
         // Every copy is still validated past the 256 limit; only shape 256 has a bad color.
         s[256].Color = "red";
       },
       "package FB_Conv: shapes: more than 256 3D shapes; shape 256 (pathBand): color must be "
       "#rrggbb and lod >= 0"},
      {"styles", "conv",
       [shape](Package& p) {
         // Shape 0 already has style[0], so the pushes are style[1..7]: an empty color with lift 0
         // fails while lift 2000 passes, "#fff" with 10001 fails twice, @hover is unknown, "" is a
         // bad binding, [k] has no repeat, and xl.abLamp[2] passes.
         auto& st = shape(p).Style;
         st.push_back({"@selected", "", 0});
         st.push_back({"@selected", "", 2000});
         st.push_back({"@alarm", "#fff", 10001});
         st.push_back({"@hover", "#ffffff", 0});
         st.push_back({"", "#ffffff", 0});
         st.push_back({"abLamp[k]", "#ffffff", 0});
         st.push_back({"xl.abLamp[2]", "#ffffff", 0});
       },
       "package FB_Conv: shape 0 (pathBand).style[1]: color must be #rrggbb (or give a lift); "
       "shape 0 (pathBand).style[3]: color must be #rrggbb (or give a lift); shape 0 "
       "(pathBand).style[3]: lift must be 0..10000 mm; shape 0 (pathBand).style[4]: unknown "
       "view state \"@hover\"; shape 0 (pathBand).style[5].when: bad FB variable binding \"\"; "
       "shape 0 (pathBand).style[6].when: index \"k\" is not the repeat variable"},
      {"repeated shape", "conv",
       [shape](Package& p) {
         Shape3D& s = shape(p);
         // With repeat k, abLamp[k] passes, [j] fails twice and a literal [2] fails because a
         // repeat requires var[k].
         s.Repeat = Repeat{"k", F("3")};
         s.From = F("k * 100");
         s.Style.push_back({"abLamp[k]", "#ffffff", 0});
         s.Style.push_back({"abLamp[j]", "#ffffff", 0});
         s.Style.push_back({"abLamp[2]", "#ffffff", 0});
       },
       "package FB_Conv: shape 0 (pathBand).style[2].when: index \"j\" is not the repeat "
       "variable; shape 0 (pathBand).style[2].when: a repeated declaration binds var[k]; shape "
       "0 (pathBand).style[3].when: a repeated declaration binds var[k]"},
      {"repeat variable shadowing a parameter", "conv",
       [shape](Package& p) {
         Shape3D& s = shape(p);
         // The var is changed to "half" before validation, so only "half" is reported as
         // shadowing, and "k" in from is unknown.
         s.Repeat = Repeat{"speed", F("3")};
         s.Repeat->Var = "half";
         s.From = F("k + half");
       },
       "package FB_Conv: shape 0 (pathBand): repeat var \"half\" is bad or shadows a name; shape "
       "0 (pathBand).from: unknown name \"k\" in formula \"k + half\""},
  });
}

}  // namespace
}  // namespace norv::norvpkg
