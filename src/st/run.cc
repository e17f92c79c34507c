// The dispatch loop: runs a statement list (st/instr.h), or the body of a FOR loop iteration by
// iteration, as threaded code. Every handler has its statement form, operand forms and
// operator fixed and jumps straight to the next instruction's handler. Built with
// -fno-crossjumping -fno-gcse, so that the handlers keep their own indirect jumps.
#include <cstdint>

#include "st/instr.h"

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
  return Both<A, B>(in, I, f,
                    [&](int64_t x, int64_t y) { return ops::Cmp<C>(x ^ in.flip, y ^ in.flip); });
}

// Runs the list at code in f; Looping: as the body of *loop, once per value of its control.
// Checked: the budget is checked before every statement, else the count is kept in a register
// and added on the way out. Called with a null code, only stores the handler table in *labels.
template <bool Checked, bool Looping>
int Run(const Instr* code, Frame& f, const Loop* loop, const void* const** labels) {
  // clang-format off
#define NORV_ST_LABEL(W, A, B, C) &&L_##W##_##A##_##B##_##C,
  static const void* const kLabels[] = {NORV_ST_INSTRS(NORV_ST_LABEL)};
#undef NORV_ST_LABEL
  // clang-format on
  static_assert(sizeof(kLabels) / sizeof(kLabels[0]) == kOps);
  if (code == nullptr) {
    *labels = kLabels;
    return kGoOn;
  }
  Engine& ex = *f.ex;
  int64_t* const I = f.I;
  const Instr* p = code;
  int r = kGoOn;
  // Looping: the control's value, the iterations after the current one, and the operations one
  // iteration counts (its statements and one).
  int64_t c = 0;
  uint64_t left = 0;
  int64_t per = 0;
  if constexpr (Looping) {
    c = loop->from;
    left = loop->iterations - 1;
    I[loop->k] = c;
    per = loop->per;
  }
  // The operations counted by the finished iterations (unchecked loops).
  auto done = [&]() -> int64_t {
    if constexpr (Looping) {
      return static_cast<int64_t>(loop->iterations - 1 - left) * per;
    } else {
      return 0;
    }
  };
  // Counts the statement about to run (checked runs only).
#define NORV_ST_TICK                           \
  do {                                         \
    if constexpr (Checked) {                   \
      if (++ex.count > ex.budget) [[unlikely]] \
        RaiseBudget(ex.budget);                \
    }                                          \
  } while (0)
#define NORV_ST_NEXT                                     \
  do {                                                   \
    ++p;                                                 \
    goto * p->at[(Looping ? 2 : 0) + (Checked ? 1 : 0)]; \
  } while (0)
  // The handler bodies by statement form.
#define NORV_ST_DO_End(A, B, C) goto end;
#define NORV_ST_DO_Run(A, B, C) \
  NORV_ST_TICK;                 \
  r = p->node->run(p->node, f); \
  if (r != kGoOn) [[unlikely]]  \
    goto stopped;               \
  NORV_ST_NEXT;
#define NORV_ST_DO_Set(A, B, C)          \
  NORV_ST_TICK;                          \
  I[p->k] = Get<Form::k##A>(p->a, f, I); \
  NORV_ST_NEXT;
#define NORV_ST_DO_SetElem(A, B, C)                  \
  NORV_ST_TICK;                                      \
  {                                                  \
    int64_t v = Get<Form::k##B>(p->b, f, I);         \
    I[CellOf<ElemForm(Form::k##A)>(p->a, f, I)] = v; \
  }                                                  \
  NORV_ST_NEXT;
#define NORV_ST_DO_Arith(A, B, C)                                                         \
  NORV_ST_TICK;                                                                           \
  I[p->k] = Both<Form::k##A, Form::k##B>(                                                 \
      *p, I, f, [&](int64_t x, int64_t y) { return Arith<ArithClass::k##C>(*p, x, y); }); \
  NORV_ST_NEXT;
#define NORV_ST_DO_ExitIf(A, B, C)                                                \
  NORV_ST_TICK;                                                                   \
  if (Compare<Form::k##A, Form::k##B, ops::COp::k##C>(*p, I, f)) goto exit_taken; \
  NORV_ST_NEXT;
#define NORV_ST_DO_IfCmp(A, B, C)                                                                \
  NORV_ST_TICK;                                                                                  \
  r = ExecList(Compare<Form::k##A, Form::k##B, ops::COp::k##C>(*p, I, f) ? p->then : p->els, f); \
  if (r != kGoOn) [[unlikely]]                                                                   \
    goto stopped;                                                                                \
  NORV_ST_NEXT;
#define NORV_ST_HANDLER(W, A, B, C) L_##W##_##A##_##B##_##C : NORV_ST_DO_##W(A, B, C)
  try {
    goto * p->at[(Looping ? 2 : 0) + (Checked ? 1 : 0)];
    NORV_ST_INSTRS(NORV_ST_HANDLER)
  end:
    if constexpr (!Looping) {
      if constexpr (!Checked) ex.count += p - code;
      return kGoOn;
    } else {
      // The next iteration; each counts one operation on top of its statements.
      if constexpr (Checked) ++ex.count;
      if (left == 0) {
        if constexpr (!Checked) ex.count += static_cast<int64_t>(loop->iterations) * per;
        return kGoOn;
      }
      --left;
      c = iec::Add(c, loop->step);
      I[loop->k] = c;
      p = code;
      goto * p->at[(Looping ? 2 : 0) + (Checked ? 1 : 0)];
    }
  stopped:
    if constexpr (!Checked) ex.count += done() + (p - code) + 1;
    return Looping && r == kExit ? kGoOn : r;
  exit_taken:
    // The IF and its EXIT.
    if constexpr (Checked) {
      if (++ex.count > ex.budget) [[unlikely]]
        RaiseBudget(ex.budget);
    } else {
      ex.count += done() + (p - code) + 2;
    }
    return Looping ? kGoOn : kExit;
  } catch (...) {
    if constexpr (!Checked) ex.count += done() + (p - code) + 1;
    throw;
  }
#undef NORV_ST_HANDLER
#undef NORV_ST_DO_End
#undef NORV_ST_DO_Run
#undef NORV_ST_DO_Set
#undef NORV_ST_DO_SetElem
#undef NORV_ST_DO_Arith
#undef NORV_ST_DO_ExitIf
#undef NORV_ST_DO_IfCmp
#undef NORV_ST_NEXT
#undef NORV_ST_TICK
}

// The handler tables of the four loops, by mode (Checked, Looping).
const void* const* Labels(bool checked, bool looping) {
  static const void* const* const kTables[4] = {
      [] {
        const void* const* t = nullptr;
        Frame none;
        Run<false, false>(nullptr, none, nullptr, &t);
        return t;
      }(),
      [] {
        const void* const* t = nullptr;
        Frame none;
        Run<true, false>(nullptr, none, nullptr, &t);
        return t;
      }(),
      [] {
        const void* const* t = nullptr;
        Frame none;
        Run<false, true>(nullptr, none, nullptr, &t);
        return t;
      }(),
      [] {
        const void* const* t = nullptr;
        Frame none;
        Run<true, true>(nullptr, none, nullptr, &t);
        return t;
      }(),
  };
  return kTables[(looping ? 2 : 0) + (checked ? 1 : 0)];
}

}  // namespace

void Link(Instr* s, Instr* end) {
  for (Instr* p = s; p <= end; ++p) {
    for (int mode = 0; mode < 4; ++mode) {
      p->at[mode] = Labels((mode & 1) != 0, (mode & 2) != 0)[static_cast<int>(p->op)];
    }
  }
}

int RunList(const Instr* s, Frame& f) { return Run<false, false>(s, f, nullptr, nullptr); }
int RunListChecked(const Instr* s, Frame& f) { return Run<true, false>(s, f, nullptr, nullptr); }

int ExecLoop(const Code& body, Frame& f, const Loop& l, bool checked) {
  return checked ? Run<true, true>(body.s, f, &l, nullptr)
                 : Run<false, true>(body.s, f, &l, nullptr);
}

}  // namespace norv::st
