/*
 * Tests the project record: strict decoding refusals and the size limit, and the package gathering
 * and requirement order of New. It also covers the load package carried by a line without loaders,
 * the errors of New, and the encode round trip through both format identifiers with a stable
 * checksum. Last, it covers Upgrade's choice between the project's own package versions and the
 * catalog's. Shipped loads the shipped catalog once for the whole file. LayoutOf records a failed
 * decode and goes on with an empty layout.
 */
#include "project/project.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "layout/build.h"
#include "norvlib/shipped.h"
#include "norvpkg/codec.h"
#include "project/upgrade.h"

namespace norv::project {
namespace {

const catalog::Catalog& Shipped() {
  static const catalog::Catalog cat = *norvlib::Shipped();
  return cat;
}

std::shared_ptr<layout::Layout> LayoutOf(std::string_view json) {
  auto l = layout::Decode(json);
  EXPECT_TRUE(l.has_value()) << l.error().Message();
  return std::make_shared<layout::Layout>(l.value_or(layout::Layout{}));
}

std::vector<std::string> Names(const Project& p) {
  std::vector<std::string> out;
  for (const auto& pkg : p.Packages) out.push_back(pkg->Name);
  return out;
}

constexpr std::string_view kSourceSink = R"({"instances": [
  {"id": "SRC1", "type": "source", "x": 0, "y": 0},
  {"id": "SNK1", "type": "sink", "x": 600, "y": 0}]})";

TEST(DecodeTest, Refusals) {
  // big is one byte over kMaxFileBytes and exact is exactly kMaxFileBytes long, both padded with
  // trailing spaces that count as white space, so exact reads and big is refused.
  std::string big = R"({"format": "norv-project/1"})";
  big.resize(kMaxFileBytes + 1, ' ');
  std::string exact = R"({"format": "norv-project/1", "name": "x"})";
  exact.resize(kMaxFileBytes, ' ');
  struct Case {
    std::string data, want;  // want empty: reads
  } cases[] = {
      {big, "project: file larger than 67108864 bytes"},
      {exact, ""},
      {R"({"format": "norv-project/1"} {})", "project: trailing data after the JSON value"},
      {"{\"format\": \"norv-project/1\"}\n  \n", ""},
      {R"({"format": "norv-project/2"})",
       R"(project format "norv-project/2", want "norv-project/1")"},
      {R"({"format": "norv-project/1", "packages": [null]})", "project: package 0 is null"},
      {R"({"format": "norv-project/1", "extra": 1})", "project: unknown field \"extra\""},
      {R"({"format": "norv-project/1", "layout": {"instances": [{"idd": "x"}]}})",
       "project: unknown field \"idd\""},
  };
  // The last two cases show unknown keys refused both at the top level and inside the nested
  // layout, with the same "project: " prefix.
  for (const Case& c : cases) {
    auto p = Decode(c.data);
    if (c.want.empty()) {
      EXPECT_TRUE(p.has_value()) << c.data.substr(0, 60) << ": " << p.error().Message();
      if (p) EXPECT_NE(p->Layout, nullptr);
    } else {
      ASSERT_FALSE(p.has_value()) << c.data.substr(0, 60);
      EXPECT_EQ(p.error().Message(), c.want);
    }
  }
}

TEST(NewTest, GathersPackagesRequirementsFirst) {
  auto p = New("demo", Shipped(), LayoutOf(kSourceSink));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->Format, "norv-project/1");
  EXPECT_EQ(p->Run.Seed, 1u);
  EXPECT_EQ(p->Run.Speed, 1);
  std::vector<std::string> names = Names(*p);
  // Only a source and a sink are placed, yet Box, ujo-std and ST_HandshakeDown_V3 must appear as
  // well, gathered beyond the two instances' own packages.
  for (const char* want : {"FB_Source", "FB_Sink", "Box", "ujo-std", "ST_HandshakeDown_V3"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  // Every package comes after the packages it requires.
  for (size_t i = 0; i < p->Packages.size(); i++) {
    if (!p->Packages[i]->Requires) continue;
    for (const auto& r : *p->Packages[i]->Requires) {
      // names is in Packages order, so an index found there below i means the requirement comes
      // earlier.
      auto at = std::find(names.begin(), names.end(), r.Name);
      ASSERT_NE(at, names.end()) << r.Name;
      EXPECT_LT(at - names.begin(), static_cast<ptrdiff_t>(i)) << r.Name;
    }
  }
  // The project's own catalog builds the line.
  auto cat = p->Catalog();
  ASSERT_TRUE(cat.has_value()) << cat.error().Message();
  EXPECT_TRUE(layout::Build(*cat, *p->Layout).has_value());
}

TEST(NewTest, LineWithoutLoaderCarriesTheLoadPackage) {
  // A line with no loader and no load overrides must still get Box from New's first-load-package
  // rule, so that the build on the project's own catalog succeeds.
  auto p = New("x", Shipped(), LayoutOf(R"({"instances": [
    {"id": "ST1", "type": "straight", "x": 0, "y": 0},
    {"id": "SNK1", "type": "sink", "x": 2000, "y": 0}]})"));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  std::vector<std::string> names = Names(*p);
  EXPECT_NE(std::find(names.begin(), names.end(), "Box"), names.end());
  auto cat = p->Catalog();
  ASSERT_TRUE(cat.has_value()) << cat.error().Message();
  auto b = layout::Build(*cat, *p->Layout);
  EXPECT_TRUE(b.has_value()) << b.error().Message();
}

