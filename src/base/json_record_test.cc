/*
 * Tests the record layer that sits on top of the JSON parser. Each test type describes its members
 * in a static JSONFields table, built once as Fields<T>(type name) followed by Field(key, member,
 * rule) calls. Decode, DecodeValue, Encode and CanonicalOf read and write records through that
 * table. For bad input the tests pin the error kind, the dotted field path, the kind found, the
 * kind wanted and the message. They also cover key matching and duplicate keys, null per member
 * kind, number ranges, raw members, writing rules, canonical form and depth caps. A custom member
 * type takes part by giving FromJSON and ToJSON methods, as Num does.
 */
#include "base/json_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norv::base::json {
namespace {

// A number-or-boolean member that decodes and writes itself, the way package parameter
// values do.
struct Num {
  // N holds the value in both forms: a boolean true is stored as 1 and false as 0.
  double N = 0;
  // Records which JSON form was read so that ToJSON writes the same form back;
  // RoundTripInEveryStyle depends on "on": false coming back as false, not 0.
  bool IsBool = false;
  // A failing Status returned from here ends the whole Decode at once with this message, and
  // CustomMemberErrorEndsDecodingAtOnce shows that such an error carries no ReadError.
  Status FromJSON(const Value& v) {
    if (v.IsBool()) {
      N = v.AsBool() ? 1 : 0;
      IsBool = true;
    } else if (v.IsNumber() && v.NumberInRange()) {
      N = v.Number();
    } else if (v.IsNull()) {
      N = 0;
    } else {
      // Strings, arrays and objects end here, and Decode reports this message verbatim.
      return Fail("value must be a number or a boolean");
    }
    // An empty Status means success, which callers test with has_value().
    return {};
  }
  // Writes straight through the Writer, so the record layer emits whatever kind this method picks.
  void ToJSON(Writer& w) const {
    if (IsBool) {
      w.Bool(N != 0);
    } else {
      // Values read from numbers or from null are written as doubles.
      w.Double(N);
    }
  }
};

// Decodes from its integer: "bump": 3 gives kMajor, while 1.5 is refused with want "int".
enum class Bump : int { kNone = 0, kPatch = 1, kMinor = 2, kMajor = 3 };

// Decoded both as an element of Line::Instances and, through shared_ptr<const Inst>, as an element
// of Line::Packages.
struct Inst {
  std::string ID;
  int Rot = 0;
  bool Flip = false;
  std::map<std::string, Num> Params;
  // Returned by reference from a function-local static, so the table is built on first use and
  // then shared by every decode and encode.
  static const Fields<Inst>& JSONFields();
};
// Members are written in the order of the Field calls, whatever order the input used. "id" and
// "rot" have no rule, so they are always written, even when empty or zero, as the
// {"id":"","rot":0} output in WritingRules shows.
const Fields<Inst>& Inst::JSONFields() {
  // This name is what errors print as the wanted kind: "want Instance" for one element and "want
  // []Instance" for a list.
  static const auto f = Fields<Inst>("Instance")
                            .Field("id", &Inst::ID)
                            .Field("rot", &Inst::Rot)
                            .Field("flip", &Inst::Flip, Rule::kWhenSet)
                            .Field("params", &Inst::Params, Rule::kWhenSet);
  return f;
}

// Holds one member of most kinds the record layer supports, so the error, null and number tests
// can reach each kind through a single type.
struct Line {
  std::vector<Inst> Instances;
  // Nested maps make the dotted paths seen in errors, such as loads.pallet.len.
  std::map<std::string, std::map<std::string, double>> Loads;
  uint32_t Seed = 0;
  // Optional uint32 that follows the same range rules as Seed; "-0" is refused for it.
  std::optional<uint32_t> Opt;
  double Speed = 0;
  uint64_t Big = 0;
  int64_t Neg = 0;
  Bump B = Bump::kNone;
  std::string Name;
  std::vector<std::string> Tags;
  std::optional<std::vector<std::string>> Requires;
  std::optional<Num> Value;
  // Keeps the member's input text in its text field; a null is kept as the text "null".
  Raw Layout;
  // A free-form tree that keeps the number texts of its input, so 1.0 stays "1.0".
  json::Value Free;
  // Null elements stay null pointers rather than becoming default records.
  std::vector<std::shared_ptr<const Inst>> Packages;
  static const Fields<Line>& JSONFields();
};
// Every member except "instances" has a rule, so an empty Line encodes as {"instances":[]}, which
// several expected outputs start with.
const Fields<Line>& Line::JSONFields() {
  static const auto f = Fields<Line>("Line")
                            .Field("instances", &Line::Instances)
                            .Field("loads", &Line::Loads, Rule::kWhenSet)
                            .Field("seed", &Line::Seed, Rule::kWhenSet)
                            .Field("opt", &Line::Opt, Rule::kWhenSet)
                            .Field("speed", &Line::Speed, Rule::kWhenSet)
                            .Field("big", &Line::Big, Rule::kWhenSet)
                            .Field("neg", &Line::Neg, Rule::kWhenSet)
                            .Field("bump", &Line::B, Rule::kWhenSet)
                            .Field("name", &Line::Name, Rule::kWhenSet)
                            .Field("tags", &Line::Tags, Rule::kWhenSet)
                            .Field("requires", &Line::Requires, Rule::kWhenSet)
                            .Field("value", &Line::Value, Rule::kWhenPresent)
                            .Field("layout", &Line::Layout, Rule::kWhenPresent)
                            .Field("free", &Line::Free, Rule::kWhenSet)
                            .Field("packages", &Line::Packages, Rule::kWhenSet);
  return f;
}

// Returns the structured ReadError behind a failed Status. It returns null when the status
// succeeded or when it failed with a plain message, as custom member errors do.
const ReadError* ReadErrorOf(const Status& st) {
  return st.has_value() ? nullptr : st.error().As<ReadError>();
}

// Every case must fail. The table gives the error kind, the dotted member path, the JSON kind
// found (with its text for numbers), the wanted type name and the full message.
TEST(JSONRecord, DecodeErrors) {
  struct Case {
    const char* in;
    ErrorKind kind;
    const char* field;
    const char* found;
    const char* want;
    const char* message;
  } cases[] = {
      {R"({"instance": []})", ErrorKind::kUnknownField, "instance", "", "",
       R"(unknown field "instance")"},
      {R"({"instances": [{"id": "a", "colour": 1}]})", ErrorKind::kUnknownField, "colour", "", "",
       R"(unknown field "colour")"},
      {R"({"instances": [{"rot": 90.5}]})", ErrorKind::kWrongKind, "instances.rot", "number 90.5",
       "int", "field instances.rot: is a JSON number 90.5, want int"},
      {R"({"instances": [{}, {"rot": 9e1}]})", ErrorKind::kWrongKind, "instances.rot", "number 9e1",
       "int", "field instances.rot: is a JSON number 9e1, want int"},
      {R"({"instances": [{"rot": 3000000000}]})", ErrorKind::kWrongKind, "instances.rot",
       "number 3000000000", "int", "field instances.rot: is a JSON number 3000000000, want int"},
      {R"({"instances": [{"rot": "90"}]})", ErrorKind::kWrongKind, "instances.rot", "string", "int",
       "field instances.rot: is a JSON string, want int"},
      {R"({"instances": [{"id": 7}]})", ErrorKind::kWrongKind, "instances.id", "number", "string",
       "field instances.id: is a JSON number, want string"},
      {R"({"instances": [{"flip": "yes"}]})", ErrorKind::kWrongKind, "instances.flip", "string",
       "bool", "field instances.flip: is a JSON string, want bool"},
      {R"({"instances": {}})", ErrorKind::kWrongKind, "instances", "object", "[]Instance",
       "field instances: is a JSON object, want []Instance"},
      {R"({"instances": [[]]})", ErrorKind::kWrongKind, "instances", "array", "Instance",
       "field instances: is a JSON array, want Instance"},
      {"[]", ErrorKind::kWrongKind, "", "array", "Line", "is a JSON array, want Line"},
      {R"({"seed": -1})", ErrorKind::kWrongKind, "seed", "number -1", "uint32",
       "field seed: is a JSON number -1, want uint32"},
      {R"({"seed": 4294967296})", ErrorKind::kWrongKind, "seed", "number 4294967296", "uint32",
       "field seed: is a JSON number 4294967296, want uint32"},
      {R"({"seed": 1.0})", ErrorKind::kWrongKind, "seed", "number 1.0", "uint32",
       "field seed: is a JSON number 1.0, want uint32"},
      {R"({"opt": -0})", ErrorKind::kWrongKind, "opt", "number -0", "uint32",
       "field opt: is a JSON number -0, want uint32"},
      {R"({"big": 18446744073709551616})", ErrorKind::kWrongKind, "big",
       "number 18446744073709551616", "uint64",
       "field big: is a JSON number 18446744073709551616, want uint64"},
      {R"({"neg": 9223372036854775808})", ErrorKind::kWrongKind, "neg",
       "number 9223372036854775808", "int64",
       "field neg: is a JSON number 9223372036854775808, want int64"},
      {R"({"speed": 1e400})", ErrorKind::kWrongKind, "speed", "number 1e400", "float64",
       "field speed: is a JSON number 1e400, want float64"},
      {R"({"speed": "1"})", ErrorKind::kWrongKind, "speed", "string", "float64",
       "field speed: is a JSON string, want float64"},
      {R"({"loads": {"pallet": {"len": true}}})", ErrorKind::kWrongKind, "loads.pallet.len", "bool",
       "float64", "field loads.pallet.len: is a JSON bool, want float64"},
      {R"({"tags": ["a", 1]})", ErrorKind::kWrongKind, "tags", "number", "string",
       "field tags: is a JSON number, want string"},
      {R"({"bump": 1.5})", ErrorKind::kWrongKind, "bump", "number 1.5", "int",
       "field bump: is a JSON number 1.5, want int"},
      // The first problem in document order is the one reported.
      {R"({"bogus": 1, "seed": "x"})", ErrorKind::kUnknownField, "bogus", "", "",
       R"(unknown field "bogus")"},
      {R"({"seed": "x", "bogus": 1})", ErrorKind::kWrongKind, "seed", "string", "uint32",
       "field seed: is a JSON string, want uint32"},
      // Kind problems are found before trailing data; syntax errors come before everything.
      {R"({"bogus": 1} x)", ErrorKind::kUnknownField, "bogus", "", "", R"(unknown field "bogus")"},
      {R"({"seed": 1} x)", ErrorKind::kTrailingData, "", "", "",
       "trailing data after the JSON value"},
      {R"({"bogus": 1, "seed": })", ErrorKind::kSyntax, "", "", "",
       "invalid character '}' looking for beginning of value"},
      // Only ASCII letters fold: the Kelvin sign does not stand for "k".
      {"{\"\xE2\x84\xAA"
       "ind\": 1}",
       ErrorKind::kUnknownField,
       "\xE2\x84\xAA"
       "ind",
       "", "",
       "unknown field \"\xE2\x84\xAA"
       "ind\""},
  };
  // A fresh Line for each case, so values left by an earlier case cannot hide an error.
  for (const Case& c : cases) {
    Line line;
    // The form that decodes into an existing record returns only a Status; other tests use the
    // form that returns a Result.
    Status st = Decode(c.in, line);
    // ASSERT stops at the first case that decodes when it should not, since the error fields
    // checked below would then mean nothing.
    ASSERT_FALSE(st.has_value()) << c.in;
    EXPECT_EQ(st.error().Message(), c.message) << c.in;
    const ReadError* e = ReadErrorOf(st);
    // Each case here is raised by the parser or the record layer itself, so each must carry a
    // ReadError.
    ASSERT_NE(e, nullptr) << c.in;
    EXPECT_EQ(e->kind, c.kind) << c.in;
    // The path has no list indices: a fault in the second element of instances still reports
    // "instances.rot".
    EXPECT_EQ(e->field, c.field) << c.in;
    EXPECT_EQ(e->found, c.found) << c.in;
    EXPECT_EQ(e->want, c.want) << c.in;
  }
}

TEST(JSONRecord, DecodeReadsUnderTheReaderOptions) {
  ReadOptions limit;
  // The limit applies to the whole input. {"seed": 42} is exactly 12 bytes and decodes; one more
  // digit fails with kTooLarge.
  limit.max_bytes = 12;
  Result<Line> exact = Decode<Line>(R"({"seed": 42})", limit);
  ASSERT_TRUE(exact.has_value()) << exact.error().Message();
  EXPECT_EQ(exact->Seed, 42u);
  Result<Line> big = Decode<Line>(R"({"seed": 421})", limit);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "JSON input larger than 12 bytes");
  EXPECT_EQ(big.error().As<ReadError>()->kind, ErrorKind::kTooLarge);

