/*
 * Tests of Build and the steps it shares through build_internal.h: the order in which failures are
 * reported, the choice of the line's load type, parameter resolution, model expansion, port
 * placement, linking, the task order, systems, and the rounding helpers. Each test starts from the
 * test catalog of build_testing.h, optionally changed by a function over its packages. It lays out
 * instances with Line, then either checks the error text with BuildError or reads fields of the
 * returned Built after MustBuild. Expected numbers come from the test packages' defaults, such as
 * Conv with length 2000, three side lanes and speed 500.
 */
#include "layout/build.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "layout/build_internal.h"
#include "layout/build_testing.h"
#include "norvlib/shipped.h"

namespace norv::layout {
namespace {

using norvpkg::Package;
using testing::Catalog;
using testing::Inst;
using testing::Num;
using Pkgs = std::map<std::string, Package>;

// Surface bounds use infinities for open ends, so the expected values are written against this
// constant.
constexpr double kInf = std::numeric_limits<double>::infinity();

Layout Line(std::vector<Instance> insts) {
  // Only the instances are set; loads and systems keep their defaults unless a test fills them in
  // afterwards.
  Layout l;
  l.Instances = std::move(insts);
  return l;
}

std::shared_ptr<const Built> MustBuild(const catalog::Catalog& cat, const Layout& l) {
  auto b = Build(cat, l);
  // On failure the test is marked failed but goes on with an empty Built, so the caller's later
  // checks fail with messages instead of dereferencing a missing result.
  EXPECT_TRUE(b) << b.error().Message();
  return b ? *b : std::make_shared<Built>();
}

std::string BuildError(const catalog::Catalog& cat, const Layout& l) {
  auto b = Build(cat, l);
  // "(built)" stands for success, so a table of expected messages can also hold cases that must
  // build.
  return b ? "(built)" : b.error().Message();
}

const ParamValue& Param(const Comp& c, std::string_view var) {
  for (const ParamValue& p : c.Params) {
    if (p.Var == var) return p;
  }
  // Returned when the variable is missing, after the failure is recorded, so callers can read
  // Value without a null check.
  static const ParamValue kNone{"(none)", -1, false};
  ADD_FAILURE() << "no parameter " << var;
  return kNone;
}

// A copy of the Curve package under another name and id, changed by f.
void AddCurve(Pkgs& pkgs, const std::string& name, const std::function<void(Package&)>& f) {
  // Copies the existing Curve package, so at() throws if the catalog has none. The id follows the
  // name: "CurveCut" becomes "curve-cut" and every other name becomes "curve-acc".
  Package p = pkgs.at("Curve");
  p.Name = name;
  p.ID = name == "CurveCut" ? "curve-cut" : "curve-acc";
  f(p);
  pkgs.emplace(name, std::move(p));
}

// ---- build steps and their messages, in the order they are checked ----

TEST(Build, FailsAtTheFirstProblemInOrder) {
  catalog::Catalog cat = Catalog();
  // A system whose ID repeats an instance ID. Only the order of checks decides which message this
  // layout gives.
  Layout bad_sys = Line({Inst("A", "conv")});
  bad_sys.Systems.push_back(SystemInst{"A", "wcs", {}, {}});
  Layout neg_load = Line({Inst("A", "belt")});
  // A negative override is refused, while an override of 0 means unset (see LoadTypeOfTheLoaders).
  neg_load.Loads["Tote"]["width"] = -5;
  struct Case {
    std::string name;
    Layout l;
    std::string want;
  } cases[] = {
      {"duplicate id", Line({Inst("A", "conv"), Inst("A", "conv")}),
       "instance 1: missing or duplicate id \"A\""},
      {"empty id before a bad type", Line({Inst("", "nope")}),
       "instance 0: missing or duplicate id \"\""},
      {"id of instance 0 before type of 1", Line({Inst("A", "nope"), Inst("A", "conv")}),
       "instance A: unknown component type \"nope\""},
      {"load kind", Line({Inst("A", "tote")}), "instance A: unknown component type \"tote\""},
      {"system kind", Line({Inst("A", "wcs")}), "instance A: unknown component type \"wcs\""},
      {"library", Line({Inst("A", "util")}), "instance A: unknown component type \"util\""},
      {"load before components", Line({Inst("A", "belt", 0, 0, 0, {{"zzz", Num(1)}})}),
       "instance A (FB_Belt): unknown parameter \"zzz\""},
      {"smallest unknown name", Line({Inst("A", "conv", 0, 0, 0, {{"b", Num(1)}, {"a", Num(1)}})}),
       "instance A (Conv): unknown parameter \"a\""},
      {"negative load width", neg_load, "load Tote: needs positive length and width parameters"},
      {"system id repeats an instance id", bad_sys, "system \"A\": missing or duplicate id"},
      {"far away", Line({Inst("A", "conv", 2e12, 0)}),
       "instance A (Conv): position (2e+12, 0) is outside ±1e+12 mm"},
      {"not finite", Line({Inst("A", "conv", 0, std::nan(""))}),
       "instance A (Conv): position (0, NaN) is outside ±1e+12 mm"},
  };
  // Each case holds exactly one problem, or two whose order matters. Checks run instance by
  // instance, ID before type: in "id of instance 0 before type of 1", the bad type of instance 0
  // is reported before the duplicate ID of instance 1. Unknown parameters come out smallest name
  // first ("a" before "b"). Coordinates beyond kMaxCoordinate or not finite (NaN) give the same
  // outside message.
  for (const Case& c : cases) EXPECT_EQ(BuildError(cat, c.l), c.want) << c.name;
}

TEST(Build, EmptyLayoutTakesTheFirstLoadPackage) {
  // With no instances, no loader picks the load type, so the first load package of the catalog
  // (Tote, 600 by 400) is taken.
  auto b = MustBuild(Catalog(), Layout{});
  EXPECT_TRUE(b->Comps.empty());
  EXPECT_TRUE(b->Order.empty());
  EXPECT_TRUE(b->Links.empty());
  ASSERT_NE(b->Load.Pkg, nullptr);
  EXPECT_EQ(b->Load.Pkg->Pkg->Name, "Tote");
  EXPECT_EQ(b->Load.Length, 600);
  EXPECT_EQ(b->Load.Width, 400);

  catalog::Catalog none = Catalog([](Pkgs& p) {
    // Tote is the only load package of the test catalog, and FB_Belt goes with it. With no load
    // package, even an empty layout fails.
    p.erase("Tote");
    p.erase("FB_Belt");
  });
  EXPECT_EQ(BuildError(none, Layout{}), "no load package installed");
}

TEST(Build, LoadTypeOfTheLoaders) {
  catalog::Catalog cat = Catalog([](Pkgs& p) {
    // Builds a second load package, Crate, and a belt whose loader spawns it, so two load types
    // can meet on one line.
    Package crate = p.at("Tote");
    crate.Name = "Crate";
    crate.ID = "crate";
    p.emplace("Crate", crate);
    Package belt = p.at("FB_Belt");
    belt.Name = "FB_Belt2";
    belt.ID = "belt2";
    belt.Physical->Loaders[0].Load = "Crate";
    belt.Requires->push_back({"Crate", "1.0.0"});
    p.emplace("FB_Belt2", belt);
  });
  // A (belt) loads Tote and B (belt2) loads Crate. The clash is reported at the second loader in
  // layout order and names both types.
  EXPECT_EQ(BuildError(cat, Line({Inst("A", "belt"), Inst("B", "belt2")})),
            "instance B: one load type per line in 1Vm (Tote and Crate)");
  // Conv has no loader, so it does not vote; the belt2 loaders decide the type.
  auto b = MustBuild(cat, Line({Inst("A", "conv"), Inst("B", "belt2"), Inst("C", "belt2")}));
  EXPECT_EQ(b->Load.Pkg->Pkg->Name, "Crate");

  // An override of 0 means "not set"; other overrides are resolved like parameters.
  Layout l = Line({Inst("A", "belt")});
  // Width 0 falls back to the package's 400, while length 700 replaces 600. Parameters not
  // overridden, such as height, keep their defaults.
  l.Loads["Tote"] = {{"width", 0}, {"length", 700}};
  b = MustBuild(cat, l);
  EXPECT_EQ(b->Load.Width, 400);
  EXPECT_EQ(b->Load.Length, 700);
  EXPECT_EQ(b->Load.Params.at("height"), 300);
}

// ---- parameters ----

TEST(Params, PhysicalParameters) {
  using norvpkg::PhysParam;
  // A physical parameter named "v" with only a default. Each case below adds one rule: a minimum
  // fallback, min over max, snap, integer or fixed.
  auto param = [](double def) {
    PhysParam p;
    p.Name = "v";
    p.Default = def;
    return p;
  };
  PhysParam fallback = param(1000);
  // The minimum is a formula over the environment: with loadLength 400 it evaluates to 500, the
  // value the "0 takes the minimum" case expects.
  fallback.Min = norvpkg::Formula{"loadLength + 100", false};
  fallback.Fallback = "min";
  PhysParam no_min = param(1000);
  // A fallback to "min" without a minimum leaves the default in place.
  no_min.Fallback = "min";
  PhysParam min_over_max = param(150);
  min_over_max.Min = norvpkg::N(200);
  // The minimum (200) lies above the maximum (100), and 150 is given. The result 200 shows the
  // minimum is applied after the maximum.
  min_over_max.Max = 100;
  PhysParam snap = param(1);
  // Snap rounds to the nearest multiple of 50 with halves up: 124.9 / 50 = 2.498 gives 2, so 100;
  // 125 / 50 = 2.5 gives 3, so 150.
  snap.Snap = 50;
  PhysParam integer = param(1);
  // jsRound rounds halves up, so -2.5 becomes floor(-2.0) = -2, not -3, and 2.5 becomes 3.
  integer.Integer = true;
  PhysParam fixed = param(7);
  fixed.Fixed = true;
  struct Case {
    std::string name;
    PhysParam p;
    std::optional<norvpkg::Value> given;
    double want;
  } cases[] = {
      {"0 takes the minimum", fallback, Num(0), 500},
      {"unset is the default", fallback, std::nullopt, 1000},
      {"without a minimum the default", no_min, Num(0), 1000},
      {"NaN is unset", no_min, Num(std::nan("")), 1000},
      {"the minimum wins", min_over_max, Num(150), 200},
      {"snap down", snap, Num(124.9), 100},
      {"snap half up", snap, Num(125), 150},
      {"integer half up", integer, Num(-2.5), -2},
      {"integer 2.5", integer, Num(2.5), 3},
      {"fixed ignores the value", fixed, Num(3), 7},
  };
  // A fresh Formulas per case keeps one case's parsed texts out of the next.
  for (const Case& c : cases) {
    internal::Formulas fs;
    std::map<std::string, norvpkg::Value> given;
    if (c.given) given.emplace("v", *c.given);
    // The result map is built over a copy of env, so loadLength is still in it alongside "v".
    auto m = internal::physParams(fs, {c.p}, given, PhysMap{{"loadLength", 400}});
    ASSERT_TRUE(m) << c.name << ": " << m.error().Message();
    EXPECT_EQ(m->at("v"), c.want) << c.name;
    EXPECT_EQ(m->at("loadLength"), 400) << c.name;
  }
  internal::Formulas fs;
  // Booleans are refused for physical parameters, and the message names the parameter.
  auto r = internal::physParams(fs, {param(1)}, {{"v", norvpkg::Bool(true)}}, {});
  EXPECT_EQ(r.error().Message(), "param v: a number is required");
  PhysParam bad_min = param(1);
  // "nope" is not in the empty environment. The message is built in layers: parameter and bound,
  // then the formula text from eval, then the parser's own text.
  bad_min.Min = norvpkg::Formula{"nope * 2", false};
  r = internal::physParams(fs, {bad_min}, {}, {});
  EXPECT_EQ(r.error().Message(),
            "param v min: nope * 2: formula \"nope * 2\": unknown name \"nope\"");
}

TEST(Params, ControlParametersOfAComponent) {
  // Each case builds one Conv with the given parameters. It checks the resolved control parameter
  // by variable and, where named, the value stored back into the instance's normalised map.
  catalog::Catalog cat = Catalog();
  struct Case {
    std::string name;
    std::map<std::string, norvpkg::Value> given;
    std::string var;
    double want;
    bool is_bool;
    std::string field;  // normalised map entry, if any
    norvpkg::Value stored;
  } cases[] = {
      {"TIME in s: limits before ms",
       {{"jamTime", Num(0.0004)}},
       "tJam",
       500,
       false,
       "jamTime",
       Num(0.5)},
      {"TIME in s rounds to ms",
       {{"jamTime", Num(1.2345)}},
       "tJam",
       1235,
       false,
       "jamTime",
       Num(1.235)},
      {"TIME default", {}, "tJam", 5000, false, "jamTime", Num(5)},
      {"0 is a value for fields", {{"jamTime", Num(0)}}, "tJam", 500, false, "jamTime", Num(0.5)},
      {"BOOL of 3", {{"auto", Num(3)}}, "bAuto", 1, true, "auto", norvpkg::Bool(true)},
      {"BOOL false",
       {{"auto", norvpkg::Bool(false)}},
       "bAuto",
       0,
       true,
       "auto",
       norvpkg::Bool(false)},
      {"the maximum wins", {{"count", Num(150)}}, "nCount", 100, false, "count", Num(100)},
      {"a boolean for a number is the default",
       {{"count", norvpkg::Bool(true)}},
       "nCount",
       100,
       false,
       "count",
       Num(100)},
      {"derived", {{"length", Num(3000)}}, "rHalf", 1500, false, "length", Num(3000)},
      {"physical", {}, "rSpeed", 500, false, "speed", Num(500)},
      {"load length as TIME in s", {}, "tLoad", 600000, false, "", {}},
      {"links without links", {}, "nMask", 0, false, "", {}},
  };
  // Notes on the cases: jamTime is in seconds and tJam in ms; 0.0004 s is raised to the minimum
  // 0.5 s before conversion, giving 500. 1.2345 s is stored as 1.235 and gives 1235 ms. A given 0
  // is a real value here, unlike the physical fallback. BOOL 3 becomes 1 and is stored as true. A
  // boolean given for a number is dropped in favour of the default. rHalf derives from half, which
  // is length / 2, so 3000 gives 1500. tLoad reads the 600 mm load length as seconds, 600000 ms.
  for (const Case& c : cases) {
    auto b = MustBuild(cat, Line({Inst("A", "conv", 0, 0, 0, c.given)}));
    ASSERT_EQ(b->Comps.size(), 1u) << c.name;
    const Comp& comp = b->Comps[0];
    const ParamValue& p = Param(comp, c.var);
    EXPECT_EQ(p.Value, c.want) << c.name;
    EXPECT_EQ(p.IsBool, c.is_bool) << c.name;
    if (!c.field.empty()) {
      // The normalised map holds the limited value (0.5 for a given 0), not the raw input.
      ASSERT_TRUE(comp.Inst.Params.contains(c.field)) << c.name;
      EXPECT_EQ(comp.Inst.Params.at(c.field), c.stored) << c.name;
    }
  }
  // The normalised map holds every parameter the instance may carry.
  auto b = MustBuild(cat, Line({Inst("A", "conv")}));
  // std::map iteration is sorted, so the expected key list is alphabetical. It includes parameters
  // the instance never gave (auto, count, lanes, length, speed).
  std::vector<std::string> keys;
  for (const auto& [k, v] : b->Comps[0].Inst.Params) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"auto", "count", "jamTime", "lanes", "length", "speed"}));
  // pathLength is added by evalModel, half is a named value, and loadLength comes from the line's
  // load type; all three sit in Phys.
  EXPECT_EQ(b->Comps[0].Phys.at("pathLength"), 2000);
  EXPECT_EQ(b->Comps[0].Phys.at("half"), 1000);
  EXPECT_EQ(b->Comps[0].Phys.at("loadLength"), 600);
}

