// The dispatch loop: runs a POU body (st/instr.h) as threaded code. Every handler has its
// statement form, operand forms, operator and budget mode fixed and jumps straight to the next
// instruction's handler. Each instruction has two handlers, one per mode: unchecked (0), which
// only counts, and checked (1), which also compares the count with the budget before every
// statement. Built with -fno-crossjumping -fno-gcse, so that the handlers keep their own
// indirect jumps.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/sanitizers.h"
#include "st/instr.h"
#include "st/stack.h"

namespace norv::st {

namespace {

// x C y of an Arith instruction: the ring operators cut by the kind's shift pair, the bit
// operators as they are (their operands are in range), the rest exactly as the operator node.
template <ArithClass C>
[[gnu::always_inline]] inline int64_t Arith(const Instr& in, int64_t x, int64_t y) {
  if constexpr (C == ArithClass::kAdd) {
    return iec::Cut(in.cut, iec::Add(x, y));
  } else if constexpr (C == ArithClass::kSub) {
    return iec::Cut(in.cut, iec::Sub(x, y));
  } else if constexpr (C == ArithClass::kMul) {
    return iec::Cut(in.cut, iec::Mul(x, y));
  } else if constexpr (C == ArithClass::kAnd) {
    return x & y;
  } else if constexpr (C == ArithClass::kOr) {
    return x | y;
  } else if constexpr (C == ArithClass::kXor) {
    return x ^ y;
  } else {
    return ops::WithIOpKind(in.iop, in.kind, [&](auto op, auto kind) {
      return ops::DoI<decltype(op)::value, decltype(kind)::value>(x, y, in.pos);
    });
  }
}

// The operands of an instruction in order, left first.
template <Form A, Form B, class Fn>
[[gnu::always_inline]] inline auto Both(const Instr& in, int64_t* I, Frame& f, Fn&& fn) {
  int64_t x = Get<A>(in.a, f, I);
  int64_t y = Get<B>(in.b, f, I);
  return fn(x, y);
}

template <Form A, Form B, ops::COp C>
[[gnu::always_inline]] inline bool Compare(const Instr& in, int64_t* I, Frame& f) {
  return Both<A, B>(in, I, f, [&](int64_t x, int64_t y) { return ops::CmpFlip<C>(x, y, in.flip); });
}

// A FOR loop that encloses the running one: its control value, the iterations left after its
// current one, and the mode it was started in.
struct LoopState {
  int64_t c;
  uint64_t left;
  int mode;
};

// Runs body code in f. Called with a null code, only stores the handler table in *labels: the
// unchecked handlers of every instruction in list order, then the checked ones.
//
// Counting. Checked, the Exec's count is kept exact: each statement adds its cost and checks.
// Unchecked, nothing is counted statement by statement: the operations counted since the
// unchecked stretch began are n + p->phi for the instruction p about to run, where phi is the
// cost of the instructions before p in array order (Link); a jump taken adds its delta to n,
// the difference between the path taken and the instructions skipped or gone back over.
void Run(const Code* code, Frame& f, const void* const** labels) {
  // clang-format off
#define NORV_ST_LABEL_0(W, A, B, C, K) &&L0_##W##_##A##_##B##_##C,
#define NORV_ST_LABEL_1(W, A, B, C, K) &&L1_##W##_##A##_##B##_##C,
  static const void* const kLabels[] = {NORV_ST_INSTRS(NORV_ST_LABEL_0)
                                        NORV_ST_INSTRS(NORV_ST_LABEL_1)};
#undef NORV_ST_LABEL_0
#undef NORV_ST_LABEL_1
  // clang-format on
  static_assert(sizeof(kLabels) / sizeof(kLabels[0]) == 2 * kOps);
  if (code == nullptr) {
    *labels = kLabels;
    return;
  }
  Engine& ex = *f.ex;
  int64_t* const I = f.I;
  const Instr* const s = code->s;
  const Instr* p = s;
  int mode = 0;   // 1 checked; read only when a fault passes
  int64_t n = 0;  // unchecked: see above
  // The innermost running loop's control value and the iterations left after its current one;
  // loops[d] holds the mode loop d was started in and, while a deeper loop runs, its own state.
  int64_t c = 0;
  uint64_t left = 0;
  LoopState* loops = code->loops > 0 ? static_cast<LoopState*>(__builtin_alloca(
                                           sizeof(LoopState) * static_cast<size_t>(code->loops)))
                                     : nullptr;
  // Checked: counts the statement about to run (by operations) and raises the BUDGET fault
  // past the budget.
#define NORV_ST_TICK(M, by)                  \
  do {                                       \
    if constexpr ((M) == 1) {                \
      ex.count += (by);                      \
      if (ex.count > ex.budget) [[unlikely]] \
        RaiseBudget(ex.budget);              \
    }                                        \
  } while (0)
  // Unchecked: a jump taken (delta as Link computed it).
#define NORV_ST_TAKEN(M, delta) \
  do {                          \
    if constexpr ((M) == 0) {   \
      n += (delta);             \
    }                           \
  } while (0)
#define NORV_ST_GO(M) goto * p->at[M]
#define NORV_ST_NEXT(M) \
  do {                  \
    ++p;                \
    NORV_ST_GO(M);      \
  } while (0)
  // Leaves the loop at p->depth for the instruction at `target` (its jump counted): the
  // enclosing loop's state back in the registers, and the mode the loop was started in; an
  // unchecked stretch that ends adds its count to the Exec's.
#define NORV_ST_LEAVE(M, target) \
  do {                           \
    const int d = p->depth;      \
    const int m = loops[d].mode; \
    if (d > 0) {                 \
      c = loops[d - 1].c;        \
      left = loops[d - 1].left;  \
    }                            \
    p = (target);                \
    if ((M) == 0 && m == 1) {    \
      ex.count += n + p->phi;    \
      n = 0;                     \
      mode = 1;                  \
    }                            \
    goto * p->at[m];             \
  } while (0)
  // The handler bodies by statement form; M is the mode.
#define NORV_ST_DO_End(M, A, B, C) \
  if constexpr ((M) == 0) {        \
    ex.count += n + p->phi;        \
  }                                \
  return;
#define NORV_ST_DO_Return(M, A, B, C) \
  NORV_ST_TICK(M, 1);                 \
  if constexpr ((M) == 0) {           \
    ex.count += n + p->phi + 1;       \
  }                                   \
  return;
#define NORV_ST_DO_Run(M, A, B, C) \
  NORV_ST_TICK(M, p->cost);        \
  p->node->run(p->node, f);        \
  NORV_ST_NEXT(M);
#define NORV_ST_DO_Jump(M, A, B, C) \
  NORV_ST_TAKEN(M, p->delta);       \
  p = p->go;                        \
  NORV_ST_GO(M);
#define NORV_ST_DO_Exit(M, A, B, C) \
  NORV_ST_TICK(M, 1);               \
  NORV_ST_TAKEN(M, p->delta);       \
  NORV_ST_LEAVE(M, p->go);
#define NORV_ST_DO_ForInit(M, A, B, C)                                                        \
  NORV_ST_TICK(M, 1);                                                                         \
  {                                                                                           \
    const int64_t from = Get<Form::kExpr>(p->a, f, I);                                        \
    const int64_t limit = Get<Form::kExpr>(p->b, f, I);                                       \
    const unsigned __int128 iters = LoopIterations(from, limit, p->step);                     \
    if (iters == 0) {                                                                         \
      NORV_ST_TAKEN(M, p->delta);                                                             \
      p = p->go;                                                                              \
      NORV_ST_GO(M);                                                                          \
    }                                                                                         \
    const int d = p->depth;                                                                   \
    if (d > 0) {                                                                              \
      loops[d - 1].c = c;                                                                     \
      loops[d - 1].left = left;                                                               \
    }                                                                                         \
    loops[d].mode = M;                                                                        \
    c = from;                                                                                 \
    left = (iters > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(iters)) - 1;              \
    I[p->k] = c;                                                                              \
    if constexpr ((M) == 1) {                                                                 \
      /* When every iteration the loop can make fits into the budget left, no check inside */ \
      /* can fail: the loop runs unchecked. */                                                \
      const int64_t room = ex.budget - ex.count;                                              \
      if (p->bound < kUnbounded && room > 0 &&                                                \
          iters <= static_cast<unsigned __int128>(room / (p->bound + 1))) {                   \
        ++p;                                                                                  \
        n = -p->phi;                                                                          \
        mode = 0;                                                                             \
        NORV_ST_GO(0);                                                                        \
      }                                                                                       \
    }                                                                                         \
  }                                                                                           \
  NORV_ST_NEXT(M);
#define NORV_ST_DO_ForEmpty(M, A, B, C)                                                      \
  NORV_ST_TICK(M, 1);                                                                        \
  {                                                                                          \
    /* Nothing inside can stop the loop, so its effect is computed at once: the iteration */ \
    /* count (each iteration counts one operation) and the last value written. */            \
    const int64_t from = Get<Form::kExpr>(p->a, f, I);                                       \
    const int64_t limit = Get<Form::kExpr>(p->b, f, I);                                      \
    const unsigned __int128 iters = LoopIterations(from, limit, p->step);                    \
    if (iters > 0) {                                                                         \
      if constexpr ((M) == 0) {                                                              \
        /* Unchecked, the loop fits into the budget. */                                      \
        n += static_cast<int64_t>(iters);                                                    \
      } else {                                                                               \
        ex.count = CountLoop(ex.count, iters);                                               \
      }                                                                                      \
      I[p->k] = ForLast(from, iters, p->step, p->kind);                                      \
    }                                                                                        \
  }                                                                                          \
  NORV_ST_NEXT(M);
#define NORV_ST_DO_ForNext(M, A, B, C)    \
  if constexpr ((M) == 1) {               \
    /* The iteration's own operation. */  \
    ++ex.count;                           \
  }                                       \
  if (left == 0) NORV_ST_LEAVE(M, p + 1); \
  --left;                                 \
  c = iec::Add(c, p->step);               \
  I[p->k] = c;                            \
  NORV_ST_TAKEN(M, p->delta);             \
  p = p->go;                              \
  NORV_ST_GO(M);
#define NORV_ST_DO_Case(M, A, B, C)                \
  NORV_ST_TICK(M, 1);                              \
  {                                                \
    const int64_t v = Get<Form::k##A>(p->a, f, I); \
    const Instr* to = p->go;                       \
    int64_t delta = p->delta;                      \
    for (const CaseArm& arm : p->arms) {           \
      if (arm.lo <= v && v <= arm.hi) {            \
        to = arm.go;                               \
        delta = arm.delta;                         \
        break;                                     \
      }                                            \
    }                                              \
    NORV_ST_TAKEN(M, delta);                       \
    (void)delta;                                   \
    p = to;                                        \
  }                                                \
  NORV_ST_GO(M);
#define NORV_ST_DO_SetBool(M, A, B, C)                   \
  NORV_ST_TICK(M, p->cost);                              \
  WriteCell<bool>(f, p->k, Get<Form::k##A>(p->t, f, I)); \
  NORV_ST_NEXT(M);
  // IF and ELSIF tests: unless cond holds, go on at p->go.
#define NORV_ST_UNLESS(M, cond) \
  NORV_ST_TICK(M, p->cost);     \
  if (cond) {                   \
    NORV_ST_NEXT(M);            \
  }                             \
  NORV_ST_TAKEN(M, p->delta);   \
  p = p->go;                    \
  NORV_ST_GO(M);
#define NORV_ST_DO_JumpBool(M, A, B, C) NORV_ST_UNLESS(M, (Get<Form::k##A>(p->t, f, I)))
#define NORV_ST_DO_Set(M, A, B, C)       \
  NORV_ST_TICK(M, p->cost);              \
  I[p->k] = Get<Form::k##A>(p->a, f, I); \
  NORV_ST_NEXT(M);
#define NORV_ST_DO_SetElem(M, A, B, C)               \
  NORV_ST_TICK(M, p->cost);                          \
  {                                                  \
    int64_t v = Get<Form::k##B>(p->b, f, I);         \
    I[CellOf<ElemForm(Form::k##A)>(p->a, f, I)] = v; \
  }                                                  \
  NORV_ST_NEXT(M);
#define NORV_ST_DO_Arith(M, A, B, C)                                                      \
  NORV_ST_TICK(M, p->cost);                                                               \
  I[p->k] = Both<Form::k##A, Form::k##B>(                                                 \
      *p, I, f, [&](int64_t x, int64_t y) { return Arith<ArithClass::k##C>(*p, x, y); }); \
  NORV_ST_NEXT(M);
#define NORV_ST_DO_ExitIf(M, A, B, C)                              \
  NORV_ST_TICK(M, 1);                                              \
  if (Compare<Form::k##A, Form::k##B, ops::COp::k##C>(*p, I, f)) { \
    /* The EXIT counts too. */                                     \
    NORV_ST_TICK(M, 1);                                            \
    NORV_ST_TAKEN(M, p->delta);                                    \
    NORV_ST_LEAVE(M, p->go);                                       \
  }                                                                \
  NORV_ST_NEXT(M);
#define NORV_ST_DO_JumpCmp(M, A, B, C) \
  NORV_ST_UNLESS(M, (Compare<Form::k##A, Form::k##B, ops::COp::k##C>(*p, I, f)))
#define NORV_ST_DO_SetFloat(M, A, B, C)    \
  NORV_ST_TICK(M, p->cost);                \
  f.F[p->k] = Get<Form::k##A>(p->x, f, I); \
  NORV_ST_NEXT(M);
#define NORV_ST_DO_ArithF(M, A, B, C)                                                          \
  NORV_ST_TICK(M, p->cost);                                                                    \
  f.F[p->k] = p->real ? ops::EvalF<ops::FOp::k##C, true, Held<Form::k##A>, Held<Form::k##B>>(  \
                            p->x, p->y, f, p->pos)                                             \
                      : ops::EvalF<ops::FOp::k##C, false, Held<Form::k##A>, Held<Form::k##B>>( \
                            p->x, p->y, f, p->pos);                                            \
  NORV_ST_NEXT(M);
#define NORV_ST_HANDLER_0(W, A, B, C, K) L0_##W##_##A##_##B##_##C : NORV_ST_DO_##W(0, A, B, C)
#define NORV_ST_HANDLER_1(W, A, B, C, K) L1_##W##_##A##_##B##_##C : NORV_ST_DO_##W(1, A, B, C)
  try {
    // The mode is decided once for the whole body.
    if (ex.count + code->bound <= ex.budget) [[likely]] {
      NORV_ST_GO(0);
    }
    mode = 1;
    NORV_ST_GO(1);
    NORV_ST_INSTRS(NORV_ST_HANDLER_0)
    NORV_ST_INSTRS(NORV_ST_HANDLER_1)
  } catch (...) {
    // The statement that faulted counts.
    if (mode == 0) ex.count += n + p->phi + p->cost;
    throw;
  }
#undef NORV_ST_HANDLER_0
#undef NORV_ST_HANDLER_1
#undef NORV_ST_DO_End
#undef NORV_ST_DO_Return
#undef NORV_ST_DO_Run
#undef NORV_ST_DO_Jump
#undef NORV_ST_DO_Exit
#undef NORV_ST_DO_ForInit
#undef NORV_ST_DO_ForEmpty
#undef NORV_ST_DO_ForNext
#undef NORV_ST_DO_Case
#undef NORV_ST_DO_SetBool
#undef NORV_ST_DO_JumpBool
#undef NORV_ST_DO_Set
#undef NORV_ST_DO_SetElem
#undef NORV_ST_DO_Arith
#undef NORV_ST_DO_ExitIf
#undef NORV_ST_DO_JumpCmp
#undef NORV_ST_DO_SetFloat
#undef NORV_ST_DO_ArithF
#undef NORV_ST_LEAVE
#undef NORV_ST_UNLESS
#undef NORV_ST_NEXT
#undef NORV_ST_GO
#undef NORV_ST_TAKEN
#undef NORV_ST_TICK
}

// The handler table: kOps unchecked handlers, then kOps checked ones.
const void* const* Labels() {
  static const void* const* const kTable = [] {
    const void* const* t = nullptr;
    Frame none;
    Run(nullptr, none, &t);
    return t;
  }();
  return kTable;
}

}  // namespace

void Link(Instr* s, Instr* end) {
  const void* const* labels = Labels();
  int64_t phi = 0;
  for (Instr* p = s; p <= end; ++p) {
    for (int mode = 0; mode < 2; ++mode) {
      p->at[mode] = labels[mode * kOps + static_cast<int>(p->op)];
    }
    const What w = WhatOf(p->op);
    if (w == What::kEnd || w == What::kJump) p->cost = 0;
    p->phi = phi;
    phi += p->cost;
  }
  // A jump from p taken to t counts p's cost (an ExitIf's EXIT one more) and skips or goes back
  // over the instructions between them.
  auto delta = [&](const Instr* p, int32_t to) {
    const int64_t taken = p->cost + (WhatOf(p->op) == What::kExitIf ? 1 : 0);
    return p->phi + taken - s[to].phi;
  };
  for (Instr* p = s; p <= end; ++p) {
    const What w = WhatOf(p->op);
    if (!GoesTo(w) && w != What::kCase) continue;
    p->delta = delta(p, p->to);
    p->go = s + p->to;
    for (const CaseArm& arm : p->arms) {
      auto& a = const_cast<CaseArm&>(arm);
      a.delta = delta(p, a.to);
      a.go = s + a.to;
    }
  }
}

void RunBody(const Code& c, Frame& f) { Run(&c, f, nullptr); }

void RunToFault(Frame* f, const Instr* at, const FBType* fb) {
  const Code c{at, fb->bodyEnd, kUnbounded, fb->bodyLoops};
  Run(&c, *f, nullptr);
  std::fprintf(stderr, "norv: %s: native code handed over statements that did not fault\n",
               fb->Name.c_str());
  std::abort();
}

// Run's frame: 2.8 KiB optimised, 40 KiB optimised and padded by AddressSanitizer, 140 to 170
// KiB unoptimised (the Debug build); the loop states of 64 nested FOR loops take 1.5 KiB more.
#if !defined(__OPTIMIZE__)
extern const uintptr_t kDispatchStackBytes = uintptr_t{256} << 10;
#elif defined(NORV_ASAN)
extern const uintptr_t kDispatchStackBytes = uintptr_t{64} << 10;
#else
extern const uintptr_t kDispatchStackBytes = uintptr_t{8} << 10;
#endif

}  // namespace norv::st
