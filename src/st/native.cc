// The native back end (st/native.h): when units get code, the worker that makes it, and the
// generator's process. The code generator (st/native_llvm.cc, LLVM) is a module that only a
// child process loads (st/native_gen.h says how the two meet); this process checks what comes
// back, copies it into the range it reserved and runs it from there.
#include "st/native.h"

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/background.h"
#include "base/format.h"
#include "st/instr.h"
#include "st/native_gen.h"
#include "st/unit.h"

// The unwinder's registry of code tables (libgcc): made code raises faults through its frames.
extern "C" void __register_frame(void* begin);
extern "C" void __deregister_frame(void* begin);

namespace norv::st {

namespace {

using Clock = std::chrono::steady_clock;

// ---- settings ----

std::mutex g_settings_mu;  // guards the settings below
std::optional<NativeLimits> g_limits;
std::string g_limits_unit;  // the one unit g_limits hold for, "" for every unit
std::optional<std::string> g_module;
void (*g_child_hook)(size_t made) = nullptr;
void (*g_log)(std::string_view line) = nullptr;

// The limits of the unit named unit.
NativeLimits LimitsOf(std::string_view unit) {
  std::lock_guard lock(g_settings_mu);
  return g_limits && (g_limits_unit.empty() || g_limits_unit == unit) ? *g_limits
                                                                       : DefaultNativeLimits();
}
std::string ModulePath() {
  std::lock_guard lock(g_settings_mu);
  return g_module ? *g_module : std::string(NORV_ST_LLVM_MODULE);
}

// Says line once per process (the same failure of many units is said once).
void Notice(const std::string& line) {
  static std::mutex mu;
  static std::set<std::string> said;
  {
    std::lock_guard lock(mu);
    if (!said.insert(line).second) return;
  }
  void (*log)(std::string_view) = nullptr;
  {
    std::lock_guard lock(g_settings_mu);
    log = g_log;
  }
  if (log != nullptr) {
    log(line);
  } else {
    std::fprintf(stderr, "norv: %s\n", line.c_str());
  }
}

std::atomic<int64_t> g_compile_nanos{0};
std::atomic<void (*)()> g_begin_hook{nullptr};  // SetNativeBeginHook's

// The CPU time of the calling thread in nanoseconds.
int64_t ThreadNanos() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// ---- the module ----

// Whether the file at path can be the generator module: a regular file holding all that its
// ELF headers say it holds (a copy cut short would fault when the loader maps it). Read without
// waiting (a FIFO is refused, never opened for reading).
base::Status CheckModule(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return base::Fail(base::Sprintf("%s: %s", path, std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (fstat(fd, &st) != 0) return base::Fail(base::Sprintf("%s: %s", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Sprintf("%s: not a regular file", path));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  Elf64_Ehdr eh{};
  if (pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh) ||
      std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_phentsize != sizeof(Elf64_Phdr)) {
    return base::Fail(base::Sprintf("%s: not a 64-bit ELF object", path));
  }
  auto past_end = [&](uint64_t off, uint64_t len) { return off > size || len > size - off; };
  if (past_end(eh.e_phoff, uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr)) ||
      past_end(eh.e_shoff, uint64_t{eh.e_shnum} * eh.e_shentsize)) {
    return base::Fail(base::Sprintf("%s: cut short (%d bytes)", path, size));
  }
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    if (pread(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof ph)) !=
        static_cast<ssize_t>(sizeof ph)) {
      return base::Fail(base::Sprintf("%s: %s", path, std::strerror(errno)));
    }
    if (ph.p_type == PT_LOAD && past_end(ph.p_offset, ph.p_filesz)) {
      return base::Fail(base::Sprintf("%s: cut short (%d bytes)", path, size));
    }
  }
  return {};
}

// ---- made code ----

// One unit's code: its pages in this process, and its unwind tables registered. Freed when
// destroyed.
class UnitCode {
 public:
  UnitCode(uintptr_t lo, uintptr_t hi) : lo_(lo), hi_(hi) {}
  UnitCode(const UnitCode&) = delete;
  UnitCode& operator=(const UnitCode&) = delete;
  ~UnitCode() {
    for (uintptr_t eh : eh_) __deregister_frame(reinterpret_cast<void*>(eh));
    munmap(reinterpret_cast<void*>(lo_), hi_ - lo_);
  }
  void Register(uintptr_t eh) {
    __register_frame(reinterpret_cast<void*>(eh));
    eh_.push_back(eh);
  }

