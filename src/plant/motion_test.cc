#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "base/hash.h"
#include "plant/plant.h"
#include "plant/plant_testing.h"

namespace norv::plant {
namespace {

using namespace testing_plant;

// The speed of a move from a to b in one step, as the plant computes it.
double Speed(double a, double b) { return (b - a) / kDT; }

TEST(Move, BeltWithoutSurfacesAlwaysDrives) {
  Comp c = Belt(1000, 500);
  c.NAct = 1;
  Plant p = Make({c});
  p.AddLoad(0, 0, 100, 100, 100);
  p.Move(kDT);
  EXPECT_EQ(p.St.Loads[0].S, 110);
  EXPECT_EQ(p.St.Loads[0].V, Speed(100, 110));
}

TEST(Move, LeavesAtTheSlowerSpeedAndMovesOnOnce) {
  std::vector<Comp> cs = Chain(2, 1000, 500);
  cs[1].Speed = 800;
  Drive(cs[0], 0);
  Drive(cs[1], 0);
  Plant p = Make(cs);
  SetAct(p, 0, 0, true);
  SetAct(p, 1, 0, true);
  p.AddLoad(0, 0, 955, 100, 100);  // front 55 mm on B
  for (double want : {965, 975, 985, 995}) {
    p.Move(kDT);
    EXPECT_EQ(p.St.Loads[0].S, want);
    EXPECT_EQ(p.St.Loads[0].Comp, 0);
  }
  p.Move(kDT);
  EXPECT_EQ(p.St.Loads[0].Comp, 1);
  EXPECT_EQ(p.St.Loads[0].S, 5);
  EXPECT_EQ(p.St.Passed, (std::vector<int64_t>{1, 0}));
  // Entering: the rear is on A, which is slower.
  p.Move(kDT);
  EXPECT_EQ(p.St.Loads[0].S, 15);
  EXPECT_EQ(p.St.Overruns, 0);
}

TEST(Move, StraddlingLoadDrivenOnOneSideOnlyStands) {
  const struct {
    const char* name;
    double s;  // on comp 0 (leaving) or on comp 1 (entering, when negative s is given as is)
    int32_t comp;
    bool a_on, b_on;
    double want;
    int64_t overruns;
  } cases[] = {
      {"leaving, only upstream runs", 980, 0, true, false, 980, 1},
      {"leaving, only downstream runs", 980, 0, false, true, 980, 1},
      {"leaving, neither runs", 980, 0, false, false, 980, 0},
      {"leaving, both run", 980, 0, true, true, 990, 0},
      {"entering, only upstream runs", 20, 1, true, false, 20, 1},
      {"entering, only downstream runs", 20, 1, false, true, 20, 1},
      {"entering, both run", 20, 1, true, true, 30, 0},
      {"clear of the junction", 60, 1, false, true, 70, 0},
  };
  for (const auto& c : cases) {
    std::vector<Comp> cs = Chain(2, 1000, 500);
    Drive(cs[0], 0);
    Drive(cs[1], 0);
    Plant p = Make(cs);
    SetAct(p, 0, 0, c.a_on);
    SetAct(p, 1, 0, c.b_on);
    p.AddLoad(c.comp, 0, c.s, 100, 100);
    p.Move(kDT);
    EXPECT_EQ(p.St.Loads[0].S, c.want) << c.name;
    EXPECT_EQ(p.St.Loads[0].V, Speed(c.s, c.want)) << c.name;
    EXPECT_EQ(p.St.Overruns, c.overruns) << c.name;
  }
}

TEST(Move, SurfacesUnderTheLoad) {
  // Drives on [0, 500] (slot 0) and [500, 1000] (slot 1); a load covers what it touches by
  // more than 0.000001.
  const struct {
    double s;
    bool on0, on1;
    bool moves;
  } cases[] = {
      {200, true, false, true},        {449.9999995, true, false, true},
      {449.999999, true, false, true}, {450.00001, true, false, false},
      {700, false, true, true},        {550.0000005, false, true, true},
      {549.99999, false, true, false}, {500, true, true, true},
  };
  for (const auto& c : cases) {
    Comp b = Belt(1000, 500);
    b.Surfaces = {Surface{-kInf, 500, 0}, Surface{500, kInf, 1}};
    b.NAct = 2;
    Plant p = Make({b});
    SetAct(p, 0, 0, c.on0);
    SetAct(p, 0, 1, c.on1);
    p.AddLoad(0, 0, c.s, 100, 100);
    p.Move(kDT);
    EXPECT_EQ(p.St.Loads[0].S != c.s, c.moves) << c.s;
  }
  // An unbound drive never runs.
  Comp b = Belt(1000, 500);
  b.Surfaces = {Surface{-kInf, kInf, -1}};
  Plant p = Make({b});
  p.AddLoad(0, 0, 100, 100, 100);
  p.Move(kDT);
  EXPECT_EQ(p.St.Loads[0].S, 100);
}

// A 10 m belt without surfaces, a blade at `blade` (slot 0) and the given loads (centres,
// 100 mm each) in Loads order.
Plant Queue(const std::vector<double>& at, double blade = 9000) {
  Comp c = Belt(10000, 500);
  c.Blades.push_back(Blade{blade, 0});
  c.NAct = 1;
  Plant p = Make({c});
  for (double s : at) p.AddLoad(0, 0, s, 100, 100);
  return p;
}

TEST(Move, LeaderMovesFirst) {
  Plant p = Queue({100, 200});
  p.Move(kDT);
  EXPECT_EQ(p.St.Loads[1].S, 210);
  EXPECT_EQ(p.St.Loads[0].S, 110);
  EXPECT_EQ(p.St.Contact, 0);
  EXPECT_TRUE(p.St.Events.empty());
}

TEST(Move, ContactAgainstAStoppedLoad) {
  Plant p = Queue({100, 200}, 250);
  SetAct(p, 0, 0, true);
  for (int scan = 1; scan <= 2; ++scan) {
    p.Move(kDT);
    EXPECT_EQ(p.St.Loads[1].S, 200);
    EXPECT_EQ(p.St.Loads[0].S, 100);
    EXPECT_EQ(p.St.Loads[0].V, 0);
    EXPECT_EQ(p.St.Contacts, (std::vector<int64_t>{scan}));
    EXPECT_EQ(p.St.Contact, scan);
  }
  EXPECT_EQ(p.St.Events, (std::vector<Event>{{"contact", 1, 2, 0}, {"contact", 1, 2, 0}}));

  // Overlapping loads that stand: the follower counts a contact every scan and stays.
  Comp c = Belt(1000, 500);
  Drive(c, 0);
  Plant q = Make({c});
  q.AddLoad(0, 0, 100, 100, 100);
  q.AddLoad(0, 0, 180, 100, 100);
  q.Move(kDT);
  q.Move(kDT);
  EXPECT_EQ(q.St.Contact, 2);
  EXPECT_EQ(q.St.Loads[0].S, 100);

  // A follower whose step fits behind its leader counts nothing.
  Plant r = Queue({100, 210}, 260);
  SetAct(r, 0, 0, true);
  r.Move(kDT);
  EXPECT_EQ(r.St.Loads[0].S, 110);
  EXPECT_EQ(r.St.Contact, 0);
  r.Move(kDT);
  EXPECT_EQ(r.St.Contact, 1);
}

TEST(Move, BladeStopsAFrontThatHasNotPassedIt) {
  const struct {
    const char* name;
    double s;
    bool raised;
    double want;
  } cases[] = {
      {"front 10 short", 940, true, 950},
      {"front at the blade", 950, true, 950},
      {"front 0.0005 past", 950.0005, true, 950.0005},
      {"front 0.002 past", 950.002, true, 960.002},
      {"lowered", 950, false, 960},
  };
  for (const auto& c : cases) {
    Plant p = Queue({c.s}, 1000);
    SetAct(p, 0, 0, c.raised);
    p.Move(kDT);
    EXPECT_EQ(p.St.Loads[0].S, c.want) << c.name;
    EXPECT_EQ(p.St.Contact, 0) << c.name;
  }
}

TEST(Move, OpenEndHoldsTheFrontAndCountsFalls) {
  Plant p = Make({Belt(1000, 500)});
  p.AddLoad(0, 0, 940, 100, 100);
  p.Move(kDT);
  EXPECT_EQ(p.St.Loads[0].S, 950);
  EXPECT_EQ(p.St.Falls, 0);
  for (int scan = 1; scan <= 3; ++scan) {
    p.Move(kDT);
    EXPECT_EQ(p.St.Loads[0].S, 950);
    EXPECT_EQ(p.St.Loads[0].V, 0);
    EXPECT_EQ(p.St.Falls, scan);
  }
}

TEST(Move, DivertLaneLoadFollowsItsPusherOnly) {
  // Divert lane 1 at 1000 (pusher slot 0, open exit); a blade raised over the branch point
  // (slot 1).
  Comp c = Belt(2000, 500);
  AddLane(c, Lane{kDivert, 1000, 500, 5, 0});
  c.Blades.push_back(Blade{1000, 1});
  c.NAct = 2;
  Plant p = Make({c});
  SetAct(p, 0, 1, true);
  p.AddLoad(0, 0, 390, 100, 100);
  p.AddLoad(0, 0, 450, 100, 100);  // stands against the lane's end
  p.St.Loads[0].Lane = p.St.Loads[1].Lane = 1;
  p.Move(kDT);
  EXPECT_EQ(p.St.Loads[0].S, 390);
  SetAct(p, 0, 0, true);
  p.Move(kDT);
  p.Move(kDT);
  // Neither the blade nor the load ahead on the lane holds it.
  EXPECT_EQ(p.St.Loads[0].S, 410);
  EXPECT_EQ(p.St.Loads[1].S, 450);
  EXPECT_EQ(p.St.Contact, 0);
  EXPECT_EQ(p.St.Falls, 2);
}

TEST(Move, MainPathWaitsForALoadAboutToEnterAMergeLane) {
  // Comp 0 feeds merge lane 1 (junction at 1000, drive slot 0) of comp 1.
  std::vector<Comp> cs = {Belt(1000, 500), Belt(2000, 500)};
  AddLane(cs[1], Lane{kMerge, 1000, 300, 0, 0});
  cs[1].NAct = 1;
  Link(cs, 0, 1, 1);
  Plant p = Make(cs);
  SetAct(p, 1, 0, true);
  p.AddLoad(1, 0, 900, 100, 100);  // front 50 short of the junction
  p.AddLoad(0, 0, 980, 100, 100);  // front on the merge lane
  p.Move(kDT);
  EXPECT_EQ(p.St.Loads[1].S, 990);
  EXPECT_EQ(p.St.Loads[0].S, 900);
  EXPECT_EQ(p.St.Contact, 1);

  // With the lane's drive off the entering load stands too (an overrun).
  SetAct(p, 1, 0, false);
  p.Move(kDT);
  EXPECT_EQ(p.St.Loads[1].S, 990);
  EXPECT_EQ(p.St.Overruns, 1);
}

TEST(Move, LooksAheadAtMostTwoComponents) {
  // Follower on comp 0; the leader on comp `at`; comp 1 may have a divert lane.
  const struct {
    const char* name;
    int at;
    bool divert;
    bool found;
  } cases[] = {
      {"next component", 1, false, true},
      {"two components down", 2, false, true},
      {"three components down", 3, false, false},
      {"beyond a component with divert lanes", 2, true, false},
      {"on a component with divert lanes", 1, true, true},
  };
  for (const auto& c : cases) {
    std::vector<Comp> cs = Chain(4, 1000, 500);
    if (c.divert) AddLane(cs[1], Lane{kDivert, 500, 300, 5, -1});
    Plant p = Make(cs);
    p.AddLoad(0, 0, 900, 100, 100);
    p.AddLoad(c.at, 0, 500, 100, 100);
    EXPECT_EQ(PlantTestPeer::AheadOf(p, 0), c.found ? 1 : -1) << c.name;
  }

  // The nearest load ahead, ties to the lower index; behind or level does not count.
  Plant p = Queue({500, 700, 600, 600, 500.0000000005});
  EXPECT_EQ(PlantTestPeer::AheadOf(p, 0), 2);
  EXPECT_EQ(PlantTestPeer::AheadOf(p, 1), -1);
}

TEST(Move, LoopOfComponentsEndsAtADoneLoad) {
  // Two belts in a ring, each with one load: each is the other's leader.
  std::vector<Comp> cs = Chain(2, 1000, 500);
  Link(cs, 1, 0);
  Plant p = Make(cs);
  p.AddLoad(0, 0, 500, 100, 100);
  p.AddLoad(1, 0, 500, 100, 100);
  p.Move(kDT);
  EXPECT_EQ(p.St.Loads[0].S, 510);
  EXPECT_EQ(p.St.Loads[1].S, 510);
}

TEST(Move, ThousandLoadQueueMovesFrontFirst) {
  // 1000 touching loads, the rearmost first in Loads: every leader chain is as long as the
  // queue. A raised blade holds the front one.
  std::vector<double> at;
  for (int i = 0; i < 1000; ++i) at.push_back(100 + 100 * i);
  for (bool raised : {false, true}) {
    Comp c = Belt(200000, 500);
    c.Blades.push_back(Blade{100050, 0});
    c.NAct = 1;
    Plant p = Make({c});
    for (double s : at) p.AddLoad(0, 0, s, 100, 100);
    SetAct(p, 0, 0, raised);
    p.Move(kDT);
    for (int i = 0; i < 1000; ++i) {
      ASSERT_EQ(p.St.Loads[i].S, at[i] + (raised ? 0 : 10)) << i;
    }
    EXPECT_EQ(p.St.Contact, raised ? 999 : 0);
  }
}

// A small line: a source belt with a loader, a transfer with a divert lane onto a side belt
// and a merge lane fed by a feeder, a sink belt with a remover, and eyes and drives on them.
// The control is a fixed rule of scan numbers and eyes.
struct Line {
  Plant p;
  int scan = 0;

