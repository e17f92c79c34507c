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
#include <string>
#include <thread>

#include "base/tempdir_testing.h"

namespace norv::st {

// The file the hanging generator writes its process id to: the environment variable
// NORV_TEST_HANG_MARK of the program run by RunWhileCodeIsMade ("" elsewhere).
inline const std::string& HangMark() {
  static const std::string* mark = [] {
    const char* m = std::getenv("NORV_TEST_HANG_MARK");
    return new std::string(m != nullptr ? m : "");
  }();
  return *mark;
}

// How long RunWhileCodeIsMade waits for the generator to hang, for the program to end once
// stopped, and for the generator to have gone after it.
inline constexpr std::chrono::seconds kHangWait{120}, kEndWait{120}, kGoneWait{60};

// A hook for SetNativeChildHook, in the program: before the generator loads its module, takes
// NORV_TEST_HANG_MIB MiB of memory of its own (none when unset), writes the generator's process
// id to HangMark() (whole, by a rename), then stops for good (SIGSTOP): neither working nor
// asleep, so that it is not started again as a stuck one, it ends only when it is killed.
inline void SayAndHang(size_t made) {
  if (made != 0) return;
  if (const char* mib = std::getenv("NORV_TEST_HANG_MIB")) {
    const size_t n = static_cast<size_t>(std::atol(mib)) << 20;
    if (char* p = static_cast<char*>(std::malloc(n))) std::memset(p, 1, n);
  }
  const std::string tmp = HangMark() + ".tmp";
  std::ofstream(tmp) << getpid();
  std::rename(tmp.c_str(), HangMark().c_str());
  for (;;) raise(SIGSTOP);
}

// What RunWhileCodeIsMade does around the program, each step optional.
struct ProgramSteps {
  std::function<void()> in_child;       // in the program's process, before it starts
  std::function<void(pid_t pid)> stop;  // once its generator hangs
  std::function<void()> ended;          // once it has ended, before its generator is looked for
  int hang_mib = 0;                     // the generator's own memory (SayAndHang)
};

// How the program ended.
struct ProgramEnd {
  bool hung = false;  // its generator said it hangs, within kHangWait
  int status = -1;    // as waitpid says; a program not ended kEndWait after the hang is killed
  std::chrono::steady_clock::duration took{};  // from the hang to the end
  std::string generator;        // the generator's process id
  bool generator_gone = false;  // it has ended (or, a zombie, waits for a new parent)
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
  const pid_t pid = fork();
  if (pid < 0) return end;
  if (pid == 0) {
    setenv("NORV_TEST_HANG_MARK", mark.c_str(), 1);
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
  for (t0 = Clock::now(); !end.generator_gone && Clock::now() - t0 < kGoneWait;) {
    std::ifstream f("/proc/" + end.generator + "/stat");
    std::string line;
    end.generator_gone = !std::getline(f, line) || line.find(") Z ") != std::string::npos;
    if (!end.generator_gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
