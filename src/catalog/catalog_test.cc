/*
 * Tests for the catalog's batch import and its queries, built on packages packed from a fixture
 * tree, optionally edited and resealed with a fresh checksum. Fixture, Changed, Lib and Belt
 * produce the packages. Installed gives a catalog holding all six fixtures, and Snap records its
 * names, versions and checksums so refused imports can be checked to change nothing. The tests
 * cover report order and JSON, refusal messages, version bumps, trial runs, interface families
 * (supersession, rebinding, breaking majors) and cycle detection. They also check that catalogs
 * built on separate threads agree, and cover ByID, Closure and Subset.
 */
#include "catalog/catalog.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/filetree.h"
#include "norvpkg/codec.h"
#include "norvpkg/pack.h"

namespace norv::catalog {
namespace {

using norvpkg::Package;
using PackageP = std::shared_ptr<const Package>;

// The fixture packages of the package model: a library (norv-util), an interface
// (ST_Belt_V2), a load (Tote), a component (FB_Belt), an animated object (FireDoor) and a
// system (WCS).
Package Fixture(const std::string& dir) {
  // The tree is rooted at the source directory given by the build. A pack failure is recorded as a
  // test failure, and an empty Package is returned so the calling test can go on.
  base::DirTree tree(NORV_SOURCE_DIR "/src/norvpkg/testdata/fixtures");
  auto p = norvpkg::Pack(tree, dir);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? *p : Package{};
}

// Recomputes the checksum after a change.
Package Seal(Package p) {
  // The checksum is cleared before it is computed, the same reset, compute, set order Rebind in
  // rules.cc follows.
  p.Checksum.reset();
  auto sum = norvpkg::ComputeChecksum(p);
  EXPECT_TRUE(sum);
  // If the computation failed, the expectation above has already failed the test.
  p.Checksum = norvpkg::Checksum{"sha256", sum ? *sum : ""};
  return p;
}

// A fixture changed by f and sealed again.
Package Changed(const std::string& dir, const std::function<void(Package&)>& f) {
  Package p = Fixture(dir);
  f(p);
  return Seal(std::move(p));
}

// Replaces only the first occurrence of from in the named file. Files->at throws if the file is
// absent. ASSERT_NE returns from Edit only, so the calling test keeps running with the file
// unchanged.
void Edit(Package& p, const std::string& file, const std::string& from, const std::string& to) {
  std::string& text = p.Files->at(file);
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// A small library with one source file per entry of files.
Package Lib(const std::string& name, const std::string& version,
            std::vector<norvpkg::Requirement> reqs, std::map<std::string, std::string> files) {
  // Every package built here is a library with the same ID "lib"; ByID never returns libraries, so
  // the shared ID does not collide there.
  Package p;
  p.Format = "norv-pkg/1";
  p.Kind = "library";
  p.Name = name;
  p.ID = "lib";
  p.Version = version;
  // With no requirements, Requires stays absent rather than empty. The params case in the refusal
  // table shows that absent and present-but-empty can count as different content.
  if (!reqs.empty()) p.Requires = std::move(reqs);
  p.Control = norvpkg::Control{};
  p.Control->Sources = std::vector<std::string>{};
  // Sources follow the map's key order, so they are listed alphabetically by file name.
  for (const auto& [f, text] : files) p.Control->Sources->push_back(f);
  p.Files = std::move(files);
  return Seal(std::move(p));
}

// An interface ST_Belt_V<major> with the given STRUCT members.
Package Belt(int major, const std::string& members) {
  // Starts from the belt2 fixture so every field not set below keeps its fixture value; version is
  // always major.0.0 and the one source file holds just the STRUCT.
  Package p = Fixture("belt2");
  std::string name = "ST_Belt_V" + std::to_string(major);
  p.Name = name;
  p.ID = "belt-v" + std::to_string(major);
  p.Version = std::to_string(major) + ".0.0";
  p.Control->Sources = std::vector<std::string>{name + ".st"};
  p.Files = std::map<std::string, std::string>{
      {name + ".st", "TYPE " + name + " :\nSTRUCT\n" + members + "END_STRUCT\nEND_TYPE\n"}};
  return Seal(std::move(p));
}
// A newer major built from these members plus extra fields imports as additive over the installed
// V2, as the family tests rely on.
const char* kBeltV2Members = "  bReady : BOOL;\n  nLoadId : DINT;\n";

std::vector<Package> AllFixtures() {
  std::vector<Package> out;
  // The order is not dependency order (belt comes before util), so Import has to order the batch
  // itself.
  for (const char* d : {"belt", "wcs", "door", "tote", "belt2", "util"}) out.push_back(Fixture(d));
  return out;
}

Catalog Installed() {
  Catalog c;
  auto r = c.Import(AllFixtures());
  EXPECT_TRUE(r) << r.error().Message();
  return c;
}

// What a refused import must leave as it was.
using Snapshot = std::vector<std::tuple<std::string, std::string, std::string>>;
// An absent checksum is recorded as an empty value, so a snapshot also catches a checksum being
// added or dropped.
Snapshot Snap(const Catalog& c) {
  Snapshot s;
  for (const std::string& n : c.Names()) {
    const Package& p = *c.Get(n)->Pkg;
    s.emplace_back(n, p.Version, p.Checksum ? p.Checksum->Value : "");
  }
  return s;
}

// Empty on success, so comparing against an expected error text also fails when an import that
// should be refused succeeds.
std::string Message(const base::Result<Report>& r) { return r ? "" : r.error().Message(); }

std::vector<std::string> Actions(const Report& r) {
  std::vector<std::string> out;
  for (const Entry& e : r.Entries) out.push_back(e.Name + " " + e.Action);
  return out;
}

// Entries come in dependency order with name order breaking ties: norv-util and the interface and
// load precede FB_Belt, which precedes WCS.
TEST(Import, FixturesInstallInBatchOrderWithTheReportAsJSON) {
  Catalog c;
  auto r = c.Import(AllFixtures());
  ASSERT_TRUE(r) << r.error().Message();
  // Sorted names, each after the batch packages it requires.
  EXPECT_EQ(Actions(*r),
            (std::vector<std::string>{"norv-util install", "ST_Belt_V2 install", "Tote install",
                                      "FB_Belt install", "FireDoor install", "WCS install"}));
  // Names sort bytewise, so the lowercase norv-util comes after every capitalised name.
  EXPECT_EQ(c.Names(), (std::vector<std::string>{"FB_Belt", "FireDoor", "ST_Belt_V2", "Tote", "WCS",
                                                 "norv-util"}));
  auto json = ReportJSON(*r);
  ASSERT_TRUE(json);
  // Fresh installs carry an empty From and Bump 0, and Trial is null because no trial function was
  // given.
  EXPECT_EQ(*json,
            R"({"Entries":[{"Name":"norv-util","Version":"1.0.0","From":"","Action":"install",)"
            R"("Bump":0},{"Name":"ST_Belt_V2","Version":"2.0.0","From":"","Action":"install",)"
            R"("Bump":0},{"Name":"Tote","Version":"1.0.0","From":"","Action":"install","Bump":0},)"
            R"({"Name":"FB_Belt","Version":"1.0.0","From":"","Action":"install","Bump":0},)"
            R"({"Name":"FireDoor","Version":"1.0.0","From":"","Action":"install","Bump":0},)"
            R"({"Name":"WCS","Version":"1.0.0","From":"","Action":"install","Bump":0}],)"
            R"("Trial":null})");
}

TEST(Import, EmptyBatchWritesNullLists) {
  Catalog c = Installed();
  Snapshot before = Snap(c);
  auto r = c.Import(std::vector<Package>{});
  ASSERT_TRUE(r) << r.error().Message();
  // An empty batch yields null lists rather than empty arrays in the JSON.
  EXPECT_EQ(*ReportJSON(*r), R"({"Entries":null,"Trial":null})");
  EXPECT_EQ(Snap(c), before);
}

// Re-importing identical content yields no-op entries whose From equals Version, never calls the
// trial and leaves the catalog untouched.
TEST(Import, ReimportIsANoop) {
  Catalog c = Installed();
  Snapshot before = Snap(c);
  int calls = 0;
  auto r = c.Import(AllFixtures(), [&](const Catalog&, const auto&) -> base::Result<std::string> {
    ++calls;
    return "ran";
  });
  ASSERT_TRUE(r) << r.error().Message();
  for (const Entry& e : r->Entries) {
    EXPECT_EQ(e.Action, kNoop) << e.Name;
    EXPECT_EQ(e.From, e.Version) << e.Name;
    EXPECT_EQ(e.Bump, norvpkg::Bump::kNone) << e.Name;
  }
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(r->Trial.empty());
  EXPECT_EQ(Snap(c), before);
}

// A belt whose control block has one more output.
Package BeltWithOutput(const std::string& version) {
  return Changed("belt", [&](Package& p) {
    p.Version = version;
    Edit(p, "FB_Belt.st", "VAR_OUTPUT\n", "VAR_OUTPUT\n  bExtra : BOOL;\n");
  });
}

// Each case runs on a fresh Installed catalog, checks the exact error text, then checks the
// snapshot is unchanged.
TEST(Import, RefusedBatchesLeaveTheCatalogAsItWas) {
  struct Case {
    const char* name;
    std::function<std::vector<Package>()> batch;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"checksum mismatch",
       [] {
         // The description changes after sealing, so the stored checksum no longer matches the
         // content.
         Package p = Fixture("belt");
         p.Description = "changed";
         return std::vector<Package>{p};
       },
       "FB_Belt: checksum mismatch (content changed after packing?)"},
      {"checksums are verified before the duplicate is reported",
       [] {
         // The second copy has no checksum; the expected message shows checksums are checked for
         // every package before duplicate names are looked at.
         Package bad = Fixture("util");
         bad.Checksum.reset();
         return std::vector<Package>{Fixture("util"), bad};
       },
       "norv-util: missing checksum"},
      {"identical copies are duplicates",
       [] {
         return std::vector<Package>{Fixture("util"), Fixture("util")};
       },
       "package norv-util appears twice in the batch"},
      {"cycle among batch packages",
       [] {
         // Though lib-b comes first in the batch, the cycle is reported from lib-a, the first name
         // in map order that CheckCycles starts from.
         return std::vector<Package>{
             Lib("lib-b", "1.0.0", {{"lib-a", "1.0.0"}}, {{"B.st", "TYPE E_B : (B1); END_TYPE\n"}}),
             Lib("lib-a", "1.0.0", {{"lib-b", "1.0.0"}},
                 {{"A.st", "TYPE E_A : (A1); END_TYPE\n"}})};
       },
       "dependency cycle: lib-a -> lib-b -> lib-a"},
      {"a package requiring itself",
       [] {
         return std::vector<Package>{Lib("lib-a", "1.0.0", {{"lib-a", "1.0.0"}},
                                         {{"A.st", "TYPE E_A : (A1); END_TYPE\n"}})};
       },
       "dependency cycle: lib-a -> lib-a"},
      {"requirement neither installed nor in the batch",
       [] {
         return std::vector<Package>{
             Lib("lib-a", "1.0.0", {{"nope", "1.2.0"}}, {{"A.st", "TYPE E_A : (A1); END_TYPE\n"}})};
       },
       "package lib-a requires nope 1.2.0, which is neither installed nor in the batch"},
      {"a binding problem in the last package of the batch",
       [] {
         // The door upgrade is valid; the belt's sensor is bound to a variable the block lacks,
         // and that error is still reported although it comes last.
         Package door = Changed("door", [](Package& p) { p.Version = "1.0.1"; });
         Package belt = Changed("belt", [](Package& p) {
           p.Version = "1.0.1";
           p.Physical->Sensors[0].Input = "bNope";
         });
         return std::vector<Package>{door, belt};
       },
       "package FB_Belt: sensor 0: FB_Belt has no variable bNope"},
      {"equal version with other content",
       [] {
         return std::vector<Package>{Changed("belt", [](Package& p) { p.Description = "x"; })};
       },
       "package FB_Belt: version 1.0.0 is not above the installed 1.0.0"},
      {"compile errors come before version errors",
       [] {
         // Version 0.9.0 alone would be refused as not above 1.0.0, but the compile error is
         // reported instead.
         return std::vector<Package>{Changed("belt", [](Package& p) {
           p.Version = "0.9.0";
           p.Physical->Sensors[0].Input = "bNope";
         })};
       },
       "package FB_Belt: sensor 0: FB_Belt has no variable bNope"},
      {"lower version",
       [] {
         return std::vector<Package>{Changed("belt", [](Package& p) { p.Version = "0.9.0"; })};
       },
       "package FB_Belt: version 0.9.0 is not above the installed 1.0.0"},
      {"a PATCH step for changes that need MINOR",
       [] { return std::vector<Package>{BeltWithOutput("1.0.1")}; },
       "package FB_Belt: 1.0.0 -> 1.0.1 is a PATCH bump, the changes need MINOR"},
      {"a PATCH step where the control params go from absent to empty",
       [] {
         // Params goes from absent to present-but-empty; even this counts as a change that needs
         // MINOR.
         return std::vector<Package>{Changed("util", [](Package& p) {
           p.Version = "1.0.1";
           p.Control->Params.set_present(true);
         })};
       },
       "package norv-util: 1.0.0 -> 1.0.1 is a PATCH bump, the changes need MINOR"},
      {"a new MAJOR of a library its dependents still require",
       [] {
         // Util 2.0.0 no longer satisfies FB_Belt's requirement of 1.0.0, which is what
         // CheckDependents refuses.
         return std::vector<Package>{Changed("util", [](Package& p) { p.Version = "2.0.0"; })};
       },
       "package FB_Belt requires norv-util 1.0.0, which the batch would leave unsatisfied"},
      {"one global name from different files",
       [] {
         // E_Mode.st here differs in text from norv-util's file of the same declared name;
         // CheckGlobalNames compares whole file texts.
         return std::vector<Package>{
             Lib("lib-b", "1.0.0", {},
                 {{"E_Mode.st", "TYPE E_Mode : (IDLE, RUN, FAULT := 11);\nEND_TYPE\n"}})};
       },
       "global name E_Mode is declared differently by lib-b and norv-util"},
      {"global names compare ignoring case",
       [] {
         // The lowercase e_mode still collides because CheckGlobalNames keys declarations by their
         // uppercased name.
         return std::vector<Package>{
             Lib("lib-b", "1.0.0", {},
                 {{"M.st", "TYPE e_mode : (IDLE, RUN, FAULT := 10);\nEND_TYPE\n"}})};
       },
       "global name E_Mode is declared differently by lib-b and norv-util"},
      {"an older interface major that the installed one does not cover",
       [] { return std::vector<Package>{Belt(1, "  bReady : BOOL;\n  nId : DINT;\n")}; },
       "interface ST_Belt_V1 is older than the installed ST_Belt_V2"},
      {"an interface major beyond any version number",
       [] {
         // The thirty-digit major in the name cannot match the package's 2.0.0, so the name check
         // refuses it.
         Package p = Belt(2, kBeltV2Members);
         p.Name = "ST_Belt_V123456789012345678901234567890";
         return std::vector<Package>{Seal(p)};
       },
       "package ST_Belt_V123456789012345678901234567890: interface "
       "ST_Belt_V123456789012345678901234567890 must have MAJOR version "
       "123456789012345678901234567890, got 2.0.0"},
      {"a breaking MAJOR with dependents outside the batch",
       [] { return std::vector<Package>{Belt(3, "  bReady : BOOL;\n  nLoadId : INT;\n")}; },
       "interface ST_Belt_V3 is a breaking MAJOR over ST_Belt_V2: dependents FB_Belt, WCS must "
       "be updated in the same batch"},
  };
  // Message and snapshot are both checked per case, so a refusal with the right text that still
  // changed the catalog also fails.
  for (const Case& tc : cases) {
    Catalog c = Installed();
    Snapshot before = Snap(c);
    auto r = c.Import(tc.batch());
    EXPECT_EQ(Message(r), tc.want) << tc.name;
    EXPECT_EQ(Snap(c), before) << tc.name;
  }
}

// The same E_Mode.st text coming from a second package is accepted, since CheckGlobalNames only
// refuses differing texts.
TEST(Import, IdenticalGlobalFilesMayComeFromSeveralPackages) {
  Catalog c = Installed();
  Package util = Fixture("util");
  auto r = c.Import(std::vector<Package>{
      Lib("lib-b", "1.0.0", {}, {{"E_Mode.st", util.Files->at("E_Mode.st")}})});
  EXPECT_TRUE(r) << r.error().Message();
}

// The added output needs MINOR and 1.1.0 is a MINOR step, so the entry records kMinor with From
// set to the installed version.
TEST(Import, UpgradeRecordsTheBumpTheChangesNeed) {
  Catalog c = Installed();
  auto r = c.Import(std::vector<Package>{BeltWithOutput("1.1.0")});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Entries.size(), 1u);
  const Entry& e = r->Entries[0];
  EXPECT_EQ(std::tie(e.Name, e.Version, e.From, e.Action),
            std::make_tuple(std::string("FB_Belt"), std::string("1.1.0"), std::string("1.0.0"),
                            std::string(kUpgrade)));
  EXPECT_EQ(e.Bump, norvpkg::Bump::kMinor);

