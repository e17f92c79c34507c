// Test support: one Call on both back ends, the native code (st/native.h) and the interpreter,
// compared cell by cell.
#ifndef NORV_ST_BACKENDS_TESTING_H_
#define NORV_ST_BACKENDS_TESTING_H_

#include <cstring>
#include <string>

#include "base/error.h"
#include "base/format.h"
#include "st/exec.h"
#include "st/types.h"
#include "st/unit.h"

namespace norv::st {

// How two memories after one Call differ: the first cell that does (floats bit for bit), or
// "".
inline std::string MemDiff(const Mem& a, const Mem& b) {
  if (a.Len() != b.Len()) return "memory sizes differ";
  for (size_t k = 0; k < a.B.size(); ++k) {
    if (a.B[k] != b.B[k])
      return base::Sprintf("B[%d]: %d, interpreter %d", k, int{a.B[k]}, int{b.B[k]});
  }
  for (size_t k = 0; k < a.I.size(); ++k) {
    if (a.I[k] != b.I[k]) return base::Sprintf("I[%d]: %d, interpreter %d", k, a.I[k], b.I[k]);
  }
  for (size_t k = 0; k < a.F.size(); ++k) {
    if (std::memcmp(&a.F[k], &b.F[k], sizeof(double)) != 0) {
      return base::Sprintf("F[%d]: %v, interpreter %v", k, a.F[k], b.F[k]);
    }
  }
  for (size_t k = 0; k < a.S.size(); ++k) {
    if (a.S[k] != b.S[k]) return base::Sprintf("S[%d]: %q, interpreter %q", k, a.S[k], b.S[k]);
  }
  return "";
}

// Calls inst with ex on the native back end, once its unit's native code is made, and a copy
// of its memory, as it was before, on the interpreter with the same settings; inst keeps the
// native result. The call's status goes to *status; returned is how the two differ ("" when
// they do not): the status (fault code, position and text), the count, or a cell.
inline std::string CallBoth(Instance& inst, Exec& ex, base::Status* status) {
  if (inst.Type->unit != nullptr) {
    if (auto s = AwaitNative(*static_cast<const Unit*>(inst.Type->unit)); !s) {
      *status = s;
      return s.error().Message();
    }
  }
  Instance twin{inst.Type, inst.Mem.Clone()};
  Exec tex = NewExec();
  tex.CycleMS = ex.CycleMS;
  tex.Budget = ex.Budget;
  tex.Interp = true;
  const base::Status want = twin.Call(tex);
  *status = inst.Call(ex);
  const std::string got = *status ? "" : status->error().Message();
  const std::string ref = want ? "" : want.error().Message();
  if (got != ref) return base::Sprintf("status %q, interpreter %q", got, ref);
  if (ex.Count() != tex.Count()) {
    return base::Sprintf("count %d, interpreter %d", ex.Count(), tex.Count());
  }
  return MemDiff(inst.Mem, twin.Mem);
}

}  // namespace norv::st

#endif  // NORV_ST_BACKENDS_TESTING_H_
