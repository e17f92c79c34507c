/*
 * Tests the built-in blocks: their layout and instance types, lookup by name, the built-in
 * function names, and the behaviour of each block. The behaviour tests go through Scans, which
 * makes one instance, sets its inputs by variable name, calls it and reads its outputs back. Each
 * call of a timer adds 20 to ET, the cycle of the Exec that NewExec makes, so the expected ET
 * values step by 20.
 */
#include "st/stdfb.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "st/access.h"
#include "st/exec.h"

namespace norv::st {
namespace {

using iec::Kind;

// A Size holds one count per cell class, truth and integer first; a variable's Off is the counts
// taken before it, so CTU's PV at {2, 0, 0, 0} is integer cell 0 after two truth cells.
TEST(StdFB, Tables) {
  struct VarWant {
    const char* name;
    Section section;
    Kind kind;
    Size off;
  };
  struct Case {
    const char* name;
    Size size;
    std::vector<VarWant> vars;
  };
  const Section in = Section::Input, out = Section::Output, var = Section::Var;
  const std::vector<Case> cases = {
      {"TON",
       {2, 2, 0, 0},
       {{"IN", in, Kind::BOOL, {0, 0, 0, 0}},
        {"PT", in, Kind::TIME, {1, 0, 0, 0}},
        {"Q", out, Kind::BOOL, {1, 1, 0, 0}},
        {"ET", out, Kind::TIME, {2, 1, 0, 0}}}},
      {"TOF",
       {2, 2, 0, 0},
       {{"IN", in, Kind::BOOL, {0, 0, 0, 0}},
        {"PT", in, Kind::TIME, {1, 0, 0, 0}},
        {"Q", out, Kind::BOOL, {1, 1, 0, 0}},
        {"ET", out, Kind::TIME, {2, 1, 0, 0}}}},
      {"TP",
       {3, 2, 0, 0},
       {{"IN", in, Kind::BOOL, {0, 0, 0, 0}},
        {"PT", in, Kind::TIME, {1, 0, 0, 0}},
        {"Q", out, Kind::BOOL, {1, 1, 0, 0}},
        {"ET", out, Kind::TIME, {2, 1, 0, 0}},
        {"M", var, Kind::BOOL, {2, 2, 0, 0}}}},
      {"CTU",
       {4, 2, 0, 0},
       {{"CU", in, Kind::BOOL, {0, 0, 0, 0}},
        {"R", in, Kind::BOOL, {1, 0, 0, 0}},
        {"PV", in, Kind::INT, {2, 0, 0, 0}},
        {"Q", out, Kind::BOOL, {2, 1, 0, 0}},
        {"CV", out, Kind::INT, {3, 1, 0, 0}},
        {"M", var, Kind::BOOL, {3, 2, 0, 0}}}},
      {"CTD",
       {4, 2, 0, 0},
       {{"CD", in, Kind::BOOL, {0, 0, 0, 0}},
        {"LD", in, Kind::BOOL, {1, 0, 0, 0}},
        {"PV", in, Kind::INT, {2, 0, 0, 0}},
        {"Q", out, Kind::BOOL, {2, 1, 0, 0}},
        {"CV", out, Kind::INT, {3, 1, 0, 0}},
        {"M", var, Kind::BOOL, {3, 2, 0, 0}}}},
      {"R_TRIG",
       {3, 0, 0, 0},
       {{"CLK", in, Kind::BOOL, {0, 0, 0, 0}},
        {"Q", out, Kind::BOOL, {1, 0, 0, 0}},
        {"M", var, Kind::BOOL, {2, 0, 0, 0}}}},
      {"F_TRIG",
       {3, 0, 0, 0},
       {{"CLK", in, Kind::BOOL, {0, 0, 0, 0}},
        {"Q", out, Kind::BOOL, {1, 0, 0, 0}},
        {"M", var, Kind::BOOL, {2, 0, 0, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fb = builtinFB(c.name);
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb->Name, c.name);
    EXPECT_EQ(fb->Kind, POUFunctionBlock);
    EXPECT_TRUE(fb->Builtin);
    EXPECT_EQ(fb->layout, kLaidOut);
    EXPECT_EQ(fb->depth, 1);
    // Built-in blocks have no return value and no temporaries.
    EXPECT_EQ(fb->Ret(), nullptr);
    EXPECT_TRUE(fb->temps.empty());
    EXPECT_NE(fb->native, nullptr);
    EXPECT_EQ(fb->Size, c.size);
    ASSERT_EQ(fb->Vars.size(), c.vars.size());
    for (size_t i = 0; i < c.vars.size(); ++i) {
      const Var& v = fb->Vars[i];
      EXPECT_EQ(v.Name, c.vars[i].name);
      EXPECT_EQ(v.Section, c.vars[i].section);
      EXPECT_EQ(v.Type, ElemType(c.vars[i].kind));
      EXPECT_EQ(v.Off, c.vars[i].off) << v.Name;
    }
    // The instance type points back to its block and has its size; both initial images span the
    // same cells.
    ASSERT_NE(fb->instType, nullptr);
    EXPECT_EQ(fb->instType->Kind, TypeKind::Instance);
    EXPECT_EQ(fb->instType->Name, c.name);
    EXPECT_EQ(fb->instType->FB, fb.get());
    EXPECT_EQ(fb->instType->Size, c.size);
    EXPECT_EQ(fb->init.Len(), c.size);
    EXPECT_EQ(fb->instType->init.Len(), c.size);
  }
}

TEST(StdFB, ByName) {
  // Lookup ignores case, but the type carries the table's upper-case name.
  auto ton = builtinFB("ton");
  ASSERT_NE(ton, nullptr);
  EXPECT_EQ(ton->Name, "TON");
  EXPECT_NE(builtinFB("r_trig"), nullptr);
  EXPECT_EQ(builtinFB("TIMER"), nullptr);
  EXPECT_EQ(builtinFB(""), nullptr);
  // Each call makes an independent type.
  auto again = builtinFB("TON");
  // Two calls give two types and two instance types, nothing shared.
  EXPECT_NE(again.get(), ton.get());
  EXPECT_NE(again->instType.get(), ton->instType.get());
}

TEST(StdFB, IsBuiltinFunc) {
  struct Case {
    const char* name;
    bool want;
  };
  // TON is a block, not a function; MOD is in neither list; lower case and a trailing space fail,
  // since the test expects an upper-cased name as given.
  const Case cases[] = {
      {"MIN", true},           {"MAX", true},          {"ABS", true},
      {"LIMIT", true},         {"SEL", true},          {"SQRT", true},
      {"SHL", true},           {"SHR", true},          {"REAL_TO_INT", true},
      {"DINT_TO_STRING", true}, {"STRING_TO_BOOL", true}, {"TIME_TO_LREAL", true},
      {"INT_TO_FOO", false},   {"TON", false},         {"MOD", false},
      {"INT_TO_", false},      {"_TO_INT", false},     {"INT_TO_INT_TO_INT", false},
      {"INTTO_DINT", false},   {"INT__TO_DINT", false}, {"LINT_TO_INT", false},
      {"int_to_dint", false},  {"INT_TO_DINT ", false}, {"", false},
      {"INVALID_TO_INT", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isBuiltinFunc(c.name), c.want) << c.name;
}

// Drives one built-in instance scan by scan through its paths.
class Scans {
 public:
  // fb_ is declared before inst_, so it is made first and NewInstance can read it.
  explicit Scans(const char* name) : fb_(builtinFB(name)), inst_(NewInstance(*fb_)) {}

  // Resolves a variable name of the block to its cell in the instance's memory.
  Ref R(const char* path) {
    auto r = fb_->Lookup(path);
    EXPECT_TRUE(r.has_value()) << path;
    return *r;
  }
  void SetB(const char* path, bool v) { inst_.Mem.SetBool(R(path), v); }
  void SetI(const char* path, int64_t v) { inst_.Mem.SetInt(R(path), v); }
  bool B(const char* path) { return inst_.Mem.Bool(R(path)); }
  int64_t I(const char* path) { return inst_.Mem.Int(R(path)); }
  void Call() {
    // Every native call must succeed and leave the Exec's count at 0.
    ASSERT_TRUE(inst_.Call(ex_).has_value());
    EXPECT_EQ(ex_.Count(), 0);  // natives count nothing
  }

 private:
  std::unique_ptr<FBType> fb_;
  Instance inst_;
  Exec ex_ = NewExec();
};

struct TimerStep {
  bool in;
  bool q;
  int64_t et;
};

// PT is set once; each step sets IN, makes one call, then checks Q and ET after it.
void RunTimer(const char* name, int64_t pt, const std::vector<TimerStep>& steps) {
  Scans s(name);
  s.SetI("PT", pt);
  for (size_t i = 0; i < steps.size(); ++i) {
    s.SetB("IN", steps[i].in);
    s.Call();
    EXPECT_EQ(s.B("Q"), steps[i].q) << name << " call " << i + 1;
    EXPECT_EQ(s.I("ET"), steps[i].et) << name << " call " << i + 1;
  }
}

TEST(StdFB, TON) {
  // ET climbs by 20 per call; Q turns on at call 5 when ET reaches PT 100; IN FALSE resets ET to
  // 0.
  RunTimer("TON", 100,
           {{true, false, 20},
            {true, false, 40},
            {true, false, 60},
            {true, false, 80},
            {true, true, 100},
            {false, false, 0},
            {true, false, 20}});
  // With PT 30 the second call gives min(30, 40) = 30, so ET stops at PT.
  RunTimer("TON", 30, {{true, false, 20}, {true, true, 30}, {true, true, 30}});
  // PT 0: with IN FALSE, Q stays off; with IN TRUE, ET is min(0, 20) = 0 and 0 >= 0 turns Q on.
  RunTimer("TON", 0, {{false, false, 0}, {true, true, 0}});
  // A negative PT: min(-5, 20) = -5, and -5 >= -5 sets Q at once.
  RunTimer("TON", -5, {{true, true, -5}});
}

TEST(StdFB, TOF) {
  // IN TRUE holds Q on with ET 0; after IN falls, ET counts while Q is on and Q drops when ET
  // reaches 40; once Q is off ET stays at 40 until IN rises again.
  RunTimer("TOF", 40,
           {{true, true, 0},
            {false, true, 20},
            {false, false, 40},
            {false, false, 40},
            {true, true, 0},
            {false, true, 20},
            {true, true, 0}});
}

TEST(StdFB, TP) {
  // Calls 1 and 2 pulse with ET 20 and 40; call 3 reaches 60, ends the pulse and pins ET at PT
  // while IN stays held.
  std::vector<TimerStep> held;
  held.push_back({true, true, 20});
  held.push_back({true, true, 40});
  for (int i = 3; i <= 10; ++i) held.push_back({true, false, 60});
  // IN FALSE with Q off clears ET, and the next rising IN starts a pulse because M is FALSE and ET
  // is 0.
  held.push_back({false, false, 0});  // call 11
  held.push_back({true, true, 20});   // call 12: a new pulse
  RunTimer("TP", 60, held);
  // The pulse runs for the full PT whatever IN does; in the call that ends it ET stays at PT
  // even with IN FALSE, and a rising edge while ET is still at PT starts nothing.
  RunTimer("TP", 60,
           {{true, true, 20},
            {false, true, 40},
            {false, false, 60},
            {true, false, 60},
            {false, false, 0},
            {true, true, 20}});
  // IN already FALSE at call 3, so call 4 clears ET and call 5 starts a pulse.
  RunTimer("TP", 60,
           {{true, true, 20},
            {false, true, 40},
            {false, false, 60},
            {false, false, 0},
            {true, true, 20}});
}

// ET + 20 from the largest int64 gives the smallest + 19; min with PT keeps that value, and it is
// below PT, so Q stays off.
TEST(StdFB, TimersUseTheCycleAndWrapET) {
  Scans s("TON");
  s.SetI("PT", std::numeric_limits<int64_t>::max());
  s.SetI("ET", std::numeric_limits<int64_t>::max());
  s.SetB("IN", true);
  s.Call();  // ET + cycle wraps instead of overflowing
  EXPECT_EQ(s.I("ET"), std::numeric_limits<int64_t>::min() + 19);
  EXPECT_FALSE(s.B("Q"));
}

TEST(StdFB, CTU) {
  struct Step {
    bool cu, r;
    int64_t cv;
    bool q;
  };
  // With PV 3, CV counts only calls where CU is TRUE and M (CU of the call before) is FALSE; Q
  // turns on at CV 3.
  const Step steps[] = {
      {true, false, 1, false},  {false, false, 1, false}, {true, false, 2, false},
      {true, false, 2, false},  // held: counts once
      {false, false, 2, false}, {true, false, 3, true},   {false, false, 3, true},
      {true, true, 0, false},   // reset wins over a rising edge, which is not counted
      {true, false, 0, false},  // CU still held: M followed it during the reset
      {false, false, 0, false}, {true, false, 1, false},
  };
  Scans s("CTU");
  s.SetI("PV", 3);
  int call = 0;
  for (const Step& st : steps) {
    ++call;
    s.SetB("CU", st.cu);
    s.SetB("R", st.r);
    s.Call();
    EXPECT_EQ(s.I("CV"), st.cv) << "call " << call;
    EXPECT_EQ(s.B("Q"), st.q) << "call " << call;
  }
  // CV at 32767 does not count further; Q is 32767 >= 1, and M still follows CU.
  Scans top("CTU");
  top.SetI("CV", 32767);
  top.SetI("PV", 1);
  top.SetB("CU", true);
  top.Call();
  EXPECT_EQ(top.I("CV"), 32767);
  EXPECT_TRUE(top.B("Q"));
  EXPECT_TRUE(top.B("M"));
}

TEST(StdFB, CTD) {
  // The load copies PV into CV; Q is CV <= 0, so 2 leaves it off.
  Scans s("CTD");
  s.SetI("PV", 2);
  s.SetB("LD", true);
  s.Call();
  EXPECT_EQ(s.I("CV"), 2);
  EXPECT_FALSE(s.B("Q"));
  s.SetB("LD", false);
  // CD's first TRUE counts, as M was FALSE from the load call; the held-then-released pattern
  // gives 1, 1, 0.
  const bool cd[] = {true, false, true};
  const int64_t cv[] = {1, 1, 0};
  for (int i = 0; i < 3; ++i) {
    s.SetB("CD", cd[i]);
    s.Call();
    EXPECT_EQ(s.I("CV"), cv[i]) << i;
  }
  EXPECT_TRUE(s.B("Q"));
  // LD loads PV unchanged, also a negative one.
  s.SetI("PV", -7);
  s.SetB("LD", true);
  s.Call();
  EXPECT_EQ(s.I("CV"), -7);
  EXPECT_TRUE(s.B("Q"));

  // A load wins over a falling-count edge in the same call, which is not counted; M follows
  // CD during the load, so CD still held afterwards counts nothing.
  struct Step {
    bool cd, ld;
    int64_t cv;
    bool q;
  };
  // Call 1 loads 2 and sets M; call 2 with CD still TRUE counts nothing; calls 4 and 6 count down
  // to 0, where Q turns on.
  const Step steps[] = {
      {true, true, 2, false}, {true, false, 2, false}, {false, false, 2, false},
      {true, false, 1, false}, {false, false, 1, false}, {true, false, 0, true},
  };
  Scans seq("CTD");
  seq.SetI("PV", 2);
  int call = 0;
  for (const Step& st : steps) {
    ++call;
    seq.SetB("CD", st.cd);
    seq.SetB("LD", st.ld);
    seq.Call();
    EXPECT_EQ(seq.I("CV"), st.cv) << "call " << call;
    EXPECT_EQ(seq.B("Q"), st.q) << "call " << call;
  }

  // CV at -32768 does not count further, and Q holds as -32768 <= 0.
  Scans floor("CTD");
  floor.SetI("CV", -32768);
  floor.SetB("CD", true);
  floor.Call();
  EXPECT_EQ(floor.I("CV"), -32768);
  EXPECT_TRUE(floor.B("Q"));
}

TEST(StdFB, Triggers) {
  struct Case {
    const char* name;
    std::vector<bool> clk;
    std::vector<bool> q;
  };
  // R_TRIG: Q is CLK AND NOT M; F_TRIG: Q is M AND NOT CLK; M starts FALSE, so a first CLK TRUE
  // fires R_TRIG but not F_TRIG.
  const Case cases[] = {
      {"R_TRIG", {true, true, false, true, false}, {true, false, false, true, false}},
      {"R_TRIG", {false, true}, {false, true}},
      {"F_TRIG", {false, true, false, false, true}, {false, false, true, false, false}},
      {"F_TRIG", {true, true, false}, {false, false, true}},
  };
  for (const Case& c : cases) {
    Scans s(c.name);
    for (size_t i = 0; i < c.clk.size(); ++i) {
      s.SetB("CLK", c.clk[i]);
      s.Call();
      EXPECT_EQ(s.B("Q"), c.q[i]) << c.name << " call " << i + 1;
      // After every call M equals that call's CLK.
      EXPECT_EQ(s.B("M"), c.clk[i]);
    }
  }
}

}  // namespace
}  // namespace norv::st
