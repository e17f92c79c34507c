// The operations of the native back end (st/native.cc), compiled to LLVM bitcode at build time
// (never into the library): each function applies the interpreter's own operation code (the
// operand reads of st/node.h, the operators of st/ops.h, iec/arith.h, the loop rules of
// st/instr.h and the built-in blocks of st/builtin_call.h) to values, cells and records the
// generated code hands it. Records (operands, built-in calls) are constant copies in the
// generated module, so their fields fold to constants once these functions are inlined.
//
// Every function is named norv_n_<what>; names built from the operation lists follow them, so
// the generator (which expands the same lists) finds each by name.
#include <cstdint>

#include "st/builtin_call.h"
#include "st/frame.h"
#include "st/instr.h"
#include "st/node.h"
#include "st/ops.h"

#define NORV_N extern "C" __attribute__((always_inline, used))

using namespace norv;
using namespace norv::st;

namespace {

// A frame holding only the cell arrays: what an operand in a form other than Expr reads.
[[gnu::always_inline]] inline Frame Cells(uint8_t* B, int64_t* I, double* F) {
  Frame f;
  f.B = B;
  f.I = I;
  f.F = F;
  return f;
}

}  // namespace

// ---- the frame ----
NORV_N uint8_t* norv_n_B(Frame* f) { return f->B; }
NORV_N int64_t* norv_n_I(Frame* f) { return f->I; }
NORV_N double* norv_n_F(Frame* f) { return f->F; }
NORV_N int64_t norv_n_cycle(Frame* f) { return f->ex->cycle_ms; }
// The Call's count: adds by to it (the unchecked count when a body ends); reads and sets it
// (checked code keeps it in a register and hands it over around calls of other code).
NORV_N void norv_n_count(Frame* f, int64_t by) { f->ex->count += by; }
NORV_N int64_t norv_n_get_count(Frame* f) { return f->ex->count; }
NORV_N void norv_n_set_count(Frame* f, int64_t count) { f->ex->count = count; }
NORV_N int64_t norv_n_budget(Frame* f) { return f->ex->budget; }
// The BUDGET fault of checked code, its count (past the budget) set.
NORV_N void norv_n_over_budget(Frame* f) { RaiseBudget(f->ex->budget); }

// ---- cells ----
NORV_N bool norv_n_getb(uint8_t* B, int64_t k) {
  Frame f = Cells(B, nullptr, nullptr);
  return ReadCell<bool>(f, k);
}
NORV_N int64_t norv_n_geti(int64_t* I, int64_t k) {
  Frame f = Cells(nullptr, I, nullptr);
  return ReadCell<int64_t>(f, k);
}
NORV_N double norv_n_getf(double* F, int64_t k) {
  Frame f = Cells(nullptr, nullptr, F);
  return ReadCell<double>(f, k);
}
NORV_N void norv_n_setb(uint8_t* B, int64_t k, bool v) {
  Frame f = Cells(B, nullptr, nullptr);
  WriteCell<bool>(f, k, v);
}
NORV_N void norv_n_seti(int64_t* I, int64_t k, int64_t v) {
  Frame f = Cells(nullptr, I, nullptr);
  WriteCell<int64_t>(f, k, v);
}
NORV_N void norv_n_setf(double* F, int64_t k, double v) {
  Frame f = Cells(nullptr, nullptr, F);
  WriteCell<double>(f, k, v);
}

// ---- operands in the forms read without a node: norv_n_get_<class>_<form> ----
#define NORV_N_GET(F, C, V)                                                                \
  NORV_N V norv_n_get_##C##_##F(const Operand<V>* o, uint8_t* B, int64_t* I, double* Fl) { \
    Frame f = Cells(B, I, Fl);                                                             \
    return Get<Form::k##F>(*o, f, I);                                                      \
  }
#define NORV_N_GET_I(F, ...) NORV_N_GET(F, i, int64_t)
#define NORV_N_GET_B(F, ...) NORV_N_GET(F, b, bool)
#define NORV_N_GET_F(F, ...) NORV_N_GET(F, f, double)
NORV_N_GET_I(Const)
NORV_N_GET_I(Cell)
NORV_N_GET_I(OffInt)
NORV_N_GET_I(OffDint)
NORV_N_GET_I(ElemCell)
NORV_N_GET_I(ElemOffInt)
NORV_N_GET_I(ElemOffDint)
NORV_N_GET_B(Const)
NORV_N_GET_B(Cell)
NORV_N_GET_B(Lits)
NORV_N_GET_B(ElemCell)
NORV_N_GET_B(ElemOffInt)
NORV_N_GET_B(ElemOffDint)
NORV_N_GET_F(Const)
NORV_N_GET_F(Cell)
NORV_N_GET_F(ElemCell)
NORV_N_GET_F(ElemOffInt)
NORV_N_GET_F(ElemOffDint)
#undef NORV_N_GET_I
#undef NORV_N_GET_B
#undef NORV_N_GET_F
#undef NORV_N_GET

