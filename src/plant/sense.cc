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
using internal::Max;
using internal::Min;

// Writes the eyes of component row from its intervals occ[0, n).
[[gnu::always_inline]] inline void Plant::SenseEyes(int32_t row, const Interval* occ, size_t n) {
  const Span eyes = hot_[static_cast<size_t>(row)].eyes;
  if (eyes.b == eyes.e) return;
  int64_t* sen = St.Sen[static_cast<size_t>(row)].data();
  for (uint32_t k = eyes.b; k < eyes.e; ++k) {
    const EyeRec& e = eyes_[k];
    assert(e.slot >= 0 && static_cast<size_t>(e.slot) < St.Sen[static_cast<size_t>(row)].size());
    int64_t& out = sen[e.slot];
    switch (e.kind) {
      case kPhotoEye:
      case kZone: {
        int64_t v = 0;
        for (size_t i = 0; i < n; ++i) {
          if (occ[i].a <= e.lo && occ[i].b >= e.hi) {
            v = 1;
            break;
          }
        }
        out = v;
        break;
      }
      case kIDScanner: {
        // Of the loads it sees, the one first in Loads.
        int32_t q = -1;
        for (size_t i = 0; i < n; ++i) {
          if (occ[i].a <= e.lo && occ[i].b >= e.hi && (q < 0 || occ[i].q < q)) q = occ[i].q;
        }
        out = q < 0 ? 0 : St.Loads[static_cast<size_t>(q)].ID;
        break;
      }
      case kPortEye:
        out = PortEye(row, e.lane) ? 1 : 0;
        break;
      default:
        break;
    }
  }
}

