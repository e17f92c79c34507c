// Calls: function-block call statements over scans, standard functions, conversions and
// FUNCTION calls.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "iec/literal.h"
#include "st/access.h"
#include "st/alloccount_testing.h"
#include "st/ast.h"
#include "st/compile_testing.h"
#include "st/native.h"
#include "st/stack.h"

namespace norv::st {
namespace {

// Built-in block types; tests that pass All() to CompileText can declare instances of these.
constexpr const char* kBuiltins[] = {"TON", "TOF", "TP", "CTU", "CTD", "R_TRIG", "F_TRIG"};
std::vector<std::string> All() { return {std::begin(kBuiltins), std::end(kBuiltins)}; }

// Each Call runs one scan. The expected ET values show each Call advancing the timer by 20 ms.
// Only scan 1 passes IN := TRUE. Scans 2 to 5 pass only PT, so IN keeps its earlier TRUE: an input
// left out of a call keeps its value. At scan 5, ET reaches PT (100), so Q turns TRUE. Scan 6
// passes IN := FALSE, which clears both Q and ET.
TEST(Calls, TimerOverScans) {
  auto u = CompileText(R"(
FUNCTION_BLOCK FB
VAR t : TON; go : BOOL := TRUE; q : ARRAY[1..6] OF BOOL; et : ARRAY[1..6] OF TIME; n : INT; END_VAR
n := n + 1;
IF n = 1 THEN t(IN := go, PT := T#100ms); ELSIF n < 6 THEN t(PT := T#100ms); ELSE t(IN := FALSE); END_IF;
q[n] := t.Q; et[n] := t.ET;
END_FUNCTION_BLOCK
)",
                       All());
  ASSERT_TRUE(u) << u.error().Message();
  Runner r(*u, "FB");
  for (int i = 0; i < 6; ++i) ASSERT_EQ(r.Call(), "");
  // Off holds one offset per storage slot. q's BOOL cells and et's TIME cells lie contiguously in
  // their slots, so q.B + i is q[i + 1].
  Size q = r.V("q").Off, et = r.V("et").Off;
  std::vector<bool> qs;
  std::vector<int64_t> ets;
  for (int i = 0; i < 6; ++i) {
    qs.push_back(r.inst.Mem.B[q.B + i] != 0);
    ets.push_back(r.inst.Mem.I[et.I + i]);
  }
  EXPECT_EQ(qs, (std::vector<bool>{false, false, false, false, true, false}));
  EXPECT_EQ(ets, (std::vector<int64_t>{20, 40, 60, 80, 100, 0}));
}

TEST(Calls, FBCallErrors) {
  struct Case {
    const char* body;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"t(TRUE);", "t.st:3:3: FB calls need named arguments (name := value)"},
           {"t(Q := TRUE);", "t.st:3:3: TON has no input Q"},
           {"t(IN := TRUE, in := FALSE);", "t.st:3:15: input IN given twice"},
           {"t(PT := 5);", "t.st:3:3: cannot use an integer literal as TIME (write T#...)"},
           {"n(IN := TRUE);", "t.st:3:1: INT is not an FB instance"},
           {"ts(IN := TRUE);", "t.st:3:1: ARRAY[1..2] OF TON is not an FB instance"},
           {"inner(p := n);", "t.st:3:7: cannot pass INT as ST_P"},
           {"inner(p := other);", "t.st:3:7: cannot pass ST_Q as ST_P"},
           {"inner(p := pp);", ""},
           {"x := t.Q();",
            "t.st:3:9: only functions can be called in expressions (FB instances are called as "
            "statements)"},
           {"x := n();", "t.st:3:7: FB instance n can only be called as a statement"},
           {"x := TON();", "t.st:3:9: TON is not a FUNCTION"},
           {"x := nope(1);",
            "t.st:3:10: unknown function nope (not declared in this package or a declared "
            "requirement)"},
       }) {
    std::string src =
        "TYPE ST_P : STRUCT a : INT; END_STRUCT; ST_Q : STRUCT a : INT; END_STRUCT; END_TYPE "
        "FUNCTION_BLOCK Inner VAR_INPUT p : ST_P; END_VAR END_FUNCTION_BLOCK\n"
        "FUNCTION_BLOCK FB VAR t : TON; ts : ARRAY[1..2] OF TON; n : INT; x : BOOL; inner : Inner; "
        "pp : ST_P; other : ST_Q; END_VAR\n" +
        std::string(c.body) + "\nEND_FUNCTION_BLOCK";
    EXPECT_EQ(CompileError(src, All()), c.want) << c.body;
  }
}