  // First value only: what follows is never read, not even a broken document.
  Result<Line> first = Decode<Line>(R"({"seed": 1} {"bogus": )", {.mode = Mode::kFirstValue});
  // Only the first value is read, so the broken document after it cannot cause an error.
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Seed, 1u);

  // These leading bytes are not skipped. The parser fails on the first of them, and the offset
  // counts the bytes read including the bad one.
  Result<Line> bom = Decode<Line>("\xEF\xBB\xBF{}");
  ASSERT_FALSE(bom.has_value());
  // The message quotes the offending first byte as a character.
  EXPECT_EQ(bom.error().Message(), "invalid character '\xC3\xAF' looking for beginning of value");
  EXPECT_EQ(bom.error().As<ReadError>()->offset, 1u);

  // Bytes that are not UTF-8 become U+FFFD, one per byte; keys are matched after that.
  Result<Line> bad = Decode<Line>("{\"name\": \"a\xFF\xC3\"}");
  ASSERT_TRUE(bad.has_value()) << bad.error().Message();
  // The two invalid bytes after "a" give two replacement sequences, one per byte.
  EXPECT_EQ(bad->Name, "a\xEF\xBF\xBD\xEF\xBF\xBD");
  // The invalid byte in this key is replaced before matching, so the key no longer equals "name"
  // and is reported as an unknown field.
  Result<Line> bad_key = Decode<Line>("{\"name\xFF\": \"a\"}");
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().Message(), "unknown field \"name\xEF\xBF\xBD\"");
}

