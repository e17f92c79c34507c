// The compiled form of a statement list: an array of instructions (st/opcodes.h) run by the one
// dispatch loop of st/run.cc, and the operands the instructions hold inline. An instruction
// is either one of the integer statement forms the loop runs itself (its operand forms and
// operator fixed by its Op) or Run, a statement of any other kind run through its node. A list
// ends with an End instruction, which is not a statement.
#ifndef NORV_ST_INSTR_H_
#define NORV_ST_INSTR_H_

#include <cstddef>
#include <cstdint>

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
#define NORV_ST_OP_ENUM(W, A, B, C) k##W##_##A##_##B##_##C,
  NORV_ST_INSTRS(NORV_ST_OP_ENUM)
#undef NORV_ST_OP_ENUM
};
#define NORV_ST_OP_COUNT(W, A, B, C) +1
inline constexpr int kOps = 0 NORV_ST_INSTRS(NORV_ST_OP_COUNT);
#undef NORV_ST_OP_COUNT

// What an instruction does, whatever its forms.
enum class What : uint8_t { kEnd, kRun, kSet, kSetElem, kArith, kExitIf, kIfCmp };

// The instruction of statement form w with operand forms a and b and operator c (an
// ArithClass for kArith, an ops::COp for kExitIf and kIfCmp, else 0). Every combination of
// the forms its list names exists.
Op OpOf(What w, Form a, Form b, uint8_t c);

struct Instr;

// A compiled statement list: the instructions s..end, *end being its End instruction, with the
// most operations one run of it can count, itself and everything nested included; kUnbounded
// when that is not known while compiling (calls of user FBs and FUNCTIONs, loops whose bounds
// are read at run time).
inline constexpr int64_t kUnbounded = INT64_MAX / 4;
struct Code {
  const Instr* s = nullptr;
  const Instr* end = nullptr;
  int64_t bound = kUnbounded;
  bool empty() const { return s == end; }
  int64_t size() const;
};
// a + b for two bounds, kUnbounded when either is or the sum passes it.
inline int64_t AddBound(int64_t a, int64_t b) {
  return a >= kUnbounded || b >= kUnbounded || a + b >= kUnbounded ? kUnbounded : a + b;
}

// One instruction (see NORV_ST_INSTRS for the fields each kind uses).
struct Instr {
  // The handler of op in each mode of the dispatch loop, 2 * looping + checked (Link fills
  // them in).
  const void* at[4] = {nullptr, nullptr, nullptr, nullptr};
  Op op = Op::kEnd_None_None_None;
  ops::IOp iop = ops::IOp::kAdd;     // Arith: the operator
  iec::Kind kind = iec::Kind::DINT;  // Arith: the kind the operator computes in
  iec::WrapCut cut;                  // Arith: CutOf(kind)
  int64_t flip = 0;  // ExitIf, IfCmp: INT64_MIN for an unsigned order (x ^ flip orders signed)
  int64_t k = 0;     // Set, Arith: the target cell
  Operand<int64_t> a;
  Operand<int64_t> b;
  NodePos pos;
  const StmtFn* node = nullptr;  // Run
  Code then;                     // IfCmp
  Code els;                      // IfCmp
};

inline int64_t Code::size() const { return end - s; }

// Fills in the handler addresses of every instruction of [s, end] (End included).
void Link(Instr* s, Instr* end);

// The dispatch loop's entry points (st/run.cc): run the list at s in f, counting one operation
// before each statement; RunListChecked checks the budget before each, RunList adds the count
// once when the list ends, returns or faults. Both return the first non-zero statement result
// (kExit, kReturn), else kGoOn.
int RunList(const Instr* s, Frame& f);
int RunListChecked(const Instr* s, Frame& f);

// Runs list c in f: unchecked when the whole list (its bound) fits into what is left of the
// budget, else checked statement by statement. The headroom is decided once per list; checks
// nested inside an unchecked list see a count that lags behind, which cannot matter while no
// check can fail.
inline int ExecList(const Code& c, Frame& f) {
  if (c.empty()) return kGoOn;
  const Engine& ex = *f.ex;
  if (ex.count + c.bound <= ex.budget) [[likely]]
    return RunList(c.s, f);
  return RunListChecked(c.s, f);
}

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

// A FOR loop about to run: the control cell k takes the values from, from + step, ...,
// `iterations` of them (LoopIterations, at least 1, saturated at UINT64_MAX). The values lie
// between the loop's start and limit, which are values of the control variable's kind, so they
// need no cut to it.
struct Loop {
  int64_t from;
  int64_t step;
  uint64_t iterations;
  int64_t k;
  int64_t per;  // the operations one iteration counts: the body's statements and one
};
// Runs body once per value of loop l, counting one operation per iteration on top of its
// statements, until the values are done or an EXIT leaves; returns kReturn for a RETURN, else
// kGoOn. Checked: check the budget statement by statement (the loop might reach it).
int ExecLoop(const Code& body, Frame& f, const Loop& l, bool checked);

}  // namespace norv::st

#endif  // NORV_ST_INSTR_H_
