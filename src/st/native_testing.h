// Helpers for tests of a program's end while its native code is being made. The program is
// the test binary again, running one test alone, whose code generator says that it hangs and
// then hangs. The waits here are far above what a program that ends as it should takes on a
// busy machine, and far below the 10 minutes (the generator's wall limit) that a program
// waiting for its generator would take.
#ifndef NORV_ST_NATIVE_TESTING_H_
#define NORV_ST_NATIVE_TESTING_H_

#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "base/tempdir_testing.h"
#include "st/native.h"

namespace norv::st {

// The file where the generator says that it hangs (its process id): the environment variable
// NORV_TEST_HANG_MARK of the program run by RunWhileCodeIsMade ("" elsewhere).
inline const std::string& HangMark() {
  static const std::string* mark = [] {
    const char* m = std::getenv("NORV_TEST_HANG_MARK");
    return new std::string(m != nullptr ? m : "");
  }();
  return *mark;
}

// How long RunWhileCodeIsMade waits for the generator to hang, for the program to end once
// stopped, and for the generator to be ending after it. Up to the hang, the generator runs at
// idle priority, where a busy machine gives it next to no time: it does next to nothing there
// (HangWhenCodeIsMade), so that no load makes it miss kHangWait.
inline constexpr std::chrono::seconds kHangWait{120}, kEndWait{120}, kGoneWait{60};

namespace internal {

// Writes text to path whole (a rename), so that a reader never sees a part of it.
inline void WriteWhole(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  std::ofstream(tmp) << text;
  std::rename(tmp.c_str(), path.c_str());
}

// Where the generator says it hangs while the program still holds its memory (HandOver).
inline std::string ForkedMark() { return HangMark() + ".forked"; }
inline bool g_handing_over = false;  // the program holds memory for its generator

// The program's side of the memory: NORV_TEST_HANG_MIB MiB of its own, every page written,
// which each generator forked from now on shares; once one has said it hangs, the program
// lets go of it, so that the generator holds it alone, and says the hang itself.
inline void HandOver() {
  const char* mib = std::getenv("NORV_TEST_HANG_MIB");
  const size_t n = mib != nullptr ? static_cast<size_t>(std::atol(mib)) << 20 : 0;
  if (n == 0) return;
  void* m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return;           // no hang is said: the test reports that
  (void)madvise(m, n, MADV_NOHUGEPAGE);  // small pages, each one to give back
  char* p = static_cast<char*>(m);
  for (size_t i = 0; i < n; i += 4096) p[i] = 1;
  g_handing_over = true;
  std::thread([m, n] {
    // Signals are the program's own threads' to take (a server waits for SIGTERM in one).
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    while (::access(ForkedMark().c_str(), F_OK) != 0) ::usleep(2000);
    ::munmap(m, n);
    std::rename(ForkedMark().c_str(), HangMark().c_str());
  }).detach();
}

}  // namespace internal

// A hook for SetNativeChildHook, in the program's generator: before it loads its module, it
// says that it hangs (writes its process id to HangMark(), whole), then stops for good
// (SIGSTOP): neither working nor asleep, so that it is not started again as a stuck one, it
// ends only when it is killed. With HangWhenCodeIsMade's memory, the program says it once it
// has let go of its copy.
inline void SayAndHang(size_t made) {
  if (made != 0) return;
  internal::WriteWhole(internal::g_handing_over ? internal::ForkedMark() : HangMark(),
                       std::to_string(getpid()));
  for (;;) raise(SIGSTOP);
}

// In the program run by RunWhileCodeIsMade, before any code is made: its generators hang
// (SayAndHang), the first holding NORV_TEST_HANG_MIB MiB of memory (none when unset) to give
// back at its end. The program takes that memory at its own priority and hands it over, so
// that the generator has not spent its idle priority taking it: a generator that wrote 256 MiB
// itself took minutes to get to its hang with two busy processes on its processor.
inline void HangWhenCodeIsMade() {
  internal::HandOver();
  SetNativeChildHook(SayAndHang);
}

// Whether process pid has ended, or is a zombie, or has been killed and is on its way out
// (SIGKILL pending, or the kernel's exit begun): it will be gone without another step of
// anyone's. A killed process that holds much memory takes long to end at idle priority on a
// busy machine; one that was never killed stays stopped.
inline bool Ending(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return true;
  std::istringstream fields(line.substr(close + 2));
  char state = 0;
  long skip = 0;
  unsigned long flags = 0;
  fields >> state >> skip >> skip >> skip >> skip >> skip >> flags;
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  if (state == 'Z' || state == 'X' || (flags & kExiting) != 0) return true;
  std::ifstream status("/proc/" + pid + "/status");
  while (std::getline(status, line)) {
    if (!line.starts_with("SigPnd:") && !line.starts_with("ShdPnd:")) continue;
    const unsigned long long pending = std::strtoull(line.c_str() + 7, nullptr, 16);
    if ((pending & (1ULL << (SIGKILL - 1))) != 0) return true;
  }
  return false;
}

// What RunWhileCodeIsMade does around the program, each step optional.
struct ProgramSteps {
  std::function<void()> in_child;       // in the program's process, before it starts
  std::function<void(pid_t pid)> stop;  // once its generator hangs
  std::function<void()> ended;          // once it has ended, before its generator is looked for
  int hang_mib = 0;                     // the generator's memory (HangWhenCodeIsMade)
};

// How the program ended.
struct ProgramEnd {
  bool hung = false;  // its generator said it hangs, within kHangWait
  int status = -1;    // as waitpid says; a program not ended kEndWait after the hang is killed
  std::chrono::steady_clock::duration took{};  // from the hang to the end
  std::string generator;                       // the generator's process id
  bool generator_gone = false;                 // it has ended or is ending (Ending)
};

// Runs this test binary again as argv0 with only the test named test, standard output to
// /dev/null; once its generator hangs, calls steps.stop(pid) unless it is empty, and waits for
// its end and its generator's.
inline ProgramEnd RunWhileCodeIsMade(const char* argv0, const std::string& test,
                                     const ProgramSteps& steps) {
  using Clock = std::chrono::steady_clock;
  base::testing::TempDir tmp("hang");
  const std::string mark = tmp / "mark";
  const std::string mib = std::to_string(steps.hang_mib);
  ProgramEnd end;
  // In the sanitizer build, a process forked while another thread of the program stores an
  // allocation's stack trace inherits the trace store's spin lock held, and spins on it for
  // good: a generator forked so would never get to its hang. The program stores none.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string sanitizer =
      (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") + "malloc_context_size=0";
  const pid_t pid = fork();
  if (pid < 0) return end;
  if (pid == 0) {
    setenv("NORV_TEST_HANG_MARK", mark.c_str(), 1);
    setenv("ASAN_OPTIONS", sanitizer.c_str(), 1);
    if (steps.hang_mib > 0) setenv("NORV_TEST_HANG_MIB", mib.c_str(), 1);
    if (steps.in_child) steps.in_child();
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
    const std::string filter = "--gtest_filter=" + test;
    execl("/proc/self/exe", argv0, filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_t ended = 0;
  auto t0 = Clock::now();
  while ((ended = waitpid(pid, &end.status, WNOHANG)) == 0 && !std::filesystem::exists(mark) &&
         Clock::now() - t0 < kHangWait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  end.hung = std::filesystem::exists(mark);
  if (end.hung && ended == 0 && steps.stop) steps.stop(pid);
  t0 = Clock::now();
  while (ended == 0 && (ended = waitpid(pid, &end.status, WNOHANG)) == 0 &&
         Clock::now() - t0 < kEndWait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  end.took = Clock::now() - t0;
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &end.status, 0);
  }
  if (steps.ended) steps.ended();
  if (!end.hung) return end;
  std::ifstream(mark) >> end.generator;
  for (t0 = Clock::now();
       !(end.generator_gone = Ending(end.generator)) && Clock::now() - t0 < kGoneWait;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return end;
}

// The exit status of a program whose in_child step found that it may still raise a priority.
inline constexpr int kMayStillLift = 125;

// For ProgramSteps::in_child: takes from this process the right to raise a priority, as an
// ordinary user has it: no CAP_SYS_NICE (none to keep over exec either) and RLIMIT_NICE 0.
// Checks it in a child of its own (a process at idle priority that cannot leave it) and ends
// this process with kMayStillLift when it can.
inline void GiveUpTheRightToLift() {
  (void)prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);  // needs CAP_SETPCAP; a user has neither
  (void)prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &head, caps) == 0) {
    const unsigned word = CAP_TO_INDEX(CAP_SYS_NICE), bit = CAP_TO_MASK(CAP_SYS_NICE);
    caps[word].effective &= ~bit;
    caps[word].permitted &= ~bit;
    caps[word].inheritable &= ~bit;
    (void)syscall(SYS_capset, &head, caps);
  }
  const rlimit none{0, 0};
  (void)setrlimit(RLIMIT_NICE, &none);
  const pid_t probe = fork();
  if (probe == 0) {
    sched_param p{};
    if (sched_setscheduler(0, SCHED_IDLE, &p) != 0) _exit(2);
    _exit(sched_setscheduler(0, SCHED_OTHER, &p) == 0 ? 1 : 0);
  }
  int status = -1;
  if (probe < 0 || waitpid(probe, &status, 0) != probe || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    _exit(kMayStillLift);
  }
}

// The first processor this process may run on.
inline int FirstCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) return c;
    }
  }
  return 0;
}

// For ProgramSteps::in_child: this process runs on processor cpu alone.
inline void RunOn(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)sched_setaffinity(0, sizeof set, &set);
}

// Keeps processor cpu busy at normal priority (a process of its own spinning there) while it
// lives: a process at idle priority on it then gets next to no time.
class BusyCpu {
 public:
  explicit BusyCpu(int cpu) : pid_(fork()) {
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
      RunOn(cpu);
      for (volatile unsigned n = 0;;) n = n + 1;
    }
  }
  ~BusyCpu() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  BusyCpu(const BusyCpu&) = delete;
  BusyCpu& operator=(const BusyCpu&) = delete;

 private:
  pid_t pid_;
};

}  // namespace norv::st

#endif  // NORV_ST_NATIVE_TESTING_H_
