// Checking a run result against a scenario's expectations: dotted paths into the result as it
// is written (so the omission rules decide what exists), the comparison rules with their
// tolerance, and the fingerprint.
//
//   std::vector<Failure> f = scenario::Check(sc, result_json);   // empty: everything holds
//
// Paths are cut at every "."; in a list "count" is its length, an optional sign and digits an
// index, anything else the first object element whose "id" text equals it; in an object the
// member; at a scalar nothing. "alarms.count", "components.SNK1.removed", "kpis.sunk".
#ifndef NORV_SCENARIO_CHECK_H_
#define NORV_SCENARIO_CHECK_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "scenario/file.h"

namespace norv::scenario {

// One expectation that did not hold. JSON keys: field, expected, got. Text form: field,
// ": expected ", expected, ", got ", got.
struct Failure {
  std::string Field;
  std::string Expected;
  std::string Got;

  std::string String() const;
  static const base::json::Fields<Failure>& JSONFields();
  friend bool operator==(const Failure&, const Failure&) = default;
};

// The value at a dotted path of a result tree (the written JSON read back), or none when the
// path does not exist (a JSON null that exists is a null Value).
std::optional<base::json::Value> Lookup(const base::json::Value& result, std::string_view path);

// The tolerance for an expected number x: 1e-9 * max(1, |x|).
double eps(double x);

// Whether got satisfies op against the expected value as written (raw JSON text).
bool holds(std::string_view op, std::string_view value, const base::json::Value& got);

// The failures of the scenario's expectations, in file order, then the fingerprint's, against
// the result written as JSON (result_json). A result that does not parse makes every path
// absent.
std::vector<Failure> Check(const Scenario& sc, std::string_view result_json);

}  // namespace norv::scenario

#endif  // NORV_SCENARIO_CHECK_H_
