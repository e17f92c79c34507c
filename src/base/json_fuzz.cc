// libFuzzer target for the JSON reader and writers. Arbitrary bytes are read in both modes;
// whatever reads is written back in every style and canonically (the canonical form of the
// canonical text must be itself, and every output must read again), and is decoded into a
// record with members of every kind, which is written back in every style.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/json_write.h"

namespace {

using namespace norv::base;
using namespace norv::base::json;

struct Flag {
  bool on = false;
  Status FromJSON(const Value& v) {
    if (!v.IsBool() && !v.IsNull()) return Fail("flag must be a boolean");
    on = v.AsBool();
    return {};
  }
  void ToJSON(Writer& w) const { w.Bool(on); }
};

struct Node {
  std::string Name;
  int Rot = 0;
  uint32_t Seed = 0;
  uint64_t Big = 0;
  int64_t Small = 0;
  double X = 0;
  bool On = false;
  std::optional<double> Opt;
  std::vector<std::string> Tags;
  std::optional<std::vector<int>> Ints;
  std::map<std::string, double> Params;
  std::map<std::string, Flag> Flags;
  Raw Layout;
  Value Free;
  std::vector<std::shared_ptr<const Node>> Children;
  static const Fields<Node>& JSONFields() {
    static const auto f = Fields<Node>("Node")
                              .Field("name", &Node::Name)
                              .Field("rot", &Node::Rot, Rule::kWhenSet)
                              .Field("seed", &Node::Seed, Rule::kWhenSet)
                              .Field("big", &Node::Big, Rule::kWhenSet)
                              .Field("small", &Node::Small, Rule::kWhenSet)
                              .Field("x", &Node::X)
                              .Field("on", &Node::On, Rule::kWhenSet)
                              .Field("opt", &Node::Opt, Rule::kWhenPresent)
                              .Field("tags", &Node::Tags, Rule::kNullIfEmpty)
                              .Field("ints", &Node::Ints)
                              .Field("params", &Node::Params, Rule::kWhenSet)
                              .Field("flags", &Node::Flags, Rule::kWhenSet)
                              .Field("layout", &Node::Layout, Rule::kWhenPresent)
                              .Field("free", &Node::Free, Rule::kWhenSet)
                              .Field("children", &Node::Children, Rule::kWhenSet);
    return f;
  }
};

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const Style styles[] = {kTwoSpace, kOneSpace, kCompactLine, kCompact, kCanonical};
  for (Mode mode : {Mode::kWhole, Mode::kFirstValue}) {
    ReadOptions opt;
    opt.mode = mode;
    Result<Value> v = Parse(in, opt);
    if (!v.has_value()) {
      const ReadError* e = v.error().As<ReadError>();
      Check(e != nullptr && e->offset <= size && !e->reason.empty());
      continue;
    }
    Check(v->Begin() <= v->End() && v->End() <= size);
    for (const Style& style : styles) {
      Result<std::string> out = Write(*v, style);
      Check(out.has_value());
      Check(Parse(*out).has_value());
    }
    Result<std::string> c = Canonical(v->SourceIn(in));
    Check(c.has_value());
    Result<std::string> c2 = Canonical(*c);
    Check(c2.has_value() && *c2 == *c);
    Value copy = *v;
    if (NormalizeNumbers(copy).has_value()) Check(Write(copy, kCompact).has_value());

    Node node;
    if (DecodeValue(*v, node, in).has_value()) {
      for (const Style& style : styles) {
        Result<std::string> out = Encode(node, style);
        Check(out.has_value());  // every number read is finite
        Check(Decode<Node>(*out).has_value());
      }
      Check(CanonicalOf(node).has_value());
    }
  }
  return 0;
}