  // A MAJOR step for changes that need only PATCH is accepted; the entry keeps PATCH.
  auto r2 = c.Import(std::vector<Package>{Changed("door", [](Package& p) {
    // Only the description changes, which needs PATCH; the larger MAJOR step is accepted and the
    // recorded bump is PATCH, shown as 1 in the JSON.
    p.Version = "2.0.0";
    p.Description = "A door";
  })});
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(r2->Entries[0].Bump, norvpkg::Bump::kPatch);
  EXPECT_EQ(*ReportJSON(*r2), R"({"Entries":[{"Name":"FireDoor","Version":"2.0.0","From":"1.0.0",)"
                              R"("Action":"upgrade","Bump":1}],"Trial":null})");
}

// Clone gives an independent catalog: importing into c leaves old's FB_Belt at 1.0.0, while
// untouched packages stay the same shared compiled object.
TEST(Import, CloneKeepsTheOldPackages) {
  Catalog c = Installed();
  Catalog old = c.Clone();
  ASSERT_TRUE(c.Import(std::vector<Package>{BeltWithOutput("1.1.0")}));
  EXPECT_EQ(old.Get("FB_Belt")->Pkg->Version, "1.0.0");
  EXPECT_EQ(c.Get("FB_Belt")->Pkg->Version, "1.1.0");
  EXPECT_EQ(old.Get("Tote"), c.Get("Tote"));  // shared, not copied
}

// The trial is called once per newly compiled component, gets the staging catalog and the compiled
// package, and its returned strings are collected in Report.Trial.
TEST(Import, TrialRunsOnlyForNewlyCompiledComponents) {
  struct Call {
    std::string name;
    std::string staged_belt;  // the belt version the staging catalog held
  };
  std::vector<Call> calls;
  Trial trial =
      [&](const Catalog& staging,
          const std::shared_ptr<const norvpkg::Compiled>& p) -> base::Result<std::string> {
    auto belt = staging.Get("FB_Belt");
    calls.push_back({p->Pkg->Name, belt ? belt->Pkg->Version : ""});
    return "ok " + p->Pkg->Name;
  };

  Catalog c;
  auto r = c.Import(AllFixtures(), trial);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "FB_Belt");
  EXPECT_EQ(r->Trial, std::vector<std::string>{"ok FB_Belt"});

