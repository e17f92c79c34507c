#include "layout/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "layout/edit_test.h"

namespace norv::layout {
namespace {

using testing::Fixture;

TEST(NatLess, SortsByTextThenNumber) {
  std::vector<std::string> ids = {"ST10", "ST2", "CV5", "ST", "ST1"};
  std::stable_sort(ids.begin(), ids.end(), natLess);
  EXPECT_EQ(ids, (std::vector<std::string>{"CV5", "ST", "ST1", "ST2", "ST10"}));

  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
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
  ASSERT_NE(Fixture().ByID("sorter"), nullptr);
  EXPECT_EQ(Fixture().ByID("sorter")->PortTypes.size(), 4u);
}

}  // namespace
}  // namespace norv::layout
