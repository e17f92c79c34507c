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
// multiply-add), so it computes the same on every machine. The generator runs in a child
// process (st/native_gen.h), so that its failure, however it fails, costs only the code: the
// unit keeps the interpreter. A unit's code is shared read-only by every instance and thread
// and freed with the unit; its pages are never writable and executable at once.
#ifndef NORV_ST_NATIVE_H_
#define NORV_ST_NATIVE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "st/types.h"

namespace norv::st {

// When units get native code (the environment variable NORV_ST_EXEC, read once per process):
//   kBackground  unset: each unit's code is made on a worker thread after Compile returns, and
//                the interpreter runs its bodies until it is ready (both compute the same, so
//                the switch is invisible); start-up and package import do not wait for it
//   kAtCompile   "native": Compile makes the code before it returns and fails when it cannot
//                (tests and benchmarks)
//   kNever       "interp": the interpreter runs everything, for the whole process
enum class NativeMode { kBackground, kAtCompile, kNever };
NativeMode NativeModeOf();
// For tests: the mode of the units compiled from now on in place of the environment's, or
// the environment's again (nullopt).
void SetNativeMode(std::optional<NativeMode> mode);
inline bool NativeEnabled() { return NativeModeOf() != NativeMode::kNever; }
// For tests: fn (or nothing, null) is called on the thread that makes a queued job, once it has
// taken the job and before it makes the code.
void SetNativeBeginHook(void (*fn)());

// What the making of native code may take. A body larger than max_body_ops operations (its
// instructions and CASE labels), or than its unit has left of max_unit_ops, or whose code
// would hold more than max_body_ir LLVM instructions, keeps the interpreter; the code
// generator runs in a process of its own, which is killed when it allocates more than
// memory_bytes, or spends more than cpu_seconds of CPU time or wall_seconds on one unit. A unit
// whose generator fails so keeps the interpreter, as do units when the generator cannot be
// loaded; one line says so (SetNativeLog), once per text.
struct NativeLimits {
  int64_t max_body_ops;
  int64_t max_unit_ops;
  int64_t max_body_ir;
  int64_t memory_bytes;
  double cpu_seconds;
  double wall_seconds;
};
NativeLimits DefaultNativeLimits();
// For tests: the limits of the jobs made from now on, or the defaults again (nullopt). With a
// unit's name, they hold for that unit alone and the others keep the defaults; a generator's
// process making it then has its memory_bytes and max_body_ir.
void SetNativeLimits(std::optional<NativeLimits> limits, std::string unit = "");
// For tests: the path of the code generator module in place of the build's, or the build's again.
void SetNativeModule(std::optional<std::string> path);
// For tests: fn (or nothing, null) runs in the generator's process before it loads the module
// (made = 0) and after it has sent each unit's code (made = the units sent so far).
void SetNativeChildHook(void (*fn)(size_t made));
// Where the lines about native code go (the server's log, say); null, the default, writes
// "norv: <line>" to standard error.
void SetNativeLog(void (*fn)(std::string_view line));

// The making of one unit's native code, owned by the unit: Start queues it (or, kAtCompile,
// runs it), and once made each body's FBType::nativeBody is set. Destroying it cancels a job
// not yet begun and frees the code; a job under way holds its owner, so it is destroyed only
// once that job has ended. Exit never waits for a job: the generator's process is killed.
class NativeJob {
 public:
  NativeJob(const NativeJob&) = delete;
  NativeJob& operator=(const NativeJob&) = delete;
  ~NativeJob();

  // A job for the bodies of pous (built-ins and POUs without a body are skipped) of the unit
  // named unit, begun on the worker thread, or here in mode kAtCompile; then an error when the
  // generator failed (a body that the limits leave to the interpreter is no error).
  // owner is what keeps the bodies alive (their unit), and owns the job: the worker holds it
  // while it makes the code, so dropping the owner never waits for the code generator (the
  // owner then goes when the code is made, on the worker thread); a job whose owner has
  // already gone is never begun.
  static base::Result<std::unique_ptr<NativeJob>> Start(std::span<FBType* const> pous,
                                                        std::string_view unit,
                                                        std::weak_ptr<const void> owner,
                                                        NativeMode mode);
  // Waits until the job has ended; its error when the code could not be made.
  base::Status Wait() const;
  // The unit is wanted again (another catalog took it): a job not yet begun is made before
  // the others and without waiting its delay, and the worker makes it at normal priority.
  void Prefer() const;

  struct State;

 private:
  explicit NativeJob(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The CPU time this process and its generators spent making native code so far, in
// nanoseconds.
int64_t NativeCompileNanos();

}  // namespace norv::st

#endif  // NORV_ST_NATIVE_H_