  // Upgrades of a component, an animated object, a system and a library; a no-op load; a
  // superseded interface (after V3 arrives); a second new component.
  ASSERT_TRUE(
      c.Import(std::vector<Package>{Belt(3, std::string(kBeltV2Members) + "  bFull : BOOL;\n")}));
  // After V3 is installed, FB_Belt and WCS have been rebound to it at 1.1.0, so the upgrades below
  // are 1.2.0.
  calls.clear();
  // FB_Other is a copy of the belt with every FB_Belt and ST_Belt_V2 occurrence renamed;
  // requirement 1 is the belt interface.
  Package other = Changed("belt", [](Package& p) {
    p.Name = "FB_Other";
    p.ID = "other";
    (*p.Requires)[1] = {"ST_Belt_V3", "3.0.0"};
    p.Files = std::map<std::string, std::string>{
        {"FB_Other.st", [&] {
           std::string t = p.Files->at("FB_Belt.st");
           // 7 and 10 are the lengths of FB_Belt and ST_Belt_V2. The loops end because the
           // replacements do not contain the searched text.
           for (size_t at; (at = t.find("FB_Belt")) != std::string::npos;)
             t.replace(at, 7, "FB_Other");
           for (size_t at; (at = t.find("ST_Belt_V2")) != std::string::npos;)
             t.replace(at, 10, "ST_Belt_V3");
           return t;
         }()}};
    p.Control->Sources = std::vector<std::string>{"FB_Other.st"};
    p.Control->FB = "FB_Other";
  });
  // up changes the description so the content differs from the installed one, and retargets
  // requirements and type references from V2 to V3.
  auto up = [](const char* dir, const char* v) {
    return Changed(dir, [&](Package& p) {
      p.Version = v;
      p.Description += ".";
      if (p.Requires) {
        for (auto& req : *p.Requires) {
          if (req.Name == "ST_Belt_V2") req = {"ST_Belt_V3", "3.0.0"};
        }
      }
      if (p.Files) {
        for (auto& [f, t] : *p.Files) {
          // Only the ST_Belt_V2 forms followed by a semicolon or a newline are replaced; replacing
          // just 10 characters keeps that following character.
          for (size_t at; (at = t.find("ST_Belt_V2;")) != std::string::npos;)
            t.replace(at, 10, "ST_Belt_V3");
          for (size_t at; (at = t.find("ST_Belt_V2\n")) != std::string::npos;)
            t.replace(at, 10, "ST_Belt_V3");
        }
      }
    });
  };
  // The batch mixes upgrades, an unchanged load, the V2 interface (now superseded by the installed
  // V3) and a new component.
  auto r2 =
      c.Import(std::vector<Package>{up("wcs", "1.2.0"), up("door", "1.0.1"), up("util", "1.0.1"),
                                    Fixture("tote"), up("belt", "1.2.0"), Fixture("belt2"), other},
               trial);
  ASSERT_TRUE(r2) << r2.error().Message();
  // Entries follow dependency order with name order breaking ties; the superseded V2 is listed but
  // not installed.
  EXPECT_EQ(Actions(*r2),
            (std::vector<std::string>{"norv-util upgrade", "Tote no-op", "FB_Belt upgrade",
                                      "FB_Other install", "FireDoor upgrade",
                                      "ST_Belt_V2 superseded", "WCS upgrade"}));
  // Only the two components, FB_Belt (upgraded) and FB_Other (new), are tried; the door, system
  // and library upgrades are not.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "FB_Belt");
  EXPECT_EQ(calls[1].name, "FB_Other");
  // The trial sees the staging catalog with the whole batch in it.
  EXPECT_EQ(calls[0].staged_belt, "1.2.0");
  EXPECT_EQ(r2->Trial, (std::vector<std::string>{"ok FB_Belt", "ok FB_Other"}));
  // For a superseded entry, From holds the name of the superseding interface rather than a
  // version.
  EXPECT_EQ(r2->Entries[5].From, "ST_Belt_V3");
}

