// What the engine (st/native.cc) and its code generator module (st/native_llvm.cc,
// libnorv_st_llvm.so) hand each other. The module runs only in a child process that the engine
// forks for the purpose: it reads the units' bodies in the child's copy of the engine's memory,
// which holds them at the same addresses, and links their code for a range of addresses the
// engine has reserved beforehand; the engine copies each unit's code into that range of its own
// memory and runs it there. So nothing the generator does (a crash, a hang, running out of
// memory) reaches the engine's process.
#ifndef NORV_ST_NATIVE_GEN_H_
#define NORV_ST_NATIVE_GEN_H_

#include <cstddef>
#include <cstdint>

#include "st/types.h"

namespace norv::st::gen {

// The bodies of one unit to make (POUs with a body).
struct UnitJob {
  FBType* const* bodies;
  size_t n;
};

// A job for the module: the units, and the addresses their code is linked for.
struct Request {
  const UnitJob* units;
  size_t n;
  uintptr_t region;    // page-aligned start of the reserved range
  size_t region_size;  // its size in bytes
  // The most LLVM instructions one body's code may hold before optimisation; a larger body is
  // not made (it stays interpreted).
  int64_t max_body_ir;
};

// One range of a unit's code and what it holds, as PROT_READ, PROT_WRITE and PROT_EXEC bits.
struct Segment {
  uintptr_t addr;
  size_t size;
  int prot;
};

// What the module made of one unit.
struct UnitResult {
  size_t unit;        // index into Request::units
  const char* error;  // why the unit has no code at all; null otherwise
  // The unit's pages [lo, hi) inside the region, with the contents the module linked there
  // (hi - lo bytes at lo, in the child), and the ranges of them in use; lo = hi = 0 when none
  // of its bodies has code.
  uintptr_t lo, hi;
  const Segment* segs;
  size_t nsegs;
  const uintptr_t* eh_frames;  // the starts of its unwind tables (.eh_frame sections)
  size_t n_eh_frames;
  // Per body: the addresses of its entry (FBType::nativeBody) and of its leaf entry
  // (FBType::nativeLeaf), 0 when it has none; why it has no code, null when it has.
  const uintptr_t* entries;
  const uintptr_t* leaves;
  const char* const* skipped;
};

// The module's entry point, norv_st_native_make_units: calls done(ctx, nullptr) once it is
// ready to make code, then makes the units of req one after the other, calling done(ctx,
// result) for each as soon as its code is linked. Returns 0, or a nonzero value when it could
// not start (then done was never called and *error says why). A unit for which done never came
// was the one being made when the process ended.
using MakeUnitsFn = int (*)(const Request* req, void (*done)(void* ctx, const UnitResult* r),
                            void* ctx, const char** error);

}  // namespace norv::st::gen

#endif  // NORV_ST_NATIVE_GEN_H_
