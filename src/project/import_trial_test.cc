/*
 * Tests Trial in four ways. A shipped component passes with the expected report line. A division
 * by zero injected into the straight's ST logic fails both a direct trial and a catalog import
 * that uses Trial. A library package's build error comes back word for word. Every component of
 * the two shipped profiles passes. WithStraight and FaultAtScan11 make the faulting package by
 * editing source text and checksumming it again.
 */
#include "project/import_trial.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "layout/build.h"
#include "norvlib/shipped.h"
#include "norvpkg/codec.h"

namespace norv::project {
namespace {

// The default profile's packages with the straight's control logic changed by edit (the
// checksum made anew).
std::vector<norvpkg::Package> WithStraight(const std::function<void(std::string&)>& edit) {
  auto batch = norvlib::ProfilePackages("default");
  EXPECT_TRUE(batch.has_value()) << batch.error().Message();
  for (norvpkg::Package& p : *batch) {
    if (p.Name != "FB_Straight") continue;
    edit(p.Files->at("FB_Straight.st"));
    // The old checksum is cleared first, so the new sum is computed over the package with no
    // checksum set, then stored.
    p.Checksum.reset();
    auto sum = norvpkg::ComputeChecksum(p);
    EXPECT_TRUE(sum.has_value());
    p.Checksum = norvpkg::Checksum{"sha256", *sum};
  }
  return std::move(*batch);
}

// Divides by zero in the eleventh scan.
void FaultAtScan11(std::string& st) {
  // The counter goes just before the line-reset marker, so it counts every scan. On scan 11,
  // nTrialScan is 11 > 10, and it is divided by nTrialScan - nTrialScan, which is 0.
  size_t at = st.find("(* 1. Line reset. *)");
  ASSERT_NE(at, std::string::npos);
  st.insert(at,
            "nTrialScan := nTrialScan + 1;\n"
            "IF nTrialScan > 10 THEN nTrialScan := nTrialScan / (nTrialScan - nTrialScan); "
            "END_IF;\n");
  // Adding 5 skips the five characters of "\nVAR\n", so the declaration becomes the first line of
  // the first VAR block.
  size_t var = st.find("\nVAR\n");
  ASSERT_NE(var, std::string::npos);
  st.insert(var + 5, "    nTrialScan : DINT;\n");
}

TEST(TrialTest, CleanComponentGivesTheReportLine) {
  auto cat = norvlib::Shipped();
  ASSERT_TRUE(cat.has_value()) << cat.error().Message();
  auto pkg = cat->Get("FB_Straight");
  ASSERT_NE(pkg, nullptr);
  auto r = Trial(*cat, pkg);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The pattern forbids a leading zero, as %x prints for a nonzero value, so a fingerprint of 0
  // would not match.
  EXPECT_TRUE(std::regex_match(
      *r,
      std::regex("FB_Straight " + pkg->Pkg->Version +
                 ": 250 scans alone, no fault, deterministic \\(fingerprint [1-9a-f][0-9a-f]*\\)")))
      << *r;
}

TEST(TrialTest, RuntimeFaultRefusesTheImport) {
  catalog::Catalog cat;
  auto installed = cat.Import(WithStraight(FaultAtScan11));
  ASSERT_TRUE(installed.has_value()) << installed.error().Message();
  auto pkg = cat.Get("FB_Straight");
  ASSERT_NE(pkg, nullptr);
  auto r = Trial(cat, pkg);
  ASSERT_FALSE(r.has_value());
  // The prefix comes from the simulator's error for scan 11 of instance T1, which Trial returns
  // unchanged.
  EXPECT_TRUE(r.error().Message().starts_with("scan 11, instance T1: FB_Straight: "))
      << r.error().Message();
  EXPECT_NE(r.error().Message().find("division by zero"), std::string::npos);

  // As the import's trial, the fault refuses the batch and nothing is installed.
  catalog::Catalog fresh;
  // Here Trial is the import's trial run. The batch is refused, so fresh ends up without
  // FB_Straight.
  auto imp = fresh.Import(WithStraight(FaultAtScan11), Trial);
  ASSERT_FALSE(imp.has_value());
  EXPECT_NE(imp.error().Message().find("trial run of FB_Straight"), std::string::npos)
      << imp.error().Message();
  EXPECT_EQ(fresh.Get("FB_Straight"), nullptr);
}

TEST(TrialTest, BuildFailureIsReturnedUnchanged) {
  // A library package has no component id: the one-instance layout cannot be built.
  auto cat = norvlib::Shipped();
  ASSERT_TRUE(cat.has_value());
  auto pkg = cat->Get("ujo-std");
  ASSERT_NE(pkg, nullptr);
  layout::Layout l;
  layout::Instance inst;
  inst.ID = "T1";
  inst.Type = pkg->Pkg->ID;
  l.Insts().push_back(inst);
  // The expected error comes from building the same one-instance layout that Trial builds, so the
  // comparison shows Trial adds no wrapping.
  auto want = layout::Build(*cat, l);
  ASSERT_FALSE(want.has_value());
  auto r = Trial(*cat, pkg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), want.error().Message());
}

// Every shipped component of both profiles runs alone, twice, with one fingerprint.
TEST(TrialTest, EveryShippedComponentPasses) {
  for (std::string_view profile : {"default", "1tk11"}) {
    auto cat = norvlib::ShippedProfile(profile);
    ASSERT_TRUE(cat.has_value()) << cat.error().Message();
    int components = 0;
    for (const std::string& name : cat->Names()) {
      auto pkg = cat->Get(name);
      if (pkg->Pkg->Kind != "component") continue;
      components++;
      auto r = Trial(*cat, pkg);
      EXPECT_TRUE(r.has_value()) << profile << " " << name << ": " << r.error().Message();
    }
    // Each profile must have exactly eight components, so a change in that count fails here.
    EXPECT_EQ(components, 8) << profile;
  }
}

}  // namespace
}  // namespace norv::project
