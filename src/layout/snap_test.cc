/*
 * Checks Snap and the fast trial component behind it. A table test places instances against small
 * fixture layouts, with the current build made from the same layout, from another layout, or not
 * given at all. Each case compares the encoded EditResult with the wanted JSON and checks that the
 * returned instance keeps its ID, type and params and takes the result's pose. A second test gives
 * no build and a layout whose build fails. A third compares internal::trialComp with the last
 * component of a full Build of the layout plus the instance, over shipped and fixture layouts, and
 * requires both to succeed or both to fail.
 */
#include "layout/snap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/files.h"
#include "base/json_record.h"
#include "layout/build.h"
#include "layout/build_internal.h"
#include "layout/edit_testing.h"
#include "layout/layout.h"
#include "norvlib/shipped.h"

namespace norv::layout {
namespace {

using testing::Fixture;
using testing::L;

// A straight line A -> B (linked) and a curve C above it.
constexpr std::string_view kLine =
    R"({"instances":[{"id":"A","type":"straight","x":0,"y":0,"rot":0},)"
    R"({"id":"B","type":"straight","x":2000,"y":0,"rot":0},)"
    R"({"id":"C","type":"curve","x":0,"y":3000,"rot":0}]})";
// kLine with A left out: B and C keep their poses, so a build of kLine still holds them as this
// layout has them, which is what Snap requires of its current build.
constexpr std::string_view kLineWithoutA =
    R"({"instances":[{"id":"B","type":"straight","x":2000,"y":0,"rot":0},)"
    R"({"id":"C","type":"curve","x":0,"y":3000,"rot":0}]})";
// kLine with B left out, placed against a build of kLine that still holds B.
constexpr std::string_view kLineWithoutB =
    R"({"instances":[{"id":"A","type":"straight","x":0,"y":0,"rot":0},)"
    R"({"id":"C","type":"curve","x":0,"y":3000,"rot":0}]})";
// Marks a case whose current build is of the case's own layout.
constexpr std::string_view kSame = "=";

// Tie cases: N1 at -2000 has its out-port at 0, so Q's in-port at -100 and P's at 100 are both 100
// mm off. An equal distance does not pass d < best, so the component built first keeps the snap,
// moving N1 by -100 to -2100 or by +100 to -1900.
TEST(Snap, PlacesOnTheGridAndOntoTheNearestFreeMatchingPort) {
  // Mismatch cases: with no matching pair best stays infinite, so every in-range mismatch passes d
  // < best and overwrites refused, which is why the last one tried (O2) is named rather than the
  // nearest. Once a match sets best, the pose follows the match and refused is not reported.
  struct Case {
    // Distance cases: N1 at 4150 has its in-port 150 mm from B's out-port at 4000, and the
    // inclusive test takes it. D at -0.001 puts its out-port 150.001 mm away and it is skipped. At
    // +0.001 it is 149.999 mm away, and r3 keeps the offset to three decimals, giving 2000.001.
    const char* name;
    std::string_view layout;  // the layout the instance is placed against
    std::string_view built;   // the layout of the current build: kSame, another, or "" (none)
    // In the taken case N1 grids to (-50, 50), where its out-port would meet B's in-port, which is
    // already linked from A, so N1 stays on the grid. When A itself is the instance dragged, that
    // link leads to the moving instance, the port counts as free, and A snaps back to (0, 0).
    const char* inst;
    const char* want;
  };
  // Grid numbers: 630/50 = 12.6 rounds to 13, giving 650. -25/50 = -0.5 rounds away from zero to
  // -1, giving -50. -24.9/50 rounds to -0, and -0 times 50 stays -0, which the encoded JSON keeps.
  const Case cases[] = {
      {"grid only, halves away from zero", kLine, kSame,
       R"({"id":"N1","type":"straight","x":630,"y":-25,"rot":0})",
       R"({"id":"N1","x":650,"y":-50,"rot":0})"},
      {"a small negative x gives -0", kLine, kSame,
       R"({"id":"N1","type":"straight","x":-24.9,"y":10000,"rot":0})",
       R"({"id":"N1","x":-0,"y":10000,"rot":0})"},
      {"rot 135 gives 180", kLine, kSame, R"({"id":"N1","type":"straight","y":20000,"rot":135})",
       R"({"id":"N1","x":0,"y":20000,"rot":180})"},
      {"rot -90 gives 270", kLine, kSame, R"({"id":"N1","type":"straight","y":20000,"rot":-90})",
       R"({"id":"N1","x":0,"y":20000,"rot":270})"},
      {"exactly 150 mm qualifies", kLine, kSame,
       R"({"id":"N1","type":"straight","x":4150,"y":0,"rot":0})",
       R"({"id":"N1","x":4000,"y":0,"rot":0,"snapped":"N1.in to B.out"})"},
      {"150.001 mm does not", R"({"instances":[{"id":"D","type":"straight","x":-0.001}]})", kSame,
       R"({"id":"N1","type":"straight","x":2150})", R"({"id":"N1","x":2150,"y":0,"rot":0})"},
      {"the offset keeps three decimals",
       R"({"instances":[{"id":"D","type":"straight","x":0.001}]})", kSame,
       R"({"id":"N1","type":"straight","x":2150})",
       R"({"id":"N1","x":2000.001,"y":0,"rot":0,"snapped":"N1.in to D.out"})"},
      {"headings must be equal", R"({"instances":[{"id":"A","type":"straight"}]})", kSame,
       R"({"id":"N1","type":"straight","x":2000,"rot":90})",
       R"({"id":"N1","x":2000,"y":0,"rot":90})"},
      {"a tie goes to the first component",
       R"({"instances":[{"id":"Q","type":"straight","x":-100},{"id":"P","type":"straight","x":100}]})",
       kSame, R"({"id":"N1","type":"straight","x":-2000})",
       R"({"id":"N1","x":-2100,"y":0,"rot":0,"snapped":"N1.out to Q.in"})"},
      {"a tie goes to the first component, either order",
       R"({"instances":[{"id":"P","type":"straight","x":100},{"id":"Q","type":"straight","x":-100}]})",
       kSame, R"({"id":"N1","type":"straight","x":-2000})",
       R"({"id":"N1","x":-1900,"y":0,"rot":0,"snapped":"N1.out to P.in"})"},
      {"a port linked to a third component is taken", kLine, kSame,
       R"({"id":"N1","type":"straight","x":-30,"y":40})", R"({"id":"N1","x":-50,"y":50,"rot":0})"},
      {"a port linked to the moving instance is free", kLineWithoutA, kLine,
       R"({"id":"A","type":"straight","x":-30,"y":40})",
       R"({"id":"A","x":0,"y":0,"rot":0,"snapped":"A.out to B.in"})"},
      {"components that left the layout take no part", kLineWithoutB, kLine,
       R"({"id":"N1","type":"straight","x":4150})", R"({"id":"N1","x":4150,"y":0,"rot":0})"},
      {"only mismatches: the last one is named",
       R"({"instances":[{"id":"O1","type":"odd","x":2050},{"id":"O2","type":"odd","x":2000,"y":100}]})",
       kSame, R"({"id":"N1","type":"straight"})",
       R"({"id":"N1","x":0,"y":0,"rot":0,"refused":"not connected: N1 port 'out' carries )"
       R"(ST_HandshakeDown_V3 / ST_HandshakeUp_V3, O2 port 'in' carries ST_CommonIn_V1 / )"
       R"x(ST_CommonOut_V1 (port types differ)"})x"},
      {"a mismatch names my side first", R"({"instances":[{"id":"A","type":"straight"}]})", kSame,
       R"({"id":"N1","type":"odd","x":2050})",
       R"({"id":"N1","x":2050,"y":0,"rot":0,"refused":"not connected: N1 port 'in' carries )"
       R"(ST_CommonIn_V1 / ST_CommonOut_V1, A port 'out' carries ST_HandshakeDown_V3 / )"
       R"x(ST_HandshakeUp_V3 (port types differ)"})x"},
      {"a match wins over a nearer mismatch",
       R"({"instances":[{"id":"O1","type":"odd","x":2050},{"id":"S","type":"straight","x":2000,"y":100}]})",
       kSame, R"({"id":"N1","type":"straight"})",
       R"({"id":"N1","x":0,"y":100,"rot":0,"snapped":"N1.out to S.in"})"},
      {"no build given", kLine, "", R"({"id":"N1","type":"straight","x":4150,"y":0,"rot":0})",
       R"({"id":"N1","x":4000,"y":0,"rot":0,"snapped":"N1.in to B.out"})"},
      {"a failing trial leaves the grid", kLine, kSame,
       R"({"id":"N1","type":"straight","x":4040,"y":30,"params":{"length":true}})",
       R"({"id":"N1","x":4050,"y":50,"rot":0})"},
      {"an unknown type leaves the grid", kLine, kSame,
       R"({"id":"N1","type":"ghost","x":4040,"y":30})", R"({"id":"N1","x":4050,"y":50,"rot":0})"},
  };
  // Builds current from the case's own layout, from the other layout named, or not at all, so Snap
  // is checked both with a build it is handed and with one it makes itself.
  for (const Case& c : cases) {
    const Layout l = L(c.layout);
    std::shared_ptr<const Built> current;
    if (!c.built.empty()) {
      auto b = Build(Fixture(), c.built == kSame ? l : L(c.built));
      ASSERT_TRUE(b) << c.name << ": " << b.error().Message();
      current = *b;
    }
    auto inst = base::json::Decode<Instance>(c.inst);
    ASSERT_TRUE(inst) << inst.error().Message();
    Placement p = Snap(Fixture(), current.get(), l, *inst);
    // Compact encoding lets the whole result be compared as one string, including -0 and the
    // three-decimal offset.
    auto got = base::json::Encode(p.Result, base::json::kCompact);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.name;
    // The instance takes the result's pose; the rest stays.
    EXPECT_EQ(p.Inst.ID, inst->ID) << c.name;
    EXPECT_EQ(p.Inst.Type, inst->Type) << c.name;
    EXPECT_EQ(p.Inst.Params, inst->Params) << c.name;
    EXPECT_EQ(p.Inst.X, p.Result.X) << c.name;
    EXPECT_EQ(p.Inst.Y, p.Result.Y) << c.name;
    EXPECT_EQ(p.Inst.Rot, p.Result.Rot) << c.name;
  }
}