// Unknown keys are noted but decoding goes on, while a FromJSON failure stops it at once and is
// returned unwrapped.
TEST(JSONRecord, CustomMemberErrorEndsDecodingAtOnce) {
  // Even after an unknown key, and inside maps and lists.
  for (const char* in : {R"({"bogus": 1, "value": "x"})",
                         R"({"instances": [{"params": {"a": 1, "b": [], "c": 1}}]})",
                         R"({"value": {}, "seed": "x"})"}) {
    Result<Line> r = Decode<Line>(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error().Message(), "value must be a number or a boolean") << in;
    // The error carries only the message that FromJSON gave.
    EXPECT_EQ(r.error().As<ReadError>(), nullptr);
  }
}

TEST(JSONRecord, KeysMatchExactlyElseIgnoringCase) {
  // Two members whose keys differ only in case show which member a folded key goes to.
  struct Two {
    std::string Lower, Upper;
    static const Fields<Two>& JSONFields() {
      static const auto f =
          Fields<Two>("Two").Field("name", &Two::Lower).Field("Name", &Two::Upper);
      return f;
    }
  };
  // "Name" matches Upper exactly. "NAME" has no exact match and folds to Lower, the first declared
  // field. "name" then matches Lower exactly and replaces "x" with "l".
  Result<Two> r = Decode<Two>(R"({"Name": "u", "NAME": "x", "name": "l"})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Lower, "l");  // "NAME" went to the first folded match, then "name" replaced it
  EXPECT_EQ(r->Upper, "u");
  // Keys in any case reach Line and Inst members when no exact match exists.
  Result<Line> line = Decode<Line>(R"({"INSTANCES": [{"ID": "a", "Rot": 90, "fLiP": true}]})");
  ASSERT_TRUE(line.has_value()) << line.error().Message();
  ASSERT_EQ(line->Instances.size(), 1u);
  EXPECT_EQ(line->Instances[0].ID, "a");
  EXPECT_EQ(line->Instances[0].Rot, 90);
  EXPECT_TRUE(line->Instances[0].Flip);
}

// A later key replaces an earlier one for lists and strings, even when the later key matches only
// by folding case. Map entries merge, and custom members take the later value.
TEST(JSONRecord, DuplicateKeysLaterWins) {
  Result<Line> r = Decode<Line>(R"({
    "instances": [{"id": "first"}], "Instances": [{"id": "a"}, {"id": "b"}],
    "name": "x", "NAME": "y",
    "loads": {"p": {"a": 1}}, "loads": {"q": {"b": 2}},
    "value": true, "value": 5})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The first "instances" list is replaced, not appended to, so there are two elements rather than
  // three.
  ASSERT_EQ(r->Instances.size(), 2u);
  EXPECT_EQ(r->Instances[1].ID, "b");
  EXPECT_EQ(r->Name, "y");
  // Entries from both "loads" members remain: p and q.
  EXPECT_EQ(r->Loads.size(), 2u);  // map entries merge
  ASSERT_TRUE(r->Value.has_value());
  // The later 5 replaces the earlier true, so N is 5.
  EXPECT_EQ(r->Value->N, 5);
}

