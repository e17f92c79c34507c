// The native back end's code generator (st/native.h): one LLVM module per unit, holding the
// operation functions of st/native_ops.cc (embedded bitcode) and one function per body,
// optimised, compiled and linked by an ORC LLJIT into the range of addresses the engine
// reserved (st/native_gen.h). The only translation unit that includes LLVM: it is built as a
// loadable module (libnorv_st_llvm.so), which only the generator's process loads (a child of
// the engine's, sharing its memory as it was when forked), so that the engine's process never
// loads libLLVM. The program exports its symbols (-rdynamic): the module's references to the
// engine's functions (run functions, eval functions, faults) bind to the program's own, at the
// same addresses as in the engine's process.
#include <llvm/Bitcode/BitcodeReader.h>
#include <llvm/ExecutionEngine/JITLink/JITLinkMemoryManager.h>
#include <llvm/ExecutionEngine/Orc/CompileUtils.h>
#include <llvm/ExecutionEngine/Orc/Core.h>
#include <llvm/ExecutionEngine/Orc/IRCompileLayer.h>
#include <llvm/ExecutionEngine/Orc/ObjectLinkingLayer.h>
#include <llvm/ExecutionEngine/Orc/Shared/AllocationActions.h>
#include <llvm/ExecutionEngine/Orc/JITTargetMachineBuilder.h>
#include <llvm/ExecutionEngine/Orc/LLJIT.h>
#include <llvm/ExecutionEngine/Orc/ThreadSafeModule.h>
#include <llvm/IR/CFG.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/PassManager.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/MDBuilder.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/CommandLine.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Transforms/IPO/AlwaysInliner.h>
#include <llvm/Transforms/Utils/Cloning.h>
#include <llvm/Transforms/Utils/ValueMapper.h>
#include <llvm/Transforms/IPO/GlobalDCE.h>
#include <llvm/Transforms/InstCombine/InstCombine.h>
#include <llvm/Transforms/Scalar/DeadStoreElimination.h>
#include <llvm/Transforms/Scalar/EarlyCSE.h>
#include <llvm/Transforms/Scalar/GVN.h>
#include <llvm/Transforms/Scalar/SROA.h>
#include <llvm/Transforms/Scalar/SimplifyCFG.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "st/builtin_call.h"
#include "st/frame.h"
#include "st/instr.h"
#include "st/native.h"
#include "st/native_gen.h"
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

// ---- the JIT, linking into the engine's range ----

// The linked code of the unit being made: every allocation since the unit began, one after
// the other in the range, and the unwind tables among them.
struct Linked {
  uintptr_t lo = 0, hi = 0;
  std::vector<gen::Segment> segs;
  std::vector<uintptr_t> eh_frames;
};

// Places what JITLink links in the range the engine reserved (st/native_gen.h), page by page
// from its start, writing it here; the engine copies it from this process's memory. Memory is
// never given back: this process ends after its request.
class RangeMemoryManager : public llvm::jitlink::JITLinkMemoryManager {
 public:
  RangeMemoryManager(uintptr_t lo, size_t size, Linked* linked)
      : next_(lo), end_(lo + size), page_(static_cast<uint64_t>(sysconf(_SC_PAGESIZE))),
        linked_(linked) {}

  void allocate(const llvm::jitlink::JITLinkDylib*, llvm::jitlink::LinkGraph& g,
                OnAllocatedFunction done) override {
    llvm::jitlink::BasicLayout layout(g);
    auto sizes = layout.getContiguousPageBasedLayoutSizes(page_);
    if (!sizes) return done(sizes.takeError());
    if (sizes->total() > end_ - next_) {
      return done(llvm::make_error<llvm::StringError>("the code is larger than its range",
                                                      llvm::inconvertibleErrorCode()));
    }
    const uintptr_t lo = next_;
    if (sizes->total() > 0 &&
        mprotect(reinterpret_cast<void*>(lo), sizes->total(), PROT_READ | PROT_WRITE) != 0) {
      return done(llvm::errorCodeToError(std::error_code(errno, std::generic_category())));
    }
    uint64_t standard = lo, finalize = lo + sizes->StandardSegs;
    std::vector<gen::Segment> segs;
    for (auto& [group, seg] : layout.segments()) {
      const bool keep = group.getMemLifetime() == llvm::orc::MemLifetime::Standard;
      uint64_t& at = keep ? standard : finalize;
      seg.WorkingMem = reinterpret_cast<char*>(at);
      seg.Addr = llvm::orc::ExecutorAddr(at);
      const uint64_t size = seg.ContentSize + seg.ZeroFillSize;
      if (keep && size > 0) {
        const auto prot = llvm::orc::toSysMemoryProtectionFlags(group.getMemProt());
        int p = 0;
        if (prot & llvm::sys::Memory::MF_READ) p |= PROT_READ;
        if (prot & llvm::sys::Memory::MF_WRITE) p |= PROT_WRITE;
        if (prot & llvm::sys::Memory::MF_EXEC) p |= PROT_EXEC;
        segs.push_back({static_cast<uintptr_t>(at), static_cast<size_t>(size), p});
      }
      at += llvm::alignTo(size, page_);
    }
    if (auto e = layout.apply()) return done(std::move(e));
    next_ = lo + sizes->total();
    if (linked_->lo == 0) linked_->lo = lo;
    linked_->hi = lo + sizes->StandardSegs;
    linked_->segs.insert(linked_->segs.end(), segs.begin(), segs.end());
    if (auto* eh = g.findSectionByName(".eh_frame")) {
      llvm::jitlink::SectionRange r(*eh);
      if (!r.empty()) linked_->eh_frames.push_back(static_cast<uintptr_t>(r.getStart().getValue()));
    }
    done(std::make_unique<InFlight>(g));
  }