// Writes every eye from the intervals each component's main path holds: one per load on it,
// and one per load straddling a junction to or from it (the part still on its exit, or on the
// lane of it the load came from, at its branch point; the part already on its entry, or on a
// lane of it, at the junction). A load is listed on a component once per entry of the load's
// component in that one's neighbour list, and so are its intervals.
void Plant::Sense() {
  IndexAll();
  const size_t nc = hot_.size();
  const size_t n = St.Loads.size();
  strad_.clear();
  strad_row_.clear();
  ports_.clear();
  if (occ_.size() < n) occ_.resize(n);
  Interval* own = occ_.data();
  // In index order: by component, ascending. occ_[k] is the interval of load by_comp_[k] on its
  // own component; strad_ gets the parts of straddling loads on the components across.
  for (size_t k = 0; k < n; ++k) {
    const int32_t q = by_comp_[k];
    const Load& ld = St.Loads[static_cast<size_t>(q)];
    const LaneRec& lr = LaneOfLoad(ld);
    const double h = ld.Len / 2;
    const double m = ld.Lane == 0 ? ld.S : internal::BeltOf(lr.kind, lr.at, lr.side, ld.S);
    // Max(0, lo) and Min(L, hi), the usual case first.
    const double lo = m - h;
    const double hi = m + h;
    const double L = hot_[static_cast<size_t>(ld.Comp)].L;
    own[k] = Interval{lo > 0 ? lo : Max(0, lo), hi < L ? hi : Min(L, hi), q};
    const bool back = ld.S - h < -kPosEps;
    const bool over = ld.S + h - lr.len > kPosEps;
    if (port_eyes_) {
      // Crossing into a lane: its rear still back, or its front beyond its lane's end.
      if (back) ports_.push_back(Port{ld.Comp, ld.Lane});
      if (lr.out.Comp >= 0 && lr.out.Comp != ld.Comp && ld.S + h > lr.len + kPosEps) {
        ports_.push_back(Port{lr.out.Comp, lr.out.Lane});
      }
    }
    const bool to_up = back && lr.up_mult > 0;
    const bool to_out = over && lr.out_mult > 0;
    if (!to_up && !to_out) continue;
    Interval iu;
    Interval io;
    if (to_up) {
      if (lr.up.Lane > 0) {
        iu = Interval{lr.up_at - h, lr.up_at + h, q};
      } else {
        const double L = hot_[static_cast<size_t>(lr.up.Comp)].L;
        iu = Interval{Max(0, L + ld.S - h), L, q};
      }
    }
    if (to_out) {
      if (lr.out.Lane > 0) {
        io = Interval{lr.out_at - h, lr.out_at + h, q};
      } else {
        const double L = hot_[static_cast<size_t>(lr.out.Comp)].L;
        io = Interval{0, Min(L, ld.S + h - lr.len), q};
      }
    }
    if (to_up && to_out && lr.up.Comp == lr.out.Comp) {
      // Both on one component: per listing, the part at its exit, then the one at its entry.
      for (int32_t c = 0; c < lr.up_mult; ++c) {
        strad_.push_back(iu);
        strad_.push_back(io);
        strad_row_.push_back(lr.up.Comp);
        strad_row_.push_back(lr.up.Comp);
      }
      continue;
    }
    for (int32_t c = 0; to_up && c < lr.up_mult; ++c) {
      strad_.push_back(iu);
      strad_row_.push_back(lr.up.Comp);
    }
    for (int32_t c = 0; to_out && c < lr.out_mult; ++c) {
      strad_.push_back(io);
      strad_row_.push_back(lr.out.Comp);
    }
  }
  // By component, a load's parts kept together: they come nearly in order (loads by component,
  // parts on a neighbour), so by insertion, unless there are many.
  const size_t ns = strad_.size();
  if (ns > 64) {
    std::fill(count_.begin(), count_.end(), 0);
    for (const int32_t r : strad_row_) ++count_[static_cast<size_t>(r)];
    uint32_t sum = 0;
    for (size_t r = 0; r < nc; ++r) {
      const uint32_t c = count_[r];
      count_[r] = sum;
      sum += c;
    }
    if (strad2_.size() < ns) strad2_.resize(ns);
    for (size_t k = 0; k < ns; ++k) {
      strad2_[count_[static_cast<size_t>(strad_row_[k])]++] = strad_[k];
    }
    strad_.swap(strad2_);
    // count_[r] is now where component r's part ends.
    for (size_t r = 0, k = 0; r < nc; ++r) {
      for (; k < count_[r]; ++k) strad_row_[k] = static_cast<int32_t>(r);
    }
  } else {
    for (size_t i = 1; i < ns; ++i) {
      const Interval iv = strad_[i];
      const int32_t r = strad_row_[i];
      size_t k = i;
      for (; k > 0 && strad_row_[k - 1] > r; --k) {
        strad_[k] = strad_[k - 1];
        strad_row_[k] = strad_row_[k - 1];
      }
      strad_[k] = iv;
      strad_row_[k] = r;
    }
  }
  if (ports_.size() > 1) {
    std::sort(ports_.begin(), ports_.end());
  }
  size_t e = 0;  // strad_ of the components before r are taken
  for (size_t r = 0; r < nc; ++r) {
    const int32_t row = static_cast<int32_t>(r);
    const Interval* list = own + at_[r];
    size_t len = at_[r + 1] - at_[r];
    const size_t e0 = e;
    while (e < ns && strad_row_[e] == row) ++e;
    const CompRec& rc = hot_[r];
    if (len == 0 && e == e0) {
      // Nothing on it: only its eyes to write, without a list (most components of a long
      // line).
      SenseEyes(row, nullptr, 0);
      continue;
    }
    const int32_t copies = rc.self_mult;
    if (e > e0 || copies != 1) {
      // One list, a load's intervals kept together.
      const size_t m = len * static_cast<size_t>(copies) + (e - e0);
      if (mix_.size() < m) mix_.resize(m);
      Interval* to = mix_.data();
      for (size_t k = 0; k < len; ++k) {
        for (int32_t c = 0; c < copies; ++c) *to++ = list[k];
      }
      for (size_t k = e0; k < e; ++k) *to++ = strad_[k];
      list = mix_.data();
      len = m;
    }
    SenseComp(row, list, len);
  }
}

namespace {

// Two stretches overlap by more than half a millimetre.
bool Overlap(double xa, double xb, double ya, double yb) { return Min(xb, yb) - Max(xa, ya) > 0.5; }

}  // namespace