TEST(Params, PathLengthIsAPhysicalValue) {
  catalog::Catalog cat = Catalog([](Pkgs& p) {
    // Makes rHalf read pathLength. With length 3000 the straight path is 3000 long, so rHalf is
    // 3000 rather than half of it.
    for (auto& q : p.at("Conv").Control->Params) {
      if (q.Name == "rHalf") q.Source = "derived:pathLength";
    }
  });
  auto b = MustBuild(cat, Line({Inst("A", "conv", 0, 0, 0, {{"length", Num(3000)}})}));
  EXPECT_EQ(Param(b->Comps[0], "rHalf").Value, 3000);
}

TEST(Params, ExternalParam) {
  catalog::Catalog cat = Catalog();
  auto door = cat.ByID("door");
  LoadType load;
  Instance d = Inst("D1", "door");
  // 2.5 s becomes 2500 ms. The parameter is found by its field name "cycle".
  auto v = ExternalParam(*door, d, "cycle", Num(2.5), load);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Var, "tCycle");
  EXPECT_EQ(v->Value, 2500);
  // The variable name "tCycle" is accepted as well, and 0 is raised to the minimum of 1 s, giving
  // 1000 ms.
  v = ExternalParam(*door, d, "tCycle", Num(0), load);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Value, 1000);  // min 1 s
  // The message lists the field names the package does have.
  EXPECT_EQ(ExternalParam(*door, d, "speed", Num(1), load).error().Message(),
            "no external parameter \"speed\" (has cycle)");
  EXPECT_EQ(
      ExternalParam(*cat.ByID("belt"), Inst("B1", "belt"), "x", Num(1), load).error().Message(),
      "B1 has no external logic");

  catalog::Catalog phys =
      Catalog([](Pkgs& p) { p.at("FireDoor").External->Params[0].Source = "physical:width"; });
  // ExternalParam has no resolved component to read physical values from, so a physical source
  // fails here. In a full build it resolves.
  EXPECT_EQ(ExternalParam(*phys.ByID("door"), d, "tCycle", Num(1), load).error().Message(),
            "no physical value width");
  auto b = MustBuild(phys, Line({Inst("D1", "door")}));
  // The door's width, 1600 mm, read as TIME in seconds, gives 1600000 ms.
  EXPECT_EQ(b->Comps[0].XParams.at(0).Value, 1600000);  // 1600 (mm) as TIME in s
}

