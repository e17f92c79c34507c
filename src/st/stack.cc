#include "st/stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <new>
#include <vector>

#include "base/sanitizers.h"
#include "st/ast.h"

// The sanitizers' fiber interface (sanitizer/common_interface_defs.h, sanitizer/tsan_interface.h,
// which not every toolchain installs), told of every switch of stacks.
extern "C" {
#if defined(NORV_ASAN)
void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, size_t size);
void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old,
                                     size_t* size_old);
void __asan_unpoison_memory_region(const volatile void* addr, size_t size);
#endif
#if defined(NORV_TSAN)
void* __tsan_get_current_fiber(void);
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
#endif
}

namespace norv::st {

thread_local constinit uintptr_t tls_stack_floor = UINTPTR_MAX;

namespace {

// AddressSanitizer pads every local, and unoptimised code keeps every temporary in its frame.
#if defined(NORV_ASAN)
constexpr bool kPadded = true;
#else
constexpr bool kPadded = false;
#endif
#if defined(__OPTIMIZE__)
constexpr uintptr_t kFrameScale = kPadded ? 8 : 1;
#else
constexpr uintptr_t kFrameScale = kPadded ? 16 : 4;
#endif

// An activation's frames besides the dispatch loop, and one expression level: measured on an
// optimised build at about 0.3 KiB and 32 bytes; taken with room to spare (the engine's tests
// check what an activation takes against StackNeed on every build).
constexpr uintptr_t kStackPerCall = uintptr_t{4} << 10;
constexpr uintptr_t kStackPerLevel = 128;

// What each stack keeps free below everything StackNeed counts.
constexpr uintptr_t kStackReserve = (uintptr_t{64} << 10) * (kPadded ? 4 : 1);

// The usable size of one private stack: 64 MiB, and at least what one activation may need
// (StackNeed of the highest expression the parser accepts) several times over, so that a
// recursion within the bounds of Engine::PushFunc seldom moves on to another one. (An optimised
// build takes some 6 MiB for the deepest such recursion, an unoptimised one with the sanitizers
// some 200 MiB.)
size_t PrivateStackBytes() {
  static const size_t bytes = [] {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t least = 4 * (StackNeed(kMaxTreeDepth) + kStackReserve);
    const size_t want = std::max(size_t{64} << 20, least);
    return (want + page - 1) / page * page;
  }();
  return bytes;
}

// The floor of the running thread's own stack (its lowest address plus the reserve). When the
// bounds cannot be read, the stack below the caller is taken to be as small as the reserve,
// so that every deeper call runs on a private stack.
uintptr_t OwnFloor() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* lo = nullptr;
    size_t size = 0;
    const int got = pthread_attr_getstack(&attr, &lo, &size);
    pthread_attr_destroy(&attr);
    if (got == 0 && lo != nullptr) return reinterpret_cast<uintptr_t>(lo) + kStackReserve;
  }
  return StackPointer() - kStackReserve;
}

// One private stack: its usable bytes [lo, lo + size), a guard page below.
struct Stack {
  char* lo = nullptr;
  size_t size = 0;
};

// The private stacks of one thread, in the order they are entered.
struct Stacks {
  std::vector<Stack> all;
  size_t used = 0;  // entered and not yet left

  ~Stacks() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (const Stack& s : all) {
#if defined(NORV_ASAN)
      // The frames left on it (a run ends by a switch, not a return) keep their poison, which
      // would fall on whatever is mapped there next.
      __asan_unpoison_memory_region(s.lo, s.size);
#endif
      munmap(s.lo - page, s.size + page);
    }
  }
  // The next private stack, mapped when it is first needed.
  const Stack& Next() {
    if (used == all.size()) {
      const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
      const size_t size = PrivateStackBytes();
      void* p = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      if (mprotect(p, page, PROT_NONE) != 0) {
        munmap(p, size + page);
        throw std::bad_alloc();
      }
      all.push_back(Stack{static_cast<char*>(p) + page, size});
    }
    return all[used];
  }
};
thread_local Stacks tls_stacks;

// One run on a private stack: what to run, where to come back to, and what came out.
struct Switch {
  void (*fn)(void*);
  void* arg;
  ucontext_t back;
  ucontext_t there;
  std::exception_ptr error;
#if defined(NORV_ASAN)
  void* fake_stack = nullptr;  // the caller's, kept by AddressSanitizer while away
  const void* back_lo = nullptr;
  size_t back_size = 0;
#endif
#if defined(NORV_TSAN)
  void* back_fiber = nullptr;
  void* fiber = nullptr;
#endif
};
// The run being started; read by Entry at once.
thread_local Switch* tls_switch = nullptr;

// The start of every run on a private stack. Nothing is left on that stack when it switches
// back: an exception is caught here and raised again on the caller's stack.
void Entry() {
  Switch* s = tls_switch;
#if defined(NORV_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, &s->back_lo, &s->back_size);
#endif
  try {
    s->fn(s->arg);
  } catch (...) {
    s->error = std::current_exception();
  }
#if defined(NORV_ASAN)
  // Leaving for good: this stack's fake frames go.
  __sanitizer_start_switch_fiber(nullptr, s->back_lo, s->back_size);
#endif
#if defined(NORV_TSAN)
  __tsan_switch_to_fiber(s->back_fiber, 0);
#endif
  setcontext(&s->back);
}

}  // namespace

uintptr_t StackNeed(int64_t height) {
  return kDispatchStackBytes +
         (kStackPerCall + static_cast<uintptr_t>(height) * kStackPerLevel) * kFrameScale;
}

void RunWithStack(uintptr_t need, void (*fn)(void*), void* arg) {
  if (tls_stack_floor == UINTPTR_MAX) {
    tls_stack_floor = OwnFloor();
    if (HasStack(need)) {
      fn(arg);
      return;
    }
  }
  Stacks& stacks = tls_stacks;
  const Stack stack = stacks.Next();
  Switch s{fn, arg, {}, {}, nullptr};
  if (getcontext(&s.there) != 0) throw std::bad_alloc();
  s.there.uc_stack.ss_sp = stack.lo;
  s.there.uc_stack.ss_size = stack.size;
  s.there.uc_link = nullptr;
  makecontext(&s.there, Entry, 0);
  const uintptr_t floor = tls_stack_floor;
  tls_stack_floor = reinterpret_cast<uintptr_t>(stack.lo) + kStackReserve;
  ++stacks.used;
  tls_switch = &s;
#if defined(NORV_TSAN)
  s.back_fiber = __tsan_get_current_fiber();
  s.fiber = __tsan_create_fiber(0);
  __tsan_switch_to_fiber(s.fiber, 0);
#endif
#if defined(NORV_ASAN)
  __sanitizer_start_switch_fiber(&s.fake_stack, stack.lo, stack.size);
#endif
  swapcontext(&s.back, &s.there);
#if defined(NORV_ASAN)
  __sanitizer_finish_switch_fiber(s.fake_stack, nullptr, nullptr);
#endif
#if defined(NORV_TSAN)
  __tsan_destroy_fiber(s.fiber);
#endif
  --stacks.used;
  tls_stack_floor = floor;
  if (s.error) std::rethrow_exception(s.error);
}

}  // namespace norv::st
