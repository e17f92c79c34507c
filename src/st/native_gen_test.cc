// The native back end's bounds and its code generator's process: bodies past the size rule,
// generators that crash, hang, spin or run out of memory, damaged modules and exit while code is
// being made all leave units interpreted, computing the same, and the process running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/background.h"
#include "base/files.h"
#include "base/format.h"
#include "base/tempdir_testing.h"
#include "st/compile_testing.h"
#include "st/native.h"
#include "st/native_testing.h"

namespace norv::st {
namespace {

bool Native() { return NativeModeOf() != NativeMode::kNever; }

// The lines about native code said while it lives.
class Notices {
 public:
  Notices() {
    std::lock_guard lock(mu_);
    lines_.clear();
    SetNativeLog([](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~Notices() { SetNativeLog(nullptr); }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const std::string& l : lines_) out += l + "\n";
    return out;
  }

 private:
  static inline std::mutex mu_;
  static inline std::vector<std::string> lines_;
};

// A function block of n statements: a running sum (in [0, 1000)) with a CASE, an array and a
// division, whose results show whichever back end ran it.
std::string Block(const std::string& name, int n) {
  std::string body;
  for (int i = 0; i < n; ++i) {
    body += base::Sprintf("s := (s * 3 + a[(s + %d) MOD 4] / (d + %d) + %d) MOD 1000;\n", i,
                          i % 7, i % 5);
  }
  return base::Sprintf(
      "FUNCTION_BLOCK %s\nVAR_INPUT d : DINT; END_VAR\nVAR s : DINT; a : ARRAY[0..3] OF DINT; "
      "END_VAR\n%sCASE s MOD 5 OF 0: a[0] := s; 1..2: a[1] := a[1] + 1; ELSE a[3] := d; "
      "END_CASE;\nEND_FUNCTION_BLOCK\n",
      name, body);
}

// Calls fb of unit u a few times as a simulation would (its native code when it has some) and
// on the interpreter: "" when both give the same, or how they differ or the first fault.
std::string RunSome(const std::shared_ptr<const Unit>& u, const std::string& fb) {
  const FBType* t = u->POU(fb);
  Instance got = NewInstance(*t), want = NewInstance(*t);
  for (int scan = 0; scan < 5; ++scan) {
    for (Instance* inst : {&got, &want}) inst->Mem.I[t->Var("d")->Off.I] = scan + 1;
    Exec ex = NewExec(), ref = NewExec();
    ref.Interp = true;
    const base::Status a = got.Call(ex), b = want.Call(ref);
    if (!a || !b) return !a ? a.error().Message() : b.error().Message();
    if (ex.Count() != ref.Count()) return base::Sprintf("count %d, interpreter %d", ex.Count(), ref.Count());
    if (std::string diff = MemDiff(got.Mem, want.Mem); !diff.empty()) return diff;
  }
  return "";
}

// Settings for one test, put back when it ends.
struct Settings {
  explicit Settings(NativeMode mode) { SetNativeMode(mode); }
  ~Settings() {
    SetNativeMode(std::nullopt);
    SetNativeLimits(std::nullopt);
    SetNativeChildHook(nullptr);
    SetNativeModule(std::nullopt);
  }
};

// Bodies past the size rule run interpreted and the others of their unit get code; each body
// past it is said once.
TEST(NativeBounds, BodiesPastTheSizeRuleRunInterpreted) {
  if (!Native()) GTEST_SKIP() << "NORV_ST_EXEC=interp";
  struct Case {
    const char* name;
    NativeLimits limits;
    std::vector<int> sizes;     // statements of FB_0, FB_1, ...
    std::vector<bool> native;   // which get code
    const char* notice;         // a part of the line said, "" for none
  };
  NativeLimits d = DefaultNativeLimits();
  NativeLimits body = d, unit = d, ir = d;
  body.max_body_ops = 60;
  unit.max_unit_ops = 100;
  ir.max_body_ir = 2000;
  const Case cases[] = {
      {"body", body, {10, 80, 10}, {true, false, true}, "operations are more than the 60"},
      {"unit", unit, {40, 40, 40}, {true, true, false}, "more than the 100 the code generator "
                                                        "takes of one unit"},
      {"ir", ir, {2, 200}, {true, false}, "its code would hold more than 2000 instructions"},
      {"defaults", d, {300}, {true}, ""},
  };
  for (const Case& c : cases) {
    Notices notices;
    Settings settings(NativeMode::kAtCompile);
    SetNativeLimits(c.limits);
    std::string text;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      text += Block(base::Sprintf("FB_%d", i), c.sizes[i]);
    }
    auto u = CompileText(text, {}, {}, std::string("bounds_") + c.name);
    ASSERT_TRUE(u.has_value()) << c.name << ": " << u.error().Message();
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string fb = base::Sprintf("FB_%d", i);
      EXPECT_EQ((*u)->POU(fb)->nativeBody.load() != nullptr, c.native[i]) << c.name << " " << fb;
      EXPECT_EQ(RunSome(*u, fb), "") << c.name << " " << fb;
    }
    if (*c.notice != 0) {
      EXPECT_NE(notices.All().find(c.notice), std::string::npos) << c.name << ": "
                                                                 << notices.All();
    } else {
      EXPECT_EQ(notices.All(), "") << c.name;
    }
  }
}

// CASE arms, first one wins: a jump table for few values, a search over the ranges for many,
// both as the interpreter, overlaps and the ends of DINT included.
TEST(NativeBounds, CaseArmsAsTheInterpreter) {
  auto u = CompileText(R"(
FUNCTION_BLOCK FB_Case
VAR_INPUT x : DINT; END_VAR
VAR_OUTPUT few : DINT; many : DINT; END_VAR
CASE x OF
  1: few := 10;
  2, 3: few := 20;
  5..9: few := 30;
  8..12: few := 50;
  -3..-1: few := 60;
  13: ;
ELSE few := 0;
END_CASE;
CASE x OF
  0..1000000: many := 1;
  -5, 5: many := 2;
  -2147483648..-1000: many := 4;
  2000000..2000010, 7000000..2147483647: many := 3;
ELSE many := 5;
END_CASE;
END_FUNCTION_BLOCK
)",
                       {}, {}, "case_arms");
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  struct Case {
    int64_t x, few, many;
  } cases[] = {
      {-2147483648, 0, 4}, {-1000, 0, 4}, {-999, 0, 5}, {-5, 0, 2}, {-3, 60, 5}, {-1, 60, 5},
      {0, 0, 1},           {1, 10, 1},    {3, 20, 1},   {4, 0, 1},  {5, 30, 1},  {8, 30, 1},
      {9, 30, 1},          {10, 50, 1},   {12, 50, 1},  {13, 50, 1}, {14, 0, 1}, {1000001, 0, 5},
      {2000010, 0, 3},     {2000011, 0, 5}, {2147483647, 0, 3},
  };
  Runner r(*u, "FB_Case");
  for (const Case& c : cases) {
    r.inst.Mem.I[r.V("x").Off.I] = c.x;
    ASSERT_EQ(r.Call(), "");
    EXPECT_EQ(r.Int("few"), c.few) << c.x;
    EXPECT_EQ(r.Int("many"), c.many) << c.x;
  }
}

