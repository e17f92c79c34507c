// The answer of a floor edit or a snap preview, as the UI reads it.
#ifndef NORV_LAYOUT_EDIT_RESULT_H_
#define NORV_LAYOUT_EDIT_RESULT_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/json_record.h"
#include "norvpkg/manifest.h"

namespace norv::layout {

// What an edit or a snap preview gives the UI. X, Y and Rot are always written (0 where the
// operation has none); the rest only when set.
struct EditResult {
  std::string ID;  // the instance (or system) placed or changed
  double X = 0;
  double Y = 0;
  int64_t Rot = 0;
  std::string Snapped;  // the port connection placement snapped to
  std::string Refused;  // why a near port pair was not connected
  // setParam and resize on an instance: the value as the new build normalised it (clamped,
  // snapped; TIME in seconds where the parameter is given in seconds; BOOL as a boolean).
  std::optional<norvpkg::Value> Value;
  std::map<std::string, std::string> Renamed;  // renumberIEC: old id -> new id

  static const base::json::Fields<EditResult>& JSONFields();
};

}  // namespace norv::layout

#endif  // NORV_LAYOUT_EDIT_RESULT_H_