  Line() {
    std::vector<Comp> cs(5);
    cs[0] = Belt(2000, 500);  // source
    cs[0].Loaders.push_back(Loader{60, 1, 3, 100, 80});
    Drive(cs[0], 0);
    cs[0].Eyes.push_back(Eye{kPhotoEye, 1900, 0, 0, 0});
    cs[0].NAct = 2;
    cs[0].NSen = 1;
    cs[1] = Belt(3000, 600);  // transfer
    AddLane(cs[1], Lane{kDivert, 1000, 800, 30, 1});
    AddLane(cs[1], Lane{kMerge, 2000, 500, 0, 2});
    cs[1].Surfaces = {Surface{-kInf, 1500, 0}, Surface{1500, kInf, 3}};
    cs[1].Blades.push_back(Blade{990, 4});
    cs[1].Eyes = {Eye{kIDScanner, 960, 0, 0, 0}, Eye{kPortEye, 0, 0, 2, 1},
                  Eye{kZone, 1000, 2200, 0, 2}};
    cs[1].NAct = 5;
    cs[1].NSen = 3;
    cs[2] = Belt(1500, 400);  // side belt after the divert lane
    cs[3] = Belt(1200, 450);  // feeder of the merge lane
    cs[3].Loaders.push_back(Loader{60, 0, 1, 100, 80});
    cs[3].NAct = 1;
    cs[4] = Belt(2500, 700);  // sink
    cs[4].Removers.push_back(Remover{2400, 0});
    cs[4].NAct = 1;
    Link(cs, 0, 1);
    cs[1].Out[1] = Target{2, 0};
    cs[2].In[0] = Target{1, 1};
    Link(cs, 3, 1, 2);
    Link(cs, 1, 4);
    cs[1].Out[2] = cs[1].Out[0];
    p = Make(cs);
  }

