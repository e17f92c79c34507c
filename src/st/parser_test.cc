/*
 * Tests for Parse, the Structured Text parser. Most tests turn parse results into strings so that
 * one expectation covers a whole subtree: Show prints expressions and initialisers as
 * S-expressions, and ShowType prints type references. Err, MustParse and Rhs wrap Parse with the
 * fixed name "f.st", so every expected message starts "f.st:line:col". The tests check operator
 * precedence, tree shape and source positions, the exact error texts, reserved words, the depth
 * caps on statements, expressions, initialisers and types, the size cap, and parses running on
 * several threads at once.
 */
#include "st/parser.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace norv::st {
namespace {

// An S-expression of an expression tree: (op L R), (- X), (. X name), ([] X I), (call F args).
std::string Show(const Expr* e) {
  // A missing subexpression prints as "null", so a tree with a hole still gives a readable
  // mismatch instead of a crash.
  if (e == nullptr) return "null";
  // Each case takes the concrete node through As<T>() for the kind it has just matched, and
  // recurses into children, so a whole tree becomes one string.
  switch (e->NodeKind) {
    case ExprKind::Ident:
      return std::string(e->As<st::Ident>()->Name);
    case ExprKind::Literal: {
      const Literal* l = e->As<Literal>();
      switch (l->Kind) {
        // Text holds the string's contents with the doubled quote already reduced, so Show adds
        // the quotes back: the source 'it''s' prints as 'it's'.
        case LitString:
          return "'" + std::string(l->Text) + "'";
        // Prints Prefix and Text joined by "#", so T#60S prints as "T#60S" with the case of the
        // source kept.
        case LitTyped:
          return std::string(l->Prefix) + "#" + std::string(l->Text);
        // The expectations show that Text is upper-cased for booleans: "true" prints as bool:TRUE.
        case LitBool:
          return "bool:" + std::string(l->Text);
        case LitReal:
          return "real:" + std::string(l->Text);
        // An integer prints its text as written, underscores included, so "1_000" stays "1_000".
        case LitInt:
          return std::string(l->Text);
      }
      // Reached only for a literal kind outside the five cases above.
      return "?";
    }
    case ExprKind::Unary: {
      const UnaryExpr* u = e->As<UnaryExpr>();
      // Op is the operator's text. Unary plus leaves no node at all ("+ + x" prints as just "x"),
      // so only "-" and NOT appear here.
      return "(" + std::string(u->Op) + " " + Show(u->X) + ")";
    }
    case ExprKind::Binary: {
      const BinaryExpr* b = e->As<BinaryExpr>();
      // The expectations show that Op is normalised: both "&" and "and" print as AND.
      return "(" + std::string(b->Op) + " " + Show(b->L) + " " + Show(b->R) + ")";
    }
    case ExprKind::Member: {
      const MemberExpr* m = e->As<MemberExpr>();
      return "(. " + Show(m->X) + " " + std::string(m->Name) + ")";
    }
    case ExprKind::Index: {
      const IndexExpr* ix = e->As<IndexExpr>();
      return "([] " + Show(ix->X) + " " + Show(ix->Index) + ")";
    }
    case ExprKind::Call: {
      const CallExpr* c = e->As<CallExpr>();
      std::string out = "(call " + Show(c->Fn);
      for (const Arg& a : c->Args) {
        out += " ";
        // A named argument prints as name:=value. Positional arguments have an empty Name and
        // print bare, so "fb(IN := x, 5)" prints as "(call fb IN:=x 5)".
        if (!a.Name.empty()) out += std::string(a.Name) + ":=";
        out += Show(a.X);
      }
      return out + ")";
    }
  }
  // Reached only for a NodeKind outside the cases above.
  return "?";
}

// Prints an initialiser. A plain expression prints as Show of that expression, an array as [a, b]
// and a struct as (f:=v, ...).
std::string Show(const st::Init* in) {
  if (in == nullptr) return "null";
  if (const auto* e = in->As<ExprInit>()) return Show(e->X);
  if (const auto* a = in->As<ArrayInit>()) {
    std::string out = "[";
    for (const ArrayElem& el : a->Elems) {
      // After the opening "[" the string has length 1, so a separator is added only from the
      // second element on.
      if (out.size() > 1) out += ", ";
      // A repeat such as 3(0) is stored as a Count with one element and prints as "3*0". A single
      // element, with Count 1, gets no prefix.
      if (el.Count != 1) out += std::to_string(el.Count) + "*";
      out += Show(el.Init);
    }
    return out + "]";
  }
  // Expression and array initialisers have returned above, so the remaining kind is read as a
  // StructInit.
  const auto* s = in->As<StructInit>();
  std::string out = "(";
  for (const FieldInit& f : s->Fields) {
    if (out.size() > 1) out += ", ";
    out += std::string(f.Name) + ":=" + Show(f.Init);
  }
  return out + ")";
}

// Prints a type reference. Arrays print recursively as "ARRAY[lo..hi] OF inner", and other types
// print their name in the source's case.
std::string ShowType(const TypeRef* t) {
  if (t->IsArray) {
    return "ARRAY[" + std::to_string(t->Lo) + ".." + std::to_string(t->Hi) + "] OF " +
           ShowType(t->Of);
  }
  std::string out(t->Name);
  // Only string types carry a StrLen. The "!" marks a length written in the source: a bare STRING
  // shows the default as {80}, while string[20] shows {20!}.
  if (t->StrLen != 0) out += "{" + std::to_string(t->StrLen) + (t->HasStrLen ? "!" : "") + "}";
  return out;
}

// Returns the error message, or "(no error)" when the parse succeeds, so both outcomes can be
// compared with one EXPECT_EQ.
std::string Err(std::string_view src) {
  auto r = Parse("f.st", src);
  if (r) return "(no error)";
  return r.error().Message();
}

// On failure it records a non-fatal expectation with the message and returns nullptr. Callers must
// ASSERT_TRUE the result before they use it.
std::unique_ptr<const File> MustParse(std::string_view src) {
  auto r = Parse("f.st", src);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  if (!r) return nullptr;
  return std::move(*r);
}

// The right-hand side of x := <expr> in a program body.
std::string Rhs(std::string_view expr) {
  // Wraps the expression as the only statement of a program. The first statement of the first POU
  // is then the AssignStmt whose RHS is printed.
  std::string src = "PROGRAM P x := " + std::string(expr) + "; END_PROGRAM";
  auto r = Parse("f.st", src);
  // A parse error is returned as text so that it shows up in the mismatch for that case.
  if (!r) return "error: " + r.error().Message();
  const auto* a = (*r)->POUs[0]->Body[0]->As<AssignStmt>();
  return Show(a->RHS);
}

// The cases fix the operator ladder, from loosest to tightest binding: OR, XOR, AND (also spelt
// &), the equality operators = and <>, the relational operators, + and -, then *, / and MOD, then
// unary operators, then postfix member, index and call. The cases also show that binary operators
// of equal precedence associate to the left.
TEST(ParserTest, PrecedenceAndAssociativity) {
  struct Case {
    std::string_view expr;
    std::string_view want;
  };
  const Case cases[] = {
      {"a OR b AND c", "(OR a (AND b c))"},
      {"a - b - c", "(- (- a b) c)"},
      {"a = b = c", "(= (= a b) c)"},
      {"a < b = c < d", "(= (< a b) (< c d))"},
      {"a xor b or c and d", "(OR (XOR a b) (AND c d))"},
      {"x & y", "(AND x y)"},
      {"a and b", "(AND a b)"},
      {"a mod b * c / d", "(/ (* (MOD a b) c) d)"},
      {"a + b * c", "(+ a (* b c))"},
      {"(a + b) * c", "(* (+ a b) c)"},
      {"a <> b", "(<> a b)"},
      {"a <= b + 1", "(<= a (+ b 1))"},
      {"a >= b", "(>= a b)"},
      {"-a * b", "(* (- a) b)"},
      {"not a = b", "(= (NOT a) b)"},
      {"NOT NOT x", "(NOT (NOT x))"},
      {"+ + x", "x"},
      {"-5", "(- 5)"},
      {"- -x", "(- (- x))"},
      {"true OR False", "(OR bool:TRUE bool:FALSE)"},
      {"T#60S + t#1m", "(+ T#60S t#1m)"},
      {"16#FF + 1_000 + 2.5e-3", "(+ (+ 16#FF 1_000) real:2.5e-3)"},
      {"'it''s'", "'it's'"},
      {"a.b[i].c(x).d", "(. (call (. ([] (. a b) i) c) x) d)"},
      {"arr[i][j]", "([] ([] arr i) j)"},
      {"fb(IN := x, 5)", "(call fb IN:=x 5)"},
      {"F()", "(call F)"},
      {"f(x)(y)", "(call (call f x) y)"},
      {"E_Step.IDLE", "(. E_Step IDLE)"},
      {"MAX(IF := 1)", "(call MAX IF:=1)"},
  };
  // The streamed text names the failing expression, because a table case has no line of its own in
  // the test failure output.
  for (const Case& c : cases) {
    EXPECT_EQ(Rhs(c.expr), c.want) << "expr: " << c.expr;
  }
}

// One source covers every kind of top-level unit. The row:col values below count from the first
// line of the raw string literal, with columns counted in bytes.
TEST(ParserTest, UnitsDeclarationsAndPositions) {
  auto f = MustParse(R"(TYPE
  E_Mode : (IDLE, RUN := 5, STOP := -2);
  ST_Pt : STRUCT x, y : INT := 1; END_STRUCT
END_TYPE
FUNCTION_BLOCK FB_A
VAR_INPUT a, b : INT := 1; END_VAR
VAR CONSTANT k : DINT := -1; END_VAR
VAR_OUTPUT s : STRING; t : string[20]; END_VAR
VAR_TEMP m : ARRAY[-5..5] OF ARRAY[1..2] OF BOOL; END_VAR
VAR
  arr : ARRAY[1..5] OF INT := [1, 3(0), 2];
  p : ST_Pt := (x := 1, y := (2));
  q : ARRAY[0..1] OF ST_Pt := [(x := 1), 2([(y := 3)])];
  v : INT := (1 + 2) * 3;
END_VAR
  IF a THEN x := 1; ELSIF b THEN ; ELSE END_IF;
  CASE x OF 1, 2..3, -4: y := 1; E_Mode.RUN: ; ELSE y := 0; END_CASE
  FOR i := 1 TO 10 BY 2 DO EXIT; END_FOR
  fb(IN := x);
  RETURN;
END_FUNCTION_BLOCK
function F_X : string[8]
end_function
TYPE END_TYPE
TYPE E_Two : (A, B) END_TYPE
program Main end_program
)");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Name, "f.st");
  // Type declarations are listed first and POUs after them, each in source order. The empty "TYPE
  // END_TYPE" block adds no name.
  EXPECT_EQ(f->DeclNames(),
            (std::vector<std::string>{"E_Mode", "ST_Pt", "E_Two", "FB_A", "F_X", "Main"}));
  ASSERT_EQ(f->Types.size(), 3u);
  const TypeDecl* mode = f->Types[0];
  EXPECT_TRUE(mode->IsEnum);
  ASSERT_EQ(mode->Enum.size(), 3u);
  EXPECT_FALSE(mode->Enum[0].HasValue);
  EXPECT_TRUE(mode->Enum[1].HasValue);
  EXPECT_EQ(mode->Enum[1].Value, 5);
  EXPECT_EQ(mode->Enum[2].Value, -2);
  // A type declaration's position is that of its name. E_Mode is indented by two spaces, so its
  // column is 3.
  EXPECT_EQ(mode->Pos.String(), "f.st:2:3");
  const TypeDecl* pt = f->Types[1];
  EXPECT_FALSE(pt->IsEnum);
  ASSERT_EQ(pt->Members.size(), 1u);
  // "x, y : INT" is a single member declaration that carries two names.
  EXPECT_EQ(pt->Members[0]->Names.size(), 2u);
  EXPECT_EQ(Show(pt->Members[0]->Init), "1");

  ASSERT_EQ(f->POUs.size(), 3u);
  const POUDecl* fb = f->POUs[0];
  EXPECT_EQ(fb->Kind, POUFunctionBlock);
  EXPECT_EQ(fb->Ret, nullptr);
  // A POU's position is that of its opening keyword, FUNCTION_BLOCK at 5:1, and not of its name.
  EXPECT_EQ(fb->Pos.String(), "f.st:5:1");
  // The five blocks keep source order, and the VAR CONSTANT block becomes Section::Constant.
  ASSERT_EQ(fb->Blocks.size(), 5u);
  EXPECT_EQ(fb->Blocks[0]->Section, Section::Input);
  EXPECT_EQ(fb->Blocks[1]->Section, Section::Constant);
  EXPECT_EQ(fb->Blocks[2]->Section, Section::Output);
  EXPECT_EQ(fb->Blocks[3]->Section, Section::Temp);
  EXPECT_EQ(fb->Blocks[4]->Section, Section::Var);
  const VarDecl* ab = fb->Blocks[0]->Decls[0];
  EXPECT_EQ(ab->Names[1], "b");
  // A declaration sits at its first name: after "VAR_INPUT " (10 bytes), "a" is at column 11. Its
  // type "INT" is at column 18.
  EXPECT_EQ(ab->Pos.String(), "f.st:6:11");
  EXPECT_EQ(ab->Type->Pos.String(), "f.st:6:18");
  // A negative initial value is a unary minus applied to the literal, not a negative literal.
  EXPECT_EQ(Show(fb->Blocks[1]->Decls[0]->Init), "(- 1)");
  EXPECT_EQ(ShowType(fb->Blocks[2]->Decls[0]->Type), "STRING{80}");
  EXPECT_EQ(ShowType(fb->Blocks[2]->Decls[1]->Type), "string{20!}");
  const TypeRef* m = fb->Blocks[3]->Decls[0]->Type;
  EXPECT_EQ(ShowType(m), "ARRAY[-5..5] OF ARRAY[1..2] OF BOOL");
  // Depth counts the ARRAY, the inner ARRAY and BOOL, which gives 3.
  EXPECT_EQ(m->Depth, 3);
  EXPECT_EQ(m->Pos.String(), "f.st:9:14");
  // The inner type's position is that of its own ARRAY keyword, at column 30, after "ARRAY[-5..5]
  // OF ".
  EXPECT_EQ(m->Of->Pos.String(), "f.st:9:30");
  const auto& vars = fb->Blocks[4]->Decls;
  EXPECT_EQ(Show(vars[0]->Init), "[1, 3*0, 2]");
  EXPECT_EQ(vars[0]->Init->As<ArrayInit>()->Pos.String(), "f.st:11:31");
  // "(2)" is only grouping: the field's value prints as "2" and not as a struct.
  EXPECT_EQ(Show(vars[1]->Init), "(x:=1, y:=2)");
  EXPECT_EQ(vars[1]->Init->As<StructInit>()->Fields[1].Pos.String(), "f.st:12:25");
  EXPECT_EQ(Show(vars[2]->Init), "[(x:=1), 2*[(y:=3)]]");
  EXPECT_EQ(vars[2]->Init->Depth, 5);
  // An initialiser that starts with "(" but has no "name :=" is parsed as an expression, not as a
  // struct.
  EXPECT_EQ(Show(vars[3]->Init), "(* (+ 1 2) 3)");

  // There are five statements: IF, CASE, FOR, the call and RETURN. The ";" after END_IF adds no
  // statement.
  ASSERT_EQ(fb->Body.size(), 5u);
  const auto* ifs = fb->Body[0]->As<IfStmt>();
  ASSERT_NE(ifs, nullptr);
  EXPECT_EQ(ifs->Pos.String(), "f.st:16:3");
  // The IF condition and the ELSIF condition give two Conds, each with its own block. "ELSIF b
  // THEN ;" leaves an empty block, and an empty ELSE leaves Else empty.
  EXPECT_EQ(ifs->Conds.size(), 2u);
  ASSERT_EQ(ifs->Blocks.size(), 2u);
  EXPECT_EQ(ifs->Blocks[0].size(), 1u);
  EXPECT_TRUE(ifs->Blocks[1].empty());
  EXPECT_TRUE(ifs->Else.empty());
  const auto* assign = ifs->Blocks[0][0]->As<AssignStmt>();
  // An assignment sits at its target: "x" is at column 13, after "  IF a THEN ".
  EXPECT_EQ(assign->Pos.String(), "f.st:16:13");

  const auto* cs = fb->Body[1]->As<CaseStmt>();
  ASSERT_NE(cs, nullptr);
  // Two branches are parsed. ELSE is kept in Else, not in Branches.
  ASSERT_EQ(cs->Branches.size(), 2u);
  const auto& labels = cs->Branches[0].Labels;
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_FALSE(labels[0].IsRange);
  EXPECT_TRUE(labels[1].IsRange);
  EXPECT_EQ(Show(labels[1].Hi), "3");
  // A negative case label is a unary minus node, like the negative initial values above.
  EXPECT_EQ(Show(labels[2].Lo), "(- 4)");
  // A qualified enumerator used as a label is a member expression.
  EXPECT_EQ(Show(cs->Branches[1].Labels[0].Lo), "(. E_Mode RUN)");
  EXPECT_TRUE(cs->Branches[1].Body.empty());
  EXPECT_EQ(cs->Else.size(), 1u);

  const auto* fs = fb->Body[2]->As<ForStmt>();
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->Var, "i");
  EXPECT_EQ(Show(fs->By), "2");
  EXPECT_NE(fs->Body[0]->As<ExitStmt>(), nullptr);
  const auto* call = fb->Body[3]->As<CallStmt>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->Pos.String(), "f.st:19:3");
  // A call statement sits at the callee's name (column 3). The call expression sits at its "("
  // (column 5), and a named argument at its name (column 6).
  EXPECT_EQ(call->Call->Pos.String(), "f.st:19:5");
  EXPECT_EQ(call->Call->Args[0].Pos.String(), "f.st:19:6");
  EXPECT_NE(fb->Body[4]->As<ReturnStmt>(), nullptr);

  const POUDecl* fn = f->POUs[1];
  EXPECT_EQ(fn->Kind, POUFunction);
  // The lower-case "function ... end_function" is accepted, and the declared length of the return
  // type is kept with its "!" mark.
  EXPECT_EQ(ShowType(fn->Ret), "string{8!}");
  EXPECT_EQ(f->POUs[2]->Kind, POUProgram);

  // Positions convert to full positions sharing the file's name handle.
  Pos p = fb->Pos;
  EXPECT_EQ(p.String(), "f.st:5:1");
  // The converted Pos points to the same file-name object as the File's handle.
  EXPECT_EQ(p.file.get(), f->Handle().get());
}