// ---- the generator's process ----

// Three units made together (their jobs due at once), with the generator's process changed by
// hook; returns them once every job has ended.
std::vector<std::shared_ptr<const Unit>> MakeThree(const std::string& tag) {
  std::vector<std::shared_ptr<const Unit>> out;
  base::AwaitBackground();  // nothing of an earlier test is left for the worker
  for (const char* n : {"A", "B", "C"}) {
    auto u = CompileText(Block("FB_" + std::string(n), 30), {}, {}, n + std::string("_") + tag);
    EXPECT_TRUE(u.has_value()) << u.error().Message();
    if (u) out.push_back(*u);
  }
  base::AwaitBackground();
  return out;
}

// A generator that fails, in every way it can, costs only the code of the unit it was making
// (or of all, when it fails before it starts): those units run interpreted, the others get code,
// and one line says why. The case's limits hold for B alone, the unit its generator fails on:
// A and C get their code however long it takes to make on this machine.
TEST(NativeGenerator, FailuresLeaveUnitsInterpreted) {
  if (!Native()) GTEST_SKIP() << "NORV_ST_EXEC=interp";
  struct Case {
    const char* name;
    void (*hook)(size_t made);
    NativeLimits limits;
    std::vector<bool> native;  // of A, B and C
    const char* notice;
  };
  NativeLimits d = DefaultNativeLimits();
  NativeLimits wall = d, cpu = d, mem = d;
  wall.wall_seconds = 1;  // before the 5 s after which a sleeping generator is started again
  cpu.cpu_seconds = 0.3;
  cpu.wall_seconds = 30;  // a generator the CPU limit missed would be killed for this instead
  mem.memory_bytes = int64_t{512} << 20;
  const Case cases[] = {
      {"abort", [](size_t made) { if (made == 0) std::abort(); }, d, {false, false, false},
       "native code: no code generator: the code generator was killed by signal 6"},
      {"crash", [](size_t made) { if (made == 1) std::raise(SIGSEGV); }, d, {true, false, true},
       "runs interpreted: the code generator was killed by signal 11"},
      {"exit", [](size_t made) { if (made == 1) _exit(3); }, d, {true, false, true},
       "runs interpreted: the code generator exited with status 3"},
      {"hang", [](size_t made) { if (made == 1) pause(); }, wall, {true, false, true},
       "runs interpreted: the code generator took more than 1 s for one unit"},
      {"spin", [](size_t made) { volatile unsigned i = 0; while (made == 1) i = i + 1; }, cpu,
       {true, false, true}, "runs interpreted: the code generator spent more than 0.3 s of CPU"},
      {"memory",
       // Takes pages until the limit refuses them, then fails as an allocation does. Straight
       // from the kernel: a sanitizer's allocator cannot report its own failure under the limit.
       [](size_t made) {
         if (made != 1) return;
         constexpr size_t kChunk = size_t{1} << 20;
         std::vector<void*> held;
         held.reserve(4096);
         for (;;) {
           void* p = mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                          -1, 0);
           if (p == MAP_FAILED) break;
           std::memset(p, 1, kChunk);
           held.push_back(p);
         }
         for (size_t i = 0; i < held.size() / 2; ++i) munmap(held[i], kChunk);
         throw std::bad_alloc();
       },
       mem, {true, false, true}, "after running out of its 512 MiB of memory"},
  };
  for (const Case& c : cases) {
    Notices notices;
    Settings settings(NativeMode::kBackground);
    SetNativeLimits(c.limits, std::string("B_") + c.name);
    SetNativeChildHook(c.hook);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<const Unit>> units = MakeThree(c.name);
    ASSERT_EQ(units.size(), 3u);
    // Seconds here, even on a busy machine; a generator left to its default wall limit (10
    // minutes) would go far past it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60)) << c.name;
    for (size_t i = 0; i < 3; ++i) {
      const std::string fb = std::string("FB_") + "ABC"[i];
      EXPECT_EQ(units[i]->POU(fb)->nativeBody.load() != nullptr, c.native[i])
          << c.name << " " << fb << "\n"
          << notices.All();
      EXPECT_EQ(static_cast<bool>(AwaitNative(*units[i])), c.native[i]) << c.name << " " << fb;
      EXPECT_EQ(RunSome(units[i], fb), "") << c.name << " " << fb;
    }
    EXPECT_NE(notices.All().find(c.notice), std::string::npos) << c.name << ": "
                                                               << notices.All();
  }
}