  void deallocate(std::vector<FinalizedAlloc> allocs, OnDeallocatedFunction done) override {
    for (FinalizedAlloc& a : allocs) a.release();
    done(llvm::Error::success());
  }

 private:
  // Finalising runs the graph's actions here; the protections are the engine's to apply.
  class InFlight : public InFlightAlloc {
   public:
    explicit InFlight(llvm::jitlink::LinkGraph& g) : g_(g) {}
    void finalize(OnFinalizedFunction done) override {
      auto dealloc = llvm::orc::shared::runFinalizeActions(g_.allocActions());
      if (!dealloc) return done(dealloc.takeError());
      done(FinalizedAlloc(llvm::orc::ExecutorAddr(1)));
    }
    void abandon(OnAbandonedFunction done) override { done(llvm::Error::success()); }

   private:
    llvm::jitlink::LinkGraph& g_;
  };

  uint64_t next_, end_, page_;
  Linked* linked_;
};

// The size from which a body's code is large: more LLVM instructions than this once the
// operations are inlined. The passes whose cost grows faster than the code (dead stores and
// redundant loads across blocks) leave a large body alone, and its machine code is made by the
// fast instruction selector and register allocator without the optimising machine passes,
// whose cost grows with the square of a block's length; the default profile's largest body
// holds under half of it.
constexpr size_t kLargeBody = 12000;
constexpr const char* kLargeAttr = "norv-large";
constexpr const char* kFastFlag = "norv.fast-codegen";  // a module of large bodies

// Makes a module's machine code at the optimisation level it asks for: without the
// optimising machine passes for a module flagged kFastFlag (large bodies, Optimize), with them
// otherwise.
class TwoLevelCompiler : public llvm::orc::IRCompileLayer::IRCompiler {
 public:
  TwoLevelCompiler(std::unique_ptr<llvm::TargetMachine> opt,
                   std::unique_ptr<llvm::TargetMachine> fast)
      : IRCompiler(llvm::orc::irManglingOptionsFromTargetOptions(opt->Options)),
        opt_tm_(std::move(opt)),
        fast_tm_(std::move(fast)),
        opt_(*opt_tm_),
        fast_(*fast_tm_) {}
  llvm::Expected<std::unique_ptr<llvm::MemoryBuffer>> operator()(llvm::Module& m) override {
    return m.getModuleFlag(kFastFlag) != nullptr ? fast_(m) : opt_(m);
  }

 private:
  std::unique_ptr<llvm::TargetMachine> opt_tm_, fast_tm_;
  llvm::orc::SimpleCompiler opt_, fast_;
};

struct Jit {
  std::unique_ptr<llvm::orc::LLJIT> jit;
  Linked linked;  // of the unit being made
};

