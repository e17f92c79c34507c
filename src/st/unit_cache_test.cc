// Compiled units shared by their inputs: the same inputs give one unit (and its native code),
// any difference gives another, threads compiling at once share one compilation, and units
// nothing holds go once they leave the cache's bounded set.
#include "st/unit_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "st/compile_testing.h"
#include "st/unit.h"

namespace norv::st {
namespace {

using UnitPtr = std::shared_ptr<const Unit>;

// The counter calls the TON built-in, so every compile of it must request "TON"; without it the
// unit fails to compile.
constexpr const char* kCounter = R"(
FUNCTION_BLOCK FB_Count
VAR_INPUT bUp : BOOL; END_VAR
VAR_OUTPUT n : DINT; END_VAR
VAR t : TON; END_VAR
t(IN := bUp, PT := T#20ms);
IF t.Q THEN n := n + 1; END_IF;
END_FUNCTION_BLOCK
)";

// A TYPE declaration with no POU and no built-in use, cheap enough to compile many times as filler
// that pushes other units through the cache.
constexpr const char* kEnum = "TYPE E_Mode : (Off, Run); END_TYPE";

// A source text that no other test compiles (the cache outlives a test).
std::string Fresh(const std::string& text) {
  // The counter is static and atomic, so every call in any thread gets its own number: the first
  // call appends "(* 0 *)", the next "(* 1 *)", making texts that differ byte for byte (new cache
  // keys) while the comment leaves the compiled code unchanged.
  static std::atomic<int> n{0};
  return text + "\n(* " + std::to_string(n++) + " *)\n";
}

// Mirrors the four arguments of Compile, so each case below copies the base and changes one part
// of the key; TON is requested by default because kCounter needs it.
struct Inputs {
  std::string name = "u";
  std::vector<Source> sources;
  std::vector<UnitPtr> deps;
  std::vector<std::string> builtins = {"TON"};

  base::Result<UnitPtr> Compile() const { return st::Compile(name, sources, deps, builtins); }
};

// Both dependencies are named "dep" and differ only by a trailing space, so a test that tells them
// apart shows that dependencies are keyed by identity, not by name.
TEST(UnitCache, SameInputsGiveOneUnitAndAnyDifferenceAnother) {
  const std::string dep_text = "TYPE E_Dep : (A, B); END_TYPE";
  auto dep = CompileText(dep_text, {}, {}, "dep");
  auto dep2 = CompileText(dep_text + " ", {}, {}, "dep");
  ASSERT_TRUE(dep && dep2);
  ASSERT_NE(*dep, *dep2) << "a one-byte difference makes another dependency";

  Inputs base;
  base.sources = {{"u/a.st", kCounter}, {"u/b.st", kEnum}};
  struct Case {
    const char* what;
    void (*change)(Inputs& in, const UnitPtr& dep, const UnitPtr& dep2);
  } cases[] = {
      {"unit name", [](Inputs& in, const UnitPtr&, const UnitPtr&) { in.name = "v"; }},
      {"source name",
       [](Inputs& in, const UnitPtr&, const UnitPtr&) { in.sources[1].Name = "u/c.st"; }},
      {"one byte of a text",
       [](Inputs& in, const UnitPtr&, const UnitPtr&) { in.sources[0].Text += " "; }},
      {"source order",
       [](Inputs& in, const UnitPtr&, const UnitPtr&) { std::swap(in.sources[0], in.sources[1]); }},
      {"texts moved between sources",
       [](Inputs& in, const UnitPtr&, const UnitPtr&) {
         // The two sources together hold the same text as before, but the key compares each source
         // on its own, so moving text across the boundary is a new key.
         in.sources = {{"u/a.st", std::string(kCounter) + kEnum}, {"u/b.st", ""}};
       }},
      {"another built-in",
       [](Inputs& in, const UnitPtr&, const UnitPtr&) {
         in.builtins = {"TON", "TOF"};
       }},
      {"built-ins in another order",
       [](Inputs& in, const UnitPtr&, const UnitPtr&) {
         // The same built-ins as the case before in reverse order; built-ins are compared in
         // order, so this must give yet another unit.
         in.builtins = {"TOF", "TON"};
       }},
      {"a dependency", [](Inputs& in, const UnitPtr& d, const UnitPtr&) { in.deps = {d}; }},
      {"another dependency of the same name",
       [](Inputs& in, const UnitPtr&, const UnitPtr& d2) { in.deps = {d2}; }},
      {"the dependency twice",
       [](Inputs& in, const UnitPtr& d, const UnitPtr&) {
         // Dependencies are compared as a sequence, so {d, d} differs from {d}.
         in.deps = {d, d};
       }},
  };
  auto first = base.Compile();
  ASSERT_TRUE(first) << first.error().Message();
  auto again = base.Compile();
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again) << "the same inputs compile to the same unit";

