// The compiler's private interface: name resolution and layout (Compiler), and the scope in
// which expressions and statements are compiled (Scope) into the nodes of st/node.h.
#ifndef NORV_ST_COMPILER_H_
#define NORV_ST_COMPILER_H_

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "st/ast.h"
#include "st/frame.h"
#include "st/instr.h"
#include "st/node.h"
#include "st/types.h"
#include "st/unit.h"

namespace norv::st {

// The text "pos: message".
template <class... A>
base::Error Errf(NodePos pos, const char* format, const A&... args) {
  return base::Error(pos.String() + ": " + base::Sprintf(format, args...));
}

// Untyped-literal state of a compile-time value.
enum Lit : uint8_t { kTyped = 0, kIntLit = 1, kRealLit = 2 };

// A designated variable, member or element.
struct Loc {
  const st::Type* t = nullptr;
  bool isStatic = true;
  Size off;                     // when static, relative to the frame's base
  const DynOff* dyn = nullptr;  // when not static
  std::string_view readOnly;    // empty when writable, else the reason
  const Var* root = nullptr;    // the variable of the POU the designator starts at
};

// A compiled expression.
struct Value {
  const st::Type* t = nullptr;  // null for an untyped literal
  Lit ulit = kTyped;
  bool isConst = false;
  // An integer literal written as 2^63 or more (+1) or its negation (-1): the value is beyond
  // the signed cell, which holds it wrapped. Only literals and their negation carry it; the
  // operators between untyped literals compute on the cell, whose result is then the value.
  int8_t big = 0;
  int64_t iv = 0;
  double fv = 0;
  const BNode* b = nullptr;
  const INode* i = nullptr;
  const FNode* f = nullptr;
  const SNode* s = nullptr;
  const Loc* l = nullptr;
};

// "no value", the type text, "real literal" or "integer literal".
std::string TypeName(const Value& v);
// The decimal value of an integer constant, a literal beyond the signed cell as written.
std::string ConstText(const Value& v);

// The largest number of cells of one storage class in one type, one POU and one unit.
inline constexpr int64_t kMaxTypeCells = int64_t{1} << 22;
inline constexpr int64_t kMaxUnitCells = int64_t{1} << 23;
// The most memory (MemBytes, strings at their maximum length) one type, one POU's instance and
// all the types and POUs of one unit may take.
inline constexpr int64_t kMaxTypeBytes = int64_t{64} << 20;
inline constexpr int64_t kMaxInstanceBytes = int64_t{16} << 20;
inline constexpr int64_t kMaxUnitBytes = int64_t{256} << 20;
// Bounds on chains of POUs being laid out and named structures being resolved at once.
inline constexpr int kMaxLayoutChain = 256;
inline constexpr int kMaxTypeChain = 256;
// The deepest nesting of arrays, structures and instances in one type. It bounds every
// recursion over types and the designators and initialisers that follow them.
inline constexpr int kMaxTypeHeight = 256;

class Compiler {
 public:
  explicit Compiler(Unit* u) : u_(u) {}

  base::Status Run(std::span<const Source> sources, std::span<const std::string> builtins);

  // ---- names and types ----
  struct Found {
    const st::Type* t = nullptr;
    const TypeDecl* decl = nullptr;
  };
  base::Result<Found> LookupType(std::string_view name) const;
  // The POU of that name in this unit, else in the dependencies in order; null when none.
  const FBType* LookupPOU(std::string_view name) const;
  // The named type; null (and no error) when no type of that name is declared.
  base::Result<const st::Type*> ResolveNamedType(std::string_view name, NodePos pos);
  base::Result<const st::Type*> ResolveTypeRef(const TypeRef& ref);

  // ---- layout ----
  base::Status Layout(FBType* pou);
  // Makes sure a POU of this unit is laid out (dependency POUs always are).
  base::Status EnsureLaidOut(const FBType* pou);
  base::Status ApplyInit(Mem& m, const st::Type* t, const Init& init, FBType* pou, Size off);

  // ---- bodies ----
  base::Status CompileBody(FBType* pou);

  Unit* unit() const { return u_; }
  CodeArena& code() { return u_->code_; }
  st::Type* NewType() {
    u_->owned_types_.push_back(std::make_unique<st::Type>());
    return u_->owned_types_.back().get();
  }
  // A STRING type of that length.
  const st::Type* StringType(int64_t len);
  // Counts a value of s cells (str_bytes as in MemBytes) against the unit's caps; false when
  // the unit would grow too large.
  bool Charge(const Size& s, int64_t str_bytes);
  // The nesting height of a type (1 for scalars); Record stores a composite type's height and
  // fails when it is above kMaxTypeHeight.
  int Height(const st::Type* t) const;
  base::Status Record(const st::Type* t, int height, NodePos pos);

 private:
  base::Status Declare(std::string_view name, NodePos pos);
  base::Result<const st::Type*> ResolveDecl(const TypeDecl& d);
  base::Status LayoutBlocks(FBType* pou, Size& off, int& depth);
  base::Status LayoutInit(FBType* pou);
  base::Status StoreConst(Mem& m, const st::Type* t, const Expr* x, FBType* pou, Size off);

