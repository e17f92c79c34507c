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
        if (t.Comp >= 0 && t.Comp < n) linked[static_cast<size_t>(t.Comp)] = 1;
      }
    }
  }
  for (size_t i = 0; i < comps.size(); ++i) {
    Comp& c = comps[i];
    const size_t lanes = c.Lanes.size();
    bool geometry_ok = (c.L > 0 && c.Speed > 0) || MovesNoLoads(c, linked[i] != 0);
    if (c.Out.size() != lanes + 1 || c.In.size() != lanes + 1 || !geometry_ok) {
      return base::Fail(base::Errorf("plant comp %d: bad lane links or geometry", i));
    }
    c.nDivert = 0;
    c.nMerge = 0;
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
        if (t.Comp < -1 || t.Comp >= n) {
          return base::Fail(base::Errorf("plant comp %d: link to unknown comp %d", i, t.Comp));
        }
      }
    }
  }

  Plant p;
  p.comps_ = std::move(comps);
  const size_t nc = p.comps_.size();
  p.nb_.resize(nc);
  for (size_t i = 0; i < nc; ++i) p.nb_[i].push_back(static_cast<int32_t>(i));
  for (size_t j = 0; j < nc; ++j) {
    for (const Target& t : p.comps_[j].Out) {
      if (t.Comp < 0) continue;
      p.nb_[j].push_back(t.Comp);
      p.nb_[static_cast<size_t>(t.Comp)].push_back(static_cast<int32_t>(j));
    }
  }
  p.nbu_.resize(nc);
  for (size_t i = 0; i < nc; ++i) {
    for (int32_t r : p.nb_[i]) {
      auto& u = p.nbu_[i];
      if (std::find(u.begin(), u.end(), r) == u.end()) u.push_back(r);
    }
  }
  size_t widest = 0;
  for (const auto& u : p.nbu_) widest = std::max(widest, u.size());
  p.before_.assign(widest, 0);
  for (const Comp& c : p.comps_) p.max_speed_ = std::max(p.max_speed_, c.Speed);
  p.by_comp_.resize(nc);
  p.near_.resize(nc);
  p.near_ok_.assign(nc, 0);
  p.marks_.resize(nc);
  p.marks_ok_.assign(nc, 0);
  p.Reset();
  return p;
}

void Plant::Reset() {
  State st;
  st.NextID = 1;
  st.Act.reserve(comps_.size());
  st.Sen.reserve(comps_.size());
  for (const Comp& c : comps_) {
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
  ld.ID = St.NextID;
  ld.Type = type;
  ld.Len = len;
  ld.Wid = wid;
  ld.Comp = comp;
  ld.Lane = 0;
  ld.S = s;
  ld.V = 0;
  St.Loads.push_back(ld);
  Inc(St.NextID);
  Inc(St.Spawned);
  TouchAdded(static_cast<int32_t>(St.Loads.size() - 1));
  return ld.ID;
}

// ---- load index ----

void Plant::TouchAll() {
  all_stale_ = true;
  std::fill(near_ok_.begin(), near_ok_.end(), uint8_t{0});
  std::fill(marks_ok_.begin(), marks_ok_.end(), uint8_t{0});
}

void Plant::Stale(int32_t c) {
  for (int32_t r : nbu_[static_cast<size_t>(c)]) {
    near_ok_[static_cast<size_t>(r)] = 0;
    marks_ok_[static_cast<size_t>(r)] = 0;
  }
}

void Plant::TouchAdded(int32_t q) {
  const int32_t c = St.Loads[static_cast<size_t>(q)].Comp;
  if (!all_stale_) {
    // q is the highest index, so the list stays ascending.
    by_comp_[static_cast<size_t>(c)].push_back(q);
  }
  Stale(c);
}

void Plant::TouchMoved(int32_t q, int32_t from, int32_t to) {
  if (!all_stale_) {
    auto& src = by_comp_[static_cast<size_t>(from)];
    auto it = std::lower_bound(src.begin(), src.end(), q);
    assert(it != src.end() && *it == q);
    src.erase(it);
    auto& dst = by_comp_[static_cast<size_t>(to)];
    dst.insert(std::lower_bound(dst.begin(), dst.end(), q), q);
  }
  // A component's neighbourhood list holds the loads of every component of its neighbour
  // list; neighbour lists are symmetric, so these are the lists that changed.
  Stale(from);
  Stale(to);
}

void Plant::Refresh() {
  if (!all_stale_) return;
  for (auto& l : by_comp_) l.clear();
  const size_t n = St.Loads.size();
  for (size_t q = 0; q < n; ++q) {
    by_comp_[static_cast<size_t>(St.Loads[q].Comp)].push_back(static_cast<int32_t>(q));
  }
  std::fill(near_ok_.begin(), near_ok_.end(), uint8_t{0});
  std::fill(marks_ok_.begin(), marks_ok_.end(), uint8_t{0});
  all_stale_ = false;
}

const std::vector<int32_t>& Plant::OnComp(int32_t c) {
  Refresh();
  return by_comp_[static_cast<size_t>(c)];
}

const std::vector<int32_t>& Plant::Near(int32_t row) {
  Refresh();
  const size_t r = static_cast<size_t>(row);
  std::vector<int32_t>& out = near_[r];
  if (near_ok_[r]) return out;
  const std::vector<int32_t>& nbs = nb_[r];
  if (nbs.size() == 1) {
    out.assign(by_comp_[r].begin(), by_comp_[r].end());
  } else {
    // A repeated neighbour lists its loads twice.
    out.clear();
    for (int32_t k : nbs) {
      const auto& l = by_comp_[static_cast<size_t>(k)];
      out.insert(out.end(), l.begin(), l.end());
    }
    std::sort(out.begin(), out.end());
  }
  near_ok_[r] = 1;
  return out;
}

// ---- state ----

State State::Clone() const { return *this; }

base::Status Plant::SetState(State st) {
  const size_t n = comps_.size();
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
    bool ok = ld.Len > 0 && ld.Len < 100000 && ld.Wid > 0 && ld.Wid < 100000 && !std::isinf(ld.S) &&
              !std::isnan(ld.V) && ld.ID >= 1 && ld.ID < st.NextID;
    if (!ok) return base::Fail(base::Errorf("plant state: load %d has bad numbers", ld.ID));
  }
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
