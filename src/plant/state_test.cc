/*
 * Checks how the plant validates a layout in New, builds its per-component load index, resets and
 * numbers loads, and encodes, decodes and installs its State. Most tests are tables: each case
 * starts from a fresh chain or fixture, applies one mutation, and compares the returned error
 * message or the resulting state. Layouts come from the Chain, Belt, AddLane, Link and Make
 * helpers, and the index is read through PlantTestPeer::Near. The SetState tests show that a
 * rejected state leaves the installed one untouched, while an accepted one replaces it whole and
 * rebuilds the index.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/json_write.h"
#include "plant/plant.h"
#include "plant/plant_testing.h"

namespace norv::plant {
namespace {

using namespace testing_plant;

// Turns success into an empty string, so one EXPECT_EQ can check both accepted and refused cases.
std::string ErrorOf(const base::Status& st) { return st ? "" : st.error().Message(); }

TEST(New, RefusesBadComponents) {
  struct Case {
    const char* name;
    std::function<void(std::vector<Comp>&)> mutate;
    std::string want;
  };
  const Case cases[] = {
      {"valid", [](std::vector<Comp>&) {}, ""},
      {"out as long as lanes",
       [](std::vector<Comp>& cs) {
         // AddLane adds a lane, and popping the last Out entry then leaves Out one entry short of
         // the lane count, which New reports as bad lane links.
         AddLane(cs[0], Lane{kDivert, 500, 300, 5, -1});
         cs[0].Out.pop_back();
       },
       "plant comp 0: bad lane links or geometry"},
      {"in too long", [](std::vector<Comp>& cs) { cs[2].In.push_back(Target{}); },
       "plant comp 2: bad lane links or geometry"},
      {"zero length", [](std::vector<Comp>& cs) { cs[1].L = 0; },
       "plant comp 1: bad lane links or geometry"},
      {"negative speed", [](std::vector<Comp>& cs) { cs[3].Speed = -1; },
       "plant comp 3: bad lane links or geometry"},
      {"kind 3 as second lane of comp 4",
       [](std::vector<Comp>& cs) {
         AddLane(cs[4], Lane{kMerge, 500, 300, 0, -1});
         // The message counts the main path as lane 0, so this second added lane is reported as
         // lane 2.
         AddLane(cs[4], Lane{3, 500, 300, 0, -1});
       },
       "plant comp 4 lane 2: bad kind"},
      {"target -2",
       [](std::vector<Comp>& cs) {
         cs[1].In[0] = Target{-2, 0};
       },
       "plant comp 1: link to unknown comp -2"},
      {"target beyond the last",
       [](std::vector<Comp>& cs) {
         cs[4].Out[0] = Target{5, 0};
       },
       "plant comp 4: link to unknown comp 5"},
      {"out before in",
       [](std::vector<Comp>& cs) {
         // Both links are unknown, but the message names 9, so a component's Out links are checked
         // before its In links.
         cs[2].In[0] = Target{7, 0};
         cs[2].Out[0] = Target{9, 0};
       },
       "plant comp 2: link to unknown comp 9"},
      {"the lane of a target is not tested", [](std::vector<Comp>& cs) { cs[1].Out[0].Lane = 4; },
       ""},
      // A component that carries no loads (a door beside the line) may have no speed.
      {"door without speed", [](std::vector<Comp>& cs) { cs.push_back(Belt(1600, 0)); }, ""},
      {"standing belt with a drive",
       [](std::vector<Comp>& cs) {
         // A belt with speed 0 is accepted on its own, but is refused once it gets a drive, an
         // upstream link or a loader; it is appended as index 5, hence "comp 5".
         cs.push_back(Belt(1600, 0));
         Drive(cs.back(), 0);
       },
       "plant comp 5: bad lane links or geometry"},
      {"standing belt linked from upstream",
       [](std::vector<Comp>& cs) {
         cs.push_back(Belt(1600, 0));
         cs[4].Out[0] = Target{5, 0};
       },
       "plant comp 5: bad lane links or geometry"},
      {"standing belt with a loader",
       [](std::vector<Comp>& cs) {
         cs.push_back(Belt(1600, 0));
         cs.back().Loaders.push_back(Loader{100, -1, 0, 100, 100});
       },
       "plant comp 5: bad lane links or geometry"},
  };
  for (const Case& c : cases) {
    // Each case mutates a freshly built five-belt chain, so no case sees another's changes.
    std::vector<Comp> cs = Chain(5, 1000, 500);
    c.mutate(cs);
    auto p = New(cs);
    EXPECT_EQ(p ? "" : p.error().Message(), c.want) << c.name;
  }
}

TEST(New, CountsLanesAndNumbersDivertLanes) {
  Comp c = Belt(3000, 500);
  AddLane(c, Lane{kMerge, 500, 300, 0, -1});
  AddLane(c, Lane{kDivert, 1000, 300, 5, -1});
  AddLane(c, Lane{kDivert, 2000, 300, 5, -1});
  Plant p = Make({c});
  const Comp& got = p.Comps()[0];
  EXPECT_EQ(got.nDivert, 2);
  EXPECT_EQ(got.nMerge, 1);
  // divIdx has one entry per lane, with the main path at 0: the main path and the merge lane get
  // -1, and the two divert lanes are numbered 0 and 1 in lane order.
  EXPECT_EQ(got.divIdx, (std::vector<int>{-1, -1, 0, 1}));
}

TEST(Index, MergeLaneListsTheDownstreamNeighbourTwice) {
  std::vector<Comp> cs = Chain(3, 1000, 500);
  AddLane(cs[1], Lane{kMerge, 500, 300, 0, -1});
  cs[1].Out[1] = cs[1].Out[0];  // a merge lane leaves where the main path leaves
  Plant p = Make(cs);
  // Load indices follow insertion order: 0 sits on comp 2, 1 on comp 0 and 2 on comp 1.
  p.AddLoad(2, 0, 100, 100, 100);  // 0
  p.AddLoad(0, 0, 100, 100, 100);  // 1
  p.AddLoad(1, 0, 100, 100, 100);  // 2
  // Comp 1 lists its own load 2, upstream load 1, and downstream load 0 twice, because both its
  // Out[0] and Out[1] lead to comp 2. Lists come back sorted.
  EXPECT_EQ(PlantTestPeer::Near(p, 1), (std::vector<int32_t>{0, 0, 1, 2}));
  // Comp 2 holds its own load 0 plus comp 1's load 2 once per link between them, so two copies.
  EXPECT_EQ(PlantTestPeer::Near(p, 2), (std::vector<int32_t>{0, 2, 2}));
  // Comp 0 has a single link, so downstream load 2 appears once.
  EXPECT_EQ(PlantTestPeer::Near(p, 0), (std::vector<int32_t>{1, 2}));

  // A load that moves on is listed where it now is.
  p.St.Loads[1].S = 990;
  // At 990 the load steps past the 1000 mm end and lands on comp 1, so it is now listed twice in
  // comp 2 and once in comp 0.
  p.Move(kDT);
  EXPECT_EQ(p.St.Loads[1].Comp, 1);
  EXPECT_EQ(PlantTestPeer::Near(p, 0), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(PlantTestPeer::Near(p, 2), (std::vector<int32_t>{0, 1, 1, 2, 2}));

  // A component linked to nothing holds only its own loads.
  Plant q = Make({Belt(1000, 500), Belt(1000, 500)});
  q.AddLoad(1, 0, 100, 100, 100);
  q.AddLoad(0, 0, 100, 100, 100);
  q.AddLoad(1, 0, 300, 100, 100);
  // Make alone links nothing, so each belt lists only its own loads, here indices 0 and 2.
  EXPECT_EQ(PlantTestPeer::Near(q, 1), (std::vector<int32_t>{0, 2}));
}

TEST(State, ResetAndAddLoad) {
  Comp a = Belt(1000, 500);
  a.NAct = 2;
  a.NSen = 3;
  Plant p = Make({a, Belt(1000, 500)});
  // AddLoad takes (comp, type, s, len, wid) and returns the new ID. The Load literal below reads
  // as ID 1, type 4, len 200, wid 300, comp 0, lane 0, s 100, v 0.
  EXPECT_EQ(p.AddLoad(0, 4, 100, 200, 300), 1);
  EXPECT_EQ(p.AddLoad(1, 0, 100, 200, 300), 2);
  EXPECT_EQ(p.St.Loads[0], (Load{1, 4, 200, 300, 0, 0, 100, 0}));
  EXPECT_EQ(p.St.Spawned, 2);
  EXPECT_EQ(p.St.NextID, 3);

  p.St.Act[0][1] = 1;
  p.St.Sen[0][2] = 7;
  p.St.Overlaps = 4;
  // Reset sets NextID back to 1, clears the loads and counters, and gives each component zeroed
  // rows sized by its NAct and NSen. Comp 1 has NAct 0, so its row is empty.
  p.Reset();
  EXPECT_EQ(p.St.NextID, 1);
  EXPECT_TRUE(p.St.Loads.empty());
  EXPECT_EQ(p.St.Act[0], BoolRow(2, 0));
  EXPECT_EQ(p.St.Sen[0], IntRow(3, 0));
  EXPECT_TRUE(p.St.Act[1].empty());
  EXPECT_EQ(p.St.Passed, (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(p.St.Overlaps, 0);
  EXPECT_EQ(p.AddLoad(0, 0, 100, 200, 300), 1);

  // IDs are never given back.
  Comp sink = Belt(1000, 500);
  sink.Removers.push_back(Remover{100, 0});
  sink.NAct = 1;
  Plant q = Make({sink});
  q.AddLoad(0, 0, 100, 100, 100);
  SetAct(q, 0, 0, true);
  // The remover at 100 takes the load, yet the next AddLoad still returns ID 2.
  q.Actions();
  EXPECT_TRUE(q.St.Loads.empty());
  EXPECT_EQ(q.AddLoad(0, 0, 500, 100, 100), 2);
}

TEST(State, CountersAndIDsWrap) {
  Plant p = Make({Belt(1000, 500)});
  p.St.NextID = std::numeric_limits<int64_t>::max();
  p.St.Spawned = std::numeric_limits<int64_t>::max();
  // The load takes the old maximum as its ID, and both NextID and Spawned are expected to wrap to
  // the minimum instead of stopping.
  EXPECT_EQ(p.AddLoad(0, 0, 100, 100, 100), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(p.St.NextID, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(p.St.Spawned, std::numeric_limits<int64_t>::min());
}

TEST(State, JSONOfAClone) {
  Comp a = Belt(1000, 500);
  a.NSen = 1;
  Comp b = Belt(1000, 500);
  b.NAct = 2;
  Plant p = Make({a, b});
  // Empty vectors and the empty act/sen rows encode as null. falls and events are left out until
  // they are nonzero or nonempty, as the second encoding shows.
  auto text = base::json::Encode(p.St.Clone(), base::json::kCompact);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, R"({"loads":null,"nextId":1,"act":[null,[false,false]],"sen":[[0],null],)"
                   R"("passed":[0,0],"removed":[0,0],"contacts":[0,0],"spawned":0,"sunk":0,)"
                   R"("contactTotal":0,"overlaps":0})");

  p.AddLoad(1, 3, 950.5, 100, 50);
  // -0.0 must survive the round trip. Because -0 compares equal to 0, state equality cannot catch
  // a lost sign, hence the signbit check.
  p.St.Loads[0].V = -0.0;
  p.St.Act[1][1] = 1;
  p.St.Falls = 2;
  p.St.Events.push_back(Event{"contact", 1, 2, 1});
  text = base::json::Encode(p.St.Clone(), base::json::kCompact);
  ASSERT_TRUE(text) << text.error().Message();
  const std::string want =
      R"({"loads":[{"id":1,"type":3,"len":100,"wid":50,"comp":1,"lane":0,"s":950.5,"v":-0}],)"
      R"("nextId":2,"act":[null,[false,true]],"sen":[[0],null],"passed":[0,0],)"
      R"("removed":[0,0],"contacts":[0,0],"spawned":1,"sunk":0,"contactTotal":0,)"
      R"("overlaps":0,"falls":2,"events":[{"kind":"contact","load":1,"other":2,"comp":1}]})";
  EXPECT_EQ(*text, want);

  auto back = base::json::Decode<State>(want);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, p.St);
  EXPECT_TRUE(std::signbit(back->Loads[0].V));
}

TEST(State, DecodingRefusesOutOfRangeNumbers) {
  const std::string head = R"({"loads":[{"id":1,"type":0,"len":100,"wid":50,"comp":0,)";
  const struct {
    std::string doc;
    std::string want;
  } cases[] = {
      {head + R"("lane":0,"s":1e400,"v":0}]})",
       "field loads.s: is a JSON number 1e400, want float64"},
      {head + R"("lane":3000000000,"s":1,"v":0}]})",
       "field loads.lane: is a JSON number 3000000000, want int"},
      {R"({"act":[[true,1]]})", "is a JSON number, want bool"},
      {R"({"sen":[[1,true]]})", "is a JSON bool, want int64"},
      {R"({"nextId":9223372036854775808})",
       "field nextId: is a JSON number 9223372036854775808, want int64"},
  };
  for (const auto& c : cases) {
    auto st = base::json::Decode<State>(c.doc);
    EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.doc;
  }
}

// A plant of a short lane between two belts, with one load on each of its components.
Plant Fixture() {
  // The middle component is only 5 mm long. Load 1 sits mid comp 0 and load 2 exactly at the end
  // of comp 2, leaving NextID at 3.
  std::vector<Comp> cs = Chain(3, 1000, 500);
  cs[1].L = 5;
  cs[0].NAct = 1;
  cs[2].NSen = 2;
  Plant p = Make(cs);
  p.AddLoad(0, 0, 500, 100, 100);
  p.AddLoad(2, 0, 1000, 100, 100);
  return p;
}

TEST(SetState, TestsEverythingBeforeInstalling) {
  struct Case {
    const char* name;
    std::function<void(State&)> mutate;
    std::string want;
  };
  // Messages name loads by ID, not index. A length must stay below 100000, an ID must be at least
  // 1 and below NextID, and V may be infinite but not NaN.
  const Case cases[] = {
      {"unchanged", [](State&) {}, ""},
      {"act rows", [](State& s) { s.Act.pop_back(); },
       "plant state does not fit the layout (3 components)"},
      {"contacts", [](State& s) { s.Contacts.push_back(0); },
       "plant state does not fit the layout (3 components)"},
      {"act row size", [](State& s) { s.Act[0].push_back(0); },
       "plant state: component 0 image sizes differ"},
      {"sen row size", [](State& s) { s.Sen[2].pop_back(); },
       "plant state: component 2 image sizes differ"},
      {"comp", [](State& s) { s.Loads[1].Comp = 3; }, "plant state: load 2 has a bad pose"},
      {"lane", [](State& s) { s.Loads[0].Lane = 1; }, "plant state: load 1 has a bad pose"},
      {"negative lane", [](State& s) { s.Loads[0].Lane = -1; },
       "plant state: load 1 has a bad pose"},
      {"pose before numbers",
       [](State& s) {
         // Loads are checked one at a time, so load 1's bad length is reported before load 2's bad
         // comp.
         s.Loads[0].Len = 0;
         s.Loads[1].Comp = -1;
       },
       "plant state: load 1 has bad numbers"},
      {"len 100000", [](State& s) { s.Loads[0].Len = 100000; },
       "plant state: load 1 has bad numbers"},
      {"len just below", [](State& s) { s.Loads[0].Len = 99999.99; }, ""},
      {"wid nan", [](State& s) { s.Loads[1].Wid = std::nan(""); },
       "plant state: load 2 has bad numbers"},
      {"s infinite", [](State& s) { s.Loads[1].S = -kInf; }, "plant state: load 2 has bad numbers"},
      {"v nan", [](State& s) { s.Loads[1].V = std::nan(""); },
       "plant state: load 2 has bad numbers"},
      {"v infinite is a number", [](State& s) { s.Loads[1].V = kInf; }, ""},
      {"id equal to nextId", [](State& s) { s.Loads[1].ID = 3; },
       "plant state: load 3 has bad numbers"},
      {"id 0", [](State& s) { s.Loads[0].ID = 0; }, "plant state: load 0 has bad numbers"},
      {"duplicate id", [](State& s) { s.Loads[1].ID = 1; }, "plant state: duplicate load id 1"},
      {"s nan", [](State& s) { s.Loads[0].S = std::nan(""); },
       "plant state: load 1: s=NaN outside lane 0 of comp 0"},
      {"s within the tolerance at the end", [](State& s) { s.Loads[1].S = 1000.0000005; }, ""},
      {"s beyond the end", [](State& s) { s.Loads[1].S = 1000.000002; },
       "plant state: load 2: s=1000.000002 outside lane 0 of comp 2"},
      {"s within the tolerance at 0", [](State& s) { s.Loads[1].S = -0.0000005; }, ""},
      {"s below 0", [](State& s) { s.Loads[1].S = -0.000002; },
       "plant state: load 2: s=-2e-06 outside lane 0 of comp 2"},
      // A load that moved onto a lane shorter than one step stands beyond its end for a scan;
      // the fastest belt moves 10 mm per step.
      {"beyond a short linked lane",
       [](State& s) {
         // Comp 1 is 5 mm long and the fastest belt moves 10 mm per step, so s may reach 5 + 10 =
         // 15 there.
         s.Loads[0].Comp = 1;
         s.Loads[0].S = 15;
       },
       ""},
      {"farther than one step",
       [](State& s) {
         s.Loads[0].Comp = 1;
         s.Loads[0].S = 15.5;
       },
       "plant state: load 1: s=15.5 outside lane 0 of comp 1"},
      {"beyond an open end", [](State& s) { s.Loads[1].S = 1001; },
       "plant state: load 2: s=1001 outside lane 0 of comp 2"},
      // The plant counts overlaps without contacts itself (loads spawned onto each other).
      {"overlaps without a contact", [](State& s) { s.Overlaps = 3; }, ""},
  };
  for (const Case& c : cases) {
    Plant p = Fixture();
    // The candidate has Overruns 0 and the installed state 9. After a refusal, p.St must still
    // hold 9, which shows nothing was installed partway.
    p.St.Overruns = 9;  // marks the installed state
    State st = p.St.Clone();
    st.Overruns = 0;
    c.mutate(st);
    // A refused state must leave the original untouched, while an accepted one must replace it
    // exactly.
    State want = c.want.empty() ? st.Clone() : p.St.Clone();
    EXPECT_EQ(ErrorOf(p.SetState(std::move(st))), c.want) << c.name;
    EXPECT_EQ(p.St, want) << c.name;
  }
}

TEST(SetState, WrapsTheValidationError) {
  Plant p = Fixture();
  State st = p.St.Clone();
  st.Loads[1].ID = 1;
  base::Status s = p.SetState(std::move(st));
  ASSERT_FALSE(s);
  // The outer message carries the "plant state:" prefix, and the bare validation message is kept
  // as the cause.
  ASSERT_NE(s.error().Cause(), nullptr);
  EXPECT_EQ(s.error().Cause()->Message(), "duplicate load id 1");
}

TEST(SetState, RefreshesTheLoadIndex) {
  Plant p = Fixture();
  EXPECT_EQ(PlantTestPeer::Near(p, 2), (std::vector<int32_t>{1}));
  State st = p.St.Clone();
  // After the swap, the load on comp 2 is index 0, so the index must be rebuilt from the new
  // order.
  std::swap(st.Loads[0], st.Loads[1]);
  ASSERT_TRUE(p.SetState(std::move(st)));
  EXPECT_EQ(PlantTestPeer::Near(p, 2), (std::vector<int32_t>{0}));
  EXPECT_EQ(PlantTestPeer::Near(p, 0), (std::vector<int32_t>{1}));
}

}  // namespace
}  // namespace norv::plant

namespace norv::plant {
namespace {

using namespace testing_plant;

// States the plant makes itself restore: loads spawned onto each other (overlaps, no
// contact), and a load that stepped beyond the end of a lane shorter than one step.
TEST(SetState, AcceptsStatesThePlantMakes) {
  Comp src = Belt(1000, 500);
  src.Loaders.push_back(Loader{100, 0, 0, 100, 100});
  // The loader uses actuator slot 0 and the drive slot 1, so NAct is 2.
  Drive(src, 1);
  src.NAct = 2;
  std::vector<Comp> cs = {src, Belt(5, 500), Belt(1000, 500)};
  Link(cs, 0, 1);
  Link(cs, 1, 2);
  Plant p = Make(cs);
  SetAct(p, 0, 0, true);
  // Only the loader is switched on, so the belt stands and two loads spawn at the same spot. The
  // final Sense counts their overlap without any contact.
  for (int i = 0; i < 2; ++i) {
    p.Sense();
    p.Actions();
    p.Move(kDT);
  }
  p.Sense();
  EXPECT_EQ(p.St.Overlaps, 1);
  EXPECT_EQ(p.St.Contact, 0);
  EXPECT_EQ(ErrorOf(p.SetState(p.St.Clone())), "");

  // With the drive on, this load at 997 moves 10 mm in one step, to 1007, which puts it at 7 on
  // the 5 mm comp 1, past that lane's end. SetState must still accept this state.
  p.AddLoad(0, 0, 997, 4, 4);
  SetAct(p, 0, 0, false);
  SetAct(p, 0, 1, true);
  p.Move(kDT);
  EXPECT_EQ(p.St.Loads[2].Comp, 1);
  EXPECT_EQ(p.St.Loads[2].S, 7);
  EXPECT_EQ(ErrorOf(p.SetState(p.St.Clone())), "");
  p.Move(kDT);
  // The next step carries it 7 + 10 - 5 = 12 into comp 2.
  EXPECT_EQ(p.St.Loads[2].Comp, 2);
  EXPECT_EQ(p.St.Loads[2].S, 12);
}

}  // namespace
}  // namespace norv::plant