// The column of each node is the column of its operator token. In "x := -a + b(c)[d].e" these are
// "+" at 19, "-" at 16, "." at 28, "[" at 25 and "(" at 22.
TEST(ParserTest, BinaryOperatorPositions) {
  auto f = MustParse("PROGRAM P x := -a + b(c)[d].e; END_PROGRAM");
  ASSERT_TRUE(f);
  const auto* a = f->POUs[0]->Body[0]->As<AssignStmt>();
  const auto* plus = a->RHS->As<BinaryExpr>();
  ASSERT_NE(plus, nullptr);
  EXPECT_EQ(plus->Pos.Col, 19);
  EXPECT_EQ(plus->L->Pos.Col, 16);  // the "-"
  const auto* member = plus->R->As<MemberExpr>();
  EXPECT_EQ(member->Pos.Col, 28);
  EXPECT_EQ(member->X->Pos.Col, 25);                      // the "["
  EXPECT_EQ(member->X->As<IndexExpr>()->X->Pos.Col, 22);  // the "("
}

// Empty text and text made only of a block comment and a line comment both parse to a File with no
// units.
TEST(ParserTest, EmptySources) {
  for (std::string_view src : {"", "  (* only a comment *) // and a line\n"}) {
    auto f = MustParse(src);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->POUs.empty());
    EXPECT_TRUE(f->Types.empty());
  }
  auto f = MustParse("function_block FB_A end_function_block");
  ASSERT_TRUE(f);
  // A POU with neither VAR blocks nor statements gives empty vectors, not an error.
  EXPECT_TRUE(f->POUs[0]->Blocks.empty());
  EXPECT_TRUE(f->POUs[0]->Body.empty());
}