TEST(NewTest, Errors) {
  struct Case {
    std::string_view layout, want;
  } cases[] = {
      {R"({"instances": [{"id": "A1", "type": "nope"}]})", "instance A1: unknown type nope"},
      {R"({"instances": [], "systems": [{"id": "W1", "type": "nope"}]})",
       "system W1: unknown type nope"},
      {R"({"instances": [], "loads": {"Crate": {"length": 1}}})", "package Crate is not installed"},
  };
  // The third case passes New's own checks and fails in the closure, because the load override
  // names a package the catalog lacks.
  for (const Case& c : cases) {
    auto p = New("x", Shipped(), LayoutOf(c.layout));
    ASSERT_FALSE(p.has_value()) << c.layout;
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

TEST(EncodeTest, RoundTripStableAndChecksummed) {
  auto p = New("demo <&>", Shipped(), LayoutOf(kSourceSink));
  ASSERT_TRUE(p.has_value());
  auto a = Encode(*p);
  auto b = Encode(*p);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->back(), '\n');
  EXPECT_NE(a->find("\"name\": \"demo \\u003c\\u0026\\u003e\""), std::string::npos);
  EXPECT_EQ(a->find('<'), std::string::npos);  // ST sources are escaped too
  auto sum = Checksum(*p);
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(sum->size(), 64u);

  // Read back (also from the older identifier): same bytes, same checksum.
  std::string old = *a;
  // 14 is the length of "norv-project/1". The older identifier must decode to the same bytes
  // because Decode rewrites Format.
  old.replace(old.find("norv-project/1"), 14, "ujo-project/1");
  for (const std::string& text : {*a, old}) {
    auto q = Decode(text);
    ASSERT_TRUE(q.has_value()) << q.error().Message();
    EXPECT_EQ(*Encode(*q), *a);
    EXPECT_EQ(*Checksum(*q), *sum);
  }
  // The checksum covers the run settings.
  p->Run.Seed = 2;
  // Changing only the seed changes the checksum, so the run settings are hashed.
  EXPECT_NE(*Checksum(*p), *sum);
}

// The shipped straight package with another version.
std::shared_ptr<const norvpkg::Package> StraightAt(const std::string& version) {
  auto pkg = std::make_shared<norvpkg::Package>(*Shipped().Get("FB_Straight")->Pkg);
  pkg->Version = version;
  // The checksum is cleared before it is computed again, so the new sum covers the changed version
  // and not the old checksum.
  pkg->Checksum.reset();
  pkg->Checksum = norvpkg::Checksum{"sha256", *norvpkg::ComputeChecksum(*pkg)};
  return pkg;
}

TEST(UpgradeTest, KeepsNewerOwnPackagesAndListsChanges) {
  auto base = New("demo", Shipped(), LayoutOf(R"({"instances": [
    {"id": "ST1", "type": "straight", "x": 0, "y": 0},
    {"id": "SNK1", "type": "sink", "x": 2000, "y": 0}]})"));
  ASSERT_TRUE(base.has_value());
  // Copies the base project, swaps FB_Straight for a copy at the given version, and may drop
  // FB_Sink. The seed is set to 9 so the cases can check that Upgrade keeps the run settings.
  auto replace = [&](const std::string& version, bool drop_sink) {
    Project p = *base;
    std::vector<std::shared_ptr<const norvpkg::Package>> pkgs;
    for (const auto& pkg : p.Packages) {
      if (pkg->Name == "FB_Straight") {
        pkgs.push_back(StraightAt(version));
      } else if (!(drop_sink && pkg->Name == "FB_Sink")) {
        pkgs.push_back(pkg);
      }
    }
    p.Packages = pkgs;
    p.Run.Seed = 9;
    return p;
  };
  struct Case {
    std::string version;
    bool drop_sink;
    std::string straight;  // version in the upgraded project
    std::vector<std::string> changes;
  } cases[] = {
      {"4.3.1", false, "4.3.1", {}},
      {"4.2.0", false, "4.3.0", {"FB_Straight 4.2.0 \u2192 4.3.0"}},
      {"4.x", false, "4.3.0", {"FB_Straight 4.x \u2192 4.3.0"}},
      {"4.3.0", true, "4.3.0", {"FB_Sink (new) \u2192 4.2.0"}},
  };
  // Against the shipped 4.3.0, the project's 4.3.1 is newer and kept, so nothing changes. 4.2.0 is
  // older and is replaced. 4.x does not parse and is replaced. A dropped sink comes back listed as
  // new at 4.2.0.
  for (const Case& c : cases) {
    Project p = replace(c.version, c.drop_sink);
    auto up = Upgrade(p, Shipped());
    ASSERT_TRUE(up.has_value()) << c.version << ": " << up.error().Message();
    EXPECT_EQ(up->Changes, c.changes) << c.version;
    for (const auto& pkg : up->Project.Packages) {
      if (pkg->Name == "FB_Straight") EXPECT_EQ(pkg->Version, c.straight) << c.version;
    }
    EXPECT_EQ(up->Project.Run.Seed, 9u);
    EXPECT_EQ(up->Project.Name, "demo");
  }
}

TEST(UpgradeTest, UnbuildableLayoutFails) {
  // An unknown parameter does not stop New. During Upgrade, the build either fails or lists layout
  // errors, and both messages start with "upgrade: ".
  auto p = New("demo", Shipped(), LayoutOf(R"({"instances": [
    {"id": "ST1", "type": "straight", "x": 0, "y": 0, "params": {"nosuch": 1}}]})"));
  ASSERT_TRUE(p.has_value());
  auto up = Upgrade(*p, Shipped());
  ASSERT_FALSE(up.has_value());
  EXPECT_TRUE(up.error().Message().starts_with("upgrade: ")) << up.error().Message();
}

}  // namespace
}  // namespace norv::project
