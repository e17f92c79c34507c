// Profiles, packing from the embedded tree, and the catalogs built from it.
#include "norvlib/shipped.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/filetree.h"
#include "norvlib/rig_testing.h"
#include "norvpkg/codec.h"
#include "norvpkg/pack.h"

namespace norv::norvlib {
namespace {

using testing::kClassicPart;
using testing::kDefaultPart;

// Copies the views into owned strings so a profile's list can be compared with a vector of
// expected names in one EXPECT_EQ.
std::vector<std::string> Strings(std::span<const std::string_view> v) {
  return {v.begin(), v.end()};
}

std::string Message(const base::Error& e) { return e.Message(); }

TEST(Profiles, MapIsCompleteAndOrdered) {
  // The default list is the three joined runs in order: eight base folders, eight conveying
  // folders and the two peripherals.
  const std::vector<std::string> want_default = {"ujo-std",
                                                 "handshake-down-v3",
                                                 "handshake-up-v3",
                                                 "common-in",
                                                 "common-out",
                                                 "wcs-request",
                                                 "wcs-order",
                                                 "box",
                                                 "straight",
                                                 "curve",
                                                 "buffer",
                                                 "source",
                                                 "workstation",
                                                 "sink",
                                                 "sorter",
                                                 "infeed",
                                                 "wcs",
                                                 "door"};
  // The classic list is its four base folders followed by the eight classic components, all under
  // "classic/".
  const std::vector<std::string> want_classic = {"ujo-std",
                                                 "handshake-down",
                                                 "handshake-up",
                                                 "box",
                                                 "classic/straight",
                                                 "classic/curve",
                                                 "classic/buffer",
                                                 "classic/source",
                                                 "classic/workstation",
                                                 "classic/sink",
                                                 "classic/sorter",
                                                 "classic/infeed"};
  auto d = ProfileDirs("default");
  ASSERT_TRUE(d) << Message(d.error());
  EXPECT_EQ(Strings(*d), want_default);
  auto c = ProfileDirs("1tk11");
  ASSERT_TRUE(c) << Message(c.error());
  EXPECT_EQ(Strings(*c), want_classic);
}

TEST(Profiles, UnknownNamesFail) {
  struct Case {
    std::string name, want;
  };
  // Matching is exact: case, a trailing space, the empty string and a near-synonym all fail. The
  // last case puts a quote and a newline in the name and expects them escaped inside the quotes by
  // the %q format.
  const Case cases[] = {
      {"Default", R"(unknown package profile "Default" (want "default" or "1tk11"))"},
      {"DEFAULT", R"(unknown package profile "DEFAULT" (want "default" or "1tk11"))"},
      {"1TK11", R"(unknown package profile "1TK11" (want "default" or "1tk11"))"},
      {"default ", R"(unknown package profile "default " (want "default" or "1tk11"))"},
      {"", R"(unknown package profile "" (want "default" or "1tk11"))"},
      {"classic", R"(unknown package profile "classic" (want "default" or "1tk11"))"},
      {"a\"b\n", R"(unknown package profile "a\"b\n" (want "default" or "1tk11"))"},
  };
  // Both entry points must fail with the same text, since each runs ProfileDirs before packing
  // anything.
  for (const Case& c : cases) {
    auto p = ProfilePackages(c.name);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(Message(p.error()), c.want);
    auto s = ShippedProfile(c.name);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(Message(s.error()), c.want);
  }
}

// The first directory of a profile that the library does not hold yet, or "".
std::string FirstMissing(std::string_view profile) {
  // Only the two known profile names are passed in this file, so value() is taken without a check.
  const auto dirs = ProfileDirs(profile).value();
  for (std::string_view dir : dirs) {
    // A directory counts as shipped when its manifest is in the embedded tree; walking in profile
    // order makes the first hit the directory PackDirs reaches first.
    if (!Library().Find(std::string(dir) + "/norv-package.json")) return std::string(dir);
  }
  return "";
}

// Until every component directory is shipped, a full profile fails with the packing error of
// its first missing directory, as Pack gives it.
TEST(Profiles, IncompleteProfileFailsAtItsFirstMissingDirectory) {
  int incomplete = 0;
  for (std::string_view profile : {"default", "1tk11"}) {
    const std::string missing = FirstMissing(profile);
    // An empty result means the profile is complete, so its failure checks are skipped and it is
    // not counted.
    if (missing.empty()) continue;
    ++incomplete;
    // Packing the missing directory alone gives the expected error, so the test never spells out
    // the text and holds whichever directory is first missing.
    auto want = norvpkg::Pack(Library(), missing);
    ASSERT_FALSE(want);
    auto p = ProfilePackages(profile);
    ASSERT_FALSE(p) << profile;
    EXPECT_EQ(Message(p.error()), Message(want.error()));
    // Pack's message begins with the directory's path, as the "open nosuch/norv-package.json" text
    // below shows, so the name followed by a slash must appear in it.
    EXPECT_TRUE(Message(p.error()).find(missing + "/") != std::string::npos) << Message(p.error());
    auto s = ShippedProfile(profile);
    ASSERT_FALSE(s) << profile;
    EXPECT_EQ(Message(s.error()), Message(want.error()));
    // Shipped is fixed to the default profile, so it is only checked there.
    if (profile == "default") {
      auto shipped = Shipped();
      ASSERT_FALSE(shipped);
      EXPECT_EQ(Message(shipped.error()), Message(want.error()));
    }
  }
  // Skipping when neither profile is incomplete reports that nothing was checked instead of
  // passing with zero assertions.
  if (incomplete == 0) GTEST_SKIP() << "both profiles are complete";
}

TEST(Profiles, FullCatalogs) {
  if (!FirstMissing("default").empty()) {
    GTEST_SKIP() << "the default components are not shipped yet (first missing: \""
                 << FirstMissing("default") << "\")";
  }
  auto d = Shipped();
  ASSERT_TRUE(d) << Message(d.error());
  // One package per folder of kDefaultDirs, 18 in all.
  EXPECT_EQ(d->Names().size(), 18u);
  auto pd = ShippedProfile("default");
  ASSERT_TRUE(pd) << Message(pd.error());
  // Names are package names, not folder names, and Names() gives them sorted by byte, which puts
  // the uppercase names before "ujo-std".
  const std::vector<std::string> want_default = {"Box",
                                                 "FB_Buffer",
                                                 "FB_Curve",
                                                 "FB_Infeed",
                                                 "FB_Sink",
                                                 "FB_Sorter",
                                                 "FB_Source",
                                                 "FB_Straight",
                                                 "FB_Workstation",
                                                 "FireDoor",
                                                 "ST_CommonIn_V1",
                                                 "ST_CommonOut_V1",
                                                 "ST_HandshakeDown_V3",
                                                 "ST_HandshakeUp_V3",
                                                 "ST_WcsOrder_V1",
                                                 "ST_WcsRequest_V1",
                                                 "WCS",
                                                 "ujo-std"};
  EXPECT_EQ(pd->Names(), want_default);
  for (const std::string& name : pd->Names()) {
    // Only the FB_ packages are required to carry a function block.
    if (name.starts_with("FB_")) {
      EXPECT_NE(pd->Get(name)->FB, nullptr) << name;
    }
  }

  // This skip comes after the default checks, so the default catalog is still verified when only
  // the classic components are absent.
  if (!FirstMissing("1tk11").empty()) {
    GTEST_SKIP() << "the classic components are not shipped yet (first missing: \""
                 << FirstMissing("1tk11") << "\")";
  }
  auto c = ShippedProfile("1tk11");
  ASSERT_TRUE(c) << Message(c.error());
  const std::vector<std::string> want = {"Box",
                                         "FB_Buffer",
                                         "FB_Curve",
                                         "FB_Infeed",
                                         "FB_Sink",
                                         "FB_Sorter",
                                         "FB_Source",
                                         "FB_Straight",
                                         "FB_Workstation",
                                         "ST_HandshakeDown_V2",
                                         "ST_HandshakeUp_V2",
                                         "ujo-std"};
  EXPECT_EQ(c->Names(), want);
  for (const std::string& name : want) {
    if (!name.starts_with("FB_")) continue;
    auto pkg = c->Get(name);
    ASSERT_NE(pkg, nullptr) << name;
    EXPECT_NE(pkg->FB, nullptr) << name;
    // Classic components have no external-logic block; their spawns and removals come from control
    // outputs such as bSpawnCmd and bRemove.
    EXPECT_EQ(pkg->XL, nullptr) << name;
    EXPECT_EQ(pkg->Pkg->Version, "1.0.1") << name;
  }

  // The default packages onto the classic catalog: ujo-std and Box stay, each classic
  // component is upgraded, the rest is installed and the V2 handshakes are gone.
  auto pkgs = ProfilePackages("default");
  ASSERT_TRUE(pkgs) << Message(pkgs.error());
  auto report = c->Import(std::move(*pkgs));
  ASSERT_TRUE(report) << Message(report.error());
  // The two shared packages stay as no-ops, each FB_ name exists in both profiles and is upgraded,
  // and the eight default-only packages (both V3 handshakes, common in and out, the two WCS
  // structures, WCS and FireDoor) are installs.
  for (const catalog::Entry& e : report->Entries) {
    std::string want_action(catalog::kInstall);
    if (e.Name == "ujo-std" || e.Name == "Box") {
      want_action = catalog::kNoop;
    } else if (e.Name.starts_with("FB_")) {
      want_action = catalog::kUpgrade;
    }
    EXPECT_EQ(e.Action, want_action) << e.Name;
  }
  // The upgraded classic catalog ends with exactly the default names, so the import itself removed
  // both V2 handshake packages.
  EXPECT_EQ(c->Names(), d->Names());

  // Both V3 handshakes (which hold every V2 member) onto the classic catalog rebind every
  // classic component, one MINOR bump per family, and they still compile.
  auto classic = ShippedProfile("1tk11");
  // A fresh classic catalog, so this import starts from the plain 1tk11 state and not from the one
  // just upgraded.
  ASSERT_TRUE(classic) << Message(classic.error());
  const std::string_view v3[] = {"handshake-down-v3", "handshake-up-v3"};
  auto ifaces = PackDirs(Library(), v3);
  ASSERT_TRUE(ifaces) << Message(ifaces.error());
  auto rebound = classic->Import(std::move(*ifaces));
  ASSERT_TRUE(rebound) << Message(rebound.error());
  EXPECT_EQ(classic->Get("ST_HandshakeDown_V2"), nullptr);
  EXPECT_EQ(classic->Get("ST_HandshakeUp_V2"), nullptr);
  int components = 0;
  for (const std::string& name : classic->Names()) {
    if (!name.starts_with("FB_")) continue;
    ++components;
    auto pkg = classic->Get(name);
    // Each of the two families bumps MINOR once: 1.0.1 becomes 1.1.0 and then 1.2.0, the patch
    // resetting with each bump.
    EXPECT_EQ(pkg->Pkg->Version, "1.2.0") << name;
    EXPECT_NE(pkg->FB, nullptr) << name;
    for (const norvpkg::Requirement& r :
         pkg->Pkg->Requires.value_or(std::vector<norvpkg::Requirement>{})) {
      EXPECT_FALSE(r.Name.ends_with("_V2")) << name << " still requires " << r.Name;
    }
  }
  // Eight is the length of kClassicConveying, so every classic component was rebound.
  EXPECT_EQ(components, 8);
}

// Every package of the library packs from the embedded tree, verifies its checksum, and the
// two partial profiles compile and install as one batch each.
TEST(Packing, PartialProfilesInstall) {
  // Each list is packed, checked and imported into an empty catalog; kClassicPart holds only the
  // classic base folders, so it installs before any classic component is shipped.
  for (std::span<const std::string_view> dirs : {std::span<const std::string_view>(kDefaultPart),
                                                 std::span<const std::string_view>(kClassicPart)}) {
    auto pkgs = PackDirs(Library(), dirs);
    ASSERT_TRUE(pkgs) << Message(pkgs.error());
    ASSERT_EQ(pkgs->size(), dirs.size());
    std::vector<std::string> names;
    for (const norvpkg::Package& p : *pkgs) {
      EXPECT_TRUE(norvpkg::VerifyChecksum(p)) << p.Name;
      // Beyond verifying, each package must carry a checksum made with sha256; another test checks
      // its hex length.
      ASSERT_TRUE(p.Checksum.has_value());
      EXPECT_EQ(p.Checksum->Alg, "sha256");
      names.push_back(p.Name);
    }
    catalog::Catalog c;
    auto report = c.Import(std::move(*pkgs));
    ASSERT_TRUE(report) << Message(report.error());
    // Into an empty catalog every entry must be a fresh install.
    for (const catalog::Entry& e : report->Entries) EXPECT_EQ(e.Action, catalog::kInstall);
    // Names() comes back sorted, so the packed names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(c.Names(), names);
  }
  auto c = ImportDirs(kClassicPart);
  ASSERT_TRUE(c) << Message(c.error());
  // The classic base alone gives exactly its four packages.
  const std::vector<std::string> want = {"Box", "ST_HandshakeDown_V2", "ST_HandshakeUp_V2",
                                         "ujo-std"};
  EXPECT_EQ(c->Names(), want);
}

TEST(Packing, UnknownDirectoryFailsWithItsPath) {
  const std::string_view dirs[] = {"ujo-std", "nosuch", "box"};
  auto p = PackDirs(Library(), dirs);
  ASSERT_FALSE(p);
  // "ujo-std" packs first, "nosuch" fails, and "box" after it is never reached.
  EXPECT_EQ(Message(p.error()), "open nosuch/norv-package.json: file does not exist");
  auto c = ImportDirs(dirs);
  ASSERT_FALSE(c);
  // ImportDirs fails while packing, before any catalog exists, so its error equals the PackDirs
  // error.
  EXPECT_EQ(Message(c.error()), Message(p.error()));
}

// The embedded tree holds the library folder byte for byte.
TEST(Packing, EmbeddedTreeIsTheSourceFolder) {
  base::DirTree disk(NORV_SOURCE_DIR "/norvlib/box");
  std::vector<std::string> on_disk;
  auto st = disk.Walk("", [&](const std::string& path, bool is_dir) -> base::Status {
    // Files with a dot-prefixed name at any depth are left out of the disk list, and the embedded
    // list must match what remains.
    if (!is_dir && path.find("/.") == std::string::npos && !path.starts_with(".")) {
      on_disk.push_back(path);
    }
    return {};
  });
  ASSERT_TRUE(st) << Message(st.error());
  std::vector<std::string> embedded;
  for (const base::EmbeddedFile& f : Library().Files()) {
    embedded.emplace_back(f.path);
    auto bytes = disk.Read(f.path);
    ASSERT_TRUE(bytes) << f.path;
    // Every embedded file must be byte-identical on disk; the list comparison below then catches
    // disk files that were not embedded.
    EXPECT_EQ(*bytes, f.data) << f.path;
  }
  std::sort(on_disk.begin(), on_disk.end());
  // Only on_disk is sorted, so this also requires Library().Files() to list its paths in sorted
  // order.
  EXPECT_EQ(embedded, on_disk);
}

// name -> checksum of a batch of packages.
std::map<std::string, std::string> Sums(const std::vector<norvpkg::Package>& pkgs) {
  std::map<std::string, std::string> out;
  // A package without a checksum maps to "", which differs from any 64-character value it is
  // compared with.
  for (const norvpkg::Package& p : pkgs) out[p.Name] = p.Checksum ? p.Checksum->Value : "";
  return out;
}

std::map<std::string, std::string> Sums(const catalog::Catalog& c) {
  // The same map taken from the packages a catalog holds.
  std::map<std::string, std::string> out;
  for (const auto& [name, pkg] : c.Packages()) {
    out[name] = pkg->Pkg->Checksum ? pkg->Pkg->Checksum->Value : "";
  }
  return out;
}

// Packing and importing give the same checksums on every run and on several threads at
// once, and the catalogs made in parallel run independently.
TEST(Packing, ChecksumsAreStableAcrossRunsAndThreads) {
  // The default folders plus both V2 handshake folders: 18 + 2 = 20, every package the library
  // ships.
  std::vector<std::string_view> all(std::begin(kDefaultPart), std::end(kDefaultPart));
  all.insert(all.end(), {"handshake-down", "handshake-up"});
  auto first = PackDirs(Library(), all);
  ASSERT_TRUE(first) << Message(first.error());
  const auto want = Sums(*first);
  // Equal sizes mean every folder gave a distinct package name, since the map would merge
  // duplicates.
  ASSERT_EQ(want.size(), all.size());
  // 64 hex characters are the 256 bits of a sha256 digest.
  for (const auto& [name, sum] : want) EXPECT_EQ(sum.size(), 64u) << name;
  auto again = PackDirs(Library(), all);
  ASSERT_TRUE(again);
  EXPECT_EQ(Sums(*again), want);
  for (size_t i = 0; i < first->size(); ++i) {
    // Besides the checksums, each package's canonical encoding must match byte for byte between
    // the two runs.
    EXPECT_EQ(norvpkg::Canonical((*first)[i]).value(), norvpkg::Canonical((*again)[i]).value());
  }

  constexpr int kThreads = 6;
  constexpr int kRounds = 3;
  struct Result {
    std::vector<std::map<std::string, std::string>> sums;
    std::vector<int64_t> draws;
    std::string error;
  };
  // Each thread writes only the slot of its own index, and the vector is sized before any thread
  // starts, so no slot moves while threads run.
  std::vector<Result> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Result& r = results[t];
      for (int round = 0; round < kRounds; ++round) {
        auto pkgs = PackDirs(Library(), all);
        auto d = ImportDirs(kDefaultPart);
        auto c = ImportDirs(kClassicPart);
        // The first failure is recorded and the thread stops; the main thread then asserts the
        // error is empty.
        if (!pkgs || !d || !c) {
          r.error = !pkgs ? Message(pkgs.error()) : !d ? Message(d.error()) : Message(c.error());
          return;
        }
        r.sums.push_back(Sums(*pkgs));
        auto both = Sums(*d);
        // The classic sums are written over the default ones; ujo-std and Box appear in both, so
        // the merged map can only equal want when both catalogs hold the same checksum for them,
        // and the V2 handshakes fill the two remaining keys.
        for (const auto& [name, sum] : Sums(*c)) both[name] = sum;
        r.sums.push_back(both);
        // Each catalog's blocks run on their own: draw from a generator seeded by round.
        const auto std_pkg = d->Get("ujo-std");
        const st::FBType* fb = std_pkg ? std_pkg->Unit->POU("FB_Rand32") : nullptr;
        if (fb == nullptr) {
          r.error = "no FB_Rand32";
          return;
        }
        st::Exec ex = st::NewExec();
        st::Instance inst = st::NewInstance(*fb);
        const st::Ref seed = fb->Lookup("bSeed").value(), value = fb->Lookup("nSeed").value(),
                      draw = fb->Lookup("bDraw").value(), out = fb->Lookup("nValue").value();
        // bDraw stays true for all 200 calls while bSeed is true on the first call only, loading
        // nSeed = round; the test expects the output after the 200th call to equal the 200th draw
        // of Mulberry32 seeded with round.
        inst.Mem.SetBool(draw, true);
        for (int i = 0; i < 200; ++i) {
          inst.Mem.SetBool(seed, i == 0);
          inst.Mem.SetInt(value, round);
          if (!inst.Call(ex)) {
            r.error = "call failed";
            return;
          }
        }
        r.draws.push_back(inst.Mem.Int(out));
      }
    });
  }
  for (std::thread& th : threads) th.join();

  std::vector<int64_t> want_draws;
  for (int round = 0; round < kRounds; ++round) {
    // The reference uses the same generator on uint32_t: 200 draws from seed round, keeping only
    // the last.
    testing::Mulberry32 g(static_cast<uint32_t>(round));
    uint32_t v = 0;
    for (int i = 0; i < 200; ++i) v = g.Next();
    want_draws.push_back(v);
  }
  for (int t = 0; t < kThreads; ++t) {
    const Result& r = results[t];
    ASSERT_EQ(r.error, "") << "thread " << t;
    // Two maps per round: the packed sums and the merged catalog sums.
    ASSERT_EQ(r.sums.size(), 2u * kRounds);
    for (const auto& s : r.sums) EXPECT_EQ(s, want) << "thread " << t;
    EXPECT_EQ(r.draws, want_draws) << "thread " << t;
  }
}