// Each error points at the offending token and quotes its text. At end of file the quoted text is
// "" and the column is one past the last byte, so "PROGRAM" gives 1:8. Refused features give their
// own message at the keyword instead of a generic "expected" message.
TEST(ParserTest, Errors) {
  struct Case {
    std::string_view src;
    std::string_view want;
  };
  const Case cases[] = {
      // Top level.
      {"x", "f.st:1:1: expected FUNCTION_BLOCK, FUNCTION, PROGRAM or TYPE, got \"x\""},
      {"FUNCTION_BLOCK A END_FUNCTION_BLOCK;",
       "f.st:1:36: expected FUNCTION_BLOCK, FUNCTION, PROGRAM or TYPE, got \";\""},
      {"INTERFACE I",
       "f.st:1:1: expected FUNCTION_BLOCK, FUNCTION, PROGRAM or TYPE, got \"INTERFACE\""},
      {"'str'", "f.st:1:1: expected FUNCTION_BLOCK, FUNCTION, PROGRAM or TYPE, got \"str\""},
      {"T#5s", "f.st:1:1: expected FUNCTION_BLOCK, FUNCTION, PROGRAM or TYPE, got \"T\""},
      // A lexical error later in the text wins over an earlier syntax error.
      {"x\n  'open", "f.st:2:3: unterminated string literal"},
      // Names.
      {"PROGRAM 5", "f.st:1:9: expected a name, got \"5\""},
      {"PROGRAM", "f.st:1:8: expected a name, got \"\""},
      {"PROGRAM if", "f.st:1:9: expected a name, got keyword IF"},
      {"PROGRAM While", "f.st:1:9: WHILE loops are not supported (use FOR with bounded limits)"},
      {"PROGRAM P VAR IF : INT; END_VAR END_PROGRAM", "f.st:1:15: expected a name, got keyword IF"},
      // POU headers, blocks and ends.
      {"FUNCTION F_X VAR_INPUT", "f.st:1:14: expected \":\", got \"VAR_INPUT\""},
      {"FUNCTION_BLOCK A EXTENDS B", "f.st:1:18: inheritance (OOP) is not supported"},
      {"FUNCTION_BLOCK A IMPLEMENTS I", "f.st:1:18: interfaces (OOP) are not supported"},
      {"FUNCTION_BLOCK A VAR_IN_OUT",
       "f.st:1:18: VAR_IN_OUT is not supported (handshakes go by value)"},
      {"FUNCTION_BLOCK A VAR_GLOBAL",
       "f.st:1:18: VAR_GLOBAL is not supported (no shared variables)"},
      {"FUNCTION_BLOCK A VAR_EXTERNAL",
       "f.st:1:18: VAR_EXTERNAL is not supported (no shared variables)"},
      {"FUNCTION_BLOCK A METHOD M", "f.st:1:18: methods (OOP) are not supported"},
      {"FUNCTION_BLOCK A interface I", "f.st:1:18: interfaces (OOP) are not supported"},
      {"FUNCTION_BLOCK A PROPERTY P", "f.st:1:18: properties (OOP) are not supported"},
      {"FUNCTION_BLOCK A VAR RETAIN", "f.st:1:22: RETAIN is not supported"},
      {"FUNCTION_BLOCK A VAR PERSISTENT", "f.st:1:22: PERSISTENT is not supported"},
      {"FUNCTION_BLOCK A VAR_INPUT CONSTANT",
       "f.st:1:28: CONSTANT is only supported on VAR (VAR CONSTANT)"},
      {"FUNCTION_BLOCK A VAR CONSTANT CONSTANT",
       "f.st:1:31: CONSTANT is only supported on VAR (VAR CONSTANT)"},
      {"FUNCTION_BLOCK A VAR_TEMP constant",
       "f.st:1:27: CONSTANT is only supported on VAR (VAR CONSTANT)"},
      {"FUNCTION F : INT END_FUNCTION_BLOCK",
       "f.st:1:18: expected END_FUNCTION, got \"END_FUNCTION_BLOCK\""},
      {"FUNCTION_BLOCK A VAR x : INT; VAR_INPUT",
       "f.st:1:31: expected a name, got keyword VAR_INPUT"},
      {"FUNCTION_BLOCK A VAR x : INT; y := 1;", "f.st:1:33: expected \":\", got \":=\""},
      // Declarations and types.
      {"PROGRAM P VAR x AT y : BOOL; END_VAR", "f.st:1:17: AT addresses are not supported"},
      {"PROGRAM P VAR x : POINTER TO INT; END_VAR", "f.st:1:19: pointers are not supported"},
      {"PROGRAM P VAR x : REFERENCE TO INT;", "f.st:1:19: REFERENCE is not supported"},
      {"PROGRAM P VAR x : REF_TO INT;", "f.st:1:19: references are not supported"},
      {"PROGRAM P VAR x : UNION", "f.st:1:19: UNION is not supported"},
      {"PROGRAM P VAR x : 5;", "f.st:1:19: expected a type, got \"5\""},
      {"PROGRAM P VAR x : INT END_VAR", "f.st:1:23: expected \";\", got \"END_VAR\""},
      {"PROGRAM P VAR x : ARRAY[0..N] OF INT;",
       "f.st:1:28: expected an integer literal, got \"N\" (array bounds must be integer literals)"},
      {"PROGRAM P VAR x : ARRAY[0..16#F] OF INT;",
       "f.st:1:28: bad integer \"16#F\" (array bounds must be integer literals)"},
      {"PROGRAM P VAR x : ARRAY[+1..2] OF INT;",
       "f.st:1:25: expected an integer literal, got \"+\" (array bounds must be integer literals)"},
      {"PROGRAM P VAR x : ARRAY[1..2, 1..3] OF INT;",
       "f.st:1:29: multi-dimensional arrays are not supported"},
      {"PROGRAM P VAR x : ARRAY[1..2] INT;", "f.st:1:31: expected OF, got \"INT\""},
      {"PROGRAM P VAR x : ARRAY[1 2] OF INT;", "f.st:1:27: expected \"..\", got \"2\""},
      {"PROGRAM P VAR x : ARRAY[1..2] OF WHILE",
       "f.st:1:34: WHILE loops are not supported (use FOR with bounded limits)"},
      {"PROGRAM P VAR x : STRING[16#20];", "f.st:1:26: bad integer \"16#20\""},
      {"PROGRAM P VAR x : STRING[9223372036854775808];",
       "f.st:1:26: bad integer \"9223372036854775808\""},
      {"PROGRAM P VAR x : STRING[n];", "f.st:1:26: expected an integer literal, got \"n\""},
      {"PROGRAM P VAR x : ARRAY[1..3] OF INT := [3(1, 2)];",
       "f.st:1:45: expected \")\", got \",\""},
      {"PROGRAM P VAR x : ST := (a := 1, 2);", "f.st:1:34: expected a name, got \"2\""},
      {"PROGRAM P VAR x : ST := (a := 1;", "f.st:1:32: expected \")\", got \";\""},
      {"PROGRAM P VAR x : ST := (end_if := 1);", "f.st:1:26: expected a name, got keyword END_IF"},
      {"PROGRAM P VAR x : INT := [1, 2;", "f.st:1:31: expected \"]\", got \";\""},
      {"PROGRAM P VAR x : INT := [];", "f.st:1:27: unexpected \"]\" in expression"},
      // TYPE blocks.
      {"TYPE T : INT; END_TYPE", "f.st:1:10: expected STRUCT or an enumeration '(' after T :"},
      {"TYPE U : UNION END_TYPE", "f.st:1:10: expected STRUCT or an enumeration '(' after U :"},
      {"TYPE E : (A, B) := A; END_TYPE",
       "f.st:1:17: enum default values are not supported (the first enumerator is the default)"},
      {"TYPE E : (A := B) END_TYPE", "f.st:1:16: expected an integer literal, got \"B\""},
      {"TYPE E : (A, IF) END_TYPE", "f.st:1:14: expected a name, got keyword IF"},
      {"TYPE E : (A B) END_TYPE", "f.st:1:13: expected \")\", got \"B\""},
      {"TYPE S : STRUCT x : INT; END_TYPE", "f.st:1:26: expected a name, got keyword END_TYPE"},
      {"TYPE", "f.st:1:5: expected a name, got \"\""},
      // Statement lists.
      {"PROGRAM P x := 1;", "f.st:1:18: unexpected end of file, expected END_PROGRAM"},
      {"PROGRAM P IF a THEN", "f.st:1:20: unexpected end of file, expected END_IF"},
      {"PROGRAM P CASE a OF 1:", "f.st:1:23: unexpected end of file, expected <case>"},
      {"PROGRAM P IF a THEN x := 1; END_FOR", "f.st:1:29: expected END_IF, got \"END_FOR\""},
      {"FUNCTION_BLOCK A IF a THEN END_FUNCTION_BLOCK",
       "f.st:1:28: expected END_IF, got \"END_FUNCTION_BLOCK\""},
      {"PROGRAM P END_IF END_PROGRAM", "f.st:1:11: expected END_PROGRAM, got \"END_IF\""},
      // Statements.
      {"PROGRAM P WHILE x DO",
       "f.st:1:11: WHILE loops are not supported (use FOR with bounded limits)"},
      {"PROGRAM P REPEAT",
       "f.st:1:11: REPEAT loops are not supported (use FOR with bounded limits)"},
      {"PROGRAM P JMP l;", "f.st:1:11: jumps are not supported"},
      {"PROGRAM P continue;", "f.st:1:11: CONTINUE is not supported"},
      {"PROGRAM P THEN", "f.st:1:11: unexpected keyword THEN in expression"},
      {"PROGRAM P x;", "f.st:1:12: expected ':=' or a call, got \";\""},
      {"PROGRAM P x = 1;", "f.st:1:13: expected ':=' or a call, got \"=\""},
      {"PROGRAM P EXIT END_PROGRAM", "f.st:1:16: expected \";\", got \"END_PROGRAM\""},
      {"PROGRAM P RETURN x;", "f.st:1:18: expected \";\", got \"x\""},
      {"PROGRAM P x := 1 END_PROGRAM", "f.st:1:18: expected \";\", got \"END_PROGRAM\""},
      {"PROGRAM P IF a x := 1;", "f.st:1:16: expected THEN, got \"x\""},
      {"PROGRAM P CASE a 1:", "f.st:1:18: expected OF, got \"1\""},
      {"PROGRAM P CASE a OF 1 x := 1;", "f.st:1:23: expected \":\", got \"x\""},
      {"PROGRAM P CASE a OF 1: x := 1; (2): y := 2;",
       "f.st:1:35: expected ':=' or a call, got \":\""},
      {"PROGRAM P CASE a OF 1: x := 1; 1.5: y := 2;",
       "f.st:1:35: expected ':=' or a call, got \":\""},
      {"PROGRAM P FOR a.b := 1 TO 2 DO", "f.st:1:16: expected \":=\", got \".\""},
      {"PROGRAM P FOR i := 1 DO", "f.st:1:22: expected TO, got \"DO\""},
      {"PROGRAM P FOR i := 1 TO 2 x", "f.st:1:27: expected DO, got \"x\""},
      {"PROGRAM P FOR i := 1 TO 2 DO END_IF", "f.st:1:30: expected END_FOR, got \"END_IF\""},
      {"PROGRAM P FOR end_for := 1", "f.st:1:15: expected a name, got keyword END_FOR"},
      // Expressions.
      {"PROGRAM P x := a ** 2;", "f.st:1:21: '**' is not supported"},
      {"PROGRAM P x := arr[i, j];", "f.st:1:21: multi-dimensional indexing is not supported"},
      {"PROGRAM P fb(Q => bDone);",
       "f.st:1:14: output assignment '=>' is not supported (read outputs as instance.member)"},
      {"PROGRAM P x := y.0;", "f.st:1:18: expected a name, got \"0\""},
      {"PROGRAM P x := y.end_if;", "f.st:1:18: expected a name, got keyword END_IF"},
      {"PROGRAM P x := y.while;",
       "f.st:1:18: WHILE loops are not supported (use FOR with bounded limits)"},
      {"PROGRAM P x := repeat;",
       "f.st:1:16: REPEAT loops are not supported (use FOR with bounded limits)"},
      {"PROGRAM P x := mod;", "f.st:1:16: unexpected keyword MOD in expression"},
      {"PROGRAM P x := ;", "f.st:1:16: unexpected \";\" in expression"},
      {"PROGRAM P x := 'a' +", "f.st:1:21: unexpected \"\" in expression"},
      {"PROGRAM P x := (1 + 2;", "f.st:1:22: expected \")\", got \";\""},
      {"PROGRAM P x := f(1 2);", "f.st:1:20: expected \")\", got \"2\""},
      {"PROGRAM P x := a[1;", "f.st:1:19: expected \"]\", got \";\""},
      {"PROGRAM P x := 'a$Tb' 'c';", "f.st:1:23: expected \";\", got \"c\""},
  };
  // The streamed source identifies the failing case in the table.
  for (const Case& c : cases) {
    EXPECT_EQ(Err(c.src), c.want) << "source: " << c.src;
  }
}

