// Helpers for the compiler's tests: compile inline sources, run an instance, read variables.
#ifndef NORV_ST_COMPILE_TESTING_H_
#define NORV_ST_COMPILE_TESTING_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "st/backends_testing.h"
#include "st/frame.h"
#include "st/types.h"
#include "st/unit.h"

namespace norv::st {

// Compiles one source named "t.st" (or several, named "t0.st", "t1.st", ...).
inline base::Result<std::shared_ptr<const Unit>> CompileText(
    const std::string& text, std::vector<std::string> builtins = {},
    std::vector<std::shared_ptr<const Unit>> deps = {}, const std::string& name = "u") {
  Source s{"t.st", text};
  return Compile(name, std::span<const Source>(&s, 1), deps, builtins);
}

// The error text of compiling text, or "" when it compiles.
inline std::string CompileError(const std::string& text, std::vector<std::string> builtins = {},
                                std::vector<std::shared_ptr<const Unit>> deps = {}) {
  auto u = CompileText(text, std::move(builtins), std::move(deps));
  return u ? "" : u.error().Message();
}

// A compile error as "!" and its text without the leading position ("t.st:3:5: ").
inline std::string ErrorWithoutPos(const base::Error& e) {
  const std::string& m = e.Message();
  size_t at = m.find(": ");
  return "!" + (at == std::string::npos ? m : m.substr(at + 2));
}

// One instance of a POU of a compiled unit, with its own Exec.
struct Runner {
  std::shared_ptr<const Unit> unit;
  const FBType* fb;
  Instance inst;
  Exec ex = NewExec();

  Runner(std::shared_ptr<const Unit> u, const std::string& pou)
      : unit(std::move(u)), fb(unit->POU(pou)), inst(NewInstance(*fb)) {}

  // The error text of one call, or "". The call runs on both back ends (st/backends_testing.h);
  // a difference fails the test.
  std::string Call() {
    base::Status s;
    const std::string diff = CallBoth(inst, ex, &s);
    EXPECT_EQ(diff, "") << "native code and interpreter differ in " << fb->Name;
    return s ? "" : s.error().Message();
  }
  const Var& V(const std::string& name) const { return *fb->Var(name); }
  int64_t Int(const std::string& name) const { return inst.Mem.I[V(name).Off.I]; }
  double Float(const std::string& name) const { return inst.Mem.F[V(name).Off.F]; }
  bool Bool(const std::string& name) const { return inst.Mem.B[V(name).Off.B] != 0; }
  std::string Str(const std::string& name) const { return inst.Mem.S[V(name).Off.S]; }
};

}  // namespace norv::st

#endif  // NORV_ST_COMPILE_TESTING_H_