// The cell of element o at the index value v (checked), and of element o whose index is in
// form F (not Expr).
NORV_N int64_t norv_n_cellat_b(const Operand<bool>* o, int64_t v) { return CellAt(*o, v); }
NORV_N int64_t norv_n_cellat_i(const Operand<int64_t>* o, int64_t v) { return CellAt(*o, v); }
NORV_N int64_t norv_n_cellat_f(const Operand<double>* o, int64_t v) { return CellAt(*o, v); }
#define NORV_N_CELLOF(F, C, V)                                                        \
  NORV_N int64_t norv_n_cellof_##C##_##F(const Operand<V>* o, uint8_t* B, int64_t* I, \
                                         double* Fl) {                                \
    Frame f = Cells(B, I, Fl);                                                        \
    return CellOf<Form::k##F>(*o, f, I);                                              \
  }
#define NORV_N_CELLOF_ALL(F) \
  NORV_N_CELLOF(F, b, bool)  \
  NORV_N_CELLOF(F, i, int64_t) NORV_N_CELLOF(F, f, double)
NORV_N_CELLOF_ALL(ElemCell)
NORV_N_CELLOF_ALL(ElemOffInt)
NORV_N_CELLOF_ALL(ElemOffDint)
#undef NORV_N_CELLOF_ALL
#undef NORV_N_CELLOF
// The elements before the one index value v of term t selects (checked).
NORV_N int64_t norv_n_term(const IndexTerm* t, int64_t v) { return DynOff::Index(*t, v); }

// ---- operators ----
// norv_n_iop_<op>_<kind>: integer operator op computing in kind (ops::ArithKind's kinds).
#define NORV_N_IOP_K(O, K)                                                        \
  NORV_N int64_t norv_n_iop_##O##_##K(int64_t x, int64_t y, const NodePos* pos) { \
    return ops::DoI<ops::IOp::k##O, iec::Kind::K>(x, y, *pos);                    \
  }
#define NORV_N_IOP(O, T, ...) \
  NORV_N_IOP_K(O, INT)        \
  NORV_N_IOP_K(O, DINT)       \
  NORV_N_IOP_K(O, UDINT)      \
  NORV_N_IOP_K(O, ULINT)      \
  NORV_N_IOP_K(O, WORD)       \
  NORV_N_IOP_K(O, DWORD)      \
  NORV_N_IOP_K(O, TIME)
NORV_ST_IOPS(NORV_N_IOP)
#undef NORV_N_IOP
#undef NORV_N_IOP_K

// norv_n_fchk_<op> checks the right operand (before the left is read when ops::kRightFirst);
// norv_n_fop_<op>_<real> applies the operator.
#define NORV_N_FOP(O, T, ...)                                 \
  NORV_N void norv_n_fchk_##O(double y, const NodePos* pos) { \
    ops::CheckRightF<ops::FOp::k##O>(y, *pos);                \
  }                                                           \
  NORV_N double norv_n_fop_##O##_0(double x, double y) {      \
    return ops::ApplyF<ops::FOp::k##O, false>(x, y);          \
  }                                                           \
  NORV_N double norv_n_fop_##O##_1(double x, double y) {      \
    return ops::ApplyF<ops::FOp::k##O, true>(x, y);           \
  }
NORV_ST_FOPS(NORV_N_FOP)
#undef NORV_N_FOP

// Comparisons: integers signed (_i) and unsigned (_u), with a flip (instructions), floats,
// BOOL.
#define NORV_N_COP(C, T, ...)                                                                   \
  NORV_N bool norv_n_cmp_##C##_i(int64_t x, int64_t y) {                                        \
    return ops::CmpI<ops::COp::k##C, false>(x, y);                                              \
  }                                                                                             \
  NORV_N bool norv_n_cmp_##C##_u(int64_t x, int64_t y) {                                        \
    return ops::CmpI<ops::COp::k##C, !ops::IsEquality(ops::COp::k##C)>(x, y);                   \
  }                                                                                             \
  NORV_N bool norv_n_cmp_##C##_flip(int64_t x, int64_t y, int64_t flip) {                       \
    return ops::CmpFlip<ops::COp::k##C>(x, y, flip);                                            \
  }                                                                                             \
  NORV_N bool norv_n_cmp_##C##_f(double x, double y) { return ops::Cmp<ops::COp::k##C>(x, y); } \
  NORV_N bool norv_n_cmp_##C##_b(bool x, bool y) { return ops::Cmp<ops::COp::k##C>(x, y); }
