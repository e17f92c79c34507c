#include <gtest/gtest.h>

#include <stdexcept>

#include "iec/arith.h"
#include "st/access.h"
#include "st/alloccount_testing.h"
#include "st/frame.h"
#include "st/handbuilt_testing.h"
#include "st/stack.h"

namespace norv::st {
namespace {

using iec::Kind;
using testing::HandBuilt;

// Hand-made statement nodes.
struct SetI : StmtFn {
  int64_t cell;
  int64_t value;
  static void Run(const StmtFn* s, Frame& f) {
    auto* n = static_cast<const SetI*>(s);
    f.I[n->cell] = n->value;
  }
};
struct IncI : StmtFn {
  int64_t cell;
  static void Run(const StmtFn* s, Frame& f) { ++f.I[static_cast<const IncI*>(s)->cell]; }
};
// I[dst] := I[src]
struct CopyI : StmtFn {
  int64_t dst;
  int64_t src;
  static void Run(const StmtFn* s, Frame& f) {
    auto* n = static_cast<const CopyI*>(s);
    f.I[n->dst] = f.I[n->src];
  }
};
// I[dst] := I[a] / I[b], DIV0 at pos.
struct DivI : StmtFn {
  int64_t dst, a, b;
  Pos pos;
  static void Run(const StmtFn* s, Frame& f) {
    auto* n = static_cast<const DivI*>(s);
    if (f.I[n->b] == 0) Faultf("DIV0", n->pos, "division by zero");
    f.I[n->dst] = iec::Div(f.I[n->a], f.I[n->b]);
  }
};
// Fails the way a defect of the engine would: not with a Fault.
struct Throw : StmtFn {
  static void Run(const StmtFn*, Frame&) { throw std::logic_error("engine defect"); }
};
// A nested FB call of the instance at off (relative to the caller's base), after writing
// I[in_cell] of the instance from the caller's I[src].
struct CallFB : StmtFn {
  const FBType* fb;
  Size off;
  static void Run(const StmtFn* s, Frame& f) {
    auto* n = static_cast<const CallFB*>(s);
    Frame& g = f.ex->Enter(f, f.b + n->off);
    n->fb->run(g);
  }
};
// B[cell] := NOT B[cell]
struct ToggleB : StmtFn {
  int64_t cell;
  static void Run(const StmtFn* s, Frame& f) {
    auto* n = static_cast<const ToggleB*>(s);
    f.B[n->cell] = !f.B[n->cell];
  }
};
// Calls FUNCTION fn with argument I[arg] into its input I[0]; stores its result I[0] into
// I[dst]. Runs at the caller's depth in memory from the Exec's FUNCTION stack, with the stack a
// compiled call of a one-level body asks for.
struct CallFunc : StmtFn {
  const FBType* fn;
  int64_t dst, arg;
  Pos pos;
  static void Run(const StmtFn* s, Frame& f) {
    auto* n = static_cast<const CallFunc*>(s);
    CallWithStack(StackNeed(0), [&] {
      Mem& m = f.ex->PushFunc(*n->fn, n->pos, 1);
      m.I[1] = f.I[n->arg];
      Frame g;
      g.Bind(&m, Size{}, f.ex, f.depth);
      n->fn->run(g);
      f.I[n->dst] = m.I[0];
      f.ex->PopFunc(1);
    });
  }
};
// Like CallFunc, with a large native frame of its own (as a deeply nested expression has).
struct CallFuncBig : StmtFn {
  const FBType* fn;
  Pos pos;
  static void Run(const StmtFn* s, Frame& f) {
    auto* n = static_cast<const CallFuncBig*>(s);
    CallWithStack(StackNeed(0) + (uintptr_t{64} << 10), [&] { Call(n, f); });
  }
  [[gnu::noinline]] static void Call(const CallFuncBig* n, Frame& f) {
    volatile char pad[64 * 1024];
    pad[0] = 1;
    Mem& m = f.ex->PushFunc(*n->fn, n->pos, 1);
    Frame g;
    g.Bind(&m, Size{}, f.ex, f.depth);
    n->fn->run(g);
    f.ex->PopFunc(1);
    (void)pad[0];
  }
};
// S[cell] := a string temporary holding S[cell] + "x", released at the end of the statement.
struct AppendTemp : StmtFn {
  int64_t cell;
  static void Run(const StmtFn* s, Frame& f) {
    auto* n = static_cast<const AppendTemp*>(s);
    size_t mark = f.ex->StringMark();
    std::string& t = f.ex->PushString();
    t.assign(f.S[n->cell]);
    if (t.size() < 8) t += 'x';
    f.S[n->cell].assign(t);
    f.ex->ReleaseStrings(mark);
  }
};

class ExecTest : public ::testing::Test {
 protected:
  // FB_Test with three INT variables a, b, c (I0..I2) and a body of the given statements.
  FBType* Simple(std::vector<const StmtFn*> body) {
    FBType* fb = hb_.FB("FB_Test");
    for (const char* n : {"a", "b", "c"}) hb_.AddVar(fb, n, Section::Var, hb_.Elem(Kind::INT));
    hb_.Finish(fb);
    hb_.Body(fb, std::move(body));
    return fb;
  }
  const StmtFn* Set(int64_t cell, int64_t v) { return hb_.Node<SetI>(StmtFn{&SetI::Run}, cell, v); }