TEST(JSONRecord, NullHandlingPerMemberKind) {
  // Members are preset so the test can show whether a null keeps them, clears them or is passed
  // through.
  Line line;
  line.Name = "kept";
  line.Seed = 7;
  line.Tags = {"t"};
  line.Requires = std::vector<std::string>{"r"};
  line.Value = Num{3, false};
  line.Loads["p"]["a"] = 1;
  // Decodes into the existing line, so members the input does not mention keep their presets.
  Status st = Decode(R"({"name": null, "seed": null, "tags": null, "requires": null,
    "value": null, "loads": null, "layout": null, "free": null,
    "packages": [null, {"id": "p"}], "instances": [{"params": {"x": null}}]})",
                     line);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(line.Name, "kept");  // plain members unchanged
  EXPECT_EQ(line.Seed, 7u);
  EXPECT_TRUE(line.Tags.empty());           // lists and maps emptied
  EXPECT_FALSE(line.Requires.has_value());  // optional members absent
  EXPECT_FALSE(line.Value.has_value());
  EXPECT_TRUE(line.Loads.empty());
  EXPECT_EQ(line.Layout.text, "null");  // a raw member keeps the text null, present
  EXPECT_TRUE(line.Free.IsNull());
  ASSERT_EQ(line.Packages.size(), 2u);  // null list elements stay null
  EXPECT_EQ(line.Packages[0], nullptr);
  EXPECT_EQ(line.Packages[1]->ID, "p");
  ASSERT_EQ(line.Instances.size(), 1u);  // a custom member is handed the null
  EXPECT_EQ(line.Instances[0].Params.at("x").N, 0);
  // A top-level null is an empty record.
  Result<Line> empty = Decode<Line>("null");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Instances.empty());
}