// FB_Belt is the only component among the fixtures, so its failed trial refuses the whole batch;
// the error wraps the trial's error as its cause.
TEST(Import, FailedTrialOfTheLastComponentInstallsNothing) {
  Catalog c;
  Snapshot before = Snap(c);
  Trial trial = [](const Catalog&,
                   const std::shared_ptr<const norvpkg::Compiled>& p) -> base::Result<std::string> {
    return base::Fail(base::Error("jammed after 3 s"));
  };
  auto r = c.Import(AllFixtures(), trial);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "trial run of FB_Belt failed: jammed after 3 s");
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->Message(), "jammed after 3 s");
  EXPECT_EQ(Snap(c), before);
  EXPECT_TRUE(c.Names().empty());
}

// Importing V3 alone, additive over V2, removes V2 and rebinds its dependents FB_Belt and WCS with
// a MINOR bump, a new checksum and a recompile.
TEST(Families, NewerInterfaceRebindsItsDependents) {
  Catalog c = Installed();
  auto old_belt = c.Get("FB_Belt");
  Package v3 = Belt(3, std::string(kBeltV2Members) + "  bFull : BOOL;\n");
  auto r = c.Import(std::vector<Package>{v3});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Actions(*r), std::vector<std::string>{"ST_Belt_V3 install"});
  EXPECT_EQ(c.Get("ST_Belt_V2"), nullptr);

  auto belt = c.Get("FB_Belt");
  ASSERT_NE(belt, nullptr);
  const Package& p = *belt->Pkg;
  EXPECT_EQ(p.Version, "1.1.0");
  EXPECT_EQ((*p.Requires)[1].Name, "ST_Belt_V3");
  EXPECT_EQ((*p.Requires)[1].Version, "3.0.0");
  EXPECT_NE(p.Checksum->Value, old_belt->Pkg->Checksum->Value);
  EXPECT_TRUE(norvpkg::VerifyChecksum(p));
  const std::string& src = p.Files->at("FB_Belt.st");
  EXPECT_NE(src.find("carries ST_Belt_V3 both ways"), std::string::npos) << src;
  // These two survive the rewrite because ReplaceWord only replaces occurrences bounded by
  // non-word characters.
  EXPECT_NE(src.find("ST_Belt_V20 and xST_Belt_V2 are"), std::string::npos) << src;
  EXPECT_NE(src.find("stInDown : ST_Belt_V3;"), std::string::npos) << src;
  // Recompiled against the new interface's own type.
  EXPECT_EQ(belt->FB->Var("stInDown")->Type, c.Get("ST_Belt_V3")->Iface);
  // The port type of "in" now names the V3 type.
  EXPECT_EQ(belt->PortTypes.at("in"), "ST_Belt_V3|ST_Belt_V3");
  EXPECT_EQ(c.Get("WCS")->Pkg->Version, "1.1.0");
  // The old package itself is untouched.
  EXPECT_EQ(old_belt->Pkg->Version, "1.0.0");

  // The older major now comes in superseded and is not installed.
  auto again = c.Import(std::vector<Package>{Fixture("belt2")});
  // belt2 is now older than the installed V3 and V3 is additive over it, so it comes in superseded
  // and is not installed.
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Entries[0].Action, kSuperseded);
  EXPECT_EQ(again->Entries[0].From, "ST_Belt_V3");
  EXPECT_EQ(c.Get("ST_Belt_V2"), nullptr);
}

