/*
 * Checks the writer against fixed expected texts: the escape table under both HTML settings, the
 * layout of each named style on one tree, canonical sorting and duplicate handling, number forms,
 * failure on non-finite doubles, rewriting of raw JSON, and misuse of the streaming calls. Each
 * case builds a Writer or calls Write or Canonical and compares the whole output or the error
 * message.
 */
#include "base/json_write.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace norv::base::json {
namespace {

using namespace std::string_literals;

// Each input goes through AppendString with and without HTML escaping, and through a kCompact
// Writer, whose output must equal the HTML-escaped form because kCompact escapes HTML.
TEST(JSONWrite, EscapeTable) {
  struct Case {
    std::string in;
    const char* escaped;    // every style but the canonical one
    const char* canonical;  // no HTML escaping
  } cases[] = {
      {"plain / text", R"("plain / text")", R"("plain / text")"},
      {"\"\\", R"("\"\\")", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {"\x01\x1f\x0b"s + '\0', R"("\u0001\u001f\u000b\u0000")", R"("\u0001\u001f\u000b\u0000")"},
      {"<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")", R"("<a href=x&y>")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
       "\"\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"a\xFF" "b\xE2\x82", R"("a\ufffdb\ufffd\ufffd")", R"("a\ufffdb\ufffd\ufffd")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\"", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    std::string html, plain;
    AppendString(html, c.in, true);
    AppendString(plain, c.in, false);
    EXPECT_EQ(html, c.escaped) << c.in;
    EXPECT_EQ(plain, c.canonical) << c.in;
    // Finish is dereferenced without a check because a lone string is already a complete value.
    Writer w(kCompact);
    w.String(c.in);
    EXPECT_EQ(*std::move(w).Finish(), c.escaped);
  }
}

// One tree in five styles: only kCanonical reorders keys and leaves < unescaped, and every style
// keeps the number text 2.50 as written instead of reformatting it.
TEST(JSONWrite, Styles) {
  Result<Value> v = Parse(R"({"b": [1, {"c": [], "d": {}}, "<"], "a": 2.50, "é": null, "Z": true})");
  ASSERT_TRUE(v.has_value());
  struct Case {
    Style style;
    const char* want;
  } cases[] = {
      {kTwoSpace,
       "{\n"
       "  \"b\": [\n"
       "    1,\n"
       "    {\n"
       "      \"c\": [],\n"
       "      \"d\": {}\n"
       "    },\n"
       "    \"\\u003c\"\n"
       "  ],\n"
       "  \"a\": 2.50,\n"
       "  \"\xC3\xA9\": null,\n"
       "  \"Z\": true\n"
       "}\n"},
      {kOneSpace,
       "{\n"
       " \"b\": [\n"
       "  1,\n"
       "  {\n"
       "   \"c\": [],\n"
       "   \"d\": {}\n"
       "  },\n"
       "  \"\\u003c\"\n"
       " ],\n"
       " \"a\": 2.50,\n"
       " \"\xC3\xA9\": null,\n"
       " \"Z\": true\n"
       "}"},
      {kCompactLine, "{\"b\":[1,{\"c\":[],\"d\":{}},\"\\u003c\"],\"a\":2.50,\"\xC3\xA9\":null,\"Z\":true}\n"},
      {kCompact, "{\"b\":[1,{\"c\":[],\"d\":{}},\"\\u003c\"],\"a\":2.50,\"\xC3\xA9\":null,\"Z\":true}"},
      // Keys by their UTF-8 bytes: "Z" < "a" < "b" < "é".
      {kCanonical, "{\"Z\":true,\"a\":2.50,\"b\":[1,{\"c\":[],\"d\":{}},\"<\"],\"\xC3\xA9\":null}"},
  };
  for (const Case& c : cases) {
    Result<std::string> out = Write(*v, c.style);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.want);
  }
  // A null Value and an empty array are complete values; the empty array prints [] even in an
  // indented style, and kOneSpace adds no final newline.
  EXPECT_EQ(*Write(Value(), kTwoSpace), "null\n");
  EXPECT_EQ(*Write(Value::Array(), kOneSpace), "[]");
}

