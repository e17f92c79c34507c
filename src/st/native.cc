// The native back end (st/native.h): when units get code, and the worker that makes it. The
// code generator (st/native_llvm.cc, LLVM) is a module loaded on first use.
#include "st/native.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/background.h"
#include "base/format.h"

namespace norv::st {

namespace {

// One unit's code is made at a time.
std::mutex g_make_mu;

// The code generator module (st/native_llvm.cc), loaded by the first unit that makes code; a
// load that failed (no descriptor free, say) is tried again by the next unit. Used with
// g_make_mu held.
struct Generator {
  void* (*make)(FBType* const* bodies, size_t n, const std::atomic<bool>* stop,
                std::string* error) = nullptr;
  void (*free)(void* code) = nullptr;
};
base::Result<Generator> LoadGenerator() {
  static Generator g;
  if (g.make != nullptr) return g;
  void* h = dlopen(NORV_ST_LLVM_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* e = dlerror();
    return base::Fail(std::string("no code generator: ") +
                      (e != nullptr ? e : "cannot load " NORV_ST_LLVM_MODULE));
  }
  Generator out;
  out.make = reinterpret_cast<decltype(out.make)>(dlsym(h, "norv_st_native_make"));
  out.free = reinterpret_cast<decltype(out.free)>(dlsym(h, "norv_st_native_free"));
  if (out.make == nullptr || out.free == nullptr) {
    return base::Fail("no code generator: the module lacks its entry points");
  }
  g = out;
  return g;
}

// The code of one unit's bodies; freed when destroyed.
class UnitCode {
 public:
  UnitCode(void* code, void (*free)(void*)) : code_(code), free_(free) {}
  UnitCode(const UnitCode&) = delete;
  UnitCode& operator=(const UnitCode&) = delete;
  ~UnitCode() { free_(code_); }

