/*
 * Parses arithmetic formulas into a flat vector of nodes and evaluates them against a name lookup.
 * Parser reads tokens lazily: Next puts one token in tok_, and Expression, Unary and Primary
 * consume tokens by recursive descent, appending each node with Add after its children, so
 * children always sit at lower indices than their parent. Parse limits the length, rejects tokens
 * left over and freezes the nodes in a shared vector. Eval walks from root_, resolves names
 * through an Env such as the one MapEnv builds, with PI fixed, and rejects results that are not
 * finite. Names lists the free names a formula uses.
 */
#include "formula/formula.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <system_error>
#include <utility>

#include "base/format.h"

namespace norv::formula {
namespace {

using base::Errorf;
using base::Fail;
using base::Result;

// The function table: name and argument count (-2: two or more).
struct FuncInfo {
  std::string_view name;
  int args;
};
// Each name here also needs a branch in EvalNode's call case; a table name without one would parse
// but then fail evaluation with "unknown function".
constexpr FuncInfo kFuncs[] = {
    {"min", -2}, {"max", -2}, {"floor", 1}, {"ceil", 1}, {"round", 1},
    {"abs", 1},  {"sqrt", 1}, {"sin", 1},   {"cos", 1},
};

// The match is exact and case-sensitive: "MAX(1, 2)" is reported as an unknown function.
const FuncInfo* FindFunc(std::string_view name) {
  for (const FuncInfo& f : kFuncs) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// PI evaluates to this value before the Env is consulted, so an Env cannot override it.
constexpr double kPi = 3.141592653589793;

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// kStray is any single byte that starts no other token, such as '^' or a newline.
enum class Tok : uint8_t { kEnd, kNum, kIdent, kOp, kStray };

struct Token {
  Tok kind = Tok::kEnd;
  size_t pos = 0;
  std::string_view text;
  // The text a message shows: for a stray byte, the character whose code is the byte value.
  std::string Shown() const {
    if (kind != Tok::kStray) return std::string(text);
    std::string out;
    base::AppendUTF8(out, static_cast<unsigned char>(text[0]));
    return out;
  }
};

// Converts a number token; the token is digits and points with an optional exponent.
Result<double> ReadNumber(std::string_view tok) {
  size_t mant_end = 0;
  int digits = 0, points = 0;
  while (mant_end < tok.size() && (IsDigit(tok[mant_end]) || tok[mant_end] == '.')) {
    if (tok[mant_end] == '.') {
      ++points;
    } else {
      ++digits;
    }
    ++mant_end;
  }
  // Catches "." (no digit) and "1.2.3" (two points) before from_chars sees them.
  if (digits == 0 || points > 1) return Fail(Errorf("bad number %q", tok));
  double v = 0;
  auto [ptr, ec] =
      std::from_chars(tok.data(), tok.data() + tok.size(), v, std::chars_format::general);
  // from_chars reports overflow and underflow alike, so the decimal exponent decides which one
  // happened. For example, "1e400" gives 0 + 400, which is an error, and "1e-400" gives 0 - 400,
  // which becomes 0.
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: decide by the decimal exponent of the first significant digit.
    int64_t exp10 = 0;
    bool found = false;
    int64_t int_digits = 0;  // digits from the first significant one up to the point
    int64_t lead_zeros = 0;  // zeros after the point before the first significant digit
    bool after_point = false;
    for (size_t i = 0; i < mant_end; ++i) {
      char c = tok[i];
      if (c == '.') {
        after_point = true;
        continue;
      }
      if (!found && c != '0') found = true;
      if (!after_point) {
        if (found) ++int_digits;
      } else if (!found) {
        ++lead_zeros;
      }
    }
    // A mantissa with no nonzero digit, such as "0.0e999999", is zero whatever its exponent.
    if (!found) return 0.0;
    // For "123.4", int_digits is 3, giving exponent 2; for "0.005", lead_zeros is 2, giving
    // exponent -3.
    exp10 = int_digits > 0 ? int_digits - 1 : -(lead_zeros + 1);
    if (mant_end < tok.size()) {
      size_t i = mant_end + 1;
      bool neg = false;
      if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) neg = tok[i++] == '-';
      int64_t e = 0;
      // Clamping at 1e9 keeps e * 10 inside int64 however many exponent digits follow.
      for (; i < tok.size(); ++i) e = std::min<int64_t>(e * 10 + (tok[i] - '0'), 1000000000);
      exp10 += neg ? -e : e;
    }
    if (exp10 < 0) return 0.0;
    return Fail(Errorf("bad number %q", tok));
  }
  // Rejects anything from_chars did not consume to the token's end.
  if (ec != std::errc() || ptr != tok.data() + tok.size()) {
    return Fail(Errorf("bad number %q", tok));
  }
  return v;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : src_(text) {}

