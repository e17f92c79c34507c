// The executor's rules seen through compiled ST: budget counting of statements and FOR loops,
// faults that stop the call, and allocation-free warm calls.
#include <gtest/gtest.h>

#include "st/alloccount_testing.h"
#include "st/compile_testing.h"

namespace norv::st {
namespace {

// Three one-operation assignments reach a budget of exactly 3, so the call passes; with a budget
// of 2 the third assignment faults before it writes, leaving a and b set and c at its initial 0.
TEST(Run, BudgetThroughCompiledStatements) {
  auto u = CompileText(R"(
FUNCTION_BLOCK FB_Three
VAR a, b, c : INT; END_VAR
a := 1; b := 2; c := 3;
END_FUNCTION_BLOCK
FUNCTION_BLOCK FB_For
VAR i, n, after : INT; END_VAR
FOR i := 1 TO 10 DO n := n + 1; END_FOR
END_FUNCTION_BLOCK
FUNCTION_BLOCK FB_ForThen
VAR i, n, after : INT; END_VAR
FOR i := 1 TO 10 DO n := n + 1; END_FOR
after := 1;
END_FUNCTION_BLOCK
)");
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  Runner three(*u, "FB_Three");
  three.ex.Budget = 3;
  EXPECT_EQ(three.Call(), "");
  EXPECT_EQ(three.ex.Count(), 3);
  Runner short_(*u, "FB_Three");
  short_.ex.Budget = 2;
  EXPECT_EQ(short_.Call(),
            "FB_Three: :0:0: runtime fault BUDGET: instruction budget of 2 operations per scan "
            "exceeded");
  EXPECT_EQ(short_.Int("a"), 1);
  EXPECT_EQ(short_.Int("b"), 2);
  EXPECT_EQ(short_.Int("c"), 0);

  Runner loop(*u, "FB_For");
  EXPECT_EQ(loop.Call(), "");
  // The FOR statement counts one operation, then each of the 10 iterations counts its assignment
  // and its own iteration step: 1 + 10 × 2 = 21.
  EXPECT_EQ(loop.ex.Count(), 21);
  // The last iteration's count is not checked when the FOR ends the body.
  Runner tight(*u, "FB_For");
  tight.ex.Budget = 20;
  EXPECT_EQ(tight.Call(), "");
  EXPECT_EQ(tight.Int("n"), 10);
  // With a budget of 21 the loop fits, but after := 1 would be the 22nd operation, so the call
  // faults before the assignment writes.
  Runner then(*u, "FB_ForThen");
  then.ex.Budget = 21;
  EXPECT_NE(then.Call(), "");
  EXPECT_EQ(then.Int("after"), 0);
}

TEST(Run, FaultStopsTheCall) {
  auto u = CompileText(R"(
FUNCTION_BLOCK FB_Div
VAR d, q, x : DINT; END_VAR
x := 1;
q := 100 / d;
x := 2;
END_FUNCTION_BLOCK
)");
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  Runner r(*u, "FB_Div");
  // Calls the instance directly rather than through Runner::Call, so the error object itself can
  // be inspected, not only its message.
  auto s = r.inst.Call(r.ex);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "FB_Div: t.st:5:10: runtime fault DIV0: division by zero");
  const Fault* f = s.error().As<Fault>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "DIV0");
  EXPECT_EQ(f->Pos.String(), "t.st:5:10");
  // d keeps its initial 0, so the division at 5:10 faults; x := 2 never runs and x stays 1.
  EXPECT_EQ(r.Int("x"), 1);
}

TEST(Run, WarmCallsAllocateNothing) {
  auto u = CompileText(R"(
FUNCTION_BLOCK FB_Warm
VAR n : DINT; s : STRING; END_VAR
VAR_TEMP k : DINT := 3; txt : STRING := 'a text longer than any short string buffer'; END_VAR
FOR k := 1 TO 5 DO n := n + k; END_FOR
s := txt;
END_FUNCTION_BLOCK
)");
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  Runner r(*u, "FB_Warm");
  // Three calls warm up first; only the next 100 are counted for allocations.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(r.Call(), "");
  long before = testing::AllocCount();
  for (int i = 0; i < 100; ++i) {
    if (!r.inst.Call(r.ex).has_value()) FAIL();
  }
  EXPECT_EQ(testing::AllocCount() - before, 0);
  // Each call adds 1 + 2 + 3 + 4 + 5 = 15 to n, over 3 + 100 = 103 calls.
  EXPECT_EQ(r.Int("n"), 15 * 103);
  EXPECT_EQ(r.Str("s"), "a text longer than any short string buffer");
}

// The string temporaries a test of an IF, ELSIF, CASE or FOR makes are released once the test
// is decided: warm calls allocate nothing.
TEST(Run, TestsReleaseTheirStringTemporaries) {
  auto u = CompileText(R"(
FUNCTION Tag : STRING VAR_INPUT x : INT; END_VAR
IF x > 2 THEN Tag := 'a text longer than any short string buffer'; ELSE Tag := 'ab'; END_IF;
END_FUNCTION
FUNCTION Size : INT VAR_INPUT s : STRING; END_VAR
IF s = 'ab' THEN Size := 2; ELSE Size := 4; END_IF;
END_FUNCTION
FUNCTION_BLOCK FB_Tags
VAR_INPUT lim : INT := 3; END_VAR
VAR i : INT; n, c : DINT; END_VAR
n := 0; c := 0;
FOR i := 1 TO Size(Tag(lim)) DO
  IF Tag(i) = 'ab' THEN n := n + 1; ELSIF Size(Tag(i)) = 4 THEN n := n + 10; END_IF;
  CASE Size(Tag(i)) OF 2: c := c + 1; 4: c := c + 100; END_CASE;
END_FOR;
END_FUNCTION_BLOCK
)");
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  Runner r(*u, "FB_Tags");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(r.Call(), "");
  long before = testing::AllocCount();
  for (int i = 0; i < 100; ++i) {
    if (!r.inst.Call(r.ex).has_value()) FAIL();
  }
  EXPECT_EQ(testing::AllocCount() - before, 0);
  // lim is 3 and Tag(3) is the long text, whose Size is 4, so i runs 1 to 4; i = 1, 2 give 'ab' (n
  // + 1, c + 1 each) and i = 3, 4 give the long text (n + 10, c + 100 each), so n = 22 and c =
  // 202, both reset at the start of each call.
  EXPECT_EQ(r.Int("n"), 22);
  EXPECT_EQ(r.Int("c"), 202);
}

}  // namespace
}  // namespace norv::st