// The checksums of the shipped packages are frozen: a package's checksum covers every byte of
// its manifest and sources, and projects and fixtures keep the packages they were made with.
// A deliberate change of a shipped package needs a new version and a new entry here.
TEST(Packing, ShippedChecksumsAreFrozen) {
  // Keys are package names, one for each of the 20 packages packed below.
  const std::map<std::string, std::string> want = {
      {"ujo-std", "b62c0931639b919abc240fa7eae36e3b86ae20244b892867c94c7d0e7883940c"},
      {"ST_HandshakeDown_V3", "9591da2c3feb108d90499e4c57d3d042b80f67c0e53e38df83dc1494b6f9fd0c"},
      {"ST_HandshakeUp_V3", "de8df61261975db34d7bb57798cbaedf9c5fcfafc6ab2021782c0180b194291a"},
      {"ST_CommonIn_V1", "fe407a71c02eb8a602d4e72276f6a8b99307ade51857e1a6407a286ea5f68fcb"},
      {"ST_CommonOut_V1", "65c6fe4208157adfea00cd6b3a1df04a719cb610fea89f386daed14400e9688d"},
      {"ST_WcsRequest_V1", "be5a49671f6b72dc5fbff7515dd34b7031453cb237f3d0d5a906a668fac7051d"},
      {"ST_WcsOrder_V1", "973d03ee769d57af00fa957cfc9e3990b3be2a128c67fc9e11b66e3dcfc744ea"},
      {"Box", "6cd57e58bef7a8a83e1d8862bedbf46414619dcbc322b2fbd8fb6b4a26fc665f"},
      {"FB_Straight", "3ea502fabbfd1ffc761514a1743cc4b5f31ea0002f7b3d4f1abb3ae424691f6c"},
      {"FB_Curve", "ed9194ada99166398b52de262460ed14c88494dc4b507ff4c878a12ce84f8a42"},
      {"FB_Source", "7e313dc968471e54f63e49d77b091e6109d0d99ec5eb645045d8e795fe67a63d"},
      {"FB_Buffer", "ee22ad838e1c74e0414cf325458d7e892b4e3a279bf9fe36df3199752504998a"},
      {"FB_Workstation", "7f379c53b21ccb80bd673e07a399ca2e3ab7c93abbd9690db0d73d5ff868dddb"},
      {"FB_Sorter", "fbcfca893ebee73c289df8bbfac5f01d14db73313966ae35832a5d38f261c15b"},
      {"FB_Infeed", "2ba49561c2bda6055117db6d6950619735e62264a6b4b0011f3e4310b9fb9036"},
      {"FB_Sink", "6663bf15be32bb025519a5781004077254a3dc9cd003d72467880a844113697a"},
      {"WCS", "5614ba601adae6e31ec758f603fd2eb659a8f82384a106de083724f6002a98ab"},
      {"FireDoor", "e51f13da1e12ef8dc05043ac5fe86e483a5437eee63a50b43e6e73293e206c8d"},
      {"ST_HandshakeDown_V2", "f0d02ed33df94cbe1c52d8a9fc89c0459ac5310c68cd916eadcb1e0a71bec3c9"},
      {"ST_HandshakeUp_V2", "f4888ad2777015ac0d8d91152043fea685672c076f014a93c5318b58b790c2f7"},
  };
  std::vector<std::string_view> all(std::begin(kDefaultPart), std::end(kDefaultPart));
  all.insert(all.end(), {"handshake-down", "handshake-up"});
  auto pkgs = PackDirs(Library(), all);
  ASSERT_TRUE(pkgs) << Message(pkgs.error());
  for (const norvpkg::Package& p : *pkgs) {
    auto it = want.find(p.Name);
    const std::string got = p.Checksum ? p.Checksum->Value : "";
    // On a mismatch or a package absent from the map, the message prints a ready-to-paste entry
    // with the new checksum, and the version so it can be checked against a version bump.
    EXPECT_TRUE(it != want.end() && it->second == got)
        << p.Name << " " << p.Version << ": {\"" << p.Name << "\", \"" << got << "\"},";
  }
}

