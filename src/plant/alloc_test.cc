// The plant step allocates nothing once its storage has grown: this test binary counts every
// allocation made through operator new.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/alloccount_testing.h"
#include "plant/plant.h"
#include "plant/plant_testing.h"

namespace norv::plant {
namespace {

using namespace testing_plant;

TEST(Step, AllocatesNothingOnceWarm) {
  // A ring of 20 belts with 50 loads: hand-overs, queues behind blades, contacts, overlaps;
  // counted and searched pairwise, and on sorted lists.
  for (size_t sort_from : {SIZE_MAX, size_t{0}}) {
    SCOPED_TRACE(sort_from);
    const int n = 20;
    std::vector<Comp> cs(n, Belt(1000, 500));
    for (int i = 0; i < n; ++i) {
      Link(cs, i, (i + 1) % n);
      if (i % 2 == 0) Drive(cs[i], 0);
      cs[i].Blades.push_back(Blade{900, 1});
      cs[i].Eyes.push_back(Eye{kPhotoEye, 850, 0, 0, 0});
      cs[i].NAct = 2;
      cs[i].NSen = 1;
    }
    Plant p = Make(cs);
    PlantTestPeer::SortFrom(p, sort_from);
    for (int k = 0; k < 50; ++k)
      p.AddLoad(k * 2 / 5, 0, 100 + 400 * (k % 2) + (k % 5) * 10, 300, 300);
    for (int i = 0; i < n; i += 2) SetAct(p, i, 0, true);
    auto step = [&](int s) {
      p.Sense();
      for (int i = 0; i < n; i += 5) SetAct(p, i, 1, s % 400 < 100);
      p.Actions();
      p.Move(kDT);
      p.St.Events.clear();
    };
    for (int s = 0; s < 800; ++s) step(s);
    const int64_t contacts = p.St.Contact;
    const long before = base::testing::AllocCount();
    for (int s = 800; s < 1600; ++s) step(s);
    EXPECT_EQ(base::testing::AllocCount() - before, 0);
    EXPECT_GT(p.St.Contact, contacts);
    EXPECT_GT(p.St.Overlaps, 0);
  }
}

}  // namespace
}  // namespace norv::plant