  // Keeping every unit in seen keeps it alive, so no freed unit's address can be reused and make
  // two different keys look like one unit.
  std::vector<UnitPtr> seen = {*first};
  for (const Case& c : cases) {
    Inputs in = base;
    c.change(in, *dep, *dep2);
    auto u = in.Compile();
    ASSERT_TRUE(u) << c.what << ": " << u.error().Message();
    for (const UnitPtr& s : seen) EXPECT_NE(*u, s) << c.what;
    auto u2 = in.Compile();
    ASSERT_TRUE(u2);
    EXPECT_EQ(*u, *u2) << c.what << ": compiled again";
    seen.push_back(*u);
  }
}

// The native mode is part of the key: the same fresh text under kNever and kBackground must give
// two units.
TEST(UnitCache, EachNativeModeHasItsOwnUnit) {
  const std::string text = Fresh(kCounter);
  SetNativeMode(NativeMode::kNever);
  auto interp = CompileText(text, {"TON"});
  SetNativeMode(NativeMode::kBackground);
  auto background = CompileText(text, {"TON"});
  // The default mode is restored before any assertion can end the test, so later tests are not
  // left in a forced mode.
  SetNativeMode(std::nullopt);
  ASSERT_TRUE(interp && background);
  EXPECT_NE(*interp, *background);
}

// A unit compiled again after its code was made has that code at once, in every catalog.
TEST(UnitCache, ACompiledUnitKeepsItsNativeCode) {
  if (!NativeEnabled()) GTEST_SKIP() << "NORV_ST_EXEC=interp";
  const std::string text = Fresh(kCounter);
  const FBType* fb = nullptr;
  {
    auto u = CompileText(text, {"TON"});
    ASSERT_TRUE(u) << u.error().Message();
    // The native code is awaited while the unit is still held, so what the second compile finds
    // already has its code.
    ASSERT_TRUE(AwaitNative(**u));
    fb = (*u)->POU("FB_Count");
    ASSERT_NE(fb->nativeBody.load(), nullptr);
  }
  auto u = CompileText(text, {"TON"});
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)->POU("FB_Count"), fb) << "the unit made before, held by the cache";
  EXPECT_NE((*u)->POU("FB_Count")->nativeBody.load(), nullptr) << "its code, without a wait";
}

// Run once with a good text and once with one that fails; the latch releases all eight threads
// together so that most find the first one's entry pending and wait on it.
TEST(UnitCache, ThreadsCompilingAtOnceShareOneUnitOrOneError) {
  for (const bool good : {true, false}) {
    const std::string text = Fresh(good ? kCounter : "FUNCTION_BLOCK FB_Bad x := ; END_");
    constexpr int kThreads = 8;
    std::vector<base::Result<UnitPtr>> got(kThreads, base::Fail("not run"));
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = CompileText(text, {"TON"});
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 1; i < kThreads; ++i) {
      ASSERT_EQ(got[i].has_value(), good) << i;
      if (good) {
        EXPECT_EQ(*got[i], *got[0]) << "thread " << i;
      } else {
        // Waiters return the pending compilation's error, so every thread reports the same
        // message.
        EXPECT_EQ(got[i].error().Message(), got[0].error().Message()) << "thread " << i;
      }
    }
  }
}

