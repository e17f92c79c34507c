// Motion: every load moves once per step, the load ahead first.
#include <cassert>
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
  for (int32_t j : Near(t)) {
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
  }
}

}  // namespace norv::plant
