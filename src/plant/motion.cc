// Motion: every load moves once per step, the load ahead first.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "plant/lanes.h"
#include "plant/plant.h"

namespace norv::plant {

using internal::Inc;
using internal::kPosEps;
using internal::kReachEps;
using internal::kSurfaceEps;
using internal::Min;

namespace {

// The order of marks: by position, then by load.
constexpr auto kMarkOrder = [](const auto& a, const auto& b) {
  return a.p < b.p || (a.p == b.p && a.j < b.j);
};

// The leader rule of a search: of the loads offered, the one at the least place above bound
// (never +infinity); of equal places, the least index.
struct Nearest {
  double bound;
  int32_t j = -1;
  double at = std::numeric_limits<double>::infinity();
  void Offer(int32_t k, double a) {
    if (a > bound && (a < at || (a == at && j >= 0 && k < j))) {
      j = k;
      at = a;
    }
  }
};

}  // namespace

// ---- candidates and marks ----

// Makes every component's candidates from the loads as they stand: its own loads, the loads
// whose rear hangs back over its exit or a lane of it, and the loads bound for one of its merge
// lanes, wherever they are on their lane.
void Plant::MakeCands() {
  Index();
  const size_t n = St.Loads.size();
  extra_.clear();
  auto straddling = [&](const Load& b, const LaneRec& bl, int32_t q) {
    if (bl.up_mult > 0 && b.S - b.Len / 2 < -kPosEps) extra_.push_back(Cand{bl.up.Comp, q});
    if (bl.out_merge && bl.out.Comp != b.Comp) extra_.push_back(Cand{bl.out.Comp, q});
  };
  if (own_.size() < indexed_) own_.resize(indexed_);
  int32_t last = -1;
  for (size_t k = 0; k < indexed_; ++k) {
    const int32_t j = by_comp_[k];
    const Load& b = St.Loads[static_cast<size_t>(j)];
    const LaneRec& bl = LaneOfLoad(b);
    own_[k] = Mark{b.Lane == 0 ? b.S : internal::BeltOf(bl.kind, bl.at, bl.side, b.S), j};
    straddling(b, bl, j);
    // The flags of every component with loads, while at it.
    if (b.Comp != last) {
      last = b.Comp;
      MakeFlags(last);
    }
  }
  for (size_t j = indexed_; j < n; ++j) {
    const Load& b = St.Loads[j];
    extra_.push_back(Cand{b.Comp, static_cast<int32_t>(j)});
    straddling(b, LaneOfLoad(b), static_cast<int32_t>(j));
  }
  // By component. They come nearly in order (loads by component, straddling onto a
  // neighbour): by insertion, unless that turns out long.
  {
    auto before = [](const Cand& a, const Cand& b) {
      return a.row < b.row || (a.row == b.row && a.q < b.q);
    };
    size_t budget = 8 * extra_.size() + 64;
    for (size_t i = 1; i < extra_.size() && budget > 0; ++i) {
      const Cand x = extra_[i];
      size_t k = i;
      for (; k > 0 && before(x, extra_[k - 1]) && budget > 0; --k, --budget) {
        extra_[k] = extra_[k - 1];
      }
      extra_[k] = x;
    }
    if (budget == 0) std::sort(extra_.begin(), extra_.end(), before);
  }
  // Each component with candidates gets its part of cand_, with room for a few arrivals; the
  // others have none until a load arrives (AddCand).
  cand_top_ = 0;
  marks_top_ = 0;
  for (size_t i = 0; i < extra_.size();) {
    size_t e = i + 1;
    while (e < extra_.size() && extra_[e].row == extra_[i].row) ++e;
    const uint32_t len = static_cast<uint32_t>(e - i);
    const uint32_t cap = len + (spare_ ? 2 + len / 4 : 0);
    CandRow& rw = Row(extra_[i].row);
    rw.beg = cand_top_;
    rw.len = len;
    rw.cap = cap;
    cand_top_ += cap;
    if (cand_.size() < cand_top_) cand_.resize(cand_top_);
    for (uint32_t k = 0; k < len; ++k) cand_[rw.beg + k] = extra_[i + k].q;
    i = e;
  }
  marked_ = false;
}

// Starts a step: every component's candidates, marks and flags are taken as none until made.
void Plant::NewStep() {
  if (++step_no_ == 0) {
    for (CandRow& rw : rows_) rw.step = 0;
    step_no_ = 1;
  }
}

// Adds q to row's candidates; a row without room left moves to the end of cand_ with more.
void Plant::AddCand(int32_t row, int32_t q) {
  CandRow& rw = Row(row);
  if (rw.len == rw.cap) {
    const uint32_t cap = spare_ ? rw.cap * 2 + 4 : rw.len + 1;
    if (cand_.size() < cand_top_ + cap) cand_.resize(cand_top_ + cap);
    std::copy(cand_.begin() + rw.beg, cand_.begin() + rw.beg + rw.len, cand_.begin() + cand_top_);
    rw.beg = cand_top_;
    rw.cap = cap;
    cand_top_ += cap;
    ++moved_rows_;
  }
  cand_[rw.beg + rw.len++] = q;
}

// Load q moved on from component from: it is a candidate where it now is, where its rear still
// hangs back (from, normally, where it is one already) and at a merge lane its lane leads to.
void Plant::Arrived(int32_t q, int32_t from) {
  if (static_cast<size_t>(q) < indexed_) {
    own_[pos_[static_cast<size_t>(q)]].p = std::numeric_limits<double>::quiet_NaN();
  }
  const Load& b = St.Loads[static_cast<size_t>(q)];
  const LaneRec& bl = LaneOfLoad(b);
  AddCand(b.Comp, q);
  const int32_t up = bl.up.Comp;
  if (bl.up_mult > 0 && up != from) AddCand(up, q);
  if (bl.out_merge && bl.out.Comp != b.Comp && bl.out.Comp != from) AddCand(bl.out.Comp, q);
}

// The marks of the components whose neighbourhood lists component c's loads are remade when
// next asked.
void Plant::Stale(int32_t c) {
  const Span s = hot_[static_cast<size_t>(c)].nbu;
  for (uint32_t k = s.b; k < s.e; ++k) {
    CandRow& rw = rows_[static_cast<size_t>(nbu_[k])];
    if (rw.step == step_no_) rw.marked = false;
  }
}

// Row's marks (Row(row).marks of them), made from its candidates if not kept.
const Plant::Mark* Plant::Marks(int32_t row) {
  CandRow& rw = Row(row);
  const size_t r = static_cast<size_t>(row);
  if (rw.marked) return marks_.data() + rw.mark;
  const uint32_t need = at_[r + 1] - at_[r] + rw.len;
  if (rw.mark_cap < need) {
    rw.mark = marks_top_;
    rw.mark_cap = need;
    marks_top_ += need;
    if (marks_.size() < marks_top_) marks_.resize(marks_top_);
  }
  Mark* m = marks_.data() + rw.mark;
  uint32_t k = 0;
  auto take = [&](int32_t j) {
    const Load& b = St.Loads[static_cast<size_t>(j)];
    double p = 0;
    if (b.Comp != row && !Listed(row, b.Comp)) return;
    if (BeltPosOn(b, row, p) && !std::isnan(p)) m[k++] = Mark{p, j};
  };
  for (uint32_t i = at_[r]; i < at_[r + 1]; ++i) {
    if (std::isnan(own_[i].p)) {
      take(own_[i].j);
    } else {
      m[k++] = own_[i];
    }
  }
  for (uint32_t i = 0; i < rw.len; ++i) take(cand_[rw.beg + i]);
  std::sort(m, m + k, kMarkOrder);
  k = static_cast<uint32_t>(
      std::unique(m, m + k, [](const Mark& a, const Mark& b) { return a.j == b.j && a.p == b.p; }) -
      m);
  rw.marks = k;
  rw.marked = true;
  marked_ = true;
  return m;
}

// Load q of component comp moved along its lane; before holds its positions on the rows of
// its neighbour list (nbu) before the move (NaN: it did not count there). Moves its marks to
// their new places; a row where it starts or stops counting is remade when next asked.
void Plant::Remark(int32_t q, int32_t comp, const double* before) {
  const Span rows = hot_[static_cast<size_t>(comp)].nbu;
  const Load& ld = St.Loads[static_cast<size_t>(q)];
  for (uint32_t i = 0; i < rows.e - rows.b; ++i) {
    const int32_t row = nbu_[rows.b + i];
    CandRow& rw = Row(row);
    if (!rw.marked) continue;
    double p = 0;
    const bool now = BeltPosOn(ld, row, p) && !std::isnan(p);
    const double was = before[i];
    if (!now || std::isnan(was)) {
      if (now || !std::isnan(was)) rw.marked = false;
      continue;
    }
    if (p == was) continue;
    Mark* b = marks_.data() + rw.mark;
    Mark* e = b + rw.marks;
    Mark* it = std::lower_bound(b, e, Mark{was, q}, kMarkOrder);
    if (it == e || it->j != q) {
      assert(false);
      rw.marked = false;
      continue;
    }
    Mark* to = std::lower_bound(b, e, Mark{p, q}, kMarkOrder);
    if (to > it) {
      std::rotate(it, it + 1, to);
      (to - 1)->p = p;
    } else {
      std::rotate(to, it, it + 1);
      to->p = p;
    }
  }
}

// ---- leaders ----

// The load other than q that counts on component t at the least p + x above me + kPosEps (and
// below +infinity); of those there, the least index.
inline Plant::Hit Plant::SearchAhead(int32_t q, int32_t t, double me, double x) {
  if (Plain()) return SearchPlain(q, t, me, x);
  const CandRow& rw = RowIf(t);
  const size_t ti = static_cast<size_t>(t);
  if (at_[ti + 1] - at_[ti] + rw.len >= sort_from_) return SearchSorted(q, t, me, x);
  Nearest best{me + kPosEps};
  // A load that has left t, or one of its other candidates.
  auto test = [&](int32_t j) {
    const Load& b = St.Loads[static_cast<size_t>(j)];
    double p = 0;
    if (j != q && (b.Comp == t || Listed(t, b.Comp)) && BeltPosOn(b, t, p)) best.Offer(j, p + x);
  };
  const Mark* own = own_.data() + at_[ti];
  const uint32_t n_own = at_[ti + 1] - at_[ti];
  for (uint32_t k = 0; k < n_own; ++k) {
    const Mark& m = own[k];
    if (m.j == q) continue;
    if (std::isnan(m.p)) {
      test(m.j);
    } else {
      best.Offer(m.j, m.p + x);
    }
  }
  for (uint32_t k = 0; k < rw.len; ++k) test(cand_[rw.beg + k]);
  return Hit{best.j, best.at};
}

// As SearchAhead, by testing every load of t's neighbourhood, from the index.
Plant::Hit Plant::SearchPlain(int32_t q, int32_t t, double me, double x) {
  Index();
  Nearest best{me + kPosEps};
  auto test = [&](int32_t j) {
    double p = 0;
    if (j != q && BeltPosOn(St.Loads[static_cast<size_t>(j)], t, p)) best.Offer(j, p + x);
  };
  const Span nbu = hot_[static_cast<size_t>(t)].nbu;
  for (uint32_t i = nbu.b; i < nbu.e; ++i) {
    const size_t k = static_cast<size_t>(nbu_[i]);
    for (uint32_t a = at_[k]; a < at_[k + 1]; ++a) test(by_comp_[a]);
  }
  for (size_t j = indexed_; j < St.Loads.size(); ++j) {
    if (Listed(t, St.Loads[j].Comp)) test(static_cast<int32_t>(j));
  }
  return Hit{best.j, best.at};
}

// As SearchAhead, on t's marks: p + x does not fall as p grows, so the loads above the bound
// follow one another; a run of equal p + x may span several positions, each a run of
// ascending j.
Plant::Hit Plant::SearchSorted(int32_t q, int32_t t, double me, double x) {
  const Mark* m = Marks(t);
  const size_t n = Row(t).marks;
  const double bound = me + kPosEps;
  size_t k = static_cast<size_t>(
      std::partition_point(m, m + n, [&](const Mark& e) { return !(e.p + x > bound); }) - m);
  while (k < n) {
    const double at = m[k].p + x;
    int32_t pick = -1;
    while (k < n && m[k].p + x == at) {
      const double p = m[k].p;
      size_t first = k;
      if (m[first].j == q && first + 1 < n && m[first + 1].p == p) ++first;
      if (m[first].j != q && (pick < 0 || m[first].j < pick)) pick = m[first].j;
      if (k + 1 < n && m[k + 1].p == p) {
        k = static_cast<size_t>(
            std::partition_point(m + k, m + n, [&](const Mark& e) { return e.p == p; }) - m);
      } else {
        ++k;
      }
    }
    if (pick >= 0) {
      if (at < std::numeric_limits<double>::infinity()) return Hit{pick, at};
      return Hit{};
    }
  }
  return Hit{};
}

// The nearest load ahead of q: on its own component (unless q is on a divert lane), then on
// at most two components downstream along main paths, not past one with divert lanes.
Plant::Leader Plant::AheadOf(int32_t q) {
  const Load& ld = St.Loads[static_cast<size_t>(q)];
  const int32_t own = ld.Comp;
  const CompRec& c = hot_[static_cast<size_t>(own)];
  const LaneRec& lr = LaneOfLoad(ld);
  double me = 0;
  int32_t t = own;  // the component searched, -1 for none
  double x = 0;
  Target next = c.main.out;  // the one after it, x_next from q's reference
  double x_next = c.L;
  if (lr.kind == kDivert) {
    // Loads of the own component do not count.
    me = ld.S;
    t = -1;
    next = lr.out;
    x_next = lr.side;
  } else {
    me = ld.Lane == 0 ? ld.S : internal::BeltOf(lr.kind, lr.at, lr.side, ld.S);
  }
  for (int down = -1;; ++down) {  // down: components searched downstream
    if (t >= 0) {
      const Hit h = SearchAhead(q, t, me, x);
      if (h.j >= 0) return Leader{h.j, t, x};
      if (down >= 0 && hot_[static_cast<size_t>(t)].nDivert > 0) return Leader{};
    }
    if (down + 1 >= 2 || next.Comp < 0 || next.Lane != 0 || next.Comp == own) return Leader{};
    t = next.Comp;
    x = x_next;
    const CompRec& tc = hot_[static_cast<size_t>(t)];
    x_next = x + tc.L;
    next = tc.main.out;
  }
}

// ---- moving ----

void Plant::Move(double dt) {
  step_ = dt;
  // Actions and the owner may have moved loads since the last Move.
  NewStep();
  if (Plain()) {
    TouchAll();
    Index();
  } else {
    MakeCands();
  }
  const size_t n = St.Loads.size();
  done_.assign(n, 0);
  if (stack_.size() < n) {
    stack_.resize(n);
    lead_.resize(n);
  }
  int32_t* stack = stack_.data();
  for (size_t i = 0; i < n; ++i) {
    if (done_[i]) continue;
    // Leaders before followers: a chain of leaders is pushed until one is done (moved, or
    // on the stack already: a loop of components), then moved back to front.
    size_t top = 0;
    int32_t q = static_cast<int32_t>(i);
    for (;;) {
      done_[static_cast<size_t>(q)] = 1;
      const Leader l = AheadOf(q);
      lead_[static_cast<size_t>(q)] = l;
      stack[top++] = q;
      if (l.q < 0 || done_[static_cast<size_t>(l.q)]) break;
      q = l.q;
    }
    while (top > 0) {
      const int32_t f = stack[--top];
      MoveOne(f, lead_[static_cast<size_t>(f)], dt);
    }
  }
}

// Component c's flags in this step: kDrives when every drive surface of it runs (or it has
// none), so that it drives any stretch; kBlades when a blade of it is raised.
uint8_t Plant::MakeFlags(int32_t c) {
  CandRow& rw = Row(c);
  const CompRec& rc = hot_[static_cast<size_t>(c)];
  uint8_t f = kDrives;
  for (uint32_t k = rc.surfaces.b; k < rc.surfaces.e; ++k) {
    if (surfaces_[k].Act == -1 || !On(c, surfaces_[k].Act)) {
      f = 0;
      break;
    }
  }
  for (uint32_t k = rc.blades.b; k < rc.blades.e; ++k) {
    if (On(c, blades_[k].Act)) {
      f |= kBlades;
      break;
    }
  }
  rw.flags = f;
  rw.flagged = true;
  return f;
}

void Plant::MoveOne(int32_t q, const Leader& leader, double dt) {
  Load& ld = St.Loads[static_cast<size_t>(q)];
  const int32_t comp = ld.Comp;
  const CompRec& c = hot_[static_cast<size_t>(comp)];
  const LaneRec& lr = LaneOfLoad(ld);
  const double s = ld.S;
  const double h = ld.Len / 2;
  const double front = s + h;
  const double rear = s - h;
  const double end = lr.len;
  const double belt = internal::BeltOf(lr.kind, lr.at, lr.side, s);
  const double d = lr.off;
  const bool div = lr.kind == kDivert;
  const Target out = lr.out;
  const Target in = lr.up;
  const double L = c.L;
  const double speed = c.Speed;

  // Its positions on the rows whose marks are kept, to move them after the step.
  bool marked = false;
  if (marked_) {
    for (uint32_t i = 0; i < c.nbu.e - c.nbu.b; ++i) {
      const int32_t row = nbu_[c.nbu.b + i];
      before_[i] = std::numeric_limits<double>::quiet_NaN();
      if (!RowIf(row).marked) continue;
      marked = true;
      double p = 0;
      if (BeltPosOn(ld, row, p)) before_[i] = p;
    }
  }

  const uint8_t flags = Flags(comp);
  auto driven = [&](int32_t k, double lo, double hi) {
    return (Flags(k) & kDrives) != 0 || Driven(k, lo, hi);
  };
  auto here = [&](double lo, double hi) {
    if (div) return On(comp, lr.act);
    return (flags & kDrives) != 0 || Driven(comp, lo, hi);
  };

  double v = 0;
  if (out.Comp >= 0 && front > end + kPosEps) {
    // Leaving: the front is on the next component already.
    const CompRec& oc = hot_[static_cast<size_t>(out.Comp)];
    const bool next = out.Lane > 0 ? On(out.Comp, lr.out_act) : driven(out.Comp, 0, front - end);
    const bool mine = here(belt - h, L);
    if (next && mine) {
      v = Min(speed, oc.Speed);
    } else if (next != mine) {
      Inc(St.Overruns);
    }
  } else if (in.Comp >= 0 && rear < -kPosEps) {
    // Entering: the rear is still on the previous component.
    const CompRec& ic = hot_[static_cast<size_t>(in.Comp)];
    const double p = ic.L;
    const bool prev = in.Lane > 0 ? On(in.Comp, lr.up_act) : driven(in.Comp, p + rear, p);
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
  if (!div && (flags & kBlades) != 0) {
    for (uint32_t k = c.blades.b; k < c.blades.e; ++k) {
      const Blade& bl = blades_[k];
      if (On(comp, bl.Act) && bl.At + kReachEps >= belt + h) want = Min(want, bl.At - h - d);
    }
  }
  // An open end.
  if (out.Comp < 0 && want > end - h + kPosEps) {
    if (want > s + kPosEps) Inc(St.Falls);
    want = Min(want, end - h);
  }
  // The load ahead.
  if (leader.q >= 0) {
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
    TouchAll();
    if (!Plain()) {
      Stale(comp);
      Stale(out.Comp);
      Arrived(q, comp);
    }
    return;
  }
  if (!Plain() && static_cast<size_t>(q) < indexed_) {
    own_[pos_[static_cast<size_t>(q)]].p = internal::BeltOf(lr.kind, lr.at, lr.side, now);
  }
  if (marked) Remark(q, comp, before_.data());
}

}  // namespace norv::plant
