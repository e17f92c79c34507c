/*
 * Turns one source text into a flat vector of tokens in a single forward pass over its bytes. Lex
 * checks the size, then a Lexer moves the pointer p_ from the text's start to its end. Run
 * alternates Skip, which consumes white space and comments and tracks the line and the line's
 * start, with Next. Next classifies the byte at p_ and hands off to Number, String or the
 * identifier and operator paths. Tokens point into the text, except strings with escapes, which
 * are decoded into the arena. The first failure ends the run as a positioned error, and the tokens
 * gathered so far are dropped.
 */
#include "st/lexer.h"

#include <array>
#include <cstring>
#include <string>

#include "base/format.h"

namespace norv::st {

namespace {

// Byte classes, one table lookup per byte.
enum : uint8_t { kDigit = 1, kLetter = 2, kTypedExtra = 4, kOp = 8 };

// A byte may carry several bits. The bits on '.', '+' and '-' are ORed onto their operator bit, so
// those bytes are operators and can also appear inside a typed literal's value. Bytes 128 to 255
// and control bytes stay 0, so none of them starts a token.
constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; c++) t[c] = kDigit;
  for (int c = 'A'; c <= 'Z'; c++) t[c] = kLetter;
  for (int c = 'a'; c <= 'z'; c++) t[c] = kLetter;
  t['_'] = kLetter;
  for (unsigned char c : std::string_view("+-*/()[],;:.=<>&")) t[c] |= kOp;
  t['.'] |= kTypedExtra;
  t['+'] |= kTypedExtra;
  t['-'] |= kTypedExtra;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = MakeClasses();

inline bool IsDigit(unsigned char c) { return kClass[c] & kDigit; }
inline bool IsLetter(unsigned char c) { return kClass[c] & kLetter; }
inline bool IsIdentChar(unsigned char c) { return kClass[c] & (kDigit | kLetter); }
// This is the widest class: T#1S+x is one typed token because '+' is accepted here.
inline bool IsTypedValueChar(unsigned char c) {
  return kClass[c] & (kDigit | kLetter | kTypedExtra);
}

// The state of one run over one text. Line and column are kept as the line number and the
// offset of the line's first byte, so moving over ordinary bytes costs nothing.
class Lexer {
 public:
  Lexer(std::string_view name, std::string_view text, Arena& arena)
      : name_(name),
        p_(text.data()),
        begin_(text.data()),
        end_(text.data() + text.size()),
        line_start_(text.data()),
        arena_(arena) {}

  // The position is taken after Skip, so it is the token's first byte, and the tokEOF column lands
  // just past any trailing white space or comment.
  base::Status Run(std::vector<Token>& out) {
    // Every token but the last takes at least one byte, so this never regrows; pages of the
    // reservation that are not reached are never touched.
    out.reserve(static_cast<size_t>(end_ - begin_) + 1);
    for (;;) {
      if (auto st = Skip(); !st) return st;
      Token t;
      t.line = line_;
      t.col = Col(p_);
      if (p_ == end_) {
        t.kind = tokEOF;
        t.text = p_;
        out.push_back(t);
        return {};
      }
      if (auto st = Next(t); !st) return st;
      out.push_back(t);
    }
  }

 private:
  // Columns count bytes from the line's first byte, so a tab is one column: in "\tx", x is at
  // column 2.
  int32_t Col(const char* at) const { return static_cast<int32_t>(at - line_start_) + 1; }

  base::Error ErrAt(int32_t line, int32_t col, std::string msg) const {
    return base::Error(base::Sprintf("%s:%d:%d: %s", name_, line, col, msg));
  }