// The JIT of this process, linking into [lo, lo + size); null with the reason in *error.
std::unique_ptr<Jit> MakeJit(uintptr_t lo, size_t size, std::string* error) {
  auto out = std::make_unique<Jit>();
  // The machine passes whose work grows fastest with a body's size and that gain the bodies'
  // straight code little: scheduling, and moving or merging instructions across blocks. The
  // generator runs in a process of its own, so these settings are its alone.
  static const char* const kCodegenOptions[] = {"norv", "-enable-misched=false",
                                                "-disable-machine-licm", "-disable-machine-cse",
                                                "-disable-machine-sink"};
  llvm::cl::ParseCommandLineOptions(static_cast<int>(std::size(kCodegenOptions)), kCodegenOptions);
  llvm::InitializeNativeTarget();
  llvm::InitializeNativeTargetAsmPrinter();
  llvm::InitializeNativeTargetAsmParser();  // the float operations are written as inline asm
  // The generic x86-64 target: the same code, and so the same results, on every machine.
  llvm::orc::JITTargetMachineBuilder tmb{llvm::Triple("x86_64-pc-linux-gnu")};
  tmb.setCPU("x86-64");
  tmb.setCodeGenOptLevel(llvm::CodeGenOptLevel::Default);
  tmb.getOptions().AllowFPOpFusion = llvm::FPOpFusion::Strict;
  // Instruction selection block by block: the bodies' IR is already optimised, and the fast
  // selector costs their code nothing measurable while it halves the selector's time.
  tmb.getOptions().EnableFastISel = true;
  Linked* linked = &out->linked;
  auto jit =
      llvm::orc::LLJITBuilder()
          .setJITTargetMachineBuilder(std::move(tmb))
          .setPlatformSetUp(llvm::orc::setUpInactivePlatform)
          .setCompileFunctionCreator(
              [](llvm::orc::JITTargetMachineBuilder tmb)
                  -> llvm::Expected<std::unique_ptr<llvm::orc::IRCompileLayer::IRCompiler>> {
                auto opt = tmb.createTargetMachine();
                if (!opt) return opt.takeError();
                tmb.setCodeGenOptLevel(llvm::CodeGenOptLevel::None);
                auto fast = tmb.createTargetMachine();
                if (!fast) return fast.takeError();
                return std::make_unique<TwoLevelCompiler>(std::move(*opt), std::move(*fast));
              })
          .setObjectLinkingLayerCreator(
              [lo, size, linked](llvm::orc::ExecutionSession& es, const llvm::Triple&)
                  -> llvm::Expected<std::unique_ptr<llvm::orc::ObjectLayer>> {
                return std::make_unique<llvm::orc::ObjectLinkingLayer>(
                    es, std::make_unique<RangeMemoryManager>(lo, size, linked));
              })
          .create();
  if (!jit) {
    *error = ErrText(jit.takeError());
    return nullptr;
  }
  llvm::orc::SymbolMap host;
  for (const HostSymbol& s : kHostSymbols) {
    host[(*jit)->mangleAndIntern(s.name)] = {
        llvm::orc::ExecutorAddr::fromPtr(s.addr),
        llvm::JITSymbolFlags::Exported | llvm::JITSymbolFlags::Callable};
  }
  if (auto e = (*jit)->getMainJITDylib().define(llvm::orc::absoluteSymbols(std::move(host)))) {
    *error = ErrText(std::move(e));
    return nullptr;
  }
  out->jit = std::move(*jit);
  return out;
}

// ---- code generation ----

