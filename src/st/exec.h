// The executor: runs compiled function blocks once per scan under an instruction budget and
// turns a runtime fault anywhere in the call tree into the error of the instance call.
//
//   st::Exec ex = st::NewExec();            // CycleMS 20, Budget 1000000
//   st::Instance inst = st::NewInstance(fb);
//   if (auto s = inst.Call(ex); !s) ...      // "FB_x: file.st:12:5: runtime fault DIV0: ..."
//
// An Exec and the instances it runs belong to one thread at a time; Call is not re-entrant for
// one Exec. Compiled types are shared read-only. A Call allocates nothing in steady state.
#ifndef NORV_ST_EXEC_H_
#define NORV_ST_EXEC_H_

#include <array>
#include <cassert>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "st/pos.h"
#include "st/types.h"

namespace norv::st {

class Exec;

// The deepest FB nesting the layout accepts, and the executor's frame count: frame 0 is the
// instance, a call at depth d uses frame d + 1.
inline constexpr int kMaxNesting = 48;
inline constexpr int kFrames = 50;
static_assert(kMaxNesting < kFrames, "every nested FB call needs a frame");
// The most FUNCTION activations active at once in one Call; a deeper recursion ends the Call
// with a BUDGET fault instead of exhausting the native stack.
inline constexpr int kMaxFuncDepth = 1000;

// Where the code of one POU activation works. The class pointers are m's arrays advanced to the
// base b, so variable k of class I is I[k].
struct Frame {
  Mem* m = nullptr;
  Size b;
  Exec* ex = nullptr;
  int depth = 0;
  uint8_t* B = nullptr;
  int64_t* I = nullptr;
  double* F = nullptr;
  std::string* S = nullptr;

  // Points the frame at memory mem with base base.
  void bind(Mem* mem, Size base, Exec* e, int d) {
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

// Result codes of a statement.
inline constexpr int kGoOn = 0;
inline constexpr int kExit = 1;    // an EXIT ran: leave the innermost FOR
inline constexpr int kReturn = 2;  // a RETURN ran: leave the POU body

// A compiled statement: a node of the compiled unit beginning with its run function. Derived
// node structs carry their operands after it.
struct Stmt {
  int (*run)(const Stmt* self, Frame& f);
};

// A runtime fault. Codes: "DIV0", "SQRT", "INDEX", "BUDGET".
struct Fault {
  std::string Code;
  std::string Msg;
  st::Pos Pos;  // empty for BUDGET

  // "%s: runtime fault %s: %s" (position, code, message).
  std::string Error() const;
  std::string String() const { return Error(); }
};

// Raises f: unwinds every activation up to Call (or the compiler's constant folding), the only
// places that catch a Fault.
[[noreturn, gnu::cold]] void raiseFault(Fault f);

// Raises a fault whose message is format filled with args.
template <class... Args>
[[noreturn, gnu::cold]] void faultf(std::string_view code, const Pos& pos, std::string_view format,
                                    const Args&... args) {
  raiseFault(Fault{std::string(code), base::Sprintf(format, args...), pos});
}

// Raises the BUDGET fault of ex.
[[noreturn, gnu::cold]] void raiseBudget(const Exec& ex);

// The execution context shared by all instances of one simulation.
class Exec {
 public:
  int64_t CycleMS = 20;     // scan time the timers add per call
  int64_t Budget = 1000000;  // operations one Call may execute

  // Executor state used by compiled code:
  int64_t count = 0;  // operations since the current Call began
  std::array<Frame, kFrames> frames{};

  // The frame of a nested FB call from caller, for the instance at base (in caller's memory).
  Frame& enter(const Frame& caller, Size base) {
    assert(caller.depth + 1 < kFrames);
    Frame& f = frames[caller.depth + 1];
    f.bind(caller.m, base, this, caller.depth + 1);
    return f;
  }

  // Per-Exec scratch, reset at the start of every Call (a fault abandons what was in use).
  //
  // FUNCTION memories: a stack with one memory per active FUNCTION call. pushFunc takes the
  // next one, sized for fn (memories only grow, so cells beyond fn's Size are never looked at)
  // and reset to fn's initial image; past kMaxFuncDepth active calls it raises a BUDGET fault
  // "FUNCTION calls nested deeper than %d" at pos. popFunc releases the top one.
  Mem& pushFunc(const FBType& fn, const Pos& pos);
  void popFunc() {
    assert(func_top > 0);
    --func_top;
  }
  int funcDepth() const { return static_cast<int>(func_top); }
  // String temporaries (for STRING results that must outlive the memory that produced them):
  // pushString gives the next temporary (its capacity kept from earlier use); references stay
  // valid until released. stringMark / releaseStrings bracket a statement.
  std::string& pushString();
  size_t stringMark() const { return str_top; }
  void releaseStrings(size_t mark) {
    assert(mark <= str_top);
    str_top = mark;
  }
  // Resets the operation count and the scratch; done by Call.
  void reset() {
    count = 0;
    func_top = 0;
    str_top = 0;
  }

  std::vector<std::unique_ptr<Mem>> func_mems;
  size_t func_top = 0;
  std::deque<std::string> str_temps;  // a deque keeps references stable while it grows
  size_t str_top = 0;
};

// A new Exec with CycleMS 20, Budget 1000000 and an empty stack.
Exec NewExec();

// Runs a statement list in f: before each statement one operation is counted and the budget
// checked; stops at and returns the first non-zero statement result, else 0.
inline int execList(const Stmt* const* s, const Stmt* const* end, Frame& f) {
  Exec& ex = *f.ex;
  for (; s != end; ++s) {
    if (++ex.count > ex.Budget) [[unlikely]] {
      raiseBudget(ex);
    }
    if (int r = (*s)->run(*s, f)) return r;
  }
  return 0;
}
inline int execList(const std::vector<const Stmt*>& list, Frame& f) {
  return execList(list.data(), list.data() + list.size(), f);
}

// One function-block instance: its type and its memory (a copy of the type's initial image).
struct Instance {
  const FBType* Type = nullptr;
  st::Mem Mem;

  // Runs the body once with ex. A fault ends the call at once and comes back as the error
  // "%s: %w" (the type's Name, the fault's text), with the Fault retrievable by
  // error.As<st::Fault>(). Everything written before the fault stays.
  base::Status Call(Exec& ex);
};

// A new instance of t, its memory a copy of t's initial image.
Instance NewInstance(const FBType& t);

}  // namespace norv::st

#endif  // NORV_ST_EXEC_H_
