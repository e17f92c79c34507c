// Statements: assignment checks, IF, CASE, FOR with its budget accounting, EXIT and RETURN,
// aggregate copies, and the allocation-free call path.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "st/alloccount_testing.h"
#include "st/compile_testing.h"

namespace norv::st {
namespace {

constexpr const char* kHeader =
    "TYPE E : (A, B, C); END_TYPE\n"
    "FUNCTION_BLOCK FB\n"
    "VAR_INPUT inp : INT; END_VAR VAR_OUTPUT out : INT; END_VAR\n"
    "VAR n, m, i, j : INT; w : WORD; r : REAL; a, a2 : ARRAY[1..3] OF INT; t, t2 : TON; ev : E; "
    "END_VAR\n"
    "VAR CONSTANT k : INT := 3; END_VAR\n";
// Statements start on line 6.

std::string BodyError(const std::string& body) {
  return CompileError(std::string(kHeader) + body + "\nEND_FUNCTION_BLOCK\n", {"TON"});
}

struct Case {
  const char* body;
  const char* want;
};

TEST(Stmt, Errors) {
  std::vector<Case> cases = {
      {"EXIT;", "t.st:6:1: EXIT outside a FOR loop"},
      {"IF n > 0 THEN EXIT; END_IF;", "t.st:6:15: EXIT outside a FOR loop"},
      {"k := 1;", "t.st:6:1: cannot assign: it is a constant"},
      {"FOR i := 1 TO 3 DO\n  i := 2;\nEND_FOR;",
       "t.st:7:3: cannot assign: it is the variable of an enclosing FOR loop"},
      {"FOR i := 1 TO 3 DO END_FOR;\ni := 2;", ""},
      {"t.Q := TRUE;",
       "t.st:6:1: cannot assign: outputs of an FB instance are written only by that instance"},
      {"t.IN := TRUE; t.PT := T#1s; n := INT#1 + t.ET;",
       "t.st:6:40: operator +: mismatched types INT and TIME (use an explicit conversion)"},
      {"t.M := TRUE;",
       "t.st:6:2: TON has no input or output M (only inputs and outputs of an instance are "
       "visible)"},
      {"a := n;", "t.st:6:1: cannot assign INT to ARRAY[1..3] OF INT"},
      {"a := 1;", "t.st:6:1: cannot assign integer literal to ARRAY[1..3] OF INT"},
      {"a := a2;", ""},
      {"t := t2;", "t.st:6:1: FB instances cannot be assigned"},
      {"n := r;", "t.st:6:1: cannot use REAL as INT without an explicit conversion (REAL_TO_INT)"},
      {"(n + 1) := 2;", "t.st:6:4: expression is not a variable"},
      {"IF n THEN n := 1; END_IF;", "t.st:6:4: condition must be BOOL, got INT"},
      {"IF TRUE THEN ; ELSIF 1 THEN n := 1; END_IF;",
       "t.st:6:22: condition must be BOOL, got integer literal"},
      {"CASE 1 OF 1: n := 1; END_CASE;",
       "t.st:6:1: CASE selector must be a typed integer or enum expression"},
      {"CASE r OF 1: n := 1; END_CASE;",
       "t.st:6:1: CASE selector must be an integer or enum, got REAL"},
      {"CASE n OF\n  k: m := 1;\nEND_CASE;", "t.st:7:3: CASE labels must be constants"},
      {"CASE n OF\n  1, 3: m := 1;\n  2, 3: m := 2;\nEND_CASE;",
       "t.st:8:6: duplicate CASE label 3"},
      {"CASE n OF\n  1..5: m := 1;\n  3: m := 2;\n  2..4: m := 3;\nEND_CASE;", ""},
      {"CASE n OF\n  5..1: m := 1;\nEND_CASE;", "t.st:6:1: empty CASE range 5..1"},
      {"CASE n OF\n  40000: m := 1;\nEND_CASE;", "t.st:7:3: constant 40000 out of range for INT"},
      {"CASE ev OF\n  E.A..E.B: m := 1;\nEND_CASE;",
       "t.st:6:1: ranges are not allowed for enum CASE labels"},
      {"CASE ev OF\n  E.A, E#b: m := 1;\n  1: m := 2;\nEND_CASE;",
       "t.st:8:3: cannot use integer literal as E"},
      {"CASE w OF 16#FF: m := 1; END_CASE;", ""},
      {"FOR zz := 1 TO 3 DO END_FOR;", "t.st:6:1: unknown FOR variable zz"},
      {"FOR W := 1 TO 3 DO END_FOR;", "t.st:6:1: FOR variable W must be an integer"},
      {"FOR ev := 1 TO 3 DO END_FOR;", "t.st:6:1: FOR variable ev must be an integer"},
      {"FOR inp := 1 TO 3 DO END_FOR;",
       "t.st:6:1: FOR variable inp must be declared in VAR or VAR_TEMP"},
      {"FOR i := 1 TO 3 DO\n  FOR I := 1 TO 2 DO END_FOR;\nEND_FOR;",
       "t.st:7:3: FOR variable I is already used by an enclosing loop"},
      {"FOR i := j TO 3 DO END_FOR;",
       "t.st:6:10: FOR start may use only literals, constants and inputs (parameters); j is a VAR "
       "variable"},
      {"FOR i := 1 TO a[inp] DO END_FOR;",
       "t.st:6:16: FOR limit may use only literals, constants and inputs (parameters); a is a VAR "
       "variable"},
      {"FOR i := 1 TO out DO END_FOR;",
       "t.st:6:15: FOR limit may use only literals, constants and inputs (parameters); out is a "
       "VAR_OUTPUT variable"},
      {"FOR i := inp TO k * 2 DO END_FOR;", ""},
      {"FOR i := 1 TO 3 BY 0 DO END_FOR;", "t.st:6:20: FOR step must not be 0"},
      {"FOR i := 1 TO 3 BY 2 - 2 DO END_FOR;", "t.st:6:22: FOR step must not be 0"},
      {"FOR i := 1 TO 3 BY 1.0 DO END_FOR;",
       "t.st:6:20: FOR step (BY) must be an integer constant"},
      {"FOR i := 1 TO 3 BY k DO END_FOR;", "t.st:6:20: FOR step (BY) must be an integer constant"},
      {"FOR i := 1 TO 3 BY 9223372036854775808 DO END_FOR;",
       "t.st:6:20: constant 9223372036854775808 out of range for INT"},
      {"FOR i := 1 TO 40000 DO END_FOR;", "t.st:6:15: constant 40000 out of range for INT"},
  };
  for (const Case& c : cases) EXPECT_EQ(BodyError(c.body), c.want) << c.body;
  EXPECT_EQ(CompileError("FUNCTION F : INT VAR_INPUT x : INT; END_VAR\nx := 1;\nEND_FUNCTION"),
            "t.st:2:1: cannot assign to function input x");
}

// Compiles body into FB (header above), calls it `calls` times, returns the runner.
Runner RunBody(const std::string& decls, const std::string& body, int calls = 1,
               int64_t budget = 1000000) {
  std::string src =
      "TYPE E : (A, B, C); END_TYPE\nFUNCTION_BLOCK FB\nVAR_INPUT lim : INT := 10; END_VAR\nVAR " +
      decls + " END_VAR\n" + body + "\nEND_FUNCTION_BLOCK\n";
  auto u = CompileText(src, {"TON"});
  if (!u) {
    ADD_FAILURE() << u.error().Message();
    u = CompileText("FUNCTION_BLOCK FB END_FUNCTION_BLOCK");
  }
  Runner r(*u, "FB");
  r.ex.Budget = budget;
  for (int c = 0; c < calls; ++c) EXPECT_EQ(r.Call(), "");
  return r;
}

TEST(Stmt, ForLoops) {
  struct ForCase {
    const char* loop;
    int64_t iterations;  // body runs
    int64_t last;        // i afterwards (starts at 99)
  };
  for (const ForCase& c : std::vector<ForCase>{
           {"FOR i := 1 TO 3 DO", 3, 3},
           {"FOR i := 3 TO 1 DO", 0, 99},
           {"FOR i := 3 TO 1 BY -1 DO", 3, 1},
           {"FOR i := 0 TO 10 BY 4 DO", 3, 8},
           {"FOR i := -5 TO lim BY 5 DO", 4, 10},
           {"FOR i := 32760 TO 32767 BY 5 DO", 2, 32765},
           {"FOR i := -32768 TO -32768 BY -1 DO", 1, -32768},
           {"FOR i := 1 TO lim DO IF i = 4 THEN EXIT; END_IF;", 3, 4},
       }) {
    Runner r = RunBody("i : INT := 99; n : DINT;", std::string(c.loop) + " n := n + 1; END_FOR;");
    EXPECT_EQ(r.Int("n"), c.iterations) << c.loop;
    EXPECT_EQ(r.Int("i"), c.last) << c.loop;
  }
}

TEST(Stmt, ForCounterOverflowEndsTheLoop) {
  Runner r = RunBody("u : ULINT; n : DINT;",
                     "FOR u := ULINT#9223372036854775800 TO ULINT#9223372036854775807 BY 5 DO n := "
                     "n + 1; END_FOR;");
  EXPECT_EQ(r.Int("n"), 2);
  EXPECT_EQ(r.Int("u"), 9223372036854775805);
}

TEST(Stmt, BudgetCounting) {
  // 1 (FOR) + 10 (body) + 10 (iterations).
  Runner r = RunBody("i : INT; n : DINT;", "FOR i := 1 TO 10 DO n := n + 1; END_FOR;");
  EXPECT_EQ(r.ex.Count(), 21);
  // An IF counts one, the branch it runs one per statement; a CASE without a match one.
  Runner q =
      RunBody("n : DINT;", "IF n = 0 THEN n := 1; n := 2; END_IF; CASE n OF 7: n := 0; END_CASE;");
  EXPECT_EQ(q.ex.Count(), 4);
  // Exactly Budget statements run; the next one faults before it executes.
  Runner b = RunBody("x, y, z : INT;", "x := 1; y := 2; z := 3;", 1, 3);
  EXPECT_EQ(b.Int("z"), 3);
  auto u = CompileText(
      "FUNCTION_BLOCK FB VAR x, y, z : INT; END_VAR x := 1; y := 2; z := 3; END_FUNCTION_BLOCK");
  ASSERT_TRUE(u);
  Runner c(*u, "FB");
  c.ex.Budget = 2;
  EXPECT_EQ(c.Call(),
            "FB: :0:0: runtime fault BUDGET: instruction budget of 2 operations per scan exceeded");
  EXPECT_EQ(c.Int("x"), 1);
  EXPECT_EQ(c.Int("y"), 2);
  EXPECT_EQ(c.Int("z"), 0);
}

// The statement shapes run inline (a store of one operator, IF on one comparison, an index
// k +- c, IF .. THEN EXIT) keep wrap-around, rounding, unsigned order and fault positions.
TEST(Stmt, InlinedShapes) {
  struct ShapeCase {
    const char* body;
    const char* err;  // the error of the call, "" for none
    const char* var;  // checked afterwards when err is ""
    int64_t want;
  };
  const std::string decls =
      "VAR n, k : INT; d : DINT; u : ULINT; r : REAL; a : ARRAY[0..3] OF INT; END_VAR\n";
  for (const ShapeCase& c : std::vector<ShapeCase>{
           {"n := 32767; n := n + 1;", "", "n", -32768},
           {"d := 2147483647; d := d * 2;", "", "d", -2},
           {"n := 7; n := n / k;", "FB: t.st:3:16: runtime fault DIV0: division by zero", "", 0},
           {"n := 7; n := n MOD k;", "FB: t.st:3:16: runtime fault DIV0: MOD by zero", "", 0},
           {"a[n - 1] := 1;", "FB: t.st:3:2: runtime fault INDEX: index -1 out of range [0..3]", "",
            0},
           {"n := -32768; k := a[n - 1];",
            "FB: t.st:3:20: runtime fault INDEX: index 32767 out of range [0..3]", "", 0},
           {"n := 4; a[n - 1] := 5; k := a[n - 1] + a[n + -1];", "", "k", 10},
           {"IF a[n - 1] > 0 THEN k := 1; END_IF;",
            "FB: t.st:3:5: runtime fault INDEX: index -1 out of range [0..3]", "", 0},
           {"a[n + 9] := a[n - 1];",
            "FB: t.st:3:14: runtime fault INDEX: index -1 out of range [0..3]", "", 0},
           {"a[2] := 7; n := 3; a[n] := a[n - 1]; IF a[n] = 7 THEN k := 1; END_IF;", "", "k", 1},
           {"a[1] := 5; FOR n := 3 TO 1 BY -1 DO IF a[n - 1] >= 5 THEN EXIT; END_IF; k := k + 1; "
            "END_FOR;",
            "", "k", 1},
           {"u := ULINT#9223372036854775807; u := u + u; IF u > ULINT#1 THEN n := 1; ELSE n := 2; "
            "END_IF;",
            "", "n", 1},
           {"d := -1; IF d > 1 THEN n := 1; ELSE n := 2; END_IF;", "", "n", 2},
           {"r := 16777216.0; r := r + 1.0; IF r = 16777216.0 THEN n := 1; END_IF;", "", "n", 1},
           {"FOR n := 1 TO 10 DO IF n >= 4 THEN EXIT; END_IF; k := k + 1; END_FOR;", "", "k", 3},
       }) {
    std::string src = "FUNCTION_BLOCK FB\n" + decls + c.body + "\nEND_FUNCTION_BLOCK\n";
    auto u = CompileText(src);
    ASSERT_TRUE(u) << u.error().Message();
    Runner r(*u, "FB");
    EXPECT_EQ(r.Call(), c.err) << c.body;
    if (*c.var != 0) {
      EXPECT_EQ(r.Int(c.var), c.want) << c.body;
    }
  }
}
// k := l op (m op c) in one step: both results rounded to REAL, the inner divisor checked at
// the inner operator.
TEST(Stmt, InlinedFloatAccumulation) {
  Runner r =
      RunBody("r : REAL := 0.1; x : LREAL := 0.1;", "r := r + r * REAL#3.0; x := x - x / 3.0;");
  const float r0 = 0.1f;
  const float prod = static_cast<float>(static_cast<double>(r0) * 3.0);
  EXPECT_EQ(r.Float("r"), static_cast<double>(static_cast<float>(static_cast<double>(r0) + prod)));
  EXPECT_EQ(r.Float("x"), 0.1 - 0.1 / 3.0);
  auto u = CompileText(
      "FUNCTION_BLOCK FB VAR r : REAL := 1.0; z : REAL; END_VAR\nr := r + r / "
      "z;\nEND_FUNCTION_BLOCK");
  ASSERT_TRUE(u);
  Runner q(*u, "FB");
  EXPECT_EQ(q.Call(), "FB: t.st:2:12: runtime fault DIV0: division by zero");
  EXPECT_EQ(q.Float("r"), 1.0);
}
// IF .. THEN EXIT counts the IF and the EXIT as the general IF does, up to the budget fault.
TEST(Stmt, IfExitCountsLikeTheGeneralForm) {
  const char* fused = "FOR i := 1 TO 10 DO IF i = 3 THEN EXIT; END_IF; END_FOR; n := 1;";
  const char* general = "FOR i := 1 TO 10 DO IF (i = 3) = TRUE THEN EXIT; END_IF; END_FOR; n := 1;";
  Runner f = RunBody("i : INT; n : DINT;", fused);
  Runner g = RunBody("i : INT; n : DINT;", general);
  EXPECT_EQ(f.ex.Count(), 8);  // FOR, 3 IFs, 2 iterations, the EXIT, n := 1
  EXPECT_EQ(g.ex.Count(), f.ex.Count());
  for (int64_t budget : {6, 7}) {
    for (const char* body : {fused, general}) {
      auto u = CompileText(std::string("FUNCTION_BLOCK FB VAR i : INT; n : DINT; END_VAR ") + body +
                           " END_FUNCTION_BLOCK");
      ASSERT_TRUE(u);
      Runner r(*u, "FB");
      r.ex.Budget = budget;
      EXPECT_EQ(r.Call(), "FB: :0:0: runtime fault BUDGET: instruction budget of " +
                              std::to_string(budget) + " operations per scan exceeded")
          << body;
      EXPECT_EQ(r.ex.Count(), budget + 1) << body;
      EXPECT_EQ(r.Int("i"), 3) << body;
    }
  }
}
// Whatever the mix of loops, branches and calls, a budget of b operations lets exactly b run:
// the fault comes at the first check past b, and a budget equal to the whole count is enough.
TEST(Stmt, BudgetEndsAtTheExactOperation) {
  struct Program {
    int depth;  // the most loops that can end together
    const char* src;
  };
  const Program programs[] = {
      // loops with constant and run-time bounds, EXIT, CASE and nested IF
      {2,
       "FUNCTION_BLOCK FB VAR_INPUT lim : INT := 6; END_VAR VAR i, j, n : INT; END_VAR\n"
       "FOR i := 1 TO 5 DO\n"
       "  FOR j := 0 TO lim DO IF j > i THEN EXIT; END_IF; n := n + 1; END_FOR;\n"
       "  CASE n MOD 3 OF 0: n := n + 2; 1: IF i = 2 THEN n := n + 1; ELSE n := n - 1; END_IF; "
       "END_CASE;\n"
       "END_FOR;\n"
       "FOR i := 3 TO 1 BY -1 DO n := n * 2; END_FOR;\n"
       "END_FUNCTION_BLOCK"},
      // a user FB called inside a loop, itself looping; a RETURN out of a nested loop
      {2,
       "FUNCTION_BLOCK Inner VAR_INPUT x : INT; END_VAR VAR_OUTPUT y : INT; END_VAR VAR k : INT; "
       "END_VAR\n"
       "FOR k := 1 TO 3 DO y := y + x; END_FOR;\n"
       "END_FUNCTION_BLOCK\n"
       "FUNCTION_BLOCK FB VAR i, j, n : INT; b : Inner; END_VAR\n"
       "FOR i := 1 TO 4 DO b(x := i); n := n + b.y; END_FOR;\n"
       "FOR i := 1 TO 9 DO FOR j := 1 TO 9 DO IF i * j = 12 THEN RETURN; END_IF; END_FOR; "
       "END_FOR;\n"
       "n := 0;\n"
       "END_FUNCTION_BLOCK"},
      // FUNCTIONs called from expressions inside loops
      {2,
       "FUNCTION Sq : INT VAR_INPUT x : INT; END_VAR VAR k : INT; END_VAR\n"
       "Sq := 0; FOR k := 1 TO x DO Sq := Sq + x; END_FOR;\n"
       "END_FUNCTION\n"
       "FUNCTION_BLOCK FB VAR i, n : INT; END_VAR\n"
       "FOR i := 1 TO 4 DO n := n + Sq(i); IF Sq(2) = 4 THEN n := n + 1; END_IF; END_FOR;\n"
       "END_FUNCTION_BLOCK"},
      // loops with run-time bounds around loops that fit, EXIT from a CASE arm and an ELSIF
      // branch, RETURN from three loops deep
      {3,
       "FUNCTION_BLOCK FB VAR_INPUT lim : INT := 5; END_VAR VAR i, j, k, n : INT; END_VAR\n"
       "FOR i := 1 TO lim DO\n"
       "  FOR j := 1 TO 3 DO CASE i + j OF 4: EXIT; 5..6: n := n + 2; ELSE n := n + 1; END_CASE; "
       "END_FOR;\n"
       "  FOR j := 1 TO lim DO IF j = 1 THEN n := n + 1; ELSIF j = i THEN EXIT; ELSE n := n - 1; "
       "END_IF; END_FOR;\n"
       "END_FOR;\n"
       "FOR i := 1 TO lim DO FOR j := 1 TO 2 DO FOR k := 1 TO lim DO\n"
       "  IF i * j * k = 12 THEN RETURN; END_IF; n := n + 1;\n"
       "END_FOR; END_FOR; END_FOR;\n"
       "n := 0;\n"
       "END_FUNCTION_BLOCK"},
  };
  for (const Program& p : programs) {
    const char* src = p.src;
    auto u = CompileText(src);
    ASSERT_TRUE(u) << u.error().Message();
    Runner whole(*u, "FB");
    ASSERT_EQ(whole.Call(), "");
    const int64_t total = whole.ex.Count();
    ASSERT_GT(total, 20) << src;
    int64_t last = 0;
    std::map<int64_t, std::vector<int64_t>> seen;  // memory at each count a fault came at
    for (int64_t b = 0; b <= total; ++b) {
      Runner r(*u, "FB");
      r.ex.Budget = b;
      std::string err = r.Call();
      // The last operations may be iteration counts, which never fault.
      if (b == total || (err.empty() && b >= total - 2)) {
        EXPECT_EQ(err, "") << src;
        EXPECT_EQ(r.ex.Count(), total) << src;
        continue;
      }
      EXPECT_EQ(err, "FB: :0:0: runtime fault BUDGET: instruction budget of " + std::to_string(b) +
                         " operations per scan exceeded")
          << src << " budget " << b;
      // Iterations count without a check of their own, so the fault may come as many
      // operations later as loops end together, never earlier and never after a statement
      // that should not have run.
      const int64_t c = r.ex.Count();
      EXPECT_GT(c, b) << src << " budget " << b;
      EXPECT_LE(c, b + 1 + p.depth) << src << " budget " << b;
      EXPECT_GE(c, last) << src << " budget " << b;
      last = c;
      auto [at, fresh] = seen.emplace(c, r.inst.Mem.I);
      if (!fresh) {
        EXPECT_EQ(at->second, r.inst.Mem.I) << src << " budget " << b;
      }
    }
  }
}
// Loops whose budget fits run as one fused loop; a FUNCTION call in the body (which changes
// nothing but the count) makes the same loop run checked, statement by statement. Both must
// leave the same memory and the same error, and the fused loop must not count more.
TEST(Stmt, FusedLoopsMatchTheGeneralForm) {
  const char* decls =
      "i, j, k, n : INT; d, q, s, key : DINT; u, w : UDINT; x : ULINT; wd : WORD; "
      "a : ARRAY[0..9] OF DINT := [5, -3, 8, 1, 9, -7, 2, 2, 0, 4]; c : ARRAY[-3..3] OF INT; "
      "r : REAL := 1.0; z : INT;";
  struct Loop {
    const char* head;
    const char* body;
    const char* after;
  };
  const Loop loops[] = {
      // insertion sort: guards with EXIT, elements indexed by k - 1 and k
      {"FOR i := 1 TO 9 DO key := a[i]; k := i;\nFOR j := 1 TO 9 DO",
       "IF k = 0 THEN EXIT; END_IF; IF a[k - 1] <= key THEN EXIT; END_IF; a[k] := a[k - 1]; "
       "k := k - 1;",
       "END_FOR; a[k] := key; END_FOR;"},
      // every operand form, wrapping kinds, an expression operand, a downward loop
      {"FOR i := 9 TO 0 BY -2 DO",
       "n := n + 30000; d := d * 65536; wd := wd XOR WORD#7; u := u - 5; q := a[i]; "
       "s := s + a[i] * 3; c[i - 6] := i; a[i + 0] := c[3 - 3]; q := 7 - q; x := x - 1;",
       "END_FOR;"},
      // unsigned and signed comparisons that end the loop
      {"u := 3; x := 10; FOR i := 0 TO 20 DO",
       "IF u > UDINT#4000000000 THEN EXIT; END_IF; IF x < 5 THEN EXIT; END_IF; u := u - 1; "
       "x := x - 1; n := n + 1; IF n >= 100 THEN EXIT; END_IF; IF n <> n THEN EXIT; END_IF;",
       "END_FOR;"},
      // division and MOD, then a division by zero inside the loop
      {"d := 3; FOR i := 1 TO 9 DO",
       "q := 1000 / d; s := s + q MOD 7; w := UDINT#100 / UDINT#3; d := d - 1;", "END_FOR;"},
      // an index out of range inside the loop
      {"FOR i := 0 TO 9 DO", "c[i - 3] := i; s := s + i;", "END_FOR;"},
      // statements run through their nodes: IF blocks, a nested loop, REAL, an EXIT in a block
      {"FOR i := 0 TO 9 DO",
       "IF a[i] > 3 THEN s := s + a[i]; ELSE n := n + 1; END_IF; FOR j := 0 TO 2 DO q := q + j; "
       "END_FOR; r := r * 1.5; IF s > 20 THEN IF n > 0 THEN EXIT; END_IF; END_IF; d := d + 1;",
       "END_FOR;"},
      // a RETURN in a block ends the body
      {"FOR i := 0 TO 9 DO", "n := n + 1; IF n = 4 THEN RETURN; END_IF;", "END_FOR; n := 100;"},
  };
  for (const Loop& l : loops) {
    auto run = [&](bool fused) {
      std::string src = std::string("FUNCTION Zero : INT Zero := 0; END_FUNCTION\n") +
                        "FUNCTION_BLOCK FB VAR " + decls + " END_VAR\n" + l.head + "\n" + l.body +
                        "\n" + (fused ? "" : "z := Zero();\n") + l.after + "\nEND_FUNCTION_BLOCK\n";
      auto u = CompileText(src);
      if (!u) {
        ADD_FAILURE() << u.error().Message();
        return std::unique_ptr<Runner>();
      }
      auto r = std::make_unique<Runner>(*u, "FB");
      r->Call();
      return r;
    };
    auto f = run(true);
    auto g = run(false);
    if (!f || !g) continue;
    std::string ferr = f->Call(), gerr = g->Call();  // a second call starts from the first's state
    EXPECT_EQ(ferr, gerr) << l.body;
    EXPECT_EQ(f->inst.Mem.I, g->inst.Mem.I) << l.body;
    EXPECT_EQ(f->inst.Mem.F, g->inst.Mem.F) << l.body;
    EXPECT_LE(f->ex.Count(), g->ex.Count()) << l.body;
  }
}
TEST(Stmt, LargeCopiesChargeTheirWork) {
  // Up to 4096 cells a copy is one operation; beyond, one more per 4096 cells (rounded up).
  Runner small =
      RunBody("i : INT; x, y : ARRAY[1..4096] OF INT;", "FOR i := 1 TO 100 DO y := x; END_FOR;");
  EXPECT_EQ(small.ex.Count(), 1 + 100 * 2);
  // 65536 cells: 15 operations more per copy.
  const std::string decls = "i : INT; x, y : ARRAY[0..65535] OF LREAL;";
  const std::string loop = "FOR i := 1 TO 100 DO y := x; END_FOR;";
  Runner big = RunBody(decls, loop);
  EXPECT_EQ(big.ex.Count(), 1 + 100 * (2 + 15));
  auto u = CompileText("FUNCTION_BLOCK FB VAR " + decls + " n : INT; END_VAR " + loop +
                       " n := 1; END_FUNCTION_BLOCK");
  ASSERT_TRUE(u) << u.error().Message();
  for (int64_t budget : {int64_t{1000}, int64_t{1701}, int64_t{1702}}) {
    Runner r(*u, "FB");
    r.ex.Budget = budget;
    std::string want = budget > 1701 ? ""
                                     : "FB: :0:0: runtime fault BUDGET: instruction budget of " +
                                           std::to_string(budget) + " operations per scan exceeded";
    EXPECT_EQ(r.Call(), want) << budget;
    EXPECT_EQ(r.Int("n"), budget > 1701 ? 1 : 0) << budget;
  }
  // A string counts by its length: 1000 STRING[1024] are 129000 cells of work.
  Runner strs = RunBody("x, y : ARRAY[1..1000] OF STRING[1024];", "y := x;");
  EXPECT_EQ(strs.ex.Count(), 1 + DataOps(1000 * (1 + 1024 / 8)));
  EXPECT_EQ(DataOps(1000 * (1 + 1024 / 8)), 31);
  // A large VAR_TEMP is reset at every activation and charges that work.
  Runner temp = RunBody("n : INT; END_VAR VAR_TEMP t : ARRAY[0..65535] OF LREAL;", "n := 1;");
  EXPECT_EQ(temp.ex.Count(), 15 + 1);
}

TEST(Stmt, EmptyForBodyInClosedForm) {
  // Counted like the literal loop: one for the FOR, one per iteration.
  Runner r = RunBody("i : DINT; n : INT;", "FOR i := 1 TO 30000 BY 7 DO END_FOR; n := 1;");
  EXPECT_EQ(r.ex.Count(), 1 + 4286 + 1);
  EXPECT_EQ(r.Int("i"), 1 + 4285 * 7);
  // A loop far beyond the budget ends at once; as the last statement it does not fault.
  Runner big = RunBody("u : ULINT;", "FOR u := 0 TO ULINT#9223372036854775807 BY 3 DO END_FOR;");
  EXPECT_EQ(big.Int("u"), 9223372036854775806);
  auto u = CompileText(
      "FUNCTION_BLOCK FB VAR u : ULINT; n : INT; END_VAR FOR u := 0 TO ULINT#9223372036854775807 "
      "DO END_FOR; n := 1; END_FUNCTION_BLOCK");
  ASSERT_TRUE(u);
  Runner c(*u, "FB");
  EXPECT_EQ(
      c.Call(),
      "FB: :0:0: runtime fault BUDGET: instruction budget of 1000000 operations per scan exceeded");
  EXPECT_EQ(c.Int("n"), 0);
  // Down-counting and empty ranges.
  Runner d = RunBody("i : INT := 5;", "FOR i := 10 TO -10 BY -4 DO END_FOR;");
  EXPECT_EQ(d.Int("i"), -10);
  Runner e = RunBody("i : INT := 5;", "FOR i := 10 TO 9 DO END_FOR;");
  EXPECT_EQ(e.Int("i"), 5);
  EXPECT_EQ(e.ex.Count(), 1);
}

TEST(Stmt, ExitAndReturn) {
  Runner r = RunBody("i, j : INT; inner, outer, after : DINT;",
                     "FOR i := 1 TO 3 DO\n"
                     "  FOR j := 1 TO 5 DO\n"
                     "    IF j = 2 THEN EXIT; END_IF;\n"
                     "    inner := inner + 1;\n"
                     "  END_FOR;\n"
                     "  outer := outer + 1;\n"
                     "END_FOR;\n"
                     "after := 1;");
  EXPECT_EQ(r.Int("inner"), 3);
  EXPECT_EQ(r.Int("outer"), 3);
  EXPECT_EQ(r.Int("after"), 1);
  EXPECT_EQ(r.Int("j"), 2);
  Runner q = RunBody("i : INT; n, after : DINT;",
                     "IF TRUE THEN\n"
                     "  FOR i := 1 TO 10 DO\n"
                     "    CASE i OF 4: RETURN; END_CASE;\n"
                     "    n := n + 1;\n"
                     "  END_FOR;\n"
                     "END_IF;\n"
                     "after := 1;");
  EXPECT_EQ(q.Int("n"), 3);
  EXPECT_EQ(q.Int("i"), 4);
  EXPECT_EQ(q.Int("after"), 0);
}

// Branches, arms and loops are jumps within one body: every path counts exactly its own
// statements (an IF one operation whichever branch runs, an ELSIF test none, each iteration one
// more), EXIT leaves the innermost loop from any depth of branches, RETURN ends the body from
// any depth of loops. lim is 10.
TEST(Stmt, ControlFlowCountsEveryPath) {
  struct Path {
    const char* body;
    int64_t count;
    int64_t n;
  };
  const Path paths[] = {
      {"IF lim = 1 THEN n := 1; ELSIF lim = 10 THEN n := 2; ELSE n := 3; END_IF;", 2, 2},
      {"IF lim = 1 THEN n := 1; ELSIF lim = 2 THEN n := 2; ELSIF lim = 3 THEN n := 3; END_IF;", 1,
       0},
      {"IF lim = 1 THEN n := 1; ELSIF lim = 2 THEN n := 2; ELSE n := 3; n := n * 2; END_IF;", 3, 6},
      {"IF lim > 1 THEN IF lim > 5 THEN n := 7; END_IF; ELSE n := 1; END_IF; n := n + 1;", 4, 8},
      {"CASE lim OF 1: n := 1; 5..12: n := 2; n := n + 1; ELSE n := 9; END_CASE;", 3, 3},
      {"CASE lim OF 1: n := 1; END_CASE;", 1, 0},
      {"CASE lim OF 1: n := 1; ELSE END_CASE; n := 5;", 2, 5},
      // FOR 1; i = 1..3: CASE, n := n + 1 and the iteration; i = 4: CASE and EXIT
      {"FOR i := 1 TO lim DO CASE i OF 4: EXIT; ELSE n := n + 1; END_CASE; END_FOR;", 12, 3},
      // per outer i: inner FOR 1 + 3 per inner iteration + IF and EXIT 2 + n := n + 100 1 +
      // the iteration 1
      {"FOR i := 1 TO 3 DO FOR j := 1 TO lim DO IF j > i THEN EXIT; END_IF; n := n + 1; "
       "END_FOR; n := n + 100; END_FOR;",
       34, 306},
      {"FOR i := 1 TO lim DO FOR j := 1 TO 2 DO CASE i * j OF 6: RETURN; END_CASE; n := n + 1; "
       "END_FOR; END_FOR; n := -1;",
       23, 5},
      {"FOR i := 1 TO lim DO IF i = 2 THEN n := n + 1; ELSIF i = 3 THEN EXIT; END_IF; END_FOR;", 8,
       1},
  };
  for (const Path& p : paths) {
    Runner r = RunBody("i, j, n : INT;", p.body);
    EXPECT_EQ(r.ex.Count(), p.count) << p.body;
    EXPECT_EQ(r.Int("n"), p.n) << p.body;
  }
}

// Assignments and conditions of one or two cells, negated or not, joined by AND or OR, are
// read inline; every combination gives what the operators give.
TEST(Stmt, TruthOfLiterals) {
  const char* body =
      "x1 := NOT a; x2 := a AND NOT b; x3 := NOT a OR b; x4 := NOT a AND NOT b; x5 := a OR b;\n"
      "IF NOT a THEN y1 := TRUE; END_IF; IF a AND NOT b THEN y2 := TRUE; END_IF;\n"
      "IF NOT a OR NOT b THEN y3 := TRUE; END_IF; IF a OR b THEN y4 := TRUE; END_IF;";
  for (int m = 0; m < 4; ++m) {
    const bool a = (m & 1) != 0, b = (m & 2) != 0;
    Runner r = RunBody(std::string("a : BOOL := ") + (a ? "TRUE" : "FALSE") + "; b : BOOL := " +
                           (b ? "TRUE" : "FALSE") + "; x1, x2, x3, x4, x5, y1, y2, y3, y4 : BOOL;",
                       body);
    EXPECT_EQ(r.Bool("x1"), !a) << m;
    EXPECT_EQ(r.Bool("x2"), a && !b) << m;
    EXPECT_EQ(r.Bool("x3"), !a || b) << m;
    EXPECT_EQ(r.Bool("x4"), !a && !b) << m;
    EXPECT_EQ(r.Bool("x5"), a || b) << m;
    EXPECT_EQ(r.Bool("y1"), !a) << m;
    EXPECT_EQ(r.Bool("y2"), a && !b) << m;
    EXPECT_EQ(r.Bool("y3"), !a || !b) << m;
    EXPECT_EQ(r.Bool("y4"), a || b) << m;
  }
}

TEST(Stmt, IfAndCase) {
  const char* body =
      "IF x < 0 THEN kind := 1; ELSIF x = 0 THEN kind := 2; ELSIF x < 10 THEN kind := 3; ELSE kind "
      ":= 4; END_IF;\n"
      "CASE x OF\n"
      "  -100..-1, 0: c := 10;\n"
      "  1..5: c := 20;\n"
      "  3: c := 30;\n"
      "  6, 8: c := 40;\n"
      "ELSE c := 50;\n"
      "END_CASE;\n"
      "CASE ev OF E.A: en := 1; E#c: en := 3; END_CASE;";
  struct IfCase {
    int x;
    int kind;
    int c;
  };
  for (const IfCase& ic : std::vector<IfCase>{
           {-5, 1, 10}, {0, 2, 10}, {3, 3, 20}, {8, 3, 40}, {7, 3, 50}, {12, 4, 50}}) {
    Runner r =
        RunBody("x : INT := " + std::to_string(ic.x) + "; kind, c, en : INT; ev : E := E.C;", body);
    EXPECT_EQ(r.Int("kind"), ic.kind) << ic.x;
    EXPECT_EQ(r.Int("c"), ic.c) << ic.x;
    EXPECT_EQ(r.Int("en"), 3);
  }
  // ULINT selectors compare signed: a value of 2^63 or more is below every small label.
  Runner u = RunBody("v : ULINT; c : INT;",
                     "v := v - 1; CASE v OF 0..100: c := 1; ELSE c := 2; END_CASE;");
  EXPECT_EQ(u.Int("c"), 2);
}

TEST(Stmt, Assignments) {
  Runner r = RunBody(
      "s10 : STRING[10]; s80 : STRING := 'abcdefghijklmnopqrstuvwxyz'; "
      "big : ARRAY[1..2] OF STRING := ['0123456789abcdef', 'x']; small : ARRAY[1..2] OF STRING[4]; "
      "k : INT := 2; arr : ARRAY[1..3] OF INT; f : REAL; l : LREAL := 0.1; b : BOOL; d : DINT; "
      "w : WORD := 16#F0; dw : DWORD;",
      "s10 := s80; small := big; arr[k] := 7; arr[k + 1] := arr[k] * 2; f := 1 + 0.1; "
      "l := f; b := NOT b; d := -INT#3; dw := w;");
  EXPECT_EQ(r.Str("s10"), "abcdefghij");
  const Size sm = r.V("small").Off;
  EXPECT_EQ(r.inst.Mem.S[sm.S], "0123456789abcdef");  // aggregate copies keep strings whole
  const Size ar = r.V("arr").Off;
  EXPECT_EQ(r.inst.Mem.I[ar.I + 1], 7);
  EXPECT_EQ(r.inst.Mem.I[ar.I + 2], 14);
  EXPECT_EQ(r.Float("f"), static_cast<double>(1.1f));
  EXPECT_EQ(r.Float("l"), static_cast<double>(1.1f));
  EXPECT_TRUE(r.Bool("b"));
  EXPECT_EQ(r.Int("d"), -3);
  EXPECT_EQ(r.Int("dw"), 0xF0);
}

TEST(Stmt, ValueBeforeTargetIndex) {
  auto u = CompileText(
      "FUNCTION_BLOCK FB VAR a : ARRAY[1..3] OF DINT; k : INT := 9; z : DINT; END_VAR\n"
      "a[k] := 1 / z;\nEND_FUNCTION_BLOCK");
  ASSERT_TRUE(u) << u.error().Message();
  Runner r(*u, "FB");
  EXPECT_EQ(r.Call(), "FB: t.st:2:11: runtime fault DIV0: division by zero");
}

TEST(Stmt, StructCopies) {
  const char* types =
      "TYPE ST_In : STRUCT v : ARRAY[0..1] OF INT; s : STRING[3]; END_STRUCT; END_TYPE\n"
      "TYPE ST_Out : STRUCT a : BOOL; inner : ST_In; r : LREAL; END_STRUCT; END_TYPE\n";
  auto u =
      CompileText(std::string(types) +
                  "FUNCTION_BLOCK FB VAR x : ST_Out := (a := TRUE, inner := (v := [4, 5], s := "
                  "'xyz'), r := 2.5);\n"
                  "y : ST_Out; arr : ARRAY[0..2] OF ST_Out; k : INT := 2; END_VAR\n"
                  "y := x; arr[k] := y; arr[0].inner := arr[k].inner; arr[0].inner.v[1] := 9;\n"
                  "END_FUNCTION_BLOCK");
  ASSERT_TRUE(u) << u.error().Message();
  Runner r(*u, "FB");
  ASSERT_EQ(r.Call(), "");
  const Mem& m = r.inst.Mem;
  Size y = r.V("y").Off, arr = r.V("arr").Off;
  EXPECT_TRUE(m.B[y.B]);
  EXPECT_EQ(m.I[y.I], 4);
  EXPECT_EQ(m.I[y.I + 1], 5);
  EXPECT_EQ(m.S[y.S], "xyz");
  EXPECT_EQ(m.F[y.F], 2.5);
  EXPECT_TRUE(m.B[arr.B + 2]);
  EXPECT_EQ(m.I[arr.I + 4 + 1], 5);
  EXPECT_EQ(m.I[arr.I + 1], 9);
  EXPECT_EQ(m.I[arr.I], 4);
  EXPECT_EQ(m.S[arr.S], "xyz");
  EXPECT_FALSE(m.B[arr.B]);  // arr[0].a untouched
}

// Structures of the same name from different units are interchangeable unless their sizes
// differ.
TEST(Stmt, SameNamedStructuresOfOtherUnits) {
  auto d1 = CompileText(
      "TYPE ST_X : STRUCT v : INT; END_STRUCT; END_TYPE\n"
      "FUNCTION_BLOCK F1 VAR_INPUT x : ST_X; END_VAR END_FUNCTION_BLOCK",
      {}, {}, "d1");
  auto d2 = CompileText(
      "TYPE ST_X : STRUCT w : INT; END_STRUCT; END_TYPE\n"
      "FUNCTION_BLOCK F2 VAR_INPUT x : ST_X; END_VAR END_FUNCTION_BLOCK",
      {}, {}, "d2");
  auto d3 = CompileText(
      "TYPE ST_X : STRUCT w : INT; z : BOOL; END_STRUCT; END_TYPE\n"
      "FUNCTION_BLOCK F3 VAR_INPUT x : ST_X; END_VAR END_FUNCTION_BLOCK",
      {}, {}, "d3");
  ASSERT_TRUE(d1 && d2 && d3);
  EXPECT_EQ(
      CompileError("FUNCTION_BLOCK FB VAR a : F1; b : F2; END_VAR a.x := b.x; END_FUNCTION_BLOCK",
                   {}, {*d1, *d2}),
      "");
  EXPECT_EQ(
      CompileError("FUNCTION_BLOCK FB VAR a : F1; c : F3; END_VAR\na.x := c.x; END_FUNCTION_BLOCK",
                   {}, {*d1, *d3}),
      "t.st:2:1: cannot assign ST_X to ST_X");
}

TEST(Stmt, CallAllocatesNothing) {
  auto u = CompileText(R"(
TYPE ST_P : STRUCT a : ARRAY[0..3] OF DINT; s : STRING; END_STRUCT; END_TYPE
FUNCTION_BLOCK FB
VAR_TEMP tmp : STRING := 'temporary text that is long enough'; END_VAR
VAR n, i : DINT; s, s2 : STRING; p, q : ST_P; arr : ARRAY[0..9] OF LREAL; k : INT; END_VAR
n := n + 1;
FOR i := 0 TO 9 DO arr[i] := arr[i] * 1.5 + 1.0; END_FOR;
s := 'a string longer than the small-string buffer';
s2 := s;
p.s := tmp;
q := p;
k := (k + 1) MOD 4;
p.a[k] := n;
CASE k OF 0..1: s2 := tmp; ELSE s2 := 'x'; END_CASE;
END_FUNCTION_BLOCK
)");
  ASSERT_TRUE(u) << u.error().Message();
  Runner r(*u, "FB");
  ASSERT_EQ(r.Call(), "");  // warms the strings
  ASSERT_EQ(r.Call(), "");
  long before = testing::AllocCount();
  for (int c = 0; c < 50; ++c) (void)r.inst.Call(r.ex);
  EXPECT_EQ(testing::AllocCount() - before, 0);
  EXPECT_EQ(r.Int("n"), 52);
}

// Programs whose results are worked out by hand.
TEST(Stmt, Programs) {
  // Sum of 1..100 and of the odd numbers below 20.
  Runner sum = RunBody("i : INT; s, odd : DINT;",
                       "s := 0; odd := 0; FOR i := 1 TO 100 DO s := s + i; END_FOR;\n"
                       "FOR i := 19 TO 1 BY -2 DO odd := odd + i; END_FOR;");
  EXPECT_EQ(sum.Int("s"), 5050);
  EXPECT_EQ(sum.Int("odd"), 100);
  // Bubble sort of eight values.
  Runner sort = RunBody(
      "v : ARRAY[1..8] OF INT := [5, -3, 9, 0, 9, 2, -7, 4]; i, j : INT; tmp : INT; swapped : "
      "BOOL;",
      "FOR i := 1 TO 7 DO\n"
      "  swapped := FALSE;\n"
      "  FOR j := 1 TO 7 DO\n"
      "    IF v[j] > v[j + 1] THEN tmp := v[j]; v[j] := v[j + 1]; v[j + 1] := tmp; swapped := "
      "TRUE; END_IF;\n"
      "  END_FOR;\n"
      "  IF NOT swapped THEN EXIT; END_IF;\n"
      "END_FOR;");
  Size v = sort.V("v").Off;
  EXPECT_EQ(std::vector<int64_t>(sort.inst.Mem.I.begin() + v.I, sort.inst.Mem.I.begin() + v.I + 8),
            (std::vector<int64_t>{-7, -3, 0, 2, 4, 5, 9, 9}));
  // Population count and bit reversal of a WORD by masks.
  Runner bits = RunBody("x : WORD := 16#B1C3; m : WORD; rev : WORD; cnt, i : INT; bit : WORD;",
                        "m := 16#0001; bit := 16#8000;\n"
                        "FOR i := 0 TO 15 DO\n"
                        "  IF (x AND m) <> 0 THEN cnt := cnt + 1; rev := rev OR bit; END_IF;\n"
                        "  CASE i OF\n"
                        "    0: m := 16#0002; bit := 16#4000;  1: m := 16#0004; bit := 16#2000;\n"
                        "    2: m := 16#0008; bit := 16#1000;  3: m := 16#0010; bit := 16#0800;\n"
                        "    4: m := 16#0020; bit := 16#0400;  5: m := 16#0040; bit := 16#0200;\n"
                        "    6: m := 16#0080; bit := 16#0100;  7: m := 16#0100; bit := 16#0080;\n"
                        "    8: m := 16#0200; bit := 16#0040;  9: m := 16#0400; bit := 16#0020;\n"
                        "    10: m := 16#0800; bit := 16#0010; 11: m := 16#1000; bit := 16#0008;\n"
                        "    12: m := 16#2000; bit := 16#0004; 13: m := 16#4000; bit := 16#0002;\n"
                        "    14: m := 16#8000; bit := 16#0001;\n"
                        "  END_CASE;\n"
                        "END_FOR;\n"
                        "x := NOT x XOR 16#00FF;");
  EXPECT_EQ(bits.Int("cnt"), 8);       // B1C3 = 1011 0001 1100 0011
  EXPECT_EQ(bits.Int("rev"), 0xC38D);  // reversed: 1100 0011 1000 1101
  EXPECT_EQ(bits.Int("x"), 0x4EC3);    // NOT B1C3 = 4E3C, XOR 00FF = 4EC3
  // A counter driven over scans keeps its state between calls; temporaries do not.
  Runner scans =
      RunBody("count : DINT; phase : INT; seen : ARRAY[0..2] OF DINT;",
              "count := count + 1; phase := (phase + 1) MOD 3; seen[phase] := count;", 7);
  EXPECT_EQ(scans.Int("count"), 7);
  EXPECT_EQ(scans.Int("phase"), 1);
  Size s = scans.V("seen").Off;
  EXPECT_EQ(scans.inst.Mem.I[s.I + 0], 6);
  EXPECT_EQ(scans.inst.Mem.I[s.I + 1], 7);
  EXPECT_EQ(scans.inst.Mem.I[s.I + 2], 5);
}

}  // namespace
}  // namespace norv::st

