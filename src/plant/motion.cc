// Motion: every load moves once per step, the load ahead first.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "plant/lanes.h"
#include "plant/plant.h"

namespace norv::plant {

using internal::BeltOff;
using internal::Diverted;
using internal::Inc;
using internal::kPosEps;
using internal::kReachEps;
using internal::kSurfaceEps;
using internal::LaneLen;
using internal::LaneOf;
using internal::LaneOut;
using internal::Min;
using internal::ToBelt;
using internal::UpOf;

bool Plant::Driven(int32_t c, double lo, double hi) const {
  for (const Surface& sf : comps_[static_cast<size_t>(c)].Surfaces) {
    if (sf.Hi - kSurfaceEps > lo && hi > sf.Lo + kSurfaceEps) {
      if (sf.Act == -1 || !On(c, sf.Act)) return false;
    }
  }
  return true;
}

bool Plant::BeltPosOn(const Load& b, int32_t r, double& p) const {
  const Comp& rc = comps_[static_cast<size_t>(r)];
  if (b.Comp == r) {
    p = ToBelt(rc, b);
    return true;
  }
  const Comp& bc = comps_[static_cast<size_t>(b.Comp)];
  if (b.S - b.Len / 2 < -kPosEps) {
    const Target up = UpOf(bc, b.Lane);
    if (up.Comp == r) {
      // Just left r's exit, or came off lane k of r and counts at its branch point.
      p = up.Lane <= 0 ? rc.L + b.S : LaneOf(rc, up.Lane)->At;
      return true;
    }
  }
  if (rc.nMerge > 0) {
    // About to enter a merge lane of r: counts at the junction.
    const Target out = LaneOut(bc, b.Lane);
    if (out.Comp == r && out.Lane > 0 && b.S + b.Len / 2 > LaneLen(bc, b.Lane) + kPosEps) {
      p = LaneOf(rc, out.Lane)->At;
      return true;
    }
  }
  return false;
}

bool Plant::PosIn(const Load& b, int32_t r, double x, double& p) const {
  double q = 0;
  if (BeltPosOn(b, r, q)) {
    p = q + x;
    return true;
  }
  const Comp& rc = comps_[static_cast<size_t>(r)];
  if (rc.Out[0].Comp == b.Comp) {
    // Moved on from r's main path in this step.
    if (b.Lane > 0 && comps_[static_cast<size_t>(b.Comp)].nMerge > 0) return false;
    p = rc.L + x + b.S;
    return true;
  }
  return false;
}

void Plant::SearchAhead(int32_t q, int32_t t, double me, double x, double& best, Leader& res) {
  const std::vector<int32_t>& near = Near(t);
  if (near.size() >= sort_from_) {
    SearchSorted(q, t, me, x, best, res);
    return;
  }
  for (int32_t j : near) {
    if (j == q) continue;
    double p = 0;
    if (!BeltPosOn(St.Loads[static_cast<size_t>(j)], t, p)) continue;
    const double at = p + x;
    if (at > me + kPosEps && at < best) {
      res = Leader{j, t, x, true};
      best = at;
    }
  }
}

namespace {

bool Before(double p, int32_t j, double p2, int32_t j2) { return p < p2 || (p == p2 && j < j2); }

}  // namespace

const std::vector<Plant::Mark>& Plant::Marks(int32_t row) {
  const size_t r = static_cast<size_t>(row);
  std::vector<Mark>& out = marks_[r];
  if (marks_ok_[r]) return out;
  const std::vector<int32_t>& near = Near(row);
  out.clear();
  // Room for every load of the neighbourhood: Remark inserts without allocating.
  out.reserve(near.size());
  for (size_t k = 0; k < near.size(); ++k) {
    const int32_t j = near[k];
    if (k > 0 && near[k - 1] == j) continue;
    double p = 0;
    if (BeltPosOn(St.Loads[static_cast<size_t>(j)], row, p) && !std::isnan(p))
      out.push_back({p, j});
  }
  std::sort(out.begin(), out.end(),
            [](const Mark& a, const Mark& b) { return Before(a.p, a.j, b.p, b.j); });
  marks_ok_[r] = 1;
  return out;
}

// As the loop of SearchAhead: the least p + x above me + kPosEps, and of the loads there the
// first in Near's order, the least index. p + x does not fall as p grows, so the loads above
// the bound follow one another in marks; a run of equal p + x may span several positions,
// each a run of ascending j.
void Plant::SearchSorted(int32_t q, int32_t t, double me, double x, double& best, Leader& res) {
  const std::vector<Mark>& m = Marks(t);
  const double bound = me + kPosEps;
  const size_t n = m.size();
  size_t k = static_cast<size_t>(
      std::partition_point(m.begin(), m.end(), [&](const Mark& e) { return !(e.p + x > bound); }) -
      m.begin());
  while (k < n) {
    const double at = m[k].p + x;
    int32_t pick = -1;
    while (k < n && m[k].p + x == at) {
      const double p = m[k].p;
      size_t first = k;
      if (m[first].j == q && first + 1 < n && m[first + 1].p == p) ++first;
      if (m[first].j != q && (pick < 0 || m[first].j < pick)) pick = m[first].j;
      if (k + 1 < n && m[k + 1].p == p) {
        k = static_cast<size_t>(std::partition_point(m.begin() + static_cast<std::ptrdiff_t>(k),
                                                     m.end(),
                                                     [&](const Mark& e) { return e.p == p; }) -
                                m.begin());
      } else {
        ++k;
      }
    }
    if (pick >= 0) {
      if (at < best) {
        res = Leader{pick, t, x, true};
        best = at;
      }
      return;
    }
  }
}

// Load q of component comp moved along its lane; before holds its positions on the rows of
// nbu_[comp] before the move (NaN: it did not count there). Moves its marks to their new
// places; a row where it starts or stops counting is rebuilt when next asked.
void Plant::Remark(int32_t q, int32_t comp, const double* before) {
  const std::vector<int32_t>& rows = nbu_[static_cast<size_t>(comp)];
  const Load& ld = St.Loads[static_cast<size_t>(q)];
  for (size_t i = 0; i < rows.size(); ++i) {
    const int32_t row = rows[i];
    const size_t r = static_cast<size_t>(row);
    if (!marks_ok_[r]) continue;
    double p = 0;
    const bool now = BeltPosOn(ld, row, p) && !std::isnan(p);
    const double was = before[i];
    if (!now || std::isnan(was)) {
      if (now || !std::isnan(was)) marks_ok_[r] = 0;
      continue;
    }
    if (p == was) continue;
    std::vector<Mark>& m = marks_[r];
    auto it = std::lower_bound(m.begin(), m.end(), Mark{was, q}, [](const Mark& a, const Mark& b) {
      return Before(a.p, a.j, b.p, b.j);
    });
    if (it == m.end() || it->j != q) {
      assert(false);
      marks_ok_[r] = 0;
      continue;
    }
    auto to = std::lower_bound(m.begin(), m.end(), Mark{p, q}, [](const Mark& a, const Mark& b) {
      return Before(a.p, a.j, b.p, b.j);
    });
    if (to > it) {
      std::rotate(it, it + 1, to);
      (to - 1)->p = p;
    } else {
      std::rotate(to, it, it + 1);
      to->p = p;
    }
  }
}

Plant::Leader Plant::AheadOf(int32_t q) {
  const Load& ld = St.Loads[static_cast<size_t>(q)];
  const int32_t own = ld.Comp;
  const Comp& c = comps_[static_cast<size_t>(own)];
  Leader res;
  double best = std::numeric_limits<double>::infinity();
  double me = 0;
  Target target;
  double x = 0;
  if (Diverted(c, ld.Lane)) {
    // Loads of the own component do not count.
    me = ld.S;
    target = LaneOut(c, ld.Lane);
    x = LaneOf(c, ld.Lane)->Len;
  } else {
    me = ToBelt(c, ld);
    SearchAhead(q, own, me, 0, best, res);
    if (res.found) return res;
    target = c.Out[0];
    x = c.L;
  }
  for (int steps = 0; steps < 2 && target.Comp >= 0 && target.Lane == 0 && target.Comp != own;
       ++steps) {
    const int32_t t = target.Comp;
    SearchAhead(q, t, me, x, best, res);
    if (res.found) break;
    const Comp& tc = comps_[static_cast<size_t>(t)];
    if (tc.nDivert > 0) break;
    x += tc.L;
    target = tc.Out[0];
  }
  return res;
}

void Plant::Push(int32_t q) {
  done_[static_cast<size_t>(q)] = 1;
  stack_.push_back(Frame{q, AheadOf(q)});
}

void Plant::Move(double dt) {
  step_ = dt;
  // Actions moved and diverted loads since the last Move.
  std::fill(marks_ok_.begin(), marks_ok_.end(), uint8_t{0});
  const size_t n = St.Loads.size();
  done_.assign(n, 0);
  stack_.clear();
  stack_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (done_[i]) continue;
    // Leaders before followers: a chain of leaders is pushed until one is done (moved, or
    // on the stack already: a loop of components), then moved back to front.
    Push(static_cast<int32_t>(i));
    while (!stack_.empty()) {
      const Frame& top = stack_.back();
      if (top.leader.found && !done_[static_cast<size_t>(top.leader.q)]) {
        Push(top.leader.q);
        continue;
      }
      const Frame f = top;
      stack_.pop_back();
      MoveOne(f.q, f.leader, dt);
    }
  }
}