 private:
  uintptr_t lo_, hi_;
  std::vector<uintptr_t> eh_;
};

// Lifts a process or thread from idle to normal priority, for a thread about to wait for its
// work. Needs the right to raise a priority (root or CAP_SYS_NICE); without it the wait is as
// long as idle priority makes it.
void Lift(pid_t id) {
  sched_param p{};
  (void)sched_setscheduler(id, SCHED_OTHER, &p);
}

// Set at exit: no generator process is started any more, and those running are killed.
std::atomic<bool> g_stopping{false};

// Readable from the stop on (an eventfd, never read): wakes at once every thread that waits for
// a generator, so that none waits out its poll's timeout. -1 when it could not be made.
int StopFd() {
  static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

std::mutex g_children_mu;  // guards g_children and the starting of a child
std::vector<pid_t> g_children;

void KillChildren() {
  std::lock_guard lock(g_children_mu);
  for (pid_t p : g_children) {
    Lift(p);  // at idle priority, a killed process is slow to end on a busy machine
    kill(p, SIGKILL);
  }
}

}  // namespace

struct NativeJob::State {
  std::vector<FBType*> bodies;
  std::string unit;                 // the unit's name, for notices
  std::weak_ptr<const void> owner;  // what the bodies belong to
  bool queued = false;              // given to the worker
  bool taken = false;               // being made (Worker::mu)
  bool preferred = false;           // made first, at normal priority (Worker::mu)
  bool cancelled = false;
  Clock::time_point due{};  // when the worker may make it
  std::mutex mu;            // guards done, cancelled, code and result
  bool done = false;        // made or failed
  std::unique_ptr<UnitCode> code;
  base::Status result;
};

namespace {

// ---- the generator's process ----

// The wire form of one gen::UnitResult: fixed-width fields in this machine's order, a length
// before each text and list, the code's bytes last.
struct Wire {
  std::string out;
  void U64(uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void Text(const char* s) {
    const size_t n = s != nullptr ? std::strlen(s) : 0;
    U64(s != nullptr ? n : UINT64_MAX);
    out.append(s != nullptr ? s : "", n);
  }
};
struct WireReader {
  std::string_view in;
  bool ok = true;
  uint64_t U64() {
    uint64_t v = 0;
    if (in.size() < sizeof v) {
      ok = false;
      return 0;
    }
    std::memcpy(&v, in.data(), sizeof v);
    in.remove_prefix(sizeof v);
    return v;
  }
  // A text, or nullopt for a null one.
  std::optional<std::string> Text() {
    const uint64_t n = U64();
    if (n == UINT64_MAX) return std::nullopt;
    if (n > in.size()) {
      ok = false;
      return std::string();
    }
    std::string s(in.substr(0, n));
    in.remove_prefix(n);
    return s;
  }
};

// Writes all of data to fd; exits the process when it cannot (the engine has gone).
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(3);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

constexpr int kResultFd = 3;  // where the child writes its results
// A generator asleep this long without using CPU time is stuck (Asleep), killed and started
// again for the units it had not made, this many times for one batch before its unit is blamed.
constexpr std::chrono::seconds kStuckAfter{5};
constexpr int kStuckRetries = 2;

// The module's done callback in the child: one result as a message (its length, then the
// wire form) on kResultFd; a null result says the generator is ready (the unit index
// kReady). ctx holds the count of units, then the count of each unit's bodies.
constexpr uint64_t kReady = UINT64_MAX;
// In the generator's process: the test hook (SetNativeChildHook) and the units sent so far.
void (*g_hook_in_child)(size_t made) = nullptr;
size_t g_made_in_child = 0;

void SendResult(void* ctx, const gen::UnitResult* r) {
  Wire w;
  w.U64(r != nullptr ? r->unit : kReady);
  if (r != nullptr) {
    w.Text(r->error);
    if (r->error == nullptr) {
      w.U64(r->lo);
      w.U64(r->hi);
      w.U64(r->n_eh_frames);
      for (size_t i = 0; i < r->n_eh_frames; ++i) w.U64(r->eh_frames[i]);
      w.U64(r->nsegs);
      for (size_t i = 0; i < r->nsegs; ++i) {
        w.U64(r->segs[i].addr);
        w.U64(r->segs[i].size);
        w.U64(static_cast<uint64_t>(r->segs[i].prot));
      }
      const size_t n = static_cast<const size_t*>(ctx)[1 + r->unit];
      for (size_t i = 0; i < n; ++i) {
        w.U64(r->entries[i]);
        w.U64(r->leaves[i]);
        w.Text(r->skipped[i]);
      }
      w.out.append(reinterpret_cast<const char*>(r->lo), r->hi - r->lo);
    }
  }
  Wire head;
  head.U64(w.out.size());
  WriteAll(kResultFd, head.out);
  WriteAll(kResultFd, w.out);
  if (r != nullptr && g_hook_in_child != nullptr) g_hook_in_child(++g_made_in_child);
}

// The child's side: limits, signals and descriptors set for a process that only makes code, the
// module loaded and run on the request, then the end. Never returns.
[[noreturn]] void ChildMain(const gen::Request& req, const std::vector<size_t>& counts,
                            const std::string& module, int64_t memory_bytes, int res_fd,
                            int err_fd, pid_t parent, void (*hook)(size_t made)) {
  // Its own process group, out of reach of the terminal's signals (the engine kills it when it
  // ends), and killed with the thread that started it (or at once, when that has gone already).
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  dup2(err_fd, STDOUT_FILENO);
  dup2(err_fd, STDERR_FILENO);
  dup2(res_fd, kResultFd);
  syscall(SYS_close_range, kResultFd + 1, ~0U, 0);
  // Its memory: what it shares with the engine now, and the generator's allowance on top.
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    unsigned long pages = 0;
    if (std::fscanf(f, "%lu", &pages) == 1) {
      const rlim_t limit =
          static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
          static_cast<rlim_t>(memory_bytes);
      rlimit r{limit, limit};
      setrlimit(RLIMIT_AS, &r);
    }
    std::fclose(f);
  }
  g_hook_in_child = hook;
  // Nothing may return or unwind into the engine's code this process copied: the stack below
  // is the forking thread's, which goes on in the engine's process.
  try {
    if (hook != nullptr) hook(0);
    void* h = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* e = dlerror();
      std::fprintf(stderr, "%s\n", e != nullptr ? e : "cannot load the module");
      _exit(2);
    }
    auto make = reinterpret_cast<gen::MakeUnitsFn>(dlsym(h, "norv_st_native_make_units"));
    if (make == nullptr) {
      std::fprintf(stderr, "the module lacks its entry point\n");
      _exit(2);
    }
    const char* error = nullptr;
    if (make(&req, SendResult, const_cast<size_t*>(counts.data()), &error) != 0) {
      std::fprintf(stderr, "%s\n", error != nullptr ? error : "the generator did not start");
      _exit(2);
    }
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "out of memory\n");
    _exit(2);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    _exit(2);
  } catch (...) {
    std::fprintf(stderr, "an exception\n");
    _exit(2);
  }
  _exit(0);
}

