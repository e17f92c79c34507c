// Compile must take any source: give a unit or one error, never crash or run out of stack. A
// compiled unit's FUNCTION_BLOCKs are also run once under a small budget.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "st/exec.h"
#include "st/unit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norv::st::Source src{"fuzz.st", std::string(reinterpret_cast<const char*>(data), size)};
  static const std::string kBuiltins[] = {"TON", "TOF", "TP", "CTU", "CTD", "R_TRIG", "F_TRIG"};
  auto u = norv::st::Compile("fuzz", std::span<const norv::st::Source>(&src, 1), {}, kBuiltins);
  if (!u) {
    if (u.error().Message().empty()) std::abort();
    return 0;
  }
  for (const std::string& name : (*u)->POUs()) {
    const norv::st::FBType* fb = (*u)->POU(name);
    if (fb->Builtin || fb->Kind == norv::st::POUFunction) continue;
    norv::st::Exec ex = norv::st::NewExec();
    ex.Budget = 10000;
    norv::st::Instance inst = norv::st::NewInstance(*fb);
    (void)inst.Call(ex);
  }
  return 0;
}