// V3 changes nLoadId's type, which is not additive, but the batch also brings FB_Belt and WCS on
// V3, so V2 has no dependents left when CheckFamilies runs.
TEST(Families, BreakingMajorPassesWhenTheBatchUpdatesTheDependents) {
  Catalog c = Installed();
  // Applies the same V2-to-V3 rewrite as up in the trial test.
  auto retype = [](Package& p) {
    if (p.Requires) {
      for (auto& req : *p.Requires) {
        if (req.Name == "ST_Belt_V2") req = {"ST_Belt_V3", "3.0.0"};
      }
    }
    for (auto& [f, t] : *p.Files) {
      for (size_t at; (at = t.find("ST_Belt_V2;")) != std::string::npos;)
        t.replace(at, 10, "ST_Belt_V3");
      for (size_t at; (at = t.find("ST_Belt_V2\n")) != std::string::npos;)
        t.replace(at, 10, "ST_Belt_V3");
    }
  };
  Package belt = Changed("belt", [&](Package& p) {
    p.Version = "2.0.0";
    retype(p);
  });
  Package wcs = Changed("wcs", [&](Package& p) {
    p.Version = "2.0.0";
    retype(p);
  });
  auto r =
      c.Import(std::vector<Package>{Belt(3, "  bReady : BOOL;\n  nLoadId : LREAL;\n"), belt, wcs});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(c.Get("ST_Belt_V2"), nullptr);
  EXPECT_EQ(c.Get("FB_Belt")->Pkg->Version, "2.0.0");
  // Retyping the port variables changes the signature: the batch's own versions needed MAJOR.
  EXPECT_EQ(r->Entries[1].Bump, norvpkg::Bump::kMajor);
}

