// The syntax tree of one Structured Text source, as `Parse` (st/parser.h) builds it.
//
// The tree records the source as written: names and literal texts keep their spelling, nothing is
// resolved or typed. Every node lives in an arena owned by its File and is trivially destructible:
// the tree is freed wholesale with the File, and no destructor ever walks it. Texts are views
// into arena-owned copies of the source; lists are spans over arena memory.
//
// Tree depth is bounded: no expression, initial value or type reference is more than
// kMaxTreeDepth levels high (the parser refuses deeper input), so a recursive walker over the
// tree needs at most that many frames per subtree kind. Statements nest at most 64 deep.
//
// Node kinds are told apart by their `NodeKind` tag; `As<T>()` gives the node as a T or null.
//
//   for (const Stmt* s : pou->Body)
//     if (const auto* a = s->As<AssignStmt>()) Compile(a->LHS, a->RHS);
#ifndef NORV_ST_AST_H_
#define NORV_ST_AST_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "st/pos.h"
#include "st/section.h"

namespace norv::st {

// Section and POUKind come from st/section.h; these names are the parser's spellings of the
// sections it writes.
inline constexpr Section SectionInput = Section::Input;
inline constexpr Section SectionOutput = Section::Output;
inline constexpr Section SectionVar = Section::Var;
inline constexpr Section SectionConstant = Section::Constant;
inline constexpr Section SectionTemp = Section::Temp;
inline constexpr Section SectionReturn = Section::Return;
// "VAR_INPUT", "VAR_OUTPUT", "VAR", "VAR CONSTANT" (with a blank), "VAR_TEMP", "RETURN";
// "Section(%d)" for any other value.
std::string String(Section s);

// The largest height of an expression, initial-value or type-reference subtree (a leaf is 1).
inline constexpr int32_t kMaxTreeDepth = 10000;

// A node's position. The file name is the owning File's handle, so a NodePos is 16 bytes and
// trivially destructible; it converts to a Pos (which shares the handle) for errors and faults
// that outlive the tree. Sprintf("%s: ...", node->Pos) prints "file:line:col".
struct NodePos {
  const FileHandle* file = nullptr;
  int32_t Line = 0;  // from 1
  int32_t Col = 0;   // from 1, counted in bytes

  st::Pos ToPos() const {
    st::Pos p;
    if (file != nullptr) p.file = *file;
    p.Line = Line;
    p.Col = Col;
    return p;
  }
  operator st::Pos() const { return ToPos(); }  // NOLINT: implicit on purpose
  std::string String() const { return ToPos().String(); }
};

// Lists are spans over arena memory.
template <class T>
using List = std::span<const T>;

struct Expr;
struct Stmt;
struct Init;
using ExprList = List<const Expr*>;
using StmtList = List<const Stmt*>;

// ---------------------------------------------------------------------------------------------
// Expressions. Parentheses and a unary plus leave no node; a negative number is a UnaryExpr "-".

enum class ExprKind : uint8_t { Ident, Member, Index, Call, Unary, Binary, Literal };

struct Expr {
  ExprKind NodeKind;
  int32_t Depth = 1;  // height of this subtree: 1 for a leaf; at most kMaxTreeDepth
  NodePos Pos;        // see each kind

  template <class T>
  const T* As() const {
    return NodeKind == T::kKind ? static_cast<const T*>(this) : nullptr;
  }

 protected:
  explicit Expr(ExprKind k) : NodeKind(k) {}
};

// A name: a variable, an instance, a POU, an enumeration type, a standard function.
struct Ident : Expr {
  static constexpr ExprKind kKind = ExprKind::Ident;
  Ident() : Expr(kKind) {}
  std::string_view Name;  // as written
  // Pos: the name
};

// X.Name (also enumeration members written E_Step.IDLE).
struct MemberExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Member;
  MemberExpr() : Expr(kKind) {}
  const Expr* X = nullptr;  // the expression before the "."
  std::string_view Name;    // the member, as written
  // Pos: the "."
};

// X[Index] (one index; arr[i][j] is two IndexExprs).
struct IndexExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Index;
  IndexExpr() : Expr(kKind) {}
  const Expr* X = nullptr;
  const Expr* Index = nullptr;
  // Pos: the "["
};

// One argument of a call: Name := X, or a positional X (Name empty).
struct Arg {
  std::string_view Name;  // the formal name as written; empty for a positional argument
  const Expr* X = nullptr;
  NodePos Pos;  // the argument's first token (the name when it has one)
};

// Fn(Args...).
struct CallExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Call;
  CallExpr() : Expr(kKind) {}
  const Expr* Fn = nullptr;  // as a rule an Ident or a MemberExpr
  List<Arg> Args;            // in source order; empty for ()
  // Pos: the "("
};

struct UnaryExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Unary;
  UnaryExpr() : Expr(kKind) {}
  std::string_view Op;  // "-" or "NOT" (upper case however written)
  const Expr* X = nullptr;
  // Pos: the operator
};

