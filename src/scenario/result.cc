/*
 * Serialises a run Result to JSON. Each record type keeps one static field table, built on first
 * use, that fixes its keys and their order. The JSON writer walks these tables and nests Alarm and
 * CompStats records inside Result. EncodeResult checks every KPI for finiteness before writing
 * anything, and round6 is the rounding the runner applies to times and rates.
 */
#include "scenario/result.h"

#include <cmath>

#include "base/format.h"
#include "base/json_write.h"

namespace norv::scenario {

namespace json = base::json;
using json::Rule;

const json::Fields<Alarm>& Alarm::JSONFields() {
  static const auto f = json::Fields<Alarm>("Alarm")
                            .Field("t", &Alarm::T)
                            .Field("designation", &Alarm::Designation)
                            .Field("code", &Alarm::Code);
  return f;
}

// Removed is written only when the optional holds a value, which the runner sets only for
// components with removers; KPIs is left out when the map is empty.
const json::Fields<CompStats>& CompStats::JSONFields() {
  static const auto f = json::Fields<CompStats>("CompStats")
                            .Field("id", &CompStats::ID)
                            .Field("designation", &CompStats::Designation)
                            .Field("type", &CompStats::Type)
                            .Field("aboard", &CompStats::Aboard)
                            .Field("removed", &CompStats::Removed, Rule::kWhenPresent)
                            .Field("alarms", &CompStats::Alarms)
                            .Field("fault", &CompStats::Fault)
                            .Field("alarmCode", &CompStats::AlarmCode)
                            .Field("kpis", &CompStats::KPIs, Rule::kWhenSet);
  return f;
}

const json::Fields<Result>& Result::JSONFields() {
  // Fields without a rule are always written, so an empty Seed or LockedAt shows as null, and
  // empty Alarms or Removed show as [] and {}; only Scenario, LinkErrors and Components drop out
  // when empty.
  static const auto f = json::Fields<Result>("Result")
                            .Field("format", &Result::Format)
                            .Field("norv", &Result::NORV)
                            .Field("scenario", &Result::Scenario, Rule::kWhenSet)
                            .Field("profile", &Result::Profile)
                            .Field("layoutHash", &Result::LayoutHash)
                            .Field("seed", &Result::Seed)
                            .Field("duration", &Result::Duration)
                            .Field("scans", &Result::Scans)
                            .Field("wallSeconds", &Result::WallSeconds)
                            .Field("kpis", &Result::KPIs)
                            .Field("contacts", &Result::Contacts)
                            .Field("falls", &Result::Falls)
                            .Field("overruns", &Result::Overruns)
                            .Field("alarms", &Result::Alarms)
                            .Field("lockedAt", &Result::LockedAt)
                            .Field("fingerprint", &Result::Fingerprint)
                            .Field("removed", &Result::Removed)
                            .Field("linkErrors", &Result::LinkErrors, Rule::kWhenSet)
                            .Field("components", &Result::Components, Rule::kWhenSet);
  return f;
}

base::Result<std::string> EncodeResult(const Result& r) {
  for (const auto& [name, v] : r.KPIs) {
    if (!std::isfinite(v)) {
      return base::Fail(base::Errorf("result: kpi %s is %v, not a finite number", name, v));
    }
  }
  // Per-component KPIs get the same check, and the message also names the component ID.
  for (const CompStats& c : r.Components) {
    for (const auto& [name, v] : c.KPIs) {
      if (!std::isfinite(v)) {
        return base::Fail(
            base::Errorf("result: component %s: kpi %s is %v, not a finite number", c.ID, name, v));
      }
    }
  }
  return json::Encode(r, json::kTwoSpace);
}

// Scales to millionths, rounds halves away from zero and scales back: 2.0000004 gives about
// 2000000.4, then 2000000, then 2.
double round6(double x) { return std::round(x * 1000000) / 1000000; }

}  // namespace norv::scenario
