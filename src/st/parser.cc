/*
 * Turns source text into a syntax tree of program units and type declarations: Parse copies the
 * text into the file's memory, lexes it and runs a recursive-descent Parser over the tokens. The
 * Parser first gives every identifier and operator token a one-byte keyword or operator code, then
 * reads top-level FUNCTION_BLOCK, FUNCTION, PROGRAM and TYPE blocks, statements, expressions by
 * precedence climbing, and initialisers with an explicit stack. Lists under construction sit in
 * Scratch stacks and are copied into the arena once complete, so a nested list must be taken
 * before its parent continues. Each failure records one positioned message in err_ and is passed
 * straight up by TRY, while a shared depth counter bounds native recursion and kMaxTreeDepth
 * bounds node height.
 */
#include "st/parser.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "base/format.h"
#include "st/lexer.h"

namespace norv::st {

namespace {

// ---------------------------------------------------------------------------------------------
// Keywords. Every identifier token is classified once before parsing (Token::kw), so matching a
// keyword is one byte compare. The words are the reserved words, then the refused ones (also
// reserved), then STRING, which is only recognised in type references.

// clang-format off
#define NORV_ST_RESERVED(X)                                                            \
  X(FUNCTION_BLOCK) X(END_FUNCTION_BLOCK) X(FUNCTION) X(END_FUNCTION) X(PROGRAM)       \
  X(END_PROGRAM) X(TYPE) X(END_TYPE) X(STRUCT) X(END_STRUCT) X(VAR_INPUT) X(VAR_OUTPUT) \
  X(VAR) X(VAR_TEMP) X(CONSTANT) X(END_VAR) X(IF) X(THEN) X(ELSIF) X(ELSE) X(END_IF)    \
  X(CASE) X(OF) X(END_CASE) X(FOR) X(TO) X(BY) X(DO) X(END_FOR) X(EXIT) X(RETURN)       \
  X(ARRAY) X(TRUE) X(FALSE) X(AND) X(OR) X(XOR) X(NOT) X(MOD)
// clang-format on

#define NORV_ST_UNSUPPORTED(X)                                              \
  X(WHILE, "WHILE loops are not supported (use FOR with bounded limits)")   \
  X(REPEAT, "REPEAT loops are not supported (use FOR with bounded limits)") \
  X(VAR_IN_OUT, "VAR_IN_OUT is not supported (handshakes go by value)")     \
  X(VAR_GLOBAL, "VAR_GLOBAL is not supported (no shared variables)")        \
  X(VAR_EXTERNAL, "VAR_EXTERNAL is not supported (no shared variables)")    \
  X(AT, "AT addresses are not supported")                                   \
  X(RETAIN, "RETAIN is not supported")                                      \
  X(PERSISTENT, "PERSISTENT is not supported")                              \
  X(POINTER, "pointers are not supported")                                  \
  X(REFERENCE, "REFERENCE is not supported")                                \
  X(METHOD, "methods (OOP) are not supported")                              \
  X(INTERFACE, "interfaces (OOP) are not supported")                        \
  X(EXTENDS, "inheritance (OOP) is not supported")                          \
  X(IMPLEMENTS, "interfaces (OOP) are not supported")                       \
  X(PROPERTY, "properties (OOP) are not supported")                         \
  X(JMP, "jumps are not supported")                                         \
  X(CONTINUE, "CONTINUE is not supported")                                  \
  X(REF_TO, "references are not supported")                                 \
  X(UNION, "UNION is not supported")

// Keyword codes carry the keyword's own spelling so the grammar below reads like the language.
// clang-format off
enum Kw : uint8_t {
  // Code 0 is also what every identifier that is not a keyword gets; its default KwInfo is neither
  // reserved nor refused, so Info can be asked about any identifier token.
  kNoKw = 0,
#define NORV_ST_KW(name) K_##name,
#define NORV_ST_KW2(name, msg) K_##name,
  NORV_ST_RESERVED(NORV_ST_KW)
  NORV_ST_UNSUPPORTED(NORV_ST_KW2)
#undef NORV_ST_KW
#undef NORV_ST_KW2
  K_STRING,
  // The number of codes, 0 included, and so the size of KwTable::info_.
  kKwCount,
};
// clang-format on

struct KwInfo {
  // The upper-case spelling, used for hash matching and in error messages.
  std::string_view word;
  // Every word from the two lists is reserved; only STRING is not, so STRING is still accepted
  // where a name is expected.
  bool reserved = false;
  // Empty for every word that is not in the unsupported list; CheckUnsupported, Ident and Primary
  // test this to refuse a word.
  std::string_view refused;  // the refusal message of an unsupported keyword
};

// An immutable case-insensitive table from identifier text to keyword code, built once.
class KwTable {
 public:
  // k starts at 1, right after kNoKw, and the two lists expand here in the same order as in enum
  // Kw, so each word gets exactly its K_ code; reordering one expansion without the other would
  // attach words to the wrong codes.
  KwTable() {
    size_t k = 1;
#define NORV_ST_KW(name) Add(k++, #name, true, {});
#define NORV_ST_KW2(name, msg) Add(k++, #name, true, msg);
    NORV_ST_RESERVED(NORV_ST_KW)
    NORV_ST_UNSUPPORTED(NORV_ST_KW2)
#undef NORV_ST_KW
#undef NORV_ST_KW2
    Add(K_STRING, "STRING", false, {});
  }

  // k must be below kKwCount; identifiers without a keyword index entry 0.
  const KwInfo& Info(uint8_t k) const { return info_[k]; }

