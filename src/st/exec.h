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

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "st/pos.h"
#include "st/types.h"

namespace norv::st {

struct Engine;  // st/frame.h

// A runtime fault. Codes: "DIV0", "SQRT", "INDEX", "BUDGET".
struct Fault {
  std::string Code;
  std::string Msg;
  st::Pos Pos;  // empty for BUDGET

  // "%s: runtime fault %s: %s" (position, code, message).
  std::string Error() const;
  std::string String() const { return Error(); }
};

// The execution context shared by all instances of one simulation: the settings of a Call and
// the engine's state (frames, FUNCTION memories, string temporaries), kept from Call to Call so
// that a warm Call allocates nothing.
class Exec {
 public:
  int64_t CycleMS = 20;      // scan time the timers add per call
  int64_t Budget = 1000000;  // operations one Call may execute
  // Runs every body with the interpreter, the reference back end, even where its unit has
  // native code (st/native.h); both compute the same, bit for bit.
  bool Interp = false;

  Exec();
  ~Exec();
  Exec(Exec&&) noexcept;
  Exec& operator=(Exec&&) noexcept;

  // The operations the current or the last Call counted.
  int64_t Count() const;

 private:
  friend Engine& EngineOf(Exec& ex);
  std::unique_ptr<Engine> engine_;
};

// A new Exec with CycleMS 20, Budget 1000000 and an empty stack.
Exec NewExec();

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