  // Moves over white space and comments; refuses pragmas.
  base::Status Skip() {
    for (;;) {
      if (p_ == end_) return {};
      char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r') {
        p_++;
      } else if (c == '\n') {
        p_++;
        line_++;
        line_start_ = p_;
      } else if (c == '(' && end_ - p_ >= 2 && p_[1] == '*') {
        // The opening position is saved so that an unterminated comment is reported where it
        // opened. Comments do not nest: the first "*)" closes one, so "(* (* *) y" leaves y.
        int32_t line = line_, col = Col(p_);
        const char* q = p_ + 2;
        for (;;) {
          // With fewer than two bytes left, no "*)" can follow. For "(*)", q starts at the end, so
          // the ')' of the opener is never taken as the closer.
          if (end_ - q < 2) {
            return base::Fail(ErrAt(line, col, "unterminated comment"));
          }
          if (q[0] == '*' && q[1] == ')') {
            q += 2;
            break;
          }
          // Newlines inside a comment still advance the line and its start, so tokens after a
          // multi-line comment get true positions.
          if (q[0] == '\n') {
            line_++;
            line_start_ = q + 1;
          }
          q++;
        }
        p_ = q;
      } else if (c == '/' && end_ - p_ >= 2 && p_[1] == '/') {
        // The newline is left in place, so the next loop iteration counts the line.
        const void* nl = std::memchr(p_, '\n', static_cast<size_t>(end_ - p_));
        p_ = nl != nullptr ? static_cast<const char*>(nl) : end_;
      } else if (c == '{') {
        return base::Fail(ErrAt(line_, Col(p_), "pragmas ({...}) are not supported"));
      } else {
        return {};
      }
    }
  }

  // Reads the token at p_ (not at the end) into t, whose position is already set.
  base::Status Next(Token& t) {
    const char* start = p_;
    unsigned char c = static_cast<unsigned char>(*p_);
    // Dispatch is by the first byte: a quote, then a digit, then a letter or '_', then operators.
    // Any other byte is an error at its column.
    if (c == '\'') return String(t);
    if (IsDigit(c)) {
      Number(t);
      return {};
    }
    if (IsLetter(c)) {
      const char* q = p_ + 1;
      while (q != end_ && IsIdentChar(static_cast<unsigned char>(*q))) q++;
      // An identifier directly followed by '#' becomes one typed token spanning prefix, '#' and
      // value. For example, WORD#256 gives len 8, Text "WORD" and Val "256". The value stops at
      // the first byte outside the typed class, so INT#16#FF leaves the second '#' to fail at
      // column 7.
      if (q != end_ && *q == '#') {
        const char* v = q + 1;
        while (v != end_ && IsTypedValueChar(static_cast<unsigned char>(*v))) v++;
        // The error is reported at the prefix's first byte: "x T# 5S" fails at column 3.
        if (v == q + 1) {
          return base::Fail(
              ErrAt(t.line, t.col,
                    base::Sprintf("empty typed literal %s#", std::string_view(start, q - start))));
        }
        t.kind = tokTyped;
        t.text = start;
        t.len = static_cast<uint32_t>(v - start);
        p_ = v;
        return {};
      }
      t.kind = tokIdent;
      t.text = start;
      t.len = static_cast<uint32_t>(q - start);
      p_ = q;
      return {};
    }
    // Operators: the two-character ones first, in a fixed order.
    if (end_ - p_ >= 2) {
      // Two-byte operators are tried before single bytes, so ":=" is not split into ':' and '='.
      // No two entries share both bytes, so at most one can match.
      static constexpr const char* kMulti[] = {":=", "=>", "..", "<>", "<=", ">=", "**"};
      for (const char* m : kMulti) {
        if (p_[0] == m[0] && p_[1] == m[1]) {
          t.kind = tokOp;
          t.text = start;
          t.len = 2;
          p_ += 2;
          return {};
        }
      }
    }
    if (kClass[c] & kOp) {
      t.kind = tokOp;
      t.text = start;
      t.len = 1;
      p_++;
      return {};
    }
    return base::Fail(ErrAt(
        t.line, t.col, base::Sprintf("unexpected character %q", static_cast<unsigned char>(c))));
  }

  // Reads the digits and underscores, then either a based tail after '#' or an optional fraction
  // and exponent. It never fails: trailing letters are left to become a separate token, so
  // "123xyz" gives Int then Id.
  void Number(Token& t) {
    const char* start = p_;
    const char* q = p_;
    auto digits = [&] {
      while (q != end_ && (IsDigit(static_cast<unsigned char>(*q)) || *q == '_')) q++;
    };
    digits();
    bool real = false;
    if (q != end_ && *q == '#') {
      // The based tail takes letters, digits and '_' and may be empty ("16#"). It stops at '.', so
      // 16#1.5 gives Int(16#1), Op(.), Int(5).
      q++;
      while (q != end_ && IsIdentChar(static_cast<unsigned char>(*q))) q++;
    } else {
      // A fraction needs a digit after the dot. So "1..5" leaves ".." as an operator, and "1.e5"
      // gives Int(1), Op(.), Id(e5).
      if (end_ - q >= 2 && q[0] == '.' && IsDigit(static_cast<unsigned char>(q[1]))) {
        q++;
        digits();
        real = true;
      }
      // The exponent is taken only when a digit follows the optional sign. Otherwise q stays
      // before the 'e', so "1e" and "1e_5" give Int(1) followed by an identifier.
      if (q != end_ && (*q == 'e' || *q == 'E')) {
        const char* e = q + 1;
        if (e != end_ && (*e == '+' || *e == '-')) e++;
        if (e != end_ && IsDigit(static_cast<unsigned char>(*e))) {
          while (e != end_ && IsDigit(static_cast<unsigned char>(*e))) e++;
          q = e;
          real = true;
        }
      }
    }
    t.kind = real ? tokReal : tokInt;
    t.text = start;
    t.len = static_cast<uint32_t>(q - start);
    p_ = q;
  }