TEST(Calls, FBCallOrderAndFaults) {
  // Mode 0 traces to r = 15 + 3 + 10. one gets a = 5 and b = one.a * 2 = 10, since a is written
  // before b is evaluated; d defaults to 1, so sum = 15. arr[1] sums to 1 + 2 = 3, and y = 0.25 *
  // 2.0 = 0.5. arr[2] gets only a := 10, so its sum is 10 and y stays 0 because on is FALSE. one.y
  // = 1.5 * 2.0 = 3.0.
  auto u = CompileText(R"(
FUNCTION_BLOCK Inner
VAR_INPUT a, b : DINT; d : DINT := 1; x : REAL; on : BOOL; s : STRING; END_VAR
VAR_OUTPUT sum : DINT; y : REAL; t : STRING; END_VAR
sum := a + b; IF on THEN y := x * 2.0; END_IF; t := s;
sum := sum / d;
END_FUNCTION_BLOCK
FUNCTION_BLOCK FB
VAR_INPUT k : INT := 1; zero : DINT; mode : INT; END_VAR
VAR arr : ARRAY[1..2] OF Inner; one : Inner; r : DINT; rv : REAL := 0.25; go : BOOL := TRUE; END_VAR
CASE mode OF
  0: one(a := 5, b := one.a * 2, x := 1.5, on := go, s := 'hi'); r := one.sum;
     arr[k](a := 1, b := 2, x := rv, on := TRUE); arr[k + 1](a := 10); r := r + arr[1].sum + arr[2].sum;
  1: arr[k + 5](a := 1 / zero);
  2: one(d := zero);
END_CASE;
END_FUNCTION_BLOCK
)");
  ASSERT_TRUE(u) << u.error().Message();
  Runner r(*u, "FB");
  // mode is zero-initialized, so this first Call takes the CASE branch 0.
  ASSERT_EQ(r.Call(), "");
  EXPECT_EQ(r.Int("r"), 15 + 3 + 10);  // b sees the a just written; arr[2].b keeps 0
  EXPECT_EQ(r.inst.Mem.Float(*r.fb->Lookup("one.y")), 3.0);
  EXPECT_EQ(r.inst.Mem.S[r.fb->Lookup("one.t")->Off.S], "hi");
  EXPECT_EQ(r.inst.Mem.Float(*r.fb->Lookup("arr[1].y")), 0.5);
  EXPECT_EQ(r.inst.Mem.Float(*r.fb->Lookup("arr[2].y")), 0.0);
  // Writing mode's cell between Calls selects the other CASE branches without recompiling.
  Size mode = r.V("mode").Off;
  r.inst.Mem.I[mode.I] = 1;  // the instance index is checked before any argument runs
  EXPECT_EQ(r.Call(), "FB: t.st:14:9: runtime fault INDEX: index 6 out of range [1..2]");
  r.inst.Mem.I[mode.I] = 2;  // a fault inside the nested block names the outer type
  EXPECT_EQ(r.Call(), "FB: t.st:6:12: runtime fault DIV0: division by zero");
}

// Calls of built-in blocks: inputs as written, one by one, whatever mix of constants, cells
// and expressions they are; an argument's fault leaves exactly the earlier inputs written.
TEST(Calls, BuiltinCallInputs) {
  struct Case {
    const char* call;
    // fault; t.IN t.PT t.Q t.ET; c.CU c.R c.PV c.Q c.CV; e.Q; ts[1].IN .PT .Q .ET, ts[2].IN
    const char* want;
  };
  // Each input is written before the next one is evaluated. So R := c.CU sees CU already TRUE when
  // CU comes first, which resets the counter (CV 0). It sees the old FALSE when R comes first,
  // which lets CV count to 1 and set Q. Likewise t.PT > T#10ms reads 50 only if PT was written
  // before it. On DIV0, inputs listed before the faulting one keep their new values (PT 50 or 70),
  // and later ones stay 0. Two e(CLK := x) calls leave Q FALSE, because the second call sees no
  // new rising edge.
  const Case cases[] = {
      {"t(IN := x, PT := T#20ms);", "ok; 1 20 1 20; 0 0 0 0 0; 0; 0 0 0 0 0"},
      {"t(PT := p, IN := TRUE);", "ok; 1 70 0 20; 0 0 0 0 0; 0; 0 0 0 0 0"},
      {"t(IN := x);", "ok; 1 0 1 0; 0 0 0 0 0; 0; 0 0 0 0 0"},
      {"c(CU := x, R := c.CU, PV := 1);", "ok; 0 0 0 0; 1 1 1 0 0; 0; 0 0 0 0 0"},
      {"c(R := c.CU, CU := x, PV := 1);", "ok; 0 0 0 0; 1 0 1 1 1; 0; 0 0 0 0 0"},
      {"c(R := NOT x, CU := x, PV := 3);", "ok; 0 0 0 0; 1 0 3 0 1; 0; 0 0 0 0 0"},
      {"c(R := off, CU := x, PV := 2);", "ok; 0 0 0 0; 1 0 2 0 1; 0; 0 0 0 0 0"},
      {"c(R := x, PV := 2);", "ok; 0 0 0 0; 0 1 2 0 0; 0; 0 0 0 0 0"},
      {"c(CU := x, R := x AND c.CU, PV := 1);", "ok; 0 0 0 0; 1 1 1 0 0; 0; 0 0 0 0 0"},
      {"c(CU := off OR NOT x, R := NOT off AND off, PV := 1);",
       "ok; 0 0 0 0; 0 0 1 0 0; 0; 0 0 0 0 0"},
      {"t(IN := x AND NOT off, PT := T#20ms); e(CLK := NOT x OR x);",
       "ok; 1 20 1 20; 0 0 0 0 0; 1; 0 0 0 0 0"},
      {"t(PT := T#50ms, IN := t.PT > T#10ms);", "ok; 1 50 0 20; 0 0 0 0 0; 0; 0 0 0 0 0"},
      {"t(IN := t.PT > T#10ms, PT := T#50ms);", "ok; 0 50 0 0; 0 0 0 0 0; 0; 0 0 0 0 0"},
      {"t(PT := T#50ms, IN := 1 / zero > 0);", "DIV0; 0 50 0 0; 0 0 0 0 0; 0; 0 0 0 0 0"},
      {"t(IN := 1 / zero > 0, PT := T#50ms);", "DIV0; 0 0 0 0; 0 0 0 0 0; 0; 0 0 0 0 0"},
      {"c(CU := x, PV := 7 + c.CV, R := c.CU);", "ok; 0 0 0 0; 1 1 7 0 0; 0; 0 0 0 0 0"},
      {"c(CU := x, PV := 1 / zero, R := TRUE);", "DIV0; 0 0 0 0; 1 0 0 0 0; 0; 0 0 0 0 0"},
      {"e(CLK := x); e(CLK := x);", "ok; 0 0 0 0; 0 0 0 0 0; 0; 0 0 0 0 0"},
      {"e(CLK := x);", "ok; 0 0 0 0; 0 0 0 0 0; 1; 0 0 0 0 0"},
      {"ts[k](IN := x, PT := T#20ms);", "ok; 0 0 0 0; 0 0 0 0 0; 0; 1 20 1 20 0"},
      {"ts[k + 1](PT := T#50ms, IN := ts[2].PT > T#10ms);", "ok; 0 0 0 0; 0 0 0 0 0; 0; 0 0 0 0 1"},
      {"ts[k](IN := ts[1].PT > T#10ms, PT := T#50ms);", "ok; 0 0 0 0; 0 0 0 0 0; 0; 0 50 0 0 0"},
      {"ts[k](PT := p, IN := 1 / zero > 0);", "DIV0; 0 0 0 0; 0 0 0 0 0; 0; 0 70 0 0 0"},
      {"ts[k + 5](IN := 1 / zero > 0);", "INDE; 0 0 0 0; 0 0 0 0 0; 0; 0 0 0 0 0"},
  };
  for (const Case& c : cases) {
    auto u = CompileText(
        std::string("FUNCTION_BLOCK FB\n"
                    "VAR t : TON; c : CTU; e : R_TRIG; x : BOOL := TRUE; p : TIME := T#70ms; "
                    "zero : INT; off : BOOL; ts : ARRAY[1..2] OF TON; k : INT := 1; END_VAR\n") +
            c.call + "\nEND_FUNCTION_BLOCK\n",
        All());
    ASSERT_TRUE(u) << u.error().Message();
    Runner r(*u, "FB");
    std::string err = r.Call();
    // Four characters after "fault " give the fault code, so INDEX shows up as "INDE" in the
    // table.
    std::string got = err.empty() ? "ok" : err.substr(err.find("fault ") + 6, 4);
    // Both helpers read a value through its dotted path in the FB's layout. BOOLs become 0 or 1 so
    // that a single %d format covers every column.
    auto b = [&](const char* path) { return r.inst.Mem.Bool(*r.fb->Lookup(path)) ? 1 : 0; };
    auto i = [&](const char* path) { return r.inst.Mem.Int(*r.fb->Lookup(path)); };
    got += base::Sprintf("; %d %d %d %d; %d %d %d %d %d; %d", b("t.IN"), i("t.PT"), b("t.Q"),
                         i("t.ET"), b("c.CU"), b("c.R"), i("c.PV"), b("c.Q"), i("c.CV"), b("e.Q"));
    got += base::Sprintf("; %d %d %d %d %d", b("ts[1].IN"), i("ts[1].PT"), b("ts[1].Q"),
                         i("ts[1].ET"), b("ts[2].IN"));
    EXPECT_EQ(got, c.want) << c.call;
  }
}