TEST(JSONRecord, NumbersIntoMembers) {
  // The 1e-400 in rot makes the whole decode fail, even though every other member sits at the edge
  // of its range.
  Result<Line> r = Decode<Line>(R"({"speed": -0, "seed": 4294967295, "big": 18446744073709551615,
    "neg": -9223372036854775808, "bump": 3, "instances": [{"rot": -0}, {"rot": 1e-400}]})");
  // 1e-400 has an exponent: an integer member refuses it.
  ASSERT_FALSE(r.has_value());
  // The same input without the tiny rot: each integer at its type's extreme decodes.
  r = Decode<Line>(R"({"speed": -0, "seed": 4294967295, "big": 18446744073709551615,
    "neg": -9223372036854775808, "bump": 3, "instances": [{"rot": -0}]})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // -0 read into a double keeps its sign.
  EXPECT_TRUE(std::signbit(r->Speed));
  EXPECT_EQ(r->Seed, 4294967295u);
  EXPECT_EQ(r->Big, UINT64_MAX);
  EXPECT_EQ(r->Neg, INT64_MIN);
  EXPECT_EQ(r->B, Bump::kMajor);
  // An int member takes -0 as 0, whereas the uint32 member "opt" refused -0 in DecodeErrors.
  EXPECT_EQ(r->Instances[0].Rot, 0);
  // For doubles, underflow is accepted and gives a signed zero; only overflow, such as 1e400, is
  // refused.
  Result<Line> tiny = Decode<Line>(R"({"speed": 1e-400, "loads": {"p": {"a": -1e-400}}})");
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->Speed, 0);
  EXPECT_TRUE(std::signbit(tiny->Loads["p"]["a"]));
  // speed is +0, so kWhenSet leaves it out. The map entry holds -0 and is written as -0 because
  // the map is not empty.
  EXPECT_EQ(*Encode(*tiny, kCompact), R"({"instances":[],"loads":{"p":{"a":-0}}})");
}

