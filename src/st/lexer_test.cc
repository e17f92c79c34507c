/*
 * Tests the lexer by rendering each token stream as one string and comparing it with the expected
 * text. LexText runs Lex and turns either the tokens or the error into a string. TokenStreams and
 * Errors walk tables of inputs with the output each should give. SourceSizeLimit checks both sides
 * of the size limit.
 */
#include "st/lexer.h"

#include <gtest/gtest.h>

#include <string>

namespace norv::st {
namespace {

// Renders tokens as "Kind(text)@line:col" separated by blanks; typed literals as T(prefix#val).
std::string Render(const std::vector<Token>& toks) {
  // The array is indexed by TokKind, so its order must follow the kinds' values 0 to 6.
  static const char* kNames[] = {"EOF", "Id", "Int", "Real", "T", "Str", "Op"};
  std::string out;
  for (const Token& t : toks) {
    if (!out.empty()) out += ' ';
    out += kNames[t.kind];
    if (t.kind != tokEOF) {
      out += '(';
      // For a typed token, Text() holds only the prefix, so '#' and Val() are appended. T#60S
      // renders as T(T#60S), which also checks that the split round-trips.
      out += t.Text();
      if (t.kind == tokTyped) {
        out += '#';
        out += t.Val();
      }
      out += ')';
    }
    out += '@' + std::to_string(t.line) + ':' + std::to_string(t.col);
  }
  return out;
}

std::string LexText(std::string_view text) {
  // A fresh arena per call suffices because Render copies decoded strings out before the arena is
  // destroyed.
  Arena arena;
  auto r = Lex("f.st", text, arena);
  if (!r) return "error: " + r.error().Message();
  return Render(*r);
}

TEST(LexerTest, TokenStreams) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Each expected string encodes byte columns. In "x:=1;", ":=" is at 2, "1" at 4, and EOF at 6,
  // just past the last byte.
  const Case cases[] = {
      {"", "EOF@1:1"},
      {"  (* c *)\n // x\n", "EOF@3:1"},
      {"x:=1;", "Id(x)@1:1 Op(:=)@1:2 Int(1)@1:4 Op(;)@1:5 EOF@1:6"},
      {"a<>b a=>b", "Id(a)@1:1 Op(<>)@1:2 Id(b)@1:4 Id(a)@1:6 Op(=>)@1:7 Id(b)@1:9 EOF@1:10"},
      {"<=>=**..", "Op(<=)@1:1 Op(>=)@1:3 Op(**)@1:5 Op(..)@1:7 EOF@1:9"},
      {"+-*/()[],;:.=<>&",
       "Op(+)@1:1 Op(-)@1:2 Op(*)@1:3 Op(/)@1:4 Op(()@1:5 Op())@1:6 Op([)@1:7 Op(])@1:8 "
       "Op(,)@1:9 Op(;)@1:10 Op(:)@1:11 Op(.)@1:12 Op(=)@1:13 Op(<>)@1:14 Op(&)@1:16 "
       "EOF@1:17"},
      {"< > :", "Op(<)@1:1 Op(>)@1:3 Op(:)@1:5 EOF@1:6"},
      {"1.5 1_000.25 1e5 1E+5 2.5e-3",
       "Real(1.5)@1:1 Real(1_000.25)@1:5 Real(1e5)@1:14 Real(1E+5)@1:18 Real(2.5e-3)@1:23 "
       "EOF@1:29"},
      {"1e 1.", "Int(1)@1:1 Id(e)@1:2 Int(1)@1:4 Op(.)@1:5 EOF@1:6"},
      {"1.e5", "Int(1)@1:1 Op(.)@1:2 Id(e5)@1:3 EOF@1:5"},
      {"1..5", "Int(1)@1:1 Op(..)@1:2 Int(5)@1:4 EOF@1:5"},
      {"1e_5", "Int(1)@1:1 Id(e_5)@1:2 EOF@1:5"},
      {"16#FF 8#777 2#101 16# 16#1.5",
       "Int(16#FF)@1:1 Int(8#777)@1:7 Int(2#101)@1:13 Int(16#)@1:19 Int(16#1)@1:23 "
       "Op(.)@1:27 Int(5)@1:28 EOF@1:29"},
      {"123xyz _a1", "Int(123)@1:1 Id(xyz)@1:4 Id(_a1)@1:8 EOF@1:11"},
      {"T#60S WORD#256 T#1S+x E_Step#IDLE t#-5",
       "T(T#60S)@1:1 T(WORD#256)@1:7 T(T#1S+x)@1:16 T(E_Step#IDLE)@1:23 T(t#-5)@1:35 "
       "EOF@1:39"},
      {"'it''s' '$N$$$'$t' 'x'", "Str(it's)@1:1 Str(\n$'\t)@1:9 Str(x)@1:20 EOF@1:23"},
      {"'' '{(*'", "Str()@1:1 Str({(*)@1:4 EOF@1:9"},
      {"'\xc3\xa9\r'", "Str(\xc3\xa9\r)@1:1 EOF@1:6"},
      {"(**) x (* (* *) y", "Id(x)@1:6 Id(y)@1:17 EOF@1:18"},
      {"// (* no comment\nx", "Id(x)@2:1 EOF@2:2"},
      {"a\r\nb", "Id(a)@1:1 Id(b)@2:1 EOF@2:2"},
      {"\tx", "Id(x)@1:2 EOF@1:3"},
      {"(* \xff\n\n *)z", "Id(z)@3:4 EOF@3:5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LexText(c.text), c.want) << "text: " << c.text;
  }
}

TEST(LexerTest, Errors) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Each message carries the position of the token's first byte: "x (* open" reports 1:3, where
  // the comment opens.
  const Case cases[] = {
      {"x (* open", "f.st:1:3: unterminated comment"},
      {"(*)", "f.st:1:1: unterminated comment"},
      {"x\n  {pragma}", "f.st:2:3: pragmas ({...}) are not supported"},
      {"x := 'abc", "f.st:1:6: unterminated string literal"},
      {"'ab\ncd'", "f.st:1:1: unterminated string literal"},
      {"'ab$", "f.st:1:1: unterminated string literal"},
      {"  'ab$R'", "f.st:1:3: unsupported string escape $R"},
      {"'$0A'", "f.st:1:1: unsupported string escape $0"},
      {"'$\"'", "f.st:1:1: unsupported string escape $\""},
      {"'$\xe9'", "f.st:1:1: unsupported string escape $\xc3\xa9"},
      {"x T# 5S", "f.st:1:3: empty typed literal T#"},
      {"Time#", "f.st:1:1: empty typed literal Time#"},
      {"INT#16#FF", "f.st:1:7: unexpected character '#'"},
      {"x AT %IX0.0", "f.st:1:6: unexpected character '%'"},
      {"\xef\xbb\xbfx", "f.st:1:1: unexpected character '\xc3\xaf'"},
      {"\"s\"", "f.st:1:1: unexpected character '\"'"},
      {"\\", "f.st:1:1: unexpected character '\\\\'"},
      {"a\x0c", "f.st:1:2: unexpected character '\\f'"},
      {"\x01", "f.st:1:1: unexpected character '\\x01'"},
      {"\x7f", "f.st:1:1: unexpected character '\\x7f'"},
      {"\x85", "f.st:1:1: unexpected character '\\u0085'"},
      {"\xa0", "f.st:1:1: unexpected character '\\u00a0'"},
      {"\xad", "f.st:1:1: unexpected character '\\u00ad'"},
      {std::string_view("\0", 1), "f.st:1:1: unexpected character '\\x00'"},
  };
  for (const Case& c : cases) {
    // LexText prefixes errors with "error: ", so the expected text gets the same prefix.
    EXPECT_EQ(LexText(c.text), "error: " + std::string(c.want)) << "text: " << c.text;
  }
}

TEST(LexerTest, SourceSizeLimit) {
  // Exactly kMaxSourceSize blanks is still accepted and yields only EOF. With no newline, EOF's
  // column is one past the last blank.
  std::string text(kMaxSourceSize, ' ');
  Arena arena;
  auto ok = Lex("big.st", text, arena);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 1u);
  EXPECT_EQ(ok->back().col, static_cast<int32_t>(kMaxSourceSize) + 1);

  text += "{";  // one byte over: refused before any token, so the pragma is never seen
  auto bad = Lex("big.st", text, arena);
  ASSERT_FALSE(bad.has_value());
  // The message has no position, and the reported byte count is one past kMaxSourceSize.
  EXPECT_EQ(bad.error().Message(), "big.st: source too large (1048577 bytes)");
}

}  // namespace
}  // namespace norv::st
