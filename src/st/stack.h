// The native stack under compiled code. The interpreter evaluates an expression with one native
// frame per level, and every FUNCTION activation adds the frames of its call and its body, on
// both back ends. How deep that goes is bounded by the program's structure alone (the bounds
// of Engine::PushFunc, st/frame.h); this makes sure that the stack those bounds allow is there,
// whatever stack the thread was given. Before it starts, a FUNCTION call compares the stack
// left below it with what it may need (StackNeed of its function and of its arguments) and,
// when that is not there, runs on a private stack of the thread instead:
//
//   if (!HasStack(need)) [[unlikely]] return CallElsewhere(need, [&] { return Call(...); });
//
// A thread's own stack is read once (pthread_getattr_np). Private stacks are mapped when a
// thread first needs one (address space only, its pages made as they are used, below a guard
// page), kept for the thread's life, and chained: a call that runs low on a private stack moves
// to the next one. The switch costs a few system calls and happens only on deep recursion or
// small thread stacks; the common call pays one comparison.
#ifndef NORV_ST_STACK_H_
#define NORV_ST_STACK_H_

#include <cstdint>
#include <type_traits>

namespace norv::st {

// The most native stack one run of the dispatch loop (RunBody, st/instr.h) takes: its frame and
// the states of its FOR loops. Set by st/run.cc, whose own build decides it (the Debug build
// compiles that file without optimisation).
extern const uintptr_t kDispatchStackBytes;

// The native stack one FUNCTION activation whose highest expression is height levels high may
// use from the start of its call to its next FUNCTION call or its end, on either back end and
// on this build: the dispatch loop of an interpreted body, the frames of the call, the body's
// entry and one statement, and one frame per expression level.
uintptr_t StackNeed(int64_t height);

// The lowest address the running thread may take its stack down to: the bottom of the stack it
// runs on (its own or a private one) plus a reserve for what StackNeed does not count (raising
// a fault, the C++ runtime, the sanitizers' own calls). UINTPTR_MAX until the thread's own
// stack has been read, so that the first FUNCTION call of every thread reads it.
extern thread_local constinit uintptr_t tls_stack_floor;

// The address of the top of the running function's stack frame.
[[gnu::always_inline]] inline uintptr_t StackPointer() {
#if defined(__x86_64__)
  uintptr_t sp;
  asm("mov %%rsp, %0" : "=r"(sp));
  return sp;
#else
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
}

// Whether need bytes of stack are left below the caller.
[[gnu::always_inline]] inline bool HasStack(uintptr_t need) {
  return StackPointer() - need >= tls_stack_floor;
}

// Runs fn(arg) with need bytes of stack (at most StackNeed of the highest expression the
// parser accepts): on the thread's stack when it has them, else on a private stack. An
// exception that fn raises comes out of RunWithStack, raised again on the caller's stack.
// Throws std::bad_alloc when no private stack can be mapped.
void RunWithStack(uintptr_t need, void (*fn)(void*), void* arg);

// f() on a private stack, as RunWithStack runs fn; what f returns comes back. CallWithStack:
// f() with need bytes of stack, here when HasStack(need), else by CallElsewhere. (A call whose
// operands must not be spilled before the comparison, as FUNCTION calls', checks HasStack
// itself and calls CallElsewhere from a function of its own.)
template <class F>
[[gnu::noinline, gnu::cold]] auto CallElsewhere(uintptr_t need, F&& f) -> decltype(f()) {
  using Fn = std::remove_reference_t<F>;
  using R = decltype(f());
  if constexpr (std::is_void_v<R>) {
    RunWithStack(
        need, [](void* p) { (*static_cast<Fn*>(p))(); }, &f);
  } else {
    struct Job {
      Fn* f;
      R r{};
    } job{&f};
    RunWithStack(
        need,
        [](void* p) {
          auto* j = static_cast<Job*>(p);
          j->r = (*j->f)();
        },
        &job);
    return job.r;
  }
}
template <class F>
[[gnu::always_inline]] inline auto CallWithStack(uintptr_t need, F&& f) -> decltype(f()) {
  if (HasStack(need)) [[likely]]
    return f();
  return CallElsewhere(need, f);
}

}  // namespace norv::st

#endif  // NORV_ST_STACK_H_
