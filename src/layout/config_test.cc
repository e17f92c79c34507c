/*
 * Checks the configuration tree, the type comparison, the natural id order and the majority rule
 * against the shared fixture catalog. FacilityTree decodes the kFacility layout, builds it and
 * turns it into a tree that several tests search with FindType, while OneRow hand-builds a type
 * with one row per instance so CompareType can be driven with exact values. Most checks compare
 * whole JSON texts, so they also pin the order of members and rows, which members are left out and
 * which empty lists become null.
 */
#include "layout/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "layout/build.h"
#include "layout/edit_testing.h"
#include "layout/layout.h"

namespace norv::layout {
namespace {

using testing::Fixture;
using testing::JSON;

// Three straights out of natural order (one with its own values), a sorter served by the
// second of two systems, a fire door, and a load override that the build snaps to 280.
constexpr std::string_view kFacility =
    R"({"instances":[{"id":"ST10","type":"straight","x":0,"y":0,"rot":0},)"
    R"({"id":"ST1","type":"straight","x":0,"y":5000,"rot":0},)"
    R"({"id":"ST2","type":"straight","x":0,"y":10000,"rot":0,)"
    R"("params":{"length":3000,"runTime":0.5,"auto":false}},)"
    R"({"id":"GL1","type":"sorter","x":0,"y":15000,"rot":0},)"
    R"({"id":"DR1","type":"door","x":0,"y":20000,"rot":0}],)"
    R"("systems":[{"id":"WCS2","type":"wcs","params":{"destinations":5},"serves":["GL1"]},)"
    R"({"id":"WCS1","type":"wcs"}],"loads":{"Box":{"length":275}}})";

// Decode, Build and Tree run in that order, each on the previous result; only the returned Config
// outlives the call.
Config FacilityTree() {
  auto l = Decode(kFacility);
  // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning void;
  // on failure an empty Config comes back, so callers then fail at FindType instead of reaching a
  // missing result.
  EXPECT_TRUE(l) << l.error().Message();
  if (!l) return {};
  auto b = Build(Fixture(), *l);
  EXPECT_TRUE(b) << b.error().Message();
  if (!b) return {};
  return Tree(Fixture(), *l, **b);
}

// A linear search by package id; a miss records a failure and returns nullptr, which is why each
// caller follows with ASSERT_NE before dereferencing.
const ConfigType* FindType(const Config& c, std::string_view type) {
  for (const ConfigType& t : c.Types) {
    if (t.Type == type) return &t;
  }
  ADD_FAILURE() << "no type " << type;
  return nullptr;
}

TEST(Tree, ListsPlacedAndSystemPackagesByNameWithTheirInstances) {
  const Config c = FacilityTree();
  std::vector<std::string> types;
  for (const ConfigType& t : c.Types) types.push_back(t.Type);
  // Package names in byte order: Curve, FireDoor, Odd, Sorter, Straight, WCS; no interfaces,
  // no library, no load.
  EXPECT_EQ(types, (std::vector<std::string>{"curve", "door", "odd", "sorter", "straight", "wcs"}));

  // Curve has no instance in kFacility, so its array has the empty form and its empty instance
  // list is written as null.
  const ConfigType* curve = FindType(c, "curve");
  ASSERT_NE(curve, nullptr);
  EXPECT_EQ(JSON(*curve),
            R"({"type":"curve","pkg":"Curve","version":"1.0.0","label":"Curve","kind":"component",)"
            R"("prefix":"CV","array":"Curve[]","instances":null})");

  // Natural order, paths counted in it; control rows, then the physical rows not yet shown:
  // "physical:length" shows length with the physical default, max and evaluated min
  // (loadLength + 100), a derived and a load source are read-only, a fixed one has no field.
  const ConfigType* straight = FindType(c, "straight");
  ASSERT_NE(straight, nullptr);
  // Three straights give the indices 0 through 2; the range counts instances, not the numbers in
  // their ids.
  EXPECT_EQ(straight->Array, "Straight[0..2]");
  ASSERT_EQ(straight->Instances.size(), 3u);
  std::vector<std::string> paths;
  // The layout lists ST10 first, yet natLess orders ST1, ST2, ST10 and the paths are numbered by
  // that position.
  for (const ConfigInst& i : straight->Instances) paths.push_back(i.ID + "=" + i.Path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"ST1=Straight[0]", "ST2=Straight[1]", "ST10=Straight[2]"}));
  // ST2 carries its own values: length 3000 and runTime 0.5 show as given, auto false shows as 0
  // with the bool flag, and min 380 is the snapped load length 280 plus 100. The gap row is
  // physical but editable through its field, while speed has no field and is read-only.
  EXPECT_EQ(
      JSON(straight->Instances[1]),
      R"({"id":"ST2","path":"Straight[1]","rows":[)"
      R"({"name":"rLength","field":"length","unit":"mm","source":"physical:length",)"
      R"("value":3000,"default":2000,"min":380,"max":5000,"label":"Belt length"},)"
      R"({"name":"tRun","field":"runTime","unit":"s","source":"field:runTime","value":0.5,)"
      R"("default":2,"min":0.1,"max":60,"label":"Run-on time"},)"
      R"({"name":"bAuto","field":"auto","source":"field:auto","value":0,"bool":true,)"
      R"("default":1,"label":"Automatic"},)"
      R"({"name":"nLoad","unit":"mm","source":"load:length","value":280,"readOnly":true},)"
      R"({"name":"nEyeAt","unit":"mm","source":"derived:eyeAt","value":2900,"readOnly":true},)"
      R"({"name":"gap","field":"gap","unit":"mm","source":"physical","value":300,)"
      R"("default":300,"min":140},)"
      R"({"name":"speed","unit":"mm/s","source":"physical","value":500,"default":500,)"
      R"("readOnly":true}]})");