// Every build packs and checks its own packages, but the same sources compiled against the
// same units are one unit: both catalogs run the same function blocks and native code.
TEST(Catalogs, EveryBuildIsNewAndSharesItsUnits) {
  auto a = ImportDirs(kDefaultPart);
  auto b = ImportDirs(kDefaultPart);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->Names(), b->Names());
  int units = 0;
  for (const std::string& name : a->Names()) {
    const auto &pa = *a->Get(name), &pb = *b->Get(name);
    // Each build gives a new entry and a new package object, while the compiled unit,
    // external-logic unit and function block pointers must be the same objects.
    EXPECT_NE(&pa, &pb) << name;
    EXPECT_NE(pa.Pkg, pb.Pkg) << name;
    EXPECT_EQ(pa.Unit, pb.Unit) << name;
    EXPECT_EQ(pa.XUnit, pb.XUnit) << name;
    EXPECT_EQ(pa.FB, pb.FB) << name;
    // Counts the control and external-logic units of the build; the default profile has 21 of
    // them.
    units += (pa.Unit != nullptr) + (pa.XUnit != nullptr);
  }
  EXPECT_EQ(units, 21);

  // The profiles share the standard library (the same package), not the components.
  auto classic = ShippedProfile("1tk11");
  ASSERT_TRUE(classic) << Message(classic.error());
  EXPECT_EQ(classic->Get("ujo-std")->Unit, a->Get("ujo-std")->Unit);
  // The components of the two profiles have different sources, so their units differ even under
  // the same package name.
  EXPECT_NE(classic->Get("FB_Straight")->Unit, a->Get("FB_Straight")->Unit);
}