// Each reserved word is tried in lower case, which checks that keywords match without regard to
// case and that the message names the keyword in upper case.
TEST(ParserTest, ReservedWordsAreNoNames) {
  const std::string_view reserved[] = {"FUNCTION_BLOCK",
                                       "END_FUNCTION_BLOCK",
                                       "FUNCTION",
                                       "END_FUNCTION",
                                       "PROGRAM",
                                       "END_PROGRAM",
                                       "TYPE",
                                       "END_TYPE",
                                       "STRUCT",
                                       "END_STRUCT",
                                       "VAR_INPUT",
                                       "VAR_OUTPUT",
                                       "VAR",
                                       "VAR_TEMP",
                                       "CONSTANT",
                                       "END_VAR",
                                       "IF",
                                       "THEN",
                                       "ELSIF",
                                       "ELSE",
                                       "END_IF",
                                       "CASE",
                                       "OF",
                                       "END_CASE",
                                       "FOR",
                                       "TO",
                                       "BY",
                                       "DO",
                                       "END_FOR",
                                       "EXIT",
                                       "RETURN",
                                       "ARRAY",
                                       "TRUE",
                                       "FALSE",
                                       "AND",
                                       "OR",
                                       "XOR",
                                       "NOT",
                                       "MOD"};
  for (std::string_view w : reserved) {
    std::string lower(w);
    // Converts ASCII upper case to lower case one byte at a time. All the listed words are plain
    // ASCII.
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Column 9 is the byte just after "PROGRAM ".
    EXPECT_EQ(Err("PROGRAM " + lower), "f.st:1:9: expected a name, got keyword " + std::string(w));
  }
  const std::string_view refused[] = {
      "WHILE",      "REPEAT",  "VAR_IN_OUT", "VAR_GLOBAL", "VAR_EXTERNAL", "AT",      "RETAIN",
      "PERSISTENT", "POINTER", "REFERENCE",  "METHOD",     "INTERFACE",    "EXTENDS", "IMPLEMENTS",
      "PROPERTY",   "JMP",     "CONTINUE",   "REF_TO",     "UNION"};
  for (std::string_view w : refused) {
    std::string msg = Err("PROGRAM " + std::string(w));
    // Every refused word fails at column 9 with its own message, never with the generic "expected
    // a name".
    EXPECT_TRUE(msg.starts_with("f.st:1:9: ")) << msg;
    EXPECT_EQ(msg.find("expected a name"), std::string::npos) << msg;
  }
  // Type names are not reserved: they name variables, and any word names a type.
  EXPECT_EQ(Err("PROGRAM P VAR int : Time; string : IF; END_VAR END_PROGRAM"), "(no error)");
}

