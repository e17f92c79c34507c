// The standard function blocks TON, TOF, TP, CTU, CTD, R_TRIG and F_TRIG as built-in,
// natively implemented FB types, and the test for built-in function names.
//
// Timers count in scans: every call adds the Exec's CycleMS to the elapsed time. The native
// bodies never fault and count nothing against the budget.
#ifndef NORV_ST_STDFB_H_
#define NORV_ST_STDFB_H_

#include <memory>
#include <string_view>

#include "st/types.h"

namespace norv::st {

// A new built-in FB type for a name compared ignoring case (TON, TOF, TP, CTU, CTD, R_TRIG,
// F_TRIG): Name upper-cased, laid out, depth 1, an all-FALSE/0 image and its instance type.
// Each call makes an independent type. Null for any other name.
std::unique_ptr<FBType> builtinFB(std::string_view name);

// Whether an upper-cased name is a built-in function name: MIN, MAX, ABS, LIMIT, SEL, SQRT,
// SHL, SHR, or X_TO_Y with X and Y elementary kind names (STRING included).
bool isBuiltinFunc(std::string_view upper);

}  // namespace norv::st

#endif  // NORV_ST_STDFB_H_