struct BinaryExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Binary;
  BinaryExpr() : Expr(kKind) {}
  // One of "OR", "XOR", "AND", "=", "<>", "<", ">", "<=", ">=", "+", "-", "*", "/", "MOD".
  // Keyword operators are upper case however written; "&" is stored as "AND".
  std::string_view Op;
  const Expr* L = nullptr;
  const Expr* R = nullptr;
  // Pos: the operator
};

enum LitKind : uint8_t {
  LitInt = 0,     // Text: as written, underscores and base included (1_000, 16#FF)
  LitReal = 1,    // Text: as written (2.5e-3)
  LitBool = 2,    // Text: "TRUE" or "FALSE"
  LitString = 3,  // Text: the decoded content, without quotes ('' and $ escapes replaced)
  LitTyped = 4,   // Prefix "#" Text: T#60S has Prefix "T", Text "60S"; both as written
};

struct Literal : Expr {
  static constexpr ExprKind kKind = ExprKind::Literal;
  Literal() : Expr(kKind) {}
  LitKind Kind = LitInt;
  std::string_view Text;
  std::string_view Prefix;  // LitTyped only; empty otherwise
  // Pos: the literal
};

// ---------------------------------------------------------------------------------------------
// Types and initial values.

// A type as written: a name (INT, STRING[20], FB_Motor, E_Step) or ARRAY[Lo..Hi] OF element.
struct TypeRef {
  std::string_view Name;  // as written; empty for an array
  // For the name STRING in any case: the length, 80 when none was written, else the written
  // value (any value; the compiler checks it). 0 for every other name and for arrays.
  int64_t StrLen = 0;
  bool HasStrLen = false;  // STRING[n] was written (so a reprint writes a length only then)
  bool IsArray = false;
  int32_t Depth = 1;  // height of this type chain: 1 + Of->Depth for arrays
  int64_t Lo = 0;     // array bounds as written (may be negative); 0 when not an array
  int64_t Hi = 0;
  const TypeRef* Of = nullptr;  // the element type (maybe an array again); null when not array
  NodePos Pos;                  // the first token: the ARRAY keyword or the name
};

enum class InitKind : uint8_t { Expr, Struct, Array };

// An initial value: one of ExprInit, StructInit, ArrayInit.
struct Init {
  InitKind NodeKind;
  int32_t Depth = 1;  // height of this subtree, counting the expressions inside it

  template <class T>
  const T* As() const {
    return NodeKind == T::kKind ? static_cast<const T*>(this) : nullptr;
  }

 protected:
  explicit Init(InitKind k) : NodeKind(k) {}
};

// := expression (5, T#60S, -1, (1 + 2) * 3).
struct ExprInit : Init {
  static constexpr InitKind kKind = InitKind::Expr;
  ExprInit() : Init(kKind) {}
  const Expr* X = nullptr;  // position: X->Pos
};

// One entry Name := Init of a structure initialiser.
struct FieldInit {
  std::string_view Name;  // the member name as written
  const st::Init* Init = nullptr;
  NodePos Pos;  // the member name
};

// := (name := value, ...).
struct StructInit : Init {
  static constexpr InitKind kKind = InitKind::Struct;
  StructInit() : Init(kKind) {}
  List<FieldInit> Fields;  // in source order; at least one
  NodePos Pos;             // the "("
};

// One entry of an array initialiser: a plain value (Count 1) or a repeat group n(value).
struct ArrayElem {
  int64_t Count = 1;  // never negative (0 is possible: 0(1); the compiler refuses it)
  const st::Init* Init = nullptr;
};

// := [value, n(value), ...].
struct ArrayInit : Init {
  static constexpr InitKind kKind = InitKind::Array;
  ArrayInit() : Init(kKind) {}
  List<ArrayElem> Elems;  // in source order; at least one
  NodePos Pos;            // the "["
};

// ---------------------------------------------------------------------------------------------
// Declarations.

// One declaration line of a variable block or a STRUCT: a, b, c : INT := 1;
struct VarDecl {
  List<std::string_view> Names;  // as written, in order; at least one
  const TypeRef* Type = nullptr;
  const st::Init* Init = nullptr;  // null when none was written
  NodePos Pos;                     // the first name
};

struct VarBlock {
  st::Section Section = SectionVar;  // 0 to 4
  List<const VarDecl*> Decls;        // in source order (may be empty)
};

// One FUNCTION_BLOCK, FUNCTION or PROGRAM.
struct POUDecl {
  POUKind Kind = POUFunctionBlock;
  std::string_view Name;        // as written
  const TypeRef* Ret = nullptr;  // a FUNCTION's result type; null for the other kinds
  List<const VarBlock*> Blocks;  // in source order; one per block keyword
  StmtList Body;                 // in source order; empty statements leave nothing
  NodePos Pos;                   // the FUNCTION_BLOCK, FUNCTION or PROGRAM keyword
};

struct EnumValue {
  std::string_view Name;  // as written
  int64_t Value = 0;      // the integer after ":=" (may be negative); 0 when none
  bool HasValue = false;
  NodePos Pos;  // the enumerator's name
};

