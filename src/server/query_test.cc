/*
 * Checks QueryParam for the key "type" over a table of targets. The cases cover empty, valueless
 * and duplicated pairs, decoded keys and values, dropped bad pairs, case-sensitive keys and a
 * fragment. Each failure names its target.
 */
#include "server/query.h"

#include <gtest/gtest.h>

namespace norv::server {
namespace {

TEST(QueryParamTest, FirstPairFormDecoded) {
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {
      {"/api/x", ""},
      {"/api/x?", ""},
      {"/api/x?type=a", "a"},
      {"/api/x?type=a&type=b", "a"},
      {"/api/x?other=1&type=b", "b"},
      {"/api/x?type", ""},
      {"/api/x?type=a+b%20c", "a b c"},
      {"/api/x?t%79pe=z", "z"},
      {"/api/x?type=%zz&type=ok", "ok"},
      {"/api/x?type=%4", ""},
      {"/api/x?type=a;b&type=c", "c"},
      {"/api/x?TYPE=a", ""},
      {"/api/x?type=a#frag", "a"},
      {"/api/x?&&type=%22q%22", "\"q\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryParam(c.target, "type"), c.want) << c.target;
}

}  // namespace
}  // namespace norv::server