  // A string in single quotes; p_ is at the opening quote. The content points into the text
  // when it holds no escape, otherwise it is decoded into the arena.
  base::Status String(Token& t) {
    const char* q = p_ + 1;
    const char* content = q;
    bool plain = true;
    for (;;) {
      // Strings cannot span lines. Both a newline and the end of the text fail at the opening
      // quote.
      if (q == end_ || *q == '\n') {
        return base::Fail(ErrAt(t.line, t.col, "unterminated string literal"));
      }
      char c = *q;
      if (c == '\'') {
        // Two quotes in a row are an escaped quote, not the end: 'it''s' decodes to it's.
        if (end_ - q >= 2 && q[1] == '\'') {
          plain = false;
          q += 2;
          continue;
        }
        break;
      }
      // A '$' as the last byte fails this test, so it is stepped over and the loop then reports an
      // unterminated string, as for "'ab$".
      if (c == '$' && end_ - q >= 2) {
        char e = q[1];
        // Only $$, $', $L, $N and $T, in either case, pass. Anything else, such as $R or $0, fails
        // at the opening quote.
        switch (e) {
          case '$':
          case '\'':
          case 'L':
          case 'l':
          case 'N':
          case 'n':
          case 'T':
          case 't':
            plain = false;
            q += 2;
            continue;
          default:
            return base::Fail(ErrAt(
                t.line, t.col,
                base::Sprintf("unsupported string escape $%c", static_cast<unsigned char>(e))));
        }
      }
      q++;
    }
    // q is at the closing quote.
    t.kind = tokString;
    // With no escapes, the content is a view into the source and nothing is copied.
    if (plain) {
      t.text = content;
      t.len = static_cast<uint32_t>(q - content);
    } else {
      std::string out;
      out.reserve(static_cast<size_t>(q - content));
      // This decoding pass relies on the first pass's checks: every quote inside the content
      // starts a doubled pair, and every '$' has an accepted letter after it. That keeps r += 2
      // within the content.
      for (const char* r = content; r < q;) {
        if (*r == '\'') {
          out += '\'';
          r += 2;
        } else if (*r == '$') {
          char e = r[1];
          // Any escape letter other than $, quote or T/t is L/l or N/n here, so both decode to a
          // newline.
          out += (e == '$') ? '$' : (e == '\'') ? '\'' : (e == 'T' || e == 't') ? '\t' : '\n';
          r += 2;
        } else {
          out += *r++;
        }
      }
      // The decoded bytes are copied into the arena because out is destroyed at the end of this
      // branch.
      std::string_view copy = arena_.CopyText(out);
      t.text = copy.data();
      t.len = static_cast<uint32_t>(copy.size());
    }
    p_ = q + 1;
    return {};
  }

  std::string_view name_;
  const char* p_;
  const char* begin_;
  const char* end_;
  int32_t line_ = 1;
  const char* line_start_;
  Arena& arena_;
};

}  // namespace

// The size is checked before any scanning, so oversized text is refused with no position, even if
// it holds a lexical error.
base::Result<std::vector<Token>> Lex(std::string_view name, std::string_view text, Arena& arena) {
  if (text.size() > kMaxSourceSize) {
    return base::Fail(base::Sprintf("%s: source too large (%d bytes)", name, text.size()));
  }
  std::vector<Token> out;
  Lexer lx(name, text, arena);
  if (auto st = lx.Run(out); !st) return base::Fail(st.error());
  return out;
}

}  // namespace norv::st