// Builds an FB whose res has the given type, assigns expr to it, and runs one Call. It returns
// "=value" on success. On a runtime fault it returns "fault " plus the text after "runtime fault
// ". When compilation fails it returns ErrorWithoutPos's text, which the tables expect to start
// with '!'. ul starts at 0, and ul := ul - 1 runs first, so it wraps to the ULINT maximum before
// expr is evaluated.
std::string Eval(const std::string& type, const std::string& expr) {
  std::string src =
      "TYPE E : (A, B := 300); END_TYPE\n"
      "FUNCTION F3 : DINT VAR_INPUT a, b : DINT; c : DINT := 100; END_VAR F3 := a * 10000 + b * "
      "100 + c; END_FUNCTION\n"
      "FUNCTION FS : STRING VAR_INPUT x : STRING; END_VAR FS := x; END_FUNCTION\n"
      "FUNCTION_BLOCK FB VAR nInt : INT := -32768; nDint : DINT := 70000; nX : INT := 150; "
      "rX : REAL := -1.0; bX : BOOL; zero : DINT; w : WORD := 16#8001; dw : DWORD := 16#80000000; "
      "ud : UDINT := 7; ul : ULINT; en : E := E.B; res : " +
      type + "; END_VAR\nul := ul - 1;\nres := " + expr + ";\nEND_FUNCTION_BLOCK\n";
  auto u = CompileText(src);
  if (!u) return ErrorWithoutPos(u.error());
  Runner r(*u, "FB");
  std::string err = r.Call();
  // An example: the text "FB: t.st:...: runtime fault SQRT: square root..." becomes "fault SQRT:
  // square root...".
  if (!err.empty()) return "fault " + err.substr(err.find("runtime fault ") + 14);
  const st::Type* t = r.V("res").Type;
  // The result is formatted by storage slot. Integers go through FormatInt with the kind, so
  // unsigned kinds such as ULINT print their full unsigned value.
  switch (t->Slot()) {
    case iec::Slot::B:
      return r.Bool("res") ? "=TRUE" : "=FALSE";
    case iec::Slot::I:
      return "=" + iec::FormatInt(t->ScalarKind(), r.Int("res"));
    case iec::Slot::F:
      return "=" + base::Sprintf("%v", r.Float("res"));
    case iec::Slot::S:
      return "=" + r.Str("res");
  }
  return "?";
}