 private:
  void* code_;
  void (*free_)(void*);
};

// How long a unit's job waits in the worker's queue before it is made: a unit that lives
// shorter (a command, a short run) never is. (A unit dropped by its catalog may live on in the
// unit cache, st/unit_cache.h, and be made.)
constexpr std::chrono::milliseconds kWorkerDelay{500};
// Set at exit: a unit being made stops at its next step (between bodies, before the passes,
// before machine code), so that exit waits for one step at most.
std::atomic<bool> g_stopping{false};

std::atomic<int64_t> g_compile_nanos{0};

std::atomic<void (*)()> g_begin_hook{nullptr};  // SetNativeBeginHook's

// The CPU time of the calling thread in nanoseconds.
int64_t ThreadNanos() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Adds the CPU time its thread spent from its construction to its end to g_compile_nanos (the
// worker, at idle priority, may wait long for a core while it makes a unit).
struct CompileTimer {
  int64_t t0 = ThreadNanos();
  ~CompileTimer() { g_compile_nanos += ThreadNanos() - t0; }
};

// Makes the code of bodies (POUs with a body) and sets their nativeBody.
base::Result<std::unique_ptr<UnitCode>> Make(const std::vector<FBType*>& bodies) {
  CompileTimer timer;
  auto g = LoadGenerator();
  if (!g) return base::Fail(std::move(g).error());
  std::string error;
  void* code = g->make(bodies.data(), bodies.size(), &g_stopping, &error);
  if (code == nullptr) return base::Fail(error);
  return std::make_unique<UnitCode>(code, g->free);
}

// ---- jobs ----

// The jobs' worker: one thread at idle priority, started with the first job, making the code
// of one unit after the other. A thread that waits for a job not yet begun makes it itself; one
// that waits for the job the worker is making lifts the worker to normal priority until that
// job ends (Hurry), so that the wait does not last as long as the machine is busy. At exit the
// worker stops before the process's static objects (LLVM's among them) go.
struct Worker {
  std::mutex mu;  // guards everything below and every job's taken flag
  std::condition_variable cv;
  std::deque<std::shared_ptr<NativeJob::State>> queue;
  int active = 0;  // jobs being made, by the worker or by waiting threads
  bool stopping = false;
  pid_t tid = 0;        // the worker thread's
  bool making = false;  // the worker thread is making a job (it is alive)
};
Worker& TheWorker();
void StopWorker();
std::atomic<Worker*> g_worker{nullptr};  // once made

}  // namespace

struct NativeJob::State {
  std::vector<FBType*> bodies;
  std::weak_ptr<const void> owner;  // what the bodies belong to
  bool queued = false;              // given to the worker
  bool taken = false;               // being made (Worker::mu)
  bool preferred = false;           // made first, at normal priority (Worker::mu)
  bool cancelled = false;
  std::chrono::steady_clock::time_point due{};  // when the worker may make it
  std::mutex mu;                                // guards done, cancelled, code and result
  bool done = false;                            // made or failed
  std::unique_ptr<UnitCode> code;
  base::Status result;
};

namespace {

// Makes the code of job s unless it was cancelled, and marks it done.
void RunJob(NativeJob::State& s) {
  {
    std::lock_guard lock(s.mu);
    if (s.cancelled) return;
  }
  std::lock_guard make_lock(g_make_mu);
  auto code = Make(s.bodies);
  std::lock_guard lock(s.mu);
  if (code) {
    s.code = std::move(*code);
  } else {
    s.result = base::Fail(std::move(code).error());
  }
  s.done = true;
}

// Makes job s, taken from the queue with w.mu held by lock; returns with it held again. The job's
// owner is held while its code is made, so that a unit dropped meanwhile goes only afterwards
// (here, on this thread) and never waits for the code generator; a job whose owner is already
// going is skipped (its destructor is about to cancel it).
void Make(Worker& w, std::unique_lock<std::mutex>& lock, std::shared_ptr<NativeJob::State> s) {
  std::erase(w.queue, s);
  std::shared_ptr<const void> owner = s->owner.lock();
  if (owner == nullptr) return;
  s->taken = true;
  ++w.active;
  lock.unlock();
  if (auto* hook = g_begin_hook.load()) hook();
  RunJob(*s);
  lock.lock();
  s->taken = false;
  w.cv.notify_all();
  lock.unlock();
  owner.reset();
  lock.lock();
  // Only now, so that exit waits for a unit that goes here to have freed its code.
  --w.active;
  w.cv.notify_all();
}

// Lifts the worker thread to normal priority while it makes a job, for a thread about to wait
// for it; with w.mu held. The worker goes back to idle priority at its next job. Lifting needs
// the right to raise a thread's priority (root or CAP_SYS_NICE); without it the wait is as
// long as the worker takes at idle priority.
void Hurry(Worker& w) {
  if (!w.making) return;
  sched_param p{};
  (void)sched_setscheduler(w.tid, SCHED_OTHER, &p);
}

Worker& TheWorker() {
  static Worker* w = [] {
    auto* out = new Worker;
    std::thread([out] {
      // Idle priority: making code takes only time no other thread wants, so it never slows
      // the scans, start-up or an import down. A preferred job (the unit of a package loaded
      // again, which will run long) is made at normal priority, as on a busy machine it would
      // otherwise never be.
      sched_param p{};
      std::unique_lock lock(out->mu);
      out->tid = static_cast<pid_t>(syscall(SYS_gettid));
      for (;;) {
        out->cv.wait(lock, [&] { return out->stopping || !out->queue.empty(); });
        if (out->stopping) break;
        const auto due = out->queue.front()->due;
        if (std::chrono::steady_clock::now() < due) {
          out->cv.wait_until(lock, due);
          continue;
        }
        pthread_setschedparam(pthread_self(),
                              out->queue.front()->preferred ? SCHED_OTHER : SCHED_IDLE, &p);
        out->making = true;
        Make(*out, lock, out->queue.front());
        out->making = false;
      }
    }).detach();
    base::OnAwaitBackground([] {
      Worker& w = TheWorker();
      std::unique_lock lock(w.mu);
      while (!w.stopping && !w.queue.empty()) Make(w, lock, w.queue.front());
      Hurry(w);
      w.cv.wait(lock, [&] { return w.active == 0; });
    });
    std::atexit(StopWorker);
    g_worker = out;
    return out;
  }();
  return *w;
}

// Stops the worker at exit, once: the queue cleared, the unit being made stopped at its next
// step and waited for.
void StopWorker() {
  Worker* w = g_worker.load();
  if (w == nullptr) return;
  std::unique_lock lock(w->mu);
  g_stopping = true;
  w->stopping = true;
  w->queue.clear();
  w->cv.notify_all();
  Hurry(*w);
  w->cv.wait(lock, [&] { return w->active == 0; });
}

// The worker must be stopped before the code generator's libraries go: their static objects are
// made when the worker loads the generator, after StopWorker was registered with atexit, so
// their destructors would run first, maybe while the worker still uses them. The main thread's
// thread-local objects go before any atexit function runs: this one, made on the main thread
// when the program starts, stops the worker when the main thread ends the process.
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
                                                          std::weak_ptr<const void> owner,
                                                          NativeMode mode) {
  auto s = std::make_shared<State>();
  s->owner = std::move(owner);
  for (FBType* p : pous) {
    if (p->body != nullptr && p->native == nullptr) s->bodies.push_back(p);
  }
  if (s->bodies.empty() || mode == NativeMode::kNever) {
    s->done = true;
  } else if (mode == NativeMode::kAtCompile) {
    RunJob(*s);
    if (!s->result) return base::Fail(s->result.error());
  } else {
    s->queued = true;
    s->due = std::chrono::steady_clock::now() + kWorkerDelay;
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
  s_->due = std::chrono::steady_clock::now();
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
      Make(w, lock, s_);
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
