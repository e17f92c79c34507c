// Sensing (eyes and overlaps) and actions (loaders, removers, divert lanes).
#include <algorithm>
#include <cassert>
#include <cmath>

#include "plant/lanes.h"
#include "plant/plant.h"

namespace norv::plant {

using internal::Inc;
using internal::kPosEps;
using internal::kReachEps;
using internal::LaneLen;
using internal::LaneOut;
using internal::Max;
using internal::Min;
using internal::UpOf;

bool Plant::On(int32_t c, int slot) const {
  if (slot < 0) return false;
  const BoolRow& row = St.Act[static_cast<size_t>(c)];
  assert(static_cast<size_t>(slot) < row.size());
  return row[static_cast<size_t>(slot)] != 0;
}

void Plant::Sense() {
  const int32_t n = static_cast<int32_t>(comps_.size());
  for (int32_t i = 0; i < n; ++i) {
    OccOf(i);
    SenseComp(i);
  }
}

void Plant::OccOf(int32_t row) {
  occ_.clear();
  const Comp& rc = comps_[static_cast<size_t>(row)];
  const double L = rc.L;
  for (int32_t j : Near(row)) {
    const Load& ld = St.Loads[static_cast<size_t>(j)];
    const Comp& c = comps_[static_cast<size_t>(ld.Comp)];
    const double h = ld.Len / 2;
    if (ld.Comp == row) {
      const double m = internal::ToBelt(c, ld);
      occ_.push_back({Max(0, m - h), Min(L, m + h), j});
      continue;
    }
    // Straddling the junction: the part still on row's exit, or on a lane's branch point.
    if (ld.S - h < -kPosEps) {
      const Target up = UpOf(c, ld.Lane);
      if (up.Comp == row) {
        if (up.Lane > 0) {
          const double at = internal::LaneOf(rc, up.Lane)->At;
          occ_.push_back({at - h, at + h, j});
        } else {
          occ_.push_back({Max(0, L + ld.S - h), L, j});
        }
      }
    }
    // The part already on row's entry.
    const double len = LaneLen(c, ld.Lane);
    if (ld.S + h - len > kPosEps) {
      const Target out = LaneOut(c, ld.Lane);
      if (out.Comp == row) {
        if (out.Lane > 0) {
          const double at = internal::LaneOf(rc, out.Lane)->At;
          occ_.push_back({at - h, at + h, j});
        } else {
          occ_.push_back({0, Min(L, ld.S + h - len), j});
        }
      }
    }
  }
}

namespace {

// Two stretches overlap by more than half a millimetre.
bool Overlap(double xa, double xb, double ya, double yb) { return Min(xb, yb) - Max(xa, ya) > 0.5; }

}  // namespace

// The pairs of occ_ of different loads that overlap, counted on sorted ends.
//
// Rounding is monotone, so Min(xb, yb) - Max(xa, ya) > 0.5 holds exactly when each of the four
// differences xb - xa, yb - ya, xb - ya and yb - xa does (a NaN fails both forms). Keep the
// stretches with b - a > 0.5 and take them by ascending a: a stretch j overlaps every earlier
// one i with b_i - a_j > 0.5, and a later one always passes that test against a_j, so the
// earlier ones that fail it are all the stretches with b - a_j <= 0.5: a prefix of the sorted
// b, which grows as a_j does. Pairs of one load (its parts at both ends, a neighbour listed
// twice) are then taken off; OccOf writes a load's stretches one after another.
int64_t Plant::SortedOverlaps() {
  lo_.clear();
  hi_.clear();
  for (const Interval& iv : occ_) {
    if (iv.b - iv.a > 0.5) {
      lo_.push_back(iv.a);
      hi_.push_back(iv.b);
    }
  }
  std::sort(lo_.begin(), lo_.end());
  std::sort(hi_.begin(), hi_.end());
  const size_t m = lo_.size();
  uint64_t count = 0;
  size_t shut = 0;  // stretches ending within 0.5 past lo_[j]
  for (size_t j = 0; j < m; ++j) {
    while (shut < m && !(hi_[shut] - lo_[j] > 0.5)) ++shut;
    count += j - shut;
  }
  const size_t n = occ_.size();
  for (size_t g = 0; g < n;) {
    size_t e = g + 1;
    while (e < n && occ_[e].q == occ_[g].q) ++e;
    for (size_t a = g; a < e; ++a) {
      for (size_t b = a + 1; b < e; ++b) {
        if (Overlap(occ_[a].a, occ_[a].b, occ_[b].a, occ_[b].b)) --count;
      }
    }
    g = e;
  }
  return static_cast<int64_t>(count);
}

void Plant::SenseComp(int32_t row) {
  const size_t n = occ_.size();
  if (n >= sort_from_) {
    St.Overlaps = static_cast<int64_t>(static_cast<uint64_t>(St.Overlaps) +
                                       static_cast<uint64_t>(SortedOverlaps()));
  } else {
    for (size_t a = 0; a < n; ++a) {
      for (size_t b = a + 1; b < n; ++b) {
        const Interval& x = occ_[a];
        const Interval& y = occ_[b];
        if (x.q != y.q && Overlap(x.a, x.b, y.a, y.b)) Inc(St.Overlaps);
      }
    }
  }
  const Comp& rc = comps_[static_cast<size_t>(row)];
  IntRow& sen = St.Sen[static_cast<size_t>(row)];
  for (const Eye& e : rc.Eyes) {
    assert(e.Slot >= 0 && static_cast<size_t>(e.Slot) < sen.size());
    int64_t& out = sen[static_cast<size_t>(e.Slot)];
    switch (e.Kind) {
      case kPhotoEye:
      case kIDScanner: {
        int64_t v = 0;
        for (const Interval& iv : occ_) {
          if (iv.a <= e.At + kPosEps && iv.b >= e.At - kReachEps) {
            v = e.Kind == kPhotoEye ? 1 : St.Loads[static_cast<size_t>(iv.q)].ID;
            break;
          }
        }
        out = v;
        break;
      }
      case kPortEye:
        out = PortEye(row, e.Lane) ? 1 : 0;
        break;
      case kZone: {
        int64_t v = 0;
        for (const Interval& iv : occ_) {
          if (iv.a <= e.To && iv.b >= e.At) {
            v = 1;
            break;
          }
        }
        out = v;
        break;
      }
      default:
        break;
    }
  }
}

bool Plant::PortEye(int32_t row, int k) {
  for (int32_t j : Near(row)) {
    const Load& ld = St.Loads[static_cast<size_t>(j)];
    const double h = ld.Len / 2;
    if (ld.Comp == row) {
      if (ld.Lane == k && ld.S - h < -kPosEps) return true;
      continue;
    }
    const Comp& c = comps_[static_cast<size_t>(ld.Comp)];
    if (LaneOut(c, ld.Lane) == Target{row, k} && ld.S + h > LaneLen(c, ld.Lane) + kPosEps) {
      return true;
    }
  }
  return false;
}

void Plant::RemoveLoad(int32_t q) {
  St.Loads.erase(St.Loads.begin() + q);
  TouchAll();
}

void Plant::Actions() {
  const int32_t n = static_cast<int32_t>(comps_.size());
  for (int32_t i = 0; i < n; ++i) {
    const Comp& c = comps_[static_cast<size_t>(i)];
    const size_t ci = static_cast<size_t>(i);
    for (const Loader& ldr : c.Loaders) {
      if (!On(i, ldr.Act)) continue;
      Load ld;
      ld.ID = St.NextID;
      ld.Type = ldr.Type;
      ld.Len = ldr.Len;
      ld.Wid = ldr.Wid;
      ld.Comp = i;
      ld.Lane = 0;
      ld.S = ldr.At;
      ld.V = 0;
      St.Loads.push_back(ld);
      Inc(St.NextID);
      Inc(St.Spawned);
      TouchAdded(static_cast<int32_t>(St.Loads.size() - 1));
    }
    for (const Remover& rm : c.Removers) {
      if (!On(i, rm.Act)) continue;
      for (int32_t q : OnComp(i)) {
        const Load& ld = St.Loads[static_cast<size_t>(q)];
        const double h = ld.Len / 2;
        // The load's own lane coordinate against the remover's main-path position.
        if (rm.At + kPosEps >= ld.S - h && ld.S + h >= rm.At - kReachEps) {
          RemoveLoad(q);
          Inc(St.Sunk);
          Inc(St.Removed[ci]);
          Inc(St.Passed[ci]);
          break;
        }
      }
    }
    for (size_t j = 0; j < c.Lanes.size(); ++j) {
      const Lane& ln = c.Lanes[j];
      if (ln.Kind != kDivert || !On(i, ln.Act)) continue;
      for (int32_t q : OnComp(i)) {
        Load& ld = St.Loads[static_cast<size_t>(q)];
        if (ld.Lane == 0 && std::fabs(ld.S - ln.At) <= ln.Tol) {
          ld.Lane = static_cast<int32_t>(j + 1);
          ld.S = 0;
        }
      }
    }
  }
}

}  // namespace norv::plant