TEST(JSONRecord, RawMembersKeepTheirBytes) {
  // The spaces, newline and 1.50 inside layout check that the raw text is kept byte for byte.
  std::string in =
      "{\"layout\" : {\"instances\": [ {\"id\":\"A\"} ],\n \"x\": 1.50} , \"free\": [1.0]}";
  Result<Line> r = Decode<Line>(in);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The span runs from the value's opening brace to its closing brace and leaves out the
  // whitespace around it.
  EXPECT_EQ(r->Layout.text, "{\"instances\": [ {\"id\":\"A\"} ],\n \"x\": 1.50}");
  EXPECT_EQ(r->Free.Items()[0].Text(), "1.0");
  // Written again in the output's style, numbers as written.
  EXPECT_EQ(*Encode(*r, kCompact),
            R"({"instances":[],"layout":{"instances":[{"id":"A"}],"x":1.50},"free":[1.0]})");
  // A tree decoded without its input writes raw members compactly.
  Result<Value> tree = Parse(in);
  // DecodeValue reads from a parsed tree that has no input text to copy, so the raw member is
  // rebuilt compactly; the number text 1.50 still survives.
  Line again;
  ASSERT_TRUE(DecodeValue(*tree, again).has_value());
  EXPECT_EQ(again.Layout.text, R"({"instances":[{"id":"A"}],"x":1.50})");
}

TEST(JSONRecord, WritingRules) {
  // Holds one member per writing rule. It is encoded once with empty or zero values and once
  // filled, so each rule shows in both outputs.
  struct Rules {
    std::string S;
    std::vector<int> NullIfEmpty;
    std::vector<int> Always;
    std::optional<std::vector<int>> OptList;
    std::optional<double> Present;
    std::optional<Inst> Rec;
    Inst Plain;
    std::string Empty;
    double Zero = 0;
    bool False = false;
    std::map<std::string, int> Map;
    static const Fields<Rules>& JSONFields() {
      static const auto f = Fields<Rules>("Rules")
                                .Field("s", &Rules::S)
                                .Field("nullIfEmpty", &Rules::NullIfEmpty, Rule::kNullIfEmpty)
                                .Field("always", &Rules::Always)
                                .Field("optList", &Rules::OptList)
                                .Field("present", &Rules::Present, Rule::kWhenPresent)
                                .Field("rec", &Rules::Rec)
                                .Field("plain", &Rules::Plain, Rule::kWhenSet)
                                .Field("empty", &Rules::Empty, Rule::kWhenSet)
                                .Field("zero", &Rules::Zero, Rule::kWhenSet)
                                .Field("false", &Rules::False, Rule::kWhenSet)
                                .Field("map", &Rules::Map, Rule::kWhenSet);
      return f;
    }
  };
  Rules r;
  // With no rule, an empty list writes [] and an unset optional writes null, while kNullIfEmpty
  // writes null for an empty list. kWhenPresent and kWhenSet leave out the others, except plain:
  // kWhenSet still writes a default record.
  EXPECT_EQ(*Encode(r, kCompact),
            R"({"s":"","nullIfEmpty":null,"always":[],"optList":null,"rec":null,)"
            R"("plain":{"id":"","rot":0}})");
  // emplace gives an empty but present list, which writes [] rather than null.
  r.OptList.emplace();
  // kWhenPresent writes present even though it holds 0, because only presence counts.
  r.Present = 0;
  r.Rec.emplace();
  r.NullIfEmpty = {1};
  r.Empty = "<&>";
  r.Zero = 2.5;
  r.False = true;
  // Map keys are written in byte order, so "B" comes before "a" and "b", whatever the insertion
  // order.
  r.Map = {{"b", 2}, {"a", 1}, {"B", 3}};
  EXPECT_EQ(*Encode(r, kCompact),
            R"({"s":"","nullIfEmpty":[1],"always":[],"optList":[],"present":0,)"
            R"("rec":{"id":"","rot":0},"plain":{"id":"","rot":0},"empty":"\u003c\u0026\u003e",)"
            R"("zero":2.5,"false":true,"map":{"B":3,"a":1,"b":2}})");
  // A NaN cannot be written as JSON, so Encode fails with this message instead of producing text.
  r.Present = std::nan("");
  Result<std::string> bad = Encode(r, kTwoSpace);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unsupported value: NaN");
}