  // Primes tok_ with the first token. On return, tok_ is the first token not consumed, which Parse
  // then requires to be the end.
  Result<int32_t> ParseAll() {
    Next();
    auto root = Expression(0);
    if (!root) return root;
    return *root;
  }
  const Token& Current() const { return tok_; }
  // Moves the nodes out, so call it once, after ParseAll.
  std::vector<Node> TakeNodes() { return std::move(nodes_); }

 private:
  void Next() {
    size_t i = pos_;
    while (i < src_.size() && (src_[i] == ' ' || src_[i] == '\t')) ++i;
    Token t;
    t.pos = i;
    if (i >= src_.size()) {
      t.kind = Tok::kEnd;
      pos_ = i;
      tok_ = t;
      return;
    }
    unsigned char c = src_[i];
    size_t j = i;
    if (IsDigit(c) || c == '.') {
      while (j < src_.size() && (IsDigit(src_[j]) || src_[j] == '.')) ++j;
      // The exponent is taken only when digits follow it: "2e" gives the number "2" and then the
      // name "e".
      if (j < src_.size() && (src_[j] == 'e' || src_[j] == 'E')) {
        size_t k = j + 1;
        if (k < src_.size() && (src_[k] == '+' || src_[k] == '-')) ++k;
        if (k < src_.size() && IsDigit(src_[k])) {
          while (k < src_.size() && IsDigit(src_[k])) ++k;
          j = k;
        }
      }
      t.kind = Tok::kNum;
    } else if (IsLetter(c) || c == '_') {
      while (j < src_.size() && (IsLetter(src_[j]) || IsDigit(src_[j]) || src_[j] == '_')) {
        ++j;
      }
      t.kind = Tok::kIdent;
    } else if (std::string_view("+-*/(),").find(static_cast<char>(c)) != std::string_view::npos) {
      j = i + 1;
      t.kind = Tok::kOp;
    } else {
      j = i + 1;
      t.kind = Tok::kStray;
    }
    t.text = src_.substr(i, j - i);
    pos_ = j;
    tok_ = t;
  }

  bool IsOp(char c) const { return tok_.kind == Tok::kOp && tok_.text[0] == c; }
  // Parentheses, commas and stray bytes are level 0, which ends the operator loop in
  // ExpressionBody.
  static int Level(const Token& t) {
    if (t.kind != Tok::kOp) return 0;
    switch (t.text[0]) {
      case '+':
      case '-':
        return 1;
      case '*':
      case '/':
        return 2;
      default:
        return 0;
    }
  }

  int32_t Add(Node n) {
    nodes_.push_back(std::move(n));
    return static_cast<int32_t>(nodes_.size() - 1);
  }

  // depth_ counts nested Expression calls (parentheses, call arguments, right operands) and is
  // decremented afterwards, so sibling subexpressions do not add up.
  Result<int32_t> Expression(int least) {
    if (depth_ >= kMaxNesting) return Fail("nesting too deep");
    ++depth_;
    auto r = ExpressionBody(least);
    --depth_;
    return r;
  }

  Result<int32_t> ExpressionBody(int least) {
    auto left = Unary();
    if (!left) return left;
    int32_t l = *left;
    // Only operators binding tighter than least are taken, which makes same-level chains
    // left-associative. For "1-2-3", the right side Expression(1) stops at the second '-', giving
    // (1-2), and the loop then adds -3. For "1+2*3", Expression(1) takes "2*3" whole.
    while (Level(tok_) > least) {
      char op = tok_.text[0];
      int level = Level(tok_);
      Next();
      auto right = Expression(level);
      if (!right) return right;
      Node n;
      n.kind = Node::Kind::kBinary;
      n.op = op;
      n.kids = {l, *right};
      l = Add(std::move(n));
    }
    return l;
  }