TEST(Calls, StandardFunctions) {
  struct Case {
    const char* type;
    const char* expr;
    const char* want;
  };
  // Worked values from the table: DINT_TO_INT(70000) wraps to 70000 - 65536 = 4464.
  // REAL_TO_INT(±2.5) rounds away from zero, to ±3. ABS(-32768) stays -32768 in INT. SHL of
  // 16#8001 by 1 drops the top bit, giving 2. Shift counts of 16 or -1 on a WORD give 0.
  // SEL(FALSE, 7, 1 / zero) returns 7 without faulting on the unchosen argument. LIMIT(10, nX, 5)
  // returns the lower bound 10 when the bounds are crossed. The enum value E.B converts as 300.
  // STRING[3] cuts 'abcdef' to 'abc'.
  for (const Case& c : std::vector<Case>{
           {"INT", "MAX(1, 2)", "=2"},
           {"INT", "MAX(nDint, 2)",
            "!cannot use DINT as INT without an explicit conversion (DINT_TO_INT)"},
           {"LREAL", "MIN(3, 1.5)", "=1.5"},
           {"INT", "MIN(3, 1.5)", "!cannot use a real literal as INT"},
           {"INT", "MIN(nInt, 1.5)", "!cannot use a real literal as INT"},
           {"INT", "MIN(nX, 7, -3, 12)", "=-3"},
           {"INT", "MAX(1)", "!MAX takes at least 2 arguments"},
           {"INT", "MAX(a := 1, 2)", "!MAX takes positional arguments"},
           {"ULINT", "MAX(ul, ULINT#5)", "=18446744073709551615"},
           {"BOOL", "MAX(bX, TRUE)", "=TRUE"},
           {"BOOL", "MIN(bX, TRUE)", "=FALSE"},
           {"STRING", "MAX('ab', 'abc', 'a')", "=abc"},
           {"STRING", "LIMIT('b', 'a', 'c')", "=b"},
           {"LREAL", "MAX(-0.0, 0.0)", "=0"},
           {"LREAL", "MIN(0.0, -0.0)", "=-0"},
           {"LREAL", "1.0 / MIN(0.0, -0.0)", "!division by zero in constant expression"},
           {"INT", "LIMIT(0, nX, 100)", "=100"},
           {"INT", "LIMIT(0, -nX, 100)", "=0"},
           {"INT", "LIMIT(10, nX, 5)", "=10"},
           {"INT", "LIMIT(0, 1.5, nX)", "!cannot use a real literal as INT"},
           {"INT", "SEL(FALSE, 1, 2)", "=1"},
           {"INT", "SEL(TRUE, 1, 2)", "=2"},
           {"DINT", "SEL(bX, 7, 1 / zero)", "=7"},
           {"LREAL", "SEL(bX, 1, 2.5)", "=1"},
           {"INT", "SEL(bX, 1, 2.5)",
            "!cannot use LREAL as INT without an explicit conversion (LREAL_TO_INT)"},
           {"WORD", "SHL(w, 1)", "=2"},
           {"DWORD", "SHR(dw, 31)", "=1"},
           {"WORD", "SHL(w, 16)", "=0"},
           {"WORD", "SHR(w, -1)", "=0"},
           {"WORD", "SHL(255, 1)",
            "!SHL needs a bit string (WORD, DWORD) as first argument, got integer literal"},
           {"WORD", "SHL(w, T#1s)", "!SHL: shift count must be an integer"},
           {"INT", "ABS(nInt)", "=-32768"},
           {"UDINT", "ABS(ud)", "=7"},
           {"INT", "ABS(-5)", "=5"},
           {"LREAL", "ABS(-0.0)", "=0"},
           {"TIME", "ABS(T#1s)", "!ABS needs a number, got TIME"},
           {"REAL", "SQRT(nInt)", "!SQRT needs REAL or LREAL, got INT"},
           {"REAL", "SQRT(rX)", "fault SQRT: square root of a negative number"},
           {"LREAL", "SQRT(2.25)", "=1.5"},
           {"LREAL", "SQRT(-4.0)", "!runtime fault SQRT: square root of a negative number"},
           {"INT", "REAL_TO_INT(2.5)", "=3"},
           {"INT", "REAL_TO_INT(-2.5)", "=-3"},
           {"INT", "DINT_TO_INT(70000)", "=4464"},
           {"INT", "DINT_TO_INT(nDint)", "=4464"},
           {"REAL", "INT_TO_REAL(nDint)",
            "!INT_TO_REAL: argument: t.st:6:20: cannot use DINT as INT without an explicit "
            "conversion (DINT_TO_INT)"},
           {"WORD", "DINT_TO_WORD(en)", "=300"},
           {"INT", "INT_TO_INT(en)", "=300"},
           {"LREAL", "INT_TO_LREAL(en)", "=300"},
           {"INT", "int_to_real(nInt)",
            "!cannot use REAL as INT without an explicit conversion (REAL_TO_INT)"},
           {"LREAL", "ULINT_TO_LREAL(ul)", "=1.8446744073709552e+19"},
           {"REAL", "BOOL_TO_REAL(TRUE)", "=1"},
           {"BOOL", "INT_TO_BOOL(nInt)", "=TRUE"},
           {"STRING", "INT_TO_STRING(1)", "!STRING conversions are not supported"},
           {"INT", "INT_TO_INT(1, 2)", "!conversion takes 1 arguments, got 2"},
           {"DINT", "F3(1, c := 3)", "=10003"},
           {"DINT", "F3(c := 3, 1)", "=103"},
           {"DINT", "F3()", "=100"},
           {"DINT", "F3(1, 2, 3, 4)", "!too many arguments for F3"},
           {"DINT", "F3(z := 1)", "!F3 has no input z"},
           {"DINT", "F3(1, a := 2)", "!input a given twice"},
           {"DINT", "F3(1.5)", "!cannot use a real literal as DINT"},
           {"BOOL", "FS('a') < FS('b')", "=TRUE"},
           {"STRING[3]", "FS('abcdef')", "=abc"},
       }) {
    EXPECT_EQ(Eval(c.type, c.expr), c.want) << c.type << " := " << c.expr;
  }
}