namespace norv::st {
namespace {

// Expressions as deep as the parser accepts compile and run without exhausting the stack.
TEST(Stmt, DeepExpressions) {
  std::string sum = "n";
  for (int i = 0; i < 9000; ++i) sum += " + n";
  std::string nots(9000, ' ');
  for (size_t i = 0; i < nots.size(); i += 4) nots.replace(i, 4, "NOT ");
  std::string src =
      "FUNCTION_BLOCK FB VAR n : DINT := 1; s : DINT; b : BOOL; END_VAR\ns := " + sum +
      ";\nb := " + nots + "b;\nEND_FUNCTION_BLOCK";
  auto u = CompileText(src);
  ASSERT_TRUE(u) << u.error().Message();
  Runner r(*u, "FB");
  ASSERT_EQ(r.Call(), "");
  EXPECT_EQ(r.Int("s"), 9001);
  EXPECT_FALSE(r.Bool("b"));  // 2250 NOTs
  // Types, designators and initialisers are bounded by the type nesting limit.
  auto nested = [](int n) {
    std::string t = "INT", init = "1", idx = "a";
    for (int i = 0; i < n; ++i) {
      t = "ARRAY[0..0] OF " + t;
      init = "[" + init + "]";
      idx += "[0]";
    }
    return "FUNCTION_BLOCK FB VAR a : " + t + " := " + init + "; k : INT; END_VAR\nk := " + idx +
           ";\nEND_FUNCTION_BLOCK";
  };
  auto ok = CompileText(nested(250));
  ASSERT_TRUE(ok) << ok.error().Message();
  Runner n(*ok, "FB");
  ASSERT_EQ(n.Call(), "");
  EXPECT_EQ(n.Int("k"), 1);
  EXPECT_EQ(CompileError(nested(9000)), "t.st:1:27: type nested deeper than 256");
}

}  // namespace
}  // namespace norv::st