  const ConfigType* sorter = FindType(c, "sorter");
  ASSERT_NE(sorter, nullptr);
  // GL1 is in the serves list of WCS2, so WCS2 is its servedBy; a single instance gives
  // Sorter[0..0].
  EXPECT_EQ(JSON(*sorter),
            R"({"type":"sorter","pkg":"Sorter","version":"1.0.0","label":"Sorter",)"
            R"("kind":"component","prefix":"GL","array":"Sorter[0..0]","instances":[)"
            R"({"id":"GL1","path":"Sorter[0]","rows":[)"
            R"({"name":"nDrops","field":"drops","source":"field:drops","value":1,"default":1,)"
            R"("min":1,"max":4},)"
            R"({"name":"length","field":"length","unit":"mm","source":"physical","value":1500,)"
            R"("default":1500,"min":1000,"max":3000}],"servedBy":"WCS2"}]})");

  // External rows of an animated object: TIME given in seconds shows seconds.
  const ConfigType* door = FindType(c, "door");
  ASSERT_NE(door, nullptr);
  ASSERT_EQ(door->Instances.size(), 1u);
  ASSERT_GE(door->Instances[0].Rows.size(), 1u);
  EXPECT_EQ(door->Array, "Door[0..0]");
  EXPECT_EQ(JSON(door->Instances[0].Rows[0]),
            R"({"name":"tCycle","field":"cycle","unit":"s","source":"field:cycle","value":60,)"
            R"x("default":60,"min":1,"max":86400,"label":"Drill every (s)","external":true})x");