// Count's local calls starts again from 0 on every call, so both a and b are 1. IsEven and IsOdd
// call each other; their recursion is accepted, and only a FUNCTION calling itself directly is
// rejected. Early(1) leaves through RETURN with the 1 already assigned.
TEST(Calls, Functions) {
  auto u = CompileText(R"(
FUNCTION Count : DINT VAR calls : DINT; END_VAR calls := calls + 1; Count := calls; END_FUNCTION
FUNCTION IsEven : BOOL VAR_INPUT n : DINT; END_VAR IF n = 0 THEN IsEven := TRUE; ELSE IsEven := IsOdd(n - 1); END_IF; END_FUNCTION
FUNCTION IsOdd : BOOL VAR_INPUT n : DINT; END_VAR IF n = 0 THEN IsOdd := FALSE; ELSE IsOdd := IsEven(n - 1); END_IF; END_FUNCTION
FUNCTION Early : INT VAR_INPUT n : INT; END_VAR Early := 1; IF n > 0 THEN RETURN; END_IF; Early := 2; END_FUNCTION
FUNCTION_BLOCK FB
VAR_INPUT depth : DINT := 10; END_VAR
VAR a, b : DINT; even, odd : BOOL; e1, e2 : INT; END_VAR
a := Count(); b := Count();
even := IsEven(depth); odd := IsOdd(depth + 1);
e1 := Early(1); e2 := Early(0);
END_FUNCTION_BLOCK
)");
  ASSERT_TRUE(u) << u.error().Message();
  Runner r(*u, "FB");
  ASSERT_EQ(r.Call(), "");
  EXPECT_EQ(r.Int("a"), 1);
  EXPECT_EQ(r.Int("b"), 1);
  EXPECT_TRUE(r.Bool("even"));
  EXPECT_TRUE(r.Bool("odd"));
  EXPECT_EQ(r.Int("e1"), 1);
  EXPECT_EQ(r.Int("e2"), 2);
  // A recursion that does not end stops with an error of the call, not the native stack.
  Size d = r.V("depth").Off;
  // A depth of 100000 makes IsEven and IsOdd nest about 100000 activations deep, which exceeds the
  // limit of 1000 nested FUNCTION calls.
  r.inst.Mem.I[d.I] = 100000;
  std::string err = r.Call();
  EXPECT_NE(err.find("runtime fault BUDGET: FUNCTION calls nested deeper than 1000"),
            std::string::npos)
      << err;
  EXPECT_EQ(CompileError("FUNCTION F : INT F := F(); END_FUNCTION"),
            "t.st:1:24: recursive call of F");
  // p is an array input, so even a scalar argument is rejected at the call.
  EXPECT_EQ(
      CompileError("FUNCTION F : INT VAR_INPUT p : ARRAY[1..2] OF INT; END_VAR END_FUNCTION\n"
                   "FUNCTION_BLOCK FB VAR x : INT; END_VAR x := F(p := 1); END_FUNCTION_BLOCK"),
      "t.st:2:47: function inputs must be elementary or enum");
}

// The body exercises FB calls, an array of blocks indexed by a cycling k (0 to 3), FUNCTIONs
// returning strings, and a string argument long enough not to fit in a small string.
TEST(Calls, CallsAllocateNothing) {
  auto u = CompileText(R"(
FUNCTION Greet : STRING VAR_INPUT who : STRING; END_VAR VAR t : STRING := 'hello, '; END_VAR Greet := who; END_FUNCTION
FUNCTION Twice : DINT VAR_INPUT x : DINT; END_VAR Twice := x * 2; END_FUNCTION
FUNCTION_BLOCK FB
VAR t : TON; c : CTU; n : DINT; s : STRING; cmp : BOOL; arr : ARRAY[0..3] OF R_TRIG; k : INT; END_VAR
n := Twice(n + 1) MOD 1000;
t(IN := TRUE, PT := T#1s);
c(CU := t.Q, PV := 5);
s := Greet('someone with a long enough name');
cmp := Greet('a') < Greet('b');
k := (k + 1) MOD 4;
arr[k](CLK := cmp);
END_FUNCTION_BLOCK
)",
                       All());
  ASSERT_TRUE(u) << u.error().Message();
  Runner r(*u, "FB");
  // Counting starts only after three Calls, so only repeated steady-state Calls are measured.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(r.Call(), "");
  long before = testing::AllocCount();
  // Calls go straight through inst.Call, which keeps Runner's own result handling out of the
  // count.
  for (int i = 0; i < 50; ++i) (void)r.inst.Call(r.ex);
  EXPECT_EQ(testing::AllocCount() - before, 0);
  EXPECT_TRUE(r.Bool("cmp"));
}

