// The Structured Text lexer (private to the module; its one caller is Parse).
//
// Lex turns a whole source into tokens before any parsing, so a lexical error anywhere in the
// text is the error of the parse. It knows no keywords: IF or TRUE are identifiers. It works on
// bytes; columns count bytes. Every error is "file:line:col: message" at the first byte of the
// token (a string's escape errors at its opening quote), except the size error, which has none.
#ifndef NORV_ST_LEXER_H_
#define NORV_ST_LEXER_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "st/ast.h"
#include "st/source.h"

namespace norv::st {

enum TokKind : uint8_t {
  tokEOF = 0,     // the end of the text: empty text
  tokIdent = 1,   // letters, digits, "_": as written
  tokInt = 2,     // decimal or based integer: as written (1_000, 16#FF, 16#)
  tokReal = 3,    // a number with a fraction or an exponent: as written
  tokTyped = 4,   // prefix#value: Text() is the prefix, Val() the value (T#60S: T and 60S)
  tokString = 5,  // '...': Text() is the decoded content
  tokOp = 6,      // an operator or punctuation: ":=", "(", ...
};

// One token; 24 bytes. Texts point into the lexed text (or, for strings with escapes, into
// the arena passed to Lex), so they live as long as those.
struct Token {
  const char* text = nullptr;  // tokTyped: the whole prefix#value
  uint32_t len = 0;
  int32_t line = 0;
  int32_t col = 0;
  TokKind kind = tokEOF;
  uint8_t kw = 0;  // free for the parser (its keyword code); Lex leaves 0

  // What the token stands for: see TokKind (for tokTyped the prefix).
  std::string_view Text() const {
    std::string_view all(text, len);
    return kind == tokTyped ? all.substr(0, all.find('#')) : all;
  }
  // tokTyped: the value after the "#"; empty for every other kind.
  std::string_view Val() const {
    if (kind != tokTyped) return {};
    std::string_view all(text, len);
    return all.substr(all.find('#') + 1);
  }
};

// Lexes text; `name` is the source name of positions in errors. The result ends with exactly one
// tokEOF token, placed just past the last white space or comment. Decoded string contents that
// differ from the source are stored in `arena`.
base::Result<std::vector<Token>> Lex(std::string_view name, std::string_view text, Arena& arena);

}  // namespace norv::st

#endif  // NORV_ST_LEXER_H_