void Plant::MoveOne(int32_t q, const Leader& leader, double dt) {
  Load& ld = St.Loads[static_cast<size_t>(q)];
  const int32_t comp = ld.Comp;
  const int32_t lane = ld.Lane;
  const Comp& c = comps_[static_cast<size_t>(comp)];
  const double s = ld.S;
  const double h = ld.Len / 2;
  const double front = s + h;
  const double rear = s - h;
  const double end = LaneLen(c, lane);
  const double belt = ToBelt(c, ld);
  const double d = BeltOff(c, lane);
  const bool div = Diverted(c, lane);
  const Target out = LaneOut(c, lane);
  const Target in = UpOf(c, lane);
  const double L = c.L;
  const double speed = c.Speed;

  // Its positions on the rows whose marks are kept, to move them after the step.
  const std::vector<int32_t>& rows = nbu_[static_cast<size_t>(comp)];
  bool marked = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    before_[i] = std::numeric_limits<double>::quiet_NaN();
    if (!marks_ok_[static_cast<size_t>(rows[i])]) continue;
    marked = true;
    double p = 0;
    if (BeltPosOn(ld, rows[i], p)) before_[i] = p;
  }

  auto here = [&](double lo, double hi) {
    if (div) return On(comp, LaneOf(c, lane)->Act);
    return Driven(comp, lo, hi);
  };

  double v = 0;
  if (out.Comp >= 0 && front > end + kPosEps) {
    // Leaving: the front is on the next component already.
    const Comp& oc = comps_[static_cast<size_t>(out.Comp)];
    const bool next =
        out.Lane > 0 ? On(out.Comp, LaneOf(oc, out.Lane)->Act) : Driven(out.Comp, 0, front - end);
    const bool mine = here(belt - h, L);
    if (next && mine) {
      v = Min(speed, oc.Speed);
    } else if (next != mine) {
      Inc(St.Overruns);
    }
  } else if (in.Comp >= 0 && rear < -kPosEps) {
    // Entering: the rear is still on the previous component.
    const Comp& ic = comps_[static_cast<size_t>(in.Comp)];
    const double p = ic.L;
    const bool prev =
        in.Lane > 0 ? On(in.Comp, LaneOf(ic, in.Lane)->Act) : Driven(in.Comp, p + rear, p);
    const bool mine = here(0, front);
    if (prev && mine) {
      v = Min(ic.Speed, speed);
    } else if (prev != mine) {
      Inc(St.Overruns);
    }
  } else if (here(belt - h, belt + h)) {
    v = speed;
  }

  double want = s + dt * v;

  // Raised blades (not for loads on a divert lane).
  if (!div) {
    for (const Blade& bl : c.Blades) {
      if (On(comp, bl.Act) && bl.At + kReachEps >= belt + h) want = Min(want, bl.At - h - d);
    }
  }
  // An open end.
  if (out.Comp < 0 && want > end - h + kPosEps) {
    if (want > s + kPosEps) Inc(St.Falls);
    want = Min(want, end - h);
  }
  // The load ahead.
  if (leader.found) {
    const Load& lb = St.Loads[static_cast<size_t>(leader.q)];
    double p = 0;
    if (PosIn(lb, leader.row, leader.x, p)) {
      const double lim = p - lb.Len / 2 - h - d;
      if (want - kPosEps > lim) {
        Inc(St.Contacts[static_cast<size_t>(comp)]);
        Inc(St.Contact);
        St.Events.push_back(Event{"contact", ld.ID, lb.ID, comp});
        want = lim;
      }
    }
  }

  const double now = want < s ? s : want;
  ld.V = (now - s) / dt;
  ld.S = now;
  if (out.Comp >= 0 && ld.S >= end) {
    ld.Comp = out.Comp;
    ld.Lane = out.Lane;
    ld.S = now - end;
    Inc(St.Passed[static_cast<size_t>(comp)]);
    TouchMoved(q, comp, out.Comp);
  } else if (marked) {
    Remark(q, comp, before_.data());
  }
}

}  // namespace norv::plant