// ---- model expansion ----

TEST(Model, ExpandsRepeatsBindingsAndSurfaces) {
  // The default Conv expands into three repetitions of its one "side" lane, each with its own
  // drive binding.
  auto b = MustBuild(Catalog(), Line({Inst("A", "conv")}));
  const Model& m = b->Comps[0].Model;
  EXPECT_EQ(m.Length, 2000);
  EXPECT_FALSE(m.Arc);
  EXPECT_EQ(m.Sign, 0);
  EXPECT_EQ(m.Speed, 500);
  EXPECT_EQ(m.Width, 600);
  ASSERT_EQ(m.Lanes.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    const Lane& l = m.Lanes[static_cast<size_t>(k)];
    EXPECT_EQ(l.ID, "side");
    EXPECT_EQ(l.Elem, k);
    EXPECT_FALSE(l.Divert);
    // Lane k starts at 500 + 300 k: 500, 800, 1100, each 400 long.
    EXPECT_EQ(l.At, 500 + k * 300);
    EXPECT_EQ(l.Len, 400);
    EXPECT_EQ(l.Side, 1);
    EXPECT_EQ(l.DriveBy, "abSide[" + std::to_string(k) + "]");
  }
  ASSERT_EQ(m.Surfaces.size(), 1u);
  // The surface has open bounds at both ends, which is why a Model is never written as JSON.
  EXPECT_EQ(m.Surfaces[0].Lo, -kInf);
  EXPECT_EQ(m.Surfaces[0].Hi, kInf);
  EXPECT_EQ(m.Surfaces[0].DriveBy, "bMotor");
  ASSERT_EQ(m.Sensors.size(), 4u);
  EXPECT_EQ(m.Sensors[0].Input, "bEye");
  // Sensors keep package order after expansion: the eye at 1900 first, and the last zone element
  // (index 2) at 200 last.
  EXPECT_EQ(m.Sensors[0].At, 1900);
  EXPECT_EQ(m.Sensors[3].Input, "abZone[2]");
  EXPECT_EQ(m.Sensors[3].At, 200);

  // A flipped instance mirrors the lanes.
  Instance flipped = Inst("A", "conv");
  flipped.Flip = true;
  b = MustBuild(Catalog(), Line({flipped}));
  // Flip negates Side, moving the lanes from right (+1) to left (-1) of travel.
  EXPECT_EQ(b->Comps[0].Model.Lanes[0].Side, -1);
}