  void Step() {
    ++scan;
    p.Sense();
    auto& a = p.St.Act;
    a[0][0] = scan % 200 < 150;
    a[0][1] = scan % 37 == 1 && p.St.Sen[0][0] == 0;
    a[1][0] = 1;
    a[1][1] = scan % 150 < 40 || p.St.Sen[1][0] % 5 == 0;
    a[1][2] = scan % 90 < 60;
    a[1][3] = scan % 300 < 280;
    a[1][4] = scan % 120 < 20;
    a[3][0] = scan % 101 == 7;
    a[4][0] = 1;
    p.Actions();
    p.Move(kDT);
    p.St.Events.clear();
  }

  uint64_t Fingerprint() const {
    base::Fnv64a h;
    h.I64(scan);
    for (const Load& l : p.St.Loads) {
      h.I64(l.ID);
      h.U64(static_cast<uint64_t>(static_cast<int64_t>(l.Comp)) << 32 |
            static_cast<uint32_t>(l.Lane));
      h.F64(l.S);
      h.F64(l.V);
    }
    for (int64_t x :
         {p.St.Spawned, p.St.Sunk, p.St.Contact, p.St.Overlaps, p.St.Falls, p.St.Overruns}) {
      h.I64(x);
    }
    return h.Sum();
  }
};

TEST(Move, RestoredCloneMovesAlike) {
  Line a;
  for (int i = 0; i < 700; ++i) a.Step();
  State saved = a.p.St.Clone();
  auto text = base::json::Encode(saved, base::json::kOneSpace);
  ASSERT_TRUE(text);
  for (int i = 0; i < 700; ++i) a.Step();

  Line b;
  for (int i = 0; i < 100; ++i) b.Step();  // some other state to replace
  auto decoded = base::json::Decode<State>(*text);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  ASSERT_TRUE(b.p.SetState(std::move(*decoded)));
  EXPECT_EQ(b.p.St, saved);
  b.scan = 700;
  for (int i = 0; i < 700; ++i) b.Step();
  EXPECT_EQ(b.p.St, a.p.St);
  EXPECT_EQ(b.Fingerprint(), a.Fingerprint());
}

TEST(Move, StatesOfARunAreValid) {
  Line a;
  bool side = false;
  for (int i = 0; i < 1500; ++i) {
    a.Step();
    for (const Load& l : a.p.St.Loads) side = side || l.Comp == 2;
    base::Status st = a.p.Validate();
    ASSERT_TRUE(st) << a.scan << ": " << st.error().Message();
  }
  // Every part of the line was used.
  EXPECT_GT(a.p.St.Spawned, 20);
  EXPECT_GT(a.p.St.Sunk, 5);
  EXPECT_TRUE(side);
  EXPECT_GT(a.p.St.Contact, 0);
  EXPECT_GT(a.p.St.Overlaps, 0);
  EXPECT_GT(a.p.St.Overruns, 0);
  EXPECT_GT(a.p.St.Falls, 0);
}

// Adds to each line the same piles of extra loads on every lane of every component: level,
// within kPosEps of each other, straddling junctions, some shorter than a step.
void AddPiles(std::initializer_list<Line*> lines, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const Plant& p = (*lines.begin())->p;
  for (int k = 0; k < 400; ++k) {
    const int32_t comp = static_cast<int32_t>(rng() % 5);
    const Comp& c = p.Comps()[static_cast<size_t>(comp)];
    const int32_t lane = static_cast<int32_t>(rng() % (c.Lanes.size() + 1));
    const double end = lane == 0 ? c.L
                       : c.Lanes[lane - 1].Kind == kDivert
                           ? c.Lanes[lane - 1].Len
                           : c.Lanes[lane - 1].Len + c.L - c.Lanes[lane - 1].At;
    const double spots[] = {0, 40, end / 2, end / 2 + 0.0000000005, end - 30, end};
    const double s = spots[rng() % 6];
    const double len = rng() % 4 == 0 ? 3 : 60 + static_cast<double>(rng() % 100);
    for (Line* l : lines) {
      l->p.AddLoad(comp, 0, s, len, 50);
      l->p.St.Loads.back().Lane = lane;
    }
  }
}

TEST(Move, SortedSearchMatchesPairwise) {
  // The line of Line with piles of extra loads. Counted and searched on sorted lists
  // throughout, and pairwise throughout, the runs agree scan by scan.
  for (uint64_t seed : {1, 2}) {
    Line a;
    Line b;
    PlantTestPeer::SortFrom(a.p, 0);
    PlantTestPeer::SortFrom(b.p, SIZE_MAX);
    AddPiles({&a, &b}, seed);
    for (int i = 0; i < 500; ++i) {
      a.Step();
      b.Step();
      ASSERT_EQ(a.p.St, b.p.St) << "seed " << seed << " scan " << a.scan;
    }
    EXPECT_GT(a.p.St.Contact, 1000);
    EXPECT_GT(a.p.St.Overlaps, 10000);
  }

  // The golden line itself, on sorted lists.
  Line g;
  PlantTestPeer::SortFrom(g.p, 0);
  for (int i = 0; i < 1500; ++i) g.Step();
  EXPECT_EQ(g.Fingerprint(), 16576851156004846402u);
}

TEST(Move, CandidateListsMatchThePlainSearch) {
  // Move finds leaders on per-component candidate lists, made at its start and added to as
  // loads move on or come to straddle a junction; the plain search tests every load of the
  // neighbourhood straight from the index. With piles on the line the two agree scan by
  // scan: with the lists' spare room, without any (every such load moves its component's
  // list), and so on sorted lists.
  const struct {
    const char* name;
    bool sorted;
    bool spare;
  } cases[] = {
      {"walked", false, true},
      {"walked, no spare room", false, false},
      {"sorted, no spare room", true, false},
  };
  for (const auto& c : cases) {
    Line a;
    Line b;
    if (c.sorted) PlantTestPeer::SortFrom(a.p, 0);
    if (!c.spare) PlantTestPeer::NoSpareRoom(a.p);
    PlantTestPeer::SortFrom(b.p, SIZE_MAX);
    AddPiles({&a, &b}, 3);
    for (int i = 0; i < 500; ++i) {
      a.Step();
      b.Step();
      ASSERT_EQ(a.p.St, b.p.St) << c.name << ", scan " << a.scan;
    }
    EXPECT_GT(a.p.St.Passed[1], 40) << c.name;
    if (!c.spare) {
      EXPECT_GT(PlantTestPeer::MovedRows(a.p), 100) << c.name;
    }
  }
}

TEST(Move, GoldenFingerprint) {
  // Pins the order and form of every floating-point operation of sensing and motion.
  Line a;
  for (int i = 0; i < 1500; ++i) a.Step();
  EXPECT_EQ(a.Fingerprint(), 16576851156004846402u);
}

}  // namespace
}  // namespace norv::plant
