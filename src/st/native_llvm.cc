// The native back end's code generator (st/native.h): one LLVM module per unit, holding the
// operation functions of st/native_ops.cc (embedded bitcode) and one function per body,
// optimised, compiled and linked by one ORC LLJIT shared by the process. The only translation
// unit that includes LLVM: it is built as a loadable module (libnorv_st_llvm.so), which
// st/native.cc loads on its worker thread when the first unit's code is made, so that a process
// that makes none (a command, a short run, NORV_ST_EXEC=interp) never loads libLLVM. The
// program exports its symbols (-rdynamic): the module's references to the engine's functions
// (run functions, eval functions, faults) bind to the program's own, so that the addresses it
// compares and calls are the program's.
#include <llvm/Bitcode/BitcodeReader.h>
#include <llvm/ExecutionEngine/Orc/Core.h>
#include <llvm/ExecutionEngine/Orc/JITTargetMachineBuilder.h>
#include <llvm/ExecutionEngine/Orc/LLJIT.h>
#include <llvm/ExecutionEngine/Orc/ThreadSafeModule.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/MDBuilder.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Transforms/IPO/AlwaysInliner.h>
#include <llvm/Transforms/IPO/GlobalDCE.h>
#include <llvm/Transforms/InstCombine/InstCombine.h>
#include <llvm/Transforms/Scalar/DeadStoreElimination.h>
#include <llvm/Transforms/Scalar/EarlyCSE.h>
#include <llvm/Transforms/Scalar/GVN.h>
#include <llvm/Transforms/Scalar/SROA.h>
#include <llvm/Transforms/Scalar/SimplifyCFG.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "st/builtin_call.h"
#include "st/frame.h"
#include "st/instr.h"
#include "st/native.h"
#include "st/node.h"
#include "st/ops.h"