// Every pair of kinds: the implicit conversion accepts exactly the widenings, every explicit
// X_TO_Y except STRING ones compiles and gives the kind Y.
TEST(Calls, ConversionPairs) {
  const iec::Kind kinds[] = {iec::Kind::BOOL,  iec::Kind::INT,   iec::Kind::DINT,  iec::Kind::UDINT,
                             iec::Kind::ULINT, iec::Kind::REAL,  iec::Kind::LREAL, iec::Kind::TIME,
                             iec::Kind::WORD,  iec::Kind::DWORD, iec::Kind::STRING};
  std::string decls, implicit, explicit_;
  // For example, this produces "vINT : INT; ", so every kind has one variable named after it.
  for (iec::Kind a : kinds) decls += "v" + iec::String(a) + " : " + iec::String(a) + "; ";
  for (iec::Kind from : kinds) {
    for (iec::Kind to : kinds) {
      std::string f = iec::String(from), t = iec::String(to);
      std::string src = "FUNCTION_BLOCK FB VAR " + decls + "END_VAR\nv" + t + " := v" + f +
                        ";\nEND_FUNCTION_BLOCK";
      bool ok = CompileError(src).empty();
      EXPECT_EQ(ok, from == to || iec::Widens(from, to)) << f << " -> " << t;
      std::string conv = "FUNCTION_BLOCK FB VAR " + decls + "END_VAR\nv" + t + " := " + f + "_TO_" +
                         t + "(v" + f + ");\nEND_FUNCTION_BLOCK";
      std::string err = CompileError(conv);
      if (from == iec::Kind::STRING || to == iec::Kind::STRING) {
        // The expected column is that of the '(' after the conversion name. In "vINT :=
        // BOOL_TO_INT(vBOOL)", the name starts at 6 + 3 = 9, and 9 + 4 + 4 + 3 = 20 is the '('.
        EXPECT_EQ(err, "t.st:2:" + std::to_string(6 + t.size() + f.size() + 4 + t.size()) +
                           ": STRING conversions are not supported")
            << conv;
      } else {
        EXPECT_EQ(err, "") << conv;
      }
    }
  }
}

// Calls nested as deep as the layout allows use every frame up to the last.
TEST(Calls, DeepestNesting) {
  std::string src;
  // F1 to F47 each contain an instance of the next block, call it, and return its n plus 1.
  for (int i = 1; i < 48; ++i) {
    src += "FUNCTION_BLOCK F" + std::to_string(i) + " VAR_OUTPUT n : DINT; END_VAR VAR x : F" +
           std::to_string(i + 1) + "; END_VAR x(); n := x.n + 1; END_FUNCTION_BLOCK\n";
  }
  // F48 ends the chain with 1, so F1's n is 1 + 47 = 48.
  src += "FUNCTION_BLOCK F48 VAR_OUTPUT n : DINT; END_VAR n := 1; END_FUNCTION_BLOCK\n";
  auto u = CompileText(src);
  ASSERT_TRUE(u) << u.error().Message();
  Runner r(*u, "F1");
  ASSERT_EQ(r.Call(), "");
  EXPECT_EQ(r.Int("n"), 48);
  // The executor's Count is checked against 2 * 48 - 1 = 95 for this 48-level chain.
  EXPECT_EQ(r.ex.Count(), 2 * 48 - 1);
}

// FUNCTIONs and function blocks of a dependency unit are called like the unit's own.
TEST(Calls, FunctionMemoriesBoundedInBytes) {
  // Two FUNCTIONs with a 4 MiB local each, calling each other: the 17th activation would take
  // the memories past 64 MiB and ends the Call, long before the depth limit.
  auto u = CompileText(
      "FUNCTION A : DINT VAR_INPUT n : DINT; END_VAR VAR big : ARRAY[0..65535] OF "
      "ARRAY[0..7] OF LREAL; END_VAR\n"
      "IF n > 0 THEN A := B(n - 1); END_IF; END_FUNCTION\n"
      "FUNCTION B : DINT VAR_INPUT n : DINT; END_VAR VAR big : ARRAY[0..65535] OF "
      "ARRAY[0..7] OF LREAL; END_VAR\n"
      "IF n > 0 THEN B := A(n - 1); END_IF; END_FUNCTION\n"
      "FUNCTION_BLOCK FB VAR_INPUT depth : DINT := 1000; END_VAR VAR r : DINT; END_VAR\n"
      "r := A(depth); END_FUNCTION_BLOCK");
  // Each big array has 65536 * 8 = 524288 LREAL cells, which is 4 MiB. Sixteen activations fill
  // exactly 64 MiB (67108864 bytes), so the 17th fails while depth is still far below 1000.
  ASSERT_TRUE(u) << u.error().Message();
  Runner r(*u, "FB");
  std::string err = r.Call();
  EXPECT_TRUE(
      err.ends_with(": runtime fault BUDGET: FUNCTION memories need more than 67108864 "
                    "bytes"))
      << err;
  EXPECT_TRUE(err.starts_with("FB: t.st:")) << err;
  // The memory grown by that Call is returned; a shallow recursion runs within the bound.
  EXPECT_LE(EngineOf(r.ex).func_held, kKeptFuncBytes);
  // Depth 10 gives A(10) down to the bottom call at n = 0: 11 activations, 44 MiB, within the
  // bound.
  r.inst.Mem.I[r.V("depth").Off.I] = 10;
  EXPECT_EQ(r.Call(), "");
  EXPECT_LE(EngineOf(r.ex).func_held, kKeptFuncBytes);
  // Resetting each 4 MiB memory (524288 cells) is charged: 127 operations per call.
  EXPECT_EQ(DataOps(524288), 127);
  // 11 activations, each charged 127 operations for resetting its array, so Count must exceed 11 *
  // 127 = 1397.
  EXPECT_GT(r.ex.Count(), 11 * 127);
}

