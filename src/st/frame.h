// The engine's private half of the executor: the frame compiled code works in, the compiled
// statement node, faults raised from compiled code, and the per-Call state of an Exec
// (Engine); compiled bodies and their runner are in st/instr.h. Only the engine (src/st) includes
// this header; callers of Instance::Call need st/exec.h alone.
#ifndef NORV_ST_FRAME_H_
#define NORV_ST_FRAME_H_

#include <array>
#include <cassert>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "st/exec.h"
#include "st/pos.h"
#include "st/types.h"

namespace norv::st {

struct Engine;

// The deepest FB nesting the layout accepts, and the executor's frame count: frame 0 is the
// instance, a call at depth d uses frame d + 1.
inline constexpr int kMaxNesting = 48;
inline constexpr int kFrames = 50;
static_assert(kMaxNesting < kFrames, "every nested FB call needs a frame");
// Bounds on FUNCTION recursion, decided by the program's structure alone, so that both back
// ends stop a recursion at the same call whatever their native frames and the thread's stack
// (st/stack.h provides the native stack these bounds allow). kMaxFuncDepth: the most FUNCTION
// activations active at once in one Call. kMaxFuncNesting: the most expression levels the
// active calls hold open, each call counting its nesting (the expression nodes above it in its
// statement) plus one; the interpreter evaluates an expression with one native frame per
// level, and a call deep inside a long chain of operators would otherwise let 1000 levels
// take hundreds of megabytes. Calls nested up to 99 levels deep reach the depth bound first.
// Past either bound a call ends the Call with a BUDGET fault.
inline constexpr int kMaxFuncDepth = 1000;
inline constexpr int64_t kMaxFuncNesting = 100000;

// Where the code of one POU activation works. The class pointers are m's arrays advanced to the
// base b, so variable k of class I is I[k]. ex is null while the compiler folds constants.
struct Frame {
  Mem* m = nullptr;
  Size b;
  Engine* ex = nullptr;
  int depth = 0;
  uint8_t* B = nullptr;
  int64_t* I = nullptr;
  double* F = nullptr;
  std::string* S = nullptr;

  // Points the frame at memory mem with base base.
  void Bind(Mem* mem, Size base, Engine* e, int d) {
    assert(base.B <= static_cast<int64_t>(mem->B.size()) &&
           base.I <= static_cast<int64_t>(mem->I.size()) &&
           base.F <= static_cast<int64_t>(mem->F.size()) &&
           base.S <= static_cast<int64_t>(mem->S.size()));
    m = mem;
    b = base;
    ex = e;
    depth = d;
    B = mem->B.data() + base.B;
    I = mem->I.data() + base.I;
    F = mem->F.data() + base.F;
    S = mem->S.data() + base.S;
  }
};

// A compiled statement run through its node (st/instr.h's Run instruction): a node of the
// compiled unit beginning with its run function. Derived node structs carry their operands
// after it. Control flow is never a node: EXIT, RETURN and the branches are instructions.
struct StmtFn {
  void (*run)(const StmtFn* self, Frame& f);
};

// Raises f: unwinds every activation up to Call (or the compiler's constant folding), the only
// places that catch a Fault.
[[noreturn, gnu::cold]] void RaiseFault(Fault f);

// Raises a fault whose message is format filled with args.
template <class... Args>
[[noreturn, gnu::cold]] void Faultf(std::string_view code, const Pos& pos, std::string_view format,
                                    const Args&... args) {
  RaiseFault(Fault{std::string(code), base::Sprintf(format, args...), pos});
}

// Raises the BUDGET fault of a Call whose budget is budget.
[[noreturn, gnu::cold]] void RaiseBudget(int64_t budget);

// Work proportional to data counts against the budget too: copying or resetting a value of
// `work` cells (WorkCells, st/types.h) costs one operation per kCellsPerOp cells beyond the first
// kCellsPerOp, rounded up, on top of the statement that does it. Values of up to kCellsPerOp
// cells therefore cost nothing extra.
inline constexpr int64_t kCellsPerOp = 4096;
constexpr int64_t DataOps(int64_t work) {
  return work <= kCellsPerOp ? 0 : (work - kCellsPerOp + kCellsPerOp - 1) / kCellsPerOp;
}
// The most memory (MemBytes) the FUNCTION memories active at once in one Call may take; a call
// beyond it ends the Call with a BUDGET fault "FUNCTION memories need more than %d bytes".
inline constexpr int64_t kMaxFuncBytes = int64_t{64} << 20;
// The FUNCTION memory an Exec keeps for later Calls; a Call that leaves it holding more returns
// the rest.
inline constexpr int64_t kKeptFuncBytes = int64_t{1} << 20;

// The state of an Exec that compiled code uses: the operation count of the current Call, the
// frames of nested FB calls and the scratch. Reset copies the Exec's settings at the start of
// every Call, so they hold for the whole Call.
struct Engine {
  int64_t cycle_ms = 20;  // Exec::CycleMS of the current Call
  int64_t budget = 0;     // Exec::Budget of the current Call
  int64_t count = 0;      // operations since the current Call began
  bool interp = false;    // Exec::Interp of the current Call

