// The small queries on lane coordinates that sensing and motion share, and the tolerances
// of position comparisons. Internal to the plant. The queries on a Comp serve New and Validate;
// the step asks the same of the lane records New makes from them.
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
  if (a < b) return a;
  if (b < a) return b;
  if (a == b) return std::signbit(a) ? a : b;  // one number, or zeros of either sign
  return std::numeric_limits<double>::quiet_NaN();
}
// The larger of a and b; a NaN wins, and +0 is above -0.
inline double Max(double a, double b) {
  if (a > b) return a;
  if (b > a) return b;
  if (a == b) return std::signbit(a) ? b : a;
  return std::numeric_limits<double>::quiet_NaN();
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
// The main-path position of a load at s on a lane of the given kind (0 the main path), At and
// own Len: as ToBelt.
inline double BeltOf(LaneKind kind, double at, double side, double s) {
  if (kind == 0) return s;
  if (kind == kDivert) return at;
  return at + Max(0, s - side);
}
// Offset of lane k's coordinate to main-path positions.
inline double BeltOff(const Comp& c, int32_t k) {
  const Lane* l = LaneOf(c, k);
  if (l != nullptr && l->Kind == kMerge) return l->At - l->Len;
  return 0;
}

}  // namespace norv::plant::internal

namespace norv::plant {

// The plant's queries on its lane records, inline for the step.

inline bool Plant::On(int32_t c, int slot) const {
  if (slot < 0) return false;
  const BoolRow& row = St.Act[static_cast<size_t>(c)];
  assert(static_cast<size_t>(slot) < row.size());
  return row[static_cast<size_t>(slot)] != 0;
}

// Every drive surface of c under the stretch [lo, hi] runs (none under it: driven).
inline bool Plant::Driven(int32_t c, double lo, double hi) const {
  const Span s = hot_[static_cast<size_t>(c)].surfaces;
  for (uint32_t k = s.b; k < s.e; ++k) {
    const Surface& sf = surfaces_[k];
    if (sf.Hi - internal::kSurfaceEps > lo && hi > sf.Lo + internal::kSurfaceEps) {
      if (sf.Act == -1 || !On(c, sf.Act)) return false;
    }
  }
  return true;
}

// Lane k of component c (0 its main path).
inline const Plant::LaneRec& Plant::LaneRecOf(int32_t c, int32_t k) const {
  const CompRec& r = hot_[static_cast<size_t>(c)];
  assert(k >= 0 && k <= r.nLanes);
  if (k == 0) return r.main;
  return lanes_[r.lane + static_cast<uint32_t>(k) - 1];
}

// Component c is on row's neighbour list (row's neighbourhood lists c's loads).
inline bool Plant::Listed(int32_t row, int32_t c) const {
  const Span s = hot_[static_cast<size_t>(row)].nbu;
  for (uint32_t k = s.b; k < s.e; ++k) {
    if (nbu_[k] == c) return true;
  }
  return false;
}

// The main-path position on r at which b counts: b is on r; or b's rear hangs back and it came
// from r (it has just left r's exit, or came off lane k of r and counts at its branch point);
// or r has merge lanes and b's front is on one of them (it counts at the junction).
inline bool Plant::BeltPosOn(const Load& b, int32_t r, double& p) const {
  const LaneRec& bl = LaneOfLoad(b);
  if (b.Comp == r) {
    p = internal::BeltOf(bl.kind, bl.at, bl.side, b.S);
    return true;
  }
  if (b.S - b.Len / 2 < -internal::kPosEps && bl.up.Comp == r) {
    p = bl.up.Lane <= 0 ? hot_[static_cast<size_t>(r)].L + b.S : bl.up_at;
    return true;
  }
  if (hot_[static_cast<size_t>(r)].nMerge > 0 && bl.out.Comp == r && bl.out.Lane > 0 &&
      b.S + b.Len / 2 > bl.len + internal::kPosEps) {
    p = bl.out_at;
    return true;
  }
  return false;
}

// The leader b's position in its follower's coordinate, x the offset to r's main path, after
// the leader's move in this step.
inline bool Plant::PosIn(const Load& b, int32_t r, double x, double& p) const {
  if (b.Comp == r && b.Lane == 0) {
    p = b.S + x;
    return true;
  }
  double q = 0;
  if (BeltPosOn(b, r, q)) {
    p = q + x;
    return true;
  }
  const CompRec& rc = hot_[static_cast<size_t>(r)];
  if (rc.main.out.Comp == b.Comp) {
    // Moved on from r's main path in this step.
    if (b.Lane > 0 && hot_[static_cast<size_t>(b.Comp)].nMerge > 0) return false;
    p = rc.L + x + b.S;
    return true;
  }
  return false;
}

}  // namespace norv::plant

#endif  // NORV_PLANT_LANES_H_