// The fields of a /proc stat file after the process's name (its state first), or "" when it
// cannot be read. The name, in parentheses, may hold anything: the fields follow the last ')'.
std::string StatFields(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return "";
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string_view text(buf, n);
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 > text.size()) return "";
  return std::string(text.substr(close + 2));
}

// The CPU time of process pid so far, in nanoseconds (0 when it cannot be read).
int64_t ProcessNanos(pid_t pid) {
  const std::string fields = StatFields(base::Sprintf("/proc/%d/stat", static_cast<int>(pid)));
  unsigned long utime = 0, stime = 0;
  // The state, then 10 numbers, then utime and stime.
  if (std::sscanf(fields.c_str(), "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                  &stime) != 2) {
    return 0;
  }
  return static_cast<int64_t>(utime + stime) * (1000000000 / sysconf(_SC_CLK_TCK));
}

// Whether every thread of process pid sleeps waiting for something (false when it cannot be
// told). A generator that sleeps without using CPU time is stuck: forked while another thread
// of the engine held a lock that the generator then needs (a sanitizer's allocator holds its
// own locks across fork), it would wait for ever.
bool Asleep(pid_t pid) {
  const std::string tasks = base::Sprintf("/proc/%d/task", static_cast<int>(pid));
  DIR* d = opendir(tasks.c_str());
  if (d == nullptr) return false;
  bool asleep = true, any = false;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string fields = StatFields(tasks + "/" + e->d_name + "/stat");
    if (fields.empty()) continue;  // a thread that has just ended
    any = true;
    if (fields[0] != 'S') {
      asleep = false;
      break;
    }
  }
  closedir(d);
  return asleep && any;
}

// Waits for the killed generator pid to end and reaps it; false, leaving it, once the process
// is stopping. A killed process that holds much memory is slow to end at idle priority on a
// busy machine, and a user without the right to raise a priority cannot lift it: exit never
// waits for that end (the generator's new parent reaps it).
bool Reap(pid_t pid, int* status, rusage* ru) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool reaped = false;
  for (;;) {
    const pid_t got = wait4(pid, status, WNOHANG, ru);
    if (got == pid) {
      reaped = true;
      break;
    }
    if ((got < 0 && errno != EINTR) || g_stopping) break;
    // Readable once it has ended; without pidfd_open (before Linux 5.3), a short sleep.
    if (fd >= 0) {
      pollfd p[2] = {{fd, POLLIN, 0}, {StopFd(), POLLIN, 0}};
      (void)poll(p, 2, 50);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (fd >= 0) ::close(fd);
  return reaped;
}

// A reserved range of addresses (PROT_NONE), given to a child to link code for.
struct Region {
  uintptr_t lo = 0;
  size_t size = 0;
};

// Applies the result r (the wire form, read) of job s's unit to this process: the code's bytes
// copied to its pages, their protections, the unwind table and the bodies' entries. Returns
// the unit's range, or an error when r is not sound.
struct Applied {
  uintptr_t lo, hi;
};
base::Result<Applied> Apply(NativeJob::State& s, WireReader& r, const Region& region,
                            const std::vector<Applied>& taken) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t lo = r.U64(), hi = r.U64();
  const uint64_t neh = r.U64();
  std::vector<uintptr_t> ehs;
  for (uint64_t i = 0; r.ok && i < neh && i < 64; ++i) ehs.push_back(r.U64());
  const uint64_t nsegs = r.U64();
  const bool none = lo == 0 && hi == 0;
  if (!r.ok || neh > 64 || nsegs > 64 || (none && (neh != 0 || nsegs != 0)) ||
      (!none && (lo % page != 0 || hi % page != 0 || lo >= hi || lo < region.lo ||
                 hi > region.lo + region.size))) {
    return base::Fail("the generator's code lies outside the range reserved for it");
  }
  for (const Applied& a : taken) {
    if (lo < a.hi && a.lo < hi) return base::Fail("the generator's units overlap");
  }
  std::vector<gen::Segment> segs(nsegs);
  for (gen::Segment& g : segs) {
    g.addr = r.U64();
    g.size = r.U64();
    g.prot = static_cast<int>(r.U64());
    if (g.addr < lo || g.addr > hi || g.size > hi - g.addr ||
        (g.prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC)) ||
        ((g.prot & PROT_WRITE) && (g.prot & PROT_EXEC))) {
      return base::Fail("the generator's code has a segment out of place");
    }
  }
  auto within = [&](uintptr_t a, bool exec) {
    return std::any_of(segs.begin(), segs.end(), [&](const gen::Segment& g) {
      return ((g.prot & PROT_EXEC) != 0) == exec && a >= g.addr && a < g.addr + g.size;
    });
  };
  struct Body {
    uintptr_t entry, leaf;
    std::optional<std::string> skipped;
  };
  std::vector<Body> bodies(s.bodies.size());
  for (Body& b : bodies) {
    b.entry = r.U64();
    b.leaf = r.U64();
    b.skipped = r.Text();
    if ((b.entry != 0 && !within(b.entry, true)) || (b.leaf != 0 && !within(b.leaf, true)) ||
        (b.entry == 0 && b.leaf != 0)) {
      return base::Fail("the generator's entry points lie outside its code");
    }
  }
  if (!r.ok || r.in.size() != hi - lo) return base::Fail("the generator's message is cut short");
  for (uintptr_t eh : ehs) {
    if (!within(eh, false)) return base::Fail("the generator's unwind table lies outside its data");
  }

  std::unique_ptr<UnitCode> code;
  if (!none) {
    void* at = mmap(reinterpret_cast<void*>(lo), hi - lo, PROT_READ | PROT_WRITE,
                    MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return base::Fail(base::Sprintf("map code: %s", std::strerror(errno)));
    code = std::make_unique<UnitCode>(lo, hi);
    std::memcpy(at, r.in.data(), hi - lo);
    // Pages of no segment stay inaccessible; the others get theirs (never writable and
    // executable at once).
    if (mprotect(at, hi - lo, PROT_NONE) != 0) {
      return base::Fail(base::Sprintf("protect code: %s", std::strerror(errno)));
    }
    for (const gen::Segment& g : segs) {
      const uintptr_t a = g.addr / page * page;
      const uintptr_t e = (g.addr + g.size + page - 1) / page * page;
      if (mprotect(reinterpret_cast<void*>(a), e - a, g.prot) != 0) {
        return base::Fail(base::Sprintf("protect code: %s", std::strerror(errno)));
      }
    }
    for (uintptr_t eh : ehs) code->Register(eh);
  }
  for (size_t i = 0; i < s.bodies.size(); ++i) {
    FBType* fb = s.bodies[i];
    if (bodies[i].skipped) {
      Notice(base::Sprintf("native code: %s of unit %s runs interpreted: %s", fb->Name, s.unit,
                           *bodies[i].skipped));
    }
    if (bodies[i].entry == 0) continue;
    fb->nativeChecked = fb->bodyBound >= kUnbounded;
    // A body with VAR_TEMP variables resets them first, through its entry.
    const uintptr_t leaf = fb->temps.empty() ? bodies[i].leaf : 0;
    fb->nativeLeaf.store(reinterpret_cast<NativeLeafFn>(leaf), std::memory_order_release);
    fb->nativeBody.store(reinterpret_cast<NativeBodyFn>(bodies[i].entry),
                         std::memory_order_release);
  }
  s.code = std::move(code);
  return Applied{lo, hi};
}