TEST(Catalogs, ReimportIsNoop) {
  auto c = ImportDirs(kDefaultPart);
  ASSERT_TRUE(c) << Message(c.error());
  auto pkgs = PackDirs(Library(), kDefaultPart);
  ASSERT_TRUE(pkgs);
  auto report = c->Import(std::move(*pkgs));
  ASSERT_TRUE(report) << Message(report.error());
  // One entry per packed folder; each is a no-op whose From equals its Version, meaning the
  // installed version was kept.
  ASSERT_EQ(report->Entries.size(), std::size(kDefaultPart));
  for (const catalog::Entry& e : report->Entries) {
    EXPECT_EQ(e.Action, catalog::kNoop) << e.Name;
    EXPECT_EQ(e.From, e.Version) << e.Name;
  }
}

// The default packages onto the classic ones: shared packages stay, the V3 handshakes
// replace the V2 ones, which nothing requires any more.
TEST(Catalogs, DefaultOntoClassic) {
  auto c = ImportDirs(kClassicPart);
  ASSERT_TRUE(c) << Message(c.error());
  auto pkgs = PackDirs(Library(), kDefaultPart);
  ASSERT_TRUE(pkgs);
  auto report = c->Import(std::move(*pkgs));
  ASSERT_TRUE(report) << Message(report.error());
  for (const catalog::Entry& e : report->Entries) {
    const bool shared = e.Name == "ujo-std" || e.Name == "Box";
    // The classic base holds no components, so the FB_ packages here are installs, unlike the
    // upgrades seen when the full classic profile is the target.
    EXPECT_EQ(e.Action, shared ? catalog::kNoop : catalog::kInstall) << e.Name;
  }
  auto d = ImportDirs(kDefaultPart);
  ASSERT_TRUE(d);
  EXPECT_EQ(c->Names(), d->Names());
  EXPECT_EQ(c->Get("ST_HandshakeDown_V2"), nullptr);
  EXPECT_EQ(c->Get("ST_HandshakeUp_V2"), nullptr);
}

// The V2 handshakes offered to a catalog with V3 are superseded and change nothing.
TEST(Catalogs, V2IsSupersededByV3) {
  auto c = ImportDirs(kDefaultPart);
  ASSERT_TRUE(c) << Message(c.error());
  const auto before = c->Names();
  const std::string_view v2[] = {"handshake-down", "handshake-up"};
  auto pkgs = PackDirs(Library(), v2);
  ASSERT_TRUE(pkgs);
  auto report = c->Import(std::move(*pkgs));
  ASSERT_TRUE(report) << Message(report.error());
  ASSERT_EQ(report->Entries.size(), 2u);
  std::map<std::string, std::string> from;
  for (const catalog::Entry& e : report->Entries) {
    // A superseded package changes nothing, and its From names the package that supersedes it.
    EXPECT_EQ(e.Action, catalog::kSuperseded) << e.Name;
    from[e.Name] = e.From;
  }
  EXPECT_EQ(from["ST_HandshakeDown_V2"], "ST_HandshakeDown_V3");
  EXPECT_EQ(from["ST_HandshakeUp_V2"], "ST_HandshakeUp_V3");
  EXPECT_EQ(c->Names(), before);
}

}  // namespace
}  // namespace norv::norvlib