  // Counts ops operations of data work (DataOps) and raises the BUDGET fault when the count
  // passes the budget.
  void Charge(int64_t ops) {
    count += ops;
    if (count > budget) [[unlikely]]
      RaiseBudget(budget);
  }
  std::array<Frame, kFrames> frames{};

  // The frame of a nested FB call from caller, for the instance at base (in caller's memory).
  Frame& Enter(const Frame& caller, Size base) {
    assert(caller.depth + 1 < kFrames);
    Frame& f = frames[caller.depth + 1];
    f.Bind(caller.m, base, this, caller.depth + 1);
    return f;
  }
  // The same for the instance at rel relative to the caller's base: the class pointers are the
  // caller's advanced by rel, so the memory's arrays are not looked up again.
  Frame& EnterRel(const Frame& caller, const Size& rel) {
    assert(caller.depth + 1 < kFrames);
    Frame& f = frames[caller.depth + 1];
    f.m = caller.m;
    f.b = caller.b + rel;
    f.ex = this;
    f.depth = caller.depth + 1;
    f.B = caller.B + rel.B;
    f.I = caller.I + rel.I;
    f.F = caller.F + rel.F;
    f.S = caller.S + rel.S;
    return f;
  }

  // Scratch, reset at the start of every Call (a fault abandons what was in use).
  //
  // FUNCTION memories: a stack with one memory per active FUNCTION call. PushFunc takes the
  // next one for a call of fn nested nest levels deep (1 plus the expression nodes above the
  // call in its statement), sized for fn (cells beyond fn's Size are never looked at) and
  // reset to fn's initial image, and charges the reset (DataOps of fn's WorkCells). It raises
  // a BUDGET fault at pos past kMaxFuncDepth active calls ("FUNCTION calls nested deeper than
  // %d"), past kMaxFuncNesting levels held by the active calls ("FUNCTION calls and the
  // expressions around them nested deeper than %d levels") and past kMaxFuncBytes of active
  // memories ("FUNCTION memories need more than %d bytes"), checked in that order. A memory
  // much larger than the function needs is made anew, so the memories held stay near the
  // active ones. PopFunc releases the top one, taken for a call nested nest levels deep.
  Mem& PushFunc(const FBType& fn, const Pos& pos, int32_t nest);
  void PopFunc(int32_t nest) {
    assert(func_top > 0 && nest <= func_nesting);
    --func_top;
    func_active -= func_cost[func_top];
    func_nesting -= nest;
  }
  int FuncDepth() const { return static_cast<int>(func_top); }
  // String temporaries (for STRING results that must outlive the memory that produced them):
  // PushString gives the next temporary (its capacity kept from earlier use); references stay
  // valid until released. StringMark / ReleaseStrings bracket a statement.
  std::string& PushString();
  size_t StringMark() const { return str_top; }
  void ReleaseStrings(size_t mark) {
    assert(mark <= str_top);
    str_top = mark;
  }
  // Takes ex's settings, resets the operation count and the scratch; done by Call.
  void Reset(const Exec& ex) {
    cycle_ms = ex.CycleMS;
    budget = ex.Budget;
    interp = ex.Interp;
    count = 0;
    func_top = 0;
    func_active = 0;
    func_nesting = 0;
    str_top = 0;
  }
  // Returns FUNCTION memory beyond kKeptFuncBytes; done by Call when it ends.
  void TrimFuncs();

  std::vector<std::unique_ptr<Mem>> func_mems;
  std::vector<int64_t> func_cost;  // per memory: MemBytes of the function that uses it
  size_t func_top = 0;
  int64_t func_active = 0;   // the func_cost of the active calls
  int64_t func_nesting = 0;  // the nesting of the active calls
  int64_t func_held = 0;     // the cells of all memories, as MemBytes without string contents
  std::deque<std::string> str_temps;  // a deque keeps references stable while it grows
  size_t str_top = 0;
};

// The engine state of ex.
inline Engine& EngineOf(Exec& ex) { return *ex.engine_; }

}  // namespace norv::st

#endif  // NORV_ST_FRAME_H_