TEST(UnitCache, FailedCompilesAreNotKept) {
  const std::string text =
      Fresh("FUNCTION_BLOCK FB_Bad VAR x : NoType; END_VAR END_FUNCTION_BLOCK");
  // Counted before, so a failed compilation that left its entry behind would show up as one more
  // known unit.
  const size_t known = CountCachedUnits().known;
  auto first = CompileText(text);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().Message().find("unknown type NoType"), std::string::npos);
  EXPECT_EQ(CountCachedUnits().known, known);
  auto again = CompileText(text);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), first.error().Message());
}

// Units that nothing but the cache holds go once kCachedUnits newer ones were asked for; one
// that a caller holds is found however many came after it.
TEST(UnitCache, UnitsNothingHoldsGoOnceTheyLeaveTheBoundedSet) {
  // The cache holds units of earlier tests, and their dependencies are alive: fill it first.
  for (size_t i = 0; i < kCachedUnits; ++i) ASSERT_TRUE(CompileText(Fresh(kEnum)));
  const UnitCacheCount before = CountCachedUnits();
  // Each filler is a fresh key under the byte bound, so after kCachedUnits of them the held set is
  // full and holds only these fillers.
  ASSERT_EQ(before.held, kCachedUnits);
  const std::string kept_text = Fresh(kCounter);
  auto kept = CompileText(kept_text, {"TON"});
  ASSERT_TRUE(kept);
  std::weak_ptr<const Unit> dropped;
  {
    auto u = CompileText(Fresh(kCounter), {"TON"});
    ASSERT_TRUE(u);
    dropped = *u;
  }
  EXPECT_FALSE(dropped.expired()) << "held by the cache";
  // Twice kCachedUnits fillers push dropped out of the held set; as it leaves, its last holder
  // goes and its deleter forgets it, while kept stays findable because this test holds it.
  for (size_t i = 0; i < 2 * kCachedUnits; ++i) {
    ASSERT_TRUE(CompileText(Fresh(kEnum)));
    const UnitCacheCount n = CountCachedUnits();
    ASSERT_LE(n.held, kCachedUnits);
    // Each filler that leaves the held set is freed and forgotten at once, so the known count
    // never grows past the starting count plus kept.
    ASSERT_LE(n.known, before.known + 1) << "the units held, and the one this test holds";
  }
  EXPECT_TRUE(dropped.expired());
  auto again = CompileText(kept_text, {"TON"});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *kept);
}

// More source text than the cache's bound: the unit is shared while held, never kept.
TEST(UnitCache, AUnitOverTheByteBoundIsNotKept) {
  // Each source has over half the bound, e.g. 524289 spaces each with the 1 << 20 bound, so
  // together they exceed 1048576 bytes and Hold returns without keeping the unit.
  const std::string big(kCachedSourceBytes / 2 + 1, ' ');
  const std::vector<Source> sources = {{"a.st", Fresh(kCounter) + big}, {"b.st", big}};
  std::weak_ptr<const Unit> dropped;
  {
    auto u = Compile("big", sources, {}, std::vector<std::string>{"TON"});
    ASSERT_TRUE(u) << u.error().Message();
    // Found through the entry's weak pointer while u is alive, though the cache does not hold it.
    auto again = Compile("big", sources, {}, std::vector<std::string>{"TON"});
    ASSERT_TRUE(again);
    EXPECT_EQ(*u, *again);
    dropped = *u;
  }
  // Nothing held the unit once u and again went, so it is gone at once.
  EXPECT_TRUE(dropped.expired());
}

}  // namespace
}  // namespace norv::st