TEST(JSONRecord, RoundTripInEveryStyle) {
  const char* in = R"({"instances": [{"id": "ST1", "rot": 90, "flip": true,
    "params": {"speed": 0.5, "on": false}}], "seed": 42, "requires": [], "value": true,
    "layout": [1, {"b": "<"}]})";
  Result<Line> r = Decode<Line>(in);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // kTwoSpace indents by two spaces, puts one member per line and ends with a newline. params
  // comes out sorted by key, value keeps its bool form through Num::IsBool, and the raw layout is
  // reindented with its "<" escaped.
  EXPECT_EQ(*Encode(*r, kTwoSpace),
            "{\n"
            "  \"instances\": [\n"
            "    {\n"
            "      \"id\": \"ST1\",\n"
            "      \"rot\": 90,\n"
            "      \"flip\": true,\n"
            "      \"params\": {\n"
            "        \"on\": false,\n"
            "        \"speed\": 0.5\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"seed\": 42,\n"
            "  \"requires\": [],\n"
            "  \"value\": true,\n"
            "  \"layout\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": \"\\u003c\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // In each style the output must decode and re-encode to the same bytes, so no style loses
  // anything the record keeps.
  for (Style style : {kTwoSpace, kOneSpace, kCompactLine, kCompact}) {
    Result<std::string> text = Encode(*r, style);
    ASSERT_TRUE(text.has_value());
    Result<Line> back = Decode<Line>(*text);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*Encode(*back, style), *text);
  }
}

// A List tells an absent list from an empty one; kWhenFilled leaves out a present optional
// list or map that holds nothing.
struct Lists {
  // With no rule, A is written as null when absent and as [] when present but empty.
  List<int> A;
  // kWhenSet leaves out Set whenever it holds no elements, whether or not it was present.
  List<int> Set;
  // kWhenFilled leaves out an empty map, yet decoding still records that an empty object was
  // present.
  std::optional<std::map<std::string, std::string>> Files;
  static const Fields<Lists>& JSONFields() {
    static const auto f = Fields<Lists>("Lists")
                              .Field("a", &Lists::A)
                              .Field("set", &Lists::Set, Rule::kWhenSet)
                              .Field("files", &Lists::Files, Rule::kWhenFilled);
    return f;
  }
};