TEST(Model, Errors) {
  using F = std::function<void(Package&)>;
  // Wraps a change of the Conv package into a catalog change; lane() reaches its first lane.
  auto conv = [](const F& f) { return [f](Pkgs& p) { f(p.at("Conv")); }; };
  auto lane = [](Package& p) -> norvpkg::Lane& { return p.Physical->Lanes[0]; };
  struct Case {
    std::string name;
    testing::Change change;
    std::string want;  // after "instance A (Conv): "; empty: builds
  } cases[] = {
      {"repeat 4096", conv([&](Package& p) {
         // 4096 is the largest accepted count. The drive is moved to the unindexed bMotor so the
         // 8-element abSide array does not fail the index check first.
         lane(p).Repeat->Count = norvpkg::N(4096);
         lane(p).DriveBy = "bMotor";
       }),
       ""},
      {"repeat 4097", conv([&](Package& p) { lane(p).Repeat->Count = norvpkg::N(4097); }),
       "lane 0 (side): repeat count 4097 is not a small non-negative integer"},
      {"repeat 2.5", conv([&](Package& p) { lane(p).Repeat->Count = norvpkg::N(2.5); }),
       "lane 0 (side): repeat count 2.5 is not a small non-negative integer"},
      {"repeat -1", conv([&](Package& p) { lane(p).Repeat->Count = norvpkg::N(-1); }),
       "lane 0 (side): repeat count -1 is not a small non-negative integer"},
      {"repeat formula", conv([&](Package& p) {
         // Formula failures in the count carry the path "lane 0 (side) repeat count" before the
         // formula's own message.
         lane(p).Repeat->Count = {"lanes / 0", false};
       }),
       "lane 0 (side) repeat count: lanes / 0: formula \"lanes / 0\": division by zero"},
      {"lane at", conv([&](Package& p) {
         // k is the repetition variable, so the lane position is evaluated once per element and
         // fails at the first.
         lane(p).At = {"k / 0", false};
       }),
       "lane 0 (side).at: k / 0: formula \"k / 0\": division by zero"},
      {"speed differs", conv([](Package& p) { p.Physical->Surfaces[0].Speed = norvpkg::N(400); }),
       "surface 0: speed 400 differs from 500 (one belt speed per component in 1Vm1)"},
      {"first speed 0", conv([&](Package& p) { lane(p).Speed = norvpkg::N(0); }),
       "lane 0 (side): speed must be positive"},
      {"negative speed replaces the difference",
       conv([](Package& p) { p.Physical->Surfaces[0].Speed = norvpkg::N(-1); }),
       "surface 0: speed must be positive"},
      {"path length", conv([](Package& p) { p.Physical->Path->Length = norvpkg::N(-3); }),
       "path length -3 must be positive"},
      {"path formula", conv([](Package& p) {
         // With the default length 2000, the divisor is 0.
         p.Physical->Path->Length = {"1 / (length - 2000)", false};
       }),
       "path.length: 1 / (length - 2000): formula \"1 / (length - 2000)\": division by zero"},
      {"width", conv([](Package& p) {
         p.Physical->Width = {"sqrt(-length)", false};
       }),
       "width: sqrt(-length): formula \"sqrt(-length)\": sqrt of a negative number"},
      {"binding index out of range",
       conv([&](Package& p) { lane(p).Repeat->Count = norvpkg::N(9); }),
       "lane 0 (side).driveBy: 9 repetitions (repeat count 9), but abSide holds 8 [0..7]"},
  };
  for (const Case& c : cases) {
    catalog::Catalog cat = Catalog(c.change);
    // The instance prefix is added here, so the table holds only the rest of each message.
    std::string got = BuildError(cat, Line({Inst("A", "conv")}));
    EXPECT_EQ(got, c.want.empty() ? "(built)" : "instance A (Conv): " + c.want) << c.name;
  }
}

