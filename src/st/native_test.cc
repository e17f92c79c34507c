// The native back end: its code is made for every kind of body, computes what the interpreter
// computes (faults, counts and memory; the engine's other tests compare the two after every
// call through Runner), serves many threads at once and goes with its unit.
#include "st/native.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/background.h"
#include "base/format.h"
#include "st/backends_testing.h"
#include "st/compile_testing.h"
#include "st/unit_cache.h"

namespace norv::st {
namespace {

constexpr const char* kLine = R"(
FUNCTION Half : DINT VAR_INPUT x : DINT; END_VAR
Half := x / 2;
END_FUNCTION
FUNCTION_BLOCK FB_Inner
VAR_INPUT d : DINT; END_VAR
VAR_OUTPUT q : DINT; END_VAR
q := 100 / d;
END_FUNCTION_BLOCK
FUNCTION_BLOCK FB_Line
VAR_INPUT bRun : BOOL; nDiv : DINT := 1; nIdx : INT; END_VAR
VAR
  t : TON; up : R_TRIG; c : CTU; inner : FB_Inner;
  a : ARRAY[0..7] OF DINT; r : REAL; l : LREAL; i : INT; n : DINT; s : STRING;
END_VAR
t(IN := bRun, PT := T#60ms);
up(CLK := t.Q);
c(CU := up.Q, R := NOT bRun, PV := 3);
FOR i := 0 TO 7 DO a[i] := a[i] + i * Half(n); END_FOR;
n := n + 1;
r := r + 0.1;
l := l * 1.5 + REAL_TO_LREAL(r);
CASE n MOD 4 OF 0: s := 'zero'; 1, 2: s := 'one or two'; ELSE s := ''; END_CASE;
a[nIdx] := a[nIdx] + 1;
inner(d := nDiv);
n := n + inner.q;
END_FUNCTION_BLOCK
)";

bool Native() { return NativeModeOf() != NativeMode::kNever; }

TEST(Native, CodeIsMadeForEveryBody) {
  if (!Native()) GTEST_SKIP() << "NORV_ST_EXEC=interp";
  auto u = CompileText(kLine, {"TON", "R_TRIG", "CTU"});
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  ASSERT_TRUE(AwaitNative(**u)) << "the native code could not be made";
  for (const char* pou : {"Half", "FB_Inner", "FB_Line"}) {
    EXPECT_NE((*u)->POU(pou)->nativeBody.load(), nullptr) << pou;
  }
  EXPECT_EQ((*u)->POU("TON")->nativeBody.load(), nullptr) << "built-ins run as they are";
}

// The mappings of this process that are writable and executable at once.
std::vector<std::string> WritableAndExecutable() {
  std::vector<std::string> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.size() >= 3 && perms[1] == 'w' && perms[2] == 'x') out.push_back(line);
  }
  return out;
}

// The pages holding made code are executable, never writable as well.
TEST(Native, CodePagesAreNeverWritableAndExecutable) {
  if (!Native()) GTEST_SKIP() << "NORV_ST_EXEC=interp";
  auto u = CompileText(kLine, {"TON", "R_TRIG", "CTU"});
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  ASSERT_TRUE(AwaitNative(**u)) << "the native code could not be made";
  ASSERT_NE((*u)->POU("FB_Line")->nativeBody.load(), nullptr);
  EXPECT_EQ(WritableAndExecutable(), std::vector<std::string>{});
}

// Faults in the middle of a call: the same text, count and memory, whatever the budget.
TEST(Native, FaultsAndBudgetsAsTheInterpreter) {
  auto u = CompileText(kLine, {"TON", "R_TRIG", "CTU"});
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  struct Case {
    const char* name;
    int64_t div, idx, budget;
    const char* fault;  // in the status, "" for none
  } cases[] = {
      {"runs", 1, 3, 1000000, ""},
      {"index", 1, 9, 1000000, "INDEX"},
      {"div0 in a nested FB", 0, 2, 1000000, "DIV0"},
      {"budget in the loop", 1, 3, 20, "BUDGET"},
      {"budget at the first statement", 1, 3, 0, "BUDGET"},
  };
  for (const Case& c : cases) {
    Runner r(*u, "FB_Line");
    r.ex.Budget = c.budget;
    for (int scan = 0; scan < 12; ++scan) {
      r.inst.Mem.B[r.V("bRun").Off.B] = scan < 9;
      r.inst.Mem.I[r.V("nDiv").Off.I] = scan == 11 ? c.div : 1;
      r.inst.Mem.I[r.V("nIdx").Off.I] = scan == 11 ? c.idx : 0;
      const std::string err = r.Call();
      if (scan == 11 || c.budget <= 1000) {
        EXPECT_NE(err.find(c.fault), std::string::npos) << c.name << ": " << err;
      } else {
        ASSERT_EQ(err, "") << c.name;
      }
    }
  }
}

