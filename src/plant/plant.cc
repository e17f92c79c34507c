/*
 * Checks a layout of components, turns it into flat per-component records and holds the state of
 * loads on it. New rejects bad link counts, lane kinds and link targets, then Build derives, for
 * each component, its lane records and spans into shared arrays of surfaces, blades, eyes,
 * loaders, removers and neighbours. Reset then makes a state sized to the layout. AddLoad appends
 * loads without rebuilding the index; Index sorts loads by component with a counting sort.
 * SetState checks a whole state against the layout and with Validate, and keeps the previous state
 * if either check fails.
 */
#include "plant/plant.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "plant/lanes.h"

namespace norv::plant {

using internal::Inc;

namespace {

// A component that has no lanes, surfaces or loaders and is linked to nothing never holds a
// load (a door beside the line), so its length and speed do not matter.
bool MovesNoLoads(const Comp& c, bool linked) {
  // Lanes, surfaces, loaders or being the target of another link already rule the component out;
  // after that, any Out or In entry naming a component (Comp >= 0) does too.
  if (linked || !c.Lanes.empty() || !c.Surfaces.empty() || !c.Loaders.empty()) return false;
  for (const Target& t : c.Out) {
    if (t.Comp >= 0) return false;
  }
  for (const Target& t : c.In) {
    if (t.Comp >= 0) return false;
  }
  return true;
}

}  // namespace

base::Result<Plant> New(std::vector<Comp> comps) {
  const int64_t n = static_cast<int64_t>(comps.size());
  // Components that another one links to.
  std::vector<uint8_t> linked(comps.size(), 0);
  for (const Comp& c : comps) {
    for (const auto* list : {&c.Out, &c.In}) {
      for (const Target& t : *list) {
        // Targets out of range are only skipped here; the per-component loop below rejects them.
        if (t.Comp >= 0 && t.Comp < n) linked[static_cast<size_t>(t.Comp)] = 1;
      }
    }
  }
  for (size_t i = 0; i < comps.size(); ++i) {
    Comp& c = comps[i];
    const size_t lanes = c.Lanes.size();
    // Both L and Speed must be positive, unless the component can never hold a load.
    bool geometry_ok = (c.L > 0 && c.Speed > 0) || MovesNoLoads(c, linked[i] != 0);
    // Out and In each need one entry for the main path (index 0) and one per lane.
    if (c.Out.size() != lanes + 1 || c.In.size() != lanes + 1 || !geometry_ok) {
      return base::Fail(base::Errorf("plant comp %d: bad lane links or geometry", i));
    }
    c.nDivert = 0;
    c.nMerge = 0;
    // divIdx[k] numbers lane k among the divert lanes in order, and stays -1 for the main path and
    // merge lanes; lanes {divert, merge, divert} give {-1, 0, -1, 1}.
    c.divIdx.assign(lanes + 1, -1);
    for (size_t j = 0; j < lanes; ++j) {
      switch (c.Lanes[j].Kind) {
        case kDivert:
          c.divIdx[j + 1] = c.nDivert++;
          break;
        case kMerge:
          ++c.nMerge;
          break;
        default:
          return base::Fail(base::Errorf("plant comp %d lane %d: bad kind", i, j + 1));
      }
    }
    for (const auto* list : {&c.Out, &c.In}) {
      for (const Target& t : *list) {
        // -1 means no link; anything below it or past the last component is rejected.
        if (t.Comp < -1 || t.Comp >= n) {
          return base::Fail(base::Errorf("plant comp %d: link to unknown comp %d", i, t.Comp));
        }
      }
    }
  }

  // The components move into the plant only after every check; Build reads nDivert, nMerge and
  // divIdx set above, and Reset reads NAct and NSen.
  Plant p;
  p.comps_ = std::move(comps);
  p.Build();
  p.Reset();
  return p;
}

void Plant::Build() {
  const size_t nc = comps_.size();
  // Neighbour lists: every component, then for each component j in order and each of its
  // Out targets t, t on j's list and j on t's.
  std::vector<std::vector<int32_t>> nb(nc);
  for (size_t i = 0; i < nc; ++i) nb[i].push_back(static_cast<int32_t>(i));
  for (size_t j = 0; j < nc; ++j) {
    for (const Target& t : comps_[j].Out) {
      if (t.Comp < 0) continue;
      nb[j].push_back(t.Comp);
      nb[static_cast<size_t>(t.Comp)].push_back(static_cast<int32_t>(j));
    }
  }
  // Counts duplicates as well: how many times c occurs on the list of of.
  auto times_in = [&](int32_t c, int32_t of) {
    return static_cast<int32_t>(
        std::count(nb[static_cast<size_t>(of)].begin(), nb[static_cast<size_t>(of)].end(), c));
  };
  auto span = [](size_t b, size_t e) {
    return Span{static_cast<uint32_t>(b), static_cast<uint32_t>(e)};
  };
  // Appends from to the shared array into and gives the part it took.
  auto append = [&span](auto& into, const auto& from) {
    const size_t b = into.size();
    into.insert(into.end(), from.begin(), from.end());
    return span(b, into.size());
  };
  // At and Act of lane k of component c, or NaN and -1 when it has no such lane (the
  // simulator only links lanes that exist).
  auto side_lane = [&](Target t, double& at, int32_t& act) {
    at = std::numeric_limits<double>::quiet_NaN();
    act = -1;
    if (t.Comp < 0 || t.Lane <= 0) return;
    const Comp& tc = comps_[static_cast<size_t>(t.Comp)];
    if (static_cast<size_t>(t.Lane) > tc.Lanes.size()) return;
    at = tc.Lanes[static_cast<size_t>(t.Lane - 1)].At;
    act = tc.Lanes[static_cast<size_t>(t.Lane - 1)].Act;
  };

  hot_.assign(nc, CompRec{});
  for (size_t i = 0; i < nc; ++i) {
    const Comp& c = comps_[i];
    const int32_t ci = static_cast<int32_t>(i);
    CompRec& r = hot_[i];
    r.L = c.L;
    r.Speed = c.Speed;
    r.nDivert = c.nDivert;
    r.nMerge = c.nMerge;
    // The component is on its own list once from the first push, and twice more for each Out
    // target that names itself.
    r.self_mult = times_in(ci, ci);
    r.lane = static_cast<uint32_t>(lanes_.size());
    r.nLanes = static_cast<int32_t>(c.Lanes.size());
    // k runs to the lane count inclusive: k = 0 is the main path, kept in r.main; lanes 1.. go to
    // lanes_ from index r.lane on.
    for (size_t k = 0; k <= c.Lanes.size(); ++k) {
      const int32_t lane = static_cast<int32_t>(k);
      const Lane* l = internal::LaneOf(c, lane);
      LaneRec lr;
      lr.len = internal::LaneLen(c, lane);
      lr.off = internal::BeltOff(c, lane);
      if (l != nullptr) {
        lr.kind = l->Kind;
        lr.at = l->At;
        lr.side = l->Len;
        lr.tol = l->Tol;
        lr.act = l->Act;
      }
      lr.out = internal::LaneOut(c, lane);
      lr.up = internal::UpOf(c, lane);
      side_lane(lr.out, lr.out_at, lr.out_act);
      side_lane(lr.up, lr.up_at, lr.up_act);
      // True when the lane leads onto a lane (not the main path) of a component that has merge
      // lanes.
      lr.out_merge = lr.out.Comp >= 0 && lr.out.Lane > 0 &&
                     comps_[static_cast<size_t>(lr.out.Comp)].nMerge > 0;
      if (lr.out.Comp >= 0 && lr.out.Comp != ci) lr.out_mult = times_in(ci, lr.out.Comp);
      if (lr.up.Comp >= 0 && lr.up.Comp != ci) lr.up_mult = times_in(ci, lr.up.Comp);
      if (k == 0) {
        r.main = lr;
      } else {
        lanes_.push_back(lr);
      }
    }
    r.surfaces = append(surfaces_, c.Surfaces);
    r.blades = append(blades_, c.Blades);
    size_t b = eyes_.size();
    for (const Eye& e : c.Eyes) {
      EyeRec er;
      er.kind = e.Kind;
      er.slot = e.Slot;
      er.lane = e.Lane;
      // A zone takes its bounds from To and At; any other eye gets lo just past At and hi just
      // short of it.
      if (e.Kind == kZone) {
        er.lo = e.To;
        er.hi = e.At;
      } else {
        er.lo = e.At + internal::kPosEps;
        er.hi = e.At - internal::kReachEps;
      }
      eyes_.push_back(er);
    }
    r.eyes = span(b, eyes_.size());
    r.loaders = append(loaders_, c.Loaders);
    r.removers = append(removers_, c.Removers);
    r.nb = append(nb_, nb[i]);
    // nbu is nb[i] without repeats, first occurrences in order; the find searches only the part
    // added for this component.
    b = nbu_.size();
    for (int32_t k : nb[i]) {
      if (std::find(nbu_.begin() + static_cast<std::ptrdiff_t>(b), nbu_.end(), k) == nbu_.end()) {
        nbu_.push_back(k);
      }
    }
    r.nbu = span(b, nbu_.size());
    // acting_ lists, in index order, the components with loaders, removers or divert lanes.
    if (!c.Loaders.empty() || !c.Removers.empty() || c.nDivert > 0) acting_.push_back(ci);
    for (const Eye& e : c.Eyes) port_eyes_ = port_eyes_ || e.Kind == kPortEye;
    max_speed_ = std::max(max_speed_, c.Speed);
  }
  // before_ gets one slot per entry of the widest repeat-free neighbour list; at_ has one entry
  // more than there are components, for the end of the last part.
  size_t widest = 0;
  for (const CompRec& r : hot_) widest = std::max<size_t>(widest, r.nbu.e - r.nbu.b);
  before_.assign(widest, 0);
  rows_.assign(nc, CandRow{});
  count_.assign(nc, 0);
  at_.assign(nc + 1, 0);
}

void Plant::Reset() {
  State st;
  st.NextID = 1;
  st.Act.reserve(comps_.size());
  st.Sen.reserve(comps_.size());
  for (const Comp& c : comps_) {
    // A negative NAct or NSen gives an empty image.
    st.Act.emplace_back(static_cast<size_t>(std::max(c.NAct, 0)), uint8_t{0});
    st.Sen.emplace_back(static_cast<size_t>(std::max(c.NSen, 0)), int64_t{0});
  }
  st.Passed.assign(comps_.size(), 0);
  st.Removed.assign(comps_.size(), 0);
  st.Contacts.assign(comps_.size(), 0);
  St = std::move(st);
  TouchAll();
}

int64_t Plant::AddLoad(int32_t comp, int32_t type, double s, double len, double wid) {
  assert(comp >= 0 && static_cast<size_t>(comp) < comps_.size());
  Load ld;
  // The new load takes the current NextID, which then advances, so ids follow the order of adding.
  ld.ID = St.NextID;
  ld.Type = type;
  ld.Len = len;
  ld.Wid = wid;
  ld.Comp = comp;
  ld.Lane = 0;
  ld.S = s;
  ld.V = 0;
  // The index leaves loads added since its rebuild to ForOnComp.
  St.Loads.push_back(ld);
  Inc(St.NextID);
  Inc(St.Spawned);
  return ld.ID;
}

// ---- load index ----

void Plant::IndexAll() {
  // A stale count of indexed loads forces TouchAll before the rebuild.
  if (indexed_ != St.Loads.size()) TouchAll();
  Index();
}

void Plant::Index() {
  // A valid index is kept while loads have only been appended since it was built.
  if (index_ok_ && indexed_ <= St.Loads.size()) return;
  const size_t nc = hot_.size();
  const size_t n = St.Loads.size();
  if (at_.size() != nc + 1) at_.assign(nc + 1, 0);  // a plant made without New
  // The buffers only grow; entries past n are left as they were.
  if (by_comp_.size() < n) {
    by_comp_.resize(n);
    pos_.resize(n);
  }
  // A counting sort; count_[c] then runs from the start of c's part to its end.
  std::fill(count_.begin(), count_.end(), 0);
  for (const Load& ld : St.Loads) ++count_[static_cast<size_t>(ld.Comp)];
  uint32_t sum = 0;
  // Counts {2, 0, 3} give at_ {0, 2, 2, 5}, and count_ becomes the start of each part.
  for (size_t c = 0; c < nc; ++c) {
    at_[c] = sum;
    sum += count_[c];
    count_[c] = at_[c];
  }
  at_[nc] = sum;
  // Filling in Loads order keeps each component's loads in their Loads order; pos_[q] is the slot
  // of load q in by_comp_.
  for (size_t q = 0; q < n; ++q) {
    const uint32_t k = count_[static_cast<size_t>(St.Loads[q].Comp)]++;
    by_comp_[k] = static_cast<int32_t>(q);
    pos_[q] = k;
  }
  indexed_ = n;
  index_ok_ = true;
}

// ---- state ----

State State::Clone() const { return *this; }

base::Status Plant::SetState(State st) {
  const size_t n = comps_.size();
  // Sizes are checked before Validate, which indexes comps_ by each load's Comp.
  if (st.Act.size() != n || st.Sen.size() != n || st.Passed.size() != n || st.Removed.size() != n ||
      st.Contacts.size() != n) {
    return base::Fail(base::Errorf("plant state does not fit the layout (%d components)", n));
  }
  for (size_t i = 0; i < n; ++i) {
    if (st.Act[i].size() != static_cast<size_t>(std::max(comps_[i].NAct, 0)) ||
        st.Sen[i].size() != static_cast<size_t>(std::max(comps_[i].NSen, 0))) {
      return base::Fail(base::Errorf("plant state: component %d image sizes differ", i));
    }
  }
  for (const Load& ld : st.Loads) {
    if (ld.Comp < 0 || static_cast<size_t>(ld.Comp) >= n || ld.Lane < 0 ||
        static_cast<size_t>(ld.Lane) > comps_[static_cast<size_t>(ld.Comp)].Lanes.size()) {
      return base::Fail(base::Errorf("plant state: load %d has a bad pose", ld.ID));
    }
    // Lengths and widths must lie in (0, 100000), and ids in [1, NextID); the position itself is
    // checked by Validate.
    bool ok = ld.Len > 0 && ld.Len < 100000 && ld.Wid > 0 && ld.Wid < 100000 && !std::isinf(ld.S) &&
              !std::isnan(ld.V) && ld.ID >= 1 && ld.ID < st.NextID;
    if (!ok) return base::Fail(base::Errorf("plant state: load %d has bad numbers", ld.ID));
  }
  // Validate reads St, so the new state is put in place first; prev is restored on failure,
  // leaving the plant as it was.
  State prev = std::move(St);
  St = std::move(st);
  if (base::Status v = Validate(); !v.has_value()) {
    St = std::move(prev);
    return base::Fail(base::Errorf("plant state: %w", v.error()));
  }
  TouchAll();
  return {};
}

base::Status Plant::Validate() const {
  std::unordered_set<int64_t> seen;
  seen.reserve(St.Loads.size());
  // One step of the fastest belt: how far a load can stand beyond the end of a lane shorter
  // than that, having moved onto it in the last scan.
  const double reach = max_speed_ * step_;
  for (const Load& ld : St.Loads) {
    if (!seen.insert(ld.ID).second) {
      return base::Fail(base::Errorf("duplicate load id %d", ld.ID));
    }
    const Comp& c = comps_[static_cast<size_t>(ld.Comp)];
    const double len = internal::LaneLen(c, ld.Lane);
    // Positions within 0.000001 of either end of the lane count as inside; NaN never does.
    bool inside = !std::isnan(ld.S) && ld.S >= -0.000001 && ld.S <= len + 0.000001;
    if (!inside && !std::isnan(ld.S) && ld.S > len) {
      // Arrived beyond the end of a short linked lane; it moves on in the next scan.
      inside = internal::LaneOut(c, ld.Lane).Comp >= 0 && len < reach && ld.S <= len + reach;
    }
    if (!inside) {
      return base::Fail(
          base::Errorf("load %d: s=%v outside lane %d of comp %d", ld.ID, ld.S, ld.Lane, ld.Comp));
    }
  }
  return {};
}

}  // namespace norv::plant