TEST(Model, LaneDrivesAndPortEyes) {
  // An unindexed lane drive in the external logic keeps its prefix and is not looked up in the
  // control block.
  catalog::Catalog cat = Catalog([](Pkgs& p) {
    Package& c = p.at("Conv");
    // Gives Conv external logic with one BOOL output, so a lane drive can bind an "xl." variable.
    c.External = norvpkg::External{};
    c.External->Sources = std::vector<std::string>{"XL_Conv.st"};
    c.External->FB = "XL_Conv";
    (*c.Files)["XL_Conv.st"] =
        "FUNCTION_BLOCK XL_Conv\nVAR_OUTPUT\n  bDrive : BOOL;\nEND_VAR\nEND_FUNCTION_BLOCK\n";
    // Only lane 0 is repeated, and this drive has no index, so every element gets the same
    // binding, checked on the last one.
    c.Physical->Lanes[0].DriveBy = "xl.bDrive";
    // A port eye repeated twice on lane "side", one per element k.
    c.Physical->Sensors.push_back(
        {"portEye", {}, {}, "side", "abPort[k]", norvpkg::Repeat{"k", norvpkg::N(2)}});
  });
  auto b = MustBuild(cat, Line({Inst("A", "conv")}));
  const Model& m = b->Comps[0].Model;
  ASSERT_EQ(m.Lanes.size(), 3u);
  EXPECT_EQ(m.Lanes[2].DriveBy, "xl.bDrive");
  ASSERT_EQ(m.Sensors.size(), 6u);
  EXPECT_EQ(m.Sensors[4].Kind, "portEye");
  // Lane is 1-based into Model::Lanes: element 0 of "side" is lane 1, element 1 is lane 2.
  EXPECT_EQ(m.Sensors[4].Lane, 1);
  EXPECT_EQ(m.Sensors[5].Lane, 2);
  EXPECT_EQ(m.Sensors[5].Input, "abPort[1]");
  // A port eye past the last element of its lane.
  EXPECT_EQ(BuildError(cat, Line({Inst("A", "conv", 0, 0, 0, {{"lanes", Num(1)}})})),
            "instance A (Conv): sensor 2 (portEye): no element 1 on lane side");
}

TEST(Model, RepeatCountZeroGivesNoLanesAndNoLanePorts) {
  catalog::Catalog cat = Catalog([](Pkgs& p) {
    // The sensor repeat is zeroed as well, so no repeated sensor is left pointing at a lane
    // element that no longer exists.
    p.at("Conv").Physical->Lanes[0].Repeat->Count = norvpkg::N(0);
    p.at("Conv").Physical->Sensors[1].Repeat->Count = norvpkg::N(0);
  });
  auto b = MustBuild(cat, Line({Inst("A", "conv")}));
  EXPECT_TRUE(b->Comps[0].Model.Lanes.empty());
  // Only the entry port is left: lane in-ports exist per lane element.
  EXPECT_EQ(b->Comps[0].In.size(), 1u);
}

TEST(Model, Arcs) {
  catalog::Catalog cat = Catalog([](Pkgs& p) {
    // A copy of Curve turning the other way (-90) with radius parameter 500.
    Package neg = p.at("Curve");
    neg.Name = "CurveNeg";
    neg.ID = "curve-neg";
    neg.Physical->Path->Angle = -90;
    neg.Physical->Params->at(0).Default = 500;
    p.emplace("CurveNeg", neg);
  });
  Instance m = Inst("A", "curve-neg");
  m.Flip = true;
  // B is placed away from A, at x 5000, so the two curves' ports do not meet.
  auto b = MustBuild(cat, Line({m, Inst("B", "curve", 5000, 0)}));
  const Model& neg = b->Comps[0].Model;
  EXPECT_TRUE(neg.Arc);
  // A negative angle gives Sign -1, and Flip negates it back to +1. The default Curve turns the
  // same way.
  EXPECT_EQ(neg.Sign, 1);
  EXPECT_EQ(neg.Radius, 500);
  // A quarter arc of radius 500: pi / 2 * 500. Compared exactly, so the build must compute it the
  // same way.
  EXPECT_EQ(neg.Length, 90.0 / 180 * 3.141592653589793 * 500);
  EXPECT_EQ(b->Comps[1].Model.Sign, 1);
  EXPECT_EQ(b->Comps[1].Model.Speed, 400);
}

// ---- ports and links ----

struct PortWant {
  // Expected position, heading and lane / element of one port; lane 0 and element -1 mark entry
  // and exit.
  double x, y;
  int h;
  int lane, elem;
};

void ExpectPorts(const std::vector<PortRef>& got, const std::vector<PortWant>& want,
                 const std::string& what) {
  // ASSERT stops the comparison when the counts differ, so the index loop never runs past either
  // vector.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].X, want[i].x) << what << " " << i;
    EXPECT_EQ(got[i].Y, want[i].y) << what << " " << i;
    EXPECT_EQ(got[i].H, want[i].h) << what << " " << i;
    EXPECT_EQ(got[i].Lane, want[i].lane) << what << " " << i;
    EXPECT_EQ(got[i].Elem, want[i].elem) << what << " " << i;
  }
}

TEST(Ports, PositionsAndHeadings) {
  catalog::Catalog cat = Catalog();
  // Turned half a turn and flipped.
  Instance flipped = Inst("F", "conv", 0, 0, 180);
  flipped.Flip = true;
  Instance arc_flip = Inst("M", "curve");
  arc_flip.Flip = true;
  struct Case {
    std::string name;
    Instance inst;
    std::vector<PortWant> in, out;
  } cases[] = {
      {"straight",
       Inst("A", "conv", 600, 0),
       {{600, 0, 0, 0, -1}, {1100, 400, 270, 1, 0}, {1400, 400, 270, 2, 1}, {1700, 400, 270, 3, 2}},
       {{2600, 0, 0, 0, -1}}},
      {"straight turned",
       Inst("A", "conv", 600, 0, 90),
       {{600, 0, 90, 0, -1}, {200, 500, 0, 1, 0}, {200, 800, 0, 2, 1}, {200, 1100, 0, 3, 2}},
       {{600, 2000, 90, 0, -1}}},
      {"rotation rounds to a quarter turn",
       Inst("A", "conv", 0.0004, -0.0004, -46),
       {{0.0004, -0.0004, 270, 0, -1},
        {400, -500, 180, 1, 0},
        {400, -800, 180, 2, 1},
        {400, -1100, 180, 3, 2}},
       {{0, -2000, 270, 0, -1}}},
      {"mirrored",
       flipped,
       {{0, 0, 180, 0, -1},
        {-500, 400, 270, 1, 0},
        {-800, 400, 270, 2, 1},
        {-1100, 400, 270, 3, 2}},
       {{-2000, 0, 180, 0, -1}}},
      {"arc", Inst("C", "curve"), {{0, 0, 0, 0, -1}}, {{850, 850, 90, 0, -1}}},
      {"arc mirrored", arc_flip, {{0, 0, 0, 0, -1}}, {{850, -850, 270, 0, -1}}},
  };
  for (const Case& c : cases) {
    auto b = MustBuild(cat, Line({c.inst}));
    ExpectPorts(b->Comps[0].In, c.in, c.name + " in");
    ExpectPorts(b->Comps[0].Out, c.out, c.name + " out");
  }
  auto b = MustBuild(cat, Line({Inst("A", "conv")}));
  const Comp& a = b->Comps[0];
  // Entry ports have no element suffix; lane ports append "[Elem]", so In[3], element 2 of the
  // merge lane, reads astMergeDown[2].
  EXPECT_EQ(a.In[0].DownVar(), "stInDown");
  EXPECT_EQ(a.In[0].UpVar(), "stInUp");
  EXPECT_EQ(a.In[3].DownVar(), "astMergeDown[2]");
  EXPECT_EQ(a.In[3].UpVar(), "astMergeUp[2]");
  // The type text is "down|up"; here both structures are ST_Belt_V2.
  EXPECT_EQ(a.In[0].Type, "ST_Belt_V2|ST_Belt_V2");
  // Rot in the built instance is the normalised quarter turn.
  EXPECT_EQ(a.Inst.Rot, 0);
}

