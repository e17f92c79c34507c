// The native back end: compiles the instruction arrays of a unit's bodies (st/instr.h) to x86-64
// code with LLVM's ORC JIT. Each instruction becomes a call of the interpreter's own operation
// code for its forms and operator (st/native_ops.cc, compiled to LLVM bitcode at build time and
// inlined), with the instruction's operands as constants and the body's jumps as branches; the
// expression nodes of the kinds NORV_ST_NODE_KINDS names are inlined the same way, built-in block
// calls at a static place run inline on their cells, and every other node or statement is called
// where it is, as the interpreter calls it. Values, faults (code, position, memory) and counts
// are those of the interpreter, bit for bit:
//   - a body whose bound is known runs its unchecked code while the bound fits into what is left
//     of the budget, counting as the interpreter's unchecked mode (phi and delta, exact at the
//     end and at a fault); when it does not fit, the interpreter runs the body (checked);
//   - a body whose bound is unknown runs its checked code, counting and checking before every
//     statement as the interpreter's checked mode does.
// Code is generated for the generic x86-64 target (no host-specific features, no fused
// multiply-add), so it computes the same on every machine. A unit's code is shared read-only
// by every instance and thread and freed with the unit; its pages are never writable and
// executable at once.
#ifndef NORV_ST_NATIVE_H_
#define NORV_ST_NATIVE_H_

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "st/types.h"

namespace norv::st {

// The code of one unit's bodies; freed when destroyed.
class NativeCode {
 public:
  virtual ~NativeCode() = default;
};

// Whether units get native code: not when the environment variable NORV_ST_EXEC is "interp"
// (read once per process), which selects the interpreter for the whole process.
bool NativeEnabled();

// Compiles the bodies of pous (built-ins and POUs without a body are skipped) and sets each
// one's nativeBody and nativeChecked. The result owns the code; null when there was nothing to
// compile. An error when LLVM could not compile the code (nothing is set then).
base::Result<std::unique_ptr<NativeCode>> CompileNative(std::span<FBType* const> pous);

// Runs native body fn in f: on a fault the operations the unchecked code counted up to it are
// added to the Call's count, as the interpreter does, and the fault goes on.
void RunNative(NativeBodyFn fn, Frame& f);

}  // namespace norv::st

#endif  // NORV_ST_NATIVE_H_
