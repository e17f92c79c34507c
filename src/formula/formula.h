// Small arithmetic formulas over named numbers, as package manifests give positions, lengths,
// counts and bounds: numbers, names, unary minus/plus, + - * / with the usual precedence,
// parentheses and the functions min max floor ceil round abs sqrt sin cos. The constant PI is
// built in. The module knows nothing of packages: names and their values come from the caller.
//
//   auto e = formula::Parse("length / 2");
//   auto v = e->Eval(formula::MapEnv({{"length", 2000}}));   // 1000
//
// Parse errors carry the whole text: "formula \"1 +\": unexpected end of formula"; the one
// exception is "formula too long (%d > %d bytes)". Evaluation errors carry it as well.
// An Expr never changes after parsing and may be shared between threads.
#ifndef NORV_FORMULA_FORMULA_H_
#define NORV_FORMULA_FORMULA_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norv::formula {

// Longest formula text in bytes, and the most expression levels open while parsing.
inline constexpr int kMaxLength = 512;
inline constexpr int kMaxNesting = 64;

// A lookup from a name to its number; nullopt when the name has no value. An empty Env
// (default-constructed) has no value for any name.
using Env = std::function<std::optional<double>(std::string_view name)>;

// An Env that answers exactly the map's entries (case matters); the map is copied. Without a
// map (null) no name has a value.
Env MapEnv(const std::map<std::string, double>& values);
Env MapEnv(const std::map<std::string, double>* values);

// One node of a parsed formula. Kinds: a number, a name, a negation (one operand), a binary
// operator (Op is one of + - * /) and a function call (Fn with its arguments).
struct Node {
  enum class Kind : uint8_t { kNum, kName, kUnary, kBinary, kCall };
  Kind kind = Kind::kNum;
  char op = 0;
  double num = 0;
  std::string text;           // name, or function name for a call
  std::vector<int32_t> kids;  // indexes into the tree's node list
};

// A parsed formula: its text, kept for messages, and its tree.
class Expr {
 public:
  // The formula text as given to Parse.
  const std::string& Text() const { return text_; }

  // Evaluates with env (which may be empty); gives a finite number or an error
  // "formula %q: ...".
  base::Result<double> Eval(const Env& env = Env()) const;

  // The free names, each once, PI left out, sorted by bytes.
  std::vector<std::string> Names() const;

 private:
  friend base::Result<Expr> Parse(std::string_view text);
  base::Result<double> EvalNode(int32_t at, const Env& env) const;

  std::string text_;
  std::shared_ptr<const std::vector<Node>> nodes_;
  int32_t root_ = 0;
};

// Parses a formula; names are not resolved.
base::Result<Expr> Parse(std::string_view text);

}  // namespace norv::formula

#endif  // NORV_FORMULA_FORMULA_H_
