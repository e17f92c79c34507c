// The compiled form of a POU body: one array of instructions (st/opcodes.h) run by the one
// dispatch loop of st/run.cc, and the operands the instructions hold inline. Control flow (IF,
// ELSIF, CASE, FOR, EXIT, RETURN) is instructions that jump within the array; a statement the
// loop does not run itself is a Run instruction holding its node. The array ends with an End
// instruction, which is not a statement.
#ifndef NORV_ST_INSTR_H_
#define NORV_ST_INSTR_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "iec/arith.h"
#include "iec/kind.h"
#include "st/frame.h"
#include "st/node.h"
#include "st/opcodes.h"
#include "st/ops.h"

namespace norv::st {

// The operator classes of an Arith instruction (NORV_ST_ARITH).
enum class ArithClass : uint8_t {
#define NORV_ST_ARITH_ENUM(C, ...) k##C,
  NORV_ST_ARITH(NORV_ST_ARITH_ENUM)
#undef NORV_ST_ARITH_ENUM
};
constexpr ArithClass ArithClassOf(ops::IOp o) {
  switch (o) {
    case ops::IOp::kAdd:
      return ArithClass::kAdd;
    case ops::IOp::kSub:
      return ArithClass::kSub;
    case ops::IOp::kMul:
      return ArithClass::kMul;
    case ops::IOp::kAnd:
      return ArithClass::kAnd;
    case ops::IOp::kOr:
      return ArithClass::kOr;
    case ops::IOp::kXor:
      return ArithClass::kXor;
    default:
      return ArithClass::kOther;
  }
}

// The instructions (NORV_ST_INSTRS), named kWhat_A_B_C.
enum class Op : uint16_t {
#define NORV_ST_OP_ENUM(W, A, B, C, K) k##W##_##A##_##B##_##C,
  NORV_ST_INSTRS(NORV_ST_OP_ENUM)
#undef NORV_ST_OP_ENUM
};
#define NORV_ST_OP_COUNT(W, A, B, C, K) +1
inline constexpr int kOps = 0 NORV_ST_INSTRS(NORV_ST_OP_COUNT);
#undef NORV_ST_OP_COUNT

// What an instruction does, whatever its forms (NORV_ST_WHATS).
enum class What : uint8_t {
#define NORV_ST_WHAT_ENUM(W, ...) k##W,
  NORV_ST_WHATS(NORV_ST_WHAT_ENUM)
#undef NORV_ST_WHAT_ENUM
};

// What instruction o does.
inline constexpr What kWhatOf[] = {
#define NORV_ST_WHAT_OF(W, A, B, C, K) What::k##W,
    NORV_ST_INSTRS(NORV_ST_WHAT_OF)
#undef NORV_ST_WHAT_OF
};
constexpr What WhatOf(Op o) { return kWhatOf[static_cast<int>(o)]; }
// Whether an instruction of form w may go on at its `to` rather than at the next one. CASE
// goes on at `to` too, or at one of its arms'.
constexpr bool GoesTo(What w) {
  switch (w) {
    case What::kJump:
    case What::kExit:
    case What::kForInit:
    case What::kForNext:
    case What::kJumpBool:
    case What::kJumpCmp:
    case What::kExitIf:
      return true;
    default:
      return false;
  }
}

// The instruction of statement form w with operand forms a and b and operator c (an
// ArithClass, ops::COp or ops::FOp as the form's shape says, else 0). Every combination of
// the forms its list names exists.
Op OpOf(What w, Form a, Form b, uint8_t c);

struct Instr;

// A compiled POU body: the instructions s..end, *end being its End instruction, with the most
// operations one run of it can count (kUnbounded when that is not known while compiling: calls
// of user FBs and FUNCTIONs, loops whose bounds are read at run time) and the deepest nesting of
// its FOR loops (0 without loops).
inline constexpr int64_t kUnbounded = INT64_MAX / 4;
struct Code {
  const Instr* s = nullptr;
  const Instr* end = nullptr;
  int64_t bound = kUnbounded;
  int loops = 0;
  bool empty() const { return s == end; }
};
// a + b for two bounds, kUnbounded when either is or the sum passes it.
inline int64_t AddBound(int64_t a, int64_t b) {
  return a >= kUnbounded || b >= kUnbounded || a + b >= kUnbounded ? kUnbounded : a + b;
}

struct Instr;
// One arm of a CASE: the selector values lo..hi go on at `to` (delta as Instr's, for this
// arm's jump).
struct CaseArm {
  int64_t lo;
  int64_t hi;
  int32_t to;
  int64_t delta = 0;
  const Instr* go = nullptr;  // s + to (Link)
};

// One instruction (see NORV_ST_INSTRS for the fields each kind uses).
struct Instr {
  // The fields every instruction's handler reads come first (a handler touches few cache
  // lines); the operands last.
  //
  // The handler of op in each mode of the dispatch loop, unchecked and checked (Link fills them
  // in).
  const void* at[2] = {nullptr, nullptr};
  const StmtFn* node = nullptr;  // Run
  const Instr* go = nullptr;     // jumps: the instruction at `to` (Link)
  Op op = Op::kEnd_None_None_None;
  uint8_t cost = 1;  // the operations the instruction counts when it runs: 0 for End and Jump,
                     // for JumpBool and JumpCmp those of the test (1 for an IF, 0 for an ELSIF),
                     // else 1 (a statement)
  ops::IOp iop = ops::IOp::kAdd;     // Arith: the operator
  iec::Kind kind = iec::Kind::DINT;  // Arith: the kind the operator computes in; ForInit,
                                     // ForEmpty: the control variable's kind
  bool real = false;                 // ArithF: the operator computes in REAL
  iec::WrapCut cut;                  // Arith: CutOf(kind)
  int32_t to = 0;                    // jumps: where to go on, an index into the body
  int32_t depth = 0;                 // Exit, ExitIf, For*: the loop's nesting depth
  int64_t k = 0;     // Set, SetBool, Arith: the target cell; For*: the control variable's cell
  int64_t flip = 0;  // ExitIf, JumpCmp: INT64_MIN for an unsigned order (x ^ flip orders signed)
  int64_t step = 0;  // For*: the step
  // Filled in by Link, for the unchecked count (st/run.cc): phi is the cost of the instructions
  // before this one in the array; delta (jumps) what taking the jump adds to the count.
  int64_t phi = 0;
  int64_t delta = 0;
  int64_t bound = 0;  // ForInit: the most operations one iteration of the body counts
  NodePos pos;
  std::span<const CaseArm> arms;  // Case
  Operand<int64_t> a;
  Operand<int64_t> b;
  Operand<bool> t;
  Operand<double> x;
  Operand<double> y;
};

// Fills in the handler addresses, phi and delta of every instruction of the body [s, end]
// (End included).
void Link(Instr* s, Instr* end);

// How many times a FOR loop from c to limit by step (not 0) runs its body when nothing stops
// it: the values c, c + step, ... up to limit that do not pass the range of int64.
inline unsigned __int128 LoopIterations(int64_t c, int64_t limit, int64_t step) {
  if (step > 0 && c <= limit) {
    return static_cast<unsigned __int128>(static_cast<uint64_t>(limit) - static_cast<uint64_t>(c)) /
               static_cast<uint64_t>(step) +
           1;
  }
  if (step < 0 && c >= limit) {
    return static_cast<unsigned __int128>(static_cast<uint64_t>(c) - static_cast<uint64_t>(limit)) /
               (0u - static_cast<uint64_t>(step)) +
           1;
  }
  return 0;
}

// A checked count after iters more operations at once: saturates well below the top, so later
// counts cannot overflow.
inline int64_t CountLoop(int64_t count, unsigned __int128 iters) {
  constexpr int64_t kCap = INT64_MAX / 2;
  const uint64_t room = count < kCap ? static_cast<uint64_t>(kCap - count) : 0;
  return iters > room ? kCap : count + static_cast<int64_t>(iters);
}

// The control variable's last value (of kind k) after iters > 0 iterations from c by step.
inline int64_t ForLast(int64_t c, unsigned __int128 iters, int64_t step, iec::Kind k) {
  const uint64_t last =
      static_cast<uint64_t>(c) + static_cast<uint64_t>(iters - 1) * static_cast<uint64_t>(step);
  return iec::Wrap(k, static_cast<int64_t>(last));
}

// The most operations a FOR loop statement counts: itself, then per iteration (n of them) its
// body (at most body each) and one.
inline int64_t LoopBound(unsigned __int128 n, int64_t body) {
  if (body >= kUnbounded) return kUnbounded;
  unsigned __int128 total = 1 + n * static_cast<unsigned __int128>(body + 1);
  return total >= static_cast<unsigned __int128>(kUnbounded) ? kUnbounded
                                                             : static_cast<int64_t>(total);
}

// Runs body c in f (the dispatch loop, st/run.cc). Before each statement one operation is
// counted, and each FOR iteration counts one more when it ends, without a check of its own.
// Whether the budget is checked is decided once when the body starts: not when its bound fits
// into what is left of the budget, since no check could fail; the count is then kept in a
// register and added to the Exec's when the body ends or faults. A checked body counts in the
// Exec and checks before every statement, and decides again for each FOR loop when it starts,
// from its iteration count. Checks of nodes run inside an unchecked stretch see a count that
// lags behind, which cannot matter while no check can fail.
void RunBody(const Code& c, Frame& f);
// Runs the body of fb in f, checked, from its instruction at with the Exec's count as it is
// before at counts, up to the fault that must come: native code hands over a stretch of
// straight statements that will pass the budget, so that the ones before the fault take effect
// and the fault comes where the interpreter's does. Returning would be a fault of this program:
// it aborts.
[[noreturn]] void RunToFault(Frame* f, const Instr* at, const FBType* fb);

}  // namespace norv::st

#endif  // NORV_ST_INSTR_H_
