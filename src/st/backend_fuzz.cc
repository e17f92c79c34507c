// The native back end must compute what the interpreter computes: a compiled unit's
// FUNCTION_BLOCKs and PROGRAMs run a few Calls on both back ends, under a small budget, and
// any difference in status (fault code, position, text), count or memory aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "st/backends_testing.h"
#include "st/exec.h"
#include "st/unit.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every unit gets its native code before Compile returns.
  setenv("NORV_ST_EXEC", "native", 1);
  return 0;
}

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
    for (int call = 0; call < 3; ++call) {
      norv::base::Status s;
      const std::string diff = norv::st::CallBoth(inst, ex, &s);
      if (!diff.empty()) {
        std::fprintf(stderr, "%s, call %d: native code and interpreter differ: %s\n", name.c_str(),
                     call, diff.c_str());
        std::abort();
      }
      if (!s) break;
    }
  }
  return 0;
}
