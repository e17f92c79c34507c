// The small queries on lane coordinates that sensing and motion share, and the tolerances
// of position comparisons. Internal to the plant.
#ifndef NORV_PLANT_LANES_H_
#define NORV_PLANT_LANES_H_

#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>

#include "plant/plant.h"

namespace norv::plant::internal {

// Every comparison of positions: ahead, overhang, hang-back, contact, fall.
inline constexpr double kPosEps = 0.000000001;
// A drive surface is under a stretch only when it overlaps it by more than this at both ends.
inline constexpr double kSurfaceEps = 0.000001;
// A raised blade still stops a front this far past it; the far side of eyes and removers.
inline constexpr double kReachEps = 0.001;

// The smaller of a and b; a NaN wins, and -0 is below +0.
inline double Min(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  if (a == 0 && b == 0) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
// The larger of a and b; a NaN wins, and +0 is above -0.
inline double Max(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  if (a == 0 && b == 0) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

// Counters wrap instead of overflowing (values read from state files are unchecked).
inline void Inc(int64_t& x) { x = static_cast<int64_t>(static_cast<uint64_t>(x) + 1); }

// Lane k of c, or null for the main path.
inline const Lane* LaneOf(const Comp& c, int32_t k) {
  if (k <= 0) return nullptr;
  assert(static_cast<size_t>(k) <= c.Lanes.size());
  return &c.Lanes[static_cast<size_t>(k - 1)];
}
inline bool Diverted(const Comp& c, int32_t k) {
  const Lane* l = LaneOf(c, k);
  return l != nullptr && l->Kind == kDivert;
}
// Where loads on lane k came from: none for a divert lane.
inline Target UpOf(const Comp& c, int32_t k) {
  if (Diverted(c, k)) return Target{};
  return c.In[static_cast<size_t>(k)];
}
// Where loads on lane k go: a merge lane leaves where the main path leaves.
inline Target LaneOut(const Comp& c, int32_t k) {
  if (Diverted(c, k)) return c.Out[static_cast<size_t>(k)];
  return c.Out[0];
}
inline double LaneLen(const Comp& c, int32_t k) {
  const Lane* l = LaneOf(c, k);
  if (l == nullptr) return c.L;
  if (l->Kind == kDivert) return l->Len;
  return l->Len + c.L - l->At;
}
// The load's main-path position.
inline double ToBelt(const Comp& c, const Load& ld) {
  const Lane* l = LaneOf(c, ld.Lane);
  if (l == nullptr) return ld.S;
  if (l->Kind == kDivert) return l->At;
  return l->At + Max(0, ld.S - l->Len);
}
// Offset of lane k's coordinate to main-path positions.
inline double BeltOff(const Comp& c, int32_t k) {
  const Lane* l = LaneOf(c, k);
  if (l != nullptr && l->Kind == kMerge) return l->At - l->Len;
  return 0;
}

}  // namespace norv::plant::internal

#endif  // NORV_PLANT_LANES_H_