TEST(JSONWrite, CanonicalSortsEveryDepthAndKeepsTheLastDuplicate) {
  Result<std::string> c = Canonical(R"( {"b": {"y": 1, "x": [ {"q":1,"p":2} ]}, "a": 1, "a": 268.0} )");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, R"({"a":268.0,"b":{"x":[{"p":2,"q":1}],"y":1}})");
  EXPECT_EQ(*Canonical(R"("268")"), R"("268")");
  // Two values in one text are refused with the reader's own message.
  Result<std::string> bad = Canonical("{} {}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "trailing data after the JSON value");
}

// Doubles go through AppendJSONNumber: 1e20 is written in full while 1e21 switches to exponent
// form, and -0.0 keeps its sign. The integer extremes check that the 24-byte buffers hold the
// longest values; NumberText is copied as given.
TEST(JSONWrite, Numbers) {
  Writer w(kCompact);
  w.BeginArray();
  w.Double(85);
  w.Double(600.0);
  w.Double(0.000001);
  w.Double(1e-7);
  w.Double(1e20);
  w.Double(1e21);
  w.Double(1.5e300);
  w.Double(2.5e-10);
  w.Double(-0.0);
  w.Double(0.1);
  w.Int(std::numeric_limits<int64_t>::min());
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.NumberText("1e+06");
  w.EndArray();
  EXPECT_EQ(*std::move(w).Finish(),
            "[85,600,0.000001,1e-7,100000000000000000000,1e+21,1.5e+300,2.5e-10,-0,0.1,"
            "-9223372036854775808,18446744073709551615,1e+06]");
}

// The failing Double leaves the object open; every later call, including the second NaN and
// EndObject, is ignored, so Finish reports the first message.
TEST(JSONWrite, NonFiniteNumbersFailTheWrite) {
  struct Case {
    double x;
    const char* message;
  } cases[] = {
      {std::nan(""), "unsupported value: NaN"},
      {HUGE_VAL, "unsupported value: +Inf"},
      {-HUGE_VAL, "unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    Writer w(kTwoSpace);
    w.BeginObject();
    w.Key("a");
    w.Double(c.x);
    w.Key("b");
    w.Double(std::nan(""));  // later failures do not replace the first
    w.EndObject();
    EXPECT_FALSE(w.ok());
    Result<std::string> out = std::move(w).Finish();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), c.message);
  }
}

// Raw text is reparsed: its spacing is dropped, 1.50 keeps its text, < is escaped, and the nested
// object is laid out at the depth of its key.
TEST(JSONWrite, RawTextIsWrittenInTheOutputsStyle) {
  Writer w(kTwoSpace);
  w.BeginObject();
  w.Key("layout");
  w.Raw(R"( {"b" : [1.50,  "<"], "a":{}} )");
  w.EndObject();
  EXPECT_EQ(*std::move(w).Finish(),
            "{\n  \"layout\": {\n    \"b\": [\n      1.50,\n      \"\\u003c\"\n    ],\n"
            "    \"a\": {}\n  }\n}\n");
  Writer bad(kCompact);
  // An incomplete raw text fails the writer with the parser's message.
  bad.Raw("{");
  EXPECT_EQ(std::move(bad).Finish().error().Message(), "unexpected end of JSON input");
}

// Each misuse is caught at Finish: an array left open, a key outside any object, and a writer that
// wrote nothing.
TEST(JSONWrite, MisuseFailsInsteadOfWritingBadJSON) {
  Writer unclosed(kCompact);
  unclosed.BeginArray();
  EXPECT_FALSE(std::move(unclosed).Finish().has_value());
  Writer stray(kCompact);
  stray.Key("a");
  EXPECT_FALSE(std::move(stray).Finish().has_value());
  Writer nothing(kCompact);
  EXPECT_FALSE(std::move(nothing).Finish().has_value());
}

}  // namespace
}  // namespace norv::base::json
