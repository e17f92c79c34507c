// The run result "norv-result/1": what was run, how far, and what came out, optionally with
// the same figures per component. Written by the run command (-json) and the test command.
#ifndef NORV_SCENARIO_RESULT_H_
#define NORV_SCENARIO_RESULT_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"

namespace norv::scenario {

inline constexpr std::string_view kResultFormat = "norv-result/1";

// One rising common fault output. JSON keys: t, designation, code.
struct Alarm {
  double T = 0;  // plant seconds, rounded to 6 decimals
  std::string Designation;
  int64_t Code = 0;

  static const base::json::Fields<Alarm>& JSONFields();
};

// The figures of one built component. JSON keys in this order: id, designation, type,
// aboard, removed (only for a component with removers), alarms, fault, alarmCode, kpis
// (left out when empty).
struct CompStats {
  std::string ID;
  std::string Designation;
  std::string Type;
  int64_t Aboard = 0;
  std::optional<int64_t> Removed;
  int64_t Alarms = 0;
  bool Fault = false;
  int64_t AlarmCode = 0;
  std::map<std::string, double> KPIs;

  static const base::json::Fields<CompStats>& JSONFields();
};

// JSON keys in this order: format, norv, scenario (left out when empty), profile,
// layoutHash, seed (null when none), duration, scans, wallSeconds, kpis, contacts, falls,
// overruns, alarms ([] when none), lockedAt (null when none), fingerprint, removed ({} when
// none), linkErrors and components (both left out when empty).
struct Result {
  std::string Format = std::string(kResultFormat);
  std::string NORV;
  std::string Scenario;
  std::string Profile;
  std::string LayoutHash;
  std::optional<uint32_t> Seed;
  double Duration = 0;
  int64_t Scans = 0;
  double WallSeconds = 0;
  std::map<std::string, double> KPIs;
  int64_t Contacts = 0;
  int64_t Falls = 0;
  int64_t Overruns = 0;
  std::vector<Alarm> Alarms;
  std::optional<double> LockedAt;
  std::string Fingerprint;
  std::map<std::string, int64_t> Removed;
  std::vector<std::string> LinkErrors;
  std::vector<CompStats> Components;

  static const base::json::Fields<Result>& JSONFields();
};

// The result as people and scripts read it: two-space indent, final "\n", <, > and &
// escaped. A KPI that is not a finite number fails with "result: kpi %s is %v, not a finite
// number" (or "result: component %s: kpi %s is %v, not a finite number"), never a null.
base::Result<std::string> EncodeResult(const Result& r);

// x rounded to 6 decimals, halves away from zero.
double round6(double x);

}  // namespace norv::scenario

#endif  // NORV_SCENARIO_RESULT_H_