// One declaration of a TYPE block: a STRUCT or an enumeration.
struct TypeDecl {
  std::string_view Name;           // as written
  List<const VarDecl*> Members;    // a STRUCT's members in source order; empty for an enum
  List<EnumValue> Enum;            // an enumeration's values in source order; empty for a STRUCT
  bool IsEnum = false;
  NodePos Pos;                     // the type's name
};

// ---------------------------------------------------------------------------------------------
// Statements. The position of a statement is its first token (for IF, CASE, FOR, EXIT and
// RETURN the keyword).

enum class StmtKind : uint8_t { Assign, Call, If, Case, For, Exit, Return };

struct Stmt {
  StmtKind NodeKind;
  NodePos Pos;

  template <class T>
  const T* As() const {
    return NodeKind == T::kKind ? static_cast<const T*>(this) : nullptr;
  }

 protected:
  explicit Stmt(StmtKind k) : NodeKind(k) {}
};

// LHS := RHS; the target is any postfix expression as written ((x) := 1 gives the Ident x).
struct AssignStmt : Stmt {
  static constexpr StmtKind kKind = StmtKind::Assign;
  AssignStmt() : Stmt(kKind) {}
  const Expr* LHS = nullptr;
  const Expr* RHS = nullptr;
};

// fb(IN := x); F(); the statement's position is its first token, not the "(".
struct CallStmt : Stmt {
  static constexpr StmtKind kKind = StmtKind::Call;
  CallStmt() : Stmt(kKind) {}
  const CallExpr* Call = nullptr;
};

// IF Conds[0] THEN Blocks[0] ELSIF Conds[1] THEN Blocks[1] ... ELSE Else END_IF.
struct IfStmt : Stmt {
  static constexpr StmtKind kKind = StmtKind::If;
  IfStmt() : Stmt(kKind) {}
  ExprList Conds;         // at least one
  List<StmtList> Blocks;  // parallel to Conds
  StmtList Else;          // empty without ELSE (and for an empty ELSE)
};

// A label lo or a range lo..hi; both are operands (literals, names, members, -5, (expr)).
struct CaseLabel {
  const Expr* Lo = nullptr;
  const Expr* Hi = nullptr;  // null unless IsRange
  bool IsRange = false;
};

struct CaseBranch {
  List<CaseLabel> Labels;  // at least one
  StmtList Body;
};

struct CaseStmt : Stmt {
  static constexpr StmtKind kKind = StmtKind::Case;
  CaseStmt() : Stmt(kKind) {}
  const Expr* Sel = nullptr;
  List<CaseBranch> Branches;  // may be empty
  StmtList Else;
};

// FOR Var := From TO To [BY By] DO Body END_FOR.
struct ForStmt : Stmt {
  static constexpr StmtKind kKind = StmtKind::For;
  ForStmt() : Stmt(kKind) {}
  std::string_view Var;  // the loop variable's name as written
  NodePos VarPos;        // the loop variable's name
  const Expr* From = nullptr;
  const Expr* To = nullptr;
  const Expr* By = nullptr;  // null when no BY was written
  StmtList Body;
};

struct ExitStmt : Stmt {
  static constexpr StmtKind kKind = StmtKind::Exit;
  ExitStmt() : Stmt(kKind) {}
};

struct ReturnStmt : Stmt {
  static constexpr StmtKind kKind = StmtKind::Return;
  ReturnStmt() : Stmt(kKind) {}
};

// ---------------------------------------------------------------------------------------------
// Memory.

// A bump allocator for trivially destructible objects; frees everything at once.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* Alloc(size_t size, size_t align);

  template <class T>
  T* New() {
    static_assert(std::is_trivially_destructible_v<T>);
    return new (Alloc(sizeof(T), alignof(T))) T();
  }
  // A copy of items in arena memory.
  template <class T>
  std::span<const T> Copy(std::span<const T> items) {
    static_assert(std::is_trivially_destructible_v<T>);
    if (items.empty()) return {};
    T* p = static_cast<T*>(Alloc(sizeof(T) * items.size(), alignof(T)));
    for (size_t i = 0; i < items.size(); i++) new (p + i) T(items[i]);
    return {p, items.size()};
  }
  std::string_view CopyText(std::string_view s);

  // Bytes handed out so far (for tests and benchmarks).
  size_t Used() const { return used_; }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  size_t used_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The root: one per source. Not copyable or movable (nodes point at its file-name handle);
// `Parse` hands it out by pointer.
class File {
 public:
  explicit File(std::string name);
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  std::string Name;              // the source name given to Parse
  List<const POUDecl*> POUs;     // in source order
  List<const TypeDecl*> Types;   // in source order across all TYPE blocks

  // The names of the TYPE declarations in source order, then the POU names in source order,
  // all as written.
  std::vector<std::string> DeclNames() const;

  // The shared handle of Name that every Pos made from this file's nodes carries.
  const FileHandle& Handle() const { return handle_; }
  // The position of line:col in this file.
  NodePos At(int32_t line, int32_t col) const { return NodePos{&handle_, line, col}; }

  Arena& Mem() { return arena_; }

 private:
  FileHandle handle_;
  Arena arena_;
};

}  // namespace norv::st

#endif  // NORV_ST_AST_H_