// Why a child ended as status says, for a notice.
std::string ChildEnd(int status, const std::string& err, int64_t memory_bytes) {
  std::string why;
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    why = base::Sprintf("the code generator was killed by signal %d (%s)", sig, strsignal(sig));
  } else if (WIFEXITED(status)) {
    why = base::Sprintf("the code generator exited with status %d", WEXITSTATUS(status));
  } else {
    why = "the code generator ended";
  }
  if (err.find("out of memory") != std::string::npos || err.find("bad_alloc") != std::string::npos) {
    why += base::Sprintf(" after running out of its %d MiB of memory", memory_bytes >> 20);
  }
  // The last line it wrote says most.
  std::string_view tail(err);
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.remove_suffix(1);
  if (const size_t nl = tail.rfind('\n'); nl != std::string_view::npos) tail.remove_prefix(nl + 1);
  if (tail.size() > 200) tail = tail.substr(0, 200);
  if (!tail.empty()) why += base::Sprintf(": %s", std::string(tail));
  return why;
}

// Jobs being made by one thread, and the children it runs for them: Hurry lifts them.
struct Making {
  std::mutex mu;         // guards the members below
  pid_t child = 0;       // the child running
  bool hurried = false;  // a thread waits for the batch: its children run at normal priority
};

// Makes the code of jobs (taken, their owners held) in child processes: one for all, then,
// when one dies, one for those it did not finish, the unit it was making failing. Each job ends
// done, with its code or its error. making (may be null) is told the current child. With idle,
// the children run at idle priority.
void MakeJobs(const std::vector<std::shared_ptr<NativeJob::State>>& jobs, Making* making,
              bool idle) {
  const int64_t t0 = ThreadNanos();
  std::vector<std::shared_ptr<NativeJob::State>> pending;
  auto finish = [](NativeJob::State& s, base::Status st) {
    std::lock_guard lock(s.mu);
    if (!st && s.result) s.result = std::move(st);
    s.done = true;
  };
  for (const auto& s : jobs) {
    // The size rule: a body past it, or past its unit's share, stays interpreted.
    std::vector<FBType*> kept;
    int64_t unit_ops = 0;
    const NativeLimits lim = LimitsOf(s->unit);
    for (FBType* fb : s->bodies) {
      int64_t ops = fb->bodyEnd - fb->body + 1;
      for (const Instr* p = fb->body; p <= fb->bodyEnd; ++p) ops += static_cast<int64_t>(p->arms.size());
      if (ops > lim.max_body_ops || unit_ops + ops > lim.max_unit_ops) {
        Notice(base::Sprintf(
            "native code: %s of unit %s runs interpreted: %d operations are more than the %d "
            "the code generator takes%s",
            fb->Name, s->unit, ops, ops > lim.max_body_ops ? lim.max_body_ops : lim.max_unit_ops,
            ops > lim.max_body_ops ? "" : " of one unit"));
        continue;
      }
      unit_ops += ops;
      kept.push_back(fb);
    }
    s->bodies = std::move(kept);
    if (s->bodies.empty()) {
      finish(*s, {});
    } else {
      pending.push_back(s);
    }
  }
  const std::string module = ModulePath();
  void (*hook)(size_t) = nullptr;
  {
    std::lock_guard lock(g_settings_mu);
    hook = g_child_hook;
  }
  auto fail_all = [&](const std::string& why) {
    for (auto& s : pending) finish(*s, base::Fail(why));
  };
  int retries_stuck = 0;
  while (!pending.empty()) {
    // The generator's process takes the least memory and IR allowance of its units; each
    // unit's time is bounded by its own limits.
    std::vector<NativeLimits> lims;
    for (auto& s : pending) lims.push_back(LimitsOf(s->unit));
    NativeLimits lim = lims.front();
    for (const NativeLimits& l : lims) {
      lim.memory_bytes = std::min(lim.memory_bytes, l.memory_bytes);
      lim.max_body_ir = std::min(lim.max_body_ir, l.max_body_ir);
    }
    if (auto ok = CheckModule(module); !ok) {
      const std::string why = "no code generator: " + ok.error().Message();
      Notice("native code: " + why + "; units run interpreted");
      fail_all(why);
      break;
    }
    // The units' bodies, and a range of addresses for their code: generous, as nothing is
    // mapped until code is there.
    std::vector<gen::UnitJob> units;
    std::vector<size_t> counts{pending.size()};
    for (auto& s : pending) {
      units.push_back({s->bodies.data(), s->bodies.size()});
      counts.push_back(s->bodies.size());
    }
    Region region;
    region.size = std::min<size_t>(size_t{1} << 30, pending.size() * (size_t{16} << 20));
    void* reserved = mmap(nullptr, region.size, PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) {
      const std::string why = base::Sprintf("reserve code: %s", std::strerror(errno));
      fail_all(why);
      break;
    }
    region.lo = reinterpret_cast<uintptr_t>(reserved);
    const gen::Request req{units.data(), units.size(), region.lo, region.size, lim.max_body_ir};
    int res[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe2(res, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      const std::string why = base::Sprintf("pipe: %s", std::strerror(errno));
      for (int fd : res) {
        if (fd >= 0) ::close(fd);  // the first pipe was made
      }
      munmap(reserved, region.size);
      fail_all(why);
      break;
    }
    pid_t pid = -1;
    {
      std::lock_guard lock(g_children_mu);
      if (!g_stopping) {
        const pid_t parent = getpid();
        pid = fork();
        if (pid == 0) {
          ChildMain(req, counts, module, lim.memory_bytes, res[1], err[1], parent, hook);
        }
        if (pid > 0) {
          g_children.push_back(pid);
          // At idle priority unless a thread waits for the batch. Lowered here, not by the
          // child, and under both locks, so that every lift comes after it: Hurry's (which
          // takes making->mu) and the stop's (which takes g_children_mu).
          std::unique_lock<std::mutex> held;
          if (making != nullptr) held = std::unique_lock(making->mu);
          if (idle && (making == nullptr || !making->hurried)) {
            sched_param p{};
            (void)sched_setscheduler(pid, SCHED_IDLE, &p);
          }
          if (making != nullptr) making->child = pid;
        }
      }
    }
    ::close(res[1]);
    ::close(err[1]);
    if (pid < 0) {
      const std::string why = g_stopping ? std::string("stopped")
                                         : base::Sprintf("fork: %s", std::strerror(errno));
      ::close(res[0]);
      ::close(err[0]);
      munmap(reserved, region.size);
      fail_all(why);
      break;
    }

    // Reads its messages until it ends or has sent every unit, or kills it when it goes past
    // its limits or the process is ending.
    std::vector<Applied> taken;
    std::vector<bool> reported(pending.size(), false);
    std::string in, errtext, killed;
    bool ready = false;  // the generator has started
    bool res_open = true, err_open = true;
    Clock::time_point last = Clock::now();
    int64_t last_cpu = 0;
    Clock::time_point awake = last;  // when the generator was last seen working
    int64_t awake_cpu = -1;
    bool stuck = false;
    while (res_open || err_open) {
      pollfd fds[3] = {{res_open ? res[0] : -1, POLLIN, 0},
                       {err_open ? err[0] : -1, POLLIN, 0},
                       {StopFd(), POLLIN, 0}};
      const int n = poll(fds, 3, 100);
      if (n < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) {
        char buf[65536];
        const ssize_t got = ::read(res[0], buf, sizeof buf);
        if (got > 0) {
          in.append(buf, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          res_open = false;
        }
      }
      if (fds[1].revents != 0) {
        char buf[4096];
        const ssize_t got = ::read(err[0], buf, sizeof buf);
        if (got > 0) {
          errtext.append(buf, static_cast<size_t>(got));
          if (errtext.size() > 16384) errtext.erase(0, errtext.size() - 8192);
        } else if (got == 0 || errno != EINTR) {
          err_open = false;
        }
      }
      // Whole messages: a length, then the result.
      while (in.size() >= 8) {
        uint64_t len = 0;
        std::memcpy(&len, in.data(), 8);
        if (len > region.size + (size_t{64} << 20)) {
          killed = "the code generator sent a message too large";
          kill(pid, SIGKILL);
          in.clear();
          break;
        }
        if (in.size() < 8 + len) break;
        WireReader r{std::string_view(in).substr(8, len)};
        const uint64_t unit = r.U64();
        if (r.ok && unit == kReady && !ready) {
          ready = true;
          in.erase(0, 8 + len);
          continue;
        }
        const std::optional<std::string> error = r.Text();
        if (!r.ok || !ready || unit >= pending.size() || reported[unit]) {
          killed = "the code generator sent a message out of order";
          kill(pid, SIGKILL);
          in.clear();
          break;
        }
        reported[unit] = true;
        NativeJob::State& s = *pending[unit];
        if (error) {
          Notice(base::Sprintf("native code: unit %s runs interpreted: %s", s.unit, *error));
          finish(s, base::Fail(*error));
        } else if (auto a = Apply(s, r, region, taken); !a) {
          Notice(base::Sprintf("native code: unit %s runs interpreted: %s", s.unit,
                               a.error().Message()));
          finish(s, base::Fail(a.error().Message()));
        } else {
          if (a->hi > a->lo) taken.push_back(*a);
          finish(s, {});
        }
        in.erase(0, 8 + len);
        last = Clock::now();
        last_cpu = ProcessNanos(pid);
      }
      if (g_stopping) {
        // The process is ending: the generator is killed and its end not waited for (its
        // pipes close only once it has given its memory back, which can take long).
        if (killed.empty()) killed = "stopped";
        kill(pid, SIGKILL);
        break;
      }
      if (!killed.empty()) continue;  // for its last words, until it has ended
      const size_t current = static_cast<size_t>(
          std::find(reported.begin(), reported.end(), false) - reported.begin());
      if (current == pending.size()) {
        // Every unit is made: what the generator does from here on (its exit) matters to none.
        kill(pid, SIGKILL);
        break;
      }
      // The limits of the unit being made (the first not yet reported) come first: a
      // generator past them is killed for them, however long it has slept.
      const NativeLimits& unit_lim = lims[current];
      const int64_t cpu = ProcessNanos(pid);
      if (Clock::now() - last > std::chrono::duration<double>(unit_lim.wall_seconds)) {
        killed = base::Sprintf("the code generator took more than %v s for one unit",
                               unit_lim.wall_seconds);
      } else if (cpu - last_cpu > static_cast<int64_t>(unit_lim.cpu_seconds * 1e9)) {
        killed = base::Sprintf("the code generator spent more than %v s of CPU time on one unit",
                               unit_lim.cpu_seconds);
      } else if (n == 0) {
        if (cpu != awake_cpu || !Asleep(pid)) {
          awake = Clock::now();
          awake_cpu = cpu;
        } else if (Clock::now() - awake > kStuckAfter) {
          stuck = true;
          killed = base::Sprintf("the code generator stopped working (asleep for %d s)",
                                 std::chrono::duration_cast<std::chrono::seconds>(kStuckAfter).count());
        }
      }
      if (!killed.empty()) kill(pid, SIGKILL);
    }
    ::close(res[0]);
    ::close(err[0]);
    int status = 0;
    rusage ru{};
    if (!Reap(pid, &status, &ru)) killed = "stopped";
    {
      std::lock_guard lock(g_children_mu);
      std::erase(g_children, pid);
    }
    if (making != nullptr) {
      std::lock_guard held(making->mu);
      making->child = 0;
    }
    g_compile_nanos += (int64_t{ru.ru_utime.tv_sec} + ru.ru_stime.tv_sec) * 1000000000 +
                       (int64_t{ru.ru_utime.tv_usec} + ru.ru_stime.tv_usec) * 1000;
    // What no unit took goes back.
    std::sort(taken.begin(), taken.end(), [](const Applied& a, const Applied& b) { return a.lo < b.lo; });
    uintptr_t at = region.lo;
    for (const Applied& a : taken) {
      if (a.lo > at) munmap(reinterpret_cast<void*>(at), a.lo - at);
      at = a.hi;
    }
    if (region.lo + region.size > at) munmap(reinterpret_cast<void*>(at), region.lo + region.size - at);

    std::vector<std::shared_ptr<NativeJob::State>> rest;
    if (stuck && !g_stopping && retries_stuck < kStuckRetries) {
      // Stuck by what it inherited, not by a unit: the units not yet made go to a new one.
      ++retries_stuck;
      for (size_t i = 0; i < pending.size(); ++i) {
        if (!reported[i]) rest.push_back(pending[i]);
      }
      pending = std::move(rest);
      continue;
    }
    const bool clean = killed.empty() && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const std::string why = killed.empty() ? ChildEnd(status, errtext, lim.memory_bytes) : killed;
    if (!ready && !g_stopping) {
      // It never started: the generator cannot be had now, for any unit.
      Notice("native code: no code generator: " + why + "; units run interpreted");
    }
    bool blamed = false;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (reported[i]) continue;
      NativeJob::State& s = *pending[i];
      if (g_stopping) {
        finish(s, base::Fail("stopped"));
      } else if (!ready) {
        finish(s, base::Fail("no code generator: " + why));
      } else if (clean) {
        finish(s, base::Fail("the code generator ended without making it"));
      } else if (!blamed) {
        // The unit it was making when it failed: that one stays interpreted.
        blamed = true;
        Notice(base::Sprintf("native code: unit %s runs interpreted: %s", s.unit, why));
        finish(s, base::Fail(why));
      } else {
        rest.push_back(pending[i]);
      }
    }
    pending = std::move(rest);
  }
  g_compile_nanos += ThreadNanos() - t0;
}

// ---- jobs ----

// How long a unit's job waits in the worker's queue before it is made: a unit that lives
// shorter (a command, a short run) never is, and the units of one catalog are made together.
// (A unit dropped by its catalog may live on in the unit cache, st/unit_cache.h, and be made;
// one asked for again is made at once, NativeJob::Prefer.)
constexpr std::chrono::milliseconds kWorkerDelay{500};

// The jobs' worker: one thread, started with the first job, making the code of the jobs due,
// together, one batch after the other, in children at idle priority. A thread that waits for a
// job not yet begun makes it itself; one that waits for the job the worker is making lifts the
// worker's children to normal priority until that batch ends (Hurry), so that the wait does
// not last as long as the machine is busy. At exit the worker's child is killed: exit never waits for code.
struct Worker {
  std::mutex mu;  // guards everything below and every job's taken flag
  std::condition_variable cv;
  std::deque<std::shared_ptr<NativeJob::State>> queue;
  int active = 0;  // jobs being made, by the worker or by waiting threads
  bool stopping = false;
  bool making = false;  // the worker thread is making jobs (it is alive)
  Making child;         // the worker's child, while it runs one
};
Worker& TheWorker();
void StopWorker();
std::atomic<Worker*> g_worker{nullptr};  // once made

// Makes jobs, taken from the queue with w.mu held by lock, in children at idle priority when
// idle; returns with it held again. The jobs' owners are held while their code is made, so that
// a unit dropped meanwhile goes only afterwards (here, on this thread) and never waits for the
// code generator; a job whose owner is already going is skipped (its destructor is about to
// cancel it).
void Make(Worker& w, std::unique_lock<std::mutex>& lock,
          std::vector<std::shared_ptr<NativeJob::State>> batch, Making* making, bool idle) {
  std::vector<std::shared_ptr<const void>> owners;
  std::vector<std::shared_ptr<NativeJob::State>> jobs;
  for (auto& s : batch) {
    std::erase(w.queue, s);
    std::shared_ptr<const void> owner = s->owner.lock();
    if (owner == nullptr) continue;
    s->taken = true;
    owners.push_back(std::move(owner));
    jobs.push_back(std::move(s));
  }
  if (jobs.empty()) return;
  ++w.active;
  lock.unlock();
  if (auto* hook = g_begin_hook.load()) hook();
  MakeJobs(jobs, making, idle);
  lock.lock();
  for (auto& s : jobs) s->taken = false;
  w.cv.notify_all();
  lock.unlock();
  owners.clear();
  lock.lock();
  // Only now, so that exit waits for a unit that goes here to have freed its code.
  --w.active;
  w.cv.notify_all();
}

// Lifts the worker's child to normal priority while it makes a batch, and the batch's later
// children with it, for a thread about to wait for it; with w.mu held. The next batch starts at
// idle priority again.
void Hurry(Worker& w) {
  if (!w.making) return;
  std::lock_guard held(w.child.mu);
  w.child.hurried = true;
  if (w.child.child > 0) Lift(w.child.child);
}

Worker& TheWorker() {
  static Worker* w = [] {
    auto* out = new Worker;
    std::thread([out] {
      // The generator's processes run at idle priority: making code takes only time no other
      // thread wants, so it never slows the scans, start-up or an import down. A batch with a
      // preferred job (the unit of a package loaded again, which will run long) is made at
      // normal priority, as on a busy machine it would otherwise never be. The worker itself
      // stays at normal priority: it only waits for them, and a thread at idle priority would
      // hold up the whole process on a busy machine, while it forks (every other thread that
      // touches new memory waits for the fork) and at exit (which waits for its batch).
      std::unique_lock lock(out->mu);
      for (;;) {
        out->cv.wait(lock, [&] { return out->stopping || !out->queue.empty(); });
        if (out->stopping) break;
        const auto due = out->queue.front()->due;
        if (Clock::now() < due) {
          out->cv.wait_until(lock, due);
          continue;
        }
        // Every job due now, in one batch.
        std::vector<std::shared_ptr<NativeJob::State>> batch;
        const auto now = Clock::now();
        bool preferred = false;
        for (auto& s : out->queue) {
          if (s->due > now) continue;
          batch.push_back(s);
          preferred = preferred || s->preferred;
        }
        out->making = true;
        {
          std::lock_guard held(out->child.mu);
          out->child.hurried = false;
        }
        Make(*out, lock, std::move(batch), &out->child, !preferred);
        out->making = false;
      }
    }).detach();
    base::OnAwaitBackground([] {
      Worker& w = TheWorker();
      std::unique_lock lock(w.mu);
      if (!w.stopping && !w.queue.empty()) {
        Make(w, lock, {w.queue.begin(), w.queue.end()}, nullptr, false);
      }
      Hurry(w);
      w.cv.wait(lock, [&] { return w.active == 0; });
    });
    std::atexit(StopWorker);
    g_worker = out;
    return out;
  }();
  return *w;
}

// Stops the worker at exit, once: the queue cleared, the generators' processes killed, the
// jobs under way ended (they end at once).
void StopWorker() {
  Worker* w = g_worker.load();
  {
    std::lock_guard lock(g_children_mu);
    g_stopping = true;
  }
  const uint64_t one = 1;
  if (StopFd() >= 0 && ::write(StopFd(), &one, sizeof one) < 0) {
    // Full or gone: the waits still see g_stopping at their next timeout.
  }
  KillChildren();
  if (w == nullptr) return;
  std::unique_lock lock(w->mu);
  w->stopping = true;
  w->queue.clear();
  w->cv.notify_all();
  w->cv.wait(lock, [&] { return w->active == 0; });
}

// The worker must be stopped before the process's static objects go (the jobs' units among
// them): the main thread's thread-local objects go before any atexit function runs: this one,
// made on the main thread when the program starts, stops the worker when the main thread ends
// the process.
struct ExitGuard {
  ~ExitGuard() {
    if (gettid() == getpid()) StopWorker();
  }
};
thread_local ExitGuard t_exit_guard;
const bool g_exit_guard_made = [] {
  (void)&t_exit_guard;
  return true;
}();

std::atomic<int> g_mode_set{-1};  // SetNativeMode's mode, -1 for the environment's

}  // namespace

