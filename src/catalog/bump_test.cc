/*
 * Tests RequiredBump by packing a fixture package, editing a copy and checking the bump computed
 * between the two compiled forms, plus direct checks of SignatureFacts and CompareFacts. Fixtures
 * are packed from the source tree's testdata, and their control sources are compiled with
 * st::Compile; component packages compile against util and belt2 units that are built once. Each
 * table case applies `both` to the installed package before copying it, so shared setup such as
 * extra types is not itself counted as a change, and then applies `next` to the copy only.
 */
#include "catalog/bump.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/filetree.h"
#include "norvpkg/pack.h"
#include "st/unit.h"

namespace norv::catalog {
namespace {

using norvpkg::Bump;
using norvpkg::Package;

// When packing fails, records a non-fatal failure with the pack error and returns an empty
// Package, so the remaining cases still run.
Package Fixture(const std::string& dir) {
  base::DirTree tree(NORV_SOURCE_DIR "/src/norvpkg/testdata/fixtures");
  auto p = norvpkg::Pack(tree, dir);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? *p : Package{};
}

// Expects a control block, a sources list and the files they name. Each source is labelled with
// the package name as a prefix, and on a compile error it records the failure and returns a null
// unit.
std::shared_ptr<const st::Unit> CompileControl(
    const Package& p, const std::vector<std::shared_ptr<const st::Unit>>& deps) {
  std::vector<st::Source> sources;
  for (const std::string& f : *p.Control->Sources)
    sources.push_back({p.Name + "/" + f, p.Files->at(f)});
  auto u = st::Compile(p.Name, sources, deps, p.Control->Builtins);
  EXPECT_TRUE(u) << u.error().Message();
  return u ? *u : nullptr;
}

// A compiled package for the comparison: the manifest and its control unit (the binding
// checks play no part in the bump).
norvpkg::Compiled Compiled(const Package& p) {
  // Static, so util and belt2 are packed and compiled once per test process and shared by every
  // case; they are compiled without dependencies of their own.
  static const auto deps = [] {
    return std::vector<std::shared_ptr<const st::Unit>>{CompileControl(Fixture("util"), {}),
                                                        CompileControl(Fixture("belt2"), {})};
  }();
  norvpkg::Compiled c;
  c.Pkg = std::make_shared<const Package>(p);
  // Only components get the dependency units. A package without a control block keeps a null Unit,
  // and so has no signature facts.
  if (p.Control) c.Unit = CompileControl(p, p.Kind == "component" ? deps : decltype(deps){});
  return c;
}

// Edits the first control source only, replacing the first occurrence of from. The ASSERT returns
// from this helper alone, recording the failure, and the case still runs.
void Edit(Package& p, const std::string& from, const std::string& to) {
  std::string& text = p.Files->at(p.Control->Sources->front());
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// want is compared with the bump from the package after both to the same package after both and
// next.
struct Case {
  const char* name;
  const char* dir;
  std::function<void(Package&)> both;  // applied to the installed and the new package
  std::function<void(Package&)> next;  // applied to the new package only
  Bump want;
};

TEST(RequiredBump, WhatTheChangesNeed) {
  // Adds an enum, a struct and a function with an input and a result, so the enum, field and
  // result-type cases have facts to change.
  auto own_types = [](Package& p) {
    p.Files->at("FB_Belt.st") +=
        "TYPE E_Own : (A, B := 5);\nEND_TYPE\nTYPE ST_Own : STRUCT bA : BOOL; nB : DINT; "
        "END_STRUCT\nEND_TYPE\nFUNCTION F_Own : INT\nVAR_INPUT x : INT; END_VAR\nF_Own := x;\n"
        "END_FUNCTION\n";
  };
  // Applied through both, so the installed package already has the fact "lane side" = "merge
  // bMotor"; changing the lane's DriveBy to bSpawn then changes that value and needs MAJOR.
  auto lane = [](Package& p) {
    norvpkg::Lane l;
    l.ID = "side";
    l.Kind = "merge";
    l.DriveBy = "bMotor";
    p.Physical->Lanes.push_back(l);
  };
  // Gives both versions an external block with its own source file, so the cases below change only
  // its params or its text.
  auto external = [](Package& p) {
    p.External =
        norvpkg::External{std::vector<std::string>{"XL_Belt.st"}, "XL_Belt", {}, std::nullopt};
    (*p.Files)["XL_Belt.st"] = "FUNCTION_BLOCK XL_Belt\nEND_FUNCTION_BLOCK\n";
  };
  // The version and id are not compared, hence kNone. Built-ins change the compiled unit: adding
  // TOF adds POU facts (MINOR), and clearing them drops facts such as "pou TON.PT" (MAJOR).
  const std::vector<Case> cases = {
      {"identical content, other version", "belt", nullptr, [](Package& p) { p.Version = "7.0.0"; },
       Bump::kNone},
      {"a comment", "belt", nullptr, [](Package& p) { Edit(p, "(* Moves", "(* Carries"); },
       Bump::kPatch},
      {"a new output", "belt", nullptr,
       [](Package& p) { Edit(p, "VAR_OUTPUT\n", "VAR_OUTPUT\n  bNew : BOOL;\n"); }, Bump::kMinor},
      {"a removed output", "belt", nullptr, [](Package& p) { Edit(p, "  bAlarm : BOOL;\n", ""); },
       Bump::kMajor},
      {"an output retyped", "belt", nullptr,
       [](Package& p) { Edit(p, "bAlarm : BOOL", "bAlarm : INT"); }, Bump::kMajor},
      {"an input moved to the outputs", "belt", nullptr,
       [](Package& p) {
         // The rSpeed fact keeps its key, but its section number goes from the input to the output
         // value, so this is MAJOR and not a removal plus an addition.
         Edit(p, "  rSpeed : REAL;\n", "");
         Edit(p, "VAR_OUTPUT\n", "VAR_OUTPUT\n  rSpeed : REAL;\n");
       },
       Bump::kMajor},
      {"a variable renamed in letter case", "belt", nullptr,
       [](Package& p) { Edit(p, "bAlarm : BOOL", "BALARM : BOOL"); }, Bump::kMajor},
      {"a local variable", "belt", nullptr,
       [](Package& p) {
         // A VAR section is neither input nor output, so the signature facts are unchanged and
         // only the source text differs.
         Edit(p, "END_VAR\nbMotor", "END_VAR\nVAR\n  nLocal : DINT;\nEND_VAR\nbMotor");
       },
       Bump::kPatch},
      {"a new enumerator", "belt", own_types, [](Package& p) { Edit(p, "B := 5", "B := 5, C"); },
       Bump::kMajor},
      {"an enumerator's value", "belt", own_types, [](Package& p) { Edit(p, "B := 5", "B := 6"); },
       Bump::kMajor},
      {"a new structure field", "belt", own_types,
       [](Package& p) { Edit(p, "nB : DINT;", "nB : DINT; nC : DINT;"); }, Bump::kMajor},
      {"a function's result type", "belt", own_types,
       [](Package& p) { Edit(p, "F_Own : INT", "F_Own : DINT"); }, Bump::kMajor},
      {"a new function", "belt", nullptr,
       [](Package& p) {
         // Adds the kind and result facts of F_New without touching any old key, hence MINOR.
         p.Files->at("FB_Belt.st") += "FUNCTION F_New : BOOL\nF_New := TRUE;\nEND_FUNCTION\n";
       },
       Bump::kMinor},
      {"a sensor's kind", "belt", nullptr,
       [](Package& p) { p.Physical->Sensors[0].Kind = "idScanner"; }, Bump::kMajor},
      {"a port's down variable", "belt", nullptr, [](Package& p) { p.Ports[0].Down = "stOrder"; },
       Bump::kMajor},
      {"a port's cutFirst flag", "belt", nullptr, [](Package& p) { p.Ports[1].CutFirst = true; },
       Bump::kMinor},
      {"a lane's driveBy", "belt", lane,
       [](Package& p) { p.Physical->Lanes[0].DriveBy = "bSpawn"; }, Bump::kMajor},
      {"a new sensor", "belt", nullptr,
       [](Package& p) {
         // Adds the key "sensor bNew". The Physical block also differs, but that only reaches
         // MINOR as well.
         p.Physical->Sensors.push_back(norvpkg::Sensor{"photoEye", {}, {}, "", "bNew", {}});
       },
       Bump::kMinor},
      {"a control parameter's default, min and label", "belt", nullptr,
       [](Package& p) {
         // Default, min and label are not facts (only Source is), so only the control params block
         // differs and the bump is MINOR.
         p.Control->Params[1].Default = norvpkg::Value{6, false};
         p.Control->Params[1].Min = 1;
         p.Control->Params[1].Label = "Jam time";
       },
       Bump::kMinor},
      {"a control parameter's source", "belt", nullptr,
       [](Package& p) { p.Control->Params[1].Source = "field:jam"; }, Bump::kMajor},
      {"a physical parameter's default", "belt", nullptr,
       [](Package& p) { (*p.Physical->Params)[1].Default = 600; }, Bump::kMinor},
      {"a requirement's least version", "belt", nullptr,
       [](Package& p) { (*p.Requires)[2].Version = "1.1.0"; }, Bump::kMinor},
      {"requires absent, then empty", "util", nullptr,
       [](Package& p) { p.Requires = std::vector<norvpkg::Requirement>{}; }, Bump::kMinor},
      {"a common block where there was neither common nor comm", "belt",
       [](Package& p) { p.Comm.clear(); },
       [](Package& p) {
         // The old package has neither common nor comm (both cleared comm), so the changed block
         // needs only MINOR.
         p.Common = norvpkg::Common{"stIn", "stOut"};
       },
       Bump::kMinor},
      {"a changed common block", "belt",
       [](Package& p) {
         // Setting common in both means the old package has one, so any later change to it needs
         // MAJOR.
         p.Common = norvpkg::Common{"stIn", "stOut"};
       },
       [](Package& p) { p.Common->In = "stCommon"; }, Bump::kMajor},
      {"a comm port added where comm ports exist", "belt", nullptr,
       [](Package& p) {
         // The fixture already has comm ports, so adding one needs MAJOR even though nothing is
         // removed.
         p.Comm.push_back({"wcs2", "stReq", "stOrder"});
       },
       Bump::kMajor},
      {"the external block", "belt", external,
       [](Package& p) {
         // Only the External block differs, which raises to MINOR. The next case changes just the
         // external file's text, which is compared only as Files and gives PATCH.
         p.External->Params.push_back(norvpkg::Param{"nX", "", "field:x", {}, {}, {}, 0, ""});
       },
       Bump::kMinor},
      {"an external source text", "belt", external,
       [](Package& p) { p.Files->at("XL_Belt.st") += "(* note *)\n"; }, Bump::kPatch},
      {"the palette colour", "belt", nullptr, [](Package& p) { p.Palette->Color = "#102030"; },
       Bump::kPatch},
      {"the description", "belt", nullptr, [](Package& p) { p.Description = "Belt"; },
       Bump::kPatch},
      {"the monitor", "belt", nullptr, [](Package& p) { p.Monitor->KPIs[0].Agg = "max"; },
       Bump::kPatch},
      {"a shape", "belt", nullptr, [](Package& p) { (*p.Shapes->Shapes3D)[0].Color = "#000000"; },
       Bump::kPatch},
      {"an added built-in", "util", nullptr,
       [](Package& p) { p.Control->Builtins.push_back("TOF"); }, Bump::kMinor},
      {"a removed built-in", "util", nullptr, [](Package& p) { p.Control->Builtins.clear(); },
       Bump::kMajor},
      // An absent list and an empty one differ where lists are compared as a whole.
      {"control params from absent to empty", "util", nullptr,
       [](Package& p) { p.Control->Params.set_present(true); }, Bump::kMinor},
      {"ports from absent to empty", "util", nullptr, [](Package& p) { p.Ports.set_present(true); },
       Bump::kMinor},
      {"comm from absent to empty", "util", nullptr, [](Package& p) { p.Comm.set_present(true); },
       Bump::kMinor},
      // id, kind and control.fb are not compared: a changed id needs no bump.
      {"the id", "belt", nullptr, [](Package& p) { p.ID = "belt2"; }, Bump::kNone},
  };
  // Each case starts from a fresh fixture and compiles both packages anew, so edits never leak
  // between cases.
  for (const Case& c : cases) {
    Package old_p = Fixture(c.dir);
    if (c.both) c.both(old_p);
    Package new_p = old_p;
    c.next(new_p);
    EXPECT_EQ(RequiredBump(Compiled(old_p), Compiled(new_p)), c.want) << c.name;
  }
}

// Section numbers show inputs as 0 and outputs as 1, and FB_Latch's kind as 0. TON appears because
// util lists it as a built-in.
TEST(RequiredBump, SignatureFacts) {
  Package p = Fixture("util");
  Facts f = SignatureFacts(Compiled(p));
  EXPECT_EQ(f.at("type E_Mode"), "E_Mode IDLE=0 RUN=1 FAULT=10");
  EXPECT_EQ(f.at("pou FB_Latch"), "0");
  EXPECT_EQ(f.at("pou FB_Latch.bSet"), "0 BOOL");
  EXPECT_EQ(f.at("pou FB_Latch.bQ"), "1 BOOL");
  EXPECT_EQ(f.at("pou TON.PT"), "0 TIME");
  EXPECT_EQ(f.at("pou TON.Q"), "1 BOOL");
  Package s = Fixture("belt2");
  // An exact map: belt2 yields a single type fact and no POU facts.
  EXPECT_EQ(SignatureFacts(Compiled(s)),
            (Facts{{"type ST_Belt_V2", "ST_Belt_V2 bReady:BOOL nLoadId:DINT"}}));
}

TEST(RequiredBump, CompareFacts) {
  Facts a{{"x", "1"}, {"y", "2"}};
  EXPECT_EQ(CompareFacts(a, a), Bump::kNone);
  EXPECT_EQ(CompareFacts(a, Facts{{"x", "1"}, {"y", "2"}, {"z", "3"}}), Bump::kMinor);
  // Changing y is MAJOR even though z was also added; the next check drops y while adding z,
  // keeping the size equal, and is also MAJOR.
  EXPECT_EQ(CompareFacts(a, Facts{{"x", "1"}, {"y", "3"}, {"z", "3"}}), Bump::kMajor);
  EXPECT_EQ(CompareFacts(a, Facts{{"x", "1"}, {"z", "3"}}), Bump::kMajor);
}

}  // namespace
}  // namespace norv::catalog