// A divert lane with repeated diverters and out-ports on it.
TEST(Ports, LaneOutPortsComeBeforeTheExit) {
  catalog::Catalog cat = Catalog([](Pkgs& p) {
    // Makes the side port an out-port on a divert lane pushed by repeated diverters. Down and up
    // are swapped so the port carries its down structure outwards.
    for (auto& port : p.at("Conv").Ports) {
      if (port.ID == "side") {
        port.Dir = "out";
        auto& ph = *p.at("Conv").Physical;
        ph.Lanes[0].Kind = "divert";
        ph.Lanes[0].Tol = norvpkg::N(20);
        ph.Lanes[0].DriveBy = "";
        ph.Diverters.push_back({"side", "abSide[k]", ph.Lanes[0].Repeat});
        std::swap(port.Down, port.Up);
      }
    }
    // The lane port now carries its down structure out.
    auto& ports = p.at("Conv").Ports;
    // Reorders the package's ports to side, out, in, so the test shows Out ordering comes from the
    // build, not from package order.
    std::rotate(ports.begin(), ports.begin() + 2, ports.end());  // side, in, out
    std::swap(ports[1], ports[2]);                               // side, out, in
  });
  auto b = MustBuild(cat, Line({Inst("A", "conv")}));
  const Comp& a = b->Comps[0];
  ASSERT_EQ(a.Model.Diverters.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    // Diverters refer to the lanes 1-based, and each lane records the diverter pushing onto it.
    EXPECT_EQ(a.Model.Diverters[static_cast<size_t>(k)].Lane, k + 1);
    EXPECT_EQ(a.Model.Lanes[static_cast<size_t>(k)].PushBy, "abSide[" + std::to_string(k) + "]");
    EXPECT_TRUE(a.Model.Lanes[static_cast<size_t>(k)].Divert);
    EXPECT_EQ(a.Model.Lanes[static_cast<size_t>(k)].Tol, 20);
  }
  // Three lane out-ports (elements 0..2) come first, and the exit is last with element -1.
  ASSERT_EQ(a.Out.size(), 4u);
  EXPECT_EQ(a.Out[0].Elem, 0);
  // The lane out-port heads 90, the reverse of the 270 the merge in-ports have.
  EXPECT_EQ(a.Out[0].H, 90);
  EXPECT_EQ(a.Out[3].Elem, -1);
}

TEST(Links, TouchingPortsLink) {
  catalog::Catalog cat = Catalog();
  struct Case {
    std::string name;
    std::vector<Instance> insts;
    std::vector<std::array<int, 4>> links;
  } cases[] = {
      {"in line", {Inst("A", "conv", 600, 0), Inst("B", "conv", 2600, 0)}, {{0, 0, 1, 0}}},
      {"4.9 mm off", {Inst("A", "conv"), Inst("B", "conv", 2000, 4.9)}, {{0, 0, 1, 0}}},
      {"5.1 mm off", {Inst("A", "conv"), Inst("B", "conv", 2000, 5.1)}, {}},
      {"facing another way", {Inst("A", "conv"), Inst("B", "conv", 2000, 0, 90)}, {}},
      {"the first in layout order takes it",
       {Inst("A", "conv"), Inst("B", "conv", 2000, 0), Inst("C", "conv", 2000, 0)},
       {{0, 0, 1, 0}}},
      {"turned", {Inst("A", "conv", 0, 0, 90), Inst("B", "curve", 0, 2000, 90)}, {{0, 0, 1, 0}}},
  };
  // Each link is given as From, FromPort, To, ToPort.
  for (const Case& c : cases) {
    auto b = MustBuild(cat, Line(c.insts));
    std::vector<std::array<int, 4>> got;
    // Lists the links in the order they were made, so the comparison also checks that order.
    for (const Link& l : b->Links) got.push_back({l.From, l.FromPort, l.To, l.ToPort});
    EXPECT_EQ(got, c.links) << c.name;
    // The catalog's ports all match by type, so none of these layouts records a mismatch.
    EXPECT_TRUE(b->Errors.empty()) << c.name;
    for (const Link& l : b->Links) {
      EXPECT_TRUE(
          b->Comps[static_cast<size_t>(l.From)].Out[static_cast<size_t>(l.FromPort)].Linked);
      EXPECT_TRUE(b->Comps[static_cast<size_t>(l.To)].In[static_cast<size_t>(l.ToPort)].Linked);
      // OutLink and InLink must return the stored link itself, not a copy.
      EXPECT_EQ(b->OutLink(l.From, l.FromPort), &l);
      EXPECT_EQ(b->InLink(l.To, l.ToPort), &l);
    }
    // Unlinked ports, and ports or components out of range, have none.
    for (int i = 0; i < static_cast<int>(b->Comps.size()); ++i) {
      const Comp& ci = b->Comps[static_cast<size_t>(i)];
      for (int j = 0; j < static_cast<int>(ci.Out.size()); ++j) {
        EXPECT_EQ(b->OutLink(i, j) != nullptr, ci.Out[static_cast<size_t>(j)].Linked) << c.name;
      }
      for (int j = 0; j < static_cast<int>(ci.In.size()); ++j) {
        EXPECT_EQ(b->InLink(i, j) != nullptr, ci.In[static_cast<size_t>(j)].Linked) << c.name;
      }
      // One past the last out-port and a negative in-port index give null rather than reading
      // outside the vectors.
      EXPECT_EQ(b->OutLink(i, static_cast<int>(ci.Out.size())), nullptr);
      EXPECT_EQ(b->InLink(i, -1), nullptr);
    }
    // A component index equal to the count, and a negative one for CommOf, also give null.
    EXPECT_EQ(b->OutLink(static_cast<int>(b->Comps.size()), 0), nullptr);
    EXPECT_EQ(b->CommOf(-1), nullptr);
  }
}

