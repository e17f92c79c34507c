// Compiled calls of the built-in blocks (st/stdfb.h) at a static place or on an element of an
// array of instances: the statement nodes the call compiler (st/calls.cc) makes, shared with the
// native back end (st/native.h), which runs the same functions inline on the caller's cells.
#ifndef NORV_ST_BUILTIN_CALL_H_
#define NORV_ST_BUILTIN_CALL_H_

#include <cstdint>
#include <type_traits>

#include "st/frame.h"
#include "st/node.h"
#include "st/stdfb.h"

namespace norv::st {

// The built-in blocks' state machines by name: X(name, step type).
#define NORV_ST_BUILTIN_STEPS(X) \
  X(Ton, TonStep)                \
  X(Tof, TofStep)                \
  X(Tp, TpStep)                  \
  X(Ctu, CtuStep)                \
  X(Ctd, CtdStep)                \
  X(RTrig, TrigStep<true>)       \
  X(FTrig, TrigStep<false>)

// The run functions of BuiltinCall<Step>: X(name, function, ...).
// The run functions of BuiltinCall<Step> whose arguments are constants, cells or literals,
// with the function that runs the same on the caller's cells (B, I) and CycleMS:
// X(name, run, cells, ...).
#define NORV_ST_BUILTIN_RUNS(X, Step, ...)                                                  \
  X(Direct, &BuiltinCall<Step>::RunDirect, &BuiltinCall<Step>::Direct, __VA_ARGS__)         \
  X(Written, (&BuiltinCall<Step>::template Run<false, false>), &BuiltinCall<Step>::Written, \
    __VA_ARGS__)

// One input of a built-in block call: the input's cell dst and the operand written to it, in one
// of the right forms (NORV_ST_RIGHT_FORMS), a truth input also as literals (Lits). An input not
// given copies its cell onto itself.
template <class V>
struct BuiltinArg {
  int64_t dst = 0;
  Operand<V> v;
  // The input dst left as it is.
  static BuiltinArg Self(int64_t dst) {
    BuiltinArg a;
    a.dst = dst;
    a.v.form = Form::kCell;
    a.v.k = dst;
    return a;
  }
  // Gen: the operand may be an expression.
  template <bool Gen>
  V Read(Frame& f) const {
    if (Gen && v.form == Form::kExpr) return Get<Form::kExpr>(v, f, f.I);
    if (v.form == Form::kConst) return v.v;
    if constexpr (std::is_same_v<V, bool>) {
      if (v.form == Form::kLits) return Get<Form::kLits>(v, f, f.I);
    }
    return Get<Form::kCell>(v, f, f.I);
  }
};

// A call of a built-in block at a static place: the inputs are moved inline and the block's
// state machine runs directly on the instance's cells. Cells are relative to the caller's frame.
template <class Step>
struct BuiltinCall : StmtFn {
  int64_t b;  // the instance's first truth cell
  int64_t i;  // the instance's first integer cell
  // In input order (entry j is input j) or, where the order matters, in the written order.
  BuiltinArg<bool> bin[2];
  BuiltinArg<int64_t> iin[1];

  template <bool Gen>
  static void WriteB(const BuiltinCall* self, Frame& f, BuiltinInputs& in) {
    for (int j = 0; j < Step::kInB; ++j) {
      const BuiltinArg<bool>& e = self->bin[j];
      const bool v = e.template Read<Gen>(f);
      f.B[e.dst] = v ? 1 : 0;
      in.b[j] = v;
    }
  }
  template <bool Gen>
  static void WriteI(const BuiltinCall* self, Frame& f, BuiltinInputs& in) {
    for (int j = 0; j < Step::kInI; ++j) {
      const BuiltinArg<int64_t>& e = self->iin[j];
      const int64_t v = e.template Read<Gen>(f);
      f.I[e.dst] = v;
      in.i[j] = v;
    }
  }
  // Every argument a constant, a cell or literals, on the caller's cells B and I with the
  // Exec's CycleMS: InOrder, the entries are in input order and the values written are the
  // inputs; else they are in the written order and the block reads its inputs from its cells.
  template <bool InOrder>
  static void OnCells(const BuiltinCall* self, uint8_t* B, int64_t* I, int64_t cycle) {
    Frame f;
    f.B = B;
    f.I = I;
    BuiltinInputs in;
    WriteB<false>(self, f, in);
    WriteI<false>(self, f, in);
    if constexpr (InOrder) {
      Step::Apply(B + self->b, I + self->i, cycle, in);
    } else {
      Step::Run(B + self->b, I + self->i, cycle);
    }
  }
  static void Direct(const BuiltinCall* self, uint8_t* B, int64_t* I, int64_t cycle) {
    OnCells<true>(self, B, I, cycle);
  }
  static void Written(const BuiltinCall* self, uint8_t* B, int64_t* I, int64_t cycle) {
    OnCells<false>(self, B, I, cycle);
  }
  static void RunDirect(const StmtFn* s, Frame& f) {
    Direct(static_cast<const BuiltinCall*>(s), f.B, f.I, f.ex->cycle_ms);
  }
  // In the written order; Gen: some argument is an expression; IFirst: the integer inputs are
  // written first (the order of the classes matters only around expressions, which may read or
  // fault).
  template <bool Gen, bool IFirst>
  static void Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const BuiltinCall*>(s);
    if constexpr (!Gen && !IFirst) {
      Written(self, f.B, f.I, f.ex->cycle_ms);
      return;
    }
    BuiltinInputs in;
    if (IFirst) WriteI<Gen>(self, f, in);
    WriteB<Gen>(self, f, in);
    if (!IFirst) WriteI<Gen>(self, f, in);
    Step::Run(f.B + self->b, f.I + self->i, f.ex->cycle_ms);
  }
};

// The same for an element of an array of built-in instances: the element's place is computed
// first, then the inputs given are written in the written order (a static argument may read an
// input of the element chosen at run time) and the block reads them from its cells. The
// inputs' cells are relative to the element.
template <class Step>
struct DynBuiltinCall : StmtFn {
  const DynOff* dyn;
  int nb;
  int ni;
  BuiltinArg<bool> bin[2];
  BuiltinArg<int64_t> iin[1];

  static void WriteB(const DynBuiltinCall* self, Frame& f, uint8_t* B) {
    for (int j = 0; j < self->nb; ++j) {
      const BuiltinArg<bool>& e = self->bin[j];
      B[e.dst] = e.template Read<true>(f) ? 1 : 0;
    }
  }
  static void WriteI(const DynBuiltinCall* self, Frame& f, int64_t* I) {
    for (int j = 0; j < self->ni; ++j) {
      const BuiltinArg<int64_t>& e = self->iin[j];
      I[e.dst] = e.template Read<true>(f);
    }
  }
  template <bool IFirst>
  static void Run(const StmtFn* s, Frame& f) {
    auto* self = static_cast<const DynBuiltinCall*>(s);
    Size rel = self->dyn->All(f);
    uint8_t* B = f.B + rel.B;
    int64_t* I = f.I + rel.I;
    if (IFirst) WriteI(self, f, I);
    WriteB(self, f, B);
    if (!IFirst) WriteI(self, f, I);
    Step::Run(B, I, f.ex->cycle_ms);
  }
};

}  // namespace norv::st

#endif  // NORV_ST_BUILTIN_CALL_H_
