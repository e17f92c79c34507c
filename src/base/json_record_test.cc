#include "base/json_record.h"

#include <gtest/gtest.h>

namespace norv::base::json {
namespace {

struct Req {
  std::string Name;
  std::string Version;
  static const Fields<Req>& JSONFields();
};
const Fields<Req>& Req::JSONFields() {
  static const auto f = Fields<Req>("Req").Field("name", &Req::Name).Field("version", &Req::Version);
  return f;
}

struct Pkg {
  std::string Format;
  std::optional<std::vector<Req>> Requires;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Files;
  int Rot = 0;
  uint32_t Seed = 0;
  std::optional<uint64_t> Big;
  double X = 0;
  bool Flip = false;
  Raw Layout;
  Value Free;
  std::shared_ptr<const Req> Ptr;
  std::map<std::string, std::map<std::string, double>> Loads;
  static const Fields<Pkg>& JSONFields();
};
const Fields<Pkg>& Pkg::JSONFields() {
  static const auto f = Fields<Pkg>("Pkg")
                            .Field("format", &Pkg::Format)
                            .Field("requires", &Pkg::Requires)
                            .Field("tags", &Pkg::Tags, Rule::kWhenSet)
                            .Field("files", &Pkg::Files, Rule::kWhenSet)
                            .Field("rot", &Pkg::Rot)
                            .Field("seed", &Pkg::Seed)
                            .Field("big", &Pkg::Big, Rule::kWhenPresent)
                            .Field("x", &Pkg::X)
                            .Field("flip", &Pkg::Flip, Rule::kWhenSet)
                            .Field("layout", &Pkg::Layout, Rule::kWhenPresent)
                            .Field("free", &Pkg::Free, Rule::kWhenSet)
                            .Field("ptr", &Pkg::Ptr, Rule::kWhenSet)
                            .Field("loads", &Pkg::Loads, Rule::kWhenSet);
  return f;
}

TEST(JSONRecord, Smoke) {
  auto p = Decode<Pkg>(R"({"Format":"f","requires":[{"name":"a","version":"1"}],"rot":90,
    "layout": {"b": 1 , "a":2}, "ptr": {"name":"p"}, "loads": {"l": {"speed": 1.5}}})");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->Format, "f");
  EXPECT_EQ(p->Layout.text, R"({"b": 1 , "a":2})");
  auto s = Encode(*p, kCompact);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(*s, R"({"format":"f","requires":[{"name":"a","version":"1"}],"rot":90,"seed":0,"x":0,"layout":{"b":1,"a":2},"ptr":{"name":"p","version":""},"loads":{"l":{"speed":1.5}}})");
  auto c = CanonicalOf(*p);
  ASSERT_TRUE(c.has_value());
}

}  // namespace
}  // namespace norv::base::json