NORV_ST_COPS(NORV_N_COP)
#undef NORV_N_COP

// BOOL logic (AND, OR, XOR) and negation.
NORV_N bool norv_n_logic_And(bool x, bool y) { return ops::Logic<ops::IOp::kAnd>(x, y); }
NORV_N bool norv_n_logic_Or(bool x, bool y) { return ops::Logic<ops::IOp::kOr>(x, y); }
NORV_N bool norv_n_logic_Xor(bool x, bool y) { return ops::Logic<ops::IOp::kXor>(x, y); }

// ---- numeric conversions and unary integer operators ----
// norv_n_wrap_<kind>, norv_n_ftoi_<kind>, norv_n_not_<kind> and norv_n_neg_<kind> for the
// integer kinds a conversion goes to;
// norv_n_itof_<from>_<real> from DINT or ULINT; norv_n_round_real.
#define NORV_N_CONV_K(K)                                                                \
  NORV_N int64_t norv_n_wrap_##K(int64_t v) { return ops::WrapI<iec::Kind::K>(v); }     \
  NORV_N int64_t norv_n_ftoi_##K(double v) { return ops::FloatToInt<iec::Kind::K>(v); } \
  NORV_N int64_t norv_n_not_##K(int64_t v) { return ops::NotI<iec::Kind::K>(v); }       \
  NORV_N int64_t norv_n_neg_##K(int64_t v) { return ops::NegI<iec::Kind::K>(v); }
NORV_N_CONV_K(INT)
NORV_N_CONV_K(DINT)
NORV_N_CONV_K(UDINT)
NORV_N_CONV_K(ULINT)
NORV_N_CONV_K(TIME)
NORV_N_CONV_K(WORD)
NORV_N_CONV_K(DWORD)
#undef NORV_N_CONV_K
NORV_N double norv_n_itof_DINT_0(int64_t v) { return ops::IntToFloat<iec::Kind::DINT, false>(v); }
NORV_N double norv_n_itof_DINT_1(int64_t v) { return ops::IntToFloat<iec::Kind::DINT, true>(v); }
NORV_N double norv_n_itof_ULINT_0(int64_t v) { return ops::IntToFloat<iec::Kind::ULINT, false>(v); }
NORV_N double norv_n_itof_ULINT_1(int64_t v) { return ops::IntToFloat<iec::Kind::ULINT, true>(v); }
NORV_N double norv_n_round_real(double v) { return ops::RoundReal(v); }

// ---- FOR loops ----
// The iterations of a loop, saturated to 64 bits (0 when it does not run).
NORV_N uint64_t norv_n_iters(int64_t c, int64_t limit, int64_t step) {
  const unsigned __int128 iters = LoopIterations(c, limit, step);
  return iters > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(iters);
}
NORV_N int64_t norv_n_add(int64_t a, int64_t b) { return iec::Add(a, b); }
// A loop with an empty body at once: its iterations added to the unchecked count *n (_0) or
// to the checked count *count (_1), and the control variable's last value.
NORV_N void norv_n_for_empty_0(int64_t c, int64_t limit, int64_t step, int kind, int64_t* I,
                               int64_t k, int64_t* n) {
  const unsigned __int128 iters = LoopIterations(c, limit, step);
  if (iters == 0) return;
  *n += static_cast<int64_t>(iters);
  I[k] = ForLast(c, iters, step, static_cast<iec::Kind>(kind));
}
NORV_N void norv_n_for_empty_1(int64_t c, int64_t limit, int64_t step, int kind, int64_t* I,
                               int64_t k, int64_t* count) {
  const unsigned __int128 iters = LoopIterations(c, limit, step);
  if (iters == 0) return;
  *count = CountLoop(*count, iters);
  I[k] = ForLast(c, iters, step, static_cast<iec::Kind>(kind));
}

// ---- built-in block calls: norv_n_bi_<block>_<run> ----
#define NORV_N_BI_RUN(R, run, cells, Name, Step)                                               \
  NORV_N void norv_n_bi_##Name##_##R(const StmtFn* s, uint8_t* B, int64_t* I, int64_t cycle) { \
    (cells)(static_cast<const BuiltinCall<Step>*>(s), B, I, cycle);                            \
  }
// norv_n_bi_<block>_step: the block's state machine on its cells, its inputs written there.
#define NORV_N_BI(Name, Step)                                                  \
  NORV_ST_BUILTIN_RUNS(NORV_N_BI_RUN, Step, Name, Step)                        \
  NORV_N void norv_n_bi_##Name##_step(uint8_t* B, int64_t* I, int64_t cycle) { \
    Step::Run(B, I, cycle);                                                    \
  }
NORV_ST_BUILTIN_STEPS(NORV_N_BI)
#undef NORV_N_BI
#undef NORV_N_BI_RUN