// One body's code, as two functions: the body itself, int64_t(Frame* f, uint8_t* B, int64_t* I,
// double* F, int64_t cycle, int64_t* fault_count), which returns what its run adds to the Call's
// count, and its entry void(Frame* f, int64_t* fault_count) (FBType::nativeBody), which reads the
// frame's cells and adds the count. A body that never uses f (no call of other code, unchecked)
// is a leaf: it may be run without a frame (FBType::nativeLeaf). Mode 0 (unchecked) or 1
// (checked) as the interpreter's handlers of that mode (st/run.cc).
class BodyGen {
 public:
  BodyGen(llvm::Module& m, const FBType& fb, int mode, const std::string& name, int64_t max_ir)
      : m_(m),
        c_(m.getContext()),
        b_(c_, llvm::ConstantFolder(),
           llvm::IRBuilderCallbackInserter([this](llvm::Instruction*) { ++emitted_; })),
        s_(fb.body),
        end_(fb.bodyEnd),
        fb_(&fb),
        mode_(mode),
        max_ir_(max_ir) {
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
  // else it is inlined into the entry). nullopt, and nothing left in the module, when the body
  // would hold more than max_ir instructions.
  std::optional<bool> Emit() {
    if (!EmitBody()) {
      fn_->dropAllReferences();
      entry_->eraseFromParent();
      fn_->eraseFromParent();
      return std::nullopt;
    }
    const bool leaf = f_->use_empty();
    Value* f = entry_->getArg(0);
    if (leaf) {
      b_.SetInsertPoint(BasicBlock::Create(c_, "entry", entry_));
      Value* n = b_.CreateCall(fn_, {f, Call("norv_n_B", {f}), Call("norv_n_I", {f}),
                                     Call("norv_n_F", {f}), Call("norv_n_cycle", {f}),
                                     entry_->getArg(1)});
      Call("norv_n_count", {f, n});
      b_.CreateRetVoid();
      return true;
    }
    // Not a leaf: the body becomes the entry itself, its blocks moved over, its cells read from
    // the frame first and its count added where it returns.
    entry_->splice(entry_->end(), fn_);
    BasicBlock* first = &entry_->getEntryBlock();
    b_.SetInsertPoint(first, first->getFirstInsertionPt());
    Value* args[] = {f, Call("norv_n_B", {f}), Call("norv_n_I", {f}), Call("norv_n_F", {f}),
                     Call("norv_n_cycle", {f}), entry_->getArg(1)};
    for (unsigned a = 0; a < 6; ++a) fn_->getArg(a)->replaceAllUsesWith(args[a]);
    std::vector<llvm::ReturnInst*> rets;
    for (BasicBlock& bb : *entry_) {
      if (auto* r = llvm::dyn_cast<llvm::ReturnInst>(bb.getTerminator())) rets.push_back(r);
    }
    for (llvm::ReturnInst* r : rets) {
      b_.SetInsertPoint(r);
      Call("norv_n_count", {f, r->getReturnValue()});
      b_.CreateRetVoid();
      r->eraseFromParent();
    }
    fn_->eraseFromParent();
    fn_ = nullptr;
    return false;
  }

 private:
  // False when the body grows past max_ir_ instructions.
  bool EmitBody() {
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
    // The instructions a jump goes to: a run never goes on into one.
    target_.assign(static_cast<size_t>(count), false);
    for (int64_t i = 0; i < count; ++i) {
      const st::Instr& p = s_[i];
      const What w = WhatOf(p.op);
      if (!GoesTo(w) && w != What::kCase) continue;
      target_[p.to] = true;
      for (const CaseArm& arm : p.arms) target_[arm.to] = true;
    }
    b_.CreateBr(bb_[0]);
    for (int64_t i = 0; i < count; ++i) {
      b_.SetInsertPoint(bb_[i]);
      Instr(s_[i], i);
      if (emitted_ > max_ir_) return false;
    }
    return true;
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
  // Checked: counts a statement's operations. The statements of a straight stretch (a run:
  // no jump into it, no branch or call of other code before its last) are checked once, at
  // its start, for the count at its end: past the budget, the interpreter runs them instead
  // (st::RunToFault), up to the fault that must come among them. A count that is not a
  // statement's own (an EXIT's) is checked where it is counted (Over).
  void Tick(int64_t by) {
    if (mode_ == 0) return;
    if (!at_start_) {
      Value* c = b_.CreateAdd(Cnt(), I64(by));
      b_.CreateStore(c, cnt_);
      BasicBlock* ok = Block();
      BasicBlock* from = b_.GetInsertBlock();
      b_.CreateCondBr(b_.CreateICmpSGT(c, budget_), Over(), ok, Cold());
      over_count_->addIncoming(c, from);
      b_.SetInsertPoint(ok);
      return;
    }
    at_start_ = false;
    if (run_end_ == nullptr) {
      // The run begins: its end's count (the total is filled in when it ends) against the
      // budget.
      Value* start = Cnt();
      run_end_ = llvm::BinaryOperator::CreateAdd(start, I64(0), "run");
      b_.Insert(run_end_);
      run_total_ = 0;
      BasicBlock* ok = Block();
      BasicBlock* from = b_.GetInsertBlock();
      b_.CreateCondBr(b_.CreateICmpSGT(run_end_, budget_), Resume(), ok, Cold());
      resume_count_->addIncoming(start, from);
      resume_at_->addIncoming(Ptr(&s_[cur_]), from);
      b_.SetInsertPoint(ok);
    }
    run_total_ += by;
    b_.CreateStore(b_.CreateAdd(Cnt(), I64(by)), cnt_);
  }
  // Ends the run under way, if any.
  void EndRun() {
    if (run_end_ == nullptr) return;
    run_end_->setOperand(1, I64(run_total_));
    run_end_ = nullptr;
  }
  // The block that hands a run past the budget over to the interpreter, the count at the
  // run's start and its first instruction given.
  BasicBlock* Resume() {
    return Ending(resume_, "resume", [&] {
      resume_count_ = b_.CreatePHI(i64_, 0, "count");
      resume_at_ = b_.CreatePHI(ptr_, 0, "at");
      Call("norv_n_set_count", {f_, resume_count_});
      b_.CreateStore(I64(0), fault_);
      auto* ft = llvm::FunctionType::get(b_.getVoidTy(), {ptr_, ptr_, ptr_}, false);
      b_.CreateCall(ft, Ptr(reinterpret_cast<const void*>(&RunToFault)),
                    {f_, resume_at_, Ptr(fb_)});
    });
  }
  // The block that faults past the budget, its count (a phi of the statements' counts) handed
  // over.
  BasicBlock* Over() {
    return Ending(over_, "over", [&] {
      over_count_ = b_.CreatePHI(i64_, 0, "count");
      Call("norv_n_set_count", {f_, over_count_});
      b_.CreateStore(I64(0), fault_);
      Call("norv_n_over_budget", {f_});
    });
  }
  // block, made on first use as a block named name holding what fill emits (ending in a call
  // that never returns), then unreachable. The insertion point is left where it was.
  template <class Fill>
  BasicBlock* Ending(BasicBlock*& block, const char* name, Fill fill) {
    if (block != nullptr) return block;
    llvm::IRBuilderBase::InsertPointGuard keep(b_);
    block = BasicBlock::Create(c_, name, fn_);
    b_.SetInsertPoint(block);
    fill();
    b_.CreateUnreachable();
    return block;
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
    EndRun();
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

  // CASE v OF p.arms: the first arm whose range holds v is taken, else p's own jump. The arms
  // become disjoint ranges, each of the first arm that holds it; few values in all give one
  // switch (a jump table), many a binary search over the ranges. Either way the code grows
  // with the labels and its depth, which the passes' cost follows, with their logarithm.
  void Case(const Instr& p, Value* v) {
    struct Range {
      int64_t lo, hi;
      size_t arm;
    };
    std::map<int64_t, Range> by_lo;  // disjoint, by their first value
    for (size_t k = 0; k < p.arms.size(); ++k) {
      const CaseArm& arm = p.arms[k];
      // The parts of [lo, hi] no earlier arm holds.
      int64_t at = arm.lo;
      auto it = by_lo.upper_bound(at);
      if (it != by_lo.begin() && std::prev(it)->second.hi >= at) {
        if (std::prev(it)->second.hi >= arm.hi) continue;
        at = std::prev(it)->second.hi + 1;
      }
      while (at <= arm.hi) {
        if (it == by_lo.end() || it->first > arm.hi) {
          by_lo.emplace(at, Range{at, arm.hi, k});
          break;
        }
        if (it->first > at) by_lo.emplace(at, Range{at, it->first - 1, k});
        if (it->second.hi >= arm.hi) break;
        at = it->second.hi + 1;
        ++it;
      }
    }
    std::vector<Range> ranges;
    const uint64_t most = 2 * by_lo.size() + 256;  // values for one switch
    uint64_t values = 0;
    for (const auto& [lo, r] : by_lo) {
      ranges.push_back(r);
      const uint64_t span = static_cast<uint64_t>(r.hi) - static_cast<uint64_t>(r.lo);
      values = span >= most || values + span + 1 > most ? most + 1 : values + span + 1;
    }
    std::vector<BasicBlock*> hits(p.arms.size(), nullptr);
    auto hit = [&](size_t k) {
      if (hits[k] == nullptr) {
        llvm::IRBuilderBase::InsertPointGuard keep(b_);
        hits[k] = Block();
        b_.SetInsertPoint(hits[k]);
        Taken(p.arms[k].delta);
        Go(p.arms[k].to);
      }
      return hits[k];
    };
    BasicBlock* other = Block();
    if (values <= most) {
      llvm::SwitchInst* sw = b_.CreateSwitch(v, other, static_cast<unsigned>(values));
      for (const Range& r : ranges) {
        for (int64_t x = r.lo;; ++x) {
          sw->addCase(b_.getInt64(static_cast<uint64_t>(x)), hit(r.arm));
          if (x == r.hi) break;
        }
      }
    } else {
      // Ranges [from, to) of ranges, each tested at its middle.
      std::function<void(size_t, size_t)> search = [&](size_t from, size_t to) {
        if (from == to) {
          b_.CreateBr(other);
          return;
        }
        const size_t mid = from + (to - from) / 2;
        const Range& r = ranges[mid];
        BasicBlock* below = Block();
        BasicBlock* rest = Block();
        BasicBlock* above = Block();
        b_.CreateCondBr(b_.CreateICmpSLT(v, I64(r.lo)), below, rest);
        b_.SetInsertPoint(rest);
        b_.CreateCondBr(b_.CreateICmpSGT(v, I64(r.hi)), above, hit(r.arm));
        b_.SetInsertPoint(below);
        search(from, mid);
        b_.SetInsertPoint(above);
        search(mid + 1, to);
      };
      search(0, ranges.size());
    }
    b_.SetInsertPoint(other);
    Taken(p.delta);
    Go(p.to);
  }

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
    cur_ = i;
    at_start_ = true;
    if (target_[i]) EndRun();
    Emit(p, i);
    // Only the straight statements go on with the run.
    switch (WhatOf(p.op)) {
      case What::kRun:
      case What::kSetBool:
      case What::kSet:
      case What::kSetElem:
      case What::kArith:
      case What::kSetFloat:
      case What::kArithF:
        break;
      default:
        EndRun();
    }
  }
  void Emit(const st::Instr& p, int64_t i) {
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
        Case(p, GetI(info.a, p.a));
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
  llvm::IRBuilder<llvm::ConstantFolder, llvm::IRBuilderCallbackInserter> b_;
  const st::Instr* s_;
  const st::Instr* end_;
  const FBType* fb_;
  int mode_;
  int64_t max_ir_;
  int64_t emitted_ = 0;  // instructions so far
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
  BasicBlock* over_ = nullptr;
  llvm::PHINode* over_count_ = nullptr;
  std::vector<bool> target_;  // per instruction: a jump goes there
  int64_t cur_ = 0;           // the instruction being emitted
  bool at_start_ = false;     // no count of it emitted yet
  llvm::Instruction* run_end_ = nullptr;  // the count at the end of the run under way
  int64_t run_total_ = 0;                 // what its statements count so far
  BasicBlock* resume_ = nullptr;
  llvm::PHINode* resume_count_ = nullptr;
  llvm::PHINode* resume_at_ = nullptr;
  std::vector<llvm::AllocaInst*> lc_, left_;
  std::vector<BasicBlock*> bb_;
};

// Inlines the calls of operation functions that are one straight block (most are a few
// instructions: a cell read, a constant operand) by copying their instructions in place: what
// the general inliner does for them, at a small part of its cost. The others are left to it.
void InlineStraight(llvm::Module& m) {
  std::vector<llvm::CallInst*> calls;
  for (llvm::Function& f : m) {
    if (f.isDeclaration() || f.getName().starts_with("norv_n_")) continue;
    for (BasicBlock& bb : f) {
      for (llvm::Instruction& i : bb) {
        if (auto* c = llvm::dyn_cast<llvm::CallInst>(&i)) calls.push_back(c);
      }
    }
  }
  while (!calls.empty()) {
    llvm::CallInst* call = calls.back();
    calls.pop_back();
    llvm::Function* callee = call->getCalledFunction();
    if (callee == nullptr || callee->isDeclaration() || callee->size() != 1 ||
        !callee->getName().starts_with("norv_n_")) {
      continue;
    }
    const BasicBlock& body = callee->front();
    llvm::ValueToValueMapTy map;
    for (unsigned a = 0; a < callee->arg_size(); ++a) map[callee->getArg(a)] = call->getArgOperand(a);
    Value* result = nullptr;
    bool straight = true;
    for (const llvm::Instruction& i : body) {
      if (llvm::isa<llvm::AllocaInst>(i) || llvm::isa<llvm::PHINode>(i)) straight = false;
    }
    if (!straight) continue;
    for (const llvm::Instruction& i : body) {
      if (auto* r = llvm::dyn_cast<llvm::ReturnInst>(&i)) {
        if (Value* v = r->getReturnValue()) result = map.count(v) ? static_cast<Value*>(map[v]) : v;
        break;
      }
      llvm::Instruction* copy = i.clone();
      copy->insertBefore(call);
      map[&i] = copy;
      llvm::RemapInstruction(copy, map,
                             llvm::RF_NoModuleLevelChanges | llvm::RF_IgnoreMissingLocals);
      if (auto* c = llvm::dyn_cast<llvm::CallInst>(copy)) calls.push_back(c);
    }
    if (!call->use_empty()) call->replaceAllUsesWith(result);
    call->eraseFromParent();
  }
}

// Makes the blocks of a function that only raise a fault (a call of the same fault function,
// then unreachable) one block, its arguments chosen by where it is entered from: faults are
// cold, and the code generator's work grows with the blocks.
struct MergeRaisesPass : llvm::PassInfoMixin<MergeRaisesPass> {
  llvm::PreservedAnalyses run(llvm::Function& f, llvm::FunctionAnalysisManager&) {
    std::map<llvm::Function*, std::vector<BasicBlock*>> raises;
    for (BasicBlock& bb : f) {
      if (bb.size() != 2 || !llvm::isa<llvm::UnreachableInst>(bb.getTerminator())) continue;
      auto* call = llvm::dyn_cast<llvm::CallInst>(&bb.front());
      if (call == nullptr || call->getCalledFunction() == nullptr || !call->doesNotReturn() ||
          bb.hasAddressTaken()) {
        continue;
      }
      raises[call->getCalledFunction()].push_back(&bb);
    }
    bool changed = false;
    for (auto& [callee, blocks] : raises) {
      if (blocks.size() < 2) continue;
      changed = true;
      auto* proto = llvm::cast<llvm::CallInst>(&blocks.front()->front());
      BasicBlock* merged = BasicBlock::Create(f.getContext(), "raise", &f);
      llvm::IRBuilder<> b(merged);
      std::vector<llvm::PHINode*> phis;
      for (Value* a : proto->args()) phis.push_back(b.CreatePHI(a->getType(), 0));
      std::vector<Value*> args(phis.begin(), phis.end());
      llvm::CallInst* call = b.CreateCall(callee, args);
      call->setAttributes(proto->getAttributes());
      call->setDoesNotReturn();
      b.CreateUnreachable();
      for (BasicBlock* old : blocks) {
        auto* c = llvm::cast<llvm::CallInst>(&old->front());
        std::vector<BasicBlock*> preds(llvm::pred_begin(old), llvm::pred_end(old));
        for (BasicBlock* pred : preds) {
          for (size_t a = 0; a < phis.size(); ++a) phis[a]->addIncoming(c->getArgOperand(a), pred);
        }
        for (BasicBlock* pred : llvm::SmallPtrSet<BasicBlock*, 4>(preds.begin(), preds.end())) {
          pred->getTerminator()->replaceSuccessorWith(old, merged);
        }
        old->eraseFromParent();
      }
    }
    return changed ? llvm::PreservedAnalyses::none() : llvm::PreservedAnalyses::all();
  }
};

// Marks a function larger than kLargeBody instructions as large (kLargeAttr).
struct MarkLargePass : llvm::PassInfoMixin<MarkLargePass> {
  llvm::PreservedAnalyses run(llvm::Function& f, llvm::FunctionAnalysisManager&) {
    size_t n = 0;
    for (const BasicBlock& bb : f) n += bb.size();
    if (n > kLargeBody) f.addFnAttr(kLargeAttr);
    return llvm::PreservedAnalyses::all();
  }
  static bool isRequired() { return true; }
};

// Pass P, on code that is not large.
template <typename P>
struct UnlessLarge : llvm::PassInfoMixin<UnlessLarge<P>> {
  explicit UnlessLarge(P p) : pass(std::move(p)) {}
  llvm::PreservedAnalyses run(llvm::Function& f, llvm::FunctionAnalysisManager& fam) {
    if (f.hasFnAttribute(kLargeAttr)) return llvm::PreservedAnalyses::all();
    return pass.run(f, fam);
  }
  static bool isRequired() { return true; }
  P pass;
};

// The passes that make the operations' calls into straight code: every operation function
// inlined, its record's fields folded to constants, the frame's values kept in registers,
// common values computed once, then the functions no longer called dropped.
void Optimize(llvm::Module& m) {
  InlineStraight(m);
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
  fpm.addPass(MarkLargePass());
  fpm.addPass(MergeRaisesPass());
  fpm.addPass(llvm::SROAPass(llvm::SROAOptions::ModifyCFG));
  fpm.addPass(llvm::EarlyCSEPass(true));
  fpm.addPass(llvm::InstCombinePass());
  fpm.addPass(llvm::SimplifyCFGPass());
  fpm.addPass(UnlessLarge(llvm::GVNPass()));
  fpm.addPass(UnlessLarge(llvm::InstCombinePass()));
  fpm.addPass(UnlessLarge(llvm::DSEPass()));
  mpm.addPass(llvm::createModuleToFunctionPassAdaptor(std::move(fpm)));
  mpm.addPass(llvm::GlobalDCEPass());
  mpm.run(m, mam);
}

// Moves the large bodies' functions of m (kLargeAttr) into a module of their own, flagged
// kFastFlag, with copies of the local functions they call; null when there are none.
std::unique_ptr<llvm::Module> SplitLarge(llvm::Module& m) {
  std::vector<llvm::Function*> large;
  for (llvm::Function& f : m) {
    if (!f.isDeclaration() && f.hasFnAttribute(kLargeAttr)) large.push_back(&f);
  }
  if (large.empty()) return nullptr;
  llvm::ValueToValueMapTy vmap;
  std::unique_ptr<llvm::Module> out = llvm::CloneModule(m, vmap, [&](const llvm::GlobalValue* g) {
    return g->hasLocalLinkage() || std::find(large.begin(), large.end(), g) != large.end();
  });
  out->setModuleIdentifier("norv_unit_large");
  out->addModuleFlag(llvm::Module::Warning, kFastFlag, 1);
  for (llvm::Function* f : large) f->deleteBody();
  for (llvm::Module* part : {&m, out.get()}) {
    llvm::ModuleAnalysisManager mam;
    llvm::PassBuilder().registerModuleAnalyses(mam);
    llvm::GlobalDCEPass().run(*part, mam);
  }
  return out;
}

// The code of one unit's bodies: each body's entry and leaf entry (0 for none), or why it has
// no code.
struct UnitOut {
  std::vector<uintptr_t> entries, leaves;
  std::vector<std::string> skipped;
};

// Makes the code of the bodies of one unit in jit, linked into the engine's range.
base::Status MakeUnit(Jit& jit, llvm::orc::ThreadSafeContext& tsc, const gen::UnitJob& job,
                      size_t index, int64_t max_ir, UnitOut& out) {
  llvm::LLVMContext& ctx = *tsc.getContext();
  // The operations, read once and copied for each unit.
  static std::unique_ptr<llvm::Module> ops;
  if (ops == nullptr) {
    auto parsed = llvm::parseBitcodeFile(
        llvm::MemoryBufferRef(
            llvm::StringRef(kNativeOpsBitcode.data(), kNativeOpsBitcode.size()), "native_ops"),
        ctx);
    if (!parsed) return base::Fail("operations: " + ErrText(parsed.takeError()));
    ops = std::move(*parsed);
    // The operation functions are inlined and then dropped: none is kept for its own sake.
    for (const char* keep : {"llvm.used", "llvm.compiler.used"}) {
      if (llvm::GlobalVariable* g = ops->getGlobalVariable(keep)) g->eraseFromParent();
    }
  }
  std::unique_ptr<llvm::Module> m = llvm::CloneModule(*ops);
  m->setModuleIdentifier("norv_unit");

  std::vector<std::string> names(job.n);
  std::vector<bool> leaves(job.n, false);
  out.entries.assign(job.n, 0);
  out.leaves.assign(job.n, 0);
  out.skipped.assign(job.n, std::string());
  bool any = false;
  for (size_t i = 0; i < job.n; ++i) {
    const FBType& fb = *job.bodies[i];
    const int mode = fb.bodyBound < kUnbounded ? 0 : 1;
    names[i] = base::Sprintf("norv_body_%d_%d", static_cast<int64_t>(index), static_cast<int64_t>(i));
    BodyGen gen(*m, fb, mode, names[i], max_ir);
    if (auto leaf = gen.Emit()) {
      leaves[i] = *leaf;
      any = true;
    } else {
      out.skipped[i] = base::Sprintf("its code would hold more than %d instructions", max_ir);
      names[i].clear();
    }
  }
  if (!any) return {};
  // The operation functions are inlined and then dropped; those no body calls go at once.
  // Every definition but the bodies' entry points is local to this unit's code: one left
  // external (a template the operations use, defined weak in every unit's module) would be
  // bound by the JIT to the copy in the unit that defined it first, whose code the engine may
  // free while this unit still calls it.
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
#ifndef NDEBUG
  {
    std::string err;
    llvm::raw_string_ostream os(err);
    if (llvm::verifyModule(*m, &os)) return base::Fail("invalid code: " + err);
  }
#endif
  Optimize(*m);
  std::unique_ptr<llvm::Module> large = SplitLarge(*m);

  auto rt = jit.jit->getMainJITDylib().createResourceTracker();
  for (std::unique_ptr<llvm::Module>* part : {&m, &large}) {
    if (*part == nullptr) continue;
    if (auto e = jit.jit->addIRModule(rt, llvm::orc::ThreadSafeModule(std::move(*part), tsc))) {
      return base::Fail(ErrText(std::move(e)));
    }
  }
  for (size_t i = 0; i < job.n; ++i) {
    if (names[i].empty()) continue;
    auto addr = jit.jit->lookup(names[i]);
    if (!addr) return base::Fail(ErrText(addr.takeError()));
    out.entries[i] = static_cast<uintptr_t>(addr->getValue());
    // A body with VAR_TEMP variables resets them first, through its entry.
    if (leaves[i] && job.bodies[i]->temps.empty()) {
      auto leaf = jit.jit->lookup(names[i] + "_leaf");
      if (!leaf) return base::Fail(ErrText(leaf.takeError()));
      out.leaves[i] = static_cast<uintptr_t>(leaf->getValue());
    }
  }
  return {};
}

}  // namespace

}  // namespace norv::st

// The module's entry point (st/native_gen.h).
extern "C" [[gnu::visibility("default")]] int norv_st_native_make_units(
    const norv::st::gen::Request* req,
    void (*done)(void* ctx, const norv::st::gen::UnitResult* r), void* ctx, const char** error) {
  using namespace norv::st;
  static std::string err;
  std::unique_ptr<Jit> jit = MakeJit(req->region, req->region_size, &err);
  if (jit == nullptr) {
    *error = err.c_str();
    return 1;
  }
  llvm::orc::ThreadSafeContext tsc(std::make_unique<llvm::LLVMContext>());
  done(ctx, nullptr);
  for (size_t i = 0; i < req->n; ++i) {
    jit->linked = Linked{};
    UnitOut out;
    gen::UnitResult r{};
    r.unit = i;
    const norv::base::Status made = MakeUnit(*jit, tsc, req->units[i], i, req->max_body_ir, out);
    std::string message;
    if (!made) {
      message = made.error().Message();
      r.error = message.c_str();
      done(ctx, &r);
      continue;
    }
    std::vector<const char*> skipped;
    for (const std::string& s : out.skipped) skipped.push_back(s.empty() ? nullptr : s.c_str());
    r.lo = jit->linked.lo;
    r.hi = jit->linked.hi;
    r.segs = jit->linked.segs.data();
    r.nsegs = jit->linked.segs.size();
    r.eh_frames = jit->linked.eh_frames.data();
    r.n_eh_frames = jit->linked.eh_frames.size();
    r.entries = out.entries.data();
    r.leaves = out.leaves.data();
    r.skipped = skipped.data();
    done(ctx, &r);
  }
  return 0;
}
