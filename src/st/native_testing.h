// Helpers for tests of a program's end while its native code is being made. The program is
// the test binary again, running one test alone, whose code generator says that it hangs and
// then hangs. The waits here are far above what a program that ends as it should takes on a
// busy machine, and far below the 10 minutes (the generator's wall limit) that a program
// waiting for its generator would take.
#ifndef NORV_ST_NATIVE_TESTING_H_
#define NORV_ST_NATIVE_TESTING_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

// A hook for SetNativeChildHook, in the program: before the generator loads its module, writes
// the generator's process id to HangMark() (whole, by a rename), then stops for good
// (SIGSTOP): neither working nor asleep, so that it is not started again as a stuck one, it
// ends only when it is killed.
inline void SayAndHang(size_t made) {
  if (made != 0) return;
  const std::string tmp = HangMark() + ".tmp";
  std::ofstream(tmp) << getpid();
  std::rename(tmp.c_str(), HangMark().c_str());
  for (;;) raise(SIGSTOP);
}

// How the program ended.
struct ProgramEnd {
  bool hung = false;  // its generator said it hangs, within kHangWait
  int status = -1;    // as waitpid says; a program not ended kEndWait after the hang is killed
  std::chrono::steady_clock::duration took{};  // from the hang to the end
  std::string generator;        // the generator's process id
  bool generator_gone = false;  // it has ended (or, a zombie, waits for a new parent)
};

// Runs this test binary again as argv0 with only the test named test, standard output to
// /dev/null; once its generator hangs, calls stop(pid) unless stop is null, and waits for its end
// and its generator's.
inline ProgramEnd RunWhileCodeIsMade(const char* argv0, const std::string& test,
                                     void (*stop)(pid_t pid)) {
  using Clock = std::chrono::steady_clock;
  const std::string mark = std::filesystem::temp_directory_path() /
                           ("norv_hang_mark_" + std::to_string(getpid()));
  std::filesystem::remove(mark);
  ProgramEnd end;
  const pid_t pid = fork();
  if (pid < 0) return end;
  if (pid == 0) {
    setenv("NORV_TEST_HANG_MARK", mark.c_str(), 1);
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
  if (end.hung && ended == 0 && stop != nullptr) stop(pid);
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
  if (!end.hung) return end;
  std::ifstream(mark) >> end.generator;
  std::filesystem::remove(mark);
  for (t0 = Clock::now(); !end.generator_gone && Clock::now() - t0 < kGoneWait;) {
    std::ifstream f("/proc/" + end.generator + "/stat");
    std::string line;
    end.generator_gone = !std::getline(f, line) || line.find(") Z ") != std::string::npos;
    if (!end.generator_gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return end;
}

}  // namespace norv::st

#endif  // NORV_ST_NATIVE_TESTING_H_
