/*
 * Tests version parsing, ordering, compatibility and bump naming, plus small manifest helpers: the
 * xl. prefix split, placed kinds, reference splitting, boolean and numeric values and binding
 * splitting. Each case pins the exact text or pair a helper gives, so any change in these formats
 * shows up here.
 */
#include "norvpkg/semver.h"

#include <gtest/gtest.h>

#include "norvpkg/manifest.h"

namespace norv::norvpkg {
namespace {

TEST(Semver, ParsesOnlyThreeShortDecimalParts) {
  for (const char* ok : {"1.0.0", "10.20.999999", "0.0.0"}) {
    EXPECT_TRUE(ParseSemver(ok)) << ok;
  }
  // Every failure must carry the exact message with the input quoted; "1.0.1000000" fails on its
  // seven-digit part and " 1.0.0" on the leading space, since nothing is trimmed.
  for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "1.0.0-rc1", "1..0", "+1.0.0", "1.0.1000000",
                          "", "1.0.", " 1.0.0", "1.x.0"}) {
    auto v = ParseSemver(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().Message(), "version \"" + std::string(bad) + "\" is not MAJOR.MINOR.PATCH");
  }
  EXPECT_EQ(ParseSemver("999999.2.3")->String(), "999999.2.3");
}

TEST(Semver, ComparesSatisfiesAndBumps) {
  EXPECT_EQ(ParseSemver("1.10.0")->Compare(*ParseSemver("1.9.9")), 1);
  EXPECT_EQ(ParseSemver("1.2.3")->Compare(*ParseSemver("1.2.3")), 0);
  EXPECT_EQ(ParseSemver("1.2.3")->Compare(*ParseSemver("1.2.4")), -1);

  EXPECT_TRUE(Satisfies("1.4.0", "1.2.9"));
  EXPECT_TRUE(Satisfies("1.2.9", "1.2.9"));
  EXPECT_FALSE(Satisfies("2.0.0", "1.0.0"));
  EXPECT_FALSE(Satisfies("1.2.0", "1.2.1"));
  EXPECT_FALSE(Satisfies("1.x.0", "1.0.0"));
  EXPECT_FALSE(Satisfies("1.0.0", "junk"));

  auto bump = [](const char* a, const char* b) {
    return BumpString(BumpOf(*ParseSemver(a), *ParseSemver(b)));
  };
  EXPECT_EQ(bump("1.2.3", "1.2.4"), "PATCH");
  EXPECT_EQ(bump("1.2.3", "1.3.0"), "MINOR");
  EXPECT_EQ(bump("1.2.3", "2.0.0"), "MAJOR");
  // A step down still reports MAJOR, because BumpOf ignores direction.
  EXPECT_EQ(bump("2.0.0", "1.9.0"), "MAJOR");
  EXPECT_EQ(bump("1.2.3", "1.2.3"), "none");
  EXPECT_EQ(static_cast<int>(Bump::kMajor), 3);
}

TEST(Manifest, SmallOperations) {
  EXPECT_EQ(IsXL("xl.bTrueEye"), std::make_pair(true, std::string_view("bTrueEye")));
  EXPECT_EQ(IsXL("xl"), std::make_pair(false, std::string_view("xl")));
  EXPECT_EQ(IsXL("bInEye"), std::make_pair(false, std::string_view("bInEye")));
  EXPECT_TRUE(IsPlaced("component"));
  EXPECT_TRUE(IsPlaced("animated"));
  EXPECT_FALSE(IsPlaced("load"));
  EXPECT_FALSE(IsPlaced("Component"));
  EXPECT_EQ(SplitRef("MA1"), std::make_pair(std::string("MA"), int64_t{1}));
  EXPECT_EQ(SplitRef("BG12"), std::make_pair(std::string("BG"), int64_t{12}));
  EXPECT_EQ(SplitRef("BG"), std::make_pair(std::string("BG"), int64_t{0}));
  // A digit run too long for int64 gives the number 0, while the letter part stays "X".
  EXPECT_EQ(SplitRef("X99999999999999999999999"), std::make_pair(std::string("X"), int64_t{0}));
  EXPECT_EQ(Bool(true), (Value{1, true}));
  EXPECT_EQ(Bool(false), (Value{0, true}));

  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(SplitBinding("abDivertCmd[k]"), (P{"abDivertCmd", "k"}));
  EXPECT_EQ(SplitBinding("xl.nTrueId"), (P{"nTrueId", ""}));
  EXPECT_EQ(SplitBinding("abLamp[3]"), (P{"abLamp", "3"}));
  // Text that is not a valid binding comes back whole as the name with an empty index; after "xl."
  // only the rest is kept, so "xl." alone yields two empty strings.
  EXPECT_EQ(SplitBinding("a b"), (P{"a b", ""}));
  EXPECT_EQ(SplitBinding("xl."), (P{"", ""}));
  EXPECT_EQ(SplitBinding("xl.a[b][c]"), (P{"a[b][c]", ""}));

  struct NCase {
    double x;
    const char* text;
  } ns[] = {{2000, "2000"},     {268.0, "268"},     {0.0001, "0.0001"},
            {0.00001, "1e-05"}, {1000000, "1e+06"}, {1234567, "1.234567e+06"},
            {-0.0, "-0"},       {123456, "123456"}, {0.1, "0.1"}};
  for (const NCase& c : ns) {
    EXPECT_EQ(N(c.x).Text, c.text);
    EXPECT_TRUE(N(c.x).IsNum);
  }
}

}  // namespace
}  // namespace norv::norvpkg
