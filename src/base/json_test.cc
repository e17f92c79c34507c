#include "base/json.h"

#include <gtest/gtest.h>

namespace norv::base::json {
namespace {

TEST(JSONParse, Smoke) {
  auto v = Parse(R"({"a": [1, "x", true, null], "b": {}})");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_TRUE(v->IsObject());
}

}  // namespace
}  // namespace norv::base::json