  HandBuilt hb_;
};

TEST_F(ExecTest, NewExecDefaults) {
  Exec ex = NewExec();
  EXPECT_EQ(ex.CycleMS, 20);
  EXPECT_EQ(ex.Budget, 1000000);
  EXPECT_EQ(EngineOf(ex).FuncDepth(), 0);
}

TEST_F(ExecTest, BudgetCountsEveryStatement) {
  FBType* fb = Simple({Set(0, 1), Set(1, 2), Set(2, 3)});
  Exec ex = NewExec();
  ex.Budget = 3;
  Instance inst = NewInstance(*fb);
  ASSERT_TRUE(inst.Call(ex).has_value());
  EXPECT_EQ(ex.Count(), 3);
  EXPECT_EQ(inst.Mem.I, (std::vector<int64_t>{1, 2, 3}));
  // Every Call gets the full budget again.
  ASSERT_TRUE(inst.Call(ex).has_value());

  ex.Budget = 2;
  Instance second = NewInstance(*fb);
  auto s = second.Call(ex);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "FB_Test: :0:0: runtime fault BUDGET: instruction budget of 2 operations per scan "
            "exceeded");
  // The first two statements took effect, the third never ran.
  EXPECT_EQ(second.Mem.I, (std::vector<int64_t>{1, 2, 0}));
  const Fault* f = s.error().As<Fault>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "BUDGET");
  EXPECT_EQ(f->Msg, "instruction budget of 2 operations per scan exceeded");
  EXPECT_TRUE(f->Pos.Empty());
  EXPECT_EQ(f->Error(),
            ":0:0: runtime fault BUDGET: instruction budget of 2 operations per scan "
            "exceeded");
}

TEST_F(ExecTest, VarTempIsReinitialisedEveryActivation) {
  // VAR v : INT; seen : INT; END_VAR VAR_TEMP t : INT := 5; s : STRING := 'abc'; END_VAR
  // seen := t; t := 7; v := 7;
  FBType* fb = hb_.FB("FB_Temp");
  const Var v = hb_.AddVar(fb, "v", Section::Var, hb_.Elem(Kind::INT));
  const Var seen = hb_.AddVar(fb, "seen", Section::Var, hb_.Elem(Kind::INT));
  const Var t = hb_.AddVar(fb, "t", Section::Temp, hb_.Elem(Kind::INT));
  const Var s = hb_.AddVar(fb, "s", Section::Temp, hb_.Elem(Kind::STRING));
  int64_t vi = v.Off.I, seeni = seen.Off.I, ti = t.Off.I, si = s.Off.S;
  hb_.Finish(fb, [&](Mem& m) {
    m.I[ti] = 5;
    m.S[si] = "abc";
  });
  hb_.Body(fb, {hb_.Node<CopyI>(StmtFn{&CopyI::Run}, seeni, ti), Set(ti, 7), Set(vi, 7),
                hb_.Node<AppendTemp>(StmtFn{&AppendTemp::Run}, si)});
  Exec ex = NewExec();
  Instance inst = NewInstance(*fb);
  inst.Mem.I[ti] = 0;  // whatever the memory holds, the activation starts from the initial value
  for (int call = 0; call < 3; ++call) {
    ASSERT_TRUE(inst.Call(ex).has_value());
    EXPECT_EQ(inst.Mem.I[seeni], 5);
    EXPECT_EQ(inst.Mem.I[vi], 7);
    EXPECT_EQ(inst.Mem.S[si], "abcx");  // reset to 'abc' before each activation
  }
}

TEST_F(ExecTest, OnlyFaultsBecomeErrors) {
  // Anything but a Fault is not the program's failure and is not turned into an error.
  FBType* fb = Simple({Set(0, 1), hb_.Node<Throw>(StmtFn{&Throw::Run}), Set(1, 2)});
  Exec ex = NewExec();
  Instance inst = NewInstance(*fb);
  EXPECT_THROW((void)inst.Call(ex), std::logic_error);
  EXPECT_EQ(inst.Mem.I, (std::vector<int64_t>{1, 0, 0}));
}