  Result<int32_t> Unary() {
    // Unary minus binds tighter than any binary operator: "-2*3" is (-2)*3, and "--2" gives two
    // negation nodes.
    if (IsOp('-')) {
      Next();
      auto operand = Unary();
      if (!operand) return operand;
      Node n;
      n.kind = Node::Kind::kUnary;
      n.kids = {*operand};
      return Add(std::move(n));
    }
    // Unary plus adds no node.
    if (IsOp('+')) {
      Next();
      return Unary();
    }
    return Primary();
  }

  // The byte after the current token, skipping blanks, is "(".
  bool ParenFollows() const {
    size_t i = pos_;
    while (i < src_.size() && (src_[i] == ' ' || src_[i] == '\t')) ++i;
    return i < src_.size() && src_[i] == '(';
  }

  Result<int32_t> Primary() {
    switch (tok_.kind) {
      case Tok::kEnd:
        return Fail("unexpected end of formula");
      case Tok::kNum: {
        auto v = ReadNumber(tok_.text);
        if (!v) return Fail(v.error());
        Next();
        Node n;
        n.kind = Node::Kind::kNum;
        n.num = *v;
        return Add(std::move(n));
      }
      case Tok::kIdent: {
        std::string name(tok_.text);
        const FuncInfo* fn = FindFunc(name);
        if (ParenFollows()) {
          if (fn == nullptr) {
            return Fail(Errorf(
                "unknown function %q (allowed: min max floor ceil round abs sqrt sin cos)", name));
          }
          // Consumes both the name and "(" before the first argument.
          Next();  // the name
          Next();  // "("
          Node n;
          n.kind = Node::Kind::kCall;
          n.text = name;
          for (;;) {
            auto arg = Expression(0);
            if (!arg) return arg;
            n.kids.push_back(*arg);
            if (IsOp(',')) {
              Next();
              continue;
            }
            if (IsOp(')')) {
              Next();
              break;
            }
            // Anything other than ',' or ')' after an argument ends the call with an error, for
            // example "min(1 2)".
            return Fail(Errorf("expected ')' after arguments of %s", name));
          }
          int count = static_cast<int>(n.kids.size());
          // Arity is checked only after all arguments parse: "sqrt(1, 2)" gives count 2, while
          // "min(1)" gives count 1, which is below 2.
          if ((fn->args == 1 && count != 1) || (fn->args == -2 && count < 2)) {
            return Fail(Errorf("%s: wrong number of arguments (%d)", name, count));
          }
          return Add(std::move(n));
        }
        // A table name without a following "(" is rejected rather than read as a variable, e.g.
        // "min + 1".
        if (fn != nullptr) return Fail(Errorf("function %q used without arguments", name));
        Next();
        Node n;
        n.kind = Node::Kind::kName;
        n.text = std::move(name);
        return Add(std::move(n));
      }
      default:
        break;
    }
    // Parentheses add no node; the inner index is returned as it is.
    if (IsOp('(')) {
      Next();
      auto inner = Expression(0);
      if (!inner) return inner;
      if (!IsOp(')')) return Fail("expected ')'");
      Next();
      return inner;
    }
    // Reached for a leading ')', ',', '*', '/' or a stray byte.
    return Fail(Errorf("unexpected %q at offset %d (formulas allow only arithmetic)", tok_.Shown(),
                       tok_.pos));
  }

  std::string_view src_;
  size_t pos_ = 0;
  Token tok_;
  int depth_ = 0;
  std::vector<Node> nodes_;
};

}  // namespace

Env MapEnv(const std::map<std::string, double>* values) {
  // With no map, every name lookup misses, so any name other than PI fails evaluation.
  if (values == nullptr)
    return [](std::string_view) -> std::optional<double> { return std::nullopt; };
  return MapEnv(*values);
}