TEST(Links, MismatchedTypesAreReportedAndTheSearchGoesOn) {
  catalog::Catalog cat = Catalog([](Pkgs& p) {
    // A second port structure type, ST_Roll_V1, with one field of its own.
    Package roll = p.at("ST_Belt_V2");
    roll.Name = "ST_Roll_V1";
    roll.ID = "roll-v1";
    roll.Version = "1.0.0";
    roll.Control->Sources = std::vector<std::string>{"ST_Roll_V1.st"};
    roll.Files = std::map<std::string, std::string>{
        {"ST_Roll_V1.st", "TYPE ST_Roll_V1 :\nSTRUCT\n  bReady : BOOL;\nEND_STRUCT\nEND_TYPE\n"}};
    p.emplace("ST_Roll_V1", roll);
    Package& curve = p.at("Curve");
    curve.Requires = std::vector<norvpkg::Requirement>{{"ST_Roll_V1", "1.0.0"}};
    // Rewrites every mention of ST_Belt_V2 in the curve's source, so its ports carry ST_Roll_V1.
    std::string& src = curve.Files->at("FB_Curve.st");
    for (size_t at; (at = src.find("ST_Belt_V2")) != std::string::npos;) {
      src.replace(at, 10, "ST_Roll_V1");
    }
  });
  auto b = MustBuild(
      cat, Line({Inst("A", "conv"), Inst("B", "curve", 2000, 0), Inst("C", "conv", 2000, 0)}));
  ASSERT_EQ(b->Errors.size(), 1u);
  // The mismatch is recorded in Errors with both ports' down / up types, and the build goes on.
  EXPECT_EQ(b->Errors[0],
            "PORT_TYPE: A port 'out' (ST_Belt_V2 / ST_Belt_V2) cannot link to B port 'in' "
            "(ST_Roll_V1 / ST_Roll_V1)");
  ASSERT_EQ(b->Links.size(), 1u);
  // The search continues past B to C, which matches and takes the link.
  EXPECT_EQ(b->Links[0].To, 2);
  // Every component is still in the task order, linked or not.
  EXPECT_EQ(b->Order.size(), 3u);
}

TEST(Links, LinkMaskOfLaneElements) {
  // Feeders pointing down onto the merge lane elements 0 and 2 of A.
  auto b =
      MustBuild(Catalog(), Line({Inst("A", "conv", 600, 0), Inst("F0", "conv", 1100, 2400, 270),
                                 Inst("F2", "conv", 1700, 2400, 270)}));
  // The feeders' exits land on A's merge ports for elements 0 and 2; 5 is binary 101, with element
  // 1 unlinked.
  EXPECT_EQ(Param(b->Comps[0], "nMask").Value, 5);
  EXPECT_EQ(b->Links.size(), 2u);
  // F0 has no lane ports linked, so its own nMask stays 0.
  EXPECT_EQ(Param(b->Comps[1], "nMask").Value, 0);
}

// ---- task order ----

TEST(Order, CutsAndOrder) {
  catalog::Catalog cat = Catalog([](Pkgs& p) {
    // CurveCut marks its exit port (Ports[1]) cutFirst; CurveAcc is accumulating. Either makes the
    // ring cut at D's exit.
    AddCurve(p, "CurveCut", [](Package& c) { c.Ports[1].CutFirst = true; });
    AddCurve(p, "CurveAcc", [](Package& c) { c.Physical->Accumulating = true; });
  });
  // A ring of four quarter curves; the last one (D) is of type last.
  auto ring = [](const std::string& prefix, const std::string& last, double dx) {
    // Each curve's exit meets the next one's entry: A at the origin ends at (850, 850) heading 90,
    // where B starts, and so on back to A.
    return std::vector<Instance>{
        Inst(prefix + "A", "curve", dx, 0, 0), Inst(prefix + "B", "curve", dx + 850, 850, 90),
        Inst(prefix + "C", "curve", dx, 1700, 180), Inst(prefix + "D", last, dx - 850, 850, 270)};
  };
  auto two = ring("", "curve", 0);
  // A second ring 10000 mm to the right, with IDs prefixed "R", indices 4 to 7.
  for (Instance& i : ring("R", "curve", 10000)) two.push_back(i);
  auto reversed_chain =
      std::vector<Instance>{Inst("C", "conv", 4000), Inst("B", "conv", 2000), Inst("A", "conv")};
  struct Case {
    std::string name;
    std::vector<Instance> insts;
    std::vector<int> order;
    std::vector<std::string> cuts;
  } cases[] = {
      {"chain",
       {Inst("A", "conv"), Inst("B", "conv", 2000), Inst("C", "conv", 4000)},
       {2, 1, 0},
       {}},
      {"chain laid out backwards", reversed_chain, {0, 1, 2}, {}},
      {"ring", ring("", "curve", 0), {0, 3, 2, 1}, {"A:out->B"}},
      {"ring with a cutFirst exit", ring("", "curve-cut", 0), {3, 2, 1, 0}, {"D:out->A"}},
      {"ring with an accumulating buffer", ring("", "curve-acc", 0), {3, 2, 1, 0}, {"D:out->A"}},
      {"two rings", two, {0, 3, 2, 1, 4, 7, 6, 5}, {"A:out->B", "RA:out->RB"}},
      {"an unlinked component waits its turn",
       {Inst("A", "conv"), Inst("X", "conv", 0, 9000), Inst("B", "conv", 2000)},
       {2, 0, 1},
       {}},
  };
  for (const Case& c : cases) {
    auto b = MustBuild(cat, Line(c.insts));
    EXPECT_EQ(b->Order, c.order) << c.name;
    EXPECT_EQ(b->CutEdges, c.cuts) << c.name;
  }
}

TEST(Order, LongChainNeedsNoDeepRecursion) {
  std::vector<Instance> insts;
  // 3000 components linked in one chain. A recursive walk would need one frame per component.
  const int n = 3000;
  for (int i = 0; i < n; ++i) insts.push_back(Inst("C" + std::to_string(i), "conv", 2000.0 * i));
  auto b = MustBuild(Catalog(), Line(insts));
  ASSERT_EQ(b->Order.size(), static_cast<size_t>(n));
  // Downstream before upstream: the last conveyor comes first and the first comes last.
  EXPECT_EQ(b->Order.front(), n - 1);
  EXPECT_EQ(b->Order.back(), 0);
}