// Labels and statements can start with the same tokens, so the parser has to tell them apart. "w
// := E.A;" stays a statement in branch 0, while "E_Mode.IDLE, T#1s, -3..-1:" and "a.b:" start new
// branches.
TEST(ParserTest, CaseBranchesAndLabelLookahead) {
  auto f = MustParse(R"(PROGRAM P
CASE x OF END_CASE
CASE x OF
  1: y := 1; z(); w := E.A;
  E_Mode.IDLE, T#1s, -3..-1: ;
  a.b: ;;;
ELSE y := 0;
END_CASE;
END_PROGRAM)");
  ASSERT_TRUE(f);
  const auto& body = f->POUs[0]->Body;
  ASSERT_EQ(body.size(), 2u);
  // "CASE x OF END_CASE" gives a CASE with no branches.
  EXPECT_TRUE(body[0]->As<CaseStmt>()->Branches.empty());
  const auto* cs = body[1]->As<CaseStmt>();
  ASSERT_EQ(cs->Branches.size(), 3u);
  // The three statements "y := 1; z(); w := E.A;" stay in branch 0.
  EXPECT_EQ(cs->Branches[0].Body.size(), 3u);
  EXPECT_EQ(cs->Branches[1].Labels.size(), 3u);
  EXPECT_EQ(Show(cs->Branches[1].Labels[2].Hi), "(- 1)");
  // The extra semicolons in "a.b: ;;;" leave that branch's body empty.
  EXPECT_EQ(Show(cs->Branches[2].Labels[0].Lo), "(. a b)");
  EXPECT_EQ(cs->Else.size(), 1u);
}

