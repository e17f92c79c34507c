// The simulator's bookkeeping records: the statistics snapshot (Stats) and the usage counts
// per component (Usage). Both are plain values that the caller may hand to other threads.
#ifndef NORV_SIM_STATS_H_
#define NORV_SIM_STATS_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace norv::sim {

// Per component, in component order: scans in which one of its driven surfaces ran, and
// scans in which it carried loads none of which moved. JSON keys: driven, stalled.
struct Usage {
  std::vector<int64_t> Driven;
  std::vector<int64_t> Stalled;

  static const base::json::Fields<Usage>& JSONFields();
  friend bool operator==(const Usage&, const Usage&) = default;
};
// Both lists with n zeros.
Usage newUsage(size_t n);

// A statistics snapshot. JSON keys in this order, none left out (empty maps as {}): scan, t,
// spawned, sunk, wip, moving, contacts, overlaps, falls, overruns, removed, kpis, fingerprint
// (an unsigned integer). A KPI that is not finite (a REAL output that overflowed) makes the
// JSON writer fail ("unsupported value: NaN", "+Inf", "-Inf") rather than write a null.
struct Stats {
  int64_t Scan = 0;
  double T = 0;
  int64_t Spawned = 0;
  int64_t Sunk = 0;
  int64_t WIP = 0;       // loads in the line
  int64_t Moving = 0;    // loads whose last move had V > 0
  int64_t Contacts = 0;  // the plant's contact total
  int64_t Overlaps = 0;
  int64_t Falls = 0;
  int64_t Overruns = 0;
  std::map<std::string, int64_t> Removed;  // per component with removers, by instance ID
  std::map<std::string, double> KPIs;
  uint64_t FP = 0;

  static const base::json::Fields<Stats>& JSONFields();
  friend bool operator==(const Stats&, const Stats&) = default;
};

}  // namespace norv::sim

#endif  // NORV_SIM_STATS_H_