  Unit* u_;
  Size charged_;
  int64_t charged_bytes_ = 0;
  std::map<const st::Type*, int> heights_;
  int laying_out_ = 0;  // POUs being laid out at this moment
};

// The shape of a body that its FUNCTION calls need: the height of the highest expression in
// the statements of list (0 without any), which bounds the native stack an activation of the
// body may use (st/stack.h); and for every call in them, the number of expression nodes above
// it in its statement, which the call counts against kMaxFuncNesting (Engine::PushFunc).
int32_t ExprHeight(StmtList list);
void CallNesting(StmtList list, std::unordered_map<const CallExpr*, int32_t>& above);

// The instruction that runs statement node n.
Instr RunOf(const StmtFn* n);
// k := x for a static target cell k of x's class, as an instruction.
Instr StoreOf(int64_t k, const BNode* x);
Instr StoreOf(int64_t k, const INode* x);
Instr StoreOf(int64_t k, const FNode* x);

// One POU body or one initial value being compiled.
struct Scope {
  Compiler& c;
  FBType* pou = nullptr;
  bool constOnly = false;
  std::vector<std::string> loopVars;  // keys of the enclosing FOR variables
  int loopDepth = 0;
  std::vector<const Var*> refs;
  // Set when the statement being compiled calls a FUNCTION returning STRING, whose result
  // lives in a per-Exec temporary until the statement ends.
  bool usesStrTemps = false;
  // Set when an expression of the statement being compiled calls a user FUNCTION.
  bool callsUser = false;
  // CallNesting of the body being compiled; null for an initial value.
  const std::unordered_map<const CallExpr*, int32_t>* callAbove = nullptr;
  // The most operations the statement just compiled can count (st::Code: itself and everything
  // nested), 1 unless its compiler says otherwise.
  int64_t stmtBound = 1;
  // Whether the statement being compiled may become an inline instruction: not when its
  // string temporaries must be released around it, which only a node does (WrapStrings).
  bool Inline() const { return !usesStrTemps; }

  Scope(Compiler& comp, FBType* p, bool const_only) : c(comp), pou(p), constOnly(const_only) {}

  CodeArena& arena() { return c.code(); }
  template <class T, class... A>
  T* New(A&&... args) {
    return c.code().New<T>(std::forward<A>(args)...);
  }

  // ---- expressions ----
  base::Result<Value> Expr(const st::Expr* x);
  base::Result<Loc> Designator(const st::Expr* x);
  base::Result<Loc> IdentLoc(const Ident* x);
  base::Result<Loc> MemberLoc(const MemberExpr* x);
  base::Result<Loc> IndexLoc(const IndexExpr* x);
  Value Read(const Loc& l);
  base::Result<Value> IdentValue(const Ident* x);
  base::Result<Value> Literal(const st::Literal* x);
  base::Result<Value> Unary(const UnaryExpr* x);
  base::Result<Value> Binary(const BinaryExpr* x);
  // One binary operator applied to its compiled left operand.
  base::Result<Value> Combine(const BinaryExpr* x, const Value& left);
  base::Result<Value> Call(const CallExpr* x);
  // The arguments of a conversion or standard function, by position; n < 0 for any count.
  base::Result<std::vector<Value>> Positional(const CallExpr* x, int n, std::string_view name,
                                              bool names_ok);
  base::Result<Value> Conversion(const CallExpr* x, iec::Kind from, iec::Kind to);
  base::Result<Value> Builtin(const CallExpr* x, const std::string& name);
  base::Result<Value> UserCall(const CallExpr* x, const FBType* fn);
  // Brings both operands to one type; *t is null when both stay untyped literals.
  base::Status Unify(Value& l, Value& r, NodePos pos, std::string_view op, const st::Type** t);

  // ---- conversions and folding ----
  base::Result<Value> Coerce(const Value& v, const st::Type* t, NodePos pos);
  // An elementary or enumeration value converted to the elementary kind of t (not STRING).
  base::Result<Value> Convert(const Value& v, const st::Type* t, NodePos pos);
  // A typed non-string constant evaluated once; a fault becomes an error at pos.
  base::Result<Value> Fold(const Value& v, NodePos pos);

  Value ConstInt(const st::Type* t, int64_t v);
  Value ConstFloat(const st::Type* t, double v);
  Value ConstBool(bool v);

  // ---- statements ----
  // The body being compiled, one instruction array (st/instr.h); jumps hold indexes into it.
  std::vector<Instr> out;
  int maxLoops = 0;  // the deepest FOR nesting so far
  // Per enclosing FOR loop, innermost last: the instructions that leave it (EXIT), whose
  // targets are set when the loop ends.
  std::vector<std::vector<int32_t>> exits;
  // The index the next instruction gets.
  int32_t Here() const;

  // Appends the statements of list to out; returns the most operations they can count.
  base::Result<int64_t> Stmts(StmtList list);
  base::Status Statement(const st::Stmt* s);
  base::Result<const BNode*> BoolExpr(const st::Expr* x);
  // The condition of an IF or ELSIF, releasing the string temporaries it uses itself.
  base::Result<const BNode*> Test(const st::Expr* x);
  base::Result<Instr> Assign(const AssignStmt* s);
  base::Status If(const IfStmt* s);
  base::Status Case(const CaseStmt* s);
  base::Status For(const ForStmt* s);
  base::Status CallStatement(const CallStmt* s);
  // s, x releasing the string temporaries made while they run.
  const StmtFn* WrapStrings(const StmtFn* s);
  const BNode* WrapStrings(const BNode* x);
  const INode* WrapStrings(const INode* x);
};

}  // namespace norv::st

#endif  // NORV_ST_COMPILER_H_