NativeLimits DefaultNativeLimits() {
  NativeLimits l;
  l.max_body_ops = 20000;
  l.max_unit_ops = 100000;
  l.max_body_ir = 400000;
  l.memory_bytes = int64_t{1} << 30;
  l.cpu_seconds = 60;
  l.wall_seconds = 600;
  return l;
}

void SetNativeLimits(std::optional<NativeLimits> limits, std::string unit) {
  std::lock_guard lock(g_settings_mu);
  g_limits = std::move(limits);
  g_limits_unit = std::move(unit);
}

void SetNativeModule(std::optional<std::string> path) {
  std::lock_guard lock(g_settings_mu);
  g_module = std::move(path);
}

void SetNativeChildHook(void (*fn)(size_t made)) {
  std::lock_guard lock(g_settings_mu);
  g_child_hook = fn;
}

void SetNativeLog(void (*fn)(std::string_view line)) {
  std::lock_guard lock(g_settings_mu);
  g_log = fn;
}

void SetNativeBeginHook(void (*fn)()) { g_begin_hook = fn; }

void SetNativeMode(std::optional<NativeMode> mode) {
  g_mode_set = mode ? static_cast<int>(*mode) : -1;
}

NativeMode NativeModeOf() {
  if (const int set = g_mode_set.load(); set >= 0) return static_cast<NativeMode>(set);
  static const NativeMode mode = [] {
    const char* e = std::getenv("NORV_ST_EXEC");
    if (e == nullptr) return NativeMode::kBackground;
    const std::string_view v(e);
    return v == "interp"   ? NativeMode::kNever
           : v == "native" ? NativeMode::kAtCompile
                           : NativeMode::kBackground;
  }();
  return mode;
}