TEST_F(ExecTest, FaultInNestedBlockFaultsOuterCall) {
  auto file = MakeFileHandle("FB_Inner/FB_Inner.st");
  FBType* inner = hb_.FB("FB_Inner");
  hb_.AddVar(inner, "n", Section::Input, hb_.Elem(Kind::DINT));
  hb_.AddVar(inner, "d", Section::Input, hb_.Elem(Kind::DINT));
  hb_.AddVar(inner, "q", Section::Output, hb_.Elem(Kind::DINT));
  hb_.Finish(inner);
  hb_.Body(inner, {Set(2, 1), hb_.Node<DivI>(StmtFn{&DivI::Run}, 2, 0, 1, Pos{file, 120, 15}),
                   Set(2, 99)});

  FBType* outer = hb_.FB("FB_Outer");
  hb_.AddVar(outer, "x", Section::Var, hb_.Elem(Kind::DINT));
  const Var sub = hb_.AddVar(outer, "fbInner", Section::Var, inner->instType.get());
  hb_.Finish(outer);
  EXPECT_EQ(outer->depth, 2);
  hb_.Body(outer, {Set(0, 4), hb_.Node<CallFB>(StmtFn{&CallFB::Run}, inner, sub.Off), Set(0, 5)});

  Exec ex = NewExec();
  Instance inst = NewInstance(*outer);
  ASSERT_EQ(inst.Mem.I.size(), 4u);  // the nested instance lives in the outer memory
  auto s = inst.Call(ex);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "FB_Outer: FB_Inner/FB_Inner.st:120:15: runtime fault DIV0: division by zero");
  const Fault* f = s.error().As<Fault>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "DIV0");
  EXPECT_EQ(f->Pos.String(), "FB_Inner/FB_Inner.st:120:15");
  // Writes before the fault stay; nothing after it ran.
  EXPECT_EQ(inst.Mem.I, (std::vector<int64_t>{4, 0, 0, 1}));

  inst.Mem.I[sub.Off.I + 1] = 2;  // d := 2
  inst.Mem.I[sub.Off.I] = 9;      // n := 9
  ASSERT_TRUE(inst.Call(ex).has_value());
  EXPECT_EQ(inst.Mem.I, (std::vector<int64_t>{5, 9, 2, 99}));
}

TEST_F(ExecTest, NestedFramesPointAtTheInstance) {
  // A chain FB_0 (innermost) ... FB_47, each holding the previous one after a BOOL, calls all
  // the way down; the innermost toggles its own BOOL.
  std::vector<FBType*> chain;
  for (int level = 0; level < kMaxNesting; ++level) {
    FBType* fb = hb_.FB("FB_" + std::to_string(level));
    hb_.AddVar(fb, "b", Section::Var, hb_.Elem(Kind::BOOL));
    if (level > 0) {
      const Var sub = hb_.AddVar(fb, "sub", Section::Var, chain.back()->instType.get());
      hb_.Finish(fb);
      hb_.Body(fb, {hb_.Node<CallFB>(StmtFn{&CallFB::Run}, chain.back(), sub.Off)});
    } else {
      hb_.Finish(fb);
      hb_.Body(fb, {hb_.Node<ToggleB>(StmtFn{&ToggleB::Run}, 0)});
    }
    chain.push_back(fb);
  }
  EXPECT_EQ(chain.back()->depth, kMaxNesting);
  Exec ex = NewExec();
  Instance inst = NewInstance(*chain.back());
  ASSERT_EQ(inst.Mem.B.size(), static_cast<size_t>(kMaxNesting));
  ASSERT_TRUE(inst.Call(ex).has_value());
  EXPECT_EQ(ex.Count(), kMaxNesting);
  for (int i = 0; i + 1 < kMaxNesting; ++i) EXPECT_EQ(inst.Mem.B[i], 0) << i;
  EXPECT_EQ(inst.Mem.B[kMaxNesting - 1], 1);
}

