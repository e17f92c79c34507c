// The standard function blocks TON, TOF, TP, CTU, CTD, R_TRIG and F_TRIG as built-in,
// natively implemented FB types, and the test for built-in function names.
//
// Timers count in scans: every call adds the Exec's CycleMS to the elapsed time. The native
// bodies never fault and count nothing against the budget.
#ifndef NORV_ST_STDFB_H_
#define NORV_ST_STDFB_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>

#include "iec/arith.h"
#include "st/types.h"

namespace norv::st {

// The input values of one call of a built-in: its truth inputs, then its integer inputs.
struct BuiltinInputs {
  bool b[2];
  int64_t i[1];
};

// The state machines of the built-in blocks on one instance's cells: B and I point at the
// instance's first truth and integer cell, cycle is the Exec's CycleMS. The inputs are the first
// kInB truth cells and the first kInI integer cells, in that order. Apply takes the inputs'
// values (already stored in those cells) from in; Run reads them from the cells. Compiled calls
// of a built-in instance run these directly; the blocks' native bodies are the same functions.
template <class Step>
struct StepRun {
  static void Run(uint8_t* B, int64_t* I, int64_t cycle) {
    BuiltinInputs in{};
    for (int j = 0; j < Step::kInB; ++j) in.b[j] = B[j] != 0;
    for (int j = 0; j < Step::kInI; ++j) in.i[j] = I[j];
    Step::Apply(B, I, cycle, in);
  }
};

// TON, TOF, TP: IN B0, PT I0, Q B1, ET I1, (TP) M B2.
struct TonStep : StepRun<TonStep> {
  static constexpr int kInB = 1, kInI = 1;
  static void Apply(uint8_t* B, int64_t* I, int64_t cycle, const BuiltinInputs& x) {
    const bool in = x.b[0];
    const int64_t pt = x.i[0];
    const int64_t et = in ? std::min(pt, iec::Add(I[1], cycle)) : 0;
    I[1] = et;
    B[1] = in && et >= pt;
  }
};
struct TofStep : StepRun<TofStep> {
  static constexpr int kInB = 1, kInI = 1;
  static void Apply(uint8_t* B, int64_t* I, int64_t cycle, const BuiltinInputs& x) {
    const int64_t pt = x.i[0];
    if (x.b[0]) {
      I[1] = 0;
      B[1] = 1;
    } else if (B[1] != 0) {
      const int64_t et = std::min(pt, iec::Add(I[1], cycle));
      I[1] = et;
      if (et >= pt) B[1] = 0;
    }
  }
};
struct TpStep : StepRun<TpStep> {
  static constexpr int kInB = 1, kInI = 1;
  static void Apply(uint8_t* B, int64_t* I, int64_t cycle, const BuiltinInputs& x) {
    const bool in = x.b[0];
    const int64_t pt = x.i[0];
    if (B[1] == 0 && in && B[2] == 0 && I[1] == 0) B[1] = 1;  // a pulse starts
    if (B[1] != 0) {
      int64_t et = iec::Add(I[1], cycle);
      if (et >= pt) {
        B[1] = 0;
        I[1] = pt;
      } else {
        I[1] = et;
      }
    } else if (!in) {
      I[1] = 0;
    }
    B[2] = in;
  }
};
// CTU: CU B0, R B1, PV I0, Q B2, CV I1, M B3.
struct CtuStep : StepRun<CtuStep> {
  static constexpr int kInB = 2, kInI = 1;
  static void Apply(uint8_t* B, int64_t* I, int64_t, const BuiltinInputs& x) {
    const bool cu = x.b[0];
    int64_t cv = I[1];
    if (x.b[1]) {
      cv = 0;
    } else if (cu && B[3] == 0 && cv < 32767) {
      cv = cv + 1;
    }
    I[1] = cv;
    B[2] = cv >= x.i[0];
    B[3] = cu;
  }
};
// CTD: CD B0, LD B1, PV I0, Q B2, CV I1, M B3.
struct CtdStep : StepRun<CtdStep> {
  static constexpr int kInB = 2, kInI = 1;
  static void Apply(uint8_t* B, int64_t* I, int64_t, const BuiltinInputs& x) {
    const bool cd = x.b[0];
    int64_t cv = I[1];
    if (x.b[1]) {
      cv = x.i[0];
    } else if (cd && B[3] == 0 && cv > -32768) {
      cv = cv - 1;
    }
    I[1] = cv;
    B[2] = cv <= 0;
    B[3] = cd;
  }
};
// R_TRIG and F_TRIG: CLK B0, Q B1, M B2.
template <bool kRising>
struct TrigStep : StepRun<TrigStep<kRising>> {
  static constexpr int kInB = 1, kInI = 0;
  static void Apply(uint8_t* B, int64_t*, int64_t, const BuiltinInputs& x) {
    const bool clk = x.b[0];
    const bool m = B[2] != 0;
    B[1] = kRising ? (clk && !m) : (m && !clk);
    B[2] = clk;
  }
};

// Which built-in block a type is; kNone for every other type.
enum class BuiltinBody : uint8_t { kNone, kTon, kTof, kTp, kCtu, kCtd, kRTrig, kFTrig };
BuiltinBody builtinBody(const FBType& fb);

// A new built-in FB type for a name compared ignoring case (TON, TOF, TP, CTU, CTD, R_TRIG,
// F_TRIG): Name upper-cased, laid out, depth 1, an all-FALSE/0 image and its instance type.
// Each call makes an independent type. Null for any other name.
std::unique_ptr<FBType> builtinFB(std::string_view name);

// Whether an upper-cased name is a built-in function name: MIN, MAX, ABS, LIMIT, SEL, SQRT,
// SHL, SHR, or X_TO_Y with X and Y elementary kind names (STRING included).
bool isBuiltinFunc(std::string_view upper);

}  // namespace norv::st

#endif  // NORV_ST_STDFB_H_
