/*
 * Checks ReplaceWord on word boundaries, case and empty text, and Family and MajorLess on family
 * names and on MAJOR digit strings longer than a 64-bit integer holds.
 */
#include "catalog/rules.h"

#include <gtest/gtest.h>

#include <string>

namespace norv::catalog::internal {
namespace {

TEST(ReplaceWord, WholeWordsOnlyCaseSensitive) {
  struct Case {
    const char* text;
    const char* want;
  };
  // In "ST_H_V2ST_H_V2 ST_H_V2" the two run-together names form one word and are left alone, so
  // only the standalone third one changes; the lower-case spelling stays because matching is
  // case-sensitive.
  const Case cases[] = {
      {"ST_H_V2", "ST_H_V3"},
      {"a : ST_H_V2;", "a : ST_H_V3;"},
      {"ST_H_V20 xST_H_V2 ST_H_V2x _ST_H_V2", "ST_H_V20 xST_H_V2 ST_H_V2x _ST_H_V2"},
      {"(*ST_H_V2*)ST_H_V2.b", "(*ST_H_V3*)ST_H_V3.b"},
      {"st_h_v2 ST_H_V2ST_H_V2 ST_H_V2", "st_h_v2 ST_H_V2ST_H_V2 ST_H_V3"},
      {"xST_H_V2 ST_H_V2", "xST_H_V2 ST_H_V3"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReplaceWord(c.text, "ST_H_V2", "ST_H_V3"), c.want) << c.text;
  // Non-ASCII bytes are word boundaries.
  EXPECT_EQ(ReplaceWord("\xC3\xA9ST_H_V2\xC3\xA9", "ST_H_V2", "N"), "\xC3\xA9N\xC3\xA9");
}

TEST(Family, NamesAndUnboundedMajors) {
  std::string_view fam, major;
  ASSERT_TRUE(Family("ST_HandshakeDown_V3", &fam, &major));
  EXPECT_EQ(fam, "ST_HandshakeDown");
  EXPECT_EQ(major, "3");
  // An underscore inside the stem, or a MAJOR with a leading zero, gives no family.
  EXPECT_FALSE(Family("ST_Hand_Shake_V3", &fam, &major));
  EXPECT_FALSE(Family("ST_Hand_V03", &fam, &major));
  ASSERT_TRUE(Family("ST_H_V123456789012345678901234567890", &fam, &major));
  EXPECT_TRUE(MajorLess("9", "10"));
  EXPECT_FALSE(MajorLess("10", "9"));
  EXPECT_FALSE(MajorLess("3", "3"));
  // A 23-digit MAJOR is less than a 30-digit one, because a longer digit string without leading
  // zeros is the larger value.
  EXPECT_TRUE(MajorLess("99999999999999999999999", "123456789012345678901234567890"));
}

}  // namespace
}  // namespace norv::catalog::internal
