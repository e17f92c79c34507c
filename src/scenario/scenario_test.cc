/*
 * Tests the scenario helpers and the runner against the shipped catalog. Layouts come from inline
 * JSON through LayoutOf and become simulators through SimOf. The ApplySet, ApplySeed and
 * HashLayout tests edit layouts, and the ScanCount cases pin its rounding and refusals. The runner
 * tests check a flowing three-component line, a jammed two-component one, the encoded result text
 * and EncodeResult's KPI errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/files.h"
#include "layout/build.h"
#include "norvlib/shipped.h"
#include "scenario/apply.h"
#include "scenario/result.h"
#include "scenario/runner.h"
#include "sim/sim.h"

namespace norv::scenario {
namespace {

const catalog::Catalog& Shipped() {
  static const catalog::Catalog cat = *norvlib::Shipped();
  return cat;
}

// A decode failure is reported as a test failure and yields an empty layout, so the test goes on
// rather than crashing.
layout::Layout LayoutOf(std::string_view json) {
  auto l = layout::Decode(json);
  EXPECT_TRUE(l.has_value()) << l.error().Message();
  return l.value_or(layout::Layout{});
}

TEST(ApplySetTest, SetsEveryMatchAndNamesTheIDs) {
  layout::Layout l = LayoutOf(R"({"instances": [
    {"id": "ST1", "type": "straight"}, {"id": "B2", "type": "straight"},
    {"id": "ST1", "type": "straight", "params": {"speed": 400}}],
    "systems": [{"id": "ST1", "type": "wcs"}, {"id": "A9", "type": "wcs"}]})");
  // ST1 appears twice among the instances and once among the systems; all three get the value,
  // while B2 and A9 stay untouched. A param name may hold a dot, as ST1.a.b sets a.b.
  ASSERT_TRUE(ApplySet(l, "ST1.speed", norvpkg::Value{700, false}));
  ASSERT_TRUE(ApplySet(l, "ST1.a.b", norvpkg::Bool(true)));
  for (int i : {0, 2}) {
    EXPECT_EQ(l.Insts()[i].Params.at("speed"), (norvpkg::Value{700, false}));
    EXPECT_EQ(l.Insts()[i].Params.at("a.b"), norvpkg::Bool(true));
  }
  EXPECT_TRUE(l.Insts()[1].Params.empty());
  EXPECT_EQ(l.Systems[0].Params.at("speed"), (norvpkg::Value{700, false}));
  EXPECT_TRUE(l.Systems[1].Params.empty());

  // IDs are matched case-sensitively, and the error lists every known ID sorted, duplicates
  // included.
  struct Case {
    std::string key, want;
  } cases[] = {
      {"ST1", "\"ST1\": want ID.param"},
      {"XX.speed", "\"XX.speed\": no instance or system XX (have A9 B2 ST1 ST1 ST1)"},
      {"st1.speed", "\"st1.speed\": no instance or system st1 (have A9 B2 ST1 ST1 ST1)"},
  };
  for (const Case& c : cases) {
    auto st = ApplySet(l, c.key, norvpkg::Value{1, false});
    ASSERT_FALSE(st.has_value()) << c.key;
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST(ApplySeedTest, SeedsByIndex) {
  layout::Layout l = LayoutOf(R"({"instances": [
    {"id": "SRC1", "type": "source"}, {"id": "ST1", "type": "straight"},
    {"id": "SRC2", "type": "source"}, {"id": "X", "type": "unknown"}]})");
  // Seeds go only to sources, as the base seed plus the instance index: SRC1 at index 0 gets 20
  // and SRC2 at index 2 gets 22, while the straight and the unknown type get none.
  ApplySeed(l, Shipped(), 20);
  EXPECT_EQ(l.Insts()[0].Params.at("seed"), (norvpkg::Value{20, false}));
  EXPECT_TRUE(l.Insts()[1].Params.empty());
  EXPECT_EQ(l.Insts()[2].Params.at("seed"), (norvpkg::Value{22, false}));
  EXPECT_TRUE(l.Insts()[3].Params.empty());
  // No wrap-around: the sum is a float.
  ApplySeed(l, Shipped(), 4294967295u);
  EXPECT_EQ(l.Insts()[2].Params.at("seed").Num, 4294967297.0);
}

// The hash is 16 lowercase hex digits, equal for an unchanged layout and different once a
// parameter is set.
TEST(HashLayoutTest, SixteenDigitsThatFollowTheLayout) {
  layout::Layout l = LayoutOf(R"({"instances": [{"id": "ST1", "type": "straight"}]})");
  auto a = HashLayout(l);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*HashLayout(l), *a);
  ASSERT_TRUE(ApplySet(l, "ST1.speed", norvpkg::Value{700, false}));
  EXPECT_NE(*HashLayout(l), *a);
}

// -5 gives -249.5 before truncation and so 0 scans; 1e300 overflows int64 and is refused; -1e300
// is negative and also yields 0.
TEST(ScanCountTest, RoundsHalfUpAndRefusesWhatIsNoCount) {
  struct Case {
    double seconds;
    int64_t want;  // -1: refused
  } cases[] = {
      {600, 30000},
      {0.01, 1},
      {0.009, 0},
      {0, 0},
      {-5, 0},
      {std::numeric_limits<double>::infinity(), -1},
      {std::nan(""), -1},
      {1e300, -1},
      {-1e300, 0},
  };
  for (const Case& c : cases) {
    auto n = ScanCount(c.seconds);
    if (c.want < 0) {
      EXPECT_FALSE(n.has_value()) << c.seconds;
    } else {
      ASSERT_TRUE(n.has_value()) << c.seconds;
      EXPECT_EQ(*n, c.want) << c.seconds;
    }
  }
}

// Builds the layout with the shipped catalog into a new simulator that the caller owns and lends
// to a Runner.
std::unique_ptr<sim::Sim> SimOf(std::string_view json) {
  layout::Layout l = LayoutOf(json);
  auto b = layout::Build(Shipped(), l);
  EXPECT_TRUE(b.has_value()) << b.error().Message();
  auto s = sim::Sim::New(*b);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return std::move(*s);
}

constexpr std::string_view kLine = R"({"instances": [
  {"id": "SRC1", "type": "source", "x": 0, "y": 0},
  {"id": "ST1", "type": "straight", "x": 600, "y": 0},
  {"id": "SNK1", "type": "sink", "x": 2600, "y": 0}]})";

TEST(RunnerTest, ResultOfALine) {
  auto s = SimOf(kLine);
  Runner r;
  r.Simulator = s.get();
  r.Version = "v";
  r.Profile = "default";
  r.LayoutHash = "0011223344556677";
  // 60 s is 3000 scans of 20 ms; with a sink at the end the line keeps moving, so no lock is
  // reported.
  auto res = r.Run(true, 60);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->Scans, 3000);
  EXPECT_EQ(res->Duration, 60);
  EXPECT_GT(res->KPIs.at("spawned"), 0);
  EXPECT_GT(res->KPIs.at("sunk"), 0);
  EXPECT_EQ(res->KPIs.at("rejected"), 0);
  EXPECT_EQ(res->KPIs.at("throughput"), round6(3600 * res->KPIs.at("sunk") / 60));
  EXPECT_FALSE(res->LockedAt.has_value());
  EXPECT_EQ(res->Removed.size(), 1u);
  // SNK1 is the only remover, so its count equals the sunk KPI, and only its component entry has
  // Removed.
  EXPECT_EQ(res->Removed.at("SNK1"), static_cast<int64_t>(res->KPIs.at("sunk")));
  ASSERT_EQ(res->Components.size(), 3u);
  EXPECT_EQ(res->Components[2].Designation, "=L1-SNK1");
  EXPECT_EQ(res->Components[2].Removed, res->Removed.at("SNK1"));
  EXPECT_FALSE(res->Components[1].Removed.has_value());
  EXPECT_EQ(res->Fingerprint, base::Sprintf("%x", s->FP()));

  // The encoded text must show null for the unset seed and lock time and [] for no alarms, and it
  // must leave out the empty scenario and linkErrors keys.
  auto text = EncodeResult(*res);
  ASSERT_TRUE(text.has_value());
  // Forms of the absent and empty members.
  for (const char* want :
       {"\"format\": \"norv-result/1\",\n  \"norv\": \"v\",\n  \"profile\": \"default\"",
        "\"seed\": null,", "\"duration\": 60,", "\"alarms\": [],", "\"lockedAt\": null,",
        "\"components\": [\n"}) {
    EXPECT_NE(text->find(want), std::string::npos) << want << "\n" << *text;
  }
  EXPECT_EQ(text->find("\"scenario\""), std::string::npos);
  EXPECT_EQ(text->find("\"linkErrors\""), std::string::npos);
  EXPECT_EQ(text->back(), '\n');
}

TEST(RunnerTest, LockOfAJammedLine) {
  // No sink: the loads back up to the source and stand still.
  constexpr std::string_view kJam = R"({"instances": [
    {"id": "SRC1", "type": "source", "x": 0, "y": 0},
    {"id": "ST1", "type": "straight", "x": 600, "y": 0}]})";
  struct Case {
    double lock_after;
    bool stop;
  } cases[] = {{0, false}, {5, true}, {5, false}};
  // The cases run in order. The stopping run with lock_after 5 sets locked5, and the later
  // non-stopping run with the same lock_after must lock at that same time.
  double locked5 = -1;
  for (const Case& c : cases) {
    auto s = SimOf(kJam);
    Runner r;
    r.Simulator = s.get();
    r.LockAfter = c.lock_after;
    r.StopOnLock = c.stop;
    auto res = r.Run(false, 300);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    ASSERT_TRUE(res->LockedAt.has_value()) << c.lock_after;
    EXPECT_TRUE(res->Components.empty());
    if (c.stop) {
      EXPECT_LT(res->Duration, 300);
      // A stopped run ends on the scan that locks, so the lock time is its duration minus 5.
      EXPECT_EQ(*res->LockedAt, round6(res->Duration - 5));
      locked5 = *res->LockedAt;
    } else {
      EXPECT_EQ(res->Duration, 300);
      if (c.lock_after == 5) EXPECT_EQ(*res->LockedAt, locked5);
    }
  }
}

// +Inf and NaN are how %v prints the non-finite values; the round6 checks show halves going away
// from zero on both signs.
TEST(ResultTest, NonFiniteKPIIsNamed) {
  Result r;
  r.KPIs["orders"] = std::numeric_limits<double>::infinity();
  auto text = EncodeResult(r);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(), "result: kpi orders is +Inf, not a finite number");
  r.KPIs.clear();
  r.Components.push_back(CompStats{.ID = "ST1"});
  r.Components[0].KPIs["x"] = std::nan("");
  EXPECT_EQ(EncodeResult(r).error().Message(),
            "result: component ST1: kpi x is NaN, not a finite number");
  EXPECT_EQ(round6(0.0000005), 0.000001);
  EXPECT_EQ(round6(-0.0000005), -0.000001);
}

}  // namespace
}  // namespace norv::scenario