Env MapEnv(const std::map<std::string, double>& m) {
  // The std::less<> comparator lets find take the string_view directly. The lambda holds its own
  // copy, so later changes to m do not reach the Env.
  std::map<std::string, double, std::less<>> values(m.begin(), m.end());
  return [values = std::move(values)](std::string_view name) -> std::optional<double> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

Result<Expr> Parse(std::string_view text) {
  // The check comes before any parsing, which also bounds the parser's and the evaluator's
  // recursion.
  if (text.size() > static_cast<size_t>(kMaxLength)) {
    return Fail(Errorf("formula too long (%d > %d bytes)", text.size(), kMaxLength));
  }
  Parser p(text);
  auto root = p.ParseAll();
  if (!root) return Fail(Errorf("formula %q: %w", text, root.error()));
  const Token& left = p.Current();
  // Catches trailing input: for "1 2", ParseAll stops after "1", leaving the number "2" at offset
  // 2.
  if (left.kind != Tok::kEnd) {
    return Fail(Errorf("formula %q: unexpected %q at offset %d", text, left.Shown(), left.pos));
  }
  Expr e;
  e.text_ = std::string(text);
  // Copies of an Expr share these nodes, which stay unchanged.
  e.nodes_ = std::make_shared<const std::vector<Node>>(p.TakeNodes());
  e.root_ = *root;
  return e;
}

Result<double> Expr::Eval(const Env& env) const {
  // Only a default-constructed Expr, never produced by Parse, has no nodes.
  if (!nodes_)
    return Fail(Errorf("formula %q: %w", text_, base::Error("unexpected end of formula")));
  auto v = EvalNode(root_, env);
  if (!v) return Fail(Errorf("formula %q: %w", text_, v.error()));
  // Catches overflow such as "1e308*10", as well as a NaN result.
  if (!std::isfinite(*v)) return Fail(Errorf("formula %q: result is not finite", text_));
  return *v;
}

// The depth of the recursion is bounded by the formula length (kMaxLength).
Result<double> Expr::EvalNode(int32_t at, const Env& env) const {
  const Node& n = (*nodes_)[static_cast<size_t>(at)];
  switch (n.kind) {
    case Node::Kind::kNum:
      return n.num;
    case Node::Kind::kName: {
      if (n.text == "PI") return kPi;
      // An empty Env is treated as knowing no names.
      if (env) {
        if (auto v = env(n.text)) return *v;
      }
      return Fail(Errorf("unknown name %q", n.text));
    }
    case Node::Kind::kUnary: {
      auto v = EvalNode(n.kids[0], env);
      if (!v) return v;
      return -*v;
    }
    case Node::Kind::kBinary: {
      auto l = EvalNode(n.kids[0], env);
      if (!l) return l;
      auto r = EvalNode(n.kids[1], env);
      if (!r) return r;
      switch (n.op) {
        case '+':
          return *l + *r;
        case '-':
          return *l - *r;
        case '*':
          return *l * *r;
        default:
          // Only an exact zero divisor is refused; a tiny one can overflow, and Eval's finite
          // check catches that.
          if (*r == 0) return Fail("division by zero");
          return *l / *r;
      }
    }
    case Node::Kind::kCall: {
      std::vector<double> args;
      args.reserve(n.kids.size());
      for (int32_t k : n.kids) {
        auto v = EvalNode(k, env);
        if (!v) return v;
        args.push_back(*v);
      }
      const std::string& f = n.text;
      if (f == "min" || f == "max") {
        // args[0] always exists, because the parser requires at least two arguments for min and
        // max.
        double acc = args[0];
        for (size_t i = 1; i < args.size(); ++i) {
          if (f == "min" ? args[i] < acc : args[i] > acc) acc = args[i];
        }
        return acc;
      }
      double x = args.empty() ? 0 : args[0];
      if (f == "abs") return std::fabs(x);
      if (f == "floor") return std::floor(x);
      if (f == "ceil") return std::ceil(x);
      if (f == "round") return std::round(x);
      if (f == "sqrt") {
        if (x < 0) return Fail("sqrt of a negative number");
        return std::sqrt(x);
      }
      if (f == "sin") return std::sin(x);
      if (f == "cos") return std::cos(x);
      return Fail(Errorf("unknown function %q", f));
    }
  }
  return Fail("unexpected end of formula");
}

// Collects every name node except PI into a set, so the list is sorted and has no duplicates:
// "max(b, a) + a" gives a, b.
std::vector<std::string> Expr::Names() const {
  std::set<std::string> names;
  if (nodes_) {
    for (const Node& n : *nodes_) {
      if (n.kind == Node::Kind::kName && n.text != "PI") names.insert(n.text);
    }
  }
  return {names.begin(), names.end()};
}

}  // namespace norv::formula