// Parses `inner` wrapped in n nested IF statements.
std::string NestedIfs(int n, std::string_view inner) {
  std::string src = "PROGRAM P\n";
  for (int i = 0; i < n; i++) src += "IF c THEN\n";
  src += inner;
  for (int i = 0; i < n; i++) src += "END_IF\n";
  return src + "END_PROGRAM\n";
}

std::string Parens(int n) {
  // n opening parentheses, the literal 1, then n closing parentheses. The literal is therefore at
  // byte n + 1 of the returned string.
  return std::string(static_cast<size_t>(n), '(') + "1" + std::string(static_cast<size_t>(n), ')');
}

TEST(ParserTest, NestingLimits) {
  // 63 enclosing statements pass; the 65th level fails at the statement's first token.
  EXPECT_EQ(Err(NestedIfs(63, "x := 1;\n")), "(no error)");
  EXPECT_EQ(Err(NestedIfs(64, "x := 1;\n")), "f.st:66:1: statements nested too deeply");
  // A statement at depth 64 leaves its expressions 64 levels: 63 parenthesis pairs.
  EXPECT_EQ(Err(NestedIfs(63, "x := " + Parens(63) + ";\n")), "(no error)");
  // The error is at the literal "1": column 70 is "x := " (5 bytes) plus 64 "(" plus one.
  EXPECT_EQ(Err(NestedIfs(63, "x := " + Parens(64) + ";\n")),
            "f.st:65:70: expression nested too deeply");
  // An initial value lies in no statement: 127 pairs pass, 128 fail.
  auto init = [](int n) {
    return "PROGRAM P VAR x : INT := " + Parens(n) + "; END_VAR END_PROGRAM";
  };
  EXPECT_EQ(Err(init(127)), "(no error)");
  // Column 154 is the 25-byte prefix "PROGRAM P VAR x : INT := " plus 128 "(" plus one, which is
  // the literal "1".
  EXPECT_EQ(Err(init(128)), "f.st:1:154: expression nested too deeply");
  // Each precedence step adds a level; equal precedence does not.
  std::string chain = "a";
  for (int i = 0; i < 1000; i++) chain += " + a";
  // The 1000 "+" operators stay at one precedence, so the chain takes only the levels of the steps
  // from OR down to "+" and still fits beside 62 parenthesis pairs.
  EXPECT_EQ(Err(NestedIfs(63, "x := " + Parens(62) + " OR " + chain + ";\n")), "(no error)");
  // The shared counter is back at 0 after deep statements: a later POU gets its full depth.
  EXPECT_EQ(Err(NestedIfs(63, "x := " + Parens(63) + ";\n") + "PROGRAM Q x := " + Parens(126) +
                ";\nEND_PROGRAM"),
            "(no error)");
}