// The pairs of occ[0, n) of different loads that overlap, counted on sorted ends.
//
// Rounding is monotone, so Min(xb, yb) - Max(xa, ya) > 0.5 holds exactly when each of the four
// differences xb - xa, yb - ya, xb - ya and yb - xa does (a NaN fails both forms). Keep the
// stretches with b - a > 0.5 and take them by ascending a: a stretch j overlaps every earlier
// one i with b_i - a_j > 0.5, and a later one always passes that test against a_j, so the
// earlier ones that fail it are all the stretches with b - a_j <= 0.5: a prefix of the sorted
// b, which grows as a_j does. Pairs of one load (its parts at both ends, a neighbour listed
// twice) are then taken off; Sense lists a load's stretches one after another.
int64_t Plant::SortedOverlaps(const Interval* occ, size_t n) {
  lo_.clear();
  hi_.clear();
  for (size_t k = 0; k < n; ++k) {
    const Interval& iv = occ[k];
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
  for (size_t g = 0; g < n;) {
    size_t e = g + 1;
    while (e < n && occ[e].q == occ[g].q) ++e;
    for (size_t a = g; a < e; ++a) {
      for (size_t b = a + 1; b < e; ++b) {
        if (Overlap(occ[a].a, occ[a].b, occ[b].a, occ[b].b)) --count;
      }
    }
    g = e;
  }
  return static_cast<int64_t>(count);
}

// Counts the overlaps and writes the eyes of component row from its intervals occ[0, n); the
// intervals of one load follow one another.
void Plant::SenseComp(int32_t row, const Interval* occ, size_t n) {
  if (n >= sort_from_) {
    St.Overlaps = static_cast<int64_t>(static_cast<uint64_t>(St.Overlaps) +
                                       static_cast<uint64_t>(SortedOverlaps(occ, n)));
  } else {
    for (size_t a = 0; a + 1 < n; ++a) {
      const Interval& x = occ[a];
      for (size_t b = a + 1; b < n; ++b) {
        const Interval& y = occ[b];
        if (x.q != y.q && Overlap(x.a, x.b, y.a, y.b)) Inc(St.Overlaps);
      }
    }
  }
  SenseEyes(row, occ, n);
}

// A load of the neighbourhood crossing into lane k of row: on row, on lane k, its rear still
// back on the component before; or on another component, leaving for lane k of row, its front
// beyond its own lane's end.
bool Plant::PortEye(int32_t row, int k) const {
  const Port want{row, k};
  return std::binary_search(ports_.begin(), ports_.end(), want);
}

// Calls f(q) for the loads of component c in ascending order until it returns true.
template <class F>
void Plant::ForOnComp(int32_t c, F&& f) {
  Index();
  const size_t ci = static_cast<size_t>(c);
  for (uint32_t k = at_[ci]; k < at_[ci + 1]; ++k) {
    if (f(by_comp_[k])) return;
  }
  const size_t n = St.Loads.size();
  for (size_t q = indexed_; q < n; ++q) {
    if (St.Loads[q].Comp == c && f(static_cast<int32_t>(q))) return;
  }
}

void Plant::RemoveLoad(int32_t q) {
  St.Loads.erase(St.Loads.begin() + q);
  TouchAll();
}

void Plant::Actions() {
  for (const int32_t i : acting_) {
    const CompRec& cr = hot_[static_cast<size_t>(i)];
    const size_t ci = static_cast<size_t>(i);
    for (uint32_t k = cr.loaders.b; k < cr.loaders.e; ++k) {
      const Loader& ldr = loaders_[k];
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
    }
    for (uint32_t k = cr.removers.b; k < cr.removers.e; ++k) {
      const Remover& rm = removers_[k];
      if (!On(i, rm.Act)) continue;
      ForOnComp(i, [&](int32_t q) {
        const Load& ld = St.Loads[static_cast<size_t>(q)];
        const double h = ld.Len / 2;
        // The load's own lane coordinate against the remover's main-path position.
        if (!(rm.At + kPosEps >= ld.S - h && ld.S + h >= rm.At - kReachEps)) return false;
        RemoveLoad(q);
        Inc(St.Sunk);
        Inc(St.Removed[ci]);
        Inc(St.Passed[ci]);
        return true;
      });
    }
    if (cr.nDivert == 0) continue;
    for (int32_t j = 1; j <= cr.nLanes; ++j) {
      const LaneRec& ln = LaneRecOf(i, j);
      if (ln.kind != kDivert || !On(i, ln.act)) continue;
      ForOnComp(i, [&](int32_t q) {
        Load& ld = St.Loads[static_cast<size_t>(q)];
        if (ld.Lane == 0 && std::fabs(ld.S - ln.at) <= ln.tol) {
          ld.Lane = j;
          ld.S = 0;
        }
        return false;
      });
    }
  }
}

}  // namespace norv::plant