// ---- systems ----

TEST(Systems, CommLinksAndErrors) {
  catalog::Catalog cat = Catalog();
  auto line = [](std::vector<SystemInst> sys) {
    // Two belts and a door, far enough apart that nothing links.
    Layout l = Line({Inst("B1", "belt"), Inst("B2", "belt", 0, 5000), Inst("D1", "door", 0, 9000)});
    l.Systems = std::move(sys);
    return l;
  };
  // W1 serves B2 then B1, so slot 0 is component 1 and slot 1 is component 0.
  SystemInst w{"W1", "wcs", {{"destinations", Num(5)}}, {"B2", "B1"}};
  auto b = MustBuild(cat, line({w, SystemInst{"W2", "wcs", {}, {}}}));
  ASSERT_EQ(b->Systems.size(), 2u);
  ASSERT_EQ(b->Comm.size(), 2u);
  EXPECT_EQ(b->Comm[0].Sys, 0);
  EXPECT_EQ(b->Comm[0].Slot, 0);
  EXPECT_EQ(b->Comm[0].Comp, 1);
  EXPECT_EQ(b->Comm[0].Port->ID, "wcs");
  EXPECT_EQ(b->Comm[1].Slot, 1);
  EXPECT_EQ(b->Comm[1].Comp, 0);
  // CommOf finds the comm link by component, whatever slot it has in its system.
  EXPECT_EQ(b->CommOf(0), &b->Comm[1]);
  EXPECT_EQ(b->CommOf(2), nullptr);
  // The field "destinations" maps to the variable nDests and carries the given 5. W2 gets the
  // default 3 in its normalised map.
  EXPECT_EQ(b->Systems[0].XParams.at(0).Var, "nDests");
  EXPECT_EQ(b->Systems[0].XParams.at(0).Value, 5);
  EXPECT_EQ(b->Systems[0].Inst.Params.at("destinations"), Num(5));
  EXPECT_EQ(b->Systems[1].Inst.Params.at("destinations"), Num(3));
  EXPECT_EQ(b->Systems[1].Pkg->Pkg->Name, "WCS");

  struct Case {
    std::string name;
    std::vector<SystemInst> sys;
    std::string want;
  } cases[] = {
      {"empty id", {{"", "wcs", {}, {}}}, "system \"\": missing or duplicate id"},
      {"instance id", {{"D1", "wcs", {}, {}}}, "system \"D1\": missing or duplicate id"},
      {"repeated id",
       {{"W", "wcs", {}, {}}, {"W", "wcs", {}, {}}},
       "system \"W\": missing or duplicate id"},
      {"unknown type", {{"W", "nope", {}, {}}}, "system W: unknown system type \"nope\""},
      {"component type", {{"W", "belt", {}, {}}}, "system W: unknown system type \"belt\""},
      {"name instead of field",
       {{"W", "wcs", {{"nDests", Num(1)}}, {}}},
       "system W: unknown parameter \"nDests\""},
      {"capacity before ids",
       {{"W", "wcs", {}, {"x1", "x2", "x3", "x4", "x5"}}},
       "system W serves at most 4 components"},
      {"unknown instance",
       {{"W", "wcs", {}, {"B1", "X"}}},
       "system W: serves unknown instance \"X\""},
      {"twice in one", {{"W", "wcs", {}, {"B1", "B1"}}}, "system W: B1 is already served by W"},
      {"twice in two",
       {{"W", "wcs", {}, {"B1"}}, {"V", "wcs", {}, {"B1"}}},
       "system V: B1 is already served by W"},
      {"no comm port", {{"W", "wcs", {}, {"D1"}}}, "system W: D1 has no comm port \"wcs\""},
  };
  // Notes on the cases: an empty ID and an ID already taken by an instance give the same message
  // as a repeat. A component type is not a system type. Parameters are named by field, not by
  // variable. The serves count is checked before any served ID. A component served twice is
  // refused in one system or across two. D1 (a door) has no "wcs" comm port.
  for (const Case& c : cases) EXPECT_EQ(BuildError(cat, line(c.sys)), c.want) << c.name;
}

TEST(Systems, ShippedPackages) {
  // Builds against the shipped packages rather than the test catalog.
  auto cat = norvlib::ImportDirs(norvlib::kDefaultNonConveying);
  ASSERT_TRUE(cat) << cat.error().Message();
  Layout l = Line({Inst("DR1", "door")});
  l.Systems.push_back(SystemInst{"WCS1", "wcs", {}, {}});
  auto b = MustBuild(*cat, l);
  EXPECT_EQ(b->Load.Pkg->Pkg->Kind, "load");
  ASSERT_EQ(b->Systems.size(), 1u);
  // The system serves nothing, so there are no comm links, yet its external parameters are still
  // resolved.
  EXPECT_TRUE(b->Comm.empty());
  EXPECT_FALSE(b->Systems[0].XParams.empty());
  EXPECT_EQ(b->Order, std::vector<int>{0});
}

// ---- helpers ----

TEST(Geometry, Rounding) {
  struct Rot {
    int64_t in, want;
  } rots[] = {{0, 0},     {45, 90}, {44, 0},   {-45, 0},   {-46, 270},     {450, 90},
              {-90, 270}, {360, 0}, {-360, 0}, {135, 180}, {INT64_MAX, 0}, {INT64_MIN, 0}};
  for (const Rot& r : rots) {
    EXPECT_EQ(normRot(r.in), r.want) << r.in;
    EXPECT_GE(normRot(r.in), 0);
    EXPECT_LT(normRot(r.in), 360);
  }
  EXPECT_EQ(jsRound(2.5), 3);
  // Halves go up, so -2.5 rounds to -2.
  EXPECT_EQ(jsRound(-2.5), -2);
  // A tiny negative position rounds to +0, not -0.
  EXPECT_FALSE(std::signbit(r3(-0.0004)));
  EXPECT_EQ(r3(1.2345), 1.235);
  // 359.6 rounds to 360, which wraps to 0.
  EXPECT_EQ(roundHeading(359.6), 0);
  EXPECT_EQ(roundHeading(-90), 270);
  EXPECT_EQ(normDeg(-30), 330);
  // A 3-4-5 triangle.
  EXPECT_EQ(PortDistance(0, 0, 3, 4), 5);
}

}  // namespace
}  // namespace norv::layout