  // Systems: always Name[], in build order, external rows only.
  const ConfigType* wcs = FindType(c, "wcs");
  ASSERT_NE(wcs, nullptr);
  EXPECT_EQ(wcs->Array, "Wcs[]");
  ASSERT_EQ(wcs->Instances.size(), 2u);
  // WCS2 comes first because the layout lists it first; systems are not sorted by natLess, which
  // would put WCS1 first.
  EXPECT_EQ(wcs->Instances[0].ID, "WCS2");
  EXPECT_EQ(wcs->Instances[0].Path, "Wcs[0]");
  EXPECT_EQ(wcs->Instances[0].Serves, (std::vector<std::string>{"GL1"}));
  EXPECT_EQ(wcs->Instances[1].ID, "WCS1");
  EXPECT_EQ(wcs->Instances[1].Path, "Wcs[1]");
  // The first and last of the sixteen wcs rows are checked, the first showing the layout value 5
  // against the default 3.
  ASSERT_EQ(wcs->Instances[0].Rows.size(), 16u);
  EXPECT_EQ(JSON(wcs->Instances[0].Rows[0]),
            R"({"name":"nDests","field":"destinations","source":"field:destinations","value":5,)"
            R"("default":3,"min":1,"max":8,"label":"Destinations per sorter","external":true})");
  EXPECT_EQ(JSON(wcs->Instances[0].Rows[15]),
            R"({"name":"bOnline","field":"online","source":"field:online","value":1,"bool":true,)"
            R"x("default":1,"label":"Online (off: no orders, loads go to the sorter's end)",)x"
            R"("external":true})");
  const std::string wcs1 = JSON(wcs->Instances[1]);
  // WCS1 serves nothing, so serves is missing from its JSON rather than written as null.
  EXPECT_EQ(wcs1.find("serves"), std::string::npos) << wcs1;

  // The load: the stored override as it was sent, no min.
  EXPECT_EQ(JSON(c.Loads),
            R"([{"pkg":"Box","label":"Box","rows":[)"
            R"({"name":"length","field":"length","unit":"mm","source":"layout override",)"
            R"("value":275,"default":400,"max":600,"label":"Length along travel"},)"
            R"({"name":"width","field":"width","unit":"mm","source":"type default","value":300,)"
            R"("default":300,"max":450,"label":"Width"},)"
            R"({"name":"height","field":"height","unit":"mm","source":"type default",)"
            R"("value":250,"default":250,"max":600,"label":"Height"},)"
            R"({"name":"mass","field":"mass","unit":"kg","source":"type default","value":2,)"
            R"("default":2,"max":30,"label":"Mass"}]}])");
}

TEST(Tree, AnEmptyLineHasTypesWithoutInstances) {
  Layout l;
  auto b = Build(Fixture(), l);
  ASSERT_TRUE(b) << b.error().Message();
  const Config c = Tree(Fixture(), l, **b);
  for (const ConfigType& t : c.Types) {
    EXPECT_TRUE(t.Instances.empty()) << t.Type;
    // Every listed type, systems included, has the empty array form when nothing is placed.
    EXPECT_TRUE(t.Array.ends_with("[]")) << t.Array;
  }
  ASSERT_EQ(c.Loads.size(), 1u);
  // Without a layout override the load's first row takes its value from the package.
  EXPECT_EQ(c.Loads[0].Rows[0].Source, "type default");
  EXPECT_EQ(JSON(Config{}), R"({"types":null,"loads":null})");
}

// A type of one row per instance with the given values and default.
ConfigType OneRow(const std::vector<double>& values, std::optional<double> def) {
  // Instances are named ST1, ST2 and so on by position, each with a single physical row named
  // length, so the comparison always has one row.
  ConfigType t;
  t.Type = "straight";
  for (size_t i = 0; i < values.size(); ++i) {
    ConfigInst inst;
    inst.ID = "ST" + std::to_string(i + 1);
    ConfigRow row;
    row.Name = "length";
    row.Source = "physical";
    row.Value = values[i];
    row.Default = def;
    inst.Rows.push_back(row);
    t.Instances.push_back(inst);
  }
  return t;
}

TEST(CompareType, MarksWhatDiffersFromTheDefaultAndTheMajority) {
  struct Case {
    std::vector<double> values;
    std::optional<double> def;
    const char* cells;
  };
  // 500, 500, 600 has a unique top 500 (two against one), so only 600 is marked, against the
  // default and the others; 500 and 600 tie, so both are marked; 500.0000000005 lies within 1e-9
  // of 500 and marks nothing; 1, 2, 3 are three groups of one, all marked; a default of 0 still
  // counts, so 7 differs from it.
  const Case cases[] = {
      {{500, 500, 600},
       500,
       R"([{"value":500},{"value":500},{"value":600,"diffDefault":true,"diffOthers":true}])"},
      {{500, 600},
       std::nullopt,
       R"([{"value":500,"diffOthers":true},{"value":600,"diffOthers":true}])"},
      {{500, 500.0000000005}, 500, R"([{"value":500},{"value":500.0000000005}])"},
      {{1, 2, 3},
       std::nullopt,
       R"([{"value":1,"diffOthers":true},{"value":2,"diffOthers":true},{"value":3,"diffOthers":true}])"},
      {{0, 0, 7},
       0,
       R"([{"value":0},{"value":0},{"value":7,"diffDefault":true,"diffOthers":true}])"},
  };
  for (const Case& c : cases) {
    Compare cmp = CompareType(OneRow(c.values, c.def));
    ASSERT_EQ(cmp.Rows.size(), 1u);
    EXPECT_EQ(JSON(cmp.Rows[0].Cells), c.cells) << ::testing::PrintToString(c.values);
  }
  // The row is the first instance's, flat, with the cells last.
  EXPECT_EQ(
      JSON(CompareType(OneRow({400, 400}, 0))),
      R"({"type":"straight","columns":["ST1","ST2"],"rows":[{"name":"length",)"
      R"("source":"physical","value":400,"default":0,"cells":[{"value":400,"diffDefault":true},)"
      R"({"value":400,"diffDefault":true}]}]})");
  EXPECT_EQ(JSON(CompareType(OneRow({}, 0))), R"({"type":"straight","columns":null,"rows":null})");
}

TEST(CompareType, ComparesTheTreeOfAType) {
  const Config c = FacilityTree();
  const ConfigType* straight = FindType(c, "straight");
  ASSERT_NE(straight, nullptr);
  Compare cmp = CompareType(*straight);
  EXPECT_EQ(cmp.Columns, (std::vector<std::string>{"ST1", "ST2", "ST10"}));
  // Seven rows, the same ones ST2 showed in the tree, since every instance of a type has the same
  // rows.
  ASSERT_EQ(cmp.Rows.size(), 7u);
  // Only ST2 has length 3000 while the others share 2000, which is also the default, so only the
  // middle cell is marked, on both counts.
  EXPECT_EQ(
      JSON(cmp.Rows[0]),
      R"({"name":"rLength","field":"length","unit":"mm","source":"physical:length",)"
      R"("value":2000,"default":2000,"min":380,"max":5000,"label":"Belt length","cells":[)"
      R"({"value":2000},{"value":3000,"diffDefault":true,"diffOthers":true},{"value":2000}]})");
  // A read-only row without a default is never marked against it.
  EXPECT_EQ(JSON(cmp.Rows[4].Cells),
            R"([{"value":1900},{"value":2900,"diffOthers":true},{"value":1900}])");
}

TEST(NatLess, SortsByTextThenNumber) {
  std::vector<std::string> ids = {"ST10", "ST2", "CV5", "ST", "ST1"};
  // stable_sort keeps the input order of ids natLess treats as equal, such as ST01 and ST1.
  std::stable_sort(ids.begin(), ids.end(), natLess);
  EXPECT_EQ(ids, (std::vector<std::string>{"CV5", "ST", "ST1", "ST2", "ST10"}));

  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  // ST01 and ST1 spell the same number, so neither is less; ST is not ordered before ST0 either;
  // A_1 sorts after A1 because the text A is a prefix of A_.
  const Case cases[] = {
      {"ST01", "ST1", false},
      {"ST1", "ST01", false},
      {"ST", "ST0", false},
      {"ST9", "ST10", true},
      // Digit runs beyond 64 bits still compare by value.
      {"ST99999999999999999999", "ST100000000000000000000", true},
      {"ST000100000000000000000000", "ST99999999999999999999", false},
      // Bytes compare unsigned: a byte above 0x7f sorts after ASCII.
      {"\xc3\xa4"
       "1",
       "z1", false},
      {"z1",
       "\xc3\xa4"
       "1",
       true},
      {"A_1", "A1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(natLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(Majority, GroupsWithinOneNanoOfTheFirstValue) {
  struct Case {
    std::vector<double> values;
    bool all_equal;
    bool unique;
    double top;
  };
  // 600, 500, 500 forms the groups 600 and 500, 500, so Top is 500 with two against one; in the
  // tie of 500 and 600 Top is the first group's value but UniqueTop is false.
  const Case cases[] = {
      {{500}, true, true, 500},
      {{500, 500, 600}, false, true, 500},
      {{500, 600}, false, false, 500},
      {{600, 500, 500}, false, true, 500},
      {{500, 500.0000000005}, true, true, 500},
      // No chaining: 1e-9 + 0.8e-9 is beyond the first value of the group.
      {{0, 0.8e-9, 1.6e-9}, false, true, 0},
      {{1, 2, 3}, false, false, 1},
  };
  for (const Case& c : cases) {
    Majority m = majority(c.values);
    EXPECT_EQ(m.AllEqual, c.all_equal) << ::testing::PrintToString(c.values);
    EXPECT_EQ(m.UniqueTop, c.unique) << ::testing::PrintToString(c.values);
    EXPECT_EQ(m.Top, c.top) << ::testing::PrintToString(c.values);
  }
}

TEST(Fixture, Installs) {
  EXPECT_NE(Fixture().ByID("straight"), nullptr);
  EXPECT_NE(Fixture().ByID("curve"), nullptr);
  EXPECT_NE(Fixture().ByID("sorter"), nullptr);
  EXPECT_NE(Fixture().ByID("odd"), nullptr);
  // The ASSERT stops the test before the port types are read from a null package.
  ASSERT_NE(Fixture().ByID("sorter"), nullptr);
  EXPECT_EQ(Fixture().ByID("sorter")->PortTypes.size(), 4u);
}

}  // namespace
}  // namespace norv::layout