// A recursion ends at the same call on both back ends, decided by the program's structure
// alone: R calls S at the bottom of a chain of additions (each addition one expression level
// above the call), S calls R, and the recursion is d levels deep.
TEST(Calls, RecursionEndsAtTheSameCallOnBothBackEnds) {
  // R adds d once per addition after calling S(d - 1), so R(1) = S(0) + additions = additions.
  // S(0) returns R(0), and R(0) returns at once with 0.
  auto source = [](int additions) {
    std::string chain = "S(d - 1)";
    for (int i = 0; i < additions; ++i) chain += " + d";
    return "FUNCTION R : DINT VAR_INPUT d : DINT; END_VAR IF d <= 0 THEN RETURN; END_IF;\n"
           "R := " +
           chain +
           "; END_FUNCTION\n"
           "FUNCTION S : DINT VAR_INPUT d : DINT; END_VAR S := R(d); END_FUNCTION\n"
           "FUNCTION_BLOCK FB VAR_INPUT d : DINT; END_VAR VAR r : DINT; END_VAR\n"
           "r := R(d); END_FUNCTION_BLOCK\n";
  };
  // At depth d: 2d + 1 activations, and 1 + d * (additions + 2) levels (R's call of S counts
  // its additions plus one, S's call of R and the block's call one).
  constexpr const char* kDepth = "FUNCTION calls nested deeper than 1000";
  constexpr const char* kNesting =
      "FUNCTION calls and the expressions around them nested deeper than 100000 levels";
  struct Case {
    int additions;
    int64_t last;       // the deepest d that runs
    const char* at;     // the call that faults at last + 1
    const char* fault;  // and its fault
  } cases[] = {
      {150, 499, "t.st:3:53", kDepth},   // S's call of R
      {300, 331, "t.st:2:7", kNesting},  // R's call of S
      // The highest expression the parser accepts around the call.
      {kMaxTreeDepth - 3, 10, "t.st:2:7", kNesting},
  };
  for (const Case& c : cases) {
    auto u = CompileText(source(c.additions));
    ASSERT_TRUE(u) << u.error().Message();
    Runner r(*u, "FB");
    // The same Runner runs all three depths in turn, so a fault must leave it usable for the next
    // Call.
    for (int64_t d : {int64_t{1}, c.last, c.last + 1}) {
      r.inst.Mem.I[r.V("d").Off.I] = d;
      const std::string err = r.Call();
      if (d == 1) {
        EXPECT_EQ(r.Int("r"), c.additions);
      }
      if (d <= c.last) {
        EXPECT_EQ(err, "") << c.additions << " at " << d;
      } else {
        EXPECT_EQ(err, base::Sprintf("FB: %s: runtime fault BUDGET: %s", c.at, c.fault));
      }
    }
  }
}

