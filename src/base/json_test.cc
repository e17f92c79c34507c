/*
 * Tests the JSON parser, the Value tree it builds and the writer. Parse turns input text into a
 * Value tree that keeps member order and duplicate keys. Its keys, strings and numbers are spans
 * into one copy of the input, and failures come back as a ReadError with a kind, an offset and a
 * message. The tests pin each syntax message and offset, first-value mode, string decoding and bad
 * UTF-8, number texts and doubles, size and depth limits, copying and moving parts of a tree, and
 * NormalizeNumbers.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/json_write.h"

namespace norv::base::json {
namespace {

using namespace std::string_literals;

// Returns the ReadError of a failed parse, or a default one when parsing succeeded or the error is
// of another type, so tests can read fields without checking for null. The static keeps the
// returned reference valid.
const ReadError& ErrorOf(const Result<Value>& r) {
  static const ReadError none;
  if (r.has_value()) return none;
  const ReadError* e = r.error().As<ReadError>();
  return e != nullptr ? *e : none;
}

TEST(JSONParse, SyntaxErrorsCarryGoTextsAndOffsets) {
  // offset counts the bytes read up to and including the offending byte. In {"a" 1} the 1 is the
  // sixth byte, giving 6; for an unexpected end the offset is the input length.
  struct Case {
    std::string in;
    ErrorKind kind;
    size_t offset;
    const char* message;
  } cases[] = {
      {"", ErrorKind::kUnexpectedEnd, 0, "unexpected end of JSON input"},
      {"  \n", ErrorKind::kUnexpectedEnd, 3, "unexpected end of JSON input"},
      {"\xEF\xBB\xBF{}", ErrorKind::kSyntax, 1,
       "invalid character '\xC3\xAF' looking for beginning of value"},
      {"\x80", ErrorKind::kSyntax, 1,
       R"(invalid character '\u0080' looking for beginning of value)"},
      {"'a'", ErrorKind::kSyntax, 1, R"(invalid character '\'' looking for beginning of value)"},
      {R"({"a" 1})", ErrorKind::kSyntax, 6, "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", ErrorKind::kSyntax, 8,
       R"(invalid character '"' after object key:value pair)"},
      {"{,}", ErrorKind::kSyntax, 2,
       "invalid character ',' looking for beginning of object key string"},
      {R"({"a":1,})", ErrorKind::kSyntax, 8,
       "invalid character '}' looking for beginning of object key string"},
      {"[1,]", ErrorKind::kSyntax, 4, "invalid character ']' looking for beginning of value"},
      {"[1 2]", ErrorKind::kSyntax, 4, "invalid character '2' after array element"},
      {"[01]", ErrorKind::kSyntax, 3, "invalid character '1' after array element"},
      {"[1", ErrorKind::kUnexpectedEnd, 2, "unexpected end of JSON input"},
      {R"({"a":)", ErrorKind::kUnexpectedEnd, 5, "unexpected end of JSON input"},
      {"tru", ErrorKind::kUnexpectedEnd, 3, "unexpected end of JSON input"},
      {"trux", ErrorKind::kSyntax, 4, "invalid character 'x' in literal true (expecting 'e')"},
      {"fals0", ErrorKind::kSyntax, 5, "invalid character '0' in literal false (expecting 'e')"},
      {"nUll", ErrorKind::kSyntax, 2, "invalid character 'U' in literal null (expecting 'u')"},
      {"-", ErrorKind::kUnexpectedEnd, 1, "unexpected end of JSON input"},
      {"[-a]", ErrorKind::kSyntax, 3, "invalid character 'a' in numeric literal"},
      {"1.e5", ErrorKind::kSyntax, 3,
       "invalid character 'e' after decimal point in numeric literal"},
      {"1.", ErrorKind::kUnexpectedEnd, 2, "unexpected end of JSON input"},
      {"1ex", ErrorKind::kSyntax, 3, "invalid character 'x' in exponent of numeric literal"},
      {"1e+", ErrorKind::kUnexpectedEnd, 3, "unexpected end of JSON input"},
      {"+1", ErrorKind::kSyntax, 1, "invalid character '+' looking for beginning of value"},
      {".5", ErrorKind::kSyntax, 1, "invalid character '.' looking for beginning of value"},
      {"\"a\nb\"", ErrorKind::kSyntax, 3, R"(invalid character '\n' in string literal)"},
      {"[\"\x01\"]", ErrorKind::kSyntax, 3, R"(invalid character '\x01' in string literal)"},
      {R"("\x")", ErrorKind::kSyntax, 3, "invalid character 'x' in string escape code"},
      {R"("\u12g4")", ErrorKind::kSyntax, 6,
       R"(invalid character 'g' in \u hexadecimal character escape)"},
      {R"("abc)", ErrorKind::kUnexpectedEnd, 4, "unexpected end of JSON input"},
      {"{} x", ErrorKind::kTrailingData, 4, "trailing data after the JSON value"},
      {"{}{}", ErrorKind::kTrailingData, 3, "trailing data after the JSON value"},
      {R"({"a":1}})", ErrorKind::kTrailingData, 8, "trailing data after the JSON value"},
      {"01", ErrorKind::kTrailingData, 2, "trailing data after the JSON value"},
      {"1 2", ErrorKind::kTrailingData, 3, "trailing data after the JSON value"},
  };
  for (const Case& c : cases) {
    // Without options, Parse reads the whole input and rejects anything after the value; "[01]"
    // fails because a leading zero ends the number.
    Result<Value> r = Parse(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.message) << c.in;
    const ReadError& e = ErrorOf(r);
    EXPECT_EQ(e.kind, c.kind) << c.in;
    EXPECT_EQ(e.offset, c.offset) << c.in;
    // For parse errors, reason holds the same text as the message.
    EXPECT_EQ(e.reason, c.message) << c.in;
  }
}

TEST(JSONParse, WhiteSpaceAroundTheValueIsAccepted) {
  // Space, tab, CR and LF before and after the value are skipped.
  for (std::string in : {"{} \t\r\n", " \n[1 , 2 ]\n", "\ttrue", "null"}) {
    EXPECT_TRUE(Parse(in).has_value()) << in;
  }
}

TEST(JSONParse, FirstValueModeNeverLooksPastTheValue) {
  ReadOptions first;
  // kFirstValue stops right after the first value, so bad bytes or broken syntax after it are
  // never read.
  first.mode = Mode::kFirstValue;
  struct Case {
    std::string in;
    size_t end;
  } cases[] = {
      {R"({"a":1} {"b":)", 7}, {"[1] ]]] \xff", 3}, {"123abc", 3}, {"  \"x\"\x01", 5}, {"null}", 4},
  };
  for (const Case& c : cases) {
    Result<Value> r = Parse(c.in, first);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    // End is the offset just past the value: "123abc" ends at 3 because the number stops at the
    // first letter.
    EXPECT_EQ(r->End(), c.end) << c.in;
  }
  // A first value that is itself cut short is still an error.
  Result<Value> cut = Parse(R"({"a": [1, 2)", first);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(ErrorOf(cut).kind, ErrorKind::kUnexpectedEnd);
}

TEST(JSONParse, StringsDecodeEscapesAndReplaceBadUTF8) {
  // Escapes decode to UTF-8. An unpaired surrogate escape becomes one replacement sequence, and so
  // does each invalid raw byte, which is why a truncated two-byte sequence gives two.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("a\u0000b")", "a\0b"s},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {R"("\ude00x")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // truncated sequence
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\"\xEF\xBF\xBD \xF0\x9F\x98\x80\"", "\xEF\xBF\xBD \xF0\x9F\x98\x80"},
      {"\"\x7F\"", "\x7F"},
  };
  for (const Case& c : cases) {
    Result<Value> r = Parse(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    ASSERT_TRUE(r->IsString());
    // Text gives the decoded content without the quotes.
    EXPECT_EQ(r->Text(), c.want) << c.in;
  }
  // Keys are decoded the same way.
  Result<Value> obj = Parse("{\"k\xFF\":1}");
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(obj->Members()[0].key, "k\xEF\xBF\xBD");
}

TEST(JSONParse, NumbersKeepTheirTextAndReadAsDoubles) {
  // in_range says whether the double stayed finite; underflow to zero counts as in range and keeps
  // its sign.
  struct Case {
    const char* in;
    double want;
    bool in_range;
  } cases[] = {
      {"268.0", 268, true},
      {"1E+2", 100, true},
      {"-0", -0.0, true},
      {"0.1", 0.1, true},
      {"123456789012345678901234567890", 1.2345678901234568e29, true},
      {"1e400", HUGE_VAL, false},
      {"-1e400", -HUGE_VAL, false},
      {"1.7976931348623159e308", HUGE_VAL, false},
      {"1e-400", 0.0, true},
      {"-1e-400", -0.0, true},
      {"2e-324", 0.0, true},
      {"4.9e-324", 4.9e-324, true},
      {"0e4000000000000000000000", 0.0, true},
      {"0.00000e-99999", 0.0, true},
  };
  for (const Case& c : cases) {
    Result<Value> r = Parse(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    ASSERT_TRUE(r->IsNumber());
    // The number's text is exactly the input, so spellings such as 268.0 and 1E+2 survive for
    // writing.
    EXPECT_EQ(r->Text(), c.in);
    EXPECT_EQ(r->Number(), c.want) << c.in;
    // The sign is checked separately because -0.0 equals 0.0 under EXPECT_EQ.
    EXPECT_EQ(std::signbit(r->Number()), std::signbit(c.want)) << c.in;
    EXPECT_EQ(r->NumberInRange(), c.in_range) << c.in;
  }
}

TEST(JSONParse, TreeKeepsOrderDuplicatesAndSpans) {
  // The outer spaces and the spaces around colons let the test check that spans leave out
  // surrounding whitespace.
  std::string in = R"( {"b": [1, {"x" : 2}] , "a":"s", "b" :null, "B": true} )";
  Result<Value> r = Parse(in);
  ASSERT_TRUE(r.has_value());
  const auto& ms = r->Members();
  ASSERT_EQ(ms.size(), 4u);
  EXPECT_EQ(ms[0].key, "b");
  EXPECT_EQ(ms[1].key, "a");
  // SourceIn cuts a value's span out of the given input, from its first byte to its last.
  EXPECT_EQ(ms[0].value.SourceIn(in), R"([1, {"x" : 2}])");
  EXPECT_EQ(ms[0].value.Items()[1].SourceIn(in), R"({"x" : 2})");
  EXPECT_EQ(ms[0].value.Items()[1].Members()[0].value.SourceIn(in), "2");
  EXPECT_EQ(ms[1].value.SourceIn(in), R"("s")");
  EXPECT_EQ(r->SourceIn(in), in.substr(1, in.size() - 2));
  // Lookups take the later member; FindFold also matches other cases.
  ASSERT_NE(r->Find("b"), nullptr);
  EXPECT_TRUE(r->Find("b")->IsNull());
  EXPECT_EQ(r->Find("c"), nullptr);
  // FindFold also prefers the later match, and "B": true comes after both "b" members.
  ASSERT_NE(r->FindFold("b"), nullptr);
  EXPECT_TRUE(r->FindFold("b")->IsBool());
  EXPECT_TRUE(r->FindFold("A")->IsString());
}

TEST(JSONValue, CopiesAndMovesWithinOneTree) {
  Result<Value> r = Parse(R"({"a": [{"b": [1, 2]}, "x"], "c": null})");
  ASSERT_TRUE(r.has_value());
  Value v = *r;
  // Assigning a part of v to v itself must copy the part before the old contents go.
  v = v.Members()[0].value.Items()[0];  // a copy of a part of itself
  EXPECT_EQ(*Write(v, kCompact), R"({"b":[1,2]})");
  // A member's value is moved up to replace the tree that holds it.
  v = std::move(v.Members()[0].value);  // a part of itself moved up
  EXPECT_EQ(*Write(v, kCompact), "[1,2]");
  Value built;
  // Add appends a member and returns the added value, so Append chains onto the "l" member; built
  // starts as a default Value and is written as an object.
  built.Add("k", Value::String("<"));
  // NumberText keeps its text as given, so 1e+06 is written unchanged.
  built.Add("n", Value::NumberText("1e+06"));
  built.Add("l", Value()).Append(Value::Bool(false));
  EXPECT_EQ(*Write(built, kCompact), R"({"k":"\u003c","n":1e+06,"l":[false]})");
  // v was copied from *r, so changing v left r intact.
  EXPECT_EQ(*Write(*r, kCompact), R"({"a":[{"b":[1,2]},"x"],"c":null})");  // untouched
}

TEST(JSONParse, SizeLimitAcceptsExactlyTheLimit) {
  ReadOptions opt;
  // An input of exactly 8 bytes is allowed, and the limit is also reported in the error's limit
  // field.
  opt.max_bytes = 8;
  EXPECT_TRUE(Parse(R"({"a":12})", opt).has_value());
  Result<Value> r = Parse(R"({"a":123})", opt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ErrorOf(r).kind, ErrorKind::kTooLarge);
  EXPECT_EQ(ErrorOf(r).limit, 8u);
  EXPECT_EQ(r.error().Message(), "JSON input larger than 8 bytes");
}

TEST(JSONParse, DepthIsCappedWithoutDeepRecursion) {
  auto nest = [](int n, char open, char close) {
    // Builds n opening characters followed by n closing ones.
    return std::string(static_cast<size_t>(n), open) + std::string(static_cast<size_t>(n), close);
  };
  // The deepest accepted tree is parsed, copied, written and destroyed.
  Result<Value> deep = Parse(nest(10000, '[', ']'));
  ASSERT_TRUE(deep.has_value());
  Value copy = *deep;
  EXPECT_EQ(*Write(copy, kCompact), nest(10000, '[', ']'));
  EXPECT_TRUE(Write(*deep, kCanonical).has_value());
  // The 10001st bracket is refused with kTooDeep at offset 10001.
  Result<Value> too_deep = Parse(nest(10001, '[', ']'));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(ErrorOf(too_deep).kind, ErrorKind::kTooDeep);
  EXPECT_EQ(ErrorOf(too_deep).offset, 10001u);
  EXPECT_EQ(too_deep.error().Message(), "invalid character '[' exceeded max depth");
  std::string objects;
  // Each {"a": is 5 bytes, so the 10001st opening brace is byte 10000*5+1.
  for (int i = 0; i < 10001; ++i) objects += R"({"a":)";
  Result<Value> obj = Parse(objects);
  EXPECT_EQ(ErrorOf(obj).kind, ErrorKind::kTooDeep);
  EXPECT_EQ(ErrorOf(obj).offset, 10000u * 5 + 1);
  ReadOptions shallow;
  // max_depth counts nesting levels: two pass and three fail.
  shallow.max_depth = 2;
  EXPECT_TRUE(Parse("[[1]]", shallow).has_value());
  EXPECT_FALSE(Parse("[[[1]]]", shallow).has_value());
}

// A parsed tree is compact: small nodes side by side, and texts that are spans into one copy
// of the input (a string with escapes has its decoded text apart).
TEST(JSONParse, TreeIsCompact) {
  // Compile-time bounds on node size, so any change that grows Value or Member fails to build
  // here.
  static_assert(sizeof(Value) <= 24 && sizeof(Member) <= 40);
  std::string in = R"({"ab": ["x", 12, "y\n", "z"], "cd": 3.5})";
  Result<Value> r = Parse(in);
  ASSERT_TRUE(r.has_value());
  const auto& ms = r->Members();
  ASSERT_EQ(ms.size(), 2u);
  const auto& items = ms[0].value.Items();
  ASSERT_EQ(items.size(), 4u);
  // Keys, strings and numbers lie where they lie in the input.
  const char* base = ms[0].key.data() - 2;
  EXPECT_EQ(ms[1].key.data() - base, static_cast<ptrdiff_t>(in.find("cd")));
  // Each offset from base equals the position of the same text in the original input.
  EXPECT_EQ(items[0].Text().data() - base, static_cast<ptrdiff_t>(in.find('x')));
  EXPECT_EQ(items[1].Text().data() - base, static_cast<ptrdiff_t>(in.find("12")));
  EXPECT_EQ(items[3].Text().data() - base, static_cast<ptrdiff_t>(in.find('z')));
  EXPECT_EQ(ms[1].value.Text().data() - base, static_cast<ptrdiff_t>(in.find("3.5")));
  // "y\n" has an escape, so its decoded text is stored apart and its position is not checked.
  EXPECT_EQ(items[2].Text(), "y\n");
  // Array elements sit next to each other in memory.
  EXPECT_EQ(&items[3] - &items[0], 3);
}

// Keys and strings with and without escapes, in any mix, decode the same; texts convert to
// std::string where callers want one.
TEST(JSONParse, EscapedAndPlainTextsMix) {
  // Mixes escaped and plain keys and values, a raw multi-byte key and an invalid byte in one
  // object.
  Result<Value> r = Parse(
      "{\"a\\u0041\":\"x\\ny\",\"k\":\"plain\",\"\\u00e9\":[\"\\t\",1,\"\xFF\"],"
      "\"\xC3\xA9\":{\"\":\"\"}}");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const auto& ms = r->Members();
  ASSERT_EQ(ms.size(), 4u);
  EXPECT_EQ(ms[0].key, "aA");
  EXPECT_EQ(ms[0].value.Text(), "x\ny");
  EXPECT_EQ(ms[1].key, "k");
  EXPECT_EQ(ms[1].value.Text(), "plain");
  // The escaped key and the raw key decode to the same bytes, and both are kept as separate
  // members.
  EXPECT_EQ(ms[2].key, "\xC3\xA9");
  EXPECT_EQ(ms[2].value.Items()[0].Text(), "\t");
  EXPECT_EQ(ms[2].value.Items()[2].Text(), "\xEF\xBF\xBD");
  EXPECT_EQ(ms[3].key, "\xC3\xA9");
  EXPECT_EQ(ms[3].value.Members()[0].key, "");
  // Texts and keys convert to std::string where a caller wants one.
  std::string s = ms[1].value.Text();
  const std::string& t = ms[0].key;
  EXPECT_EQ(s + "/" + t + ms[1].key, "plain/aAk");
  // FindFold("AA") matches the decoded key "aA".
  EXPECT_EQ(r->FindFold("AA")->Text(), "x\ny");
}

// Parts copied out of a tree, and trees changed after parsing, own everything they show.
TEST(JSONValue, CopiesOutliveTheirTreeAndParsedTreesCanGrow) {
  Value part;
  Value whole;
  {
    std::string in = R"({"a": {"b": ["s\"", 1.50, {"c": null}]}, "d": true})";
    Result<Value> r = Parse(in);
    ASSERT_TRUE(r.has_value());
    // Both copies are taken while the input string is still alive.
    part = r->Members()[0].value;
    whole = *r;
    // Overwriting the input after copying shows that the copies do not read from it.
    in.assign(in.size(), '#');
  }
  EXPECT_EQ(*Write(part, kCompact), R"({"b":["s\"",1.50,{"c":null}]})");
  // Begin still reports the part's offset in the original input: 6 for the value of "a".
  EXPECT_EQ(part.Begin(), 6u);
  whole.Add("e", Value::String("new"));
  // copy is taken before the stray Append, so both writes show the same members.
  Value copy = whole;
  whole.Append(Value::Null());  // a mistake on an object: never written
  EXPECT_EQ(*Write(whole, kCompact), R"({"a":{"b":["s\"",1.50,{"c":null}]},"d":true,"e":"new"})");
  // The canonical form matches the compact form here because the keys are already sorted.
  EXPECT_EQ(*Write(copy, kCanonical), R"({"a":{"b":["s\"",1.50,{"c":null}]},"d":true,"e":"new"})");
  Result<Value> arr = Parse("[1, [2]]");
  ASSERT_TRUE(arr.has_value());
  // Append returns the appended element, so the second Append goes to the bool false and is not
  // written.
  arr->Append(Value::Bool(false)).Append(Value::NumberText("3"));
  EXPECT_EQ(*Write(*arr, kCompact), "[1,[2],false]");
}

TEST(JSONParse, NormalizeNumbersWritesTheFloatForm) {
  Result<Value> r = Parse(R"({"a": [1.50, 1e6, -0.0, 1E21, 0.0000001], "b": 268.0})");
  ASSERT_TRUE(r.has_value());
  // NormalizeNumbers rewrites each number text in the double's form: 1.50 as 1.5, 1e6 as 1000000,
  // 1E21 as 1e+21 and 0.0000001 as 1e-7.
  ASSERT_TRUE(NormalizeNumbers(*r).has_value());
  EXPECT_EQ(*Write(*r, kCompact), R"({"a":[1.5,1000000,-0,1e+21,1e-7],"b":268})");
  Result<Value> big = Parse("[1e400]");
  // A number outside double range makes it fail with the float64 message, which carries no field
  // path.
  Status st = NormalizeNumbers(*big);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "is a JSON number 1e400, want float64");
}

}  // namespace
}  // namespace norv::base::json