int64_t NativeCompileNanos() { return g_compile_nanos.load(); }

base::Result<std::unique_ptr<NativeJob>> NativeJob::Start(std::span<FBType* const> pous,
                                                          std::string_view unit,
                                                          std::weak_ptr<const void> owner,
                                                          NativeMode mode) {
  auto s = std::make_shared<State>();
  s->owner = std::move(owner);
  s->unit = std::string(unit);
  for (FBType* p : pous) {
    if (p->body != nullptr && p->native == nullptr) s->bodies.push_back(p);
  }
  if (s->bodies.empty() || mode == NativeMode::kNever) {
    s->done = true;
  } else if (mode == NativeMode::kAtCompile) {
    MakeJobs({s}, nullptr, false);
    if (!s->result) return base::Fail(s->result.error());
  } else {
    s->queued = true;
    s->due = Clock::now() + kWorkerDelay;
    Worker& w = TheWorker();
    std::lock_guard lock(w.mu);
    w.queue.push_back(s);
    w.cv.notify_all();
  }
  return std::unique_ptr<NativeJob>(new NativeJob(std::move(s)));
}

NativeJob::~NativeJob() {
  if (s_->queued) {
    {
      std::lock_guard lock(s_->mu);
      s_->cancelled = true;
    }
    // A job being made holds the owner, so none is under way here but one that ended on this
    // thread (the worker's, dropping the owner last); one not begun never will be.
    Worker& w = TheWorker();
    std::unique_lock lock(w.mu);
    std::erase(w.queue, s_);
    w.cv.wait(lock, [&] { return !s_->taken; });
  }
  s_->code.reset();
}