// A body that calls no other code runs straight on its cells (FBType::nativeLeaf): built-in
// calls with expression arguments or on array elements, element stores of every class and
// numeric conversions inline, with the interpreter's faults and counts.
constexpr const char* kLeaf = R"(
FUNCTION_BLOCK FB_Leaf
VAR_INPUT bIn : BOOL; nIdx : INT; nJ : INT; rX : REAL; END_VAR
VAR
  ts : ARRAY[0..3] OF TON; es : ARRAY[0..3] OF F_TRIG; t : TON; tBase : TIME := T#10ms;
  r : ARRAY[0..3] OF REAL; q : ARRAY[0..3] OF BOOL; l : ARRAY[0..3] OF LREAL;
  n : DINT; w : INT; u : UDINT;
END_VAR
ts[nIdx](IN := bIn AND rX > 0.5, PT := T#40ms);
es[nIdx MOD 4](CLK := ts[nIdx].Q);
t(IN := NOT bIn OR nIdx > 1, PT := tBase + tBase);
r[nJ] := rX * 2.0;
q[nJ MOD 4] := es[0].Q OR t.Q;
l[nJ MOD 4] := DINT_TO_LREAL(n) / 3.0;
n := n + REAL_TO_DINT(rX * 10.0);
w := DINT_TO_INT(n * 1000);
u := DINT_TO_UDINT(-n);
END_FUNCTION_BLOCK
)";

TEST(Native, LeafBodiesAsTheInterpreter) {
  auto u = CompileText(kLeaf, {"TON", "F_TRIG"});
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  if (Native()) {
    ASSERT_TRUE(AwaitNative(**u));
    EXPECT_NE((*u)->POU("FB_Leaf")->nativeLeaf.load(), nullptr) << "FB_Leaf calls no other code";
  }
  struct Case {
    const char* name;
    int64_t idx, j, budget;
    const char* fault;  // at the last scan, "" for none
  } cases[] = {
      {"runs", 2, 1, 1000000, ""},
      {"index of a built-in element", 4, 1, 1000000, "INDEX"},
      {"index of a REAL element", 1, -1, 1000000, "INDEX"},
      {"budget", 1, 1, 5, "BUDGET"},
  };
  for (const Case& c : cases) {
    Runner r(*u, "FB_Leaf");
    r.ex.Budget = c.budget;
    for (int scan = 0; scan < 12; ++scan) {
      const bool last = scan == 11;
      r.inst.Mem.B[r.V("bIn").Off.B] = scan % 5 < 3;
      r.inst.Mem.I[r.V("nIdx").Off.I] = last ? c.idx : scan % 4;
      r.inst.Mem.I[r.V("nJ").Off.I] = last ? c.j : scan % 3;
      r.inst.Mem.F[r.V("rX").Off.F] = 0.25 * scan;
      const std::string err = r.Call();
      if (last || c.budget <= 1000) {
        EXPECT_NE(err.find(c.fault), std::string::npos) << c.name << ": " << err;
      } else {
        ASSERT_EQ(err, "") << c.name;
      }
    }
  }
}

