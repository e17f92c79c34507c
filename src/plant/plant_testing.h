// Small hand-built plants for the plant's tests.
#ifndef NORV_PLANT_PLANT_TESTING_H_
#define NORV_PLANT_PLANT_TESTING_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "plant/plant.h"

namespace norv::plant {

// Reaches the plant's load index and leader search.
struct PlantTestPeer {
  // The loads of row and its neighbours, ascending; a load of a neighbour listed twice is
  // listed twice.
  static std::vector<int32_t> Near(Plant& p, int32_t row) {
    p.Index();
    std::vector<int32_t> out;
    const Plant::Span nb = p.hot_[static_cast<size_t>(row)].nb;
    for (uint32_t i = nb.b; i < nb.e; ++i) {
      const int32_t k = p.nb_[i];
      for (uint32_t a = p.at_[static_cast<size_t>(k)]; a < p.at_[static_cast<size_t>(k) + 1]; ++a) {
        out.push_back(p.by_comp_[a]);
      }
      for (size_t j = p.indexed_; j < p.St.Loads.size(); ++j) {
        if (p.St.Loads[j].Comp == k) out.push_back(static_cast<int32_t>(j));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The index of the load ahead of load q, or -1.
  static int32_t AheadOf(Plant& p, int32_t q) {
    p.NewStep();
    if (!p.Plain()) p.MakeCands();
    return p.AheadOf(q).q;
  }
  // From n intervals or candidates on, counts overlaps and finds leaders on sorted lists (0:
  // always; SIZE_MAX: never, and leaders by testing every load of the neighbourhood).
  static void SortFrom(Plant& p, size_t n) { p.sort_from_ = n; }
  // Move's candidate lists without spare room: every load that moves on to a component, or
  // comes to straddle into one, moves that component's list to more room.
  static void NoSpareRoom(Plant& p) { p.spare_ = false; }
  // How often a component's candidate list ran out of room and moved.
  static int64_t MovedRows(const Plant& p) { return p.moved_rows_; }
};

namespace testing_plant {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kDT = 0.02;

// A straight component without lanes, linked to nothing.
inline Comp Belt(double len, double speed) {
  Comp c;
  c.L = len;
  c.Speed = speed;
  c.Out = {Target{}};
  c.In = {Target{}};
  return c;
}

// Adds a side lane to c (Out and In entries none).
inline void AddLane(Comp& c, Lane l) {
  c.Lanes.push_back(l);
  c.Out.push_back(Target{});
  c.In.push_back(Target{});
}

// One drive over the whole main path on actuator slot act.
inline void Drive(Comp& c, int act) {
  c.Surfaces.push_back(Surface{-kInf, kInf, act});
  c.NAct = std::max(c.NAct, act + 1);
}

// Links main path a's exit to lane `lane` of b.
inline void Link(std::vector<Comp>& cs, int a, int b, int lane = 0) {
  cs[a].Out[0] = Target{b, lane};
  cs[b].In[lane] = Target{a, 0};
}

// A chain of n belts, each linked to the next.
inline std::vector<Comp> Chain(int n, double len, double speed) {
  std::vector<Comp> cs(n, Belt(len, speed));
  for (int i = 0; i + 1 < n; ++i) Link(cs, i, i + 1);
  return cs;
}

inline Plant Make(std::vector<Comp> cs) {
  auto p = New(std::move(cs));
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  return p.has_value() ? std::move(*p) : Plant();
}

inline void SetAct(Plant& p, int comp, int slot, bool on) { p.St.Act[comp][slot] = on ? 1 : 0; }

}  // namespace testing_plant
}  // namespace norv::plant

#endif  // NORV_PLANT_PLANT_TESTING_H_