void NativeJob::Prefer() const {
  if (!s_->queued) return;
  Worker& w = TheWorker();
  std::lock_guard lock(w.mu);
  if (s_->preferred) return;
  s_->preferred = true;
  auto it = std::find(w.queue.begin(), w.queue.end(), s_);
  if (it == w.queue.end()) {
    if (s_->taken) Hurry(w);
    return;
  }
  // After the jobs preferred before it, ahead of the others.
  w.queue.erase(it);
  s_->due = Clock::now();
  w.queue.insert(
      std::find_if(w.queue.begin(), w.queue.end(), [](const auto& j) { return !j->preferred; }),
      s_);
  w.cv.notify_all();
}

base::Status NativeJob::Wait() const {
  if (s_->queued) {
    Worker& w = TheWorker();
    std::unique_lock lock(w.mu);
    if (std::find(w.queue.begin(), w.queue.end(), s_) != w.queue.end()) {
      Make(w, lock, {s_}, nullptr, false);
    } else {
      if (s_->taken) Hurry(w);
      w.cv.wait(lock, [&] { return !s_->taken; });
    }
  }
  std::lock_guard lock(s_->mu);
  if (!s_->done) return base::Fail("native code: the worker stopped before making it");
  return s_->result;
}

}  // namespace norv::st
