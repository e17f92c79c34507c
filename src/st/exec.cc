#include "st/exec.h"

#include <algorithm>
#include <utility>

#include "st/frame.h"
#include "st/instr.h"
#include "st/native.h"

namespace norv::st {

std::string Fault::Error() const {
  return base::Sprintf("%s: runtime fault %s: %s", Pos.String(), Code, Msg);
}

void RaiseFault(Fault f) { throw f; }

void RaiseBudget(int64_t budget) {
  Faultf("BUDGET", Pos{}, "instruction budget of %d operations per scan exceeded", budget);
}

Exec::Exec() : engine_(std::make_unique<Engine>()) {}
Exec::~Exec() = default;
Exec::Exec(Exec&&) noexcept = default;
Exec& Exec::operator=(Exec&&) noexcept = default;

int64_t Exec::Count() const { return engine_->count; }

Exec NewExec() { return Exec{}; }

namespace {

template <class T>
void GrowTo(std::vector<T>& v, int64_t n) {
  if (static_cast<int64_t>(v.size()) < n) v.resize(static_cast<size_t>(n));
}

// The cells of m as MemBytes counts them, without the strings' contents.
int64_t CellBytes(const Mem& m) { return MemBytes(m.Len(), 0); }

// How much larger than a function's need a memory may stay before it is made anew.
constexpr int64_t kFuncSlackBytes = kKeptFuncBytes;

}  // namespace

Mem& Engine::PushFunc(const FBType& fn, const Pos& pos, int32_t nest) {
  assert(nest >= 1);
  if (func_top >= static_cast<size_t>(kMaxFuncDepth)) {
    Faultf("BUDGET", pos, "FUNCTION calls nested deeper than %d", kMaxFuncDepth);
  }
  if (nest > kMaxFuncNesting - func_nesting) {
    Faultf("BUDGET", pos,
           "FUNCTION calls and the expressions around them nested deeper than %d levels",
           kMaxFuncNesting);
  }
  const int64_t bytes = fn.Bytes();
  if (bytes > kMaxFuncBytes - func_active) {
    Faultf("BUDGET", pos, "FUNCTION memories need more than %d bytes", kMaxFuncBytes);
  }
  Charge(DataOps(fn.Work()));
  if (func_top == func_mems.size()) {
    func_mems.push_back(std::make_unique<Mem>());
    func_cost.push_back(0);
  }
  std::unique_ptr<Mem>& slot = func_mems[func_top];
  const int64_t before = CellBytes(*slot);
  if (before - MemBytes(fn.Size, 0) > kFuncSlackBytes) {
    // Left large by a bigger function: made anew at this one's size. The memories of inactive
    // slots above are not in use either and go as well.
    slot = std::make_unique<Mem>();
    for (size_t i = func_top + 1; i < func_mems.size(); ++i) func_mems[i] = std::make_unique<Mem>();
    func_held = 0;
    for (size_t i = 0; i <= func_top; ++i) func_held += CellBytes(*func_mems[i]);
  }
  Mem& m = *slot;
  const int64_t grown = CellBytes(m);
  // A slot used in turn by functions of different sizes settles and then allocates nothing.
  GrowTo(m.B, fn.Size.B);
  GrowTo(m.I, fn.Size.I);
  GrowTo(m.F, fn.Size.F);
  GrowTo(m.S, fn.Size.S);
  func_held += CellBytes(m) - grown;
  m.resetTo(fn.init);
  func_cost[func_top] = bytes;
  func_active += bytes;
  func_nesting += nest;
  ++func_top;
  return m;
}

void Engine::TrimFuncs() {
  if (func_held <= kKeptFuncBytes) return;
  // Keeps the memories from the bottom while they fit, the deeper ones go.
  int64_t kept = 0;
  size_t n = 0;
  while (n < func_mems.size() && kept + CellBytes(*func_mems[n]) <= kKeptFuncBytes) {
    kept += CellBytes(*func_mems[n]);
    ++n;
  }
  func_mems.resize(n);
  func_cost.resize(n);
  func_held = kept;
}

std::string& Engine::PushString() {
  if (str_top == str_temps.size()) str_temps.emplace_back();
  std::string& s = str_temps[str_top++];
  s.clear();
  return s;
}

namespace {

// FBType::run, inlined into Instance::Call.
[[gnu::always_inline]] inline void RunType(const FBType& t, Frame& f) { t.runInline(f); }

}  // namespace

void FBType::run(Frame& f) const { runInline(f); }

void FBType::runInline(Frame& f) const {
  if (native != nullptr) {
    native(f);
    return;
  }
  if (tempsWork > kCellsPerOp) f.ex->Charge(DataOps(tempsWork));
  for (const st::Var& t : temps) writeDefault(*f.m, *t.Type, f.b + t.Off);
  if (body == nullptr) return;
  const NativeBodyFn fn = nativeBody.load(std::memory_order_acquire);
  if (fn != nullptr && !f.ex->interp && (nativeChecked || f.ex->count + bodyBound <= f.ex->budget))
      [[likely]] {
    // On a fault, what the native code counted up to it goes to the Call's count, as the
    // interpreter's count does.
    int64_t fault_count = 0;
    try {
      fn(&f, &fault_count);
    } catch (...) {
      f.ex->count += fault_count;
      throw;
    }
  } else {
    RunBody(Code{body, bodyEnd, bodyBound, bodyLoops}, f);
  }
}

namespace {

// The error of a Call of type t ended by fault.
[[gnu::cold, gnu::noinline]] base::Status CallFailed(const FBType& t, const Fault& fault) {
  return base::Fail(base::Errorf("%s: %w", t.Name, base::Error(fault.Error()).WithPayload(fault)));
}

}  // namespace

base::Status Instance::Call(Exec& ex) {
  Engine& e = EngineOf(ex);
  const FBType& t = *Type;
  // A leaf body's native code runs straight on the memory's cells: it calls nothing that
  // reads the frame, the FUNCTION stack or the scratch, so of the Call's state only the
  // settings and the count are set.
  if (const NativeLeafFn leaf = t.nativeLeaf.load(std::memory_order_acquire);
      leaf != nullptr && !ex.Interp && t.bodyBound <= ex.Budget) [[likely]] {
    e.cycle_ms = ex.CycleMS;
    e.budget = ex.Budget;
    e.interp = false;
    int64_t fault_count = 0;
    try {
      e.count = leaf(nullptr, Mem.B.data(), Mem.I.data(), Mem.F.data(), ex.CycleMS, &fault_count);
    } catch (const Fault& fault) {
      e.count = fault_count;
      return CallFailed(t, fault);
    }
    return {};
  }
  e.Reset(ex);
  Frame& f = e.frames[0];
  f.Bind(&Mem, st::Size{}, &e, 0);
  try {
    RunType(t, f);
  } catch (const Fault& fault) {
    e.TrimFuncs();
    return CallFailed(t, fault);
  }
  if (e.func_held > kKeptFuncBytes) [[unlikely]]
    e.TrimFuncs();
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