// A lone older major with no dependents is dropped once a newer major of the family is installed,
// even though nOther is not additive over V2.
TEST(Families, OlderMajorWithoutDependentsIsRemovedSilently) {
  Catalog c;
  ASSERT_TRUE(c.Import(std::vector<Package>{Fixture("belt2")}));
  auto r = c.Import(std::vector<Package>{Belt(3, "  nOther : INT;\n")});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(c.Names(), std::vector<std::string>{"ST_Belt_V3"});
  // Both majors in one batch: the older is installed, then removed by the family rule.
  Catalog d;
  // The batch order does not matter: V2 is installed with the batch, then CheckFamilies erases it.
  auto r2 = d.Import(std::vector<Package>{Belt(3, "  nOther : INT;\n"), Belt(2, kBeltV2Members)});
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(d.Names(), std::vector<std::string>{"ST_Belt_V3"});
}

TEST(Families, RebindFailuresAndNonInterfaceNames) {
  // A dependent at MINOR 999999 cannot take another MINOR: its recompile fails cleanly.
  Catalog c;
  ASSERT_TRUE(c.Import(
      std::vector<Package>{Fixture("util"), Fixture("belt2"), Fixture("tote"),
                           Changed("belt", [](Package& p) { p.Version = "1.999999.0"; })}));
  Snapshot before = Snap(c);
  auto r = c.Import(std::vector<Package>{Belt(3, std::string(kBeltV2Members))});
  ASSERT_FALSE(r);
  // Rebind prefixes the nested error with the dependent and the new interface name; the version
  // 1.1000000.0 is the MINOR bump of 1.999999.0.
  EXPECT_EQ(r.error().Message(),
            "rebinding FB_Belt to ST_Belt_V3: package FB_Belt: version \"1.1000000.0\" is not "
            "MAJOR.MINOR.PATCH");
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(Snap(c), before);

  // The rewrite is case-sensitive while ST is not: a reference in another case stays and
  // fails the recompile.
  Catalog e;
  ASSERT_TRUE(e.Import(std::vector<Package>{
      Fixture("util"), Fixture("belt2"), Fixture("tote"), Changed("belt", [](Package& p) {
        // Only the stOrder declaration is lowercased; after rebinding, the requirement names V3
        // and V2 is gone, so st_belt_v2 no longer resolves.
        Edit(p, "FB_Belt.st", "stOrder : ST_Belt_V2", "stOrder : st_belt_v2");
      })}));
  auto r3 = e.Import(std::vector<Package>{Belt(3, std::string(kBeltV2Members))});
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().Message(),
            "rebinding FB_Belt to ST_Belt_V3: package FB_Belt: FB_Belt/FB_Belt.st:10:13: unknown "
            "type st_belt_v2 (not declared in this package or a declared requirement)");

  // Libraries with family-like names take no part.
  Catalog d;
  // Names like ST_Tools_V2 only form a family when the kind is interface, so both libraries stay
  // installed.
  auto r2 = d.Import(std::vector<Package>{
      Lib("ST_Tools_V1", "1.0.0", {}, {{"T1.st", "TYPE E_T1 : (A); END_TYPE\n"}}),
      Lib("ST_Tools_V2", "1.0.0", {}, {{"T2.st", "TYPE E_T2 : (A); END_TYPE\n"}})});
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(d.Names(), (std::vector<std::string>{"ST_Tools_V1", "ST_Tools_V2"}));
}