// A NaN result is the first NaN operand's, quieted, on both back ends, whatever the operator
// and however the code generator could rewrite it (+ and * commute; a constant operand folds).
TEST(Native, NaNResultsKeepTheFirstOperandsSign) {
  struct Case {
    const char* expr;  // of x, a positive NaN
    uint64_t want;     // the result's bits
  } cases[] = {
      {"(-x) * x", 0xfff8000000000000},
      {"x * (-x)", 0x7ff8000000000000},
      {"(-x) + x", 0xfff8000000000000},
      {"x + (-x)", 0x7ff8000000000000},
      {"(-x) - x", 0xfff8000000000000},
      {"(-x) / x", 0xfff8000000000000},
      {"-0.0 - x", 0x7ff8000000000000},
      {"x * 1.0", 0x7ff8000000000000},
      // The constant is the NaN of inf - inf, a negative one.
      {"x * (1.0E308 * 10.0 - 1.0E308 * 10.0)", 0x7ff8000000000000},
  };
  for (const char* type : {"REAL", "LREAL"}) {
    std::string body;
    for (size_t i = 0; i < std::size(cases); ++i) {
      body += base::Sprintf("r%d := %s;\n", i, cases[i].expr);
    }
    std::string vars;
    for (size_t i = 0; i < std::size(cases); ++i) vars += base::Sprintf("r%d : %s; ", i, type);
    auto u = CompileText(base::Sprintf(
        "FUNCTION_BLOCK FB VAR_INPUT x : %s; END_VAR VAR %s END_VAR\n%sEND_FUNCTION_BLOCK\n", type,
        vars, body));
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    Runner r(*u, "FB");
    r.inst.Mem.F[r.V("x").Off.F] = std::numeric_limits<double>::quiet_NaN();
    ASSERT_EQ(r.Call(), "");
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(std::bit_cast<uint64_t>(r.Float(base::Sprintf("r%d", i))), cases[i].want)
          << type << " " << cases[i].expr;
    }
  }
}

