#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "plant/plant.h"
#include "plant/plant_testing.h"

namespace norv::plant {
namespace {

using namespace testing_plant;

struct Placed {
  double s;
  double len;
};

// One eye of kind `kind` on a 1000 mm belt, sensing loads placed on it in order.
int64_t SenseOne(Eye eye, const std::vector<Placed>& loads, int64_t first_id = 1) {
  Comp c = Belt(1000, 500);
  eye.Slot = 0;
  c.Eyes.push_back(eye);
  c.NSen = 1;
  Plant p = Make({c});
  p.St.NextID = first_id;
  p.St.Sen[0][0] = -5;  // what the eye leaves alone shows
  for (const Placed& l : loads) p.AddLoad(0, 0, l.s, l.len, 100);
  p.Sense();
  return p.St.Sen[0][0];
}

TEST(Sense, EyesAtTheirTolerances) {
  const struct {
    const char* name;
    Eye eye;
    std::vector<Placed> loads;
    int64_t want;
  } cases[] = {
      {"photo-eye: front 0.0005 short", {kPhotoEye, 500}, {{449.9995, 100}}, 1},
      {"photo-eye: front 0.002 short", {kPhotoEye, 500}, {{449.998, 100}}, 0},
      {"photo-eye: rear exactly at it", {kPhotoEye, 500}, {{550, 100}}, 1},
      {"photo-eye: rear past it", {kPhotoEye, 500}, {{550.00001, 100}}, 0},
      {"photo-eye: clear", {kPhotoEye, 500}, {}, 0},
      {"photo-eye: main path ends at L", {kPhotoEye, 1000.0005}, {{980, 100}}, 1},
      {"scanner: earlier load wins", {kIDScanner, 500}, {{520, 100}, {100, 100}, {480, 100}}, 7},
      {"scanner: clear", {kIDScanner, 500}, {{100, 100}}, 0},
      {"zone: rear at its end", {kZone, 100, 300}, {{400, 200}}, 1},
      {"zone: rear past its end", {kZone, 100, 300}, {{400.0001, 199.9999}}, 0},
      {"zone: front at its start", {kZone, 100, 300}, {{50, 100}}, 1},
      {"zone: front short of its start", {kZone, 100, 300}, {{49.9995, 100}}, 0},
      {"other kinds are not written", {9, 500}, {{500, 100}}, -5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SenseOne(c.eye, c.loads, 7), c.want) << c.name;
  }
}

// A (0) linked to B (1), both 1000 mm, with a photo-eye each.
Plant Junction(double eye_a, double eye_b) {
  std::vector<Comp> cs = Chain(2, 1000, 500);
  cs[0].Eyes.push_back(Eye{kPhotoEye, eye_a, 0, 0, 0});
  cs[1].Eyes.push_back(Eye{kPhotoEye, eye_b, 0, 0, 0});
  cs[0].NSen = cs[1].NSen = 1;
  return Make(cs);
}

TEST(Sense, LoadStraddlingAJunctionBlocksEyesOnBothSides) {
  Plant p = Junction(980, 50);
  p.AddLoad(1, 0, 20, 100, 100);  // rear 30 mm back on A
  p.Sense();
  EXPECT_EQ(p.St.Sen[0][0], 1);
  EXPECT_EQ(p.St.Sen[1][0], 1);

  Plant q = Junction(960, 20);
  q.AddLoad(0, 0, 980, 100, 100);  // front 30 mm on B
  q.Sense();
  EXPECT_EQ(q.St.Sen[0][0], 1);
  EXPECT_EQ(q.St.Sen[1][0], 1);

  Plant r = Junction(980, 35);
  r.AddLoad(0, 0, 980, 100, 100);
  r.Sense();
  EXPECT_EQ(r.St.Sen[1][0], 0);
}

TEST(Sense, LoadsOnSideLanes) {
  // Comp 0: divert lane 1 at 600 leaving to comp 1; comp 2 has merge lane 1 at 1000 fed by
  // comp 1's exit. Eyes on comp 0 at 640 and comp 2 at 1040.
  std::vector<Comp> cs = Chain(3, 2000, 500);
  cs[0].Out[0] = Target{};
  cs[1].In[0] = Target{0, 1};
  AddLane(cs[0], Lane{kDivert, 600, 500, 5, -1});
  cs[0].Out[1] = Target{1, 0};
  cs[1].Out[0] = Target{};
  AddLane(cs[2], Lane{kMerge, 1000, 300, 0, -1});
  Link(cs, 1, 2, 1);
  cs[2].Out[1] = cs[2].Out[0];
  cs[0].Eyes.push_back(Eye{kPhotoEye, 640, 0, 0, 0});
  cs[2].Eyes.push_back(Eye{kPhotoEye, 1040, 0, 0, 0});
  cs[0].NSen = cs[2].NSen = 1;
  Plant p = Make(cs);

  const struct {
    const char* name;
    int32_t comp, lane;
    double s;
    int64_t want0, want2;
  } cases[] = {
      {"on the divert lane: seen at its branch point", 0, 1, 300, 1, 0},
      {"left the divert lane: still at its branch point", 1, 0, 10, 1, 0},
      {"clear of the divert lane", 1, 0, 60, 0, 0},
      {"entering the merge lane: at the junction", 1, 0, 1980, 0, 1},
      {"on the merge lane before the junction", 2, 1, 100, 0, 1},
      {"on the merge lane past the junction", 2, 1, 400, 0, 0},
  };
  for (const auto& c : cases) {
    p.Reset();
    p.AddLoad(c.comp, 0, c.s, 100, 100);
    p.St.Loads[0].Lane = c.lane;
    p.Sense();
    EXPECT_EQ(p.St.Sen[0][0], c.want0) << c.name;
    EXPECT_EQ(p.St.Sen[2][0], c.want2) << c.name;
  }
}

TEST(Sense, PortEyeWatchesALoadCrossingIntoItsLane) {
  // Comp 0 feeds merge lane 2 of comp 1; the port eye watches lane 2.
  std::vector<Comp> cs = Chain(2, 1000, 500);
  cs[1].L = 2000;
  AddLane(cs[1], Lane{kMerge, 500, 300, 0, -1});
  AddLane(cs[1], Lane{kMerge, 1500, 300, 0, -1});
  cs[1].In[0] = Target{};
  Link(cs, 0, 1, 2);
  cs[1].Out[1] = cs[1].Out[2] = cs[1].Out[0];
  cs[1].Eyes.push_back(Eye{kPhotoEye, 1000, 0, 0, 0});
  cs[1].Eyes.push_back(Eye{kPortEye, 0, 0, 2, 1});
  cs[1].NSen = 2;
  Plant p = Make(cs);

  const struct {
    int32_t comp, lane;
    double s;
    int64_t want;
  } cases[] = {
      {0, 0, 940, 0},  // front at the exit
      {0, 0, 960, 1},  // front beyond it
      {1, 2, 10, 1},   // centre on lane 2, rear still back
      {1, 2, 50, 0},   // rear on the lane
      {1, 1, 10, 0},   // another lane
  };
  for (const auto& c : cases) {
    p.Reset();
    p.AddLoad(c.comp, 0, c.s, 100, 100);
    p.St.Loads[0].Lane = c.lane;
    p.Sense();
    EXPECT_EQ(p.St.Sen[1][1], c.want) << c.comp << " " << c.lane << " " << c.s;
  }
}

TEST(Sense, CountsOverlapsPerComponentAndScan) {
  const struct {
    const char* name;
    std::vector<Placed> loads;
    int64_t want;
  } cases[] = {
      {"by 0.6", {{100, 100}, {199.4, 100}}, 1},
      {"by 0.5", {{100, 100}, {199.5, 100}}, 0},
      {"touching", {{100, 100}, {200, 100}}, 0},
      {"three on one spot", {{100, 100}, {100, 100}, {100, 100}}, 3},
  };
  for (const auto& c : cases) {
    Plant p = Make({Belt(1000, 500)});
    for (const Placed& l : c.loads) p.AddLoad(0, 0, l.s, l.len, 100);
    p.Sense();
    p.Sense();
    EXPECT_EQ(p.St.Overlaps, 2 * c.want) << c.name;
  }

  // Two loads straddling a junction overlap on both components.
  Plant j = Junction(0, 0);
  j.AddLoad(1, 0, 10, 100, 100);
  j.AddLoad(1, 0, 30, 100, 100);
  j.Sense();
  EXPECT_EQ(j.St.Overlaps, 2);

  // Upstream of a component with a merge lane each of them is listed twice: one pair on the
  // downstream component, four on the upstream one.
  std::vector<Comp> cs = Chain(2, 1000, 500);
  AddLane(cs[0], Lane{kMerge, 500, 300, 0, -1});
  cs[0].Out[1] = cs[0].Out[0];
  Plant m = Make(cs);
  m.AddLoad(1, 0, 10, 100, 100);
  m.AddLoad(1, 0, 30, 100, 100);
  m.Sense();
  EXPECT_EQ(m.St.Overlaps, 5);
}

TEST(Sense, StackedLoadsCountAsPairwise) {
  // Piles of loads on a few spots (some exactly level, some 0.5 mm apart, some cut by the
  // belt's ends), from 1 to 3000 loads: every pair on the belt is tested here.
  std::mt19937_64 rng(39);
  for (int n : {1, 5, 23, 24, 25, 200, 3000}) {
    Plant p = Make({Belt(1000, 500)});
    std::vector<std::pair<double, double>> iv;
    for (int k = 0; k < n; ++k) {
      const double s =
          200.0 * static_cast<double>(rng() % 6) + 0.5 * static_cast<double>(rng() % 3);
      const double len = 0.25 + 0.75 * static_cast<double>(rng() % 400);
      p.AddLoad(0, 0, s, len, 100);
      iv.push_back({std::max(0.0, s - len / 2), std::min(1000.0, s + len / 2)});
    }
    int64_t want = 0;
    for (size_t a = 0; a < iv.size(); ++a) {
      for (size_t b = a + 1; b < iv.size(); ++b) {
        if (std::min(iv[a].second, iv[b].second) - std::max(iv[a].first, iv[b].first) > 0.5) ++want;
      }
    }
    p.Sense();
    EXPECT_EQ(p.St.Overlaps, want) << n;
  }
}

// A 1000 mm belt with a loader (slot 0) at 100, a remover (slot 1) at 900 and a divert lane
// (pusher slot 2) at 600 with tolerance 5.
Plant Station() {
  Comp c = Belt(1000, 500);
  c.Loaders.push_back(Loader{100, 0, 2, 100, 50});
  c.Removers.push_back(Remover{900, 1});
  AddLane(c, Lane{kDivert, 600, 500, 5, 2});
  c.NAct = 3;
  return Make({c});
}

TEST(Actions, LoaderSpawnsOneLoadPerScanWhileOn) {
  Plant p = Station();
  SetAct(p, 0, 0, true);
  for (int i = 0; i < 3; ++i) p.Actions();
  SetAct(p, 0, 0, false);
  p.Actions();
  ASSERT_EQ(p.St.Loads.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p.St.Loads[i], (Load{i + 1, 2, 100, 50, 0, 0, 100, 0}));
  }
  EXPECT_EQ(p.St.Spawned, 3);
  EXPECT_EQ(p.St.NextID, 4);
  p.Sense();
  EXPECT_EQ(p.St.Overlaps, 3);
}

TEST(Actions, RemoverTakesTheFirstLoadInReach) {
  const struct {
    const char* name;
    std::vector<double> at;  // load centres, 100 mm loads
    int removed;             // index of the load removed, -1 for none
  } cases[] = {
      {"earlier in the list", {950, 880}, 0},       {"first in reach", {700, 870, 900}, 1},
      {"rear at the remover", {950.0000000005}, 0}, {"rear past it", {950.000000002}, -1},
      {"front 0.001 short", {849.999}, 0},          {"front 0.002 short", {849.998}, -1},
  };
  for (const auto& c : cases) {
    Plant p = Station();
    for (double s : c.at) p.AddLoad(0, 0, s, 100, 50);
    SetAct(p, 0, 1, true);
    p.Actions();
    std::vector<int64_t> left;
    for (const Load& l : p.St.Loads) left.push_back(l.ID);
    std::vector<int64_t> want;
    for (int i = 0; i < static_cast<int>(c.at.size()); ++i) {
      if (i != c.removed) want.push_back(i + 1);
    }
    EXPECT_EQ(left, want) << c.name;
    const int64_t n = c.removed >= 0 ? 1 : 0;
    EXPECT_EQ(p.St.Sunk, n) << c.name;
    EXPECT_EQ(p.St.Removed[0], n) << c.name;
    EXPECT_EQ(p.St.Passed[0], n) << c.name;
  }
}

TEST(Actions, RemoverUsesTheLaneCoordinate) {
  // A load at 900 along the divert lane is taken by the remover at 900 of the main path.
  Plant p = Station();
  p.AddLoad(0, 0, 900, 100, 50);
  p.St.Loads[0].Lane = 1;
  SetAct(p, 0, 1, true);
  p.Actions();
  EXPECT_TRUE(p.St.Loads.empty());
}

TEST(Actions, DivertTakesEveryMainPathLoadWithinTolerance) {
  Plant p = Station();
  for (double s : {595.0, 605.0, 605.1, 594.9}) p.AddLoad(0, 0, s, 100, 50);
  SetAct(p, 0, 2, true);
  p.Actions();
  const std::vector<std::pair<int32_t, double>> want = {{1, 0}, {1, 0}, {0, 605.1}, {0, 594.9}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(p.St.Loads[i].Lane, want[i].first) << i;
    EXPECT_EQ(p.St.Loads[i].S, want[i].second) << i;
  }
  // A load on the lane stays there.
  p.St.Loads[0].S = 5;
  p.Actions();
  EXPECT_EQ(p.St.Loads[0].S, 5);
}

TEST(Actions, SpawnedLoadIsRemovedOrDivertedInTheSameCall) {
  Comp c = Belt(1000, 500);
  c.Loaders.push_back(Loader{600, 0, 0, 100, 50});
  c.Loaders.push_back(Loader{900, 1, 0, 100, 50});
  c.Removers.push_back(Remover{900, 1});
  AddLane(c, Lane{kDivert, 600, 500, 5, 0});
  c.NAct = 2;
  Plant p = Make({c});
  SetAct(p, 0, 0, true);
  SetAct(p, 0, 1, true);
  p.Actions();
  ASSERT_EQ(p.St.Loads.size(), 1u);
  EXPECT_EQ(p.St.Loads[0].ID, 1);
  EXPECT_EQ(p.St.Loads[0].Lane, 1);
  EXPECT_EQ(p.St.Spawned, 2);
  EXPECT_EQ(p.St.Sunk, 1);
}

}  // namespace
}  // namespace norv::plant