TEST_F(ExecTest, RunawayFunctionRecursionEndsInOrderlyFault) {
  auto file = MakeFileHandle("F_Rec/F_Rec.st");
  FBType* fn = hb_.FB("F_Rec", POUFunction);
  hb_.AddVar(fn, "F_Rec", Section::Return, hb_.Elem(Kind::DINT));
  hb_.AddVar(fn, "n", Section::Input, hb_.Elem(Kind::DINT));
  fn->ret_index = 0;
  hb_.Finish(fn);
  // F_Rec := F_Rec(n) (never ends)
  hb_.Body(fn, {hb_.Node<CallFunc>(StmtFn{&CallFunc::Run}, fn, 0, 1, Pos{file, 3, 10})});
  FBType* fb = Simple({hb_.Node<CallFunc>(StmtFn{&CallFunc::Run}, fn, 0, 1, Pos{file, 9, 1})});
  Exec ex = NewExec();
  Instance inst = NewInstance(*fb);
  auto s = inst.Call(ex);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "FB_Test: F_Rec/F_Rec.st:3:10: runtime fault BUDGET: FUNCTION calls nested deeper "
            "than 1000");
  // The next Call starts with an empty FUNCTION stack.
  hb_.Body(fn, {Set(0, 42)});
  ASSERT_TRUE(inst.Call(ex).has_value());
  EXPECT_EQ(EngineOf(ex).FuncDepth(), 0);
  EXPECT_EQ(inst.Mem.I[0], 42);
}

TEST_F(ExecTest, DeepRecursionOfLargeFramesRunsOnPrivateStacks) {
  // 64 KiB of native stack per level: 1000 levels take far more than the thread's own stack,
  // and the recursion still ends at the depth bound, in order, every time.
  auto file = MakeFileHandle("F_Big/F_Big.st");
  FBType* fn = hb_.FB("F_Big", POUFunction);
  hb_.AddVar(fn, "F_Big", Section::Return, hb_.Elem(Kind::DINT));
  fn->ret_index = 0;
  hb_.Finish(fn);
  hb_.Body(fn, {hb_.Node<CallFuncBig>(StmtFn{&CallFuncBig::Run}, fn, Pos{file, 2, 3})});
  FBType* fb = Simple({hb_.Node<CallFuncBig>(StmtFn{&CallFuncBig::Run}, fn, Pos{file, 9, 1})});
  Exec ex = NewExec();
  Instance inst = NewInstance(*fb);
  for (int call = 0; call < 2; ++call) {
    auto s = inst.Call(ex);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(),
              "FB_Test: F_Big/F_Big.st:2:3: runtime fault BUDGET: FUNCTION calls nested deeper "
              "than 1000");
    EXPECT_EQ(ex.Count(), 1 + 1000);  // the block's statement and one per level
  }
}

TEST_F(ExecTest, WarmCallAllocatesNothing) {
  // A block with a VAR_TEMP STRING, a nested TON, a FUNCTION call, a string temporary and a
  // fault-free body; after warm-up, Calls allocate nothing.
  FBType* ton = hb_.Builtin("TON");
  FBType* fn = hb_.FB("F_Twice", POUFunction);
  hb_.AddVar(fn, "F_Twice", Section::Return, hb_.Elem(Kind::DINT));
  hb_.AddVar(fn, "n", Section::Input, hb_.Elem(Kind::DINT));
  hb_.AddVar(fn, "tmp", Section::Temp, hb_.Elem(Kind::STRING));
  fn->ret_index = 0;
  hb_.Finish(fn, [](Mem& m) { m.S[0] = "a rather long initial text, beyond any short buffer"; });
  hb_.Body(fn, {hb_.Node<CopyI>(StmtFn{&CopyI::Run}, 0, 1), hb_.Node<IncI>(StmtFn{&IncI::Run}, 0)});

  FBType* fb = hb_.FB("FB_Warm");
  hb_.AddVar(fb, "a", Section::Var, hb_.Elem(Kind::DINT));
  hb_.AddVar(fb, "b", Section::Var, hb_.Elem(Kind::DINT));
  const Var s = hb_.AddVar(fb, "s", Section::Temp, hb_.Elem(Kind::STRING));
  const Var t = hb_.AddVar(fb, "t", Section::Var, ton->instType.get());
  int64_t si = s.Off.S;
  hb_.Finish(fb, [&](Mem& m) { m.S[si] = "another text that does not fit a short string"; });
  const StmtFn* inc = hb_.Node<IncI>(StmtFn{&IncI::Run}, 0);
  hb_.Body(fb, {inc, inc, inc, inc, inc, hb_.Node<CallFB>(StmtFn{&CallFB::Run}, ton, t.Off),
                hb_.Node<CallFunc>(StmtFn{&CallFunc::Run}, fn, 1, 0, Pos{}),
                hb_.Node<AppendTemp>(StmtFn{&AppendTemp::Run}, si)});

  Exec ex = NewExec();
  Instance inst = NewInstance(*fb);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(inst.Call(ex).has_value());
  long before = testing::AllocCount();
  for (int i = 0; i < 100; ++i) {
    if (!inst.Call(ex).has_value()) FAIL();
  }
  long after = testing::AllocCount();
  EXPECT_EQ(after - before, 0);
  EXPECT_EQ(inst.Mem.I[0], 5 * 103);
}

}  // namespace
}  // namespace norv::st