// No build is given, so Snap builds l itself, and the unknown system type makes that build fail.
// Snap therefore returns right after gridding: 4040/50 = 80.8 rounds to 81, giving 4050, and 30/50
// = 0.6 rounds to 1, giving 50.
TEST(Snap, WithoutABuildAFailingLayoutLeavesTheGrid) {
  // The trial has no systems and builds; the given layout does not.
  const Layout l = L(R"({"instances":[{"id":"B","type":"straight","x":2000}],)"
                     R"("systems":[{"id":"S9","type":"nosuch"}]})");
  auto inst = base::json::Decode<Instance>(R"({"id":"N1","type":"straight","x":4040,"y":30})");
  ASSERT_TRUE(inst);
  Placement p = Snap(Fixture(), nullptr, l, *inst);
  EXPECT_EQ(p.Result.X, 4050);
  EXPECT_EQ(p.Result.Y, 50);
  EXPECT_EQ(p.Result.Snapped, "");
}

// The placed instance's component is the one the whole trial build gives it: ports, their
// types, lanes and poses, on every layout, for every dragged instance and every new component,
// at poses onto, beside and away from the other components' ports; and a trial that fails fails
// both ways.
TEST(Snap, TheTrialComponentIsTheTrialBuilds) {
  // A layout to test with and the shipped profile whose catalog it is built against.
  struct Line {
    const char* profile;  // "" for the fixture catalog
    std::string json;
  };
  // Reads a source-tree layout up to kMaxLayoutBytes. A read failure is recorded as a test
  // failure, and "{}" is returned so the other lines still run.
  auto file = [](const char* path) {
    auto text = base::ReadFileUpTo(std::string(NORV_SOURCE_DIR) + "/" + path, kMaxLayoutBytes);
    EXPECT_TRUE(text) << path;
    return text ? *text : std::string("{}");
  };
  // Three files built with shipped profiles, plus fixture layouts: kLine, and a mixed straight and
  // odd line with its own load entry.
  const Line lines[] = {
      {"1tk11", file("suites/layouts/sample.layout.json")},
      {"default", file("examples/sorter.layout.json")},
      {"default", file("examples/plain.layout.json")},
      {"", std::string(kLine)},
      {"", R"({"instances":[{"id":"A","type":"straight"},{"id":"O1","type":"odd","x":2050}],)"
           R"("loads":{"box":{"width":300}}})"},
  };
  // Port lists match only with the same length and, at each position, the same port pointer, type,
  // lane, element, heading and exactly equal coordinates, so the fast path must reproduce the full
  // build's poses bit for bit.
  auto same_ports = [](const std::vector<PortRef>& a, const std::vector<PortRef>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].Port != b[i].Port || a[i].Type != b[i].Type || a[i].Lane != b[i].Lane ||
          a[i].Elem != b[i].Elem || a[i].X != b[i].X || a[i].Y != b[i].Y || a[i].H != b[i].H) {
        return false;
      }
    }
    return true;
  };
  // A fixed seed gives the same pseudo-random sequence on every run. next(n) takes the upper bits
  // of the state modulo n, giving 0 to n-1.
  uint64_t rnd = 12345;
  auto next = [&rnd](int n) {
    rnd = rnd * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((rnd >> 33) % static_cast<uint64_t>(n));
  };
  // compared counts trials where both paths succeeded and were checked; failing counts trials
  // where both failed.
  int compared = 0, failing = 0;
  for (const Line& line : lines) {
    catalog::Catalog shipped;
    // An empty profile selects the fixture catalog; otherwise the named shipped profile is loaded
    // and must load.
    if (*line.profile != 0) {
      auto c = norvlib::ShippedProfile(line.profile);
      ASSERT_TRUE(c) << c.error().Message();
      shipped = std::move(*c);
    }
    const catalog::Catalog& cat = *line.profile != 0 ? shipped : Fixture();
    const Layout full = L(line.json);
    auto cur = Build(cat, full);
    ASSERT_TRUE(cur) << cur.error().Message();
    std::vector<std::string> types;
    // Every package of the catalog, plus "ghost", which the catalog lacks, so unknown types are
    // tried too.
    for (const std::string& name : cat.Names()) types.push_back(cat.Get(name)->Pkg->ID);
    types.push_back("ghost");
    // Dragged instances (-1 .. n-1, -1 standing for a new one of each type).
    for (int d = -1; d < static_cast<int>(full.Insts().size()); ++d) {
      // For d >= 0 the instance at d is taken out of l and placed again, as a drag would do. cur
      // still holds it at its old place, which Snap's contract allows. For d = -1 a new instance
      // of each type is placed.
      Layout l = full;
      std::vector<Instance> placed;
      if (d >= 0) {
        placed.push_back(l.Insts()[static_cast<size_t>(d)]);
        l.Insts().erase(l.Insts().begin() + d);
      } else {
        for (const std::string& t : types) placed.push_back(Instance{.ID = "NEW", .Type = t});
      }
      // ids comes from the reduced layout, as Snap builds it, so the dragged instance is never
      // among them.
      std::unordered_set<std::string_view> ids;
      for (const Instance& i : l.Insts()) ids.insert(i.ID);
      for (Instance inst : placed) {
        // Six poses per instance: near a random port of a random component, or near the
        // component's own pose when that side has no ports.
        for (int k = 0; k < 6; ++k) {
          // Onto a random port of the line, or near its old place, in a random quarter turn.
          const Comp& at =
              (*cur)->Comps[static_cast<size_t>(next(static_cast<int>((*cur)->Comps.size())))];
          const auto& ports = next(2) == 0 ? at.In : at.Out;
          double x = at.Inst.X, y = at.Inst.Y;
          if (!ports.empty()) {
            const PortRef& p = ports[static_cast<size_t>(next(static_cast<int>(ports.size())))];
            x = p.X;
            y = p.Y;
          }
          // The jitter is -150 to 149 mm before gridding. For example, a port at 2000 with
          // next(300) = 220 gives 2070, and 2070/50 = 41.4 rounds to 41, giving 2050.
          inst.X = std::round((x + next(300) - 150) / kGrid) * kGrid;
          inst.Y = std::round((y + next(300) - 150) / kGrid) * kGrid;
          inst.Rot = 90 * next(4);
          // The sixth pose adds a length parameter set to true, as the table test's failing-trial
          // case does, so failing trials occur.
          if (k == 5 && inst.Params.empty()) inst.Params["length"] = norvpkg::Bool(true);
          // The slow side is the full Build of l without systems plus the instance appended. Both
          // sides must agree on success before their ports are compared.
          std::optional<Comp> fast = internal::trialComp(cat, **cur, l, ids, inst);
          Layout trial = l;
          trial.Systems.clear();
          trial.Insts().push_back(inst);
          auto slow = Build(cat, trial);
          ASSERT_EQ(fast.has_value(), slow.has_value())
              << inst.ID << " " << inst.Type << " at " << inst.X << "," << inst.Y;
          if (!fast) {
            ++failing;
            continue;
          }
          // The appended instance is built last, so it is the last component.
          const Comp& want = (*slow)->Comps.back();
          EXPECT_TRUE(same_ports(fast->In, want.In) && same_ports(fast->Out, want.Out))
              << inst.ID << " " << inst.Type << " at " << inst.X << "," << inst.Y;
          EXPECT_EQ(fast->Inst.Params, want.Inst.Params);
          ++compared;
        }
      }
    }
  }
  // Both counts must pass a floor, so neither succeeding nor failing trials go untested.
  EXPECT_GT(compared, 300);
  EXPECT_GT(failing, 30);
}

}  // namespace
}  // namespace norv::layout
