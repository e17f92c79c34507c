#include "st/exec.h"

#include <algorithm>
#include <utility>

namespace norv::st {

std::string Fault::Error() const {
  return base::Sprintf("%s: runtime fault %s: %s", Pos.String(), Code, Msg);
}

void raiseFault(Fault f) { throw f; }

void raiseBudget(const Exec& ex) {
  faultf("BUDGET", Pos{}, "instruction budget of %d operations per scan exceeded", ex.Budget);
}

Exec NewExec() { return Exec{}; }

namespace {

template <class T>
void GrowTo(std::vector<T>& v, int64_t n) {
  if (static_cast<int64_t>(v.size()) < n) v.resize(static_cast<size_t>(n));
}

}  // namespace

Mem& Exec::pushFunc(const FBType& fn, const Pos& pos) {
  // The stack grows downwards; an address above the entry (no Call running) counts as 0.
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t used = stack_base > here ? stack_base - here : 0;
  if (func_top >= static_cast<size_t>(kMaxFuncDepth) || used > kMaxCallStackBytes) {
    faultf("BUDGET", pos, "FUNCTION calls nested deeper than %d", kMaxFuncDepth);
  }
  if (func_top == func_mems.size()) func_mems.push_back(std::make_unique<Mem>());
  Mem& m = *func_mems[func_top];
  // Memories only grow, so a slot used in turn by functions of different sizes settles and
  // then allocates nothing.
  GrowTo(m.B, fn.Size.B);
  GrowTo(m.I, fn.Size.I);
  GrowTo(m.F, fn.Size.F);
  GrowTo(m.S, fn.Size.S);
  m.resetTo(fn.init);
  ++func_top;
  return m;
}

std::string& Exec::pushString() {
  if (str_top == str_temps.size()) str_temps.emplace_back();
  std::string& s = str_temps[str_top++];
  s.clear();
  return s;
}

void FBType::run(Frame& f) const {
  if (native != nullptr) {
    native(f);
    return;
  }
  for (const st::Var& t : temps) writeDefault(*f.m, *t.Type, f.b + t.Off);
  execList(Code{body.data(), body.data() + body.size(), bodyBound}, f);
}

base::Status Instance::Call(Exec& ex) {
  ex.reset(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
  Frame& f = ex.frames[0];
  f.bind(&Mem, st::Size{}, &ex, 0);
  try {
    Type->run(f);
  } catch (const Fault& fault) {
    return base::Fail(
        base::Errorf("%s: %w", Type->Name, base::Error(fault.Error()).WithPayload(fault)));
  }
  return {};
}

Instance NewInstance(const FBType& t) {
  Instance inst;
  inst.Type = &t;
  inst.Mem = t.init.Clone();
  inst.Mem.owner = &t;
  return inst;
}

}  // namespace norv::st
