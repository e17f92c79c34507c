#include "layout/snap.h"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "layout/build_internal.h"

namespace norv::layout {
namespace {

// A port type as messages show it: "|" written " / ".
std::string ShowType(std::string_view type) {
  std::string out;
  out.reserve(type.size() + 4);
  for (char c : type) {
    if (c == '|') {
      out += " / ";
    } else {
      out += c;
    }
  }
  return out;
}

// Per component of the current build: whether each of its in-ports and out-ports is taken,
// that is, its link (the first one at that port) leads to another instance than the moving
// one.
struct Taken {
  std::vector<std::vector<char>> in;
  std::vector<std::vector<char>> out;
};

Taken TakenPorts(const Built& cur, std::string_view moving) {
  Taken t;
  t.in.resize(cur.Comps.size());
  t.out.resize(cur.Comps.size());
  // 0: no link seen yet, 1: free, 2: taken.
  for (size_t i = 0; i < cur.Comps.size(); ++i) {
    t.in[i].assign(cur.Comps[i].In.size(), 0);
    t.out[i].assign(cur.Comps[i].Out.size(), 0);
  }
  auto valid = [&](int c, int p, bool in) {
    if (c < 0 || static_cast<size_t>(c) >= cur.Comps.size() || p < 0) return false;
    const Comp& comp = cur.Comps[static_cast<size_t>(c)];
    return static_cast<size_t>(p) < (in ? comp.In.size() : comp.Out.size());
  };
  for (const Link& k : cur.Links) {
    if (!valid(k.From, k.FromPort, false) || !valid(k.To, k.ToPort, true)) continue;
    const size_t from = static_cast<size_t>(k.From);
    const size_t to = static_cast<size_t>(k.To);
    char& at_in = t.in[to][static_cast<size_t>(k.ToPort)];
    if (at_in == 0) at_in = cur.Comps[from].Inst.ID != moving ? 2 : 1;
    char& at_out = t.out[from][static_cast<size_t>(k.FromPort)];
    if (at_out == 0) at_out = cur.Comps[to].Inst.ID != moving ? 2 : 1;
  }
  return t;
}

// The search over port pairs: the nearest matching pair so far and the last refusal.
struct Search {
  std::string_view me;
  double best = std::numeric_limits<double>::infinity();
  double dx = 0;
  double dy = 0;
  std::string snapped;
  std::string refused;

  // My ports against theirs (taken flags per their port).
  void Try(const std::vector<PortRef>& mine, const Comp& other, const std::vector<PortRef>& theirs,
           const std::vector<char>& taken) {
    for (const PortRef& m : mine) {
      for (size_t j = 0; j < theirs.size(); ++j) {
        const PortRef& t = theirs[j];
        if (m.H != t.H) continue;
        const double d = PortDistance(m.X, m.Y, t.X, t.Y);
        if (!(d <= kSnapDistance) || taken[j] == 2) continue;
        if (m.Type == t.Type) {
          if (d < best) {
            best = d;
            dx = t.X - m.X;
            dy = t.Y - m.Y;
            snapped = base::Sprintf("%s.%s to %s.%s", me, m.Port->ID, other.Inst.ID, t.Port->ID);
          }
        } else if (refused.empty() || d < best) {
          refused = base::Sprintf(
              "not connected: %s port '%s' carries %s, %s port '%s' carries %s (port types "
              "differ)",
              me, m.Port->ID, ShowType(m.Type), other.Inst.ID, t.Port->ID, ShowType(t.Type));
        }
      }
    }
  }
};

}  // namespace

namespace internal {

// When cur holds every instance of l (Snap's contract), the other components resolve in the
// trial as they did in cur whenever the trial's load type has cur's length and width (the only
// values of the load a component's resolution reads), so the trial succeeds exactly when me
// resolves. Otherwise (l not covered by cur, another load size) the trial build runs.
std::optional<Comp> trialComp(const catalog::Catalog& cat, const Built& cur, const Layout& l,
                              const std::unordered_set<std::string_view>& ids, const Instance& me) {
  auto pkg = cat.ByID(me.Type);
  if (pkg == nullptr) return std::nullopt;
  std::vector<const Comp*> trial;  // the trial's components but mine, for its load type
  trial.reserve(l.Insts().size() + 1);
  for (const Comp& c : cur.Comps) {
    if (ids.contains(c.Inst.ID)) trial.push_back(&c);
  }
  const bool covered = ids.size() == l.Insts().size() && trial.size() == ids.size();
  Comp mine;
  mine.Inst = me;
  mine.Pkg = pkg;
  if (covered) {
    if (me.ID.empty() || ids.contains(me.ID) || !norvpkg::IsPlaced(pkg->Pkg->Kind)) {
      return std::nullopt;
    }
    trial.push_back(&mine);
    base::Result<LoadType> load = lineLoadOf(cat, trial, l.Loads);
    if (!load.has_value()) return std::nullopt;
    if (load->Length == cur.Load.Length && load->Width == cur.Load.Width) {
      Formulas fs;
      if (!resolve(fs, mine, *load).has_value()) return std::nullopt;
      return mine;
    }
  }
  Layout full;
  full.Instances.emplace();
  full.Instances->reserve(l.Insts().size() + 1);
  *full.Instances = l.Insts();
  full.Instances->push_back(me);
  full.Loads = l.Loads;
  auto built = Build(cat, full);
  if (!built.has_value() || (*built)->Comps.empty()) return std::nullopt;
  return (*built)->Comps.back();
}

}  // namespace internal

Placement Snap(const catalog::Catalog& cat, const Built* current, const Layout& l,
               const Instance& inst) {
  Placement out{inst, {}};
  Instance& me = out.Inst;
  me.X = std::round(inst.X / kGrid) * kGrid;
  me.Y = std::round(inst.Y / kGrid) * kGrid;
  me.Rot = normRot(inst.Rot);
  EditResult& r = out.Result;
  r.ID = me.ID;
  r.X = me.X;
  r.Y = me.Y;
  r.Rot = me.Rot;

  if (cat.ByID(me.Type) == nullptr) return out;
  std::shared_ptr<const Built> own;
  if (current == nullptr) {
    auto b = Build(cat, l);
    if (!b.has_value()) return out;
    own = std::move(*b);
    current = own.get();
  }
  std::unordered_set<std::string_view> ids;
  ids.reserve(l.Insts().size());
  for (const Instance& i : l.Insts()) ids.insert(i.ID);
  const std::optional<Comp> mine = internal::trialComp(cat, *current, l, ids, me);
  if (!mine.has_value()) return out;
  const Taken taken = TakenPorts(*current, me.ID);

  Search s;
  s.me = me.ID;
  for (size_t k = 0; k < current->Comps.size(); ++k) {
    const Comp& other = current->Comps[k];
    if (other.Inst.ID == me.ID || !ids.contains(other.Inst.ID)) continue;
    s.Try(mine->Out, other, other.In, taken.in[k]);
    s.Try(mine->In, other, other.Out, taken.out[k]);
  }
  if (std::isfinite(s.best)) {
    me.X = r3(me.X + s.dx);
    me.Y = r3(me.Y + s.dy);
    r.X = me.X;
    r.Y = me.Y;
    r.Snapped = std::move(s.snapped);
  } else {
    r.Refused = std::move(s.refused);
  }
  return out;
}

}  // namespace norv::layout