// A superseded V2 in the batch is not installed, so a batch mate requiring it finds no such
// package.
TEST(Families, BatchMatesOfASupersededInterfaceFindNothing) {
  Catalog c = Installed();
  ASSERT_TRUE(c.Import(std::vector<Package>{Belt(3, std::string(kBeltV2Members))}));
  Package user = Lib("lib-user", "1.0.0", {{"ST_Belt_V2", "2.0.0"}},
                     {{"U.st", "TYPE ST_User : STRUCT s : ST_Belt_V2; END_STRUCT\nEND_TYPE\n"}});
  auto r = c.Import(std::vector<Package>{Fixture("belt2"), user});
  EXPECT_EQ(Message(r), "package lib-user: requirement ST_Belt_V2 2.0.0 is not available");
}

// The cycle is checked over installed and incoming packages together, so lib-b 1.1.0 requiring
// lib-a closes a loop with the installed lib-a.
TEST(Import, CycleFormedAcrossTwoImportsIsRefused) {
  Catalog c;
  ASSERT_TRUE(c.Import(std::vector<Package>{
      Lib("lib-b", "1.0.0", {}, {{"B.st", "TYPE E_B : (B1); END_TYPE\n"}}),
      Lib("lib-a", "1.0.0", {{"lib-b", "1.0.0"}}, {{"A.st", "TYPE E_A : (A1); END_TYPE\n"}})}));
  Snapshot before = Snap(c);
  auto r = c.Import(std::vector<Package>{
      Lib("lib-b", "1.1.0", {{"lib-a", "1.0.0"}}, {{"B.st", "TYPE E_B : (B1); END_TYPE\n"}})});
  EXPECT_EQ(Message(r), "dependency cycle: lib-a -> lib-b -> lib-a");
  EXPECT_EQ(Snap(c), before);
}