// Runs fn on a thread with a 1 MiB stack.
void RunOnSmallStack(std::function<void()> fn) {
  // The stack size is set as 1 << 20 bytes. Without it the thread would get the platform's default
  // size, which can be far larger and would not expose deep recursion.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t th;
  // A lambda with no captures converts to the plain function pointer that pthread_create needs.
  // The std::function is passed through the void* argument.
  auto body = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&th, &attr, body, &fn), 0);
  // Joining before returning keeps `fn`, and everything it captures by reference, alive for as
  // long as the thread runs.
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

// Sources of about 1 MiB whose trees would be hundreds of thousands of levels deep: each must
// give an orderly error at the point where the depth cap is passed, or parse.
TEST(ParserTest, DeepChainsFailInOrder) {
  // The 200 bytes left below 1 MiB leave room for the program prefix and suffix, so each source
  // stays within kMaxSourceSize.
  constexpr size_t kTarget = (1 << 20) - 200;
  auto repeat = [](std::string_view unit, size_t bytes) {
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() + unit.size() <= bytes) out += unit;
    return out;
  };
  struct Case {
    std::string name;
    std::string src;
    std::string_view want_suffix;
  };
  std::string prefix = "PROGRAM P x := ";
  std::vector<Case> cases;
  cases.push_back(
      {"minus", prefix + repeat("-", kTarget) + "1; END_PROGRAM", "expression nested too deeply"});
  cases.push_back(
      {"not", prefix + repeat("NOT ", kTarget) + "b; END_PROGRAM", "expression nested too deeply"});
  // Unary plus leaves no node, so a megabyte of "+" signs adds no depth. The parse must succeed,
  // and the empty suffix marks the case as expected to succeed.
  cases.push_back({"plus is no node", prefix + repeat("+", kTarget) + "1; END_PROGRAM", ""});
  cases.push_back({"sum", prefix + "a" + repeat("+a", kTarget) + "; END_PROGRAM",
                   "expression nested too deeply"});
  cases.push_back({"and", prefix + "a" + repeat(" AND a", kTarget) + "; END_PROGRAM",
                   "expression nested too deeply"});
  cases.push_back({"index", prefix + "a" + repeat("[1]", kTarget) + "; END_PROGRAM",
                   "expression nested too deeply"});
  cases.push_back({"member", prefix + "a" + repeat(".b", kTarget) + "; END_PROGRAM",
                   "expression nested too deeply"});
  cases.push_back({"call", prefix + "f" + repeat("()", kTarget) + "; END_PROGRAM",
                   "expression nested too deeply"});
  cases.push_back({"array init",
                   "PROGRAM P VAR x : INT := " + repeat("[", kTarget / 2) + "1" +
                       repeat("]", kTarget / 2) + "; END_VAR END_PROGRAM",
                   "initialiser nested too deeply"});
  cases.push_back({"repeat init",
                   "PROGRAM P VAR x : INT := " + repeat("[2(", kTarget / 2) + "1" +
                       repeat(")]", kTarget / 2) + "; END_VAR END_PROGRAM",
                   "initialiser nested too deeply"});
  cases.push_back({"struct init",
                   "PROGRAM P VAR x : INT := " + repeat("(a:=", kTarget / 2) + "1" +
                       repeat(")", kTarget / 8) + "; END_VAR END_PROGRAM",
                   "initialiser nested too deeply"});
  cases.push_back({"array of",
                   "PROGRAM P VAR x : " + repeat("ARRAY[1..2] OF ", kTarget) +
                       "INT; END_VAR "
                       "END_PROGRAM",
                   "type nested too deeply"});
  // The text ends inside the parentheses, but the depth cap fails before end of file is reached.
  cases.push_back(
      {"unclosed parens", prefix + repeat("(", kTarget), "expression nested too deeply"});
  cases.push_back(
      {"nested ifs", "PROGRAM P " + repeat("IF a THEN ", kTarget), "statements nested too deeply"});
  for (const Case& c : cases) {
    // Checks that each source is below the size limit, so the failure comes from the depth cap and
    // not from the "source too large" check.
    ASSERT_LE(c.src.size(), kMaxSourceSize) << c.name;
    // On a 1 MiB stack: any recursion along these chains would overflow it many times over.
    base::Result<std::unique_ptr<const File>> r = base::Fail("not run");
    RunOnSmallStack([&] { r = Parse("deep.st", c.src); });
    if (c.want_suffix.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Message().ends_with(c.want_suffix))
        << c.name << ": " << r.error().Message();
  }
}