// Runs fn on a new thread whose stack has that many bytes.
void OnThread(size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t th;
  auto body = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&th, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

// The native stack an activation takes, on either back end and on this build, is within what
// its call asks for (StackNeed, st/stack.h): what makes the switch to a private stack timely.
TEST(Calls, ActivationsTakeNoMoreStackThanTheirCallsAskFor) {
  // Runs fn on a thread whose stack of that many bytes is filled with a pattern first, and
  // returns how much of it fn used.
  auto used = [](size_t bytes, const std::function<void()>& fn) -> size_t {
    // The mapping becomes the thread's whole stack. Its bytes are filled with 0xa5 so that any
    // byte the thread wrote can be spotted afterwards.
    void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    EXPECT_NE(mem, MAP_FAILED);
    if (mem == MAP_FAILED) return 0;
    std::memset(mem, 0xa5, bytes);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, mem, bytes);
    pthread_t th;
    auto body = [](void* p) -> void* {
      (*static_cast<const std::function<void()>*>(p))();
      return nullptr;
    };
    EXPECT_EQ(pthread_create(&th, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
    // The bytes are counted from the lowest address upward while they still hold 0xa5. With a
    // stack that grows downward, the count stops at the deepest point reached.
    const auto* b = static_cast<const unsigned char*>(mem);
    size_t untouched = 0;
    while (untouched < bytes && b[untouched] == 0xa5) ++untouched;
    munmap(mem, bytes);
    return bytes - untouched;
  };
  for (int additions : {0, 100}) {
    // R's call of S asks for StackNeed(additions + 3) (R's body), S's call of R StackNeed(3).
    std::string chain = "S(d - 1)";
    for (int i = 0; i < additions; ++i) chain += " + d";
    auto u = CompileText(
        "FUNCTION R : DINT VAR_INPUT d : DINT; END_VAR IF d <= 0 THEN RETURN; END_IF;\n"
        "R := " +
        chain +
        "; END_FUNCTION\n"
        "FUNCTION S : DINT VAR_INPUT d : DINT; END_VAR S := R(d); END_FUNCTION\n"
        "FUNCTION_BLOCK FB VAR_INPUT d : DINT; END_VAR VAR r : DINT; END_VAR\n"
        "r := R(d); END_FUNCTION_BLOCK\n");
    ASSERT_TRUE(u) << u.error().Message();
    ASSERT_TRUE(AwaitNative(**u));
    for (bool interp : {true, false}) {
      auto run = [&](int64_t d) {
        // A 128 MiB stack is large enough that neither run needs a private stack, so all of the
        // use shows up in this thread's memory.
        return used(size_t{128} << 20, [&] {
          Exec ex = NewExec();
          ex.Interp = interp;
          Instance inst = NewInstance(*(*u)->POU("FB"));
          inst.Mem.I[inst.Type->Var("d")->Off.I] = d;
          EXPECT_TRUE(inst.Call(ex).has_value());
        });
      };
      // 51 and 1 levels differ by 50 R-plus-S pairs, so the difference in used bytes divided by 50
      // gives the stack one pair takes.
      const size_t pair = (run(51) - run(1)) / 50;
      EXPECT_LE(pair, StackNeed(additions + 3) + StackNeed(3))
          << (interp ? "interpreter" : "native code") << ", " << additions << " additions";
    }
  }
}

// However small the thread's stack, a recursion within the bounds computes its result and a
// runaway one ends in the BUDGET fault, on both back ends: what the thread's own stack cannot
// hold runs on a private stack.
TEST(Calls, DeepRecursionOnSmallThreadStacks) {
  auto u = CompileText(R"(
FUNCTION IsEven : BOOL VAR_INPUT n : DINT; END_VAR IF n = 0 THEN IsEven := TRUE; ELSE IsEven := IsOdd(n - 1); END_IF; END_FUNCTION
FUNCTION IsOdd : BOOL VAR_INPUT n : DINT; END_VAR IF n = 0 THEN IsOdd := FALSE; ELSE IsOdd := IsEven(n - 1); END_IF; END_FUNCTION
FUNCTION_BLOCK FB VAR_INPUT n : DINT; END_VAR VAR even : BOOL; END_VAR even := IsEven(n); END_FUNCTION_BLOCK
)");
  ASSERT_TRUE(u) << u.error().Message();
  // Stacks of 256 KiB and 2048 KiB. n = 3000 must hit the depth fault, and n = 998 must finish
  // with 999 IsEven/IsOdd activations, which is within 1000.
  for (size_t kib : {256, 2048}) {
    OnThread(kib << 10, [&] {
      Runner r(*u, "FB");
      r.inst.Mem.I[r.V("n").Off.I] = 3000;
      EXPECT_TRUE(
          r.Call().ends_with("runtime fault BUDGET: FUNCTION calls nested deeper than 1000"))
          << kib << " KiB";
      r.inst.Mem.I[r.V("n").Off.I] = 998;
      EXPECT_EQ(r.Call(), "") << kib << " KiB";
      EXPECT_TRUE(r.Bool("even")) << kib << " KiB";
    });
  }
}

TEST(Calls, AcrossUnits) {
  // lib is compiled with only TON available. u then lists lib as a dependency, so it can call
  // lib's Twice and instantiate lib's FB_Acc.
  auto lib = CompileText(R"(
FUNCTION Twice : DINT VAR_INPUT x : DINT; END_VAR Twice := x * 2; END_FUNCTION
FUNCTION_BLOCK FB_Acc VAR_INPUT add : DINT; END_VAR VAR_OUTPUT total : DINT; END_VAR VAR t : TON; END_VAR
total := total + Twice(add); t(IN := TRUE, PT := T#40ms);
END_FUNCTION_BLOCK
)",
                         {"TON"}, {}, "lib");
  ASSERT_TRUE(lib) << lib.error().Message();
  auto u = CompileText(R"(
FUNCTION_BLOCK FB VAR acc : FB_Acc; out : DINT; END_VAR
acc(add := Twice(3)); out := acc.total;
END_FUNCTION_BLOCK
)",
                       {}, {*lib});
  ASSERT_TRUE(u) << u.error().Message();
  Runner r(*u, "FB");
  ASSERT_EQ(r.Call(), "");
  ASSERT_EQ(r.Call(), "");
  // add is Twice(3) = 6, so each Call adds Twice(6) = 12 to total, and two Calls give 24.
  EXPECT_EQ(r.Int("out"), 24);
  EXPECT_EQ((*u)->POU("FB")->depth, 3);
}

// Several threads run their own executors and instances of one compiled unit at once.
TEST(Calls, ParallelExecutors) {
  auto u = CompileText(R"(
FUNCTION Tri : DINT VAR_INPUT n : DINT; END_VAR VAR i : DINT; END_VAR
FOR i := 1 TO 20 DO Tri := Tri + i; END_FOR; Tri := Tri + n;
END_FUNCTION
FUNCTION Name : STRING VAR_INPUT n : DINT; END_VAR IF n MOD 2 = 0 THEN Name := 'even'; ELSE Name := 'odd'; END_IF; END_FUNCTION
FUNCTION_BLOCK FB
VAR t : TON; n, acc : DINT; s : STRING; END_VAR
n := n + 1;
acc := acc + Tri(n);
s := Name(n);
t(IN := TRUE, PT := T#1s);
END_FUNCTION_BLOCK
)",
                       All());
  ASSERT_TRUE(u) << u.error().Message();
  std::vector<std::thread> threads;
  // Each thread writes only its own index of these vectors, and the main thread reads them only
  // after joining every thread.
  std::vector<int64_t> acc(4), n(4);
  std::vector<std::string> errs(4), names(4);
  for (int w = 0; w < 4; ++w) {
    // w is captured by value, because the loop variable changes before the threads run.
    threads.emplace_back([&, w] {
      Runner r(*u, "FB");
      for (int i = 0; i < 200 + w; ++i) {
        std::string e = r.Call();
        if (!e.empty()) errs[w] = e;
      }
      acc[w] = r.Int("acc");
      n[w] = r.Int("n");
      names[w] = r.Str("s");
    });
  }
  for (auto& t : threads) t.join();
  for (int w = 0; w < 4; ++w) {
    int64_t calls = 200 + w;
    EXPECT_EQ(errs[w], "");
    EXPECT_EQ(n[w], calls);
    // Tri's result starts at 0 on each call, so Tri(n) = 210 + n, where 210 is the sum of 1 to 20.
    // Summed over n = 1 to calls, this gives 210 * calls + calls * (calls + 1) / 2. For calls =
    // 200 that is 42000 + 20100 = 62100.
    EXPECT_EQ(acc[w], 210 * calls + calls * (calls + 1) / 2);
    EXPECT_EQ(names[w], calls % 2 == 0 ? "even" : "odd");
  }
}

}  // namespace
}  // namespace norv::st
