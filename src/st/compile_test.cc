// Compilation units: declaration errors, name lookup across dependencies, layout of sections
// and nested instances, initial images.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "st/compile_testing.h"

namespace norv::st {
namespace {

// One source compiled on its own and the exact error text it must produce, position included.
struct Case {
  const char* src;
  const char* want;  // the error text; "" when the source compiles
};

// Runs every case through CompileError, so each source is named "t.st" and compiled into a unit
// "u" with the same built-in FB names and dependencies. One failing case does not stop the others,
// since EXPECT_EQ keeps going.
void CheckAll(const std::vector<Case>& cases, std::vector<std::string> builtins = {},
              std::vector<std::shared_ptr<const Unit>> deps = {}) {
  for (const Case& c : cases) {
    // The source text is streamed into the failure message so that a mismatch shows which case
    // broke.
    EXPECT_EQ(CompileError(c.src, builtins, deps), c.want) << c.src;
  }
}

// Names are compared without regard to case: "e" clashes with the enumeration E, and "ton" clashes
// with the built-in TON passed below. Conversion names such as int_to_dint and standard function
// names such as Limit are reserved too, while INT_TO_FOO compiles. A clash between TYPEs is
// reported at the type name (column 6, after "TYPE "); a clash with a POU is reported at its
// keyword (column 1).
TEST(Declare, Errors) {
  CheckAll(
      {
          {"TYPE Real : STRUCT a : INT; END_STRUCT; END_TYPE",
           "t.st:1:6: Real is an elementary type name"},
          {"FUNCTION_BLOCK int_to_dint END_FUNCTION_BLOCK",
           "t.st:1:1: int_to_dint is a built-in function name"},
          {"FUNCTION_BLOCK DINT_TO_STRING END_FUNCTION_BLOCK",
           "t.st:1:1: DINT_TO_STRING is a built-in function name"},
          {"FUNCTION_BLOCK Limit END_FUNCTION_BLOCK",
           "t.st:1:1: Limit is a built-in function name"},
          {"FUNCTION_BLOCK INT_TO_FOO END_FUNCTION_BLOCK", ""},
          {"TYPE E : (A, B); END_TYPE\nFUNCTION_BLOCK e END_FUNCTION_BLOCK",
           "t.st:2:1: e declared twice"},
          {"TYPE E : (A, B); END_TYPE\nTYPE E : (C); END_TYPE", "t.st:2:6: E declared twice"},
          {"FUNCTION_BLOCK ton END_FUNCTION_BLOCK", "t.st:1:1: ton declared twice"},
      },
      {"TON"});
}

// dep is compiled with TON as a built-in, so TON counts as declared by dep. A clash with a
// dependency's name therefore reads "already declared by dependency dep", not "declared twice",
// and the comparison still ignores case (st_pt against ST_Pt).
TEST(Declare, Dependencies) {
  auto dep = CompileText("TYPE ST_Pt : STRUCT x : LREAL; END_STRUCT; END_TYPE", {"TON"}, {}, "dep");
  ASSERT_TRUE(dep) << dep.error().Message();
  auto other = CompileText("TYPE ST_Pt : STRUCT x : LREAL; END_STRUCT; END_TYPE", {}, {}, "other");
  ASSERT_TRUE(other) << other.error().Message();
  CheckAll(
      {
          {"FUNCTION_BLOCK ton END_FUNCTION_BLOCK",
           "t.st:1:1: ton already declared by dependency dep"},
          {"TYPE st_pt : (A); END_TYPE", "t.st:1:6: st_pt already declared by dependency dep"},
          {"FUNCTION_BLOCK FB VAR p : ST_Pt; t : TON; END_VAR END_FUNCTION_BLOCK", ""},
      },
      {}, {*dep});
  // The same type through the same unit twice is not ambiguous; two different ones are.
  CheckAll({{"FUNCTION_BLOCK FB VAR p : ST_Pt; END_VAR END_FUNCTION_BLOCK", ""}}, {}, {*dep, *dep});
  // Column 27 is the type name in "p : ST_Pt". The ambiguity error names both units in the order
  // the dependencies were given.
  CheckAll({{"FUNCTION_BLOCK FB VAR p : ST_Pt; END_VAR END_FUNCTION_BLOCK",
             "t.st:1:27: type ST_Pt is ambiguous (dep and other)"}},
           {}, {*dep, *other});
  // Dependencies of dependencies are not searched.
  auto mid = CompileText("FUNCTION_BLOCK Mid END_FUNCTION_BLOCK", {}, {*dep}, "mid");
  ASSERT_TRUE(mid) << mid.error().Message();
  // mid was itself compiled against dep, yet with only mid as a dependency ST_Pt is unknown.
  // Lookup goes one level deep.
  CheckAll({{"FUNCTION_BLOCK FB VAR p : ST_Pt; END_VAR END_FUNCTION_BLOCK",
             "t.st:1:27: unknown type ST_Pt (not declared in this package or a declared "
             "requirement)"}},
           {}, {*mid});
  // An unknown built-in FB name fails even for an empty source. Because no source text is
  // involved, the error names the unit instead of a position.
  EXPECT_EQ(CompileError("", {"TIMER"}), "unit u: unknown built-in FB \"TIMER\"");
}

// Each self-reference cycle is reported at the first type of the cycle, whether the loop is
// direct, passes through another struct, or passes through an array element. Enumerators are DINT:
// after 2147483647 the implicit next value, 2147483648, is out of range. FB types may not be
// struct members, even when nested in arrays. ARRAY[0..65536] has 65537 elements, one over the
// limit, while [1..65536] fits exactly. The bound pair [-2..2^63-1] has a count too big for int64,
// yet it still reports "too large". A 65536×65536 LREAL array is 2^32 cells, far above
// kMaxTypeCells (2^22). Struct errors point at the member's type, column 21.
TEST(Declare, TypeErrors) {
  CheckAll(
      {
          {"TYPE S : STRUCT a : S; END_STRUCT; END_TYPE", "t.st:1:6: type S refers to itself"},
          {"TYPE A : STRUCT b : B; END_STRUCT; B : STRUCT a : A; END_STRUCT; END_TYPE",
           "t.st:1:6: type A refers to itself"},
          {"TYPE S : STRUCT a : ARRAY[1..2] OF S; END_STRUCT; END_TYPE",
           "t.st:1:6: type S refers to itself"},
          {"TYPE E : (A, B, a); END_TYPE", "t.st:1:6: enumerator E.a declared twice"},
          {"TYPE E : (A := 2147483647, B); END_TYPE",
           "t.st:1:6: enumerator E.B out of range for DINT"},
          {"TYPE E : (A := -2147483649); END_TYPE",
           "t.st:1:6: enumerator E.A out of range for DINT"},
          {"TYPE S : STRUCT\n  t : F;\nEND_STRUCT; END_TYPE\nFUNCTION_BLOCK F END_FUNCTION_BLOCK",
           "t.st:2:3: struct S: member of FB type F is not supported"},
          {"TYPE S : STRUCT\n  t : ARRAY[1..2] OF ARRAY[1..2] OF TON;\nEND_STRUCT; END_TYPE",
           "t.st:2:3: struct S: member of FB type TON is not supported"},
          {"TYPE S : STRUCT\n  a : INT;\n  b, A : BOOL;\nEND_STRUCT; END_TYPE",
           "t.st:3:3: struct S: member A declared twice"},
          {"TYPE S : STRUCT END_STRUCT; END_TYPE", "t.st:1:6: struct S has no members"},
          {"TYPE S : STRUCT a : ARRAY[3..2] OF INT; END_STRUCT; END_TYPE",
           "t.st:1:21: array bounds [3..2] are empty"},
          {"TYPE S : STRUCT a : ARRAY[0..65536] OF BOOL; END_STRUCT; END_TYPE",
           "t.st:1:21: array too large (max 65536 elements)"},
          {"TYPE S : STRUCT a : ARRAY[-2..9223372036854775807] OF BOOL; END_STRUCT; END_TYPE",
           "t.st:1:21: array too large (max 65536 elements)"},
          {"TYPE S : STRUCT a : ARRAY[1..65536] OF BOOL; END_STRUCT; END_TYPE", ""},
          {"TYPE S : STRUCT a : ARRAY[0..65535] OF ARRAY[0..65535] OF LREAL; END_STRUCT; END_TYPE",
           "t.st:1:21: type too large"},
          {"TYPE S : STRUCT a : STRING[0]; END_STRUCT; END_TYPE",
           "t.st:1:21: STRING length must be 1..1024"},
          {"TYPE S : STRUCT a : STRING[1025]; END_STRUCT; END_TYPE",
           "t.st:1:21: STRING length must be 1..1024"},
          {"TYPE S : STRUCT a : STRING[1024]; END_STRUCT; END_TYPE", ""},
          // Strings count by their length: 2M cells of STRING[1024] are beyond the 64 MiB of a
          // type, 60000 are not (63 MB).
          {"TYPE S : STRUCT a : ARRAY[0..65535] OF ARRAY[0..31] OF STRING[1024]; END_STRUCT; "
           "END_TYPE",
           "t.st:1:21: type too large"},
          {"TYPE S : STRUCT a : ARRAY[1..60000] OF STRING[1024]; END_STRUCT; END_TYPE", ""},
          {"TYPE S : STRUCT\n  a : ARRAY[1..30000] OF STRING[1024];\n  b : ARRAY[1..30000] OF "
           "STRING[1024];\n  c : ARRAY[1..10000] OF STRING[1024];\nEND_STRUCT; END_TYPE",
           "t.st:4:3: type too large"},
          {"TYPE S : STRUCT a : F; END_STRUCT; END_TYPE\nFUNCTION F : INT END_FUNCTION",
           "t.st:1:21: F is not a FUNCTION_BLOCK"},
          {"TYPE S : STRUCT a : Nope; END_STRUCT; END_TYPE",
           "t.st:1:21: unknown type Nope (not declared in this package or a declared requirement)"},
      },
      {"TON"});
}

// Uses a single FB and a single source per part, so the time spent depends on how member and
// argument checks scale with width.
TEST(Declare, WideDeclarationsCompileInLinearTime) {
  // Wide structures, blocks and calls: each member, input and argument is checked against the
  // others through an index, so sources near the size limit compile quickly.
  constexpr int kMembers = 100000;
  std::string names;
  // Builds "m0,m1,...,m99999" as one declaration line of 100000 BOOL members.
  for (int i = 0; i < kMembers; ++i) names += (i > 0 ? ",m" : "m") + std::to_string(i);
  std::string wide = "TYPE S : STRUCT\n" + names + " : BOOL;\nx : INT;\nEND_STRUCT; END_TYPE\n";
  // The initialiser names M99999 in upper case, so the name lookup ignores case here as well.
  auto u = CompileText(wide +
                       "FUNCTION_BLOCK FB VAR s : S := (M99999 := TRUE, x := 3); END_VAR\n"
                       "s.m0 := s.M99999; END_FUNCTION_BLOCK");
  ASSERT_TRUE(u) << u.error().Message();
  Runner r(*u, "FB");
  EXPECT_EQ(r.Call(), "");
  const Type* st = (*u)->Type("S");
  ASSERT_NE(st, nullptr);
  ASSERT_NE(st->FindField("m99999"), nullptr);
  // BOOL members take one B cell each in declaration order, so m99999 starts at B cell 99999. The
  // Size fields are the B, I, F and S counters, in that order.
  EXPECT_EQ(st->FindField("m99999")->Off, (Size{99999, 0, 0, 0}));
  EXPECT_EQ(r.inst.Mem.B[0], 1);
  EXPECT_EQ(r.inst.Mem.I[0], 3);
  EXPECT_EQ(
      CompileError("TYPE S : STRUCT\n" + names + " : BOOL;\nM77 : INT;\nEND_STRUCT; END_TYPE"),
      "t.st:3:1: struct S: member M77 declared twice");
  // A FUNCTION with many inputs, called by position and by name; an FB called with all inputs.
  constexpr int kInputs = 20000;
  // ins names the inputs i0..i19999. pos passes 1 to each input by position; named passes i<k>:=1
  // to each by name.
  std::string ins, pos, named;
  for (int i = 0; i < kInputs; ++i) {
    ins += (i > 0 ? ",i" : "i") + std::to_string(i);
    pos += (i > 0 ? ",1" : "1");
    named += (i > 0 ? ",i" : "i") + std::to_string(i) + ":=1";
  }
  // F returns its last input, so every call below with all inputs set to 1 yields 1. G declares
  // the same 20000 inputs as an FB.
  std::string decls = "FUNCTION F : INT VAR_INPUT " + ins +
                      " : INT; END_VAR F := i19999; END_FUNCTION\n"
                      "FUNCTION_BLOCK G VAR_INPUT " +
                      ins + " : INT; END_VAR END_FUNCTION_BLOCK\n";
  // n := F(...) gives 1; g is called with every input named; n := n + F(named) gives 2.
  auto calls = CompileText(decls + "FUNCTION_BLOCK FB VAR g : G; n : INT; END_VAR n := F(" + pos +
                           "); g(" + named + "); n := n + F(" + named + "); END_FUNCTION_BLOCK");
  ASSERT_TRUE(calls) << calls.error().Message();
  Runner c(*calls, "FB");
  EXPECT_EQ(c.Call(), "");
  EXPECT_EQ(c.Int("n"), 2);
  // I5 repeats i5 from the full named list. The duplicate is found without regard to case, and the
  // position is stripped because it lies deep in a very long source line.
  EXPECT_EQ(ErrorWithoutPos(CompileText(decls + "FUNCTION_BLOCK FB VAR g : G; END_VAR g(" + named +
                                        ",I5:=2); END_FUNCTION_BLOCK")
                                .error()),
            "!input i5 given twice");
  // i3 already received a value by position, so naming it again counts as giving it twice.
  EXPECT_EQ(ErrorWithoutPos(CompileText(decls + "FUNCTION_BLOCK FB VAR n : INT; END_VAR n := F(" +
                                        pos + ",i3:=2); END_FUNCTION_BLOCK")
                                .error()),
            "!input i3 given twice");
}

TEST(Layout, Errors) {
  CheckAll(
      {
          {"FUNCTION_BLOCK A VAR a : A; END_VAR END_FUNCTION_BLOCK",
           "t.st:1:1: A contains an instance of itself"},
          {"FUNCTION_BLOCK A VAR b : B; END_VAR END_FUNCTION_BLOCK\n"
           "FUNCTION_BLOCK B VAR a : ARRAY[1..2] OF A; END_VAR END_FUNCTION_BLOCK",
           "t.st:1:1: A contains an instance of itself"},
          {"FUNCTION F : INT VAR_OUTPUT o : INT; END_VAR END_FUNCTION",
           "t.st:1:1: FUNCTION F: VAR_OUTPUT is not supported in functions"},
          {"PROGRAM P VAR_INPUT i : INT; END_VAR END_PROGRAM",
           "t.st:1:1: PROGRAM P: VAR_INPUT is not supported in programs"},
          {"FUNCTION F : INT VAR\n  t : TON;\nEND_VAR END_FUNCTION",
           "t.st:2:3: FUNCTION F cannot contain FB instances"},
          {"FUNCTION_BLOCK FB VAR_INPUT\n  t, u : TON;\nEND_VAR END_FUNCTION_BLOCK",
           "t.st:2:3: FB instance t must be declared in VAR"},
          {"FUNCTION_BLOCK FB VAR_TEMP\n  a : ARRAY[1..2] OF ARRAY[1..2] OF TON;\nEND_VAR "
           "END_FUNCTION_BLOCK",
           "t.st:2:3: FB instance a must be declared in VAR"},
          {"FUNCTION F_x : INT VAR_INPUT\n  F_X : INT;\nEND_VAR END_FUNCTION",
           "t.st:2:3: F_x: variable F_X declared twice"},
          {"FUNCTION_BLOCK FB VAR\n  a : INT;\n  b, A : BOOL;\nEND_VAR END_FUNCTION_BLOCK",
           "t.st:3:3: FB: variable A declared twice"},
          {"TYPE S : STRUCT a : INT; END_STRUCT; END_TYPE FUNCTION F : S END_FUNCTION",
           "t.st:1:47: FUNCTION F must return an elementary or enum type"},
          {"FUNCTION_BLOCK FB VAR a : ARRAY[0..4095] OF ARRAY[0..4095] OF BOOL; END_VAR "
           "END_FUNCTION_BLOCK",
           "t.st:1:27: type too large"},
          // One POU's instance takes at most 16 MiB, strings at their length.
          {"FUNCTION_BLOCK FB VAR\n  a, b : ARRAY[0..65535] OF ARRAY[0..15] OF LREAL;\n  c : "
           "BOOL;\nEND_VAR END_FUNCTION_BLOCK",
           "t.st:3:3: type too large"},
          {"FUNCTION_BLOCK FB VAR\n  a : ARRAY[0..65535] OF ARRAY[0..15] OF LREAL;\n  b : "
           "ARRAY[0..65535] OF ARRAY[0..15] OF LREAL;\nEND_VAR END_FUNCTION_BLOCK",
           ""},
          {"FUNCTION_BLOCK FB VAR\n  s : ARRAY[1..20000] OF STRING[1024];\nEND_VAR "
           "END_FUNCTION_BLOCK",
           "t.st:2:3: type too large"},
      },
      {"TON"});
}

// chain(n) declares F1 containing an F2, F2 containing an F3, and so on, down to Fn, which holds
// only an INT. Each FB sits on its own source line i, so F1's nesting depth is n.
TEST(Layout, NestingLimit) {
  auto chain = [](int n) {
    std::string s;
    for (int i = 1; i < n; ++i) {
      s += "FUNCTION_BLOCK F" + std::to_string(i) + " VAR x : F" + std::to_string(i + 1) +
           "; END_VAR END_FUNCTION_BLOCK\n";
    }
    s += "FUNCTION_BLOCK F" + std::to_string(n) + " VAR x : INT; END_VAR END_FUNCTION_BLOCK\n";
    return s;
  };
  // 48 levels are allowed, and the 49th fails, naming the outermost FB F1.
  EXPECT_EQ(CompileError(chain(48)), "");
  EXPECT_EQ(CompileError(chain(49)), "t.st:1:1: F1: FB nesting deeper than 48");
  // A chain far beyond the limit stops after 256 open layouts, long before the native stack
  // is at risk, naming the POU that would go deeper.
  EXPECT_EQ(CompileError(chain(5000)), "t.st:257:1: F257: FB nesting deeper than 48");
}

// [1, 6(0)] expands to 7 values for 5 elements; the error points at the '[' in column 49. A
// repetition count of 2^63-1 is reported as too many values rather than overflowing. An
// initialiser may not read other variables, and that includes a VAR CONSTANT: c is rejected just
// as y is. 40000 is above INT's 32767. 2^63 does not fit the signed cell, so it is out of range
// even for REAL. 1 / 0 fails while folding, at compile time.
TEST(Layout, InitErrors) {
  CheckAll(
      {
          {"FUNCTION_BLOCK FB VAR a : ARRAY[1..5] OF INT := [1, 6(0)]; END_VAR END_FUNCTION_BLOCK",
           "t.st:1:49: too many initial values for ARRAY[1..5] OF INT"},
          {"FUNCTION_BLOCK FB VAR a : ARRAY[1..5] OF INT := [0(1)]; END_VAR END_FUNCTION_BLOCK",
           "t.st:1:49: repetition count must be >= 1"},
          {"FUNCTION_BLOCK FB VAR a : ARRAY[1..5] OF INT := [9223372036854775807(1)]; END_VAR "
           "END_FUNCTION_BLOCK",
           "t.st:1:49: too many initial values for ARRAY[1..5] OF INT"},
          {"TYPE ST_Pt : STRUCT X, Y : LREAL; END_STRUCT; END_TYPE\n"
           "FUNCTION_BLOCK FB VAR p : ST_Pt := (X := 1.5, Z := 1); END_VAR END_FUNCTION_BLOCK",
           "t.st:2:47: ST_Pt has no member Z"},
          {"FUNCTION_BLOCK FB VAR t : TON := (M := TRUE); END_VAR END_FUNCTION_BLOCK",
           "t.st:1:35: TON has no input or output M"},
          {"FUNCTION_BLOCK FB VAR x : INT := (a := 1); END_VAR END_FUNCTION_BLOCK",
           "t.st:1:35: structured initialiser for non-struct type INT"},
          {"FUNCTION_BLOCK FB VAR x : INT := [1]; END_VAR END_FUNCTION_BLOCK",
           "t.st:1:34: array initialiser for non-array type INT"},
          {"FUNCTION_BLOCK FB VAR t : TON := 1; END_VAR END_FUNCTION_BLOCK",
           "t.st:1:34: initialiser of a TON needs ( ... ) or [ ... ]"},
          {"FUNCTION_BLOCK FB VAR y : INT; x : INT := y; END_VAR END_FUNCTION_BLOCK",
           "t.st:1:43: y: only constants are allowed here"},
          {"FUNCTION_BLOCK FB VAR CONSTANT c : INT := 1; END_VAR VAR x : INT := c + 1; END_VAR "
           "END_FUNCTION_BLOCK",
           "t.st:1:69: c: only constants are allowed here"},
          {"FUNCTION_BLOCK FB VAR x : INT := 40000; END_VAR END_FUNCTION_BLOCK",
           "t.st:1:34: constant 40000 out of range for INT"},
          {"FUNCTION_BLOCK FB VAR x : REAL := 9223372036854775808; END_VAR END_FUNCTION_BLOCK",
           "t.st:1:35: constant 9223372036854775808 out of range for REAL"},
          {"FUNCTION_BLOCK FB VAR x : INT := 1 / 0; END_VAR END_FUNCTION_BLOCK",
           "t.st:1:36: division by zero in constant expression"},
          {"TYPE S : STRUCT a : INT := 1.5; END_STRUCT; END_TYPE",
           "t.st:1:28: cannot use a real literal as INT"},
      },
      {"TON"});
}

TEST(Layout, OffsetsPerClass) {
  auto u = CompileText(R"(
TYPE ST_A : STRUCT b : BOOL; n : INT; s : STRING; b2 : BOOL; r : LREAL; END_STRUCT; END_TYPE
FUNCTION_BLOCK Inner
VAR_INPUT en : BOOL; END_VAR
VAR_OUTPUT n : DINT; END_VAR
VAR t : TON; END_VAR
END_FUNCTION_BLOCK
FUNCTION_BLOCK FB
VAR_INPUT i1 : BOOL; i2 : INT; END_VAR
VAR_OUTPUT o : LREAL; END_VAR
VAR a, b : ST_A; inner : Inner; arr : ARRAY[-2..2] OF INT; last : STRING[10]; END_VAR
VAR CONSTANT k : INT := 7; END_VAR
VAR_TEMP tmp : REAL; END_VAR
END_FUNCTION_BLOCK
FUNCTION F : INT VAR_INPUT x : BOOL; END_VAR END_FUNCTION
)",
                       {"TON"});
  ASSERT_TRUE(u) << u.error().Message();
  const st::Type* sa = (*u)->Type("st_a");
  ASSERT_NE(sa, nullptr);
  // ST_A holds two BOOLs (b, b2), one INT, one LREAL and one STRING. b2 starts after b, n and s,
  // so its offset is {1,1,0,1}.
  EXPECT_EQ(sa->Size, (Size{2, 1, 1, 1}));
  EXPECT_EQ(sa->FindField("b2")->Off, (Size{1, 1, 0, 1}));
  const FBType* inner = (*u)->POU("INNER");
  EXPECT_EQ(inner->Size, (Size{3, 3, 0, 0}));  // en, t.IN, t.Q; n, t.PT, t.ET
  // Depth counts the levels of instances: Inner holds a TON, so its depth is 2, and FB holds an
  // Inner, so its depth is 3.
  EXPECT_EQ(inner->depth, 2);
  const FBType* fb = (*u)->POU("fb");
  struct Want {
    const char* name;
    Size off;
  };
  for (const Want& w : std::vector<Want>{{"i1", {0, 0, 0, 0}},
                                         {"i2", {1, 0, 0, 0}},
                                         {"o", {1, 1, 0, 0}},
                                         {"a", {1, 1, 1, 0}},
                                         {"b", {3, 2, 2, 1}},
                                         {"inner", {5, 3, 3, 2}},
                                         {"arr", {8, 6, 3, 2}},
                                         {"last", {8, 11, 3, 2}},
                                         {"k", {8, 11, 3, 3}},
                                         {"tmp", {8, 12, 3, 3}}}) {
    EXPECT_EQ(fb->Var(w.name)->Off, w.off) << w.name;
  }
  EXPECT_EQ(fb->Size, (Size{8, 12, 4, 3}));
  EXPECT_EQ(fb->depth, 3);
  EXPECT_EQ(fb->Var("tmp")->Section, Section::Temp);
  const FBType* f = (*u)->POU("F");
  // A FUNCTION gets a Return-section variable named after it as its first variable.
  ASSERT_NE(f->Ret(), nullptr);
  EXPECT_EQ(f->Ret()->Section, Section::Return);
  EXPECT_EQ(f->Vars[0].Name, "F");
  EXPECT_EQ(f->Var("x")->Off, (Size{0, 1, 0, 0}));
  // POUs lists the names in their declared case and sorted, built-in TON included. Types lists
  // only the named types the unit declares.
  EXPECT_EQ((*u)->POUs(), (std::vector<std::string>{"F", "FB", "Inner", "TON"}));
  EXPECT_EQ((*u)->Types(), (std::vector<std::string>{"ST_A"}));
}

TEST(Layout, InitialImage) {
  auto u = CompileText(R"(
TYPE E_Step : (IDLE := 3, RUN, STOP); END_TYPE
TYPE ST_Pt : STRUCT X, Y : LREAL; tag : STRING[4] := 'abcdef'; step : E_Step := E_Step.STOP; END_STRUCT; END_TYPE
TYPE ST_Box : STRUCT p : ST_Pt := (Y := 2.5); n : ARRAY[0..2] OF INT := [4, 2(-1)]; END_STRUCT; END_TYPE
FUNCTION_BLOCK Inner
VAR_INPUT pt : TIME := T#1s; END_VAR
VAR_OUTPUT q : INT := 9; END_VAR
END_FUNCTION_BLOCK
FUNCTION_BLOCK FB
VAR
  a, b : INT := 5;
  e : E_Step;
  e2 : E_Step := E_Step#run;
  box : ST_Box := (p := (X := 1.5));
  boxes : ARRAY[1..2] OF ST_Box := [(n := [7])];
  inner : Inner := (pt := T#2s);
  t : TON := (PT := T#500ms);
  r : REAL := 0.1;
  w : WORD := 16#FF AND 16#0F;
  folded : INT := INT#32767 + 1;
END_VAR
VAR CONSTANT k : DINT := -2147483648; END_VAR
VAR_TEMP tmp : STRING := 'abc'; tn : INT := 3; END_VAR
END_FUNCTION_BLOCK
)",
                       {"TON"});
  ASSERT_TRUE(u) << u.error().Message();
  Runner r(*u, "FB");
  const Mem& m = r.inst.Mem;
  EXPECT_EQ(r.Int("a"), 5);
  EXPECT_EQ(r.Int("b"), 5);
  // An enumeration without an initialiser starts at its first enumerator, IDLE = 3. RUN is then 4
  // and STOP is 5.
  EXPECT_EQ(r.Int("e"), 3);
  EXPECT_EQ(r.Int("e2"), 4);
  Size box = r.V("box").Off;
  EXPECT_EQ(m.F[box.F], 1.5);      // box.p.X from the variable's initialiser
  EXPECT_EQ(m.F[box.F + 1], 2.5);  // box.p.Y from the structure's member initialiser
  EXPECT_EQ(m.S[box.S], "abcd");   // cut to STRING[4]
  EXPECT_EQ(m.I[box.I], 5);        // step STOP
  EXPECT_EQ(std::vector<int64_t>(m.I.begin() + box.I + 1, m.I.begin() + box.I + 4),
            (std::vector<int64_t>{4, -1, -1}));
  Size boxes = r.V("boxes").Off;
  EXPECT_EQ(m.I[boxes.I + 1], 7);  // boxes[1].n[0]
  EXPECT_EQ(m.I[boxes.I + 2], -1);
  EXPECT_EQ(m.I[boxes.I + 4 + 1], 4);  // boxes[2] keeps the structure's defaults
  // Each ST_Box takes 2 F cells (p.X, p.Y), so boxes[2].p.Y is F+3.
  EXPECT_EQ(m.F[boxes.F + 3], 2.5);
  const FBType* inner = (*u)->POU("Inner");
  Size in = r.V("inner").Off;
  EXPECT_EQ(m.I[in.I + inner->Var("pt")->Off.I], 2000);
  EXPECT_EQ(m.I[in.I + inner->Var("q")->Off.I], 9);
  Size t = r.V("t").Off;
  EXPECT_EQ(m.I[t.I], 500);
  // A REAL is stored as a double that holds the value rounded to float precision.
  EXPECT_EQ(r.Float("r"), static_cast<double>(0.1f));
  EXPECT_EQ(r.Int("w"), 15);
  // A typed constant expression wraps on overflow (32767 + 1 gives -32768), unlike the
  // out-of-range literal 40000.
  EXPECT_EQ(r.Int("folded"), -32768);
  EXPECT_EQ(r.Int("k"), -2147483648);
  EXPECT_EQ(r.Str("tmp"), "abc");
  EXPECT_EQ(r.Int("tn"), 3);
}

TEST(Layout, RepeatedInitialValues) {
  // A repeated value that sets whole elements is applied once and copied; one that leaves
  // members alone is applied to each element over what it holds.
  auto u = CompileText(R"(
TYPE ST_Pt : STRUCT X, Y : LREAL; END_STRUCT; END_TYPE
TYPE ST_Wrap : STRUCT pts : ARRAY[0..2] OF ST_Pt; END_STRUCT; END_TYPE
FUNCTION_BLOCK FB
VAR
  a : ARRAY[0..999] OF ARRAY[0..3] OF INT := [500([1, 2, 2(4)]), 499([4(7)])];
  w : ST_Wrap := (pts := [(X := 1, Y := 1), (X := 2, Y := 2), (X := 3, Y := 3)], pts := [3((X := 9))]);
END_VAR
END_FUNCTION_BLOCK
)");
  ASSERT_TRUE(u) << u.error().Message();
  Runner r(*u, "FB");
  const std::vector<int64_t>& I = r.inst.Mem.I;
  // 1000 elements of 4 INTs give 4000 cells.
  ASSERT_EQ(I.size(), 4000u);
  EXPECT_EQ((std::vector<int64_t>(I.begin(), I.begin() + 4)), (std::vector<int64_t>{1, 2, 4, 4}));
  // Cells 1996..1999 are a[499], the last of the 500 copies; a[500] starts the run of 7s.
  EXPECT_EQ((std::vector<int64_t>(I.begin() + 1996, I.begin() + 2004)),
            (std::vector<int64_t>{1, 2, 4, 4, 7, 7, 7, 7}));
  // 500 + 499 values cover a[0..998], so a[999] keeps 0.
  EXPECT_EQ((std::vector<int64_t>(I.end() - 8, I.end())),
            (std::vector<int64_t>{7, 7, 7, 7, 0, 0, 0, 0}));
  // The second pts initialiser sets only X to 9 in each point and keeps the Y values 1, 2 and 3
  // from the first.
  EXPECT_EQ(r.inst.Mem.F, (std::vector<double>{9, 1, 9, 2, 9, 3}));
}

TEST(Layout, TempsReinitialisedEveryCall) {
  auto u = CompileText(R"(
FUNCTION_BLOCK FB
VAR_TEMP s : STRING := 'abc'; n : INT := 5; plain : DINT; END_VAR
VAR seen : STRING; seenN : INT; seenP : DINT; keep : INT; END_VAR
seen := s; seenN := n; seenP := plain;
s := 'xyz'; n := 7; plain := 9; keep := keep + 1;
END_FUNCTION_BLOCK
)");
  ASSERT_TRUE(u) << u.error().Message();
  Runner r(*u, "FB");
  for (int i = 1; i <= 2; ++i) {
    ASSERT_EQ(r.Call(), "");
    // Each call sees the temporaries' initial values again, even though the previous call assigned
    // 'xyz' and 7. plain has no initialiser and so returns to 0, while keep in VAR persists and
    // counts the calls.
    EXPECT_EQ(r.Str("seen"), "abc");
    EXPECT_EQ(r.Int("seenN"), 5);
    EXPECT_EQ(r.Int("seenP"), 0);
    EXPECT_EQ(r.Int("keep"), i);
  }
}

}  // namespace
}  // namespace norv::st