// One unit's code run by four threads at once, each with its own instances and Exec.
TEST(Native, OneUnitOnManyThreads) {
  auto u = CompileText(kLine, {"TON", "R_TRIG", "CTU"});
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  ASSERT_TRUE(AwaitNative(**u));
  const FBType* fb = (*u)->POU("FB_Line");
  std::vector<std::string> diffs(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Instance inst = NewInstance(*fb);
      Exec ex = NewExec();
      for (int scan = 0; scan < 400 && diffs[t].empty(); ++scan) {
        inst.Mem.B[fb->Var("bRun")->Off.B] = (scan / (5 + t)) % 2 == 0;
        base::Status s;
        diffs[t] = CallBoth(inst, ex, &s);
        if (diffs[t].empty() && !s) diffs[t] = s.error().Message();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(diffs[t], "") << "thread " << t;
}

// Drops the units the cache holds (st/unit_cache.h) that nothing else holds, so that dropping
// a unit's last holder in a test makes it go: the cache holds newer units, without bodies.
void EvictCachedUnits() {
  static int n = 0;
  for (size_t i = 0; i < kCachedUnits; ++i) {
    ASSERT_TRUE(CompileText("TYPE E_Evict" + std::to_string(n++) + " : (A); END_TYPE"));
  }
}

// A source compiled nowhere else in this process.
std::string Fresh(const std::string& text) {
  static int n = 0;
  return text + "\n(* " + std::to_string(n++) + " *)\n";
}

// Units dropped while their code is being made, or before: nothing is left running.
TEST(Native, UnitsGoWhileTheirCodeIsMade) {
  for (int i = 0; i < 8; ++i) {
    auto u = CompileText(Fresh(kLine), {"TON", "R_TRIG", "CTU"});
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    u->reset();
    EvictCachedUnits();
  }
  auto u = CompileText(kLine, {"TON", "R_TRIG", "CTU"});
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(AwaitNative(**u));
}

// Dropping a unit whose code the worker is making does not wait for the code generator (at
// idle priority, it may get no processor for long on a busy machine): the unit goes once its
// code is made, on the worker.
std::promise<void>* g_begun = nullptr;
std::shared_future<void>* g_release = nullptr;
TEST(Native, DroppingAUnitDoesNotWaitForItsCode) {
  if (!Native()) GTEST_SKIP() << "no native code in this process";
  base::AwaitBackground();  // no job of an earlier test is left for the worker
  std::promise<void> begun;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  g_begun = &begun;
  g_release = &released;
  SetNativeBeginHook([] {
    g_begun->set_value();
    g_release->wait();
  });
  SetNativeMode(NativeMode::kBackground);
  auto u = CompileText(Fresh(kLine), {"TON", "R_TRIG", "CTU"});
  SetNativeMode(std::nullopt);
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  begun.get_future().wait();  // the worker holds the job now
  EvictCachedUnits();         // u is its unit's last holder

  std::future<void> dropped = std::async(std::launch::async, [&] { u->reset(); });
  const bool returned = dropped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  dropped.wait();
  base::AwaitBackground();  // the worker has made the code and dropped the unit
  SetNativeBeginHook(nullptr);
  EXPECT_TRUE(returned) << "dropping the unit waited for the code to be made";
}

// Each unit's code is its own: code made while an earlier unit with the same built-in calls was
// alive runs on after that unit (and its code) has gone.
constexpr const char* kBlocks = R"(
FUNCTION_BLOCK FB_Blocks
VAR_INPUT x : BOOL; END_VAR
VAR t : TON; c : CTU; d : CTD; p : TP; e : R_TRIG; n : DINT; END_VAR
t(IN := x, PT := T#40ms);
c(CU := t.Q, R := c.CU, PV := 3);
c(R := NOT x, CU := x, PV := 3);
d(CD := x, LD := d.CV = 0, PV := 2);
p(IN := NOT x, PT := T#60ms);
e(CLK := p.Q OR c.Q);
IF e.Q THEN n := n + 1; END_IF;
END_FUNCTION_BLOCK
)";
TEST(Native, ACodeOutlivesTheUnitsMadeBeforeIt) {
  if (!Native()) GTEST_SKIP() << "no native code in this process";
  const std::vector<std::string> builtins = {"TON", "CTU", "CTD", "TP", "R_TRIG"};
  const std::string text = Fresh(kBlocks);
  auto first = CompileText(text, builtins, {}, "first");
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(AwaitNative(**first));
  auto second = CompileText(text, builtins, {}, "second");
  ASSERT_TRUE(second);
  ASSERT_TRUE(AwaitNative(**second));
  std::weak_ptr<const Unit> gone = *first;
  first->reset();
  EvictCachedUnits();
  ASSERT_TRUE(gone.expired());
  Runner r(*second, "FB_Blocks");
  for (int scan = 0; scan < 40; ++scan) {
    r.inst.Mem.B[r.V("x").Off.B] = scan % 7 < 4;
    ASSERT_EQ(r.Call(), "") << "scan " << scan;
  }
}

// A unit compiled again (the package of a second catalog) has its code made first and without
// the delay: the worker takes it at once, before a unit queued earlier.
std::atomic<int> g_begins{0};
TEST(Native, AUnitCompiledAgainIsMadeFirst) {
  if (!Native()) GTEST_SKIP() << "no native code in this process";
  base::AwaitBackground();
  std::promise<void> begun;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  g_begun = &begun;
  g_release = &released;
  g_begins = 0;
  SetNativeBeginHook([] {
    if (g_begins++ > 0) return;
    g_begun->set_value();
    g_release->wait();
  });
  SetNativeMode(NativeMode::kBackground);
  auto earlier = CompileText(Fresh(kLine), {"TON", "R_TRIG", "CTU"});
  const std::string text = Fresh(kLeaf);
  auto u = CompileText(text, {"TON", "F_TRIG"});
  ASSERT_TRUE(earlier && u);
  const long earlier_holders = earlier->use_count(), holders = u->use_count();
  auto again = CompileText(text, {"TON", "F_TRIG"});
  SetNativeMode(std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *u);
  begun.get_future().wait();  // the worker holds a job's unit while it makes its code
  EXPECT_EQ(u->use_count(), holders + 2) << "u, again and the worker";
  EXPECT_EQ(earlier->use_count(), earlier_holders) << "still queued";
  release.set_value();
  base::AwaitBackground();
  SetNativeBeginHook(nullptr);
  EXPECT_NE((*u)->POU("FB_Leaf")->nativeBody.load(), nullptr);
  EXPECT_NE((*earlier)->POU("FB_Line")->nativeBody.load(), nullptr);
}

}  // namespace
}  // namespace norv::st