namespace norv::st {

// The bitcode of st/native_ops.cc (generated at build time).
extern const std::string_view kNativeOpsBitcode;

namespace {

using llvm::BasicBlock;
using llvm::Value;

// ---- names of the list entries, as the operation functions spell them ----

constexpr const char* kFormNames[] = {
#define NORV_N_NAME(F, ...) #F,
    NORV_ST_FORMS(NORV_N_NAME) NORV_ST_BOOL_ONLY_FORMS(NORV_N_NAME) "None"
#undef NORV_N_NAME
};
constexpr const char* kIOpNames[] = {
#define NORV_N_NAME(N, T, ...) #N,
    NORV_ST_IOPS(NORV_N_NAME)};
constexpr const char* kFOpNames[] = {NORV_ST_FOPS(NORV_N_NAME)};
constexpr const char* kCOpNames[] = {NORV_ST_COPS(NORV_N_NAME)};
#undef NORV_N_NAME

// Whether float operator o reads its right operand first (ops::kRightFirst).
bool RightFirst(ops::FOp o) {
  switch (o) {
#define NORV_N_CASE(N, T, ...) \
  case ops::FOp::k##N:         \
    return ops::kRightFirst<ops::FOp::k##N>;
    NORV_ST_FOPS(NORV_N_CASE)
#undef NORV_N_CASE
  }
  return false;
}

// The forms and operator each instruction has fixed (NORV_ST_INSTRS).
struct OpInfo {
  Form a;
  Form b;
  uint8_t c;  // ops::COp or ops::FOp by the family; 0 otherwise
};
#define NORV_N_C_None(C) 0
#define NORV_N_C_Arith(C) 0
#define NORV_N_C_Cmp(C) static_cast<uint8_t>(ops::COp::k##C)
#define NORV_N_C_Float(C) static_cast<uint8_t>(ops::FOp::k##C)
constexpr OpInfo kOpInfo[] = {
#define NORV_N_INFO(W, A, B, C, K) {Form::k##A, Form::k##B, NORV_N_C_##K(C)},
    NORV_ST_INSTRS(NORV_N_INFO)
#undef NORV_N_INFO
};
#undef NORV_N_C_None
#undef NORV_N_C_Arith
#undef NORV_N_C_Cmp
#undef NORV_N_C_Float
static_assert(sizeof(kOpInfo) / sizeof(kOpInfo[0]) == kOps);

// The built-in calls that run inline: each run function with its operation function's name.
struct BuiltinRun {
  void (*run)(const StmtFn*, Frame&);
  const char* name;
  size_t size;  // of the call node
};
const BuiltinRun kBuiltinRuns[] = {
#define NORV_N_BI_RUN(R, run, cells, Name, Step) \
  {run, "norv_n_bi_" #Name "_" #R, sizeof(BuiltinCall<Step>)},
#define NORV_N_BI(Name, Step) NORV_ST_BUILTIN_RUNS(NORV_N_BI_RUN, Step, Name, Step)
    NORV_ST_BUILTIN_STEPS(NORV_N_BI)
#undef NORV_N_BI
#undef NORV_N_BI_RUN
};

// The element stores (StoreElem) by their run functions: the value's class (0 BOOL, 1
// integer, 2 float), the element's form and the value's.
struct StoreRun {
  void (*run)(const StmtFn*, Frame&);
  int cls;
  Form t;
  Form v;
};
#define NORV_N_STORE_V(VF, T, V, C) \
  {&StoreElem<V>::template Run<Form::k##T, Form::k##VF>, C, Form::k##T, Form::k##VF},
#define NORV_N_STORE_T(IX, V, C) NORV_ST_RIGHT_FORMS(NORV_N_STORE_V, Elem##IX, V, C)
const StoreRun kStoreRuns[] = {NORV_ST_INDEX_FORMS(NORV_N_STORE_T, bool, 0) NORV_ST_INDEX_FORMS(
    NORV_N_STORE_T, int64_t, 1) NORV_ST_INDEX_FORMS(NORV_N_STORE_T, double, 2)};
#undef NORV_N_STORE_T
#undef NORV_N_STORE_V

// The numeric conversion nodes and the unary integer operators (ops::Un) by their eval
// functions, with the operation function applied to the operand's value and whether that
// operand is a float.
struct ConvRun {
  const void* eval;
  const char* name;
  bool from_float;
};
#define NORV_N_CONV_K(K)                                                                           \
  {reinterpret_cast<const void*>(&ops::RunWrapI<iec::Kind::K>), "norv_n_wrap_" #K, false},         \
      {reinterpret_cast<const void*>(&ops::RunFloatToInt<iec::Kind::K>), "norv_n_ftoi_" #K, true}, \
      {reinterpret_cast<const void*>(&ops::RunNotI<iec::Kind::K>), "norv_n_not_" #K, false},       \
      {reinterpret_cast<const void*>(&ops::RunNegI<iec::Kind::K>), "norv_n_neg_" #K, false},
#define NORV_N_ITOF(K, R, N)                                                                      \
  {reinterpret_cast<const void*>(&ops::RunIntToFloat<iec::Kind::K, R>), "norv_n_itof_" #K "_" #N, \
   false},
// clang-format off
const ConvRun kConvRuns[] = {
    NORV_N_CONV_K(INT) NORV_N_CONV_K(DINT) NORV_N_CONV_K(UDINT) NORV_N_CONV_K(ULINT)
    NORV_N_CONV_K(TIME) NORV_N_CONV_K(WORD) NORV_N_CONV_K(DWORD)
    NORV_N_ITOF(DINT, false, 0) NORV_N_ITOF(DINT, true, 1)
    NORV_N_ITOF(ULINT, false, 0) NORV_N_ITOF(ULINT, true, 1)
    {reinterpret_cast<const void*>(&ops::RunRoundReal), "norv_n_round_real", true},
};
// clang-format on
#undef NORV_N_ITOF
#undef NORV_N_CONV_K
const ConvRun* ConvOf(const void* eval) {
  for (const ConvRun& c : kConvRuns) {
    if (c.eval == eval) return &c;
  }
  return nullptr;
}

// The process's functions the operation functions call, by their linkage names.
struct HostSymbol {
  const char* name;
  void* addr;
};
const HostSymbol kHostSymbols[] = {
    {"_ZN4norv2st11RaiseBudgetEl", reinterpret_cast<void*>(&RaiseBudget)},
    {"_ZN4norv2st10RaiseIndexENS0_7NodePosElll", reinterpret_cast<void*>(&RaiseIndex)},
    {"_ZN4norv2st9RaiseDiv0ENS0_7NodePosE", reinterpret_cast<void*>(&RaiseDiv0)},
    {"_ZN4norv2st9RaiseMod0ENS0_7NodePosE", reinterpret_cast<void*>(&RaiseMod0)},
};

std::string ErrText(llvm::Error e) {
  std::string s;
  llvm::raw_string_ostream os(s);
  os << e;
  return s;
}

// ---- the process's JIT ----

struct Jit {
  std::unique_ptr<llvm::orc::LLJIT> jit;
  std::string error;  // why there is none
  std::atomic<uint64_t> units{0};
};

Jit& TheJit() {
  static Jit* j = [] {
    auto* out = new Jit;
    llvm::InitializeNativeTarget();
    llvm::InitializeNativeTargetAsmPrinter();
    // The generic x86-64 target: the same code, and so the same results, on every machine.
    llvm::orc::JITTargetMachineBuilder tmb{llvm::Triple("x86_64-pc-linux-gnu")};
    tmb.setCPU("x86-64");
    tmb.setCodeGenOptLevel(llvm::CodeGenOptLevel::Default);
    tmb.getOptions().AllowFPOpFusion = llvm::FPOpFusion::Strict;
    auto jit = llvm::orc::LLJITBuilder().setJITTargetMachineBuilder(std::move(tmb)).create();
    if (!jit) {
      out->error = ErrText(jit.takeError());
      return out;
    }
    llvm::orc::SymbolMap host;
    for (const HostSymbol& s : kHostSymbols) {
      host[(*jit)->mangleAndIntern(s.name)] = {
          llvm::orc::ExecutorAddr::fromPtr(s.addr),
          llvm::JITSymbolFlags::Exported | llvm::JITSymbolFlags::Callable};
    }
    if (auto e = (*jit)->getMainJITDylib().define(llvm::orc::absoluteSymbols(std::move(host)))) {
      out->error = ErrText(std::move(e));
      return out;
    }
    out->jit = std::move(*jit);
    return out;
  }();
  return *j;
}

// The code of one unit's bodies in the JIT; freed when destroyed.
class UnitCode {
 public:
  explicit UnitCode(llvm::orc::ResourceTrackerSP rt) : rt_(std::move(rt)) {}
  ~UnitCode() {
    if (auto e = rt_->remove()) llvm::consumeError(std::move(e));
  }

 private:
  llvm::orc::ResourceTrackerSP rt_;
};

// ---- code generation ----

// One body's code, as two functions: the body itself, int64_t(Frame* f, uint8_t* B, int64_t* I,
// double* F, int64_t cycle, int64_t* fault_count), which returns what its run adds to the Call's
// count, and its entry void(Frame* f, int64_t* fault_count) (FBType::nativeBody), which reads the
// frame's cells and adds the count. A body that never uses f (no call of other code, unchecked)
// is a leaf: it may be run without a frame (FBType::nativeLeaf). Mode 0 (unchecked) or 1
// (checked) as the interpreter's handlers of that mode (st/run.cc).
class BodyGen {
 public:
  BodyGen(llvm::Module& m, const FBType& fb, int mode, const std::string& name)
      : m_(m), c_(m.getContext()), b_(c_), s_(fb.body), end_(fb.bodyEnd), mode_(mode) {
    i1_ = b_.getInt1Ty();
    i64_ = b_.getInt64Ty();
    dbl_ = b_.getDoubleTy();
    ptr_ = b_.getPtrTy();
    auto* ft = llvm::FunctionType::get(i64_, {ptr_, ptr_, ptr_, ptr_, i64_, ptr_}, false);
    fn_ = llvm::Function::Create(ft, llvm::Function::ExternalLinkage, name + "_leaf", m_);
    fn_->setUWTableKind(llvm::UWTableKind::Async);
    for (unsigned a = 1; a <= 3; ++a) fn_->addParamAttr(a, llvm::Attribute::NoUndef);
    fn_->addParamAttr(5, llvm::Attribute::NoAlias);
    auto* et = llvm::FunctionType::get(b_.getVoidTy(), {ptr_, ptr_}, false);
    entry_ = llvm::Function::Create(et, llvm::Function::ExternalLinkage, name, m_);
    entry_->setUWTableKind(llvm::UWTableKind::Async);
    entry_->addParamAttr(1, llvm::Attribute::NoAlias);
    loops_ = fb.bodyLoops;
  }

  // Emits both functions; true when the body is a leaf (its function then stays on its own,
  // else it is inlined into the entry).
  bool Emit() {
    EmitBody();
    const bool leaf = f_->use_empty();
    b_.SetInsertPoint(BasicBlock::Create(c_, "entry", entry_));
    Value* f = entry_->getArg(0);
    Value* n =
        b_.CreateCall(fn_, {f, Call("norv_n_B", {f}), Call("norv_n_I", {f}), Call("norv_n_F", {f}),
                            Call("norv_n_cycle", {f}), entry_->getArg(1)});
    Call("norv_n_count", {f, n});
    b_.CreateRetVoid();
    if (!leaf) {
      fn_->setLinkage(llvm::GlobalValue::InternalLinkage);
      fn_->addFnAttr(llvm::Attribute::AlwaysInline);
    }
    return leaf;
  }

 private:
  void EmitBody() {
    BasicBlock* entry = BasicBlock::Create(c_, "entry", fn_);
    b_.SetInsertPoint(entry);
    f_ = fn_->getArg(0);
    B_ = fn_->getArg(1);
    I_ = fn_->getArg(2);
    F_ = fn_->getArg(3);
    cycle_ = fn_->getArg(4);
    fault_ = fn_->getArg(5);
    n_ = b_.CreateAlloca(i64_, nullptr, "n");
    b_.CreateStore(b_.getInt64(0), n_);
    for (int d = 0; d < loops_; ++d) {
      lc_.push_back(b_.CreateAlloca(i64_, nullptr, "c"));
      left_.push_back(b_.CreateAlloca(i64_, nullptr, "left"));
    }
    cnt_ = b_.CreateAlloca(i64_, nullptr, "cnt");
    base_ = b_.CreateAlloca(i64_, nullptr, "base");
    if (mode_ == 1) {
      Value* c = Call("norv_n_get_count", {f_});
      b_.CreateStore(c, cnt_);
      b_.CreateStore(c, base_);
      budget_ = Call("norv_n_budget", {f_});
    }
    const int64_t count = end_ - s_ + 1;
    for (int64_t i = 0; i < count; ++i) bb_.push_back(BasicBlock::Create(c_, "i", fn_));
    b_.CreateBr(bb_[0]);
    for (int64_t i = 0; i < count; ++i) {
      b_.SetInsertPoint(bb_[i]);
      Instr(s_[i], i);
    }
  }

 private:
  // ---- helpers ----
  // The operation function of that name. Names follow the operation lists, which
  // native_ops.cc expands too: a missing one is a fault of this program.
  llvm::Function* Fn(const std::string& name) {
    llvm::Function* f = m_.getFunction(name);
    if (f == nullptr) {
      std::fprintf(stderr, "native: no operation %s\n", name.c_str());
      std::abort();
    }
    return f;
  }
  Value* Call(const std::string& name, std::initializer_list<Value*> args) {
    return b_.CreateCall(Fn(name), args);
  }
  Value* Ptr(const void* p) {
    return b_.CreateIntToPtr(b_.getInt64(reinterpret_cast<uint64_t>(p)), ptr_);
  }
  Value* I64(int64_t v) { return b_.getInt64(static_cast<uint64_t>(v)); }
  // A constant copy of the bytes of a record the operation functions read.
  Value* Record(const void* p, size_t size) {
    auto* data = llvm::ConstantDataArray::get(
        c_, llvm::ArrayRef<uint8_t>(static_cast<const uint8_t*>(p), size));
    auto* g = new llvm::GlobalVariable(m_, data->getType(), true, llvm::GlobalValue::PrivateLinkage,
                                       data, "rec");
    g->setAlignment(llvm::Align(16));
    return g;
  }
  template <class V>
  Value* Op(const Operand<V>& o) {
    return Record(&o, sizeof(o));
  }
  BasicBlock* Block() { return BasicBlock::Create(c_, "b", fn_); }
  Value* N() { return b_.CreateLoad(i64_, n_); }
  void Taken(int64_t delta) {
    if (mode_ == 0 && delta != 0) b_.CreateStore(b_.CreateAdd(N(), I64(delta)), n_);
  }
  // Checked code keeps the Call's count in cnt_ and knows that the Exec holds base_ (what
  // it held when the count was last handed over).
  Value* Cnt() { return b_.CreateLoad(i64_, cnt_); }
  // Checked: counts a statement's operations, and past the budget faults with the count
  // handed over.
  void Tick(int64_t by) {
    if (mode_ == 0) return;
    Value* c = b_.CreateAdd(Cnt(), I64(by));
    b_.CreateStore(c, cnt_);
    BasicBlock* over = Block();
    BasicBlock* ok = Block();
    b_.CreateCondBr(b_.CreateICmpSGT(c, budget_), over, ok, Cold());
    b_.SetInsertPoint(over);
    Call("norv_n_set_count", {f_, c});
    b_.CreateStore(I64(0), fault_);
    Call("norv_n_over_budget", {f_});
    b_.CreateUnreachable();
    b_.SetInsertPoint(ok);
  }
  llvm::MDNode* Cold() { return llvm::MDBuilder(c_).createBranchWeights(1, 1 << 20); }
  // Before an instruction that may fault: what the fault adds to the Exec's count.
  void FaultPoint(const st::Instr& p) {
    if (mode_ == 0) {
      b_.CreateStore(b_.CreateAdd(N(), I64(p.phi + p.cost)), fault_);
    } else {
      b_.CreateStore(b_.CreateSub(Cnt(), b_.CreateLoad(i64_, base_)), fault_);
    }
  }
  // Around a call of other code, which may count and check: checked code hands the count
  // over and takes it back.
  void BeforeCall() {
    if (mode_ == 0) return;
    Call("norv_n_set_count", {f_, Cnt()});
    b_.CreateStore(I64(0), fault_);
  }
  void AfterCall() {
    if (mode_ == 0) return;
    Value* c = Call("norv_n_get_count", {f_});
    b_.CreateStore(c, cnt_);
    b_.CreateStore(c, base_);
  }
  void Go(int32_t to) { b_.CreateBr(bb_[to]); }

  // ---- operands ----
  // Operand o of class V in form form: through its node, or an element indexed by a node, or
  // read by the operation function of its form.
  template <class V>
  Value* Get(Form form, const Operand<V>& o) {
    const std::string cls = std::is_same_v<V, bool> ? "b" : std::is_same_v<V, int64_t> ? "i" : "f";
    Value* cells = std::is_same_v<V, bool> ? B_ : std::is_same_v<V, int64_t> ? I_ : F_;
    switch (form) {
      case Form::kExpr:
        return Expr(o.n);
      case Form::kElemExpr:
        return Call("norv_n_get" + cls,
                    {cells, Call("norv_n_cellat_" + cls, {Op(o), NodeI(o.ix)})});
      default:
        return Call("norv_n_get_" + cls + "_" + kFormNames[static_cast<int>(form)],
                    {Op(o), B_, I_, F_});
    }
  }
  Value* GetI(Form form, const Operand<int64_t>& o) { return Get(form, o); }
  Value* GetB(Form form, const Operand<bool>& o) { return Get(form, o); }
  Value* GetF(Form form, const Operand<double>& o) { return Get(form, o); }
  Value* Expr(const INode* n) { return NodeI(n); }
  Value* Expr(const BNode* n) { return NodeB(n); }
  Value* Expr(const FNode* n) { return NodeF(n); }

  // ---- expression nodes ----
  // A numeric conversion node of result class V: its operand, then the conversion; null
  // for any other node.
  template <class V>
  Value* Conv(const Node<V>* n) {
    const ConvRun* c = ConvOf(reinterpret_cast<const void*>(n->eval));
    if (c == nullptr) return nullptr;
    Value* x = c->from_float ? NodeF(static_cast<const ops::Un<V, double>*>(n)->x)
                             : NodeI(static_cast<const ops::Un<V, int64_t>*>(n)->x);
    return Call(c->name, {x});
  }
  template <class V>
  Value* Eval(const Node<V>* n, llvm::Type* t) {
    if (Value* v = Conv(n)) return v;
    auto* ft = llvm::FunctionType::get(t, {ptr_, ptr_}, false);
    BeforeCall();
    Value* v = b_.CreateCall(ft, Ptr(reinterpret_cast<const void*>(n->eval)), {Ptr(n), f_});
    AfterCall();
    return v;
  }
  Value* IOp(ops::IOp o, iec::Kind k, Value* x, Value* y, const NodePos* pos) {
    const iec::Kind ak = ops::ArithKind(o, k);
    return Call(base::Sprintf("norv_n_iop_%s_%s", kIOpNames[static_cast<int>(o)], iec::String(ak)),
                {x, y, Ptr(pos)});
  }
  Value* FOp(ops::FOp o, bool real, const std::function<Value*()>& l,
             const std::function<Value*()>& r, const NodePos* pos) {
    const std::string name = kFOpNames[static_cast<int>(o)];
    Value *x, *y;
    if (RightFirst(o)) {
      y = r();
      Call("norv_n_fchk_" + name, {y, Ptr(pos)});
      x = l();
    } else {
      x = l();
      y = r();
    }
    return Call("norv_n_fop_" + name + (real ? "_1" : "_0"), {x, y});
  }
  Value* NodeI(const INode* n) {
    switch (n->kind) {
      case NodeKind::kConst:
        return I64(static_cast<const ConstNode<int64_t>*>(n)->v);
      case NodeKind::kCell:
        return Call("norv_n_geti", {I_, I64(static_cast<const CellNode<int64_t>*>(n)->k)});
      case NodeKind::kElem: {
        const auto& o = static_cast<const ElemNode<int64_t>*>(n)->o;
        return GetI(o.form, o);
      }
      case NodeKind::kIntOp: {
        auto* bn = static_cast<const ops::Bin<int64_t, int64_t>*>(n);
        Value* x = NodeI(bn->l);
        Value* y = NodeI(bn->r);
        return IOp(static_cast<ops::IOp>(n->op), static_cast<iec::Kind>(n->aux), x, y, &bn->pos);
      }
      default:
        return Eval(n, i64_);
    }
  }
  Value* NodeF(const FNode* n) {
    switch (n->kind) {
      case NodeKind::kConst:
        return llvm::ConstantFP::get(dbl_, static_cast<const ConstNode<double>*>(n)->v);
      case NodeKind::kCell:
        return Call("norv_n_getf", {F_, I64(static_cast<const CellNode<double>*>(n)->k)});
      case NodeKind::kElem: {
        const auto& o = static_cast<const ElemNode<double>*>(n)->o;
        return GetF(o.form, o);
      }
      case NodeKind::kFloatOp: {
        auto* bn = static_cast<const ops::Bin<double, double>*>(n);
        return FOp(
            static_cast<ops::FOp>(n->op), n->aux != 0, [&] { return NodeF(bn->l); },
            [&] { return NodeF(bn->r); }, &bn->pos);
      }
      default:
        return Eval(n, dbl_);
    }
  }
  Value* NodeB(const BNode* n) {
    switch (n->kind) {
      case NodeKind::kConst:
        return b_.getInt1(static_cast<const ConstNode<bool>*>(n)->v);
      case NodeKind::kCell:
        return Call("norv_n_getb", {B_, I64(static_cast<const CellNode<bool>*>(n)->k)});
      case NodeKind::kElem: {
        const auto& o = static_cast<const ElemNode<bool>*>(n)->o;
        return GetB(o.form, o);
      }
      case NodeKind::kNot:
        return b_.CreateNot(NodeB(static_cast<const ops::Un<bool, bool>*>(n)->x));
      case NodeKind::kLogic: {
        auto* bn = static_cast<const ops::Bin<bool, bool>*>(n);
        Value* x = NodeB(bn->l);
        Value* y = NodeB(bn->r);
        return Call(std::string("norv_n_logic_") + kIOpNames[n->op], {x, y});
      }
      case NodeKind::kCompare: {
        const std::string op = kCOpNames[n->op];
        switch (static_cast<iec::Slot>(n->aux)) {
          case iec::Slot::I: {
            auto* bn = static_cast<const ops::Bin<bool, int64_t>*>(n);
            Value* x = NodeI(bn->l);
            Value* y = NodeI(bn->r);
            return Call("norv_n_cmp_" + op + (n->usigned ? "_u" : "_i"), {x, y});
          }
          case iec::Slot::F: {
            auto* bn = static_cast<const ops::Bin<bool, double>*>(n);
            Value* x = NodeF(bn->l);
            Value* y = NodeF(bn->r);
            return Call("norv_n_cmp_" + op + "_f", {x, y});
          }
          case iec::Slot::B: {
            auto* bn = static_cast<const ops::Bin<bool, bool>*>(n);
            Value* x = NodeB(bn->l);
            Value* y = NodeB(bn->r);
            return Call("norv_n_cmp_" + op + "_b", {x, y});
          }
          case iec::Slot::S:
            break;
        }
        return Eval(n, i1_);
      }
      default:
        return Eval(n, i1_);
    }
  }

  // ---- statements ----
  // The body ends: unchecked, it returns the count of instructions before phi and the jumps
  // taken; checked, the count is handed over and it returns 0.
  void End(int64_t phi) {
    if (mode_ == 0) {
      b_.CreateRet(b_.CreateAdd(N(), I64(phi)));
    } else {
      Call("norv_n_set_count", {f_, Cnt()});
      b_.CreateRet(I64(0));
    }
  }
  void RunNode(const StmtFn* s) {
    for (const BuiltinRun& r : kBuiltinRuns) {
      if (s->run == r.run) {
        Call(r.name, {Record(s, r.size), B_, I_, cycle_});
        return;
      }
    }
#define NORV_N_BI_INLINE(Name, Step) \
  if (Builtin<Step>(s, #Name)) return;
    NORV_ST_BUILTIN_STEPS(NORV_N_BI_INLINE)
#undef NORV_N_BI_INLINE
    for (const StoreRun& r : kStoreRuns) {
      if (s->run != r.run) continue;
      switch (r.cls) {
        case 0:
          return Store(*static_cast<const StoreElem<bool>*>(s), r);
        case 1:
          return Store(*static_cast<const StoreElem<int64_t>*>(s), r);
        default:
          return Store(*static_cast<const StoreElem<double>*>(s), r);
      }
    }
    auto* ft = llvm::FunctionType::get(b_.getVoidTy(), {ptr_, ptr_}, false);
    BeforeCall();
    b_.CreateCall(ft, Ptr(reinterpret_cast<const void*>(s->run)), {Ptr(s), f_});
    AfterCall();
  }
  // A built-in block's call whose arguments include expressions (BuiltinCall::Run<true,
  // IFirst>) or on an element of an array of instances (DynBuiltinCall::Run), as those run:
  // the element's place first, the inputs given written in the written order (integers first
  // when IFirst), read from the caller's cells, then the block's step on its cells.
  template <class Step>
  bool Builtin(const StmtFn* s, const char* name) {
    using Static = BuiltinCall<Step>;
    using Dyn = DynBuiltinCall<Step>;
    const std::string step = std::string("norv_n_bi_") + name + "_step";
    if (s->run == &Static::template Run<true, false> ||
        s->run == &Static::template Run<true, true>) {
      auto* c = static_cast<const Static*>(s);
      WriteInputs(B_, I_, c->bin, Step::kInB, c->iin, Step::kInI,
                  s->run == &Static::template Run<true, true>);
      Call(step, {b_.CreateGEP(b_.getInt8Ty(), B_, I64(c->b)), b_.CreateGEP(i64_, I_, I64(c->i)),
                  cycle_});
      return true;
    }
    if (s->run == &Dyn::template Run<false> || s->run == &Dyn::template Run<true>) {
      auto* d = static_cast<const Dyn*>(s);
      Value* ob = I64(d->dyn->base.B);
      Value* oi = I64(d->dyn->base.I);
      for (const IndexTerm& t : d->dyn->terms) {
        Value* n = Call("norv_n_term", {Record(&t, sizeof t), NodeI(t.idx)});
        ob = b_.CreateAdd(ob, b_.CreateMul(n, I64(t.elem.B)));
        oi = b_.CreateAdd(oi, b_.CreateMul(n, I64(t.elem.I)));
      }
      Value* B = b_.CreateGEP(b_.getInt8Ty(), B_, ob);
      Value* I = b_.CreateGEP(i64_, I_, oi);
      WriteInputs(B, I, d->bin, d->nb, d->iin, d->ni, s->run == &Dyn::template Run<true>);
      Call(step, {B, I, cycle_});
      return true;
    }
    return false;
  }
  // Writes a built-in call's inputs to the instance's cells B and I, each read from the
  // caller's: the truth inputs first, or the integer inputs when ifirst.
  void WriteInputs(Value* B, Value* I, const BuiltinArg<bool>* bin, int nb,
                   const BuiltinArg<int64_t>* iin, int ni, bool ifirst) {
    auto truths = [&] {
      for (int j = 0; j < nb; ++j)
        Call("norv_n_setb", {B, I64(bin[j].dst), GetB(bin[j].v.form, bin[j].v)});
    };
    auto ints = [&] {
      for (int j = 0; j < ni; ++j)
        Call("norv_n_seti", {I, I64(iin[j].dst), GetI(iin[j].v.form, iin[j].v)});
    };
    if (ifirst) {
      ints();
      truths();
    } else {
      truths();
      ints();
    }
  }
  // An element store (StoreElem): the value, then the element's place.
  template <class V>
  void Store(const StoreElem<V>& s, const StoreRun& r) {
    const std::string cls = std::is_same_v<V, bool> ? "b" : std::is_same_v<V, int64_t> ? "i" : "f";
    Value* v = Get(r.v, s.v);
    Value* cell = r.t == Form::kElemExpr
                      ? Call("norv_n_cellat_" + cls, {Op(s.t), NodeI(s.t.ix)})
                      : Call("norv_n_cellof_" + cls + "_" + kFormNames[static_cast<int>(r.t)],
                             {Op(s.t), B_, I_, F_});
    Call("norv_n_set" + cls, {std::is_same_v<V, bool>      ? B_
                              : std::is_same_v<V, int64_t> ? I_
                                                           : F_,
                              cell, v});
  }
  // Unless cond, go on at p.to (taking p.delta); else at the next instruction.
  void Unless(Value* cond, const st::Instr& p, int64_t i) {
    BasicBlock* no = Block();
    b_.CreateCondBr(cond, bb_[i + 1], no);
    b_.SetInsertPoint(no);
    Taken(p.delta);
    Go(p.to);
  }
  void SetI(Value* k, Value* v) { Call("norv_n_seti", {I_, k, v}); }

  void Instr(const st::Instr& p, int64_t i) {
    const OpInfo& info = kOpInfo[static_cast<int>(p.op)];
    switch (WhatOf(p.op)) {
      case What::kEnd:
        End(p.phi);
        return;
      case What::kReturn:
        Tick(1);
        End(p.phi + 1);
        return;
      case What::kRun:
        Tick(p.cost);
        FaultPoint(p);
        RunNode(p.node);
        Go(i + 1);
        return;
      case What::kJump:
        Taken(p.delta);
        Go(p.to);
        return;
      case What::kExit:
        Tick(1);
        Taken(p.delta);
        Go(p.to);
        return;
      case What::kForInit: {
        Tick(1);
        FaultPoint(p);
        Value* from = GetI(Form::kExpr, p.a);
        Value* limit = GetI(Form::kExpr, p.b);
        Value* iters = Call("norv_n_iters", {from, limit, I64(p.step)});
        BasicBlock* none = Block();
        BasicBlock* some = Block();
        b_.CreateCondBr(b_.CreateICmpEQ(iters, I64(0)), none, some);
        b_.SetInsertPoint(none);
        Taken(p.delta);
        Go(p.to);
        b_.SetInsertPoint(some);
        b_.CreateStore(from, lc_[p.depth]);
        b_.CreateStore(b_.CreateSub(iters, I64(1)), left_[p.depth]);
        SetI(I64(p.k), from);
        Go(i + 1);
        return;
      }
      case What::kForEmpty: {
        Tick(1);
        FaultPoint(p);
        Value* from = GetI(Form::kExpr, p.a);
        Value* limit = GetI(Form::kExpr, p.b);
        Call(mode_ == 0 ? "norv_n_for_empty_0" : "norv_n_for_empty_1",
             {from, limit, I64(p.step), b_.getInt32(static_cast<int>(p.kind)), I_, I64(p.k),
              mode_ == 0 ? n_ : cnt_});
        Go(i + 1);
        return;
      }
      case What::kForNext: {
        if (mode_ == 1) b_.CreateStore(b_.CreateAdd(Cnt(), I64(1)), cnt_);  // not checked
        Value* left = b_.CreateLoad(i64_, left_[p.depth]);
        BasicBlock* more = Block();
        b_.CreateCondBr(b_.CreateICmpEQ(left, I64(0)), bb_[i + 1], more);
        b_.SetInsertPoint(more);
        b_.CreateStore(b_.CreateSub(left, I64(1)), left_[p.depth]);
        Value* c = Call("norv_n_add", {b_.CreateLoad(i64_, lc_[p.depth]), I64(p.step)});
        b_.CreateStore(c, lc_[p.depth]);
        SetI(I64(p.k), c);
        Taken(p.delta);
        Go(p.to);
        return;
      }
      case What::kCase: {
        Tick(1);
        FaultPoint(p);
        Value* v = GetI(info.a, p.a);
        for (const CaseArm& arm : p.arms) {
          BasicBlock* hit = Block();
          BasicBlock* next = Block();
          Value* in =
              b_.CreateAnd(b_.CreateICmpSLE(I64(arm.lo), v), b_.CreateICmpSLE(v, I64(arm.hi)));
          b_.CreateCondBr(in, hit, next);
          b_.SetInsertPoint(hit);
          Taken(arm.delta);
          Go(arm.to);
          b_.SetInsertPoint(next);
        }
        Taken(p.delta);
        Go(p.to);
        return;
      }
      case What::kSetBool:
        Tick(p.cost);
        FaultPoint(p);
        Call("norv_n_setb", {B_, I64(p.k), GetB(info.a, p.t)});
        Go(i + 1);
        return;
      case What::kJumpBool:
        Tick(p.cost);
        FaultPoint(p);
        Unless(GetB(info.a, p.t), p, i);
        return;
      case What::kSet:
        Tick(p.cost);
        FaultPoint(p);
        SetI(I64(p.k), GetI(info.a, p.a));
        Go(i + 1);
        return;
      case What::kSetElem: {
        Tick(p.cost);
        FaultPoint(p);
        Value* v = GetI(info.b, p.b);
        Value* cell = info.a == Form::kExpr
                          ? Call("norv_n_cellat_i", {Op(p.a), NodeI(p.a.ix)})
                          : Call(std::string("norv_n_cellof_i_") +
                                     kFormNames[static_cast<int>(ElemForm(info.a))],
                                 {Op(p.a), B_, I_, F_});
        SetI(cell, v);
        Go(i + 1);
        return;
      }
      case What::kArith: {
        Tick(p.cost);
        FaultPoint(p);
        Value* x = GetI(info.a, p.a);
        Value* y = GetI(info.b, p.b);
        SetI(I64(p.k), IOp(p.iop, p.kind, x, y, &p.pos));
        Go(i + 1);
        return;
      }
      case What::kExitIf:
      case What::kJumpCmp: {
        Tick(WhatOf(p.op) == What::kExitIf ? 1 : p.cost);
        FaultPoint(p);
        Value* x = GetI(info.a, p.a);
        Value* y = GetI(info.b, p.b);
        Value* cond =
            Call(std::string("norv_n_cmp_") + kCOpNames[info.c] + "_flip", {x, y, I64(p.flip)});
        if (WhatOf(p.op) == What::kJumpCmp) {
          Unless(cond, p, i);
          return;
        }
        BasicBlock* exit = Block();
        b_.CreateCondBr(cond, exit, bb_[i + 1]);
        b_.SetInsertPoint(exit);
        Tick(1);  // the EXIT
        Taken(p.delta);
        Go(p.to);
        return;
      }
      case What::kSetFloat:
        Tick(p.cost);
        FaultPoint(p);
        Call("norv_n_setf", {F_, I64(p.k), GetF(info.a, p.x)});
        Go(i + 1);
        return;
      case What::kArithF: {
        Tick(p.cost);
        FaultPoint(p);
        Value* r = FOp(
            static_cast<ops::FOp>(info.c), p.real, [&] { return GetF(info.a, p.x); },
            [&] { return GetF(info.b, p.y); }, &p.pos);
        Call("norv_n_setf", {F_, I64(p.k), r});
        Go(i + 1);
        return;
      }
    }
  }

  llvm::Module& m_;
  llvm::LLVMContext& c_;
  llvm::IRBuilder<> b_;
  const st::Instr* s_;
  const st::Instr* end_;
  int mode_;
  int loops_ = 0;
  llvm::Type *i1_, *i64_, *dbl_, *ptr_;
  llvm::Function* fn_;
  llvm::Function* entry_;
  Value *f_ = nullptr, *fault_ = nullptr, *B_ = nullptr, *I_ = nullptr, *F_ = nullptr,
        *cycle_ = nullptr;
  llvm::AllocaInst* n_ = nullptr;
  llvm::AllocaInst* cnt_ = nullptr;
  llvm::AllocaInst* base_ = nullptr;
  Value* budget_ = nullptr;
  std::vector<llvm::AllocaInst*> lc_, left_;
  std::vector<BasicBlock*> bb_;
};

// The passes that make the operations' calls into straight code: every operation function
// inlined, its record's fields folded to constants, the frame's values kept in registers,
// common values computed once, then the functions no longer called dropped.
void Optimize(llvm::Module& m) {
  llvm::LoopAnalysisManager lam;
  llvm::FunctionAnalysisManager fam;
  llvm::CGSCCAnalysisManager cgam;
  llvm::ModuleAnalysisManager mam;
  llvm::PassBuilder pb;
  pb.registerModuleAnalyses(mam);
  pb.registerCGSCCAnalyses(cgam);
  pb.registerFunctionAnalyses(fam);
  pb.registerLoopAnalyses(lam);
  pb.crossRegisterProxies(lam, fam, cgam, mam);
  llvm::ModulePassManager mpm;
  mpm.addPass(llvm::AlwaysInlinerPass());
  // The operation functions are all inlined: they go before the function passes run.
  mpm.addPass(llvm::GlobalDCEPass());
  llvm::FunctionPassManager fpm;
  fpm.addPass(llvm::SROAPass(llvm::SROAOptions::ModifyCFG));
  fpm.addPass(llvm::EarlyCSEPass(true));
  fpm.addPass(llvm::InstCombinePass());
  fpm.addPass(llvm::SimplifyCFGPass());
  fpm.addPass(llvm::GVNPass());
  fpm.addPass(llvm::InstCombinePass());
  fpm.addPass(llvm::DSEPass());
  mpm.addPass(llvm::createModuleToFunctionPassAdaptor(std::move(fpm)));
  mpm.addPass(llvm::GlobalDCEPass());
  mpm.run(m, mam);
}

// Whether making a unit's code stops early (the process is ending).
struct Stop {
  const std::atomic<bool>* flag;
  explicit operator bool() const { return *flag; }
};

// Makes the code of bodies (POUs with a body) and sets their nativeBody; stops early when stop
// says so.
base::Result<std::unique_ptr<UnitCode>> Make(const std::vector<FBType*>& bodies, Stop stop) {
  Jit& jit = TheJit();
  if (!jit.jit) return base::Fail("no JIT: " + jit.error);

  auto ctx = std::make_unique<llvm::LLVMContext>();
  auto buf = llvm::MemoryBuffer::getMemBuffer(
      llvm::StringRef(kNativeOpsBitcode.data(), kNativeOpsBitcode.size()), "native_ops", false);
  auto parsed = llvm::parseBitcodeFile(buf->getMemBufferRef(), *ctx);
  if (!parsed) return base::Fail("operations: " + ErrText(parsed.takeError()));
  std::unique_ptr<llvm::Module> m = std::move(*parsed);
  m->setModuleIdentifier("norv_unit");

  const uint64_t unit = jit.units.fetch_add(1);
  std::vector<std::string> names;
  std::vector<bool> leaves;
  for (size_t i = 0; i < bodies.size(); ++i) {
    const FBType& fb = *bodies[i];
    const int mode = fb.bodyBound < kUnbounded ? 0 : 1;
    names.push_back(base::Sprintf("norv_body_%d_%d", unit, static_cast<int64_t>(i)));
    leaves.push_back(BodyGen(*m, fb, mode, names.back()).Emit());
    if (stop) return base::Fail("stopped");
  }
  // The operation functions are inlined and then dropped; those no body calls go at once.
  // Every definition but the bodies' entry points is local to this unit's code: one left
  // external (a template the operations use, defined weak in every unit's module) would be
  // bound by the JIT to the copy of the unit that defined it first, whose code may be freed
  // while this unit still calls it.
  llvm::GlobalVariable* used = m->getGlobalVariable("llvm.used");
  if (used != nullptr) used->eraseFromParent();
  llvm::GlobalVariable* cused = m->getGlobalVariable("llvm.compiler.used");
  if (cused != nullptr) cused->eraseFromParent();
  for (auto it = m->begin(); it != m->end();) {
    llvm::Function& f = *it++;
    if (!f.isDeclaration() && !f.getName().starts_with("norv_body_")) {
      f.setLinkage(llvm::GlobalValue::InternalLinkage);
      f.setComdat(nullptr);
      if (f.use_empty()) f.eraseFromParent();
    }
  }
  for (llvm::GlobalVariable& g : m->globals()) {
    if (!g.isDeclaration() && !g.hasLocalLinkage() && !g.hasAppendingLinkage()) {
      g.setLinkage(llvm::GlobalValue::InternalLinkage);
      g.setComdat(nullptr);
    }
  }
  {
    std::string err;
    llvm::raw_string_ostream os(err);
    if (llvm::verifyModule(*m, &os)) return base::Fail("invalid code: " + err);
  }
  if (stop) return base::Fail("stopped");
  Optimize(*m);
  if (stop) return base::Fail("stopped");

  auto rt = jit.jit->getMainJITDylib().createResourceTracker();
  if (auto e =
          jit.jit->addIRModule(rt, llvm::orc::ThreadSafeModule(std::move(m), std::move(ctx)))) {
    return base::Fail(ErrText(std::move(e)));
  }
  auto code = std::make_unique<UnitCode>(rt);
  std::vector<NativeBodyFn> fns;
  std::vector<NativeLeafFn> leaf_fns;
  for (size_t i = 0; i < bodies.size(); ++i) {
    auto addr = jit.jit->lookup(names[i]);
    if (!addr) return base::Fail(ErrText(addr.takeError()));
    fns.push_back(addr->toPtr<NativeBodyFn>());
    leaf_fns.push_back(nullptr);
    // A body with VAR_TEMP variables resets them first, through its entry.
    if (leaves[i] && bodies[i]->temps.empty()) {
      auto leaf = jit.jit->lookup(names[i] + "_leaf");
      if (!leaf) return base::Fail(ErrText(leaf.takeError()));
      leaf_fns.back() = leaf->toPtr<NativeLeafFn>();
    }
  }
  for (size_t i = 0; i < bodies.size(); ++i) {
    bodies[i]->nativeChecked = bodies[i]->bodyBound >= kUnbounded;
    bodies[i]->nativeLeaf.store(leaf_fns[i], std::memory_order_release);
    bodies[i]->nativeBody.store(fns[i], std::memory_order_release);
  }
  return code;
}

}  // namespace

}  // namespace norv::st

// The module's entry points (st/native.cc looks them up by name). Make: the code of bodies[0..n)
// (their nativeBody set), or null with the reason in *error; stops early when *stop is set. Free:
// frees code that Make returned.
extern "C" [[gnu::visibility("default")]] void* norv_st_native_make(norv::st::FBType* const* bodies,
                                                                    size_t n,
                                                                    const std::atomic<bool>* stop,
                                                                    std::string* error) {
  auto code =
      norv::st::Make(std::vector<norv::st::FBType*>(bodies, bodies + n), norv::st::Stop{stop});
  if (!code) {
    *error = code.error().Message();
    return nullptr;
  }
  return code->release();
}
extern "C" [[gnu::visibility("default")]] void norv_st_native_free(void* code) {
  delete static_cast<norv::st::UnitCode*>(code);
}