  // The keyword code of an identifier, ignoring case; kNoKw for any other name.
  uint8_t Find(std::string_view s) const {
    // The 59 words are between 2 and 18 bytes long (IF up to END_FUNCTION_BLOCK), and the upper
    // bound also keeps the upper-case copy inside up.
    if (s.size() < 2 || s.size() > kMaxLen) return kNoKw;
    // Most names share no length and first letter with any keyword: reject those at once.
    unsigned first = static_cast<unsigned char>(s[0]) & ~0x20u;  // upper case of a letter
    // Example: "count" has length 5 and first letter C, and no keyword of length 5 starts with C,
    // so it is rejected here without hashing.
    if (first < 'A' || first > 'Z' || !(starts_[s.size()] & (1u << (first - 'A')))) {
      return kNoKw;
    }
    char up[kMaxLen];
    for (size_t i = 0; i < s.size(); i++) {
      char c = s[i];
      // Only ASCII a to z are raised; any other byte is kept, and since every keyword is plain
      // upper-case ASCII such a name can never match.
      up[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    std::string_view u(up, s.size());
    // Linear probing from the hash: an empty slot ends the search with kNoKw. The loop always ends
    // because only 59 of the 256 slots are filled.
    for (uint32_t h = Hash(u);; h++) {
      uint8_t k = slots_[h & (kSlots - 1)];
      if (k == kNoKw) return kNoKw;
      if (info_[k].word == u) return k;
    }
  }

 private:
  static constexpr size_t kMaxLen = 20;
  // Must stay a power of two: slots are picked with h & (kSlots - 1).
  static constexpr uint32_t kSlots = 256;

  // 32-bit FNV-1a over the bytes; Add and Find must hash the same upper-case text for a lookup to
  // reach the slot Add filled.
  static uint32_t Hash(std::string_view s) {
    uint32_t h = 2166136261u;
    for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
  }
  void Add(size_t k, std::string_view word, bool reserved, std::string_view refused) {
    info_[k] = KwInfo{word, reserved, refused};
    // Assumes word[0] is an upper-case letter, which holds for every word added; the bit is what
    // Find tests before hashing.
    starts_[word.size()] |= 1u << (word[0] - 'A');
    // Walks the same probe sequence Find will walk and takes the first free slot, so a later
    // collision chain always passes through this word.
    for (uint32_t h = Hash(word);; h++) {
      uint8_t& slot = slots_[h & (kSlots - 1)];
      if (slot == kNoKw) {
        slot = static_cast<uint8_t>(k);
        return;
      }
    }
  }

  std::array<KwInfo, kKwCount> info_{};
  std::array<uint8_t, kSlots> slots_{};
  // Bit i of entry n is set when some keyword of n bytes starts with the letter 'A' + i.
  std::array<uint32_t, kMaxLen + 1> starts_{};  // by length: the first letters of keywords
};

// A function-local static, built once on first use and shared, read-only, by every Parser.
const KwTable& Keywords() {
  static const KwTable table;
  return table;
}

// Operator codes, kept in Token::kw of operator tokens.
enum Op : uint8_t {
  kNoOp = 0,
  O_ASSIGN,
  O_ARROW,
  O_RANGE,
  O_NE,
  O_LE,
  O_GE,
  O_POW,
  O_PLUS,
  O_MINUS,
  O_STAR,
  O_SLASH,
  O_LPAREN,
  O_RPAREN,
  O_LBRACK,
  O_RBRACK,
  O_COMMA,
  O_SEMI,
  O_COLON,
  O_DOT,
  O_EQ,
  O_LT,
  O_GT,
  O_AMP,
  kOpCount,
};

// Indexed by Op, so its order must match the enum; entries O_ASSIGN to O_POW are the two-character
// operators OpCode searches, and ExpectOp prints from here.
constexpr std::string_view kOpText[kOpCount] = {
    "",  ":=", "=>", "..", "<>", "<=", ">=", "**", "+", "-", "*", "/",
    "(", ")",  "[",  "]",  ",",  ";",  ":",  ".",  "=", "<", ">", "&",
};

// The code of an operator token's text, kNoOp for text that is none of them.
uint8_t OpCode(std::string_view s) {
  if (s.size() == 1) {
    switch (s[0]) {
      case '+':
        return O_PLUS;
      case '-':
        return O_MINUS;
      case '*':
        return O_STAR;
      case '/':
        return O_SLASH;
      case '(':
        return O_LPAREN;
      case ')':
        return O_RPAREN;
      case '[':
        return O_LBRACK;
      case ']':
        return O_RBRACK;
      case ',':
        return O_COMMA;
      case ';':
        return O_SEMI;
      case ':':
        return O_COLON;
      case '.':
        return O_DOT;
      case '=':
        return O_EQ;
      case '<':
        return O_LT;
      case '>':
        return O_GT;
      case '&':
        return O_AMP;
      default:
        return kNoOp;
    }
  }
  // Single characters were settled by the switch, so only the two-character entries are compared.
  for (uint8_t k = O_ASSIGN; k <= O_POW; k++) {
    if (kOpText[k] == s) return k;
  }
  return kNoOp;
}

// A stack of list elements under construction. A list starts at a mark and is taken (copied
// into the arena) once complete; lists nested inside it are taken before it continues.
template <class T>
class Scratch {
 public:
  size_t Mark() const { return v_.size(); }
  void Push(const T& x) { v_.push_back(x); }
  size_t Size() const { return v_.size(); }
  T& At(size_t i) { return v_[i]; }
  // Example: with mark 3 and five entries, entries 3 and 4 become the list and the stack shrinks
  // back to 3, leaving an enclosing list's entries 0 to 2 untouched.
  List<T> Take(size_t mark, Arena& arena) {
    List<T> out = arena.Copy(std::span<const T>(v_.data() + mark, v_.size() - mark));
    v_.resize(mark);
    return out;
  }

 private:
  std::vector<T> v_;
};

// Shared nesting depth of statements and expressions, lowered again however a level ends.
class DepthGuard {
 public:
  // The destructor lowers the count again on every return path, TRY failures included, so the
  // counter always equals the number of active guarded levels.
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int& depth_;
};

// Limits on depth_: statements are refused past 64 active levels, expression parsing past 128, and
// both count the same levels, so an expression inside nested statements has fewer left.
constexpr int kMaxStmtDepth = 64;
constexpr int kMaxExprDepth = 128;
// How many tokens CaseLabelAhead looks at for the ':' that ends a label list.
constexpr int kCaseLookahead = 64;

// Every grammar routine returns false or null after recording the error in err_; TRY passes
// such a failure up. Fail gives a value that converts to both.
struct Failed {
  // Lets a grammar routine write return Fail(...) whether it returns bool or a node pointer.
  operator bool() const { return false; }  // NOLINT: converts on return
  template <class T>
  operator T*() const {  // NOLINT
    return nullptr;
  }
};
// return {} yields false in a bool routine and nullptr in a pointer routine, matching what Failed
// converts to.
#define TRY(x)           \
  do {                   \
    if (!(x)) return {}; \
  } while (0)

class Parser {
 public:
  // Writes a code into kw of each identifier and operator token so grammar tests compare one byte;
  // keyword lookup thus happens once per token, not once per test.
  Parser(File& file, std::vector<Token>& toks)
      : file_(file), arena_(file.Mem()), toks_(toks), kws_(Keywords()) {
    for (Token& t : toks_) {
      if (t.kind == tokIdent) {
        t.kw = kws_.Find(t.Text());
      } else if (t.kind == tokOp) {
        t.kw = OpCode(t.Text());
      }
    }
  }

  // Top level: program units and TYPE blocks in any order until end of file; types are collected
  // by TypeBlock into types_ alongside.
  bool Run() {
    size_t pous = pous_.Mark(), types = types_.Mark();
    for (;;) {
      const Token& t = Cur();
      if (t.kind == tokEOF) break;
      POUKind kind;
      Kw end;
      if (Kwd(K_FUNCTION_BLOCK)) {
        kind = POUFunctionBlock;
        end = K_END_FUNCTION_BLOCK;
      } else if (Kwd(K_FUNCTION)) {
        kind = POUFunction;
        end = K_END_FUNCTION;
      } else if (Kwd(K_PROGRAM)) {
        kind = POUProgram;
        end = K_END_PROGRAM;
      } else if (Kwd(K_TYPE)) {
        TRY(TypeBlock());
        continue;
      } else {
        return Fail(t, base::Sprintf("expected FUNCTION_BLOCK, FUNCTION, PROGRAM or TYPE, got %q",
                                     t.Text()));
      }
      // t is still the FUNCTION_BLOCK, FUNCTION or PROGRAM token, since Kwd only moved the index,
      // so the unit is positioned at its keyword.
      const POUDecl* p = POU(t, kind, end);
      TRY(p);
      pous_.Push(p);
    }
    file_.POUs = pous_.Take(pous, arena_);
    file_.Types = types_.Take(types, arena_);
    return true;
  }

  base::Error& Err() { return err_; }

 private:
  // --- Token movement and matching -----------------------------------------------------------

  const Token& Cur() const { return toks_[i_]; }
  // Clamped to the last token, so looking past the end repeats it instead of reading outside the
  // vector.
  const Token& Peek(size_t n) const { return toks_[std::min(i_ + n, toks_.size() - 1)]; }
  // Never moves past the last token; at the end Cur keeps returning it, which is how loops meet
  // tokEOF and stop.
  void Adv() {
    if (i_ + 1 < toks_.size()) i_++;
  }

  static bool IsKw(const Token& t, Kw k) { return t.kind == tokIdent && t.kw == k; }
  static bool IsOp(const Token& t, Op o) { return t.kind == tokOp && t.kw == o; }
  bool AtKw(Kw k) const { return IsKw(Cur(), k); }
  bool AtOp(Op o) const { return IsOp(Cur(), o); }

  // Kwd and OpTok consume only on a match and are used for optional words; ExpectKw and ExpectOp
  // turn a mismatch into an error naming what was found.
  bool Kwd(Kw k) {
    if (!AtKw(k)) return false;
    Adv();
    return true;
  }
  bool ExpectKw(Kw k) {
    if (Kwd(k)) return true;
    return Fail(Cur(), base::Sprintf("expected %s, got %q", kws_.Info(k).word, Cur().Text()));
  }
  bool OpTok(Op o) {
    if (!AtOp(o)) return false;
    Adv();
    return true;
  }
  bool ExpectOp(Op o) {
    if (OpTok(o)) return true;
    return Fail(Cur(), base::Sprintf("expected %q, got %q", kOpText[o], Cur().Text()));
  }

  NodePos At(const Token& t) const { return NodePos{&file_.Handle(), t.line, t.col}; }

  Failed Fail(const Token& t, std::string_view msg) { return FailAt(At(t), msg); }
  Failed FailAt(const NodePos& p, std::string_view msg) {
    // Every message starts with "file:line:col: ", so a failure is always positioned in the named
    // file.
    err_ = base::Error(base::Sprintf("%s:%d:%d: %s", file_.Name, p.Line, p.Col, msg));
    return {};
  }

  // Arena allocation with the node's position taken from the given token, usually the one that
  // starts the construct.
  template <class T>
  T* New(const Token& at) {
    T* n = arena_.New<T>();
    n->Pos = At(at);
    return n;
  }

  // Refuses an unsupported keyword at the current token.
  bool CheckUnsupported() {
    const Token& t = Cur();
    // Refuses words like WHILE or VAR_IN_OUT with their own message instead of a generic syntax
    // error.
    if (t.kind == tokIdent && !kws_.Info(t.kw).refused.empty()) {
      return Fail(t, kws_.Info(t.kw).refused);
    }
    return true;
  }

  // A name: not a refused word, not a reserved word.
  bool Ident(std::string_view* name) {
    const Token& t = Cur();
    // Order matters: a refused word reports its refusal message before the reserved-word check,
    // which would also catch it.
    if (t.kind != tokIdent) return Fail(t, base::Sprintf("expected a name, got %q", t.Text()));
    const KwInfo& info = kws_.Info(t.kw);
    if (!info.refused.empty()) return Fail(t, info.refused);
    if (info.reserved) return Fail(t, base::Sprintf("expected a name, got keyword %s", info.word));
    *name = t.Text();
    Adv();
    return true;
  }

  // An optional "-", then a plain decimal integer token that fits in 64 bits.
  bool IntLit(int64_t* out) {
    // The minus is a separate token, so "-5" is read as minus then 5; a minus not followed by an
    // integer token is an error at the following token.
    bool neg = OpTok(O_MINUS);
    const Token& t = Cur();
    if (t.kind != tokInt) {
      return Fail(t, base::Sprintf("expected an integer literal, got %q", t.Text()));
    }
    uint64_t v = 0;
    bool ok = true;
    for (char c : t.Text()) {
      // Underscores are digit separators: "1_000" gives 1000.
      if (c == '_') continue;
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      uint64_t d = static_cast<uint64_t>(c - '0');
      // Ensures v * 10 + d does not pass INT64_MAX: for "9223372036854775808" the last digit 8
      // fails since v = 922337203685477580 is above (INT64_MAX - 8) / 10.
      if (v > (static_cast<uint64_t>(INT64_MAX) - d) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + d;
    }
    if (!ok) return Fail(t, base::Sprintf("bad integer %q", t.Text()));
    Adv();
    *out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
  }

  // --- Program units and declarations -------------------------------------------------------

  const POUDecl* POU(const Token& kw_tok, POUKind kind, Kw end) {
    // Sections repeat in any order until a word that starts no section; the body follows up to the
    // end word.
    POUDecl* p = arena_.New<POUDecl>();
    p->Kind = kind;
    p->Pos = At(kw_tok);
    TRY(Ident(&p->Name));
    if (kind == POUFunction) {
      TRY(ExpectOp(O_COLON));
      TRY(p->Ret = TypeRefer());
    }
    TRY(CheckUnsupported());
    size_t blocks = blocks_.Mark();
    for (;;) {
      TRY(CheckUnsupported());
      Section sec;
      if (Kwd(K_VAR_INPUT)) {
        sec = SectionInput;
      } else if (Kwd(K_VAR_OUTPUT)) {
        sec = SectionOutput;
      } else if (Kwd(K_VAR_TEMP)) {
        sec = SectionTemp;
      } else if (Kwd(K_VAR)) {
        // CONSTANT directly after VAR is the only way to get a constant section.
        sec = Kwd(K_CONSTANT) ? SectionConstant : SectionVar;
      } else {
        break;
      }
      // CONSTANT after any other section word, or a second CONSTANT, is refused here.
      if (AtKw(K_CONSTANT)) return Fail(Cur(), "CONSTANT is only supported on VAR (VAR CONSTANT)");
      TRY(CheckUnsupported());
      VarBlock* b = arena_.New<VarBlock>();
      b->Section = sec;
      size_t decls = decls_.Mark();
      // An empty VAR ... END_VAR gives a block with no declarations.
      while (!Kwd(K_END_VAR)) {
        const VarDecl* d = Decl();
        TRY(d);
        decls_.Push(d);
      }
      b->Decls = decls_.Take(decls, arena_);
      blocks_.Push(b);
    }
    p->Blocks = blocks_.Take(blocks, arena_);
    // Stmts stops at any ending word, so a stray END_IF or END_FOR in the body reaches
    // ExpectKw(end) and is reported there.
    TRY(Stmts(end, &p->Body));
    TRY(ExpectKw(end));
    return p;
  }

  // Several names may share one type and initial value: a, b : INT := 0;
  const VarDecl* Decl() {
    TRY(CheckUnsupported());
    VarDecl* d = arena_.New<VarDecl>();
    d->Pos = At(Cur());
    size_t names = names_.Mark();
    do {
      std::string_view n;
      TRY(Ident(&n));
      names_.Push(n);
    } while (OpTok(O_COMMA));
    d->Names = names_.Take(names, arena_);
    // Caught here for a clearer message, before ':' would be expected.
    if (AtKw(K_AT)) return Fail(Cur(), "AT addresses are not supported");
    TRY(ExpectOp(O_COLON));
    TRY(d->Type = TypeRefer());
    if (OpTok(O_ASSIGN)) TRY(d->Init = InitValue());
    TRY(ExpectOp(O_SEMI));
    return d;
  }

  // Wraps IntLit so the error, already recorded in err_, gets a hint appended; the bounds are
  // literals, not expressions.
  bool Bound(int64_t* v) {
    if (IntLit(v)) return true;
    err_ = base::Error(err_.Message() + " (array bounds must be integer literals)");
    return false;
  }

  // A type reference. ARRAY ... OF chains are read in a loop and built inside out.
  const TypeRef* TypeRefer() {
    // mark makes the routine use only the entries it pushes on arrays_.
    size_t mark = arrays_.size();
    for (;;) {
      TRY(CheckUnsupported());
      const Token& t = Cur();
      if (!IsKw(t, K_ARRAY)) break;
      // The element types below this ARRAY make the chain at least one level higher.
      if (arrays_.size() - mark + 2 > static_cast<size_t>(kMaxTreeDepth)) {
        return Fail(t, "type nested too deeply");
      }
      Adv();
      ArrayLevel l{At(t), 0, 0};
      TRY(ExpectOp(O_LBRACK));
      TRY(Bound(&l.lo));
      TRY(ExpectOp(O_RANGE));
      TRY(Bound(&l.hi));
      if (AtOp(O_COMMA)) return Fail(Cur(), "multi-dimensional arrays are not supported");
      TRY(ExpectOp(O_RBRACK));
      TRY(ExpectKw(K_OF));
      arrays_.push_back(l);
    }
    const Token& t = Cur();
    if (t.kind != tokIdent) {
      return Fail(t, base::Sprintf("expected a type, got %q", t.Text()));
    }
    TypeRef* r = arena_.New<TypeRef>();
    r->Name = t.Text();
    r->Pos = At(t);
    Adv();
    // STRING alone has length 80; STRING[n] reads n with IntLit and sets HasStrLen.
    if (IsKw(t, K_STRING)) {
      r->StrLen = 80;
      if (OpTok(O_LBRACK)) {
        TRY(IntLit(&r->StrLen));
        r->HasStrLen = true;
        TRY(ExpectOp(O_RBRACK));
      }
    }
    // Built from the last ARRAY read outwards: ARRAY[1..2] OF ARRAY[0..9] OF INT gives the [0..9]
    // level over INT first, then the [1..2] level over that, each one deeper than its element.
    for (size_t j = arrays_.size(); j > mark; j--) {
      const ArrayLevel& l = arrays_[j - 1];
      TypeRef* a = arena_.New<TypeRef>();
      a->IsArray = true;
      a->Lo = l.lo;
      a->Hi = l.hi;
      a->Of = r;
      a->Depth = r->Depth + 1;
      a->Pos = l.pos;
      r = a;
    }
    arrays_.resize(mark);
    return r;
  }

  // An initial value after ":=". Nested array and structure initialisers are read with an
  // explicit stack, so their nesting costs no native stack.
  const st::Init* InitValue() {
    // frames_ holds the open initialisers; base makes a call see only frames it pushed.
    size_t base = frames_.size();
    for (;;) {
      // Read the start of one value: open an initialiser or read an expression.
      const st::Init* value = nullptr;
      const Token& t = Cur();
      // '[' opens an array, '(' opens a structure only when followed by a name and ':='; any other
      // '(' is left to Expression as parentheses.
      if (IsOp(t, O_LBRACK) ||
          (IsOp(t, O_LPAREN) && Peek(1).kind == tokIdent && IsOp(Peek(2), O_ASSIGN))) {
        // Counts the open frames plus this one, and reserves a level for the value inside.
        if (frames_.size() - base + 1 >= static_cast<size_t>(kMaxTreeDepth)) {
          return Fail(t, "initialiser nested too deeply");
        }
        Frame f;
        f.is_array = IsOp(t, O_LBRACK);
        f.pos = At(t);
        f.mark = f.is_array ? elems_.Mark() : fields_.Mark();
        frames_.push_back(f);
        Adv();
        // The frame was pushed as a copy, so BeginElem and BeginField work on frames_.back().
        TRY(f.is_array ? BeginElem() : BeginField());
        continue;
      }
      const Expr* x = Expression();
      TRY(x);
      ExprInit* e = arena_.New<ExprInit>();
      e->X = x;
      e->Depth = x->Depth + 1;
      if (e->Depth > kMaxTreeDepth) return FailAt(x->Pos, "initialiser nested too deeply");
      value = e;
      // Hand the finished value to the enclosing initialisers, closing those that end here.
      for (;;) {
        // No enclosing initialiser: the finished value is the whole initial value.
        if (frames_.size() == base) return value;
        Frame& f = frames_.back();
        // Tracks the tallest finished child so the closed initialiser's height is its tallest
        // child plus one.
        f.max_depth = std::max(f.max_depth, value->Depth);
        if (f.is_array) {
          // Inside n( ... ) the value must be followed by ')' before the list goes on.
          if (f.repeat) TRY(ExpectOp(O_RPAREN));
          elems_.Push(ArrayElem{f.count, value});
          // After a comma the next element's start is read and the outer loop resumes reading a
          // value for the same frame; otherwise this frame closes and its result is handed one
          // level up.
          if (OpTok(O_COMMA)) {
            TRY(BeginElem());
            break;
          }
          TRY(ExpectOp(O_RBRACK));
          ArrayInit* a = arena_.New<ArrayInit>();
          a->Elems = elems_.Take(f.mark, arena_);
          a->Pos = f.pos;
          a->Depth = f.max_depth + 1;
          value = a;
        } else {
          // The last field on fields_ belongs to this frame: fields of nested structures were
          // taken off before their value arrived here.
          FieldInit& fi = fields_.At(fields_.Size() - 1);
          fi.Init = value;
          if (OpTok(O_COMMA)) {
            TRY(BeginField());
            break;
          }
          TRY(ExpectOp(O_RPAREN));
          StructInit* s = arena_.New<StructInit>();
          s->Fields = fields_.Take(f.mark, arena_);
          s->Pos = f.pos;
          s->Depth = f.max_depth + 1;
          value = s;
        }
        // pos is copied before pop_back, which invalidates f.
        NodePos pos = f.pos;
        frames_.pop_back();
        if (value->Depth > kMaxTreeDepth) return FailAt(pos, "initialiser nested too deeply");
      }
    }
  }

  // The start of an array element: a repeat group n( or a plain value.
  bool BeginElem() {
    // Example: [2(0), 5] gives elements {2, 0} and {1, 5}: an integer followed by '(' starts a
    // repeat group, and a plain element counts once.
    Frame& f = frames_.back();
    f.count = 1;
    f.repeat = false;
    if (Cur().kind == tokInt && IsOp(Peek(1), O_LPAREN)) {
      TRY(IntLit(&f.count));
      Adv();  // the "("
      f.repeat = true;
    }
    return true;
  }

  // The start of a structure entry: name :=.
  bool BeginField() {
    // Pushed on fields_ now, with its Init filled in when the value is finished.
    FieldInit fi;
    fi.Pos = At(Cur());
    TRY(Ident(&fi.Name));
    TRY(ExpectOp(O_ASSIGN));
    fields_.Push(fi);
    return true;
  }

  // Each declaration is a STRUCT with member declarations or an enumeration in parentheses; the
  // trailing ';' is optional.
  bool TypeBlock() {
    while (!Kwd(K_END_TYPE)) {
      TypeDecl* d = arena_.New<TypeDecl>();
      d->Pos = At(Cur());
      TRY(Ident(&d->Name));
      TRY(ExpectOp(O_COLON));
      if (Kwd(K_STRUCT)) {
        size_t decls = decls_.Mark();
        while (!Kwd(K_END_STRUCT)) {
          const VarDecl* m = Decl();
          TRY(m);
          decls_.Push(m);
        }
        d->Members = decls_.Take(decls, arena_);
      } else if (OpTok(O_LPAREN)) {
        d->IsEnum = true;
        size_t vals = enums_.Mark();
        do {
          EnumValue v;
          v.Pos = At(Cur());
          TRY(Ident(&v.Name));
          if (OpTok(O_ASSIGN)) {
            TRY(IntLit(&v.Value));
            v.HasValue = true;
          }
          enums_.Push(v);
        } while (OpTok(O_COMMA));
        TRY(ExpectOp(O_RPAREN));
        // A ':=' after the closing parenthesis is refused explicitly instead of failing as an
        // unexpected token.
        if (AtOp(O_ASSIGN)) {
          return Fail(
              Cur(), "enum default values are not supported (the first enumerator is the default)");
        }
        d->Enum = enums_.Take(vals, arena_);
      } else {
        return Fail(Cur(),
                    base::Sprintf("expected STRUCT or an enumeration '(' after %s :", d->Name));
      }
      OpTok(O_SEMI);
      types_.Push(d);
    }
    return true;
  }

  // --- Statements ---------------------------------------------------------------------------

  static bool IsEnder(uint8_t k) {
    // The words that end a statement list; Stmts stops at any of them and leaves the check for the
    // right one to its caller.
    switch (k) {
      case K_END_IF:
      case K_ELSIF:
      case K_ELSE:
      case K_END_CASE:
      case K_END_FOR:
      case K_END_FUNCTION_BLOCK:
      case K_END_FUNCTION:
      case K_END_PROGRAM:
        return true;
      default:
        return false;
    }
  }

  // A statement list up to (not over) an ending word; term kNoKw is the body of a CASE branch,
  // which also ends where the next branch's labels begin.
  bool Stmts(Kw term, StmtList* out) {
    // Empty statements (lone ';') are skipped and add nothing to the list.
    size_t mark = stmts_.Mark();
    for (;;) {
      const Token& t = Cur();
      if (t.kind == tokEOF) {
        return Fail(
            t, base::Sprintf("unexpected end of file, expected %s",
                             term == kNoKw ? std::string_view("<case>") : kws_.Info(term).word));
      }
      if (t.kind == tokIdent && IsEnder(t.kw)) break;
      // Only for CASE branch bodies: the next branch begins where a label list followed by ':' is
      // ahead.
      if (term == kNoKw && CaseLabelAhead()) break;
      if (IsOp(t, O_SEMI)) {
        Adv();
        continue;
      }
      const Stmt* s = Statement();
      TRY(s);
      stmts_.Push(s);
    }
    *out = stmts_.Take(mark, arena_);
    return true;
  }

  // Example: "1, 3..5:" is an integer, comma, integer, range, integer, then ':' at the fifth
  // token, so a label; "x := 1;" stops at ':=' (not ':') and is a statement. Labels longer than
  // the window are not seen.
  bool CaseLabelAhead() const {
    for (size_t k = 0; k < static_cast<size_t>(kCaseLookahead); k++) {
      if (i_ + k >= toks_.size()) return false;
      const Token& t = toks_[i_ + k];
      switch (t.kind) {
        case tokOp:
          // A ':' at the first token is no label: there must be at least one label token before
          // it.
          if (t.kw == O_COLON) return k > 0;
          if (t.kw == O_COMMA || t.kw == O_RANGE || t.kw == O_MINUS || t.kw == O_DOT) continue;
          return false;
        case tokIdent:
          if (kws_.Info(t.kw).reserved) return false;
          continue;
        case tokInt:
        case tokTyped:
          continue;
        default:
          return false;
      }
    }
    return false;
  }

  const Stmt* Statement() {
    TRY(CheckUnsupported());
    // The same counter Binary raises, so expressions inside count toward the statement limit and
    // enclosing statements toward the expression limit.
    DepthGuard guard(depth_);
    const Token& t = Cur();
    if (depth_ > kMaxStmtDepth) return Fail(t, "statements nested too deeply");
    if (Kwd(K_IF)) return IfStatement(t);
    if (Kwd(K_CASE)) return CaseStatement(t);
    if (Kwd(K_FOR)) return ForStatement(t);
    if (Kwd(K_EXIT)) {
      Stmt* s = New<ExitStmt>(t);
      TRY(ExpectOp(O_SEMI));
      return s;
    }
    if (Kwd(K_RETURN)) {
      Stmt* s = New<ReturnStmt>(t);
      TRY(ExpectOp(O_SEMI));
      return s;
    }
    // The target is read by Postfix, so it is a name with members, indexes or calls; prefix and
    // binary operators cannot appear before ':='.
    const Expr* x = Postfix();
    TRY(x);
    // A bare call is a statement; a call followed by ':=' is refused at ExpectOp.
    if (const CallExpr* c = x->As<CallExpr>()) {
      CallStmt* s = New<CallStmt>(t);
      s->Call = c;
      TRY(ExpectOp(O_SEMI));
      return s;
    }
    if (OpTok(O_ASSIGN)) {
      AssignStmt* s = New<AssignStmt>(t);
      s->LHS = x;
      TRY(s->RHS = Expression());
      TRY(ExpectOp(O_SEMI));
      return s;
    }
    return Fail(Cur(), base::Sprintf("expected ':=' or a call, got %q", Cur().Text()));
  }

  const Stmt* IfStatement(const Token& at) {
    IfStmt* s = New<IfStmt>(at);
    // Conditions and bodies are pushed in pairs, so Conds and Blocks have the same length, one
    // body per IF or ELSIF.
    size_t conds = conds_.Mark(), blocks = blocks_list_.Mark();
    do {
      const Expr* c = Expression();
      TRY(c);
      conds_.Push(c);
      TRY(ExpectKw(K_THEN));
      StmtList body;
      TRY(Stmts(K_END_IF, &body));
      blocks_list_.Push(body);
    } while (Kwd(K_ELSIF));
    s->Conds = conds_.Take(conds, arena_);
    s->Blocks = blocks_list_.Take(blocks, arena_);
    // Stmts with END_IF also stops at ELSIF and ELSE, which the loop and this test take.
    if (Kwd(K_ELSE)) TRY(Stmts(K_END_IF, &s->Else));
    TRY(ExpectKw(K_END_IF));
    // A ';' after END_IF, END_CASE or END_FOR is optional; otherwise Stmts would skip it as an
    // empty statement.
    OpTok(O_SEMI);
    return s;
  }

  const Stmt* CaseStatement(const Token& at) {
    CaseStmt* s = New<CaseStmt>(at);
    TRY(s->Sel = Expression());
    TRY(ExpectKw(K_OF));
    size_t branches = branches_.Mark();
    while (!AtKw(K_ELSE) && !AtKw(K_END_CASE)) {
      CaseBranch b;
      size_t labels = labels_.Mark();
      do {
        CaseLabel l;
        // Labels are single operands with their prefix operators, not full expressions, so '..',
        // ',' and ':' end them.
        TRY(l.Lo = Unary());
        if (OpTok(O_RANGE)) {
          TRY(l.Hi = Unary());
          l.IsRange = true;
        }
        labels_.Push(l);
      } while (OpTok(O_COMMA));
      TRY(ExpectOp(O_COLON));
      b.Labels = labels_.Take(labels, arena_);
      // Labels were taken before the body, so a nested CASE inside it works on an empty stretch of
      // labels_ and branches_.
      TRY(Stmts(kNoKw, &b.Body));
      branches_.Push(b);
    }
    s->Branches = branches_.Take(branches, arena_);
    if (Kwd(K_ELSE)) TRY(Stmts(K_END_CASE, &s->Else));
    TRY(ExpectKw(K_END_CASE));
    OpTok(O_SEMI);
    return s;
  }

  const Stmt* ForStatement(const Token& at) {
    ForStmt* s = New<ForStmt>(at);
    s->VarPos = At(Cur());
    // The loop variable is a plain name; BY is optional and From, To and By are full expressions.
    TRY(Ident(&s->Var));
    TRY(ExpectOp(O_ASSIGN));
    TRY(s->From = Expression());
    TRY(ExpectKw(K_TO));
    TRY(s->To = Expression());
    if (Kwd(K_BY)) TRY(s->By = Expression());
    TRY(ExpectKw(K_DO));
    TRY(Stmts(K_END_FOR, &s->Body));
    TRY(ExpectKw(K_END_FOR));
    OpTok(O_SEMI);
    return s;
  }

  // --- Expressions --------------------------------------------------------------------------

  // The binary operator at t: its precedence (0 for none) and stored form.
  int BinPrec(const Token& t, std::string_view* op) const {
    // Precedence from loosest to tightest: OR 1, XOR 2, AND and & 3, = and <> 4, ordering
    // comparisons 5, + and - 6, *, / and MOD 7, ** 8 (refused by Binary).
    if (t.kind == tokOp) {
      switch (t.kw) {
        case O_EQ:
          *op = "=";
          return 4;
        case O_NE:
          *op = "<>";
          return 4;
        case O_LT:
          *op = "<";
          return 5;
        case O_GT:
          *op = ">";
          return 5;
        case O_LE:
          *op = "<=";
          return 5;
        case O_GE:
          *op = ">=";
          return 5;
        case O_PLUS:
          *op = "+";
          return 6;
        case O_MINUS:
          *op = "-";
          return 6;
        case O_STAR:
          *op = "*";
          return 7;
        case O_SLASH:
          *op = "/";
          return 7;
        // '&' is stored as "AND", so later stages see one spelling.
        case O_AMP:
          *op = "AND";
          return 3;
        case O_POW:
          *op = "**";
          return 8;
        default:
          return 0;
      }
    }
    if (t.kind == tokIdent) {
      switch (t.kw) {
        case K_OR:
          *op = "OR";
          return 1;
        case K_XOR:
          *op = "XOR";
          return 2;
        case K_AND:
          *op = "AND";
          return 3;
        case K_MOD:
          *op = "MOD";
          return 7;
        default:
          return 0;
      }
    }
    return 0;
  }

  // Fails when a node built from its children is higher than the tree may be.
  bool Capped(Expr* e) {
    // kMaxTreeDepth bounds the height of every node, which recursive walkers of the tree rely on.
    if (e->Depth <= kMaxTreeDepth) return true;
    return FailAt(e->Pos, "expression nested too deeply");
  }

  const Expr* Expression() { return Binary(0); }

  // Precedence climbing: operators tighter than level are consumed here; the right side is read
  // with its own precedence as level, so equal precedence binds left. Example: a - b - c reads b
  // alone as the right side, builds a - b, then loops to build (a - b) - c; in a + b * c the right
  // side Binary(6) takes b * c.
  const Expr* Binary(int level) {
    DepthGuard guard(depth_);
    // Each Binary level costs native stack, including those reached through parentheses.
    if (depth_ > kMaxExprDepth) return Fail(Cur(), "expression nested too deeply");
    const Expr* left = Unary();
    TRY(left);
    for (;;) {
      std::string_view op;
      int prec = BinPrec(Cur(), &op);
      if (prec <= level) return left;
      const Token& at = Cur();
      Adv();
      // The '**' has already been consumed, so the error is positioned at the token after it.
      if (prec == 8) return Fail(Cur(), "'**' is not supported");
      const Expr* right = Binary(prec);
      TRY(right);
      BinaryExpr* b = New<BinaryExpr>(at);
      b->Op = op;
      b->L = left;
      b->R = right;
      b->Depth = std::max(left->Depth, right->Depth) + 1;
      TRY(Capped(b));
      left = b;
    }
  }

  // Prefix operators, collected in a loop and applied inside out.
  const Expr* Unary() {
    // Prefix operators are kept as token indices on prefix_ instead of recursing, so a long run
    // like - - - x costs no native stack, only tree height.
    size_t mark = prefix_.size();
    for (;;) {
      const Token& t = Cur();
      if (IsOp(t, O_MINUS) || IsKw(t, K_NOT)) {
        prefix_.push_back(i_);
      } else if (!IsOp(t, O_PLUS)) {
        break;
      }
      Adv();
    }
    const Expr* x = Postfix();
    TRY(x);
    // Applied from the last prefix read outwards: NOT -x becomes NOT(-(x)).
    for (size_t j = prefix_.size(); j > mark; j--) {
      const Token& t = toks_[prefix_[j - 1]];
      UnaryExpr* u = New<UnaryExpr>(t);
      // Only two prefix kinds are collected, so an operator token is always '-'.
      u->Op = t.kind == tokOp ? std::string_view("-") : std::string_view("NOT");
      u->X = x;
      u->Depth = x->Depth + 1;
      TRY(Capped(u));
      x = u;
    }
    // Drops this call's entries; entries below mark belong to an enclosing Unary whose operand
    // contains this one.
    prefix_.resize(mark);
    return x;
  }

  // Member access, indexing and calls bind tighter than any prefix or binary operator and chain
  // left to right: a.b[i](x).
  const Expr* Postfix() {
    const Expr* x = Primary();
    TRY(x);
    for (;;) {
      const Token& t = Cur();
      if (IsOp(t, O_DOT)) {
        Adv();
        MemberExpr* m = New<MemberExpr>(t);
        m->X = x;
        TRY(Ident(&m->Name));
        m->Depth = x->Depth + 1;
        TRY(Capped(m));
        x = m;
      } else if (IsOp(t, O_LBRACK)) {
        Adv();
        IndexExpr* ix = New<IndexExpr>(t);
        ix->X = x;
        TRY(ix->Index = Expression());
        if (AtOp(O_COMMA)) return Fail(Cur(), "multi-dimensional indexing is not supported");
        TRY(ExpectOp(O_RBRACK));
        ix->Depth = std::max(x->Depth, ix->Index->Depth) + 1;
        TRY(Capped(ix));
        x = ix;
      } else if (IsOp(t, O_LPAREN)) {
        Adv();
        CallExpr* c = New<CallExpr>(t);
        c->Fn = x;
        // A call's height counts its callee and every argument, the tallest plus one.
        int32_t depth = x->Depth;
        if (!OpTok(O_RPAREN)) {
          size_t mark = args_.Mark();
          do {
            const Token& a = Cur();
            Arg arg;
            arg.Pos = At(a);
            // name := value is a named argument; a name followed by '=>' is refused, and anything
            // else is a positional expression.
            if (a.kind == tokIdent && IsOp(Peek(1), O_ASSIGN)) {
              arg.Name = a.Text();
              Adv();
              Adv();
            } else if (a.kind == tokIdent && IsOp(Peek(1), O_ARROW)) {
              return Fail(a,
                          "output assignment '=>' is not supported (read outputs as "
                          "instance.member)");
            }
            TRY(arg.X = Expression());
            depth = std::max(depth, arg.X->Depth);
            args_.Push(arg);
          } while (OpTok(O_COMMA));
          TRY(ExpectOp(O_RPAREN));
          c->Args = args_.Take(mark, arena_);
        }
        // f() takes no Args list and is one level above its callee.
        c->Depth = depth + 1;
        TRY(Capped(c));
        x = c;
      } else {
        return x;
      }
    }
  }

  const Expr* Primary() {
    const Token& t = Cur();
    switch (t.kind) {
      case tokIdent: {
        // TRUE and FALSE are reserved, so they are matched before the reserved-word refusal.
        if (IsKw(t, K_TRUE) || IsKw(t, K_FALSE)) {
          Literal* l = New<Literal>(t);
          l->Kind = LitBool;
          l->Text = IsKw(t, K_TRUE) ? "TRUE" : "FALSE";
          Adv();
          return l;
        }
        const KwInfo& info = kws_.Info(t.kw);
        if (!info.refused.empty()) return Fail(t, info.refused);
        if (info.reserved) {
          return Fail(t, base::Sprintf("unexpected keyword %s in expression", info.word));
        }
        st::Ident* id = New<st::Ident>(t);
        id->Name = t.Text();
        Adv();
        return id;
      }
      case tokInt:
      case tokReal:
      case tokString:
      case tokTyped: {
        Literal* l = New<Literal>(t);
        l->Kind = t.kind == tokInt      ? LitInt
                  : t.kind == tokReal   ? LitReal
                  : t.kind == tokString ? LitString
                                        : LitTyped;
        // A typed literal keeps the token's Text as Prefix and Val as Text.
        if (t.kind == tokTyped) {
          l->Prefix = t.Text();
          l->Text = t.Val();
        } else {
          l->Text = t.Text();
        }
        Adv();
        return l;
      }
      case tokOp:
        // Parentheses build no node: the inner expression is returned as it is, so they add no
        // tree height.
        if (t.kw == O_LPAREN) {
          Adv();
          const Expr* x = Expression();
          TRY(x);
          TRY(ExpectOp(O_RPAREN));
          return x;
        }
        break;
      default:
        break;
    }
    return Fail(t, base::Sprintf("unexpected %q in expression", t.Text()));
  }

  // One open initialiser of InitValue.
  struct Frame {
    bool is_array = false;
    bool repeat = false;  // inside n( ... ) of an array element
    // The repeat count of the element being read, 1 for a plain element.
    int64_t count = 1;
    // The tallest finished child so far; the initialiser's Depth is this plus one.
    int32_t max_depth = 0;
    // Where this initialiser's entries start on elems_ or fields_.
    size_t mark = 0;
    NodePos pos;
  };
  // One ARRAY [lo..hi] level of a type being read, kept until the element type is known.
  struct ArrayLevel {
    NodePos pos;
    int64_t lo, hi;
  };

  File& file_;
  Arena& arena_;
  std::vector<Token>& toks_;
  const KwTable& kws_;
  // Index of the current token; Adv keeps it on the last token at most.
  size_t i_ = 0;
  // Active Statement and Binary levels, raised and lowered only through DepthGuard.
  int depth_ = 0;
  // The message of the first failure; a failure is passed straight up, and Bound only appends to
  // it.
  base::Error err_;

  // One stack per element type, each shared by every nesting level through marks.
  Scratch<const POUDecl*> pous_;
  Scratch<const TypeDecl*> types_;
  Scratch<const VarBlock*> blocks_;
  Scratch<const VarDecl*> decls_;
  Scratch<std::string_view> names_;
  Scratch<EnumValue> enums_;
  Scratch<ArrayElem> elems_;
  Scratch<FieldInit> fields_;
  Scratch<const Stmt*> stmts_;
  Scratch<const Expr*> conds_;
  // The statement bodies of IF and ELSIF, parallel to conds_.
  Scratch<StmtList> blocks_list_;
  Scratch<CaseLabel> labels_;
  Scratch<CaseBranch> branches_;
  Scratch<Arg> args_;
  std::vector<size_t> prefix_;  // token indices of pending prefix operators
  // Pending ARRAY levels of TypeRefer, with its mark.
  std::vector<ArrayLevel> arrays_;
  // Open initialisers of InitValue, with its base.
  std::vector<Frame> frames_;
};

}  // namespace

base::Result<std::unique_ptr<const File>> Parse(std::string_view name, std::string_view text) {
  // Refused before any copying or lexing; the message also starts with the file name.
  if (text.size() > kMaxSourceSize) {
    return base::Fail(base::Sprintf("%s: source too large (%d bytes)", name, text.size()));
  }
  auto file = std::make_unique<File>(std::string(name));
  // Token and node texts are views into this copy.
  std::string_view src = file->Mem().CopyText(text);
  // A lexing error is returned as it is, without parsing.
  auto toks = Lex(name, src, file->Mem());
  if (!toks) return base::Fail(std::move(toks.error()));
  // Run fills the File's POUs and Types; the file is handed out only when Run succeeds.
  Parser p(*file, *toks);
  if (!p.Run()) return base::Fail(std::move(p.Err()));
  return std::unique_ptr<const File>(std::move(file));
}

}  // namespace norv::st