// sum(n) builds "a" followed by n copies of "+a". Left association nests n "+" nodes above the
// first "a", so the tree is n + 1 levels deep.
TEST(ParserTest, DepthCapBoundary) {
  // A chain of exactly the cap parses; one more level is refused at the node that passes it.
  auto sum = [](int ops) {
    std::string s = "PROGRAM P x := a";
    for (int i = 0; i < ops; i++) s += "+a";
    return s + "; END_PROGRAM";
  };
  // kMaxTreeDepth - 1 operators give a tree exactly kMaxTreeDepth levels deep, which is still
  // accepted.
  auto ok = Parse("f.st", sum(kMaxTreeDepth - 1));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ((*ok)->POUs[0]->Body[0]->As<AssignStmt>()->RHS->Depth, kMaxTreeDepth);
  // The operator that passes the cap is the kMaxTreeDepth-th "+", at column 17 + 2 * (cap - 1).
  EXPECT_EQ(Err(sum(kMaxTreeDepth)), "f.st:1:" + std::to_string(17 + 2 * (kMaxTreeDepth - 1)) +
                                         ": expression nested too deeply");
}

TEST(ParserTest, SizeLimitAndThreads) {
  std::string big(kMaxSourceSize + 1, ' ');
  // This error has no line or column. The byte count is kMaxSourceSize + 1.
  EXPECT_EQ(Err(big), "f.st: source too large (1048577 bytes)");
  // Parses share no state: sources parsed on several threads at once give their own trees.
  std::vector<std::thread> threads;
  // Each thread writes only its own element of `got`, which is sized before the threads start, so
  // the threads never write to the same element.
  std::vector<std::string> got(4);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t, &got] {
      for (int i = 0; i < 50; i++) {
        std::string name = "P" + std::to_string(t);
        // Each source carries its thread's name, so the result of a parse cannot match another
        // thread's expected value.
        auto r = Parse(name + ".st", "PROGRAM " + name + " x := -(a + " + std::to_string(i) +
                                         "); IF y THEN ; END_IF END_PROGRAM");
        if (!r) {
          got[t] = r.error().Message();
          return;
        }
        got[t] = std::string((*r)->POUs[0]->Name) + "@" + (*r)->POUs[0]->Pos.String();
      }
    });
  }
  // The threads are joined before `got` is read, so every write is complete.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; t++) {
    EXPECT_EQ(got[t], "P" + std::to_string(t) + "@P" + std::to_string(t) + ".st:1:1");
  }
}

}  // namespace
}  // namespace norv::st