TEST(JSONRecord, ListsKeepPresenceAndFilledMapsAreWritten) {
  // a_present and files_present are the presence flags after decoding, and out is the compact
  // encoding.
  struct Case {
    const char* in;
    bool a_present;
    bool files_present;
    const char* out;
  } cases[] = {
      {"{}", false, false, R"({"a":null})"},
      {R"({"a":null,"set":null,"files":null})", false, false, R"({"a":null})"},
      {R"({"a":[],"set":[],"files":{}})", true, true, R"({"a":[]})"},
      {R"({"a":[1],"set":[2],"files":{"x":"y"}})", true, true,
       R"({"a":[1],"set":[2],"files":{"x":"y"}})"},
      {R"({"a":[],"a":null})", false, false, R"({"a":null})"},
  };
  for (const Case& c : cases) {
    // The last case shows that a later null makes the list absent again, undoing the earlier [].
    Result<Lists> r = Decode<Lists>(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->A.present(), c.a_present) << c.in;
    EXPECT_EQ(r->Files.has_value(), c.files_present) << c.in;
    EXPECT_EQ(*Encode(*r, kCompact), c.out) << c.in;
  }
  // A List on its own encodes as null until it is marked present, then as [].
  List<int> l;
  EXPECT_EQ(*Encode(l, kCompact), "null");
  l.set_present(true);
  EXPECT_EQ(*Encode(l, kCompact), "[]");
  l.push_back(3);
  // set_present(false) has no effect once the list holds elements.
  l.set_present(false);
  EXPECT_TRUE(l.present());  // a list with elements is present
  // TypeName uses the same "[]" prefix that vectors get in error messages.
  EXPECT_EQ(detail::TypeName<List<int>>(), "[]int");
}

TEST(JSONRecord, CanonicalFormIgnoresSpellingButNotKinds) {
  // Decodes, then returns the canonical text, failing the test if either step fails.
  auto canon = [](const char* in) {
    Result<Line> r = Decode<Line>(in);
    EXPECT_TRUE(r.has_value()) << in;
    Result<std::string> c = CanonicalOf(*r);
    EXPECT_TRUE(c.has_value());
    return *c;
  };
  std::string a =
      canon(R"({"speed": 268.0, "name": "<x&y>", "instances": [{"rot": 1, "id": "S"}]})");
  // Canonical form sorts keys at every level, writes 268.0 as 268 and leaves < and & unescaped,
  // unlike Encode.
  EXPECT_EQ(a, R"({"instances":[{"id":"S","rot":1}],"name":"<x&y>","speed":268})");
  // Key case, number spelling and member order all differ from the first input, yet the canonical
  // text is the same.
  EXPECT_EQ(canon(R"({"Instances":[{"ID":"S","rot":1}], "NAME":"<x&y>", "speed":2.68e2})"), a);
  // A free-form member keeps the number texts of its input; the canonical form keeps them.
  EXPECT_NE(canon(R"({"free": 268})"), canon(R"({"free": "268"})"));
  // A raw member is also sorted by key, while its 1.0 keeps its text.
  EXPECT_EQ(canon(R"({"layout": {"b": 1.0, "a": 2}})"),
            R"({"instances":[],"layout":{"a":2,"b":1.0}})");
}

TEST(JSONRecord, RecursiveRecordsAreDepthCapped) {
  struct Tree {
    // A record that holds a vector of itself lets the input nest as deep as wanted.
    std::vector<Tree> Kids;
    static const Fields<Tree>& JSONFields() {
      static const auto f = Fields<Tree>("Tree").Field("kids", &Tree::Kids, Rule::kWhenSet);
      return f;
    }
  };
  // nest(n) opens n objects, each with a kids list, then closes them all, giving n nested records.
  auto nest = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += R"({"kids":[)";
    for (int i = 0; i < n; ++i) s += "]}";
    return s;
  };
  // One level under the record depth cap decodes and encodes; two levels over it fails with
  // kTooDeep.
  Result<Tree> ok = Decode<Tree>(nest(DecodeContext::kMaxRecordDepth - 1));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_TRUE(Encode(*ok, kTwoSpace).has_value());
  Result<Tree> deep = Decode<Tree>(nest(DecodeContext::kMaxRecordDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Message(), "exceeded max depth");
  EXPECT_EQ(deep.error().As<ReadError>()->kind, ErrorKind::kTooDeep);
}

}  // namespace
}  // namespace norv::base::json
