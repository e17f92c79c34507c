// Variable look-ups and parameter writes shared by construction, external logic and run-time
// parameter changes. Internal to the sim module.
#ifndef NORV_SIM_BIND_H_
#define NORV_SIM_BIND_H_

#include <span>
#include <string_view>

#include "base/error.h"
#include "layout/build.h"
#include "st/access.h"
#include "st/exec.h"
#include "st/section.h"
#include "st/types.h"

namespace norv::sim {

// The reference of path in fb: Lookup's error unchanged, or "%s %s is not in the expected
// section" (word, path) when the path's top-level variable lies in another section. Words:
// "parameter", "sensor", "operator device", "actuator", "port", "comm".
base::Result<st::Ref> lookup(const st::FBType& fb, std::string_view path, st::Section section,
                             std::string_view word);

// Writes the parameter values into the instance's VAR_INPUTs: BOOL values as TRUE when not 0,
// numbers by SetNumber (half away from zero, saturated and wrapped; REAL to single precision).
// Errors: lookup's (word "parameter") and "parameter %s: %w" (the variable, SetNumber's).
base::Status setParams(st::Instance& in, std::span<const layout::ParamValue> values);

}  // namespace norv::sim

#endif  // NORV_SIM_BIND_H_