// Four threads import the same shared const packages into their own catalogs; each must get the
// same six names.
TEST(Catalog, CatalogsBuiltOnSeveralThreadsShareNothingMutable) {
  std::vector<Package> batch = AllFixtures();
  std::vector<std::shared_ptr<const Package>> shared;
  for (Package& p : batch) shared.push_back(std::make_shared<const Package>(std::move(p)));
  std::vector<std::vector<std::string>> names(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < names.size(); ++i) {
    threads.emplace_back([&, i] {
      Catalog c;
      auto r = c.Import(shared);
      if (r) names[i] = c.Names();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& n : names) EXPECT_EQ(n, names[0]);
  EXPECT_EQ(names[0].size(), 6u);
}

// ByID finds only placeable kinds (not libraries or interfaces) and matches the ID
// case-sensitively.
TEST(Catalog, ByIDAndClosure) {
  Catalog c = Installed();
  EXPECT_EQ(c.ByID("belt")->Pkg->Name, "FB_Belt");
  EXPECT_EQ(c.ByID("tote")->Pkg->Name, "Tote");
  EXPECT_EQ(c.ByID("wcs")->Pkg->Name, "WCS");
  EXPECT_EQ(c.ByID("util"), nullptr);     // a library
  EXPECT_EQ(c.ByID("belt-v2"), nullptr);  // an interface
  EXPECT_EQ(c.ByID("Belt"), nullptr);
  // Two placeable packages with one id: the first name wins.
  ASSERT_TRUE(c.Import(std::vector<Package>{Changed("door", [](Package& p) {
    p.Name = "AAA_Door";
    p.ID = "belt";
  })}));
  EXPECT_EQ(c.ByID("belt")->Pkg->Name, "AAA_Door");

  // Repeated names are allowed; the closure lists each package once, with requirements before
  // dependents.
  std::vector<std::string> names{"WCS", "FB_Belt", "WCS"};
  auto cl = c.Closure(names);
  ASSERT_TRUE(cl) << cl.error().Message();
  std::vector<std::string> got;
  for (const auto& p : *cl) got.push_back(p->Pkg->Name);
  EXPECT_EQ(got, (std::vector<std::string>{"norv-util", "ST_Belt_V2", "Tote", "FB_Belt", "WCS"}));

  std::vector<std::string> unknown{"FB_Belt", "Nope"};
  auto bad = c.Closure(unknown);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "package Nope is not installed");

  // A subset of a closure holds those packages themselves, compiled once, and nothing else.
  std::vector<std::string> closed(got.begin(), got.end());
  // The subset shares each compiled package with c, as the pointer comparison below checks, and
  // ByID works in it.
  auto sub = c.Subset(closed);
  ASSERT_TRUE(sub) << sub.error().Message();
  EXPECT_EQ(sub->Names(),
            (std::vector<std::string>{"FB_Belt", "ST_Belt_V2", "Tote", "WCS", "norv-util"}));
  for (const std::string& n : closed) EXPECT_EQ(sub->Get(n), c.Get(n)) << n;
  EXPECT_EQ(sub->ByID("belt")->Pkg->Name, "FB_Belt");
  auto missing = c.Subset(unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "package Nope is not installed");
}

}  // namespace
}  // namespace norv::catalog