// A generator that sleeps for good without working (forked while another thread held a lock it
// needs) is started again for the units it had not made, which then get their code: before it
// has loaded the module, and between two units. Only the first process of each case sleeps.
std::string g_stuck_marker;

TEST(NativeGenerator, AStuckGeneratorIsStartedAgain) {
  if (!Native()) GTEST_SKIP() << "NORV_ST_EXEC=interp";
  base::testing::TempDir tmp("native-stuck");
  const std::string dir = tmp.path();
  struct Case {
    const char* name;
    void (*hook)(size_t made);
  };
  const Case cases[] = {
      {"before loading", [](size_t made) {
         if (made == 0 && ::open(g_stuck_marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600) >= 0) {
           for (;;) pause();
         }
       }},
      {"between units", [](size_t made) {
         if (made == 1 && ::open(g_stuck_marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600) >= 0) {
           for (;;) pause();
         }
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    Notices notices;
    Settings settings(NativeMode::kBackground);
    g_stuck_marker = dir + "/stuck-" + std::to_string(n++);
    SetNativeChildHook(c.hook);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<const Unit>> units = MakeThree("stuck" + std::to_string(n));
    ASSERT_EQ(units.size(), 3u);
    // The 5 s of sleep it takes to see that it is stuck, and the making; left asleep, it would
    // be killed only at its wall limit (10 minutes).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(120)) << c.name;
    EXPECT_TRUE(std::filesystem::exists(g_stuck_marker)) << c.name << ": the generator never slept";
    for (size_t i = 0; i < 3; ++i) {
      const std::string fb = std::string("FB_") + "ABC"[i];
      EXPECT_TRUE(AwaitNative(*units[i])) << c.name << " " << fb << "\n" << notices.All();
      EXPECT_EQ(RunSome(units[i], fb), "") << c.name << " " << fb;
    }
    EXPECT_EQ(notices.All(), "") << c.name;
  }
}

// A module that cannot be the generator (cut short by an interrupted copy, a FIFO, a directory,
// garbage, missing) fails at once, never hanging or crashing: a compile that needs code says
// why, and units run interpreted.
TEST(NativeGenerator, DamagedModulesFailAtOnce) {
  if (!Native()) GTEST_SKIP() << "NORV_ST_EXEC=interp";
  base::testing::TempDir tmp("native-modules");
  const std::string dir = tmp.path();
  const std::string real = std::string(NORV_ST_LLVM_MODULE);
  auto whole = base::ReadFileUpTo(real, int64_t{1} << 30);
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  ASSERT_TRUE(base::WriteFile(dir + "/cut.so", whole->substr(0, 4096)));
  ASSERT_TRUE(base::WriteFile(dir + "/half.so", whole->substr(0, whole->size() / 2)));
  ASSERT_TRUE(base::WriteFile(dir + "/garbage.so", std::string(100000, 'x')));
  ASSERT_EQ(mkfifo((dir + "/fifo.so").c_str(), 0600), 0);
  std::filesystem::create_directories(dir + "/dir.so");
  struct Case {
    const char* file;
    const char* error;  // a part of the compile's error
  } cases[] = {
      {"cut.so", "cut short"},      {"half.so", "cut short"},
      {"garbage.so", "not a 64-bit ELF object"},
      {"fifo.so", "not a regular file"}, {"dir.so", "not a regular file"},
      {"missing.so", "No such file or directory"},
  };
  int k = 0;
  for (const Case& c : cases) {
    Notices notices;
    const std::string path = dir + "/" + c.file;
    const auto t0 = std::chrono::steady_clock::now();
    {
      Settings settings(NativeMode::kAtCompile);
      SetNativeModule(path);
      auto u = CompileText(Block("FB", 5), {}, {}, base::Sprintf("damaged_%d", k++));
      ASSERT_FALSE(u.has_value()) << c.file;
      EXPECT_NE(u.error().Message().find("no code generator: " + path + ": " + c.error),
                std::string::npos)
          << c.file << ": " << u.error().Message();
    }
    {
      Settings settings(NativeMode::kBackground);
      SetNativeModule(path);
      auto u = CompileText(Block("FB", 5), {}, {}, base::Sprintf("damaged_%d", k++));
      ASSERT_TRUE(u.has_value()) << u.error().Message();
      base::AwaitBackground();
      EXPECT_EQ((*u)->POU("FB")->nativeBody.load(), nullptr) << c.file;
      EXPECT_EQ(RunSome(*u, "FB"), "") << c.file;
      EXPECT_NE(notices.All().find("units run interpreted"), std::string::npos) << c.file;
    }
    // At once, waiting for nothing; a module opened as it stands (a FIFO with no writer) would
    // wait for ever.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << c.file;
  }
}

// The end of the process never waits for code being made: the generator's process is killed.
// The process is this program again, running ExitChild alone.
TEST(NativeGenerator, ExitDoesNotWaitForTheGenerator) {
  if (!Native()) GTEST_SKIP() << "NORV_ST_EXEC=interp";
  const ProgramEnd end = RunWhileCodeIsMade("norv_st_test", "NativeGenerator.ExitChild", {});
  ASSERT_TRUE(end.hung) << "no code was being made; the process ended with " << end.status;
  ASSERT_TRUE(WIFEXITED(end.status)) << end.status;
  EXPECT_EQ(WEXITSTATUS(end.status), 0);
  // Well under a second, up to a few on a machine twice as busy as it has cores; one that
  // waited for its generator would be killed kEndWait after the hang.
  EXPECT_LT(end.took, std::chrono::seconds(20));
  EXPECT_FALSE(end.generator.empty());
  EXPECT_TRUE(end.generator_gone) << "the generator " << end.generator << " outlived the process";
}

// ExitDoesNotWaitForTheGenerator's process: a unit whose generator hangs, then the end of the
// process as soon as it hangs.
TEST(NativeGenerator, ExitChild) {
  if (HangMark().empty()) GTEST_SKIP() << "run by ExitDoesNotWaitForTheGenerator";
  SetNativeMode(NativeMode::kBackground);
  HangWhenCodeIsMade();
  auto u = CompileText(Block("FB", 5), {}, {}, "exit_unit");
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  for (const auto t0 = std::chrono::steady_clock::now();
       !std::filesystem::exists(HangMark()) && std::chrono::steady_clock::now() - t0 < kHangWait;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::exit(std::filesystem::exists(HangMark()) ? 0 : 3);
}

}  // namespace
}  // namespace norv::st
