// Port placement, linking and the link-mask parameters.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/rounding.h"
#include "layout/build.h"
#include "layout/build_internal.h"

namespace norv::layout::internal {

namespace {

// Turns a type text with alternatives into a readable form for messages. For example, "A|B"
// becomes "A / B".
std::string ShowType(std::string_view t) {
  std::string out;
  for (char ch : t) {
    if (ch == '|') {
      out += " / ";
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

void ports(Comp& c) {
  const norvpkg::Compiled& pkg = *c.Pkg;
  const double rot = static_cast<double>(c.Inst.Rot);
  // Ports are rebuilt on every call from the package's ports and the current model.
  c.In.clear();
  c.Out.clear();
  for (const norvpkg::Port& p : pkg.Pkg->Ports) {
    PortRef base_ref;
    base_ref.Port = &p;
    if (auto it = pkg.PortTypes.find(p.ID); it != pkg.PortTypes.end()) base_ref.Type = it->second;
    bool in = p.Dir == "in";
    std::string_view at = p.At;
    // A lane-bound port is created once for each expanded element of that lane. A repeated lane of
    // three elements gives three ports with elements 0, 1 and 2.
    if (at.starts_with("lane:")) {
      std::string_view lane = at.substr(5);
      for (size_t k = 0; k < c.Model.Lanes.size(); ++k) {
        const Lane& l = c.Model.Lanes[k];
        if (l.ID != lane) continue;
        PortRef r = base_ref;
        // The port sits at the lane's position along the path, offset sideways by the lane length
        // on the lane's side.
        Point w = c.ToWorld(l.At, l.Len * l.Side);
        r.X = r3(w.X);
        r.Y = r3(w.Y);
        // The lane position is stored 1-based, the same numbering laneOf uses.
        r.Lane = static_cast<int>(k) + 1;
        r.Elem = l.Elem;
        if (in) {
          // An in-port faces opposite to the lane's outward direction, and an out-port faces along
          // it. For example, at rotation 0 and side 1, the in-port gets heading -90 and the
          // out-port gets heading 90, each passed through roundHeading.
          r.H = roundHeading(rot - l.Side * 90);
          c.In.push_back(std::move(r));
        } else {
          r.H = roundHeading(rot + l.Side * 90);
          c.Out.push_back(std::move(r));
        }
      }
    } else if (in) {
      PortRef r = base_ref;
      r.X = c.Inst.X;
      r.Y = c.Inst.Y;
      r.H = static_cast<int>(c.Inst.Rot);
      // A path in-port sits at the instance's own position and rotation. It goes to the front of
      // In, so it precedes any lane in-ports.
      c.In.insert(c.In.begin(), std::move(r));
    } else {
      PortRef r = base_ref;
      // A path out-port sits at the end of the path, with the path's heading there added to the
      // rotation.
      PathPose pp = c.Model.PathPoint(c.Model.Length);
      Point w = c.ToWorld(pp.X, pp.Y);
      r.X = r3(w.X);
      r.Y = r3(w.Y);
      r.H = roundHeading(rot + pp.H);
      c.Out.push_back(std::move(r));
    }
  }
  // Out-ports with a non-negative element move ahead of the rest, and each group keeps its order.
  // Lane ports have elements of 0 or above.
  std::stable_partition(c.Out.begin(), c.Out.end(), [](const PortRef& r) { return r.Elem >= 0; });
}

namespace {

// The in-ports of all components bucketed by position, so that an out-port is compared only
// with the in-ports near it. Cells are wider than the link distance, so every in-port within
// it lies in the out-port's cell or one of the eight around it.
class InPortGrid {
 public:
  static constexpr double kCell = 8;
  // The check runs at compile time, so a larger link distance cannot break the nine-cell search.
  static_assert(kCell > kLinkDistance);

  explicit InPortGrid(const Built& b) {
    for (size_t k = 0; k < b.Comps.size(); ++k) {
      const auto& in = b.Comps[k].In;
      for (size_t l = 0; l < in.size(); ++l) {
        auto [cx, cy] = Cell(in[l].X, in[l].Y);
        entries_.push_back(Entry{cx, cy, static_cast<int>(k), static_cast<int>(l)});
      }
    }
    // Sorting by cell, then component, then in-port groups each cell's entries together for the
    // lower_bound search in Near.
    std::sort(entries_.begin(), entries_.end());
  }

  // The in-ports in the cells around (x, y), in layout order (component, then In order).
  void Near(double x, double y, std::vector<std::pair<int, int>>& out) const {
    out.clear();
    auto [cx, cy] = Cell(x, y);
    for (int64_t dx = -1; dx <= 1; ++dx) {
      for (int64_t dy = -1; dy <= 1; ++dy) {
        // The smallest possible component and port give the first entry of that cell.
        Entry lo{cx + dx, cy + dy, INT32_MIN, INT32_MIN};
        for (auto it = std::lower_bound(entries_.begin(), entries_.end(), lo);
             it != entries_.end() && it->cx == cx + dx && it->cy == cy + dy; ++it) {
          out.emplace_back(it->k, it->l);
        }
      }
    }
    // Sorting merges the nine cells into layout order. This makes link pick the same in-port no
    // matter which cell it came from.
    std::sort(out.begin(), out.end());
  }

 private:
  struct Entry {
    int64_t cx, cy;
    int k, l;
    auto operator<=>(const Entry&) const = default;
  };
  // Positions are finite and within the coordinate limit (plus a path length), so the cell
  // numbers fit.
  static std::pair<int64_t, int64_t> Cell(double x, double y) {
    return {base::SaturateInt64(std::floor(x / kCell)), base::SaturateInt64(std::floor(y / kCell))};
  }
  std::vector<Entry> entries_;
};

}  // namespace

void link(Built& b) {
  const int n = static_cast<int>(b.Comps.size());
  InPortGrid grid(b);
  std::vector<std::pair<int, int>> near;
  for (int i = 0; i < n; ++i) {
    Comp& ci = b.Comps[static_cast<size_t>(i)];
    for (size_t j = 0; j < ci.Out.size(); ++j) {
      PortRef& out = ci.Out[j];
      // The in-ports of the other components in layout order; only near ones can qualify.
      grid.Near(out.X, out.Y, near);
      for (auto [k, l] : near) {
        if (k == i) continue;
        Comp& ck = b.Comps[static_cast<size_t>(k)];
        PortRef& in = ck.In[static_cast<size_t>(l)];
        // An in-port takes at most one link. Headings must match exactly, and both sides were
        // rounded by roundHeading.
        if (in.Linked || in.H != out.H) continue;
        // The negated comparison also rejects a NaN distance.
        if (!(PortDistance(out.X, out.Y, in.X, in.Y) <= kLinkDistance)) continue;
        // The first near in-port of matching type wins, and the out-port stops searching. A near
        // in-port of the wrong type adds an error, and the search goes on to the next candidate.
        if (in.Type == out.Type) {
          in.Linked = true;
          out.Linked = true;
          // Both ends record the index the link is about to get in Links.
          in.Link = out.Link = static_cast<int>(b.Links.size());
          b.Links.push_back(Link{i, static_cast<int>(j), k, l});
          break;
        }
        b.Errors.push_back(base::Sprintf(
            "PORT_TYPE: %s port '%s' (%s) cannot link to %s port '%s' (%s)", ci.Inst.ID,
            out.Port->ID, ShowType(out.Type), ck.Inst.ID, in.Port->ID, ShowType(in.Type)));
      }
    }
  }
}

void linkParams(Comp& c) {
  const norvpkg::Package& pkg = *c.Pkg->Pkg;
  if (!pkg.Control) return;
  const auto& params = pkg.Control->Params;
  // Control parameters and the component's values are matched by position, up to the shorter of
  // the two lists.
  for (size_t i = 0; i < params.size() && i < c.Params.size(); ++i) {
    std::string_view src = params[i].Source;
    if (!src.starts_with("links:")) continue;
    std::string_view id = src.substr(6);
    double mask = 0;
    // Out-ports and in-ports with the named id both count, but only linked ones with an element
    // from 0 to 31.
    for (const auto* refs : {&c.Out, &c.In}) {
      for (const PortRef& r : *refs) {
        if (r.Port->ID == id && r.Linked && r.Elem >= 0 && r.Elem <= 31) {
          // Each linked element sets its own bit. For example, linked elements 0 and 2 give 1 + 4
          // = 5. This replaces the 0 that paramValue stores for "links" sources.
          mask += std::ldexp(1.0, r.Elem);
        }
      }
    }
    c.Params[i].Value = mask;
  }
}

}  // namespace norv::layout::internal
