/*
 * Checks the Go-style text helpers declared in base/format.h against fixed expected strings: Quote
 * and QuoteRune escaping, UTF-8 decoding and repair, Sprintf over every argument form, Errorf
 * cause wrapping, and the Fail shorthand for Result. Point and Named are small local types that
 * exercise the AppendV and Stringer routes through MakeArg. Each test builds its expected text
 * literally, so a change in any escape, verb or padding rule shows up as a string mismatch.
 */
#include "base/format.h"

#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace norv::base {
namespace {

TEST(Quote, GoStrconvRules) {
  struct Case {
    // A std::string rather than a C string, so the case built with an explicit length keeps its
    // embedded NUL byte.
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c'", R"("a\"b\\c'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},          // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate is invalid
      {"\xc2\x85", R"("\u0085")"},      // C1 control
      {"\xc2\xa0", R"("\u00a0")"},      // no-break space is not printable
      {"\xc2\xad", R"("\u00ad")"},      // soft hyphen (Cf)
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (Cf)
  };
  // Streaming c.want into the assertion names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Quote, Runes) {
  // A byte-range rune is quoted as its code point, so the result holds that code point's two-byte
  // UTF-8 form, not the raw byte.
  EXPECT_EQ(QuoteRune(0xEF), "'\xc3\xaf'");
  EXPECT_EQ(QuoteRune(0x85), R"('\u0085')");
  EXPECT_EQ(QuoteRune(0), R"('\x00')");
  EXPECT_EQ(QuoteRune('\\'), R"('\\')");
  // Inside single quotes a double quote stays bare, while the next case shows a single quote being
  // escaped.
  EXPECT_EQ(QuoteRune('"'), R"('"')");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  // A surrogate cannot be encoded, so AppendUTF8 writes U+FFFD in its place.
  EXPECT_EQ(QuoteRune(0xD800), "'\xef\xbf\xbd'");
}

TEST(UTF8, ValidAndDecode) {
  // The literal is split so that "b" is not read as a further hex digit of the preceding \x
  // escape.
  EXPECT_EQ(ValidUTF8("a\xff" "b\xc3\xa9"), "a\xef\xbf\xbd" "b\xc3\xa9");
  // A truncated sequence is repaired byte by byte: each of its two bytes gets its own U+FFFD.
  EXPECT_EQ(ValidUTF8("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
  DecodedRune d = DecodeUTF8("\xe2\x82\xac");
  EXPECT_EQ(d.rune, 0x20ACu);
  EXPECT_EQ(d.size, 3);
  // An overlong form counts as invalid, so it gives {U+FFFD, 1} like any other bad byte.
  d = DecodeUTF8("\xc0\x80");  // overlong
  EXPECT_EQ(d.rune, 0xFFFDu);
  EXPECT_EQ(d.size, 1);
  d = DecodeUTF8("\xf4\x90\x80\x80");  // above U+10FFFF
  EXPECT_EQ(d.size, 1);
}

struct Point {
  int x, y;
};
// Found by argument-dependent lookup because it sits in Point's namespace; plus is true for %+v
// and selects the field-named form.
void AppendV(std::string& out, const Point& p, bool plus) {
  out += plus ? Sprintf("{X:%d Y:%d}", p.x, p.y) : Sprintf("{%d %d}", p.x, p.y);
}
// Satisfies the Stringer concept, so %s, %v and %q all use the text "named".
struct Named {
  std::string String() const { return "named"; }
};

// Every Sprintf runs when the array is built; the loop below only compares the stored results.
TEST(Sprintf, Verbs) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {Sprintf("package %s: %d", "p", 42), "package p: 42"},
      {Sprintf("%d %d %d", int16_t{-5}, uint64_t{18446744073709551615u}, int64_t{INT64_MIN}),
       "-5 18446744073709551615 -9223372036854775808"},
      {Sprintf("%x %X %#x %x", 255, 255, 255, -255), "ff FF 0xff -ff"},
      {Sprintf("16#%04X 16#%08X", 0xAB, 0xABCDu), "16#00AB 16#0000ABCD"},
      {Sprintf("%q", "a\nb"), R"("a\nb")"},
      {Sprintf("%q %c", static_cast<unsigned char>(0xEF), static_cast<unsigned char>(0xC3)),
       "'\xc3\xaf' \xc3\x83"},
      {Sprintf("%q", '\x00'), R"('\x00')"},
      {Sprintf("%c", 0x20AC), "\xe2\x82\xac"},
      {Sprintf("%v %v %v", true, 1.5, 1e6), "true 1.5 1e+06"},
      {Sprintf("%g %v", 100000.0, 0.00001), "100000 1e-05"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%.1f|%.2f|%.3f", 0.25, 2.675, 1.0005), "0.2|2.67|1.000"},
      {Sprintf("[%-5s][%5s][%05d][%-4d]", "ab", "ab", -42, 7), "[ab   ][   ab][-0042][7   ]"},
      {Sprintf("%+d %+v", 5, 2.5), "+5 +2.5"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("%q", std::vector<std::string>{"a", "b"}), R"(["a" "b"])"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v %+v", Point{1, 2}, Point{3, 4}), "{1 2} {X:3 Y:4}"},
      {Sprintf("%s %v %q", Named{}, Named{}, Named{}), R"(named named "named")"},
      {Sprintf("%v", std::optional<int>{}), "<nil>"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%v", static_cast<const Error*>(nullptr)), "<nil>"},
      {Sprintf("%s", Error("boom")), "boom"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("%.2s", "h\xc3\xa9llo"), "h\xc3\xa9"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%x|%x|%X", uint64_t{18446744073709551615u}, 0, int64_t{INT64_MIN}),
       "ffffffffffffffff|0|-8000000000000000"},
      {Sprintf("%d %v %c %d", int8_t{-5}, int8_t{-5}, 'A', uint8_t{200}), "-5 -5 A 200"},
      {Sprintf("%v|%s|%v|%v", Error("e1"), Error("e2"), std::optional<Error>{},
               std::vector<Error>{Error("a"), Error("b")}),
       "e1|e2|<nil>|[a b]"},
      {Sprintf("%v %v", std::vector<double>{1e6, -0.0, 0.5}, std::map<int, bool>{{2, true}}),
       "[1e+06 -0 0.5] map[2:true]"},
      // Width counts runes.
      {Sprintf("[%-3s][%4s]", "\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac"),
       "[\xc3\xa9  ][  \xe6\x97\xa5\xe6\x9c\xac]"},
      // %.Nf rounds the exact binary value: 0.35 is 0.34999..., 0.05 is 0.05000...
      {Sprintf("%.1f %.1f %.1f %.0f", 0.05, -0.05, 0.35, 1e22),
       "0.1 -0.1 0.3 10000000000000000000000"},
      {Sprintf("%.40g", 0.1), "0.1000000000000000055511151231257827021182"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// A plain struct attached to an Error by WithPayload and looked up again with As.
struct Payload {
  int code;
};

TEST(Errorf, WrapKeepsCauseAndPayload) {
  Error inner = Error("file:1:2: runtime fault DIV0: division by zero").WithPayload(Payload{7});
  Error outer = Errorf("FB_X: %w", inner);
  EXPECT_EQ(outer.Message(), "FB_X: file:1:2: runtime fault DIV0: division by zero");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), inner.Message());
  // outer carries no payload of its own, so this lookup succeeds only by searching its cause.
  ASSERT_NE(outer.As<Payload>(), nullptr);
  EXPECT_EQ(outer.As<Payload>()->code, 7);
  // As gives nullptr for a type that was never attached anywhere in the chain.
  EXPECT_EQ(outer.As<int>(), nullptr);

  // Wrapping a wrapped Error keeps the payload reachable two causes down.
  Error twice = Errorf("decode package: %w", outer);
  ASSERT_NE(twice.As<Payload>(), nullptr);
  // %v copies only the message text; Errorf sets a cause only for %w, so this Error has neither a
  // cause nor a payload.
  Error plain = Errorf("no cause %v", inner);
  EXPECT_EQ(plain.Cause(), nullptr);
  EXPECT_EQ(plain.As<Payload>(), nullptr);
}

TEST(Result, FailShorthand) {
  auto f = [](bool ok) -> Result<int> {
    // Fail turns into the error side of Result<int>, while the plain 3 on the next line becomes
    // its value.
    if (!ok) return Fail("nope");
    return 3;
  };
  EXPECT_EQ(*f(true), 3);
  EXPECT_EQ(f(false).error().Message(), "nope");
}

}  // namespace
}  // namespace norv::base
